-- Reads the boiler's temperatures and the heat meter, raises the boiler's
-- setpoint (item 2000) by 2 degrees and reads it back.
--
-- Run with: build/bin/qvlua examples/zrbx/boiler.lua   (qvhost must be
-- running with examples/zrbx/qvhost.ini; the port is 7878 or QV_PORT)
assert(qv_connect("127.0.0.1", "operator", "demo"), "cannot log in to qvhost")

local items = {
  { "Boiler", "1000", "flow temperature" },
  { "Boiler", "1001", "return temperature" },
  { "Boiler", "1002", "burner on" },
  { "Boiler", "2000", "setpoint" },
  { "Meter",  "10",   "energy (kWh)" },
  { "Meter",  "11",   "voltage (V)" },
}
for _, i in ipairs(items) do qv_read(i[1], i[2]) end
assert(qv_flush(), "reading failed")
for _, i in ipairs(items) do
  print(string.format("%-7s %-20s %s", i[1], i[3], tostring(qv_result(i[1], i[2]))))
end
local setpoint = qv_result("Boiler", "2000")
qv_reset()

qv_write("Boiler", "2000", setpoint + 2)
assert(qv_flush(), "writing failed")
qv_reset()
qv_read("Boiler", "2000")
assert(qv_flush(), "reading back failed")
print(string.format("%-7s %-20s %s", "Boiler", "new setpoint", tostring(qv_result("Boiler", "2000"))))
qv_disconnect()
