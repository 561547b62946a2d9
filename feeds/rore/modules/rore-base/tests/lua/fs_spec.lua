-- rore.fs over sysio.fs, and the cache files the runtime keeps under /tmp:
-- trusted only when they are plain files of our own user that no one else
-- may write, and written to a new file that is renamed into place.
local fs = require "rore.fs"
local sysio = require "sysio"
local util = require "rore.util"

local dir = require("tmpdir")("rore-fs", teardown)

describe("rore.fs", function()
	it("reads, writes, lists and describes files", function()
		assert.are.equal(3, fs.writefile(dir .. "/a", "abc"))
		assert.are.equal("abc", fs.readfile(dir .. "/a"))
		assert.is_true(fs.isfile(dir .. "/a"))
		assert.is_false(fs.isdirectory(dir .. "/a"))
		assert.is_true(fs.isdirectory(dir))
		local names = fs.dir(dir)
		assert.are.same({ "a", ".", ".." }, names)
		assert.are.same({ dir .. "/a" }, fs.glob(dir .. "/*"))
		assert.are.same({}, fs.glob(dir .. "/none*"))
		assert.is_true(fs.chmod(dir .. "/a", 640))
		local st = fs.stat(dir .. "/a")
		assert.are.equal("regular", st.type)
		assert.are.equal("rw-r-----", st.mode)
		assert.are.equal("directory", fs.stat(dir, "type"))
		assert.is_true(fs.link(dir .. "/a", dir .. "/l", true))
		assert.are.equal(dir .. "/a", fs.readlink(dir .. "/l"))
		assert.are.equal("regular", fs.stat(dir .. "/l", "type"))
		local missing, code = fs.stat(dir .. "/none")
		assert.is_nil(missing)
		assert.are.equal(sysio.const.ENOENT, code)
		assert.is_nil((fs.dir(dir .. "/none")))
	end)

	it("sets times in the order mtime, atime", function()
		assert.is_true(fs.utime(dir .. "/a", 1000, 2000))
		assert.are.equal(1000, fs.mtime(dir .. "/a"))
		assert.are.equal(2000, fs.stat(dir .. "/a", "atime"))
	end)

	it("makes directories, copies and renames", function()
		assert.is_true(fs.mkdir(dir .. "/x/y/z", true))
		assert.is_true(fs.isdirectory(dir .. "/x/y/z"))
		assert.is_nil((fs.mkdir(dir .. "/p/q")))
		assert.are.equal(3, fs.copy(dir .. "/a", dir .. "/x/b"))
		assert.is_true(fs.rename(dir .. "/x/b", dir .. "/x/c"))
		assert.are.equal("abc", fs.readfile(dir .. "/x/c"))
		assert.is_true(fs.unlink(dir .. "/x/c"))
		assert.is_true(fs.rmdir(dir .. "/x/y/z"))
	end)
end)

describe("cache files", function()
	local cdir = dir .. "/cache"
	before_each(function()
		util.exec("rm -rf " .. util.shellquote(cdir) .. " && mkdir -m 700 " .. util.shellquote(cdir))
	end)

	it("are written through a new file renamed into place, mode 0600 by default", function()
		assert.is_true(fs.writecache(cdir .. "/c", "data"))
		assert.are.equal("data", fs.readcache(cdir .. "/c"))
		assert.are.equal("rw-------", fs.stat(cdir .. "/c", "mode"))
		assert.is_true(fs.writecache(cdir .. "/c", "new", "r--r--r--"))
		assert.are.equal("new", fs.readcache(cdir .. "/c"))
		assert.are.same({ cdir .. "/c" }, fs.glob(cdir .. "/*")) -- no temporary file left
	end)

	it("replace a link planted at the name instead of writing through it", function()
		fs.writefile(dir .. "/victim", "keep")
		fs.link(dir .. "/victim", cdir .. "/c", true)
		assert.is_nil(fs.readcache(cdir .. "/c"))
		assert.is_true(fs.writecache(cdir .. "/c", "data"))
		assert.are.equal("keep", fs.readfile(dir .. "/victim"))
		assert.are.equal("reg", sysio.fs.lstat(cdir .. "/c", "type"))
	end)

	it("are ignored when someone else owns them or may write them", function()
		if sysio.getuid() ~= 0 then
			return pending("needs root to hand a file to another user")
		end
		-- how the file is made, trusted?
		local cases = {
			{ "chmod 600", true },
			{ "chmod 644", true },
			{ "chmod 664", false },
			{ "chmod 646", false },
			{ "chown nobody", false },
		}
		for _, c in ipairs(cases) do
			fs.writecache(cdir .. "/c", "data")
			util.exec(c[1] .. " " .. util.shellquote(cdir .. "/c"))
			assert.are.equal(c[2] and "data" or nil, fs.readcache(cdir .. "/c"), c[1])
		end
	end)

	it("are not written into a directory others may write or that is a link", function()
		util.exec("chmod 777 " .. util.shellquote(cdir))
		assert.is_nil((fs.writecache(cdir .. "/c", "data")))
		assert.is_false(fs.trusted_dir(cdir))
		util.exec("chmod 1777 " .. util.shellquote(cdir))
		assert.is_true(fs.trusted_dir(cdir))
		util.exec("chmod 700 " .. util.shellquote(cdir))
		fs.link(cdir, dir .. "/cachelink", true)
		assert.is_false(fs.trusted_dir(dir .. "/cachelink"))
		assert.is_nil((fs.writecache(dir .. "/cachelink/c", "data")))
		assert.is_true(fs.trusted_dir("/tmp"))
	end)
end)
