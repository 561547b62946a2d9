-- Relay bridges: a pseudo-bridge over the devices of other networks.
local network = require "rore.model.network"
local util = require "rore.util"
local ip = require "rore.ip"

local relay = network._extension { name = "relay", label = "Relay bridge", package = "relayd",
	installed = "/etc/init.d/relayd", device = "relay" }

local relaydev = util.class(network.interface)

-- The networks the relay joins, and its member devices (theirs and those
-- of its `ifname`), sorted by name.
local function networks(net)
	local list = {}
	for n in net:_get("network"):gmatch("%S+") do
		local o = network:get_network(n)
		if o then
			list[#list + 1] = o
		end
	end
	return list
end

function relay.get_interfaces(self)
	if not self.members then
		local seen, names = {}, {}
		for _, n in ipairs(networks(self)) do
			local d = n:get_interface()
			local name = d and d:name()
			if name and not seen[name] then
				seen[name] = true
				names[#names + 1] = name
			end
		end
		for w in self:_get("ifname"):gmatch("%S+") do
			if not seen[w] then
				seen[w] = true
				names[#names + 1] = w
			end
		end
		table.sort(names)
		self.members = {}
		for _, n in ipairs(names) do
			self.members[#self.members + 1] = network.interface(n)
		end
	end
	return self.members
end

function relay.contains_interface(self, device)
	local name = network:ifnameof(device)
	if name == self:ifname() then
		return true
	end
	for _, d in ipairs(self:get_interfaces()) do
		if d:name() == name then
			return true
		end
	end
	return false
end

function relay.get_interface(self)
	return relaydev(self:ifname(), self)
end

function relay.is_up(self)
	return self:get_interface():is_up()
end

function relay.uptime(self)
	local up = 0
	for _, n in ipairs(networks(self)) do
		local u = n:uptime()
		if u > up then
			up = u
		end
	end
	return up
end

function relay.errors() return nil end

function relaydev.type() return "tunnel" end
function relaydev.get_type_i18n() return require("rore.i18n").translate("Relay Bridge") end
function relaydev.shortname(self) return ("%s %q"):format(require("rore.i18n").translate("Relay"), self.ifname) end
function relaydev.get_i18n(self) return self:shortname() end

function relaydev.is_up(self)
	local members = self.network and self.network:get_interfaces() or {}
	if #members == 0 then
		return false
	end
	for _, d in ipairs(members) do
		if not d:is_up() then
			return false
		end
	end
	return true
end

local function sum(key)
	return function(self)
		local n = 0
		for _, d in ipairs(self.network and self.network:get_interfaces() or {}) do
			n = n + d[key](d)
		end
		return n
	end
end
relaydev.tx_bytes = sum("tx_bytes")
relaydev.rx_bytes = sum("rx_bytes")
relaydev.tx_packets = sum("tx_packets")
relaydev.rx_packets = sum("rx_packets")

function relaydev.mac(self)
	local first = (self.network and self.network:get_interfaces() or {})[1]
	return first and first:mac() or nil
end

function relaydev.ipaddrs(self)
	local a = self.network and self.network:get("ipaddr")
	local addr = type(a) == "string" and ip.IPv4(a)
	return addr and { addr } or {}
end

function relaydev.ip6addrs() return {} end
