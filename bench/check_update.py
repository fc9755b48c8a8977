#!/usr/bin/python3
"""CheckUpdate of 100 caves (one upload listing each, game and upload stored)
asked of the daemon over TCP, against a sequential curl loop over the same
100 listings, and against the floor the API limiter sets (8 requests per
second after a burst of 20: (calls - 20) / 8 s).

Prints the three times and the ratios (aim: within 1.1x of the floor).
Usage: bench/check_update.py [build dir] (default build). Run it under
`flock -x /work/bench.lock`.
"""

import os
import pathlib
import sqlite3
import subprocess
import time

from daemon_bench import logged_in_daemon  # noqa: E402  (also puts tests/e2e on the path)

CAVES = 100
BURST, RATE = 20, 8


def fill(service, db, loc):
    api = service.api
    conn = sqlite3.connect(db)
    conn.execute("INSERT INTO install_locations (id, path) VALUES ('L', ?)", (str(loc),))
    for i in range(CAVES):
        gid, uid = 1000 + i, 5000 + i
        api.add_game(id=gid, title=f"Game {i}")
        for k in range(3):
            api.add_upload(gid, display_name=f"Game {i} build {k}", traits=["p_linux"],
                           updated_at="2026-03-01T00:00:00Z")
        conn.execute("INSERT INTO games (id, title, classification) VALUES (?, ?, 'game')", (gid, f"Game {i}"))
        conn.execute("INSERT INTO uploads (id, display_name, filename, type) VALUES (?, ?, 'g.zip', 'default')",
                     (uid, f"Game {i}"))
        conn.execute("INSERT INTO caves (id, game_id, upload_id, installed_at, install_location_id,"
                     " install_folder_name) VALUES (?, ?, ?, '2026-02-01T00:00:00Z', 'L', ?)",
                     (f"c{i}", gid, uid, f"c{i}"))
    conn.commit()
    conn.close()


def api_calls(service):
    with service.lock:
        return sum(1 for r in service.requests if r.path.startswith(("/games/", "/uploads/", "/builds/")))


def curl_loop(service, work):
    t = time.perf_counter()
    for i in range(CAVES):
        subprocess.run(["curl", "-s", "-o", os.path.join(work, "listing.json"), "-H", "Authorization: test-key",
                        service.url(f"/games/{1000 + i}/uploads")], check=True)
    return time.perf_counter() - t


def main():
    with logged_in_daemon("check-update-", 300) as b:
        service, d, c, work = b.service, b.daemon, b.client, b.work
        loc = pathlib.Path(work) / "games"
        loc.mkdir()
        fill(service, os.path.join(work, "daemon", "db.sqlite"), loc)
        time.sleep(BURST / RATE + 0.5)  # the login's calls drawn from the burst come back
        before = api_calls(service)
        t = time.perf_counter()
        r = c.call("CheckUpdate", {})
        ours = time.perf_counter() - t
        calls = api_calls(service) - before
        assert len(r["updates"] or []) == CAVES and r["warnings"] is None, r["warnings"]
        theirs = curl_loop(service, work)
        floor = max(calls - BURST, 0) / RATE
        print(f"CheckUpdate of {CAVES} caves: {calls} API calls, one run")
        print(f"daemon {ours:7.2f} s   curl loop {theirs:7.2f} s   limiter floor {floor:7.2f} s")
        print(f"ratio to floor {ours / floor:5.2f}x ({'within' if ours <= 1.1 * floor else 'OUTSIDE'} 1.1x)   "
              f"ratio to curl {ours / theirs:5.2f}x")
        c.close()



if __name__ == "__main__":
    main()
