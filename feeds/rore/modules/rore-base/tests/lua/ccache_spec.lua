-- rore.ccache: modules loaded once from source and then from their cached
-- byte code; cache files of another user, of another mode, or in a
-- directory others may write are never loaded.
local ccache = require "rore.ccache"
local fs = require "rore.fs"
local sysio = require "sysio"
local util = require "rore.util"

local dir = require("tmpdir")("rore-ccache", teardown)
local src, cache = dir .. "/src", dir .. "/cache"
fs.mkdir(src)
package.path = src .. "/?.lua;" .. package.path

local function module_source(name, value)
	fs.writefile(src .. "/" .. name .. ".lua", "return { value = " .. ("%q"):format(value) .. " }\n")
end

-- Loads a module afresh.
local function load(name)
	package.loaded[name] = nil
	return require(name).value
end

local function hexname(name)
	return cache .. "/" .. name:gsub(".", function(c) return ("%02X"):format(c:byte()) end)
end

describe("rore.ccache", function()
	setup(function()
		ccache.cache_ondemand(cache)
	end)

	it("creates the directory and caches a module's byte code under its hex name", function()
		assert.is_true(fs.isdirectory(cache))
		module_source("cc_a", "first")
		assert.are.equal("first", load("cc_a"))
		local file = hexname("cc_a")
		assert.are.equal(cache .. "/63635F61", file)
		assert.are.equal("r--r--r--", fs.stat(file, "mode"))
		assert.are.equal("\27Lua", fs.readfile(file):sub(1, 4))
		-- the cached copy is used from now on, whatever the source says
		module_source("cc_a", "second")
		assert.are.equal("first", load("cc_a"))
	end)

	it("keeps debug information in the cached chunk", function()
		module_source("cc_dbg", "x")
		load("cc_dbg")
		local code = fs.readfile(hexname("cc_dbg"))
		assert.is_truthy(code:find(src .. "/cc_dbg.lua", 1, true))
	end)

	it("ignores and rewrites a cache file of the wrong mode or owner", function()
		-- how the cache file is spoiled, loaded from the cache afterwards?
		local cases = {
			{ "chmod 644", false },
			{ "chmod 666", false },
			{ "chmod 444", true },
		}
		if sysio.getuid() == 0 then
			cases[#cases + 1] = { "chown nobody", false }
		end
		for i, c in ipairs(cases) do
			local name = "cc_spoiled" .. i
			fs.writefile(hexname(name), "return { value = 'planted' }")
			util.exec(c[1] .. " " .. util.shellquote(hexname(name)))
			module_source(name, "source")
			assert.are.equal(c[2] and "planted" or "source", load(name), c[1])
			-- rewritten as ours in the cache's mode, and used next time
			assert.are.equal("r--r--r--", fs.stat(hexname(name), "mode"))
			module_source(name, "changed")
			assert.are.equal(c[2] and "planted" or "source", load(name), c[1])
		end
	end)

	it("is not used at all in a directory others may write", function()
		util.exec("chmod 777 " .. util.shellquote(cache))
		module_source("cc_open", "one")
		assert.are.equal("one", load("cc_open"))
		assert.is_false(fs.isfile(hexname("cc_open")))
		fs.writefile(hexname("cc_a"), "return { value = 'planted' }")
		fs.chmod(hexname("cc_a"), 444)
		assert.are.equal("second", load("cc_a"))
		util.exec("chmod 755 " .. util.shellquote(cache))
	end)

	it("leaves a link planted at a cache name alone", function()
		fs.writefile(dir .. "/victim", "keep")
		fs.link(dir .. "/victim", hexname("cc_link"), true)
		module_source("cc_link", "linked")
		assert.are.equal("linked", load("cc_link"))
		assert.are.equal("keep", fs.readfile(dir .. "/victim"))
		assert.are.equal("reg", sysio.fs.lstat(hexname("cc_link"), "type"))
	end)
end)
