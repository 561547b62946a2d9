-- Hostile arguments: NUL bytes, NaN and infinities, huge and negative
-- sizes. Each must give a clean error (or a clamped result), never a crash;
-- the sanitizer run of this suite turns undefined behaviour into failures.
local sysio = require "sysio"
local fs = require "sysio.fs"
require "sysio.util"
local H = dofile("tests/helper.lua")

local C = sysio.const
local NaN, INF = 0 / 0, math.huge

describe("sysio under hostile input", function()
	local dir, f, r, w, s
	before_each(function()
		dir = H.tempdir()
		H.write(dir .. "/f", "0123456789")
		f = assert(sysio.open(dir .. "/f", "r+"))
		r, w = sysio.pipe()
		s = assert(sysio.socket("inet", "dgram"))
	end)
	after_each(function()
		f:close(); r:close(); w:close(); s:close()
		H.rmtree(dir)
	end)

	-- name, call, expected: "EINVAL" and other error names (failure triple),
	-- a string starting with "raise:" (Lua error containing the rest), or a
	-- function checking the results.
	local cases = {
		{"read NaN", function() return f:read(NaN) end, "EINVAL"},
		{"read -inf", function() return f:read(-INF) end, "EINVAL"},
		{"read inf", function() return f:read(INF) end, function(d) return d == "0123456789" end},
		{"read 2^60", function() return f:read(2 ^ 60) end, function(d) return #d == 10 end},
		{"write offset NaN", function() return f:write("abc", NaN) end, "EINVAL"},
		{"write length NaN", function() return f:write("abc", 0, NaN) end, "EINVAL"},
		{"write offset inf", function() return f:write("abc", INF) end, function(n) return n == 0 end},
		{"write length -1", function() return f:write("abc", 0, -1) end, "EINVAL"},
		{"seek NaN", function() return f:seek(NaN) end, "EINVAL"},
		{"seek 1e300", function() return f:seek(1e300) end, "EINVAL"},
		{"seek -inf", function() return f:seek(-INF, "cur") end, "EINVAL"},
		{"lock NaN", function() return f:lock("tlock", NaN) end, "EINVAL"},
		{"recv NaN", function() return s:recv(NaN) end, "EINVAL"},
		{"recv -1", function() return s:recvfrom(-1) end, "EINVAL"},
		{"send offset NaN", function() return s:send("x", NaN) end, "EINVAL"},
		{"rcvtimeo NaN", function() return s:setopt("socket", "rcvtimeo", NaN) end, "EINVAL"},
		{"rcvtimeo huge usec", function() return s:setopt("socket", "rcvtimeo", 1, 1e9) end, "EINVAL"},
		{"nanosleep NaN", function() return sysio.nanosleep(NaN) end, "EINVAL"},
		{"nanosleep -inf", function() return sysio.nanosleep(0, -INF) end, "EINVAL"},
		{"sendfile NaN", function() return sysio.sendfile(s, f, NaN) end, "EINVAL"},
		{"splice -1", function() return sysio.splice(r, w, -1) end, "EINVAL"},
		{"utimes NaN", function() return fs.utimes(dir .. "/f", NaN, 0) end, "EINVAL"},
		{"utimes inf", function() return fs.utimes(dir .. "/f", 0, INF) end, "EINVAL"},
		{"dup NaN", function() return sysio.dup(NaN) end, "raise:invalid file descriptor"},
		{"dup 1e300", function() return sysio.dup(1e300) end, "raise:invalid file descriptor"},
		{"dup 1.5", function() return sysio.dup(1.5) end, "raise:invalid file descriptor"},
		{"dup unused descriptor", function() return sysio.dup(100000) end, "EBADF"},
		{"poll fd NaN", function() return sysio.poll({{fd = NaN, events = 1}}) end, "raise:invalid fd in datastructure"},
		{"chmod NaN", function() return fs.chmod(dir .. "/f", NaN) end, "raise:supported values"},
		{"chmod inf", function() return fs.chmod(dir .. "/f", INF) end, "raise:supported values"},
		{"open with permissions NaN", function() return sysio.open(dir .. "/g", "w", NaN) end, "raise:supported values"},
		{"bit ops on NaN", function() return sysio.bit.band(NaN, 1), sysio.bit.bor(INF, -INF) end,
			function(a, b) return a == 0 and b == 0 end},
		{"crc32 with previous NaN", function() return sysio.bin.crc32("x", NaN) end,
			function(c) return c == sysio.bin.crc32("x") end},
		{"shift by inf", function() return sysio.bit.rshift(8, INF) end, function(v) return v == 0 end},
		{"path of 100000 bytes", function() return sysio.open(dir .. "/" .. string.rep("a", 100000)) end, "ENAMETOOLONG"},
		{"temporary name of 5000 bytes", function() return sysio.mkstemp(string.rep("n", 5000)) end, "ENAMETOOLONG"},
		{"temporary name with NUL", function() return sysio.mkstemp("a\0b") end,
			function(t) local ok = t ~= nil; if t then t:close() end; return ok end},
		{"glob with NUL", function() return fs.glob(dir .. "/\0*") end, "EINVAL"},
		{"mkdirr with NUL", function() return fs.mkdirr(dir .. "/a\0b") end, "EINVAL"},
		{"readfile with NUL", function() return fs.readfile(dir .. "/f\0") end, "EINVAL"},
		{"exec with NUL", function() return sysio.exec("/bin/true\0") end, "EINVAL"},
		{"getenv of a NUL name", function() return sysio.getenv("PATH\0x") end, function(v) return v == nil end},
		{"password with NUL", function() return sysio.crypt("pw\0tail", "$1$abc$") end, function(h) return h == nil end},
		{"user name with NUL", function() return sysio.getpw("root\0x"), sysio.getgr("root\0x") end,
			function(p, g) return p == nil and g == nil end},
		{"chown to a user name with NUL", function() return fs.chown(dir .. "/f", "root\0x") end, "EINVAL"},
		{"connect to a host with NUL", function() return sysio.connect("127.0.0.1\0evil", 1) end,
			function(s1, code) return s1 == nil and code < 0 end},
		{"unhexlify of binary", function() return sysio.bin.unhexlify("\0\0") end, "EINVAL"},
		{"b64decode of binary", function() return sysio.bin.b64decode("\0\0\0\0") end, "EINVAL"},
		{"poll with too many entries", function()
			local t = {}
			for i = 1, 70000 do t[i] = {fd = 0, events = 1} end
			return sysio.poll(t, 0)
		end, "EINVAL"},
	}

	for _, c in ipairs(cases) do
		it(c[1], function()
			local res = {pcall(c[2])}
			local ok = table.remove(res, 1)
			local expect = c[3]
			if type(expect) == "string" and expect:sub(1, 6) == "raise:" then
				assert.is_false(ok)
				assert.is_truthy(tostring(res[1]):find(expect:sub(7), 1, true), tostring(res[1]))
			elseif type(expect) == "string" then
				assert.is_true(ok, tostring(res[1]))
				assert.is_falsy(res[1])
				assert.equals(C[expect], res[2])
				assert.is_string(res[3])
			else
				assert.is_true(ok, tostring(res[1]))
				assert.is_true(expect(unpack(res)))
			end
		end)
	end

	it("encodes and decodes megabytes", function()
		local data = H.random_bytes(3 * 1024 * 1024)
		local hex = sysio.bin.hexlify(data)
		assert.equals(#data * 2, #hex)
		assert.equals(data, sysio.bin.unhexlify(hex))
		assert.equals(data, sysio.bin.b64decode(sysio.bin.b64encode(data)))
	end)

	it("executes with many arguments and a large environment", function()
		local args, env = {}, {}
		for i = 1, 2000 do
			args[i] = "arg" .. i
			env["V" .. i] = i
		end
		local pid = sysio.fork()
		if pid == 0 then
			sysio.exece("/bin/sh", {"-c", '[ "$#" = 1999 ] && [ "$V2000" = 2000 ]', unpack(args)}, env)
			os.exit(9)
		end
		local _, how, code = sysio.waitpid(pid)
		assert.equals("exited", how)
		assert.equals(0, code)
	end)
end)
