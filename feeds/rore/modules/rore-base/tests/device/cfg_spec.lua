-- rore.model.cfg against the device's admind: reads, staging per session,
-- changes, commit, and apply with rollback, confirm and revert, with the
-- package files on disk checked.
local cfg = require "rore.model.cfg"
local util = require "rore.util"
local fs = require "rore.fs"

local DEFAULT = "00000000000000000000000000000000"

local PKG = "/etc/config/rtest"
local ORIGINAL = [[
# the test's own package
config box 'one'
	option colour 'red'
	option on 'yes'
	list tag 'a'
	list tag 'b'

config box
	option colour 'blue'

config other 'x'
	option n '7'

config box 'three'
	option colour 'green'
]]

local function login()
	local r = assert(util.cbus("session", "login", { username = "root", password = "", timeout = 600 }))
	return r.cbus_rpc_session
end

local function reset()
	fs.writefile(PKG, ORIGINAL)
	fs.writefile("/etc/config/rore", "config internal 'apply'\n\toption rollback '30'\n")
end

local function names(config, stype)
	local list = {}
	cfg.foreach(config, stype, function(s) list[#list + 1] = s[".name"] end)
	return list
end

describe("rore.model.cfg on the device", function()
	local sid

	setup(function()
		reset()
		fs.writefile("/usr/share/admind/acl.d/rtest.json",
			'{"rtest": {"read": {"cfg": ["rtest", "rore"]}, "write": {"cfg": ["rtest", "rore"]}}}')
		sid = login()
		assert.is_true(cfg.set_session_id(sid))
		assert.are.equal(sid, cfg.get_session_id())
	end)

	before_each(function()
		cfg.set_session_id(sid)
	end)

	it("is its own cursor and keeps the store's directories", function()
		assert.are.equal(cfg, cfg.cursor())
		assert.are.equal(cfg, cfg.cursor_state())
		assert.are.equal("/etc/config", cfg.get_confdir())
		assert.are.equal("/tmp/.cfg", cfg.get_savedir())
		assert.is_false(cfg.set_confdir("/tmp"))
		assert.is_true(cfg.load("rtest"))
	end)

	it("reads options, sections, lists and booleans", function()
		assert.are.equal("red", cfg.get("rtest", "one", "colour"))
		assert.are.same({ "a", "b" }, cfg.get("rtest", "one", "tag"))
		assert.is_nil(cfg.get("rtest", "one", "missing"))
		assert.is_nil(cfg.get("rtest", "none", "colour"))
		assert.are.same({ "box", "one" }, { cfg.get("rtest", "one") })
		assert.are.same({ false, "Invalid argument" }, { cfg.get("rtest", "one", ".name") })
		assert.is_true(cfg.get_bool("rtest", "one", "on"))
		assert.is_false(cfg.get_bool("rtest", "one", "colour"))
		assert.are.same({ "red" }, cfg.get_list("rtest", "one", "colour"))
		assert.are.same({ "a", "b" }, cfg.get_list("rtest", "one", "tag"))
		assert.are.same({}, cfg.get_list("rtest", "one", "missing"))
		assert.are.same({}, cfg.get_list("rtest", "one"))
		local all = cfg.get_all("rtest", "one")
		assert.are.equal("box", all[".type"])
		assert.are.equal("one", all[".name"])
		assert.is_false(all[".anonymous"])
		assert.are.equal(4, #names("rtest"))
	end)

	it("walks sections in file order and finds the first value", function()
		local list = names("rtest", "box")
		assert.are.equal(3, #list)
		assert.are.equal("one", list[1])
		assert.are.equal("three", list[3])
		local n = 0
		assert.is_true(cfg.foreach("rtest", "box", function() n = n + 1; return false end))
		assert.are.equal(1, n)
		assert.is_false(cfg.foreach("rtest", "nothing", function() end))
		assert.are.same({ false, "Invalid argument" }, { cfg.foreach("rtest", "box", "x") })
		assert.are.equal("red", cfg.get_first("rtest", "box", "colour"))
		assert.are.equal("one", cfg.get_first("rtest", "box"))
		assert.are.equal(7, cfg.get_first("rtest", "other", "n", 0))
		assert.are.equal("d", cfg.get_first("rtest", "nothing", "x", "d"))
		assert.is_true(cfg.get_first("rtest", "box", "on", false))
	end)

	it("stages changes for its session only, then reverts them", function()
		assert.is_true(cfg.set("rtest", "one", "colour", "yellow"))
		assert.is_true(cfg.set("rtest", "new", "box"))
		local anon = cfg.add("rtest", "other")
		assert.is_string(anon)
		assert.are.equal("kept", cfg.section("rtest", "box", "named", { colour = "kept" }) and
			cfg.get("rtest", "named", "colour"))
		assert.is_true(cfg.set_list("rtest", "one", "tag", "z"))
		assert.are.same({ "z" }, cfg.get("rtest", "one", "tag"))
		assert.is_true(cfg.tset("rtest", "x", { n = "8", m = { "p", "q" } }))
		assert.are.equal("yellow", cfg.get("rtest", "one", "colour"))
		local changes = cfg.changes("rtest")
		assert.is_true(#changes.rtest >= 5)
		-- another session, and the file, see nothing of it
		cfg.set_session_id(login())
		assert.are.equal("red", cfg.get("rtest", "one", "colour"))
		assert.are.same({}, cfg.changes("rtest"))
		cfg.set_session_id(sid)
		assert.are.equal(ORIGINAL, fs.readfile(PKG))
		assert.is_true(cfg.revert("rtest"))
		assert.are.same({}, cfg.changes("rtest"))
		assert.are.equal("red", cfg.get("rtest", "one", "colour"))
	end)

	it("deletes options, sections and sections by type", function()
		assert.is_true(cfg.set_list("rtest", "one", "tag", {}))
		assert.is_nil(cfg.get("rtest", "one", "tag"))
		assert.is_true(cfg.delete("rtest", "x"))
		assert.is_nil(cfg.get("rtest", "x"))
		assert.is_true(cfg.delete_all("rtest", "box", function(s) return s.colour == "blue" end))
		assert.are.same({ "one", "three" }, names("rtest", "box"))
		assert.is_true(cfg.delete_all("rtest", "box", { colour = "green" }))
		assert.are.same({ "one" }, names("rtest", "box"))
		assert.is_true(cfg.delete_all("rtest", "box"))
		assert.are.same({}, names("rtest", "box"))
		assert.are.same({ false, "Invalid argument" }, { cfg.delete_all("rtest", "box", 5) })
		assert.is_true(cfg.revert("rtest"))
	end)

	it("moves sections", function()
		assert.is_true(cfg.reorder("rtest", "three", 0))
		assert.are.same({ "three", "one" }, { names("rtest")[1], names("rtest")[2] })
		assert.is_true(cfg.reorder("rtest", "three", 2))
		local list = names("rtest")
		assert.are.equal("three", list[3])
		assert.are.equal("one", list[1])
		assert.is_true(cfg.reorder("rtest", { "x", "three", "one", list[2] }))
		assert.are.same({ "x", "three", "one" }, { names("rtest")[1], names("rtest")[2], names("rtest")[3] })
		assert.is_true(cfg.revert("rtest"))
	end)

	it("reports bus failures with the status message", function()
		cfg.set_session_id("0123456789abcdef0123456789abcdef")
		assert.are.same({ false, "Permission denied" }, { cfg.set("rtest", "one", "colour", "x") })
		assert.are.same({ false, "Permission denied" }, { cfg.get("rtest", "one", "colour") })
		local changes, msg = cfg.changes()
		assert.is_nil(changes)
		assert.are.equal("Permission denied", msg)
		cfg.set_session_id(sid)
		assert.are.same({ false, "Invalid argument" }, { cfg.set("rtest", "one", ".type", "x") })
	end)

	it("commits into the package file", function()
		assert.is_true(cfg.set("rtest", "one", "colour", "committed"))
		assert.is_true(cfg.commit("rtest"))
		assert.matches("option colour 'committed'", fs.readfile(PKG))
		assert.are.same({}, cfg.changes())
		reset()
	end)

	it("applies with rollback for at least 90 s and keeps the changes when confirmed", function()
		assert.is_false((cfg.rollback_pending()))
		assert.are.same({ false, "No data" }, { cfg.confirm("x") })
		assert.is_true(cfg.set("rtest", "one", "colour", "applied"))
		local before = os.time()
		local token = cfg.apply(true)
		assert.matches("^" .. ("%x"):rep(32) .. "$", token)
		assert.matches("option colour 'applied'", fs.readfile(PKG))
		local pending, left, who, rtoken = cfg.rollback_pending()
		assert.is_true(pending)
		assert.is_true(left > 85 and left <= 90, "left " .. tostring(left))
		assert.are.equal(sid, who)
		assert.are.equal(token, rtoken)
		local rec = util.cbus("session", "get", { cbus_rpc_session = DEFAULT, keys = { "rollback" } }).values.rollback
		assert.is_true(rec.timeout >= before + 90 and rec.timeout <= os.time() + 90)
		-- a second apply while one is pending is refused
		assert.is_true(cfg.set("rtest", "three", "colour", "second"))
		assert.are.same({ false, "Permission denied" }, { cfg.apply(true) })
		assert.is_true(cfg.revert("rtest"))
		assert.are.same({ false, "Permission denied" }, { cfg.confirm("wrong") })
		assert.is_true(cfg.confirm(token))
		assert.is_false((cfg.rollback_pending()))
		assert.matches("option colour 'applied'", fs.readfile(PKG))
		assert.are.same({ false, "No data" }, { cfg.confirm(token) })
		reset()
	end)

	it("gives the package back byte for byte on rollback", function()
		assert.is_true(cfg.set("rtest", "one", "colour", "to be undone"))
		assert.is_string(cfg.apply(true))
		assert.matches("to be undone", fs.readfile(PKG))
		-- confirming or rolling back needs only the record: any session may ask
		cfg.set_session_id(login())
		assert.is_true(cfg.rollback())
		assert.are.equal(ORIGINAL, fs.readfile(PKG))
		assert.is_false((cfg.rollback_pending()))
		assert.are.same({ false, "No data" }, { cfg.rollback() })
	end)

	it("sees no pending rollback past the deadline, though the record is stored", function()
		util.cbus("session", "set", { cbus_rpc_session = DEFAULT,
			values = { rollback = { token = ("a"):rep(32), session = sid, timeout = os.time() - 1 } } })
		assert.is_false((cfg.rollback_pending()))
		assert.are.same({ false, "No data" }, { cfg.confirm(("a"):rep(32)) })
		util.cbus("session", "set", { cbus_rpc_session = DEFAULT, values = { rollback = {} } })
	end)

	it("applies without rollback: commits everything staged", function()
		assert.is_true(cfg.set("rtest", "one", "colour", "direct"))
		assert.is_true(cfg.set("rore", "apply", "rollback", "45"))
		assert.is_true(cfg.apply(false))
		assert.matches("option colour 'direct'", fs.readfile(PKG))
		assert.matches("option rollback '45'", fs.readfile("/etc/config/rore"))
		assert.are.same({}, cfg.changes())
		assert.is_false((cfg.rollback_pending()))
		reset()
	end)
end)
