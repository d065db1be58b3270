-- wrk: each request GETs the next of BENCH_COUNT files named 0, 1, ...
-- under the URL's path, as the bench client's rps mode does.
local count = tonumber(os.getenv("BENCH_COUNT") or "1000")
local i = 0

request = function()
  local path = wrk.path .. i
  i = (i + 1) % count
  return wrk.format("GET", path)
end
