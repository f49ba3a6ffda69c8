-- Demo: log in to qvhost, read the plant's setpoints, write new ones, read
-- them back and print a table of the results.
--
-- Run with: build/bin/qvlua examples/demo/plant.lua   (qvhost must be running;
-- the port is 7878 or the one in QV_PORT)

-- device, item, what the setpoint is, unit, new value
local setpoints = {
  { "FeedPump",   "1",  "speed",            "%",    62.5 },
  { "FeedPump",   "2",  "outlet pressure",  "bar",   3.4 },
  { "DosingPump", "1",  "dosing flow",      "l/h",   2.0 },
  { "RawTank",    "10", "high level alarm", "%",    88.0 },
  { "RawTank",    "11", "low level alarm",  "%",    25.0 },
  { "CleanTank",  "10", "high level alarm", "%",    92.0 },
  { "Greenhouse", "20", "air temperature",  "degC", 23.0 },
  { "Greenhouse", "21", "humidity",         "%RH",  70.0 },
  { "Greenhouse", "22", "CO2",              "ppm", 900.0 },
}

if not qv_connect("127.0.0.1", "operator", "demo") then
  print("cannot log in to qvhost")
  os.exit(1)
end

-- 1. read the current values: queue every read, send them as one batch
for _, s in ipairs(setpoints) do
  assert(qv_read(s[1], s[2]), "unknown device " .. s[1])
end
assert(qv_flush(), "reading the setpoints failed")
local before = {}
for i, s in ipairs(setpoints) do before[i] = qv_result(s[1], s[2]) end
qv_reset()

-- 2. write the new values in one batch
for _, s in ipairs(setpoints) do assert(qv_write(s[1], s[2], s[5])) end
local written = qv_flush()
qv_reset()

-- 3. read them back
for _, s in ipairs(setpoints) do qv_read(s[1], s[2]) end
local read_ok = qv_flush()

local function show(v) return v and string.format("%9.2f", v) or "        -" end

print(string.format("%-11s %-4s %-18s %-5s %9s %9s %9s",
                    "device", "item", "setpoint", "unit", "before", "written", "read back"))
print(string.rep("-", 73))
local all_back = written and read_ok
for i, s in ipairs(setpoints) do
  local back = qv_result(s[1], s[2])
  if back == nil or math.abs(back - s[5]) > 1e-4 then all_back = false end
  print(string.format("%-11s %-4s %-18s %-5s %s %s %s",
                      s[1], s[2], s[3], s[4], show(before[i]), show(s[5]), show(back)))
end
qv_reset()
qv_disconnect()

print()
if all_back then
  print("all writes read back")
else
  print("some writes did not read back")
  os.exit(1)
end
