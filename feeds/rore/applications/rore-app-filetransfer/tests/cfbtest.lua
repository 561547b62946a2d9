-- A legacy map page for the device test: committed and applied on save.
-- luacheck: read globals translate Map TypedSection Value Flag
local m = Map("cfbtest", translate("CFB test"))
m.apply_on_parse = false
local s = m:section(TypedSection, "item", translate("Items"))
s.addremove = true
s.anonymous = false
local port = s:option(Value, "port", translate("Port"))
port.datatype = "port"
port.rmempty = false
s:option(Flag, "enabled", translate("Enabled"))
return m
