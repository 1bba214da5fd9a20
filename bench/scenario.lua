-- The wrk script of every scenario of the kit. The arguments after "--" name the scenario's
-- requests:
--   get PATH                              one fixed request
--   gzip PATH                             the same, accepting gzip-compressed answers
--   item SITE PREFIX COUNT                GET of a random item PREFIXnnnn of SITE
--   bulk SITE PREFIX COUNT N              GET of N distinct random ids of SITE in one bulk read
--   put SITE PREFIX COUNT BYTES           PUT of a BYTES-long value into a random item
-- Requests are built once per thread, so that making them costs wrk nothing while it measures.
-- done() prints one line that the driver reads:
--   RESULT rps=R p50_us=P p99_us=Q requests=N non2xx=B socket_errors=S wire_bytes=W
-- where non2xx counts every answer outside 200..299, socket_errors wrk's connect, read,
-- write and timeout errors, and wire_bytes the bytes read per answer, head and body.

local threads = {}
local next_thread = 0

function setup(thread)
  next_thread = next_thread + 1
  thread:set("thread_number", next_thread)
  table.insert(threads, thread)
end

local requests = {}
non2xx = 0

local function item_id(prefix, index)
  return string.format("%s%04d", prefix, index)
end

local builders = {}

function builders.get(path)
  return { wrk.format("GET", path) }
end

function builders.gzip(path)
  return { wrk.format("GET", path, { ["Accept-Encoding"] = "gzip" }) }
end

function builders.item(site, prefix, count)
  local list = {}
  for i = 0, tonumber(count) - 1 do
    list[#list + 1] = wrk.format("GET", "/api/content/" .. item_id(prefix, i) .. "?site_id=" .. site)
  end
  return list
end

function builders.bulk(site, prefix, count, n)
  count, n = tonumber(count), tonumber(n)
  local list = {}
  for _ = 1, 1000 do
    local chosen, ids = {}, {}
    while #ids < n do
      local i = math.random(0, count - 1)
      if not chosen[i] then
        chosen[i] = true
        ids[#ids + 1] = item_id(prefix, i)
      end
    end
    list[#list + 1] = wrk.format("GET", "/api/content/bulk?site_id=" .. site .. "&ids=" .. table.concat(ids, ","))
  end
  return list
end

function builders.put(site, prefix, count, bytes)
  local value = string.rep("w", tonumber(bytes))
  local headers = { ["Content-Type"] = "application/json", ["X-User-ID"] = "bench" }
  local list = {}
  for i = 0, tonumber(count) - 1 do
    local body = '{"value":"' .. value .. '"}'
    list[#list + 1] = wrk.format("PUT", "/api/content/" .. item_id(prefix, i) .. "?site_id=" .. site, headers, body)
  end
  return list
end

function init(args)
  math.randomseed(os.time() * 100 + thread_number)
  local build = builders[args[1]]
  if build == nil then
    error("unknown scenario kind: " .. tostring(args[1]))
  end
  requests = build(select(2, unpack(args)))
end

function request()
  return requests[math.random(#requests)]
end

function response(status)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  end
end

function done(summary, latency)
  local bad = 0
  for _, thread in ipairs(threads) do
    bad = bad + thread:get("non2xx")
  end
  local e = summary.errors
  io.write(string.format("RESULT rps=%.1f p50_us=%d p99_us=%d requests=%d non2xx=%d socket_errors=%d wire_bytes=%.0f\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, bad, e.connect + e.read + e.write + e.timeout,
    summary.requests > 0 and summary.bytes / summary.requests or 0))
end
