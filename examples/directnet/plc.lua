-- Reads and writes the example controllers in every coding: the flag says
-- how a value is coded (empty: BCD word, b binary, d 4 bytes, r IEEE single;
-- Q items are IEEE singles by default).
assert(qv_connect("127.0.0.1", "operator", "demo"), "login failed")

local function show(device, item, flag)
  local v = qv_result(device, item, flag)
  print(string.format("%-6s %-6s %-3s %s", device, item, flag, v == nil and "failed" or tostring(v)))
end

local reads = {
  {"Press", "V2000", ""}, {"Press", "V2001", ""}, {"Press", "V2002", "b"},
  {"Press", "V2010", "d"}, {"Press", "Q3", ""}, {"Spare", "V2000", ""},
}
for _, r in ipairs(reads) do qv_read(r[1], r[2], r[3]) end
assert(qv_flush(), "flush failed")
for _, r in ipairs(reads) do show(r[1], r[2], r[3]) end
qv_reset()

print("writing V2001=300 (BCD), V2002=65535 (binary), V2020=1.5 (IEEE), Q3=-2.25")
qv_write("Press", "V2001", "", 300)
qv_write("Press", "V2002", "b", 65535)
qv_write("Press", "V2020", "r", 1.5)
qv_write("Press", "Q3", -2.25)
assert(qv_flush(), "flush failed")
qv_reset()

local back = {{"Press", "V2001", ""}, {"Press", "V2002", "b"}, {"Press", "V2020", "r"}, {"Press", "Q3", ""}}
for _, r in ipairs(back) do qv_read(r[1], r[2], r[3]) end
assert(qv_flush(), "flush failed")
for _, r in ipairs(back) do show(r[1], r[2], r[3]) end
qv_reset()
qv_disconnect()
