-- A page model for the engine's tests: a map with named and typed
-- sections, a table section, dependencies and every kind of value.
-- luacheck: read globals translate Map NamedSection TypedSection ListValue Value Flag DynamicList
-- luacheck: read globals MultiValue StaticList DropDown TextValue DummyValue Button FileUpload FileBrowser
local m = Map("testnet", translate("Test network"), translate("Interfaces for the tests."))

local g = m:section(NamedSection, "globals", "globals", translate("Globals"))
g.addremove = true
g:option(Value, "ula_prefix", translate("ULA prefix")).datatype = "cidr6"
local extra = g:option(Value, "extra", translate("Extra"))
extra.optional = true

local s = m:section(TypedSection, "iface", translate("Interfaces"))
s.addremove = true
s:tab("general", translate("General"))
s:tab("advanced", translate("Advanced"))

local proto = s:taboption("general", ListValue, "proto", translate("Protocol"))
proto:value("static", translate("Static address"))
proto:value("dhcp", translate("DHCP client"))
proto.rmempty = false

local ip = s:taboption("general", Value, "ipaddr", translate("Address"))
ip.datatype = "ip4addr"
ip:depends("proto", "static")

local en = s:taboption("general", Flag, "enabled", translate("Enabled"))
en.default = "1"
en.rmempty = false

local dns = s:taboption("advanced", DynamicList, "dns", translate("DNS servers"))
dns.datatype = "ipaddr"

local mtu = s:taboption("advanced", Value, "mtu", translate("MTU"))
mtu.datatype = "range(68,9000)"
mtu.placeholder = "1500"

local days = s:taboption("advanced", MultiValue, "days", translate("Days"))
days:value("mon")
days:value("tue")

local tags = s:taboption("advanced", StaticList, "tags", translate("Tags"))
tags:value("a")
tags:value("b")

local zone = s:taboption("advanced", DropDown, "zone", translate("Zone"))
zone:value("lan")
zone:value("wan")

local note = s:taboption("advanced", TextValue, "note", translate("Note"))
note.rows = 3

local info = s:taboption("advanced", DummyValue, "_info", translate("Info"))
info.value = "<b>bold</b>"

s:taboption("advanced", Button, "_btn", translate("Press")).inputtitle = translate("Press me")
s:taboption("advanced", FileUpload, "cert", translate("Certificate"))
s:taboption("advanced", FileBrowser, "script", translate("Script"))

local name = s:taboption("general", Value, "label", translate("Label"))
name.rmempty = false

local h = m:section(TypedSection, "host", translate("Hosts"))
h.template = "cfb/tblsection"
h.anonymous = true
h.addremove = true
h.sortable = true
h:option(Value, "name", translate("Name")).datatype = "hostname"
h:option(Flag, "enabled", translate("On"))

return m
