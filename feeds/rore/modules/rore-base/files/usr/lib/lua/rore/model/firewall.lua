-- rore.model.firewall: zones, forwardings, rules and port forwards of the
-- `firewall` package for legacy pages. Objects are thin handles that read
-- the configuration through the cursor on every call.

local util = require "rore.util"

local type, ipairs, pairs = type, ipairs, pairs
local floor = math.floor

local M = {}
local cfg

local function valid(name)
	return type(name) == "string" and name:find("^[a-zA-Z0-9_]+$") ~= nil
end

local function sections(stype)
	local list = {}
	cfg.foreach("firewall", stype, function(s)
		list[#list + 1] = s
	end)
	return list
end

function M.init(cursor)
	cfg = cursor or require("rore.model.cfg").cursor()
	return M
end

function M.save(_, ...)
	return cfg.save(...)
end

function M.commit(_, ...)
	return cfg.commit(...)
end

-- ---- classes --------------------------------------------------------------

local defaults = util.class()
local zone = util.class()
local forwarding = util.class()
local rule = util.class()
local redirect = util.class()
M.defaults, M.zone, M.forwarding, M.rule, M.redirect = defaults, zone, forwarding, rule, redirect

local function getter(self, opt)
	return cfg.get("firewall", self.sid, opt)
end

local function setter(self, opt, val)
	if val == nil or val == "" then
		return cfg.delete("firewall", self.sid, opt)
	end
	return cfg.set("firewall", self.sid, opt, val)
end

for _, c in ipairs { defaults, zone, forwarding, rule, redirect } do
	c.get = getter
	c.set = setter
end

function defaults.__init__(self)
	local first = sections("defaults")[1]
	self.sid = first and first[".name"] or cfg.add("firewall", "defaults")
end

function defaults.syn_flood(self) return self:get("syn_flood") == "1" end
function defaults.drop_invalid(self) return self:get("drop_invalid") == "1" end
function defaults.input(self) return self:get("input") or "DROP" end
function defaults.forward(self) return self:get("forward") or "DROP" end
function defaults.output(self) return self:get("output") or "DROP" end

function M.get_defaults()
	return defaults()
end

function zone.__init__(self, z)
	if type(z) == "table" then
		self.sid, self.data = z[".name"], z
	else
		local found = cfg.get_all("firewall", z)
		if type(found) == "table" and found[".type"] == "zone" then
			self.sid, self.data = z, found
		else
			for _, s in ipairs(sections("zone")) do
				if s.name == z then
					self.sid, self.data = s[".name"], s
					break
				end
			end
		end
	end
	self.data = self.data or {}
end

function zone.masq(self) return self:get("masq") == "1" end
function zone.name(self) return self:get("name") end

-- The zone's networks: the tokens of `network`, or its own name without it.
function zone.network(self)
	return self:get("network")
end

function zone.get_networks(self)
	local n = self:get("network")
	local list = {}
	if n == nil then
		list[1] = self:name()
	else
		for w in (type(n) == "table" and table.concat(n, " ") or n):gmatch("%S+") do
			list[#list + 1] = w
		end
	end
	return list
end

local function policy(self, opt)
	return self:get(opt) or M.get_defaults():get(opt) or "DROP"
end
function zone.input(self) return policy(self, "input") end
function zone.forward(self) return policy(self, "forward") end
function zone.output(self) return policy(self, "output") end

local function store_networks(self, list)
	return cfg.set("firewall", self.sid, "network", #list > 0 and table.concat(list, " ") or " ")
end

function zone.add_network(self, net)
	if cfg.get("network", net) ~= "interface" then
		return false
	end
	M.del_network(M, net)
	local list = self:get_networks()
	list[#list + 1] = net
	return store_networks(self, list)
end

function zone.del_network(self, net)
	local list = {}
	for _, n in ipairs(self:get_networks()) do
		if n ~= net then
			list[#list + 1] = n
		end
	end
	return store_networks(self, list)
end

function zone.clear_networks(self)
	return cfg.set("firewall", self.sid, "network", " ")
end

function zone.get_forwardings_by(self, what)
	local name, list = self:name(), {}
	for _, s in ipairs(sections("forwarding")) do
		if s.src and s.dest and s[what] == name then
			list[#list + 1] = forwarding(s[".name"])
		end
	end
	return list
end

local function add_forwarding(self, src, dest, other)
	if not valid(other) or other == self:name() then
		return nil
	end
	for _, s in ipairs(sections("forwarding")) do
		if s.src == src and s.dest == dest then
			return nil
		end
	end
	local sid = cfg.section("firewall", "forwarding", nil, { src = src, dest = dest })
	return sid and forwarding(sid) or nil
end

function zone.add_forwarding_to(self, dest)
	return add_forwarding(self, self:name(), dest, dest)
end

function zone.add_forwarding_from(self, src)
	return add_forwarding(self, src, self:name(), src)
end

function zone.del_forwardings_by(self, what)
	local name = self:name()
	for _, s in ipairs(sections("forwarding")) do
		if s.src and s.dest and s[what] == name then
			cfg.delete("firewall", s[".name"])
		end
	end
end

local function add_with_src(self, stype, class_, options)
	local values = {}
	for k, v in pairs(type(options) == "table" and options or {}) do
		values[k] = v
	end
	values.src = self:name()
	local sid = cfg.section("firewall", stype, nil, values)
	return sid and class_(sid) or nil
end

function zone.add_redirect(self, options)
	return add_with_src(self, "redirect", redirect, options)
end

function zone.add_rule(self, options)
	return add_with_src(self, "rule", rule, options)
end

function zone.get_color(self)
	local name = self and self:name()
	if name == "lan" then
		return "#90f090"
	elseif name == "wan" then
		return "#f09090"
	elseif not name then
		return "#eeeeee"
	end
	math.randomseed(require("rore.template.parser").hash(name))
	local r, g = math.random(1, 128), math.random(1, 128)
	local min, max = 0, 128
	if r + g < 128 then
		min = 128 - r - g
	else
		max = 255 - r - g
	end
	local b = min + floor(math.random() * (max - min))
	return ("#%02x%02x%02x"):format(255 - r, 255 - g, 255 - b)
end

-- forwardings, rules and port forwards
function forwarding.__init__(self, sid) self.sid = sid end
function rule.__init__(self, sid) self.sid = sid end
function redirect.__init__(self, sid) self.sid = sid end

local function zone_of(name)
	local z = name and M.get_zone(M, name)
	return z
end

for _, c in ipairs { forwarding, rule, redirect } do
	function c.src(self) return self:get("src") end
	function c.dest(self) return self:get("dest") end
	function c.src_zone(self) return zone_of(self:src()) end
	function c.dest_zone(self) return zone_of(self:dest()) end
end

-- ---- module functions --------------------------------------------------------

function M.get_zone(_, name)
	local z = zone(name)
	return z.sid and z or nil
end

function M.get_zones()
	local list = {}
	for _, s in ipairs(sections("zone")) do
		if s.name then
			list[#list + 1] = zone(s)
		end
	end
	table.sort(list, function(a, b) return a.data.name < b.data.name end)
	return list
end

function M.get_zone_by_network(_, net)
	for _, s in ipairs(sections("zone")) do
		local z = zone(s)
		for _, n in ipairs(z:get_networks()) do
			if n == net then
				return z
			end
		end
	end
end

function M.add_zone(_, name)
	if not valid(name) or M.get_zone(M, name) then
		return nil
	end
	local d = M.get_defaults()
	local sid = cfg.section("firewall", "zone", nil, {
		name = name, network = " ", input = d:input(), forward = d:forward(), output = d:output(),
	})
	return sid and zone(sid) or nil
end

function M.new_zone()
	local name, n = "newzone", 1
	while M.get_zone(M, name) do
		n = n + 1
		name = "newzone" .. n
	end
	return M.add_zone(M, name)
end

local function each_ref(fn)
	for _, stype in ipairs { "rule", "redirect", "forwarding" } do
		for _, s in ipairs(sections(stype)) do
			fn(s)
		end
	end
end

function M.del_zone(_, name)
	local z = M.get_zone(M, name)
	if not z then
		return false
	end
	local zname = z:name() or name
	local ok = cfg.delete("firewall", z.sid)
	if ok then
		each_ref(function(s)
			if s.src == zname or s.dest == zname then
				cfg.delete("firewall", s[".name"])
			end
		end)
	end
	return ok and true or false
end

function M.rename_zone(_, old, new)
	if not valid(new) or M.get_zone(M, new) then
		return false
	end
	local z = M.get_zone(M, old)
	if not z then
		return false
	end
	local had_network = z:get("network") ~= nil
	cfg.set("firewall", z.sid, "name", new)
	if not had_network then
		cfg.set("firewall", z.sid, "network", old)
	end
	each_ref(function(s)
		if s.src == old then
			cfg.set("firewall", s[".name"], "src", new)
		end
		if s.dest == old then
			cfg.set("firewall", s[".name"], "dest", new)
		end
	end)
	return true
end

function M.del_network(_, net)
	for _, s in ipairs(sections("zone")) do
		local z = zone(s)
		local list = z:get_networks()
		for _, n in ipairs(list) do
			if n == net then
				z:del_network(net)
				break
			end
		end
	end
end

return M
