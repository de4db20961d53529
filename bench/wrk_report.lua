-- Loaded by bench/harness.py with `wrk -s`: prints the run's summary as one JSON line,
-- so that the harness reads exact counts instead of wrk's rounded text. Only `done` is
-- defined, which keeps wrk on its fast path (no Lua call per request or response).
done = function(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    'WRK_JSON {"requests":%d,"duration_us":%d,"bytes":%d,"connect":%d,"read":%d,' ..
    '"write":%d,"status":%d,"timeout":%d,"p50_us":%d,"p99_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration, summary.bytes, errors.connect, errors.read,
    errors.write, errors.status, errors.timeout, latency:percentile(50),
    latency:percentile(99), latency.mean))
end
