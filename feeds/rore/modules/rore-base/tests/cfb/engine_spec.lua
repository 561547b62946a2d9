-- The legacy form engine over a test model: parse and write cycles with the
-- staged changes checked exactly, errors, sections added, removed and
-- reordered, uploads, and the rendered widget descriptions.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local helper = dofile(here .. "/helper.lua")
local cfb = require "rore.cfb"
local json = require "rore.jsonc"
local template = require "rore.template"

template.viewdir = here .. "/../../files/usr/lib/lua/rore/view"

local tmp
setup(function()
	tmp = os.tmpname()
	os.remove(tmp)
	assert(os.execute("mkdir -p " .. tmp .. "/config " .. tmp .. "/uploads") == 0)
	cfb.confdir = tmp .. "/config"
	cfb.uploaddir = tmp .. "/uploads/"
end)
teardown(function()
	os.execute("rm -rf " .. tmp)
end)

local function packages()
	return {
		testnet = {
			{ "globals", "globals", { ula_prefix = "fd00::/48" } },
			{ "lan", "iface", { proto = "static", ipaddr = "192.168.1.1", label = "LAN", enabled = "1" } },
			{ "wan", "iface", { proto = "dhcp", label = "WAN", dns = { "1.1.1.1" }, enabled = "1" } },
			{ "h1", "host", { name = "alpha" }, anonymous = true },
			{ "h2", "host", { name = "beta" }, anonymous = true },
		},
	}
end

-- The fields a browser sends back for a section it was shown unchanged.
local function unchanged()
	return {
		["cfb.submit"] = "1",
		["cfbid.testnet.globals.ula_prefix"] = "fd00::/48",
		["cfbid.testnet.lan.proto"] = "static", ["cfbid.testnet.lan.ipaddr"] = "192.168.1.1",
		["cfbid.testnet.lan.label"] = "LAN", ["cfb.cbe.testnet.lan.enabled"] = "1", ["cfbid.testnet.lan.enabled"] = "1",
		["cfbid.testnet.wan.proto"] = "dhcp", ["cfbid.testnet.wan.label"] = "WAN",
		["cfb.cbe.testnet.wan.enabled"] = "1", ["cfbid.testnet.wan.enabled"] = "1",
		["cfbid.testnet.wan.dns"] = "1.1.1.1",
		["cfbid.table.h1.name"] = "alpha", ["cfbid.testnet.h1.name"] = "alpha", ["cfbid.testnet.h2.name"] = "beta",
		["cfb.cbe.testnet.h1.enabled"] = "1", ["cfb.cbe.testnet.h2.enabled"] = "1",
	}
end

local function run(params)
	helper.reset(packages())
	helper.request(params)
	local maps = cfb.load(here .. "/models/testnet.lua")
	local state = maps[1]:parse()
	return state, maps[1]
end

local function with(changes)
	local p = unchanged()
	for k, v in pairs(changes) do
		p[k] = v or nil
		if v == false then p[k] = nil end
	end
	return p
end

describe("the parse cycle", function()
	it("parses nothing without cfb.submit", function()
		local state = run({ ["cfbid.testnet.lan.label"] = "x" })
		assert.are.equal(cfb.FORM_NODATA, state)
		assert.are.same({}, helper.log)
	end)

	it("stages exactly what changed", function()
		local state, m = run(with({
			["cfbid.testnet.lan.label"] = "Home", ["cfbid.testnet.lan.mtu"] = "1400",
			["cfbid.testnet.wan.dns"] = { "1.1.1.1", "", "9.9.9.9" },
			["cfbid.testnet.wan.days"] = { "tue", "sun", "mon" },
			["cfbid.testnet.wan.tags"] = { "b", "x" },
		}))
		assert.are.equal(cfb.FORM_CHANGED, state)
		assert.is_true(m.save)
		assert.are.same({
			"set testnet lan mtu 1400",
			"set testnet lan label Home",
			"set testnet wan dns [1.1.1.1,9.9.9.9]",
			"set testnet wan days tue mon",
			"set testnet wan tags [b]",
		}, helper.log)
	end)

	it("refuses invalid values, shows the typed text and commits nothing", function()
		local state, m = run(with({
			["cfbid.testnet.lan.mtu"] = "70000", ["cfbid.testnet.lan.ipaddr"] = "10.0.0.300",
			["cfbid.testnet.wan.dns"] = { "1.1.1.1", "bogus" }, ["cfbid.testnet.wan.label"] = "Uplink",
			["cfb.apply"] = "1",
		}))
		assert.are.equal(cfb.FORM_INVALID, state)
		assert.is_false(m.save)
		-- values parsed without error stay staged; no commit, no apply
		assert.are.same({ "set testnet wan label Uplink" }, helper.log)
		local iface = m.children[2]
		assert.are.same({ "invalid", "invalid" }, iface.error.lan)
		assert.are.same({ "invalid" }, iface.error.wan)
		assert.are.equal("70000", iface.fields.mtu:cfgvalue("lan"))
		assert.is_nil(m.apply_needed)
		-- a second parse of the same map reads nothing again
		assert.are.equal(cfb.FORM_INVALID, m:parse())
	end)

	it("reports a mandatory value left empty as missing, an optional one is removed", function()
		local state, m = run(with({ ["cfbid.testnet.lan.label"] = "", ["cfbid.testnet.globals.ula_prefix"] = "" }))
		assert.are.equal(cfb.FORM_INVALID, state)
		assert.are.same({ "missing" }, m.children[2].error.lan)
		assert.are.same({ "delete testnet globals ula_prefix" }, helper.log)
	end)

	it("removes a checkbox whose marker is missing and writes one that was unticked", function()
		local state = run(with({ ["cfb.cbe.testnet.lan.enabled"] = false, ["cfbid.testnet.wan.enabled"] = false }))
		assert.are.equal(cfb.FORM_CHANGED, state)
		assert.are.same({ "delete testnet lan enabled", "set testnet wan enabled 0" }, helper.log)
	end)

	it("removes the option of a field a dependency took out of the page", function()
		run(with({ ["cfbid.testnet.lan.ipaddr"] = false, ["cfbid.testnet.lan.proto"] = "dhcp" }))
		assert.are.same({ "set testnet lan proto dhcp", "delete testnet lan ipaddr" }, helper.log)
	end)

	it("asks for the browser's apply after Save & Apply", function()
		local state, m = run(with({ ["cfb.apply"] = "1", ["cfbid.testnet.lan.label"] = "Home" }))
		assert.are.equal(cfb.FORM_CHANGED, state)
		assert.is_true(m.apply_needed)
		assert.are.same({ "set testnet lan label Home" }, helper.log)
	end)
end)

describe("sections", function()
	it("creates named sections with configuration names only", function()
		local cases = {
			{ "my-net", nil, true, cfb.FORM_PROCEED },
			{ "my_net", "add testnet iface my_net", false, cfb.FORM_PROCEED },
			{ "lan", nil, true, cfb.FORM_VALID },
		}
		for _, c in ipairs(cases) do
			local state, m = run(with({ ["cfb.cts.testnet.iface."] = c[1] }))
			assert.are.equal(c[4], state, c[1])
			local iface = m.children[2]
			assert.are.same(c[2] and { c[2], "set testnet my_net enabled 1" } or {}, helper.log, c[1])
			assert.are.equal(c[3], (iface.err_invalid or iface.invalid_cts) == true, c[1])
		end
	end)

	it("adds an anonymous section on the Add button", function()
		local state = run(with({ ["cfb.cts.testnet.host.h2"] = "" }))
		assert.are.equal(cfb.FORM_PROCEED, state)
		assert.are.equal("add testnet host", helper.log[1]:match("^add testnet host"))
	end)

	it("removes only sections of the form's own type", function()
		local state = run(with({ ["cfb.rts.testnet.lan"] = "Delete", ["cfb.rts.testnet.globals.x"] = "1",
			["cfb.rts.testnet.h1"] = "1" }))
		assert.are.equal(cfb.FORM_PROCEED, state)
		table.sort(helper.log)
		assert.are.same({ "delete testnet h1", "delete testnet lan" }, helper.log)
		assert.are.same({ "globals", "wan", "h2" }, helper.sections("testnet"))
	end)

	it("removes and creates a named section through its own buttons", function()
		run(with({ ["cfb.rns.testnet.globals"] = "1" }))
		assert.are.same({ "delete testnet globals" }, helper.log)
	end)

	it("reorders a sortable section", function()
		local state = run(with({ ["cfb.sts.testnet.host"] = "h2 h1" }))
		assert.are.equal(cfb.FORM_CHANGED, state)
		assert.are.same({ "order testnet globals,lan,wan,h2,h1" }, helper.log)
	end)

	it("reveals an optional value and refuses dynamic names that are no configuration names", function()
		local state, m = run(with({ ["cfb.opt.testnet.globals"] = "extra" }))
		assert.are.equal(cfb.FORM_PROCEED, state)
		assert.is_true(m.children[1].fields.extra:formcreated("globals"))
		local g = m.children[1]
		g.dynamic = true
		helper.request(with({ ["cfbid.testnet.globals.bad-name"] = "1", ["cfbid.testnet.globals.good_name"] = "1" }))
		g:parse_dynamic("globals")
		assert.is_nil(g.fields["bad-name"])
		assert.is_not_nil(g.fields.good_name)
	end)
end)

describe("uploads", function()
	it("stores registered fields only, under the upload directory", function()
		helper.reset(packages())
		local req = helper.request({ ["cfb.submit"] = "1" })
		cfb.load(here .. "/models/testnet.lua")
		assert.is_function(req.filehandler)
		local function part(name, data)
			local field = { name = name, file = "x" }
			req.filehandler(field, data, false)
			req.filehandler(field, "", true)
		end
		part("cfbid.testnet.lan.cert", "PEM")
		part("cfbid.testnet.lan.note", "no")
		part("cfbid.a.b.c/x", "no")
		part("../cfbid.testnet.lan.cert", "no")
		part("cfbid.testnet.lan.cert.x", "no")
		-- without cfb.submit (so without the token test) nothing is stored
		local get = helper.request({})
		cfb.load(here .. "/models/testnet.lua")
		assert.is_nil(get.filehandler)
		local names = {}
		for f in io.popen("ls " .. tmp .. "/uploads"):lines() do
			names[#names + 1] = f
		end
		assert.are.same({ "cfbid.testnet.lan.cert" }, names)
		assert.are.equal(tmp .. "/uploads/cfbid.testnet.lan.cert", req.message.params["cfbid.testnet.lan.cert"])
		-- a link planted under the upload's name is replaced, not followed
		os.remove(tmp .. "/uploads/cfbid.testnet.lan.cert")
		assert(os.execute("ln -s " .. tmp .. "/victim " .. tmp .. "/uploads/cfbid.testnet.lan.cert") == 0)
		part("cfbid.testnet.lan.cert", "again")
		assert.is_nil(io.open(tmp .. "/victim"))
	end)
end)

describe("loading", function()
	it("fails clearly on missing models and objects that are no form", function()
		local ok, err = pcall(cfb.load, "no/such/model")
		assert.is_false(ok)
		assert.are.equal("Model 'no/such/model' not found!", err)
		local f = io.open(tmp .. "/bad.lua", "w")
		f:write("return 5")
		f:close()
		ok, err = pcall(cfb.load, tmp .. "/bad.lua")
		assert.is_false(ok)
		assert.are.equal("CFB map returns no valid map object!", err)
	end)

	it("runs a cancel hook only for a submission", function()
		local ran = 0
		for _, params in ipairs { { ["cfb.cancel"] = "1" }, { ["cfb.cancel"] = "1", ["cfb.submit"] = "1" } } do
			helper.request(params)
			local f = cfb.SimpleForm("f", "F")
			f.on_cancel = function() ran = ran + 1 end
			f:parse()
		end
		assert.are.equal(1, ran)
	end)

	it("gives simple forms their fields and section 1", function()
		helper.reset({})
		helper.request({ ["cfb.submit"] = "1", ["cfbid.upload.1.name"] = "x.bin" })
		local f = cfb.SimpleForm("upload", "Upload")
		local v = f:field(cfb.Value, "name", "Name")
		assert.are.equal("cfbid.upload.1.name", v:cfbid(1))
		assert.are.equal(cfb.FORM_VALID, f:parse())
		assert.are.equal("x.bin", f.data.name)
		local ok, err = pcall(f.field, f, cfb.Map, "x")
		assert.is_false(ok)
		assert.matches("class must be a descendent of AbstractValue", err)
	end)
end)

describe("rendering", function()
	local out
	before_each(function()
		out = {}
		template.context.viewns = helper.viewns(out)
	end)

	it("describes every widget in JSON and shows the errors", function()
		local _, m = run(with({ ["cfbid.testnet.lan.mtu"] = "70000" }))
		m:render({ firstmap = true, readable = true, writable = true, messages = {} })
		local html = table.concat(out)
		local kinds = {}
		for spec in html:gmatch('data%-ui%-widget="([^"]*)"') do
			local text = spec:gsub("&#34;", '"'):gsub("&#39;", "'"):gsub("&#60;", "<"):gsub("&#62;", ">")
			local w = json.parse((text:gsub("&#38;", "&")))
			kinds[w[1]] = (kinds[w[1]] or 0) + 1
		end
		for _, k in ipairs { "Textfield", "Select", "Checkbox", "DynamicList", "Dropdown", "FileUpload" } do
			assert.is_true((kinds[k] or 0) > 0, k)
		end
		assert.matches('id="cfb%-testnet%-lan%-mtu"', html)
		assert.matches("cfb%-value%-error", html)
		assert.matches("One or more fields contain invalid values!", html)
		assert.matches("&#60;b&#62;bold&#60;/b&#62;", html)      -- a display value is escaped
		assert.matches('name="cfb.rts.testnet.lan"', html)
		assert.matches('name="cfb.cts.testnet.iface."', html)
		assert.matches('name="cfb.sts.testnet.host"', html)
		assert.matches('data%-tab="advanced"', html)
		assert.matches('data%-depends="%[{&#34;cfbid.testnet.lan.proto&#34;:&#34;static&#34;}%]"', html)
	end)

	it("shows only the permission text for an unreadable package", function()
		local _, m = run({})
		m:render({ readable = false })
		assert.matches("Insufficient permissions to read CFG configuration.", table.concat(out))
		assert.is_nil(table.concat(out):find("data-ui-widget", 1, true))
	end)
end)
