-- rore.model.ipkg over a stand-in package manager that records its argument
-- vector, and rore.tools.webadmin's formatting and lookups.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local helper = dofile(here .. "/helper.lua")
local ipkg = require "rore.model.ipkg"
local webadmin = require "rore.tools.webadmin"

local tmp
setup(function()
	tmp = os.tmpname()
	os.remove(tmp)
	assert(os.execute("mkdir " .. tmp) == 0)
	local f = assert(io.open(tmp .. "/vpkg", "w"))
	f:write([[#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done >"$(dirname "$0")/argv"
case " $* " in
*" status "*)
	printf 'Package: foo\nVersion: 1.0\nStatus: install user installed\n'
	printf 'Description: one\n more\n\nPackage: bar\nStatus: deinstall\n' ;;
*" list --size "*)
	printf 'a - 1.0 - 100 - first\nb - 2 - 5\nnot a row\n'
	printf 'long - 0123456789012345678901234567890 - 1 - x\n' ;;
*" install "*) echo "Installing"; echo "oops" >&2; exit 3 ;;
esac
]])
	f:close()
	os.execute("chmod +x " .. tmp .. "/vpkg")
	ipkg.program = tmp .. "/vpkg"
end)
teardown(function()
	os.execute("rm -rf " .. tmp)
end)

local function argv()
	local t = {}
	for l in io.lines(tmp .. "/argv") do
		t[#t + 1] = l
	end
	return t
end

describe("rore.model.ipkg", function()
	it("runs actions with an argument vector and returns status and both outputs", function()
		local code, out, err = ipkg.install("/tmp/upload/a b;$(x).ipk")
		assert.are.same({ 3, "Installing\n", "oops\n" }, { code, out, err })
		assert.are.same({ "--force-removal-of-dependent-packages", "--force-overwrite", "--nocase", "install", "--",
			"/tmp/upload/a b;$(x).ipk" }, argv())
		code = ipkg.remove("-rf")
		assert.are.equal(-1, code)
	end)

	it("parses control records and their status words", function()
		local st = ipkg.status("foo")
		assert.are.equal("1.0", st.foo.Version)
		assert.are.equal("one\n more", st.foo.Description)
		assert.is_true(st.foo.Status.installed)
		assert.is_true(ipkg.installed("foo"))
		assert.is_false(ipkg.installed("bar"))
		assert.has_error(function() ipkg.parse_records("text") end, "VPKG: Invalid rawdata given")
	end)

	it("lists packages and shortens long versions", function()
		local rows = {}
		ipkg.list_all(nil, function(...) rows[#rows + 1] = { ... } end)
		assert.are.same({ { "a", "1.0", "100", "first" }, { "b", "2", "5", "" },
			{ "long", "012345678901234567890..890", "1", "x" } }, rows)
	end)

	it("compares versions as text, part by part", function()
		local cases = {
			{ "1.10", "<", "1.9", true }, { "1.0", "~=", "1.0", false }, { "1.0", "<", "1.0", true },
			{ "1.0", "<<", "1.0", false }, { "1.0-2", ">>", "1.0-1", true }, { "2", "=", "2", true },
			{ "1.0", "!=", "1.0.1", true }, { "1.0", ">=", "1.0.1", false },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(c[4], ipkg.compare_versions(c[1], c[2], c[3]), table.concat(c, " ", 1, 3))
		end
		assert.has_error(function() ipkg.compare_versions("1", "", "2") end, "Invalid parameters")
		assert.has_error(function() ipkg.compare_versions("1", "<>=", "2") end, "Invalid compare string")
	end)

	it("finds the overlay root", function()
		local f = io.open(tmp .. "/vpkg.conf", "w")
		f:write("option overlay_root " .. tmp .. "\n")
		f:close()
		ipkg.conffile = tmp .. "/vpkg.conf"
		assert.are.equal(tmp, ipkg.overlay_root())
		ipkg.conffile = tmp .. "/missing"
		assert.are.equal("/", ipkg.overlay_root())
	end)
end)

describe("rore.tools.webadmin", function()
	it("formats bytes and durations", function()
		assert.are.equal("1024.00 B", webadmin.byte_format(1024))
		assert.are.equal("1.50 KB", webadmin.byte_format(1536))
		assert.are.equal("00h 00min 60s", webadmin.date_format(60))
		assert.are.equal("00h 01min 01s", webadmin.date_format(61.9))
		assert.are.equal("1d 01h 01min 01s", webadmin.date_format(90061))
	end)

	it("finds the last zone of a name", function()
		helper.reset({ firewall = { { "z1", "zone", { name = "lan" } }, { "z2", "zone", { name = "wan" } },
			{ "z3", "zone", { name = "lan" } } } })
		assert.are.equal("z3", webadmin.firewall_find_zone("lan"))
		assert.is_nil(webadmin.firewall_find_zone("dmz"))
	end)
end)
