-- wrk script: checks every answer against the one the back end gives (status 200, the same body
-- and the same Content-Length, Content-Type, ETag and Last-Modified) and counts the ones that
-- differ. Set by the harness: ZV_EXPECT_BODY (a file holding the expected body) and
-- ZV_EXPECT_HEADERS ("name: value" lines, names in lower case). ZV_CONNECTION, when set, is sent
-- as the request's Connection header ("close": a new connection per request).
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

expected_body = read_file(os.getenv("ZV_EXPECT_BODY"))
expected_headers = {}
for line in (os.getenv("ZV_EXPECT_HEADERS") or ""):gmatch("[^\n]+") do
  local name, value = line:match("^([^:]+):%s*(.*)$")
  if name then expected_headers[name] = value end
end
answers, wrong, first_wrong = 0, 0, ""

-- ZV_REQUEST_PATH, when set, replaces the request target (a forward proxy's absolute-form URL).
local target = os.getenv("ZV_REQUEST_PATH")
if target and target ~= "" then
  wrk.path = target
end

local connection = os.getenv("ZV_CONNECTION")
if connection and connection ~= "" then
  wrk.headers["Connection"] = connection
end

function response(status, headers, body)
  answers = answers + 1
  local why = nil
  if status ~= 200 then
    why = "status " .. status
  elseif body ~= expected_body then
    why = "body of " .. #body .. " bytes"
  else
    local seen = {}
    for name, value in pairs(headers) do seen[string.lower(name)] = value end
    for name, value in pairs(expected_headers) do
      if seen[name] ~= value then
        why = name .. ": " .. tostring(seen[name])
        break
      end
    end
  end
  if why then
    wrong = wrong + 1
    if first_wrong == "" then first_wrong = why end
  end
end

function done(summary, latency, requests)
  local total, bad, first = 0, 0, ""
  for _, thread in ipairs(threads) do
    total = total + thread:get("answers")
    bad = bad + thread:get("wrong")
    if first == "" then first = thread:get("first_wrong") end
  end
  io.write(string.format("checked answers: %d, wrong: %d, first wrong: %s\n", total, bad, first))
  -- The shape of the latency distribution, beyond the percentiles wrk prints (microseconds).
  io.write(string.format("latency us: p50 %d p90 %d p99 %d p99.9 %d max %d mean %.0f\n",
                         latency:percentile(50), latency:percentile(90), latency:percentile(99),
                         latency:percentile(99.9), latency.max, latency.mean))
end
