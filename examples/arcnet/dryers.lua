-- Reads both dryers' temperatures and fan speeds over the ARCNET network,
-- raises dryer 2's fan speed, and prints what came back.
assert(qv_connect("127.0.0.1", "operator", "demo"), "login failed")
for _, dryer in ipairs({"Dryer1", "Dryer2"}) do
  qv_read(dryer, "20")
  qv_read(dryer, "21")
end
qv_write("Dryer2", "21", 1300)
assert(qv_flush(), "flush failed")
for _, dryer in ipairs({"Dryer1", "Dryer2"}) do
  print(dryer .. " temperature " .. tostring(qv_result(dryer, "20")) .. " fan " .. tostring(qv_result(dryer, "21")))
end
qv_reset()
qv_disconnect()
