-- Files and descriptors: open modes, reads and writes, positions, locks,
-- pipes, dup and the failure convention.
local sysio = require "sysio"
local H = dofile("tests/helper.lua")

local C = sysio.const

describe("sysio files", function()
	local dir
	before_each(function() dir = H.tempdir() end)
	after_each(function() H.rmtree(dir) end)

	it("has the constant table under both names", function()
		assert.equals(sysio.const, sysio.const_sock)
		assert.equals("/", C.sep)
		assert.equals(":", C.pathsep)
		assert.equals(8192, C.buffersize)
		assert.equals(0, sysio.version)
		-- Every number is the C library's: compare with Python's errno and
		-- signal modules, which read the same headers, or, for another CPU
		-- (the target build), with its compiler's own definitions.
		local names = {}
		for name, value in pairs(C) do
			if type(value) == "number" and name:match("^[ES]") then names[#names + 1] = name end
		end
		table.sort(names)
		assert.equals(41 + 15, #names)
		local expected = H.c_constants(names)
		for _, name in ipairs(names) do
			assert.is_number(expected[name], name)
			assert.equals(expected[name], C[name], name)
		end
	end)

	local modes = {
		-- mode, existing content, write allowed, read allowed, content after writing "XY"
		{"r", "abc", false, true, "abc"},
		{"r+", "abc", true, true, "XYc"},
		{"w", "abc", true, false, "XY"},
		{"w+", "abc", true, true, "XY"},
		{"a", "abc", true, false, "abcXY"},
		{"a+", "abc", true, true, "abcXY"},
	}
	for _, m in ipairs(modes) do
		it("opens with mode " .. m[1], function()
			local path = dir .. "/f"
			H.write(path, m[2])
			local f = assert(sysio.open(path, m[1]))
			local n, code = f:write("XY")
			if m[3] then
				assert.equals(2, n)
			else
				assert.is_nil(n)
				assert.equals(C.EBADF, code)
			end
			f:seek(0, "set")
			local data, rcode = f:read(100)
			if m[4] then
				assert.is_string(data)
			else
				assert.is_nil(data)
				assert.equals(C.EBADF, rcode)
			end
			assert.is_true(f:close())
			assert.equals(m[5], H.read(path))
		end)
	end

	it("creates files with permissions less the umask", function()
		local old = sysio.umask(22)
		local f = assert(sysio.open(dir .. "/p", "w", 666))
		f:close()
		sysio.umask(old)
		assert.equals("rw-r--r--", sysio.fs.stat(dir .. "/p", "modestr"))
	end)

	it("combines flag names and opens with a flag number", function()
		local flags = sysio.open_flags("wronly", "creat", "excl")
		local f = assert(sysio.open(dir .. "/x", flags, 600))
		f:close()
		local again, code = sysio.open(dir .. "/x", flags)
		assert.is_nil(again)
		assert.equals(C.EEXIST, code)
		assert.error_matches(function() sysio.open_flags("bogus") end,
			"supported values: append, creat, excl, nonblock, ndelay, sync, trunc", 1, true)
	end)

	local bad_args = {
		{"unknown mode string", function() sysio.open("/dev/null", "rw") end, "supported values: r, r+, w, w+, a, a+"},
		{"flag of the wrong type", function() sysio.open("/dev/null", true) end, "open flags or string expected"},
		{"bad permission number", function() sysio.open("/tmp/none", "w", 888) end, "supported values: [0-7]?[0-7][0-7][0-7]"},
		{"bad permission string", function() sysio.open("/tmp/none", "w", "rwxrwxrwz") end, "[-r][-w][-xtT]"},
		{"seek whence", function() sysio.stdin:seek(0, "middle") end, "supported values: set, cur, end"},
		{"lock command", function() sysio.stdin:lock("grab") end, "supported values: lock, tlock, ulock, test"},
		{"method on a wrong object", function() sysio.stdin.read({}, 1) end, "invalid file object"},
		{"dup of a non-descriptor", function() sysio.dup("x") end, "invalid file descriptor"},
		{"dup of a negative number", function() sysio.dup(-1) end, "invalid file descriptor"},
	}
	for _, c in ipairs(bad_args) do
		it("raises for " .. c[1], function()
			assert.error_matches(c[2], c[3], 1, true)
		end)
	end

	it("reports a missing file with the failure triple", function()
		local f, code, msg = sysio.open(dir .. "/missing")
		assert.is_nil(f)
		assert.equals(C.ENOENT, code)
		assert.is_string(msg)
	end)

	it("rejects a path with a NUL byte instead of cutting it", function()
		H.write(dir .. "/a", "secret")
		local f, code = sysio.open(dir .. "/a\0/../b")
		assert.is_nil(f)
		assert.equals(C.EINVAL, code)
	end)

	it("reads at most the buffer size per call", function()
		H.write(dir .. "/big", string.rep("z", 100000))
		local f = assert(sysio.open(dir .. "/big"))
		assert.equals(8192, #f:read(100000))
		assert.equals(10, #f:read(10))
		assert.equals("", f:read(0))
		local r, code = f:read(-5)
		assert.is_nil(r)
		assert.equals(C.EINVAL, code)
		f:seek(0, "end")
		assert.equals("", f:read(10))
		f:close()
	end)

	local writes = {
		-- data, offset, length, written
		{"abcdef", nil, nil, "abcdef"},
		{"abcdef", 2, nil, "cdef"},
		{"abcdef", 2, 3, "cde"},
		{"abcdef", 6, nil, ""},
		{"abcdef", 100, nil, ""},
		{"abcdef", 0, 100, "abcdef"},
	}
	for _, w in ipairs(writes) do
		it(("writes %s from %s for %s"):format(w[1], tostring(w[2]), tostring(w[3])), function()
			local f = assert(sysio.open(dir .. "/w", "w"))
			assert.equals(#w[4], f:write(w[1], w[2], w[3]))
			f:close()
			assert.equals(w[4], H.read(dir .. "/w"))
		end)
	end

	it("refuses negative offsets and lengths", function()
		local f = assert(sysio.open(dir .. "/w", "w"))
		for _, args in ipairs({{-1}, {0, -1}}) do
			local n, code = f:write("abc", args[1], args[2])
			assert.is_nil(n)
			assert.equals(C.EINVAL, code)
		end
		f:close()
	end)

	it("seeks and tells", function()
		H.write(dir .. "/s", "0123456789")
		local f = assert(sysio.open(dir .. "/s", "r"))
		assert.equals(4, f:seek(4))
		assert.equals(4, f:tell())
		assert.equals("45", f:read(2))
		assert.equals(8, f:seek(2, "cur"))
		assert.equals(7, f:seek(-3, "end"))
		assert.equals("789", f:read(10))
		local r, code = f:seek(-100, "set")
		assert.is_nil(r)
		assert.equals(C.EINVAL, code)
		f:close()
	end)

	it("describes an open file", function()
		H.write(dir .. "/st", "hello")
		local f = assert(sysio.open(dir .. "/st"))
		local st = f:stat()
		assert.equals("reg", st.type)
		assert.equals(5, st.size)
		assert.equals(5, f:stat("size"))
		assert.is_true(f:sync())
		f:close()
	end)

	it("locks a region and sees a lock held by another process", function()
		local path = dir .. "/lock"
		H.write(path, "x")
		local f = assert(sysio.open(path, "r+"))
		assert.is_true(f:lock("tlock"))
		-- A child process must find the region taken.
		local pid = sysio.fork()
		if pid == 0 then
			local g = sysio.open(path, "r+")
			local ok, code = g:lock("test")
			os.exit(ok and 0 or (code == C.EACCES or code == C.EAGAIN) and 3 or 4)
		end
		local _, how, status = sysio.waitpid(pid)
		assert.equals("exited", how)
		assert.equals(3, status)
		assert.is_true(f:lock("ulock"))
		f:close()
	end)

	it("closes once and refuses a second close", function()
		local f = assert(sysio.open("/dev/null"))
		local fd = f:fileno()
		assert.equals("sysio file " .. fd, tostring(f))
		assert.is_true(f:close())
		local ok, code = f:close()
		assert.is_nil(ok)
		assert.equals(C.EBADF, code)
		local r, rcode = f:read(1)
		assert.is_nil(r)
		assert.equals(C.EBADF, rcode)
	end)

	it("closes descriptors of collected objects", function()
		local fd
		do
			local f = assert(sysio.open("/dev/null"))
			fd = f:fileno()
		end
		collectgarbage()
		collectgarbage()
		assert.is_nil(sysio.fs.readlink("/proc/self/fd/" .. fd))
	end)

	it("closes a collected object even when it holds descriptor 0", function()
		local pid = sysio.fork()
		if pid == 0 then
			sysio.stdin:close()
			do
				local f = sysio.open("/dev/null")
				if f:fileno() ~= 0 then os.exit(3) end
			end
			collectgarbage()
			collectgarbage()
			os.exit(sysio.fs.readlink("/proc/self/fd/0") and 4 or 0)
		end
		local _, how, code = sysio.waitpid(pid)
		assert.equals("exited", how)
		assert.equals(0, code)
	end)

	it("passes data through a pipe and sees end of data", function()
		local r, w = sysio.pipe()
		assert.equals(5, w:write("hello"))
		assert.is_true(w:close())
		assert.equals("hello", r:read(100))
		assert.equals("", r:read(100))
		r:close()
	end)

	it("reports EAGAIN as false on a non-blocking pipe", function()
		local r, w = sysio.pipe()
		assert.is_true(r:setblocking(false))
		local data, code, msg = r:read(10)
		assert.is_false(data)
		assert.equals(C.EAGAIN, code)
		assert.is_string(msg)
		assert.is_true(r:setblocking(true))
		r:close(); w:close()
	end)

	it("duplicates descriptors of every accepted form", function()
		local r, w = sysio.pipe()
		local lua_file = io.open("/dev/null")
		for _, form in ipairs({w, w:fileno(), lua_file}) do
			local d = assert(sysio.dup(form))
			assert.is_not.equals(w:fileno(), d:fileno())
			d:close()
		end
		lua_file:close()
		-- Onto a target: the target itself comes back and now writes to the pipe.
		local f = assert(sysio.open(dir .. "/t", "w"))
		assert.equals(f, sysio.dup(w, f))
		f:write("via dup")
		f:close()
		w:close()
		assert.equals("via dup", r:read(100))
		r:close()
	end)

	it("makes anonymous temporary files in /tmp", function()
		local before = H.shell("ls /tmp | grep -c '^upload%.' ; true")
		local f = assert(sysio.mkstemp("upload%"))
		assert.equals(3, f:write("abc"))
		f:seek(0)
		assert.equals("abc", f:read(10))
		assert.equals(0, f:stat("nlink"))
		f:close()
		assert.equals(before, H.shell("ls /tmp | grep -c '^upload%.' ; true"))
	end)

	it("keeps a temporary file name inside /tmp", function()
		local target = dir .. "/escape"
		sysio.fs.mkdir(target)
		local f = assert(sysio.mkstemp("../" .. target:sub(2) .. "/x"))
		assert.equals("/tmp", H.shell("readlink /proc/" .. sysio.getpid() .. "/fd/" .. f:fileno()):match("^(/tmp)/[^/]+ %(deleted%)"))
		f:close()
	end)

	it("has file objects for the standard descriptors", function()
		assert.equals(0, sysio.stdin:fileno())
		assert.equals(1, sysio.stdout:fileno())
		assert.equals(2, sysio.stderr:fileno())
	end)
end)
