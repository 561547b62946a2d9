-- File-system calls (native sysio.fs) and the Lua helpers of sysio.fs.
local sysio = require "sysio"
local fs = require "sysio.fs"
local H = dofile("tests/helper.lua")

local C = sysio.const

local function sh1(cmd)
	return (H.shell(cmd):gsub("\n$", ""))
end

describe("sysio.fs native calls", function()
	local dir
	before_each(function() dir = H.tempdir() end)
	after_each(function() H.rmtree(dir) end)

	it("falls back to the native calls", function()
		assert.equals(sysio.fs.stat, fs.stat)
		assert.equals(sysio.fs.glob, fs.glob)
	end)

	it("checks access", function()
		local p = dir .. "/a"
		H.write(p, "x")
		assert.is_true(fs.chmod(p, 640))
		assert.is_true(fs.access(p))
		assert.is_true(fs.access(p, "rw"))
		-- root passes read and write checks but not execute without any x bit
		local ok, code = fs.access(p, "x")
		assert.is_nil(ok)
		assert.equals(C.EACCES, code)
		ok, code = fs.access(dir .. "/none", "f")
		assert.is_nil(ok)
		assert.equals(C.ENOENT, code)
		assert.error_matches(function() fs.access(p, "rq") end, "supported values: [frwx]", 1, true)
	end)

	local names = {"/usr/lib/", "/usr/lib", "/", "a", "a/b/c", "a//b//", "x///", ".", "..", "a/", "/a"}
	for _, n in ipairs(names) do
		it("splits " .. n .. " like the POSIX tools", function()
			assert.equals(sh1(("basename -- '%s'"):format(n)), fs.basename(n))
			assert.equals(sh1(("dirname -- '%s'"):format(n)), fs.dirname(n))
		end)
	end

	it("resolves real paths", function()
		fs.mkdir(dir .. "/d")
		fs.symlink(dir .. "/d", dir .. "/l")
		assert.equals(dir .. "/d", fs.realpath(dir .. "/l/../d/."))
		local r, code = fs.realpath(dir .. "/missing/x")
		assert.is_nil(r)
		assert.equals(C.ENOENT, code)
	end)

	it("iterates directories without . and ..", function()
		for _, n in ipairs({"b", "a", ".hidden"}) do H.write(dir .. "/" .. n, "") end
		fs.mkdir(dir .. "/sub")
		local seen = {}
		for name in fs.dir(dir) do seen[#seen + 1] = name end
		table.sort(seen)
		assert.same({".hidden", "a", "b", "sub"}, seen)
		local iter, code = fs.dir(dir .. "/missing")
		assert.is_nil(iter)
		assert.equals(C.ENOENT, code)
	end)

	it("iterates glob matches in sorted order with their count", function()
		for _, n in ipairs({"x2.txt", "x1.txt", "y.txt", ".x3.txt"}) do H.write(dir .. "/" .. n, "") end
		local iter, count = fs.glob(dir .. "/x*.txt")
		assert.equals(2, count)
		assert.same({dir .. "/x1.txt", dir .. "/x2.txt"}, {iter(), iter()})
		assert.is_nil(iter())
		iter, count = fs.glob(dir .. "/nothing*")
		assert.equals(0, count)
		assert.is_nil(iter())
		local old = sysio.getcwd()
		sysio.chdir(dir)
		local all = {}
		for n in fs.glob() do all[#all + 1] = n end
		sysio.chdir(old)
		assert.same({"x1.txt", "x2.txt", "y.txt"}, all)
	end)

	it("names every file type", function()
		H.write(dir .. "/reg", "abc")
		fs.mkdir(dir .. "/dir")
		fs.symlink("reg", dir .. "/lnk")
		fs.mkfifo(dir .. "/fifo")
		local s = sysio.socket("unix", "stream")
		s:bind(dir .. "/sock")
		local types = {reg = "reg", dir = "dir", lnk = "lnk", fifo = "fifo", sock = "sock"}
		for name, t in pairs(types) do
			assert.equals(t, fs.lstat(dir .. "/" .. name, "type"), name)
		end
		assert.equals("reg", fs.stat(dir .. "/lnk", "type"))
		assert.equals("chr", fs.stat("/dev/null", "type"))
		s:close()
	end)

	it("fills the metadata table like stat(1)", function()
		local p = dir .. "/m"
		H.write(p, "12345")
		local st = fs.stat(p)
		local f = {}
		for v in sh1("stat -c '%d %i %h %u %g %s %X %Y %Z %o %b %a' " .. p):gmatch("%S+") do f[#f + 1] = v end
		assert.equals(tonumber(f[1]), st.dev)
		assert.equals(tonumber(f[2]), st.ino)
		assert.equals(tonumber(f[3]), st.nlink)
		assert.equals(tonumber(f[4]), st.uid)
		assert.equals(tonumber(f[5]), st.gid)
		assert.equals(5, st.size)
		assert.equals(tonumber(f[7]), st.atime)
		assert.equals(tonumber(f[8]), st.mtime)
		assert.equals(tonumber(f[9]), st.ctime)
		assert.equals(tonumber(f[10]), st.blksize)
		assert.equals(tonumber(f[11]), st.blocks)
		assert.equals(tonumber(f[12]), st.modedec)
		assert.equals(0, st.rdev)
		assert.is_nil(fs.stat(p, "nosuchfield"))
		local r, code = fs.stat(p .. "\0x")
		assert.is_nil(r)
		assert.equals(C.EINVAL, code)
	end)

	local perms = {
		-- argument, octal as stat(1) prints it, permission string
		{755, "755", "rwxr-xr-x"},
		{"rwxr-xr-x", "755", "rwxr-xr-x"},
		{"0755", "755", "rwxr-xr-x"},
		{"644", "644", "rw-r--r--"},
		{0, "0", "---------"},
		{44, "44", "---r--r--"},
		{4755, "4755", "rwsr-xr-x"},
		{"rwSr--r--", "4644", "rwSr--r--"},
		{"rwxr-s---", "2750", "rwxr-s---"},
		{"rwxrwxrwt", "1777", "rwxrwxrwt"},
		{"rw-rw-rwT", "1666", "rw-rw-rwT"},
		{"7777", "7777", "rwsrwsrwt"},
	}
	for _, p in ipairs(perms) do
		it("sets permissions from " .. tostring(p[1]), function()
			local path = dir .. "/p"
			H.write(path, "")
			assert.is_true(fs.chmod(path, p[1]))
			assert.equals(p[2], sh1("stat -c %a " .. path))
			assert.equals(p[3], fs.stat(path, "modestr"))
			assert.equals(tonumber(p[2]), fs.stat(path, "modedec"))
		end)
	end

	for _, bad in ipairs({8, 778, 77777, -1, 1.5, "75", "12345", "0x755", "rwxr-xr-", "rwxrwxrws", "rwtrwxrwx", "xwrxwrxwr", true}) do
		it("refuses the permission argument " .. tostring(bad), function()
			H.write(dir .. "/p", "")
			assert.error_matches(function() fs.chmod(dir .. "/p", bad) end,
				"supported values: [0-7]?[0-7][0-7][0-7], [-r][-w][-xsS][-r][-w][-xsS][-r][-w][-xtT]", 1, true)
		end)
	end

	it("changes owners by name and number", function()
		local p = dir .. "/o"
		H.write(p, "")
		local nobody = sysio.getpw("nobody")
		local nogroup = sysio.getgr(nobody.gid)
		assert.is_true(fs.chown(p, "nobody", nogroup.name))
		assert.equals(nobody.uid .. ":" .. nobody.gid, sh1("stat -c %u:%g " .. p))
		assert.is_true(fs.chown(p, 0))
		assert.equals("0:" .. nobody.gid, sh1("stat -c %u:%g " .. p))
		fs.symlink("o", dir .. "/ol")
		assert.is_true(fs.lchown(dir .. "/ol", nobody.uid, 0))
		assert.equals(nobody.uid .. ":0", sh1("stat -c %u:%g " .. dir .. "/ol"))
		assert.equals("0:" .. nobody.gid, sh1("stat -c %u:%g " .. p))
		local ok, code = fs.chown(p, "no-such-user-here")
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
		assert.error_matches(function() fs.chown(p, {}) end, "supported values: <username>, <uid>", 1, true)
		assert.error_matches(function() fs.chown(p, 0, {}) end, "supported values: <groupname>, <gid>", 1, true)
	end)

	it("makes and removes directories, fifos and links", function()
		local old = sysio.umask(22)
		assert.is_true(fs.mkdir(dir .. "/d"))
		assert.equals("rwxr-xr-x", fs.stat(dir .. "/d", "modestr"))
		assert.is_true(fs.mkdir(dir .. "/d700", 700))
		assert.equals("rwx------", fs.stat(dir .. "/d700", "modestr"))
		sysio.umask(old)
		local ok, code = fs.mkdir(dir .. "/d")
		assert.is_nil(ok)
		assert.equals(C.EEXIST, code)
		assert.is_true(fs.rmdir(dir .. "/d"))
		assert.is_true(fs.mkfifo(dir .. "/f", 600))
		assert.equals("fifo", fs.stat(dir .. "/f", "type"))
		H.write(dir .. "/t", "target")
		assert.is_true(fs.link(dir .. "/t", dir .. "/hard"))
		assert.equals(2, fs.stat(dir .. "/t", "nlink"))
		assert.is_true(fs.symlink("t", dir .. "/soft"))
		assert.equals("t", fs.readlink(dir .. "/soft"))
		ok, code = fs.readlink(dir .. "/t")
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
		assert.is_true(fs.rename(dir .. "/hard", dir .. "/moved"))
		assert.equals("target", H.read(dir .. "/moved"))
		assert.is_true(fs.unlink(dir .. "/moved"))
		assert.is_true(fs.remove(dir .. "/soft"))
		assert.is_true(fs.remove(dir .. "/d700"))
		ok, code = fs.unlink(dir .. "/moved")
		assert.is_nil(ok)
		assert.equals(C.ENOENT, code)
	end)

	it("sets access and modification times", function()
		local p = dir .. "/u"
		H.write(p, "")
		assert.is_true(fs.utimes(p, 1000000000, 1234567890))
		assert.equals(1000000000, fs.stat(p, "atime"))
		assert.equals(1234567890, fs.stat(p, "mtime"))
		assert.is_true(fs.utimes(p, 5, 1234567890.5))
		assert.equals("1234567890.500000000", sh1("stat -c %.9Y " .. p))
		assert.is_true(fs.utimes(p))
		assert.is_true(math.abs(fs.stat(p, "mtime") - os.time()) < 5)
	end)

	it("describes the file system", function()
		local sv = assert(fs.statvfs(dir))
		for _, k in ipairs({"bavail", "bfree", "blocks", "bsize", "frsize", "favail", "ffree", "files", "flag", "fsid", "namemax"}) do
			assert.is_number(sv[k], k)
		end
		assert.equals(tonumber(sh1("stat -f -c %S " .. dir)), sv.frsize)
		assert.equals(tonumber(sh1("stat -f -c %l " .. dir)), sv.namemax)
		assert.is_table(fs.statvfs())
	end)

	it("answers EINVAL for a NUL byte in any path", function()
		local calls = {
			function(p) return fs.access(p) end, function(p) return fs.mkdir(p) end,
			function(p) return fs.unlink(p) end, function(p) return fs.rename(p, p) end,
			function(p) return fs.symlink("x", p) end, function(p) return fs.chmod(p, 644) end,
			function(p) return fs.dir(p) end, function(p) return fs.glob(p) end,
			function(p) return fs.utimes(p) end, function(p) return fs.readlink(p) end,
			function(p) return fs.basename(p) end, function(p) return fs.lstat(p) end,
		}
		for i, call in ipairs(calls) do
			local ok, code = call(dir .. "/x\0y")
			assert.is_nil(ok, "call " .. i)
			assert.equals(C.EINVAL, code, "call " .. i)
		end
	end)
end)

describe("sysio.fs helpers", function()
	local dir
	before_each(function() dir = H.tempdir() end)
	after_each(function() H.rmtree(dir) end)

	it("reads and writes whole files", function()
		local data = H.random_bytes(20000)
		local old = sysio.umask(27)
		assert.equals(#data, fs.writefile(dir .. "/f", data))
		sysio.umask(old)
		assert.equals("rw-r-----", fs.stat(dir .. "/f", "modestr"))
		assert.equals(data, fs.readfile(dir .. "/f"))
		assert.equals(data:sub(1, 10000), fs.readfile(dir .. "/f", 10000))
		assert.equals(3, fs.writefile(dir .. "/f", "abc"))
		assert.equals("abc", H.read(dir .. "/f"))
		local r, code = fs.readfile(dir .. "/missing")
		assert.is_nil(r)
		assert.equals(C.ENOENT, code)
		r, code = fs.writefile(dir .. "/no/such/dir", "x")
		assert.is_nil(r)
		assert.equals(C.ENOENT, code)
		r, code = fs.readfile(dir)
		assert.is_nil(r)
		assert.equals(C.EISDIR, code)
	end)

	it("copies data between files, whole or in part", function()
		local data = H.random_bytes(50000)
		H.write(dir .. "/src", data)
		assert.equals(50000, fs.datacopy(dir .. "/src", dir .. "/all"))
		assert.equals(data, H.read(dir .. "/all"))
		assert.equals(12345, fs.datacopy(dir .. "/src", dir .. "/part", 12345))
		assert.equals(data:sub(1, 12345), H.read(dir .. "/part"))
		local r, code = fs.datacopy(dir .. "/missing", dir .. "/x")
		assert.is_nil(r)
		assert.equals(C.ENOENT, code)
		assert.is_nil(H.read(dir .. "/x"))
	end)

	it("copies one entry with its metadata", function()
		H.write(dir .. "/f", "content")
		fs.chmod(dir .. "/f", 640)
		fs.utimes(dir .. "/f", 1000, 2000)
		assert.is_true(fs.copy(dir .. "/f", dir .. "/g"))
		assert.equals("content", H.read(dir .. "/g"))
		assert.equals("rw-r-----", fs.stat(dir .. "/g", "modestr"))
		assert.equals(2000, fs.stat(dir .. "/g", "mtime"))
		fs.symlink("f", dir .. "/l")
		assert.is_true(fs.copy(dir .. "/l", dir .. "/l2"))
		assert.equals("f", fs.readlink(dir .. "/l2"))
		fs.mkdir(dir .. "/d", 750)
		assert.is_true(fs.copy(dir .. "/d", dir .. "/d2"))
		assert.equals("rwxr-x---", fs.stat(dir .. "/d2", "modestr"))
		assert.is_true(fs.copy(dir .. "/d", dir .. "/d2"))
		fs.mkfifo(dir .. "/p")
		assert.is_nil(fs.copy(dir .. "/p", dir .. "/p2"))
		assert.is_nil(fs.lstat(dir .. "/p2"))
	end)

	it("makes directory chains", function()
		assert.is_true(fs.mkdirr(dir .. "/a/b/c/d", 755))
		assert.equals("dir", fs.stat(dir .. "/a/b/c/d", "type"))
		assert.is_true(fs.mkdirr(dir .. "/a/b"))
		H.write(dir .. "/file", "")
		local ok, code = fs.mkdirr(dir .. "/file/sub")
		assert.is_nil(ok)
		assert.equals(C.ENOTDIR, code)
	end)

	local function make_tree(root)
		fs.mkdirr(root .. "/sub/deeper")
		H.write(root .. "/top.txt", "top")
		H.write(root .. "/sub/mid.bin", H.random_bytes(9000))
		H.write(root .. "/sub/deeper/leaf", "leaf")
		fs.symlink("../top.txt", root .. "/sub/link")
		fs.symlink("sub", root .. "/dirlink")
		fs.chmod(root .. "/sub/mid.bin", 600)
	end

	local function same_tree(a, b)
		return H.shell(("diff -r --no-dereference '%s' '%s' >/dev/null 2>&1 && echo same"):format(a, b)) == "same\n"
	end

	it("copies and removes trees without following directory links", function()
		make_tree(dir .. "/src")
		assert.is_true(fs.copyr(dir .. "/src", dir .. "/dst"))
		assert.is_true(same_tree(dir .. "/src", dir .. "/dst"))
		assert.equals("lnk", fs.lstat(dir .. "/dst/dirlink", "type"))
		assert.equals("rw-------", fs.stat(dir .. "/dst/sub/mid.bin", "modestr"))
		assert.is_true(fs.remover(dir .. "/dst"))
		assert.is_nil(fs.lstat(dir .. "/dst"))
		assert.equals("leaf", H.read(dir .. "/src/sub/deeper/leaf"))
		local ok, code = fs.remover(dir .. "/missing")
		assert.is_nil(ok)
		assert.equals(C.ENOENT, code)
	end)

	it("goes on after a failing step and reports it", function()
		make_tree(dir .. "/src")
		fs.mkfifo(dir .. "/src/sub/pipe")
		local ok = fs.copyr(dir .. "/src", dir .. "/dst")
		assert.is_nil(ok)
		assert.equals("leaf", H.read(dir .. "/dst/sub/deeper/leaf"))
		assert.is_nil(fs.lstat(dir .. "/dst/sub/pipe"))
	end)

	it("moves files and trees, also across file systems", function()
		make_tree(dir .. "/src")
		assert.is_true(fs.mover(dir .. "/src", dir .. "/moved"))
		assert.is_nil(fs.lstat(dir .. "/src"))
		assert.equals("top", H.read(dir .. "/moved/top.txt"))
		H.write(dir .. "/one", "single")
		assert.is_true(fs.move(dir .. "/one", dir .. "/two"))
		assert.equals("single", H.read(dir .. "/two"))

		local other = H.shell("mktemp -d /dev/shm/sysio-test.XXXXXX"):gsub("\n$", "")
		if fs.stat(other, "dev") == fs.stat(dir, "dev") then
			os.execute("rm -rf '" .. other .. "'")
			pending("no second file system for EXDEV")
			return
		end
		local ok, err = pcall(function()
			make_tree(dir .. "/x")
			local copy = dir .. "/xcopy"
			assert.is_true(fs.copyr(dir .. "/x", copy))
			assert.is_true(fs.mover(dir .. "/x", other .. "/x"))
			assert.is_nil(fs.lstat(dir .. "/x"))
			assert.is_true(same_tree(copy, other .. "/x"))
			assert.is_true(fs.move(dir .. "/two", other .. "/two"))
			assert.is_nil(fs.lstat(dir .. "/two"))
			assert.equals("single", H.read(other .. "/two"))
		end)
		os.execute("rm -rf '" .. other .. "'")
		assert(ok, err)
	end)
end)
