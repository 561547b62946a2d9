-- The network model over the device's running interface daemon and its
-- configuration: live state from razura's bus objects and the kernel, edits
-- staged in a login session (checked exactly, the package file untouched),
-- and the interface and neighbour lookups of the legacy pages.
local cfg = require "rore.model.cfg"
local util = require "rore.util"
local fs = require "rore.fs"
local network = require "rore.model.network"
local webadmin = require "rore.tools.webadmin"

local NETWORK = [[
config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config device
	option name 'br-lan'
	option type 'bridge'
	list ports 'eth0'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'

config interface 'alan'
	option ifname '@lan'
	option proto 'static'
	option ipaddr '192.168.7.1'
	option netmask '255.255.255.0'

config interface 'wan'
	option device 'eth1'
	option proto 'static'
	option ipaddr '198.51.100.2'
	option netmask '255.255.255.0'
	option gateway '198.51.100.1'

config route 'r1'
	option interface 'wan'
	option target '203.0.113.0/24'
	option gateway '198.51.100.9'
]]

local WIRELESS = [[
config wifi-device 'radio0'
	option type 'mac80211'
	option channel '6'

config wifi-iface 'w1'
	option device 'radio0'
	option network 'lan'
	option mode 'ap'
	option ssid 'Corvane'

config wifi-iface 'w2'
	option device 'radio0'
	option network 'lan'
	option ssid 'Guest'
]]

local function sh(command)
	assert.is_true(os.execute(command) == 0, command)
end

local function wait(what, fn)
	for _ = 1, 150 do
		if fn() then
			return
		end
		os.execute("sleep 0.1")
	end
	error("timed out waiting for " .. what)
end

local function changes(config)
	local list = {}
	for _, c in ipairs((cfg.changes(config) or {})[config] or {}) do
		list[#list + 1] = table.concat(c, " ")
	end
	table.sort(list)
	return list
end

local function names(list, field)
	local out = {}
	for _, o in ipairs(list) do
		out[#out + 1] = field and o[field] or o:name()
	end
	return out
end

describe("the network model on the device", function()
	setup(function()
		fs.writefile("/etc/config/network", NETWORK)
		fs.writefile("/etc/config/wireless", WIRELESS)
		fs.writefile("/usr/share/admind/acl.d/nettest.json",
			'{"nettest": {"read": {"cfg": ["network", "wireless", "firewall", "rore"]}, ' ..
			'"write": {"cfg": ["network", "wireless", "firewall", "rore"]}}}')
		sh("ip link add eth0 type veth peer name eth0p && ip link add eth1 type veth peer name eth1p && " ..
			"ip link set eth0p up && ip link set eth1p up && ip link set eth0 up && ip link set eth1 up")
		util.cbus("network", "reload", {})
		wait("wan and the bridge port", function()
			local st = util.cbus("network.interface.wan", "status", {})
			return type(st) == "table" and st.up and fs.readlink("/sys/class/net/eth0/master") ~= nil
		end)
		local r = assert(util.cbus("session", "login", { username = "root", password = "", timeout = 600 }))
		assert.is_true(cfg.set_session_id(r.cbus_rpc_session))
	end)

	after_each(function()
		for _, p in ipairs { "network", "wireless", "firewall", "rore" } do
			cfg.revert(p)
		end
	end)

	it("reads the interfaces as the daemon runs them", function()
		network:init(cfg)
		local list = names(network:get_networks())
		for _, n in ipairs { "alan", "lan", "loopback", "wan" } do
			assert.is_true(util.contains(list, n) ~= false, n)
		end
		local lan, wan = network:get_network("lan"), network:get_network("wan")
		assert.is_true(lan:is_up())
		assert.are.equal("br-lan", lan:ifname())
		assert.are.equal("192.168.1.1", lan:ipaddr())
		assert.are.equal("255.255.255.0", lan:netmask())
		assert.is_true(lan:is_bridge())
		assert.are.same({ "eth0", "radio0.network1", "radio0.network2" }, names(lan:get_interfaces(), "ifname"))
		assert.are.equal("lan", network:get_network("alan"):is_alias())
		assert.are.equal("198.51.100.1", wan:gwaddr())
		assert.are.same({ "198.51.100.2/24" }, wan:ipaddrs())
		assert.are.same({ "wan" }, names(network:get_wan_networks()))
		assert.are.equal("wan", (network:get_status_by_address("198.51.100.2")))
		-- the kernel's view of the devices
		local br = network:get_interface("br-lan")
		assert.are.equal("bridge", br:type())
		assert.is_true(br:is_up())
		assert.are.equal("192.168.1.1/24", br:ipaddrs()[1]:string())
		local eth0 = network:get_interface("eth0")
		assert.is_true(eth0:is_bridgeport())
		assert.are.equal("ethernet", eth0:type())
		assert.are.same({ "lan" }, names(eth0:get_networks()))
		assert.are.same({ "wan" }, names(network:get_interface("eth1"):get_networks()))
		local devs = names(network:get_interfaces(), "ifname")
		assert.are.same({ "br-lan", "eth0", "eth0p", "eth1", "eth1p", "radio0.network1", "radio0.network2" }, devs)
		assert.are.equal("Generic 802.11bg Wireless Controller (radio0)", network:get_wifidev("radio0"):get_i18n())
		assert.are.equal("w2", network:get_wifinet("radio0.network2"):name())
	end)

	it("stages its edits in the session and leaves the package file alone", function()
		network:init(cfg)
		local before = fs.readfile("/etc/config/network")
		assert.is_not_nil(network:add_network("iot", { proto = "dhcp" }))
		assert.is_true(network:get_network("lan"):add_interface("eth1"))
		assert.is_true(network:get_network("iot"):add_interface("radio0.network2"))
		-- the bridge's ports are where the daemon reads them: its device section
		local brsid
		cfg.foreach("network", "device", function(s) brsid = s[".name"] end)
		assert.are.same({ "list-add " .. brsid .. " ports eth0", "list-add " .. brsid .. " ports eth1",
			"remove " .. brsid .. " ports", "set iot interface", "set iot proto dhcp" }, changes("network"))
		assert.are.same({ "eth0", "eth1" }, cfg.get("network", brsid, "ports"))
		assert.are.same({ "set w2 network lan iot" }, changes("wireless"))
		assert.are.equal(before, fs.readfile("/etc/config/network"))
		cfg.revert("network")
		cfg.revert("wireless")

		assert.is_true(network:rename_network("wan", "uplink"))
		local staged = changes("network")
		assert.is_true(util.contains(staged, "set r1 interface uplink") ~= false, table.concat(staged, "; "))
		assert.is_true(util.contains(staged, "remove wan") ~= false, table.concat(staged, "; "))
		cfg.revert("network")
		assert.is_true(network:del_network("alan"))
		assert.are.same({ "remove alan" }, changes("network"))
	end)

	it("finds the interface of a device and the known neighbours", function()
		assert.are.equal("lan", webadmin.iface_get_network("eth0"))
		assert.are.equal("lan", webadmin.iface_get_network("br-lan"))
		assert.are.equal("wan", webadmin.iface_get_network("eth1"))
		assert.is_nil(webadmin.iface_get_network("lo0"))
		sh("ip neigh replace 192.168.1.77 lladdr 02:00:00:00:00:77 dev br-lan nud permanent")
		sh("ip neigh replace 198.51.100.1 lladdr 02:00:00:00:00:01 dev eth1 nud permanent")
		local offered = {}
		webadmin.cfb_add_knownips({ value = function(_, v) offered[#offered + 1] = v end })
		table.sort(offered)
		-- every IPv4 neighbour the kernel lists, as iproute2 shows them
		local listed = {}
		for line in util.execi("ip -4 neigh show nud all") do
			listed[#listed + 1] = line:match("^(%S+)")
		end
		table.sort(listed)
		assert.are.same(listed, offered)
		assert.is_true(util.contains(offered, "192.168.1.77") ~= false)
		assert.is_true(util.contains(offered, "198.51.100.1") ~= false)
	end)
end)
