-- rore.model.firewall over an in-memory firewall package.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local helper = dofile(here .. "/helper.lua")
local fw = require "rore.model.firewall"

local function reset()
	helper.reset({
		network = { { "lan", "interface" }, { "wan", "interface" }, { "guest", "interface" } },
		firewall = {
			{ "d", "defaults", { input = "ACCEPT", forward = "REJECT" } },
			{ "zl", "zone", { name = "lan", network = "lan" } },
			{ "zw", "zone", { name = "wan", network = "wan", masq = "1" } },
			{ "f1", "forwarding", { src = "lan", dest = "wan" } },
			{ "r1", "rule", { src = "wan", dest = "lan", name = "x" } },
		},
	})
	fw.init(helper.cfg)
end

describe("rore.model.firewall", function()
	before_each(reset)

	it("finds zones by section and by name, with policies from the defaults", function()
		assert.are.equal("zl", fw:get_zone("lan").sid)
		assert.are.equal("zw", fw:get_zone("zw").sid)
		assert.is_nil(fw:get_zone("dmz"))
		local lan = fw:get_zone("lan")
		assert.are.equal("ACCEPT", lan:input())
		assert.are.equal("REJECT", lan:forward())
		assert.are.equal("DROP", lan:output())
		assert.is_true(fw:get_zone("wan"):masq())
		local names = {}
		for _, z in ipairs(fw:get_zones()) do names[#names + 1] = z:name() end
		assert.are.same({ "lan", "wan" }, names)
	end)

	it("adds a zone with an empty network list", function()
		local g = fw:add_zone("guest")
		assert.are.equal(" ", g:get("network"))
		assert.is_nil(fw:get_zone_by_network("guest"))
		assert.is_nil(fw:add_zone("guest"))
		assert.is_nil(fw:add_zone("bad-name"))
		g:set("network", nil)
		assert.are.equal(g.sid, fw:get_zone_by_network("guest").sid)
		assert.are.equal("newzone", fw:new_zone():name())
		assert.are.equal("newzone2", fw:new_zone():name())
	end)

	it("moves a network between zones", function()
		local wan = fw:get_zone("wan")
		assert.is_true(wan:add_network("lan"))
		assert.are.same({ "wan", "lan" }, wan:get_networks())
		assert.are.equal(" ", fw:get_zone("lan"):get("network"))
		assert.is_false(wan:add_network("nosuch"))
	end)

	it("renames and deletes zones with their references", function()
		assert.is_true(fw:rename_zone("lan", "home"))
		assert.are.equal("home", helper.cfg.get("firewall", "f1", "src"))
		assert.are.equal("home", helper.cfg.get("firewall", "r1", "dest"))
		assert.is_false(fw:rename_zone("home", "wan"))
		assert.is_true(fw:del_zone("wan"))
		assert.are.same({ "d", "zl" }, helper.sections("firewall"))
	end)

	it("adds forwardings once and never to the zone itself", function()
		local wan = fw:get_zone("wan")
		assert.is_nil(fw:get_zone("lan"):add_forwarding_to("wan"))
		assert.is_nil(wan:add_forwarding_to("wan"))
		local f = wan:add_forwarding_to("lan")
		assert.are.equal("wan", f:src())
		assert.are.equal("zl", f:dest_zone().sid)
		assert.are.equal(1, #wan:get_forwardings_by("src"))
		wan:del_forwardings_by("src")
		assert.are.equal(0, #wan:get_forwardings_by("src"))
	end)

	it("colours zones", function()
		assert.are.equal("#90f090", fw:get_zone("lan"):get_color())
		assert.are.equal("#f09090", fw:get_zone("wan"):get_color())
		assert.are.equal("#eeeeee", fw.zone.get_color(nil))
		local c = fw:add_zone("dmz"):get_color()
		assert.matches("^#%x%x%x%x%x%x$", c)
		assert.are.equal(c, fw:get_zone("dmz"):get_color())
	end)
end)
