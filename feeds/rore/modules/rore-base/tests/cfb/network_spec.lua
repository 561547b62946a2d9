-- rore.model.network over an in-memory configuration, a fixed device list,
-- bridge listing and board description, and recorded bus replies: the
-- staged changes are checked exactly.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local helper = dofile(here .. "/helper.lua")
local util = require "rore.util"
local sysio = require "sysio"
local network = require "rore.model.network"
local webadmin = require "rore.tools.webadmin"
local ip = require "rore.ip"

local ADDRS = {
	{ name = "lo", family = "packet", addr = "00:00:00:00:00:00", ifindex = 1 },
	{ name = "eth0", family = "packet", addr = "02:00:00:00:00:01", ifindex = 2, data = { rx_bytes = 5 } },
	{ name = "br-lan", family = "packet", addr = "02:00:00:00:00:01", ifindex = 3 },
	{ name = "br-lan", family = "inet", addr = "192.168.1.1", netmask = "255.255.255.0" },
	{ name = "br-lan", family = "inet6", addr = "fd00::1", netmask = "ffff:ffff:ffff:ffff::" },
	{ name = "br-lan:1", family = "inet", addr = "10.0.0.1", netmask = "255.0.0.0" },
	{ name = "eth1", family = "packet", addr = "02:00:00:00:00:02", ifindex = 4 },
	{ name = "6in4-tun", family = "packet", addr = "", ifindex = 5 },
	{ name = "gre0", family = "packet", addr = "", ifindex = 6 },
}

local BRCTL = {
	"bridge name\tbridge id\t\tSTP enabled\tinterfaces",
	"br-lan\t\t7fff.020000000001\tno\t\teth0",
	"\t\t\t\t\t\t\twlan0",
}

local STATUS = {
	["network.interface.lan"] = {
		up = true, uptime = 4000, l3_device = "br-lan", device = "br-lan", proto = "static",
		["ipv4-address"] = { { address = "192.168.1.1", mask = 24 }, { address = "192.168.2.1", mask = 23 } },
		["ipv6-address"] = {},
		["ipv6-prefix-assignment"] = { { address = "fd00:0:0:10::", mask = 60,
			["local-address"] = { address = "fd00:0:0:10::1", mask = 60 } } },
		route = {}, ["dns-server"] = { "192.168.1.53", "fd00::53" },
		data = { zone = "lan" }, errors = { { code = "NO_DEVICE" }, { code = "SOMETHING_NEW" } },
	},
	["network.interface.wan"] = {
		up = true, uptime = 1000, l3_device = "eth1", device = "eth1", proto = "dhcp",
		["ipv4-address"] = { { address = "203.0.113.7", mask = 24 } },
		route = { { target = "0.0.0.0", mask = 0, nexthop = "203.0.113.1" },
			{ target = "0.0.0.0", mask = 0, nexthop = "203.0.113.9", table = "100" } },
		data = { leasetime = 3600 },
	},
	["network.interface.wan6"] = {
		up = false, l3_device = "eth1", device = "eth1", proto = "dhcpv6",
		route = { { target = "::", mask = 0, nexthop = "fe80:0:0:0:0:0:0:1" } },
	},
}

local WIRELESS = {
	radio0 = { up = true, config = { channel = "6" }, interfaces = {
		{ section = "w1", ifname = "wlan0", config = { mode = "ap", ssid = "Corvane" } },
	} },
}

local saved = {}
local calls

local function packages()
	return {
		network = {
			{ "loopback", "interface", { device = "lo", proto = "static" } },
			{ "brlan", "device", { name = "br-lan", type = "bridge", ports = { "eth0" } }, anonymous = true },
			{ "lan", "interface", { device = "br-lan", proto = "static", ipaddr = "192.168.1.1" } },
			{ "wan", "interface", { device = "eth1", proto = "dhcp" } },
			{ "wan6", "interface", { device = "eth1", proto = "dhcpv6" } },
			{ "guest", "interface", { proto = "static", type = "bridge", ifname = "eth2 eth3" } },
			{ "alan", "interface", { ifname = "@lan", proto = "static" } },
			{ "tun", "interface", { proto = "6in4" } },
			{ "dsl", "interface", { proto = "pppoe", ifname = "eth1" } },
			{ "empty", "interface", { proto = "none" } },
			{ "rel", "interface", { proto = "relay", network = "lan wan", ipaddr = "192.168.5.1" } },
			{ "r1", "route", { interface = "wan", target = "10.0.0.0/8" } },
			{ "sw", "switch_vlan", { device = "switch0", vlan = "1", vid = "2", ports = "0t 2" } },
		},
		wireless = {
			{ "radio0", "wifi-device", { type = "mac80211", channel = "6" } },
			{ "w1", "wifi-iface", { device = "radio0", network = "lan", mode = "ap", ssid = "Corvane" } },
			{ "w2", "wifi-iface", { device = "radio0", network = { "guest", "lan" }, ssid = "Guest" } },
		},
		firewall = {
			{ "zl", "zone", { name = "lan", network = "lan alan" } },
			{ "zg", "zone", { name = "guest", network = { "guest" } } },
		},
		rore = {
			{ "s1", "ifstate", { interface = "guest" } },
		},
	}
end

local function reset(extra)
	local p = packages()
	for k, v in pairs(extra or {}) do
		p[k] = v
	end
	helper.reset(p)
	calls = {}
	network.init(helper.cfg)
	helper.log = {}
end

setup(function()
	saved.getifaddrs, saved.execi, saved.cbus = sysio.getifaddrs, util.execi, util.cbus
	saved.neighbors, saved.link = ip.neighbors, ip.link
	saved.root = network.rootdir
	local root = os.tmpname()
	os.remove(root)
	assert(os.execute("mkdir -p " .. root .. "/etc " .. root .. "/lib/razura/proto " .. root ..
		"/usr/lib/pppd/2.4.8 " .. root .. "/proc/net") == 0)
	local f = assert(io.open(root .. "/etc/board.json", "w"))
	f:write('{"switch": {"switch0": {"enable": true, "ports": [{"num": 0, "device": "eth0", "need_tag": true},' ..
		' {"num": 2, "role": "lan"}, {"num": 3, "role": "lan"}, {"num": 1, "role": "wan"}]}}}')
	f:close()
	for _, p in ipairs { "/lib/razura/proto/6in4.sh", "/usr/lib/pppd/2.4.8/rp-pppoe.so", "/proc/net/ipv6_route" } do
		assert(io.open(root .. p, "w")):close()
	end
	network.rootdir = root
	saved.tmp = root
	sysio.getifaddrs = function() return ADDRS end
	util.execi = function(cmd)
		assert(cmd:find("^brctl show"))
		local i = 0
		return function()
			i = i + 1
			return BRCTL[i]
		end
	end
	util.cbus = function(object, method, args)
		calls[#calls + 1] = tostring(object) .. " " .. tostring(method)
		if object == nil then
			local list = { "network", "network.interface", "network.device" }
			for name in pairs(STATUS) do
				list[#list + 1] = name
			end
			table.sort(list)
			return list
		elseif STATUS[object] and method == "status" then
			return STATUS[object]
		elseif object == "network.interface" and method == "status" then
			if args.interface == "vpn0" then
				return { proto = "wireguard", up = true }
			end
			return nil, 4, "NOT_FOUND"
		elseif object == "network.interface" and method == "dump" then
			return { interface = {
				{ interface = "alan", l3_device = "br-lan", device = "br-lan", proto = "static" },
				{ interface = "lan", l3_device = "br-lan", device = "br-lan", proto = "static" },
				{ interface = "wan", l3_device = "eth1", device = "eth1", proto = "dhcp" },
				{ interface = "vpn0", l3_device = "vpn0", proto = "wireguard" },
			} }
		elseif object == "network.device" and method == "status" then
			if args.name == "br-lan" then
				return { up = true, macaddr = "02:00:00:00:00:01", ["bridge-members"] = { "eth0", "wlan0" },
					statistics = { rx_bytes = 100, tx_bytes = 200, rx_packets = 3, tx_packets = 4 } }
			elseif args.name == "eth0" then
				return { up = true, macaddr = "02:00:00:00:00:01" }
			end
			return nil, 4, "NOT_FOUND"
		elseif object == "network.wireless" and method == "status" then
			return WIRELESS
		end
		return nil, 3, "METHOD_NOT_FOUND"
	end
end)

teardown(function()
	sysio.getifaddrs, util.execi, util.cbus = saved.getifaddrs, saved.execi, saved.cbus
	ip.neighbors, ip.link = saved.neighbors, saved.link
	network.rootdir = saved.root
	os.execute("rm -rf " .. saved.tmp)
end)

before_each(function() reset() end)

local function names(list, field)
	local out = {}
	for _, o in ipairs(list) do
		out[#out + 1] = field and o[field] or o:name()
	end
	return out
end

describe("rore.model.network devices", function()
	it("lists configured and known devices, switch ports and VLANs, then the wireless networks", function()
		local list = network:get_interfaces()
		assert.are.same({ "br-lan", "eth0", "eth0.2", "eth1", "eth2", "eth3", "wlan0", "radio0.network2" },
			names(list, "ifname"))
		local types = {}
		for _, d in ipairs(list) do
			types[d.ifname] = d:type()
		end
		assert.are.same({ ["br-lan"] = "bridge", eth0 = "switch", ["eth0.2"] = "vlan", eth1 = "ethernet",
			eth2 = "ethernet", eth3 = "ethernet", wlan0 = "wifi", ["radio0.network2"] = "wifi" }, types)
		assert.are.equal("Switch VLAN", network.interface("eth0.2"):get_type_i18n())
		-- lo and gre0 are ignored, the 6in4 device is a tunnel
		assert.is_nil(network:get_interface("gre0"))
		assert.are.equal("tunnel", network.interface("6in4-tun"):type())
		assert.are.equal("alias", network.interface("@lan"):type())
		assert.is_true(network.interface("@lan"):is_up())
	end)

	it("reads addresses, bridges and counters", function()
		local br = network:get_interface("br-lan")
		assert.are.same({ "192.168.1.1/24", "10.0.0.1/8" }, (function()
			local l = {}
			for _, a in ipairs(br:ipaddrs()) do l[#l + 1] = a:string() end
			return l
		end)())
		assert.are.equal("fd00::1/64", br:ip6addrs()[1]:string())
		assert.are.equal("02:00:00:00:00:01", br:mac():lower())
		assert.are.equal("7fff.020000000001", network:get_interface("eth0"):bridge_id())
		assert.is_true(network:get_interface("eth0"):is_bridgeport())
		assert.is_false(br:is_bridgeport())
		assert.are.same({ "eth0", "wlan0" }, names(br:ports(), "ifname"))
		assert.are.equal(200, br:tx_bytes())
		assert.are.equal(0, network:get_interface("eth1"):rx_bytes())
		assert.is_false(network:get_interface("eth1"):is_up())
		assert.are.same({ "lan", "rel" }, names(br:get_networks()))
		assert.are.same({ "dsl", "rel", "wan", "wan6" }, names(network:get_interface("eth1"):get_networks()))
	end)

	it("asks the bus once per device and per interface until the next init", function()
		local br = network:get_interface("br-lan")
		br:is_up()
		br:mac()
		network:get_network("lan"):ipaddr()
		network:get_network("lan"):uptime()
		local n = 0
		for _, c in ipairs(calls) do
			if c == "network.device status" or c == "network.interface.lan status" then
				n = n + 1
			end
		end
		assert.are.equal(2, n)
	end)

	it("labels the switch ports", function()
		local sw = network:get_switch_topologies().switch0
		assert.are.same({ "CPU (eth0)", "LAN 1", "LAN 2", "WAN" }, names(sw.ports, "label"))
		assert.are.same({ ["0"] = "eth0" }, sw.netdevs)
	end)
end)

describe("rore.model.network interfaces", function()
	it("reads the daemon's status", function()
		local lan = network:get_network("lan")
		assert.are.equal("static", lan:proto())
		assert.are.equal("Static address", lan:get_i18n())
		assert.are.equal("br-lan", lan:ifname())
		assert.are.equal("192.168.1.1", lan:ipaddr())
		assert.are.same({ "192.168.1.1/24", "192.168.2.1/23" }, lan:ipaddrs())
		assert.are.equal("255.255.255.0", lan:netmask())
		assert.are.same({ "192.168.1.53" }, lan:dnsaddrs())
		assert.are.same({ "fd00::53" }, lan:dns6addrs())
		assert.are.equal("fd00:0:0:10::/60", lan:ip6addr())
		assert.are.same({ "fd00:0:0:10::1/60" }, lan:ip6addrs())
		assert.are.equal("lan", lan:zonename())
		assert.are.same({ "Network device is not present", "Unknown error (SOMETHING_NEW)" }, lan:errors())
		assert.are.equal(-1, lan:expires())
		assert.is_true(lan:is_up())
		local wan = network:get_network("wan")
		assert.are.equal("203.0.113.1", wan:gwaddr())
		assert.are.equal(3600 - 1000, wan:expires())
		assert.is_nil(wan:errors())
		assert.are.equal("fe80::1", network:get_network("wan6"):gw6addr())
		-- an interface without status is down with nothing
		local e = network:get_network("empty")
		assert.is_false(e:is_up())
		assert.are.equal(0, e:uptime())
		assert.are.equal(-1, e:expires())
		assert.are.same({}, e:ipaddrs())
	end)

	it("knows bridges, aliases, wireless members and empty interfaces", function()
		local lan, guest = network:get_network("lan"), network:get_network("guest")
		assert.is_true(lan:is_bridge())
		assert.are.equal("br-lan", lan:get_interface():name())
		assert.is_true(guest:is_bridge())
		assert.are.same({ "eth2", "eth3", "radio0.network2" }, names(guest:get_interfaces(), "ifname"))
		-- a wireless network that runs is known by its device
		assert.are.same({ "eth0", "wlan0", "radio0.network2" }, names(lan:get_interfaces(), "ifname"))
		assert.is_true(guest:contains_interface("br-guest"))
		assert.is_true(guest:contains_interface("eth3"))
		assert.is_true(lan:contains_interface("radio0.network1"))
		assert.is_false(lan:contains_interface("eth2"))
		assert.are.equal("lan", network:get_network("alan"):is_alias())
		network:get_network("alan"):set("ifname", "@lan eth1")
		assert.is_nil(network:get_network("alan"):is_alias())
		assert.is_true(network:get_network("empty"):is_empty())
		assert.is_false(network:get_network("wan"):is_empty())
		assert.is_false(network:get_network("tun"):is_empty())
	end)

	it("adds and removes devices where the daemon reads them", function()
		local lan, guest = network:get_network("lan"), network:get_network("guest")
		assert.is_true(lan:add_interface("eth5"))
		assert.is_true(guest:add_interface("eth2"))
		assert.is_true(guest:del_interface("eth3"))
		assert.is_true(network:get_network("wan"):add_interface("radio0.network2"))
		assert.is_true(lan:del_interface("radio0.network1"))
		assert.is_false(network:get_network("tun"):add_interface("eth4"))
		assert.are.same({
			"set network brlan ports [eth0,eth5]",
			"set network guest ifname eth3 eth2",
			"set network guest ifname eth2",
			"set wireless w2 network [guest,lan,wan]",
			"delete wireless w1 network",
		}, helper.log)
		local empty = network:get_network("empty")
		empty:add_interface("eth4")
		empty:del_interface("eth4")
		assert.are.same({ "set network empty ifname eth4", "delete network empty ifname" },
			{ helper.log[6], helper.log[7] })
	end)

	it("sets options as the forms give them", function()
		local wan = network:get_network("wan")
		wan:set("auto", false)
		assert.is_false(wan:is_auto())
		wan:set("auto", nil)
		assert.is_true(wan:is_auto())
		wan:set("dns", { "1.1.1.1", "9.9.9.9" })
		assert.are.equal("1.1.1.1 9.9.9.9", wan:_get("dns"))
		assert.are.equal("", wan:_get("nosuch"))
		assert.are.same({ "set network wan auto 0", "delete network wan auto", "set network wan dns [1.1.1.1,9.9.9.9]" },
			helper.log)
	end)

	it("adds, renames and deletes networks with what refers to them", function()
		assert.is_nil(network:add_network("bad-name", { proto = "static" }))
		assert.is_nil(network:add_network("lan", { proto = "dhcp" }))
		local n = network:add_network("iot", { proto = "dhcp" })
		assert.are.equal("dhcp", n:proto())
		assert.are.same({ "add network interface iot", "set network iot proto dhcp" }, helper.log)
		-- an existing empty network takes the options
		helper.log = {}
		assert.are.equal("empty", network:add_network("empty", { ipaddr = "10.9.9.9" }):name())
		assert.are.same({ "set network empty ipaddr 10.9.9.9" }, helper.log)

		helper.log = {}
		assert.is_false(network:rename_network("wan", "lan"))
		assert.is_false(network:rename_network("wan", "w-an"))
		assert.is_true(network:rename_network("wan", "uplink"))
		table.sort(helper.log)
		assert.are.same({
			"add network interface uplink",
			"delete network wan",
			"set network r1 interface uplink",
			"set network uplink device eth1",
			"set network uplink proto dhcp",
		}, helper.log)

		helper.log = {}
		assert.is_true(network:del_network("guest"))
		assert.are.same({
			"delete network guest",
			"delete rore s1",
			"set wireless w2 network [lan]",
			"set firewall zg network  ",
		}, helper.log)
		assert.is_false(network:del_network("guest"))
	end)

	it("lists configured and daemon-only interfaces", function()
		assert.are.same({ "alan", "dsl", "empty", "guest", "lan", "loopback", "rel", "tun", "vpn0", "wan", "wan6" },
			names(network:get_networks()))
		local vpn = network:get_network("vpn0")
		assert.are.equal("wireguard", vpn:proto())
		assert.are.equal("vpn0", vpn:ifname())
		assert.is_nil(network:get_network("nosuch"))
		assert.are.same({ "wan" }, names(network:get_wan_networks()))
		assert.are.same({ "wan6" }, names(network:get_wan6_networks()))
		assert.are.equal("lan", (network:get_status_by_address("fd00:0:0:10::1")))
		assert.is_nil((network:get_status_by_address("198.51.100.1")))
	end)

	it("registers the protocol extensions", function()
		local p = network:get_protocol("pppoe", "dsl")
		assert.are.equal("PPPoE", p:get_i18n())
		assert.are.equal("ppp-mod-pppoe", p:vpkg_package())
		assert.is_true(p:is_installed())
		assert.is_false(network:get_protocol("pppoa"):is_installed())
		assert.is_false(p:is_floating())
		assert.is_true(p:is_virtual())
		assert.are.equal("pppoe-dsl", p:ifname())
		assert.are.same({ "eth1" }, names(p:get_interfaces(), "ifname"))
		local tun = network:get_network("tun")
		assert.are.equal("6in4-tun", tun:ifname())
		assert.are.equal("6in4-tun", tun:get_interface():name())
		assert.is_true(tun:contains_interface("6in4-tun"))
		assert.is_false(tun:contains_interface("eth1"))
		assert.is_nil(tun:get_interfaces())
		assert.is_nil(network:get_protocol("nosuch"))
		local v6 = network:get_network("wan6")
		assert.is_false(v6:is_virtual())
		assert.are.equal("eth1", v6:ifname())
		assert.is_false(network:register_error_code("NO_CID", "x"))
		assert.are.equal("Unable to obtain client ID", network.IFACE_ERRORS.NO_CID)
		assert.is_true(network:register_error_code("TEST_CODE", "A test"))
		for _, pat in ipairs { "^pppoe%-%w", "^464%-%w", "^vpn%-%w", "^relay%-%w" } do
			assert.is_true(util.contains(network.IFACE_PATTERNS_VIRTUAL, pat) ~= false, pat)
		end
		assert.is_true(network:has_ipv6())
	end)

	it("joins the devices of other networks in a relay", function()
		local rel = network:get_network("rel")
		assert.are.equal("Relay bridge", rel:get_i18n())
		assert.is_true(rel:is_floating())
		assert.are.equal("relay-rel", rel:ifname())
		assert.are.same({ "br-lan", "eth1" }, names(rel:get_interfaces(), "ifname"))
		assert.is_true(rel:contains_interface("eth1"))
		assert.is_false(rel:contains_interface("eth2"))
		assert.are.equal(4000, rel:uptime())
		assert.is_nil(rel:errors())
		local dev = rel:get_interface()
		assert.are.equal("tunnel", dev:type())
		assert.are.equal("Relay Bridge", dev:get_type_i18n())
		assert.are.equal('Relay "relay-rel"', dev:shortname())
		-- up only when every member is: eth1 has no status
		assert.is_false(dev:is_up())
		assert.is_false(rel:is_up())
		assert.are.equal(200, dev:tx_bytes())
		assert.are.equal("192.168.5.1", dev:ipaddrs()[1]:string())
		assert.are.same({}, dev:ip6addrs())
		assert.are.equal("02:00:00:00:00:01", dev:mac():lower())
	end)
end)

describe("rore.model.network wireless", function()
	it("names wireless networks by radio and position", function()
		local w1, w2 = network:get_wifinet("radio0.network1"), network:get_wifinet("radio0.network2")
		assert.are.equal("w1", w1:name())
		assert.are.equal("w2", w2:name())
		assert.are.equal("w1", network:get_wifinet("wlan0"):name())
		assert.are.equal("wlan0", w1:ifname())
		assert.are.equal("radio0.network2", w2:ifname())
		assert.are.equal("Master", w1:active_mode())
		assert.are.equal("Corvane", w1:active_ssid())
		assert.are.same({ "lan" }, names(w1:get_networks()))
		assert.are.same({ "guest", "lan" }, names(w2:get_networks()))
		assert.is_true(w1:is_up())
		assert.are.equal("6", w1:channel())
		assert.are.equal("00", w1:country())
		assert.are.equal('Master "Corvane"', w1:shortname())
		assert.are.equal('Wireless Network: Master "Corvane" (wlan0)', w1:get_i18n())
		assert.are.equal(7, w1:signal_level(-60, -95))
		assert.are.equal(0, w1:signal_level(10, -95))
		assert.are.equal(0, w1:signal_percent())
		local radio = network:get_wifidev("radio0")
		assert.are.same({ "w1", "w2" }, names(radio:get_wifinets()))
		assert.are.equal("Generic 802.11bg Wireless Controller (radio0)", radio:get_i18n())
		assert.are.equal('Wireless Network: Master "Corvane"', network:get_interface("wlan0"):get_i18n())
	end)

	it("adds and deletes wireless networks", function()
		assert.is_nil(network:add_wifinet("x", { device = "radio9", ssid = "a" }))
		local n = network:add_wifinet("x", { device = "radio0" })
		assert.are.equal("radio0.network3", n:id())
		assert.is_true(network:del_wifinet("radio0.network1"))
		assert.are.equal("radio0.network2", network.wifinet(n:name()):id())
		assert.is_false(network:del_wifinet("radio0.network9"))
		assert.are.equal("add wireless wifi-iface " .. n:name(), helper.log[1])
		assert.are.equal("delete wireless w1", helper.log[3])
	end)
end)

describe("rore.tools.webadmin", function()
	it("finds the interface of a device, its bridge first, aliases skipped", function()
		ip.link = function(name)
			if name == "eth0" then
				return { name = "eth0", master = "br-lan", type = 1 }
			end
			return { name = name, type = 1 }
		end
		assert.are.equal("lan", webadmin.iface_get_network("eth0"))
		assert.are.equal("lan", webadmin.iface_get_network("br-lan"))
		assert.are.equal("wan", webadmin.iface_get_network("eth1"))
		assert.is_nil(webadmin.iface_get_network("eth9"))
		ip.link = saved.link
	end)

	it("offers the known IPv4 neighbours", function()
		local fam
		ip.neighbors = function(filter)
			fam = filter.family
			return { { dest = ip.IPv4("192.168.1.20") }, { mac = "x" }, { dest = ip.IPv4("192.168.1.21") } }
		end
		local offered = {}
		webadmin.cfb_add_knownips({ value = function(_, v) offered[#offered + 1] = v end })
		assert.are.equal(4, fam)
		assert.are.same({ "192.168.1.20", "192.168.1.21" }, offered)
		ip.neighbors = saved.neighbors
	end)
end)

describe("chooser templates", function()
	local cfb = require "rore.cfb"
	local json = require "rore.jsonc"
	local template = require "rore.template"
	local PAYLOAD = '<img src=x onerror="alert(1)">'
	local out

	local function unescape(s)
		return (s:gsub("&#34;", '"'):gsub("&#39;", "'"):gsub("&#60;", "<"):gsub("&#62;", ">"):gsub("&#38;", "&"))
	end

	-- The page, and its widget descriptions by field name.
	local function render(params, firewall, tweak)
		reset({
			choosers = { { "main", "chooser", { zone = "lan", network = "lan wan", info = "lan", htmode = "VHT80",
				hwmode = "11a", channel = "36" } } },
			firewall = firewall,
		})
		helper.request(params or {})
		template.viewdir = here .. "/../../files/usr/lib/lua/rore/view"
		out = {}
		template.context.viewns = helper.viewns(out)
		local m = cfb.load(here .. "/models/choosers.lua")[1]
		if tweak then
			tweak(m.children[1].fields)
		end
		m:parse()
		m:render({ firstmap = true, readable = true, writable = true, messages = {} })
		local html = table.concat(out)
		local widgets = {}
		for spec in html:gmatch('data%-ui%-widget="([^"]*)"') do
			local w = json.parse(unescape(spec))
			widgets[w[#w].name] = w
		end
		return html, widgets
	end

	it("lists the zones with their networks and devices", function()
		local _, w = render()
		local zone = w["cfbid.choosers.main.zone"]
		assert.are.equal("Dropdown", zone[1])
		assert.are.same({ "lan" }, zone[2])
		assert.are.same({ "*", "guest", "lan" }, zone[4].sort)
		assert.is_true(zone[4].create)
		assert.are.equal(5, zone[4].display_items)
		assert.matches("^<strong>Any zone</strong>$", zone[3]["*"])
		-- the lan zone: its colour, its networks with the icons of their devices, lan highlighted
		local lan = zone[3].lan
		assert.matches('background%-color:#90f090', lan)
		assert.matches('<span class="ifacebadge ifacebadge%-active">lan: <img class="cfb%-device%-icon" ' ..
			'src="/rore%-static/resources/icons/switch.png"', lan)
		assert.matches('icons/wifi_disabled.png', lan)
		assert.matches('<span class="ifacebadge">alan: <img[^>]*icons/alias.png', lan)
		assert.matches('<strong>guest</strong>: <span class="ifacebadge">guest: <img[^>]*ethernet_disabled.png',
			zone[3].guest)
		local src = w["cfbid.choosers.main.src"]
		assert.are.same({ "", "*", "guest", "lan" }, src[4].sort)
		assert.are.equal("<strong>Device</strong> (output)", src[3][""])
		assert.are.equal("<strong>Any zone</strong> (forward)", src[3]["*"])
		assert.is_false(src[4].create)
		assert.are.same({ "" }, src[2])
	end)

	it("lists devices with their networks, bridges and aliases left out", function()
		local html, w = render()
		local ports = w["cfbid.choosers.main.ports"]
		assert.matches('<input type="hidden" name="cfb.cbe.choosers.main.ports" value="1" />', html, 1, true)
		assert.is_true(ports[4].multiple)
		assert.are.equal(10, ports[4].display_items)
		assert.are.same({ "eth0", "eth0.2", "eth1", "eth2", "eth3", "wlan0", "radio0.network2" }, ports[4].sort)
		-- without a value, the devices of the network named by the setting
		assert.are.same({ "eth0", "wlan0", "radio0.network2" }, ports[2])
		assert.matches('^<img[^>]*icons/switch.png" width="16" height="16" alt="" ' ..
			'title="Ethernet Switch: &#34;eth0&#34;" /> ' ..
			'Ethernet Switch: &#34;eth0&#34; %(<a href="[^"]*/admin/network/network/lan">lan</a>%)$', ports[3].eth0)
		assert.matches("icons/ethernet_disabled.png", ports[3].eth1, 1, true)
		-- a submitted selection counts only with its marker
		w = select(2, render({ ["cfb.submit"] = "1", ["cfb.cbe.choosers.main.ports"] = "1",
			["cfbid.choosers.main.ports"] = "eth2" }))
		assert.are.same({ "eth2" }, w["cfbid.choosers.main.ports"][2])
	end)

	it("lists networks with their devices, virtual ones left out", function()
		local _, w = render()
		local nets = w["cfbid.choosers.main.network"]
		assert.are.same({ "alan", "empty", "guest", "lan", "wan", "wan6" }, nets[4].sort)
		assert.are.same({ "lan", "wan" }, nets[2])
		assert.are.equal("create:", nets[4].custom_placeholder)
		assert.matches("^<span class=\"ifacebadge\">empty: <em>%(no interfaces attached%)</em></span>$", nets[3].empty)
		assert.matches("icons/ethernet_disabled.png", nets[3].wan)
	end)

	it("shows one network's badge", function()
		local html = render()
		assert.matches('<div class="cfb%-netinfo" id="cfbid.choosers.main.info">\n?<span class="ifacebadge">lan: ' ..
			'<img[^>]*icons/switch.png', html)
	end)

	it("describes the radio's modes, bands, channels and widths", function()
		local html = render()
		local data = json.parse(unescape(html:match('data%-modefreq="([^"]*)"')))
		assert.are.same({ { "", "Legacy" }, { "n", "N" }, { "ac", "AC" } }, data.modes)
		assert.are.same({ { "auto", "auto" }, { "1", "1 (2412 MHz)" }, { "6", "6 (2437 MHz)" }, { "11", "11 (2462 MHz)" } },
			data.channels["11g"])
		assert.are.same({ "auto", "36", "40", "100" }, (function()
			local l = {}
			for _, c in ipairs(data.channels["11a"]) do l[#l + 1] = c[1] end
			return l
		end)())
		assert.are.same({ { "11a", "5 GHz" } }, data.bands.ac)
		assert.are.same({ { "11g", "2.4 GHz" }, { "11a", "5 GHz" } }, data.bands.n)
		assert.are.same({ { "VHT20", "20 MHz" }, { "VHT40", "40 MHz" }, { "VHT80", "80 MHz" } }, data.widths.ac)
		assert.are.same({ mode = "ac", band = "11a", channel = "36", htmode = "VHT80" }, data.value)
		for _, k in ipairs { "mode", "band", "channel", "htmode" } do
			assert.matches('name="cfbid.choosers.main._freq.' .. k .. '"', html, 1, true)
		end
	end)

	it("leaves out what the radio cannot do", function()
		local function modefreq(fields)
			local html = render(nil, nil, fields)
			return json.parse(unescape(html:match('data%-modefreq="([^"]*)"')))
		end
		-- without automatic channel selection the band of the last frequency has no "auto"
		local data = modefreq(function(f) f._freq.hostapd_acs = 0 end)
		assert.are.equal("auto", data.channels["11g"][1][1])
		assert.are.equal("36", data.channels["11a"][1][1])
		-- an 802.11b/g radio: legacy mode on 2.4 GHz only, no widths
		data = modefreq(function(f)
			f._freq.wlinfo = { hwmodelist = { b = true, g = true }, htmodelist = {},
				freqlist = { { mhz = 2412, channel = 1 }, { mhz = 2472, channel = 13, restricted = true } } }
		end)
		assert.are.same({ { "", "Legacy" } }, data.modes)
		assert.are.same({ { "11g", "2.4 GHz" } }, data.bands[""])
		assert.are.same({}, data.bands.ac)
		assert.are.same({ { "auto", "auto" }, { "1", "1 (2412 MHz)" } }, data.channels["11g"])
		assert.are.same({}, data.widths.n)
		-- a configured HT mode selects N, a hardware mode without "a" the 2.4 GHz band
		data = modefreq(function(f)
			f._freq.map:set("main", "htmode", "HT40")
			f._freq.map:set("main", "hwmode", "11g")
		end)
		assert.are.same({ mode = "n", band = "11g", channel = "36", htmode = "HT40" }, data.value)
	end)

	it("shows a hostile zone or device name as text", function()
		table.insert(ADDRS, { name = "e<b>x", family = "packet", addr = "02:00:00:00:00:09", ifindex = 9 })
		local html, w = render(nil, {
			{ "zl", "zone", { name = "lan", network = "lan" } },
			{ "zx", "zone", { name = PAYLOAD, network = "wan" } },
		})
		table.remove(ADDRS)
		assert.is_nil(html:find("<img src=x", 1, true))
		assert.is_nil(html:find("<b>x", 1, true))
		local label = w["cfbid.choosers.main.zone"][3][PAYLOAD]
		assert.matches("<strong>&#60;img src=x onerror=&#34;alert(1)&#34;&#62;</strong>", label, 1, true)
		local dev = w["cfbid.choosers.main.ports"][3]["e<b>x"]
		assert.matches("e&#60;b&#62;x", dev, 1, true)
		assert.is_nil(dev:find("<b>", 1, true))
	end)
end)
