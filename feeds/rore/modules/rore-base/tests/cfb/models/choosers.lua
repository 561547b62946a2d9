-- A page model for the chooser templates: zones, devices, networks, a
-- network's badge and the radio's mode and frequency, over the `network`,
-- `wireless` and `firewall` packages.
-- luacheck: read globals translate Map NamedSection Value DummyValue
local m = Map("choosers", translate("Choosers"), translate("Zones, devices, networks and radio settings."))

local s = m:section(NamedSection, "main", "chooser", translate("Uplink"))

local zone = s:option(Value, "zone", translate("Zone"))
zone.template = "cfb/firewall_zonelist"
zone.network = "lan"
zone.allowany = true
zone.rmempty = false

local src = s:option(Value, "src", translate("Source zone"))
src.template = "cfb/firewall_zonelist"
src.allowlocal = true
src.allowany = true
src.alias = "src"
src.nocreate = true

local ports = s:option(Value, "ports", translate("Devices"))
ports.template = "cfb/network_ifacelist"
ports.widget = "checkbox"
ports.network = "lan"
ports.nobridges = true
ports.noaliases = true

local net = s:option(Value, "network", translate("Networks"))
net.template = "cfb/network_netlist"
net.widget = "checkbox"
net.novirtual = true

local info = s:option(DummyValue, "info", translate("Attached to"))
info.template = "cfb/network_netinfo"

local freq = s:option(Value, "_freq", translate("Operating frequency"))
freq.template = "cfb/wireless_modefreq"
freq.hostapd_acs = 1
-- The radio's own lists; a radio that reports none (as in a sandbox
-- without one) gets the lists of a 2.4/5 GHz 802.11ac radio.
local wl = require("rore.sys").wifi.getwlinfo("radio0")
if type(wl.freqlist) ~= "table" or #wl.freqlist == 0 then
	wl = {
		hwmodelist = { b = true, g = true, n = true, a = true, ac = true },
		htmodelist = { HT20 = true, HT40 = true, VHT20 = true, VHT40 = true, VHT80 = true },
		freqlist = {
			{ mhz = 2412, channel = 1 }, { mhz = 2437, channel = 6 }, { mhz = 2462, channel = 11 },
			{ mhz = 2484, channel = 14, restricted = true },
			{ mhz = 5180, channel = 36 }, { mhz = 5200, channel = 40 }, { mhz = 5500, channel = 100 },
		},
	}
end
freq.wlinfo = wl

return m
