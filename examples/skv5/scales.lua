-- Reads both scales of examples/skv5/qvhost.ini, gives the intake scale a
-- new low limit for range 1 and prints what the units report.
assert(qv_connect("127.0.0.1", "operator", "demo"), "login failed")
local scales = {"Intake", "Bagging"}
for _, scale in ipairs(scales) do
  qv_read(scale, "weight")
  qv_read(scale, "version")
  qv_read(scale, "status")
end
qv_write("Intake", "r1low", 1200)
assert(qv_flush(), "flush failed")
for _, scale in ipairs(scales) do
  print(string.format("%-8s weight %6d  version %04d  status %d", scale,
    qv_result(scale, "weight"), qv_result(scale, "version"), qv_result(scale, "status")))
end
-- a written item's result is the value read back from the unit
print("Intake   range 1 low limit now " .. tostring(qv_result("Intake", "r1low")))
qv_reset()
qv_disconnect()
