-- The legacy form engine and the firewall model against the device's
-- admind: a map parses a submission and stages exactly its changes in the
-- session, and the firewall model reads and stages through the same cursor.
local cfg = require "rore.model.cfg"
local util = require "rore.util"
local fs = require "rore.fs"
local http = require "rore.http"
local cfb = require "rore.cfb"
local firewall = require "rore.model.firewall"

local FIREWALL = [[
config defaults
	option input 'ACCEPT'
	option output 'ACCEPT'
	option forward 'REJECT'

config zone
	option name 'lan'
	list network 'lan'
	option input 'ACCEPT'

config zone
	option name 'wan'
	list network 'wan'
	list network 'wan6'
	option masq '1'

config forwarding
	option src 'lan'
	option dest 'wan'
]]

local MODEL = [[
local m = Map("ltest", "Legacy test")
local s = m:section(TypedSection, "item", "Items")
s.addremove = true
local p = s:option(Value, "port", "Port")
p.datatype = "port"
p.rmempty = false
s:option(Flag, "enabled", "Enabled")
return m
]]

local function request(params)
	local req = { message = { params = params, env = {} } }
	function req.formvalue(_, name) if name then return params[name] end return params end
	function req.formvaluetable(_, prefix)
		local vals = {}
		prefix = prefix .. "."
		for k, v in pairs(params) do
			if k:sub(1, #prefix) == prefix then vals[k:sub(#prefix + 1)] = tostring(v) end
		end
		return vals
	end
	function req.setfilehandler() end
	function req.getenv() end
	http.context.request = req
end

local function changes(config)
	local list = {}
	for _, c in ipairs((cfg.changes(config) or {})[config] or {}) do
		list[#list + 1] = table.concat(c, " ")
	end
	table.sort(list)
	return list
end

describe("legacy pages on the device", function()
	setup(function()
		fs.writefile("/etc/config/firewall", FIREWALL)
		fs.writefile("/etc/config/ltest", "config item 'a'\n\toption port '80'\n\toption enabled '1'\n\n" ..
			"config item 'b'\n\toption port '81'\n")
		fs.writefile("/tmp/ltest.lua", MODEL)
		fs.writefile("/usr/share/admind/acl.d/ltest.json",
			'{"ltest": {"read": {"cfg": ["ltest", "firewall", "network"]}, ' ..
			'"write": {"cfg": ["ltest", "firewall", "network"]}}}')
		local r = assert(util.cbus("session", "login", { username = "root", password = "", timeout = 600 }))
		assert.is_true(cfg.set_session_id(r.cbus_rpc_session))
	end)

	after_each(function()
		cfg.revert("ltest")
		cfg.revert("firewall")
	end)

	it("stages a map's changes in the session and nothing for an invalid value", function()
		request({ ["cfb.submit"] = "1", ["cfbid.ltest.a.port"] = "8080", ["cfb.cbe.ltest.a.enabled"] = "1",
			["cfbid.ltest.a.enabled"] = "1", ["cfbid.ltest.b.port"] = "81", ["cfb.cbe.ltest.b.enabled"] = "1",
			["cfbid.ltest.b.enabled"] = "1" })
		local m = cfb.load("/tmp/ltest.lua")[1]
		assert.are.equal(cfb.FORM_CHANGED, m:parse())
		assert.are.same({ "set a port 8080", "set b enabled 1" }, changes("ltest"))
		-- the package file itself is untouched until a commit
		assert.matches("option port '80'", fs.readfile("/etc/config/ltest"))
		cfg.revert("ltest")
		request({ ["cfb.submit"] = "1", ["cfbid.ltest.a.port"] = "70000", ["cfb.cbe.ltest.a.enabled"] = "1",
			["cfbid.ltest.a.enabled"] = "1", ["cfbid.ltest.b.port"] = "81" })
		m = cfb.load("/tmp/ltest.lua")[1]
		assert.are.equal(cfb.FORM_INVALID, m:parse())
		assert.are.same({}, changes("ltest"))
		assert.are.same({ "invalid" }, m.children[1].error.a)
	end)

	it("reads and stages the firewall through the session", function()
		firewall.init(cfg)
		local names = {}
		for _, z in ipairs(firewall:get_zones()) do names[#names + 1] = z:name() end
		assert.are.same({ "lan", "wan" }, names)
		assert.are.same({ "wan", "wan6" }, firewall:get_zone("wan"):get_networks())
		assert.are.equal("ACCEPT", firewall:get_zone("wan"):output())
		assert.are.equal("REJECT", firewall:get_zone("wan"):forward())
		assert.are.equal("wan", firewall:get_zone("lan"):get_forwardings_by("src")[1]:dest())
		assert.is_not_nil(firewall:add_zone("guest"))
		local staged = changes("firewall")
		assert.is_true(#staged > 0)
		assert.are.equal("guest", firewall:get_zone("guest"):name())
		assert.are.equal(" ", firewall:get_zone("guest"):get("network"))
	end)
end)
