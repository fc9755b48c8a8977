# Settings shared by bench/daemon_tcp.sh and bench/daemon_http.sh (sourced).
dur=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-7}
clients=${BENCH_CLIENTS:-16}
methods=${BENCH_METHODS:-Version.Get Fetch.Caves}
cpus=${BENCH_CPUS:-2,3}
# An array, not a function: a function run with & is a subshell whose pid
# is not the server's, and killing it would leave the server running.
pin=(taskset -c "$cpus")
# The query Fetch.Caves runs with its default params.
caves_query='SELECT caves.id,caves.game_id,caves.external_game_id,caves.upload_id,caves.build_id,caves.morphing,caves.pinned,caves.installed_at,caves.last_touched_at,caves.seconds_run,caves.snoozed_at,caves.verdict,caves.installed_size,caves.install_location_id,caves.install_folder_name,caves.custom_install_folder FROM caves ORDER BY coalesce(caves.last_touched_at, caves.installed_at) DESC LIMIT -1 OFFSET 0'
