-- wrk script of bench/portal_checkin.sh: device-session check-ins, each with the next bench
-- user's token as its bearer header; the threads start at different users.
local tokens = {}
for line in io.lines(os.getenv("PORTAL_BENCH_TOKENS")) do
  tokens[#tokens + 1] = line
end

local threads = 0
function setup(thread)
  thread:set("first", threads * 97)
  threads = threads + 1
end

local n = 0
function init(args)
  n = first or 0
end

function request()
  n = n + 1
  return wrk.format("POST", nil, {
    ["Authorization"] = "Bearer " .. tokens[(n % #tokens) + 1],
    ["Content-Length"] = "0",
  })
end
