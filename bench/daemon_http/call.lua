-- wrk: POST /call/<CALL_METHOD, default Version.Get> with the daemon's
-- headers (secret from the environment); latency percentiles printed in
-- microseconds at the end.
wrk.method = "POST"
wrk.path = "/call/" .. (os.getenv("CALL_METHOD") or "Version.Get")
wrk.body = "{}"
wrk.headers["x-secret"] = os.getenv("DAEMON_SECRET") or ""
wrk.headers["x-id"] = "1"
wrk.headers["x-cid"] = "bench"

done = function(summary, latency, requests)
  io.write(string.format("RESULT %.0f %d %d %d\n", summary.requests / (summary.duration / 1e6),
                         latency:percentile(50), latency:percentile(99), summary.errors.status))
end
