-- On the device: the release file behind rore.version, LTN12, and the
-- module cache switched on by the `rore` configuration.
local fs = require "rore.fs"
local util = require "rore.util"

describe("rore.version", function()
	it("reads the release file", function()
		local version = require "rore.version"
		assert.are.equal("", version.distname)
		local description = util.exec(". /etc/corvane_release; printf %s \"$DISTRIB_DESCRIPTION\"")
		local revision = util.exec(". /etc/corvane_release; printf %s \"$DISTRIB_REVISION\"")
		assert.is_true(#description > 0)
		assert.are.equal(revision, version.distrevision)
		-- the description carries the revision already: not appended twice
		assert.are.equal(description, version.distversion)
		assert.are.equal("RoRE corvane-21.02 branch", version.rorename)
		assert.matches("^git%-%d%d%.%d%d%d%.%d%d%d%d%d%-%x%x%x%x%x%x%x$", version.roreversion)
	end)

	it("appends the revision when the description lacks it, and falls back without the file", function()
		local saved = fs.readfile("/etc/corvane_release")
		local function reload()
			package.loaded["rore.version"] = nil
			return require "rore.version"
		end
		fs.writefile("/etc/corvane_release", "DISTRIB_DESCRIPTION='Liriant 21.02'\nDISTRIB_REVISION='r9'\n")
		local v = reload()
		assert.are.equal("Liriant 21.02 r9", v.distversion)
		fs.writefile("/etc/corvane_release", "os.exit(3)\n")
		v = reload()
		assert.are.equal("Corvane", v.distname)
		assert.are.equal("Development Snapshot", v.distversion)
		fs.unlink("/etc/corvane_release")
		v = reload()
		assert.are.equal("Development Snapshot", v.distversion)
		fs.writefile("/etc/corvane_release", saved)
	end)
end)

describe("rore.ltn12", function()
	it("is LuaSocket's LTN12", function()
		local ltn12 = require "rore.ltn12"
		assert.are.equal(require("ltn12"), ltn12)
		local out = {}
		assert.is_truthy(ltn12.pump.all(ltn12.source.string("abc"), (ltn12.sink.table(out))))
		assert.are.equal("abc", table.concat(out))
	end)
end)

describe("rore.cacheloader", function()
	it("turns the module cache on only when the configuration says so", function()
		local function run()
			return util.exec("cd / && LUA_PATH='/usr/lib/lua/?.lua;;' LUA_CPATH='/usr/lib/lua/?.so;;' " ..
				"lua5.1 -e 'require \"rore.cacheloader\"; require \"rore.xml\"' 2>&1; ls /tmp/rore-modulecache 2>/dev/null")
		end
		util.exec("rm -rf /tmp/rore-modulecache")
		fs.writefile("/etc/config/rore", "config internal 'ccache'\n\toption enable '0'\n")
		assert.are.equal("", run())
		fs.writefile("/etc/config/rore", "config internal 'ccache'\n\toption enable '1'\n")
		-- rore.xml, hex-encoded
		assert.matches("726F72652E786D6C", run())
		assert.are.equal("r--r--r--", fs.stat("/tmp/rore-modulecache/726F72652E786D6C", "mode"))
	end)
end)
