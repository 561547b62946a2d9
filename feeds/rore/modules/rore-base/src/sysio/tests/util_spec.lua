-- sysio.util: whole-buffer reads and writes, sources, sinks and copies on
-- files, pipes and sockets.
local sysio = require "sysio"
local util = require "sysio.util"
local ltn12 = require "ltn12"
local H = dofile("tests/helper.lua")

local C = sysio.const

-- A pipe whose read end holds exactly `data` followed by end of data.
local function pipe_with(data)
	local r, w = sysio.pipe()
	local pid = sysio.fork()
	if pid == 0 then
		r:close()
		w:writeall(data)
		os.exit(0)
	end
	w:close()
	return r, pid
end

local function tcp_pair()
	local server = assert(sysio.bind("127.0.0.1", 0))
	server:listen(1)
	local _, port = server:getsockname()
	local client = assert(sysio.connect("127.0.0.1", port))
	local conn = server:accept()
	server:close()
	return client, conn
end

describe("sysio.util", function()
	local dir
	before_each(function() dir = H.tempdir() end)
	after_each(function() H.rmtree(dir) end)

	it("adds its methods to files and sockets", function()
		local f = sysio.open("/dev/null")
		local s = sysio.socket("inet", "stream")
		for _, name in ipairs({"is_file", "is_socket", "is_tls_socket", "readall", "recvall", "writeall",
		                       "sendall", "linesource", "blocksource", "sink", "copy", "copyz"}) do
			assert.is_function(f[name], name)
			assert.is_function(s[name], name)
		end
		assert.is_true(f:is_file())
		assert.is_false(f:is_socket())
		assert.is_true(s:is_socket())
		assert.is_false(s:is_file())
		assert.is_false(s:is_tls_socket())
		f:close(); s:close()
	end)

	it("reads everything or a given length", function()
		local data = H.random_bytes(70000)
		local r, pid = pipe_with(data)
		assert.equals(data:sub(1, 10000), r:readall(10000))
		assert.equals(data:sub(10001), r:readall())
		assert.equals("", r:readall())
		r:close()
		sysio.waitpid(pid)
	end)

	it("hands back what it read before a failure", function()
		local r, w = sysio.pipe()
		w:write("partial")
		r:setblocking(false)
		local ok, code, msg, got = r:readall(100)
		assert.is_false(ok)
		assert.equals(C.EAGAIN, code)
		assert.is_string(msg)
		assert.equals("partial", got)
		r:close(); w:close()
	end)

	it("writes everything, also past a pipe's buffer", function()
		local data = H.random_bytes(300000)
		local r, w = sysio.pipe()
		local pid = sysio.fork()
		if pid == 0 then
			w:close()
			local got = r:readall()
			os.exit(got == data and 0 or 1)
		end
		r:close()
		assert.equals(#data, w:writeall(data))
		w:close()
		local _, how, code = sysio.waitpid(pid)
		assert.equals("exited", how)
		assert.equals(0, code)
	end)

	it("reports the count written before a failure", function()
		local r, w = sysio.pipe()
		r:close()
		local ok, code, _, count = w:sendall("data")
		assert.is_nil(ok)
		assert.equals(C.EPIPE, code)
		assert.equals(0, count)
		w:close()
	end)

	local line_cases = {
		-- input, limit, lines, what ends the iteration, rest for a flush
		{"a\nbb\r\nccc\n", nil, {"a", "bb", "ccc"}, nil, ""},
		{"a\n\n\r\nb", nil, {"a", "", ""}, nil, "b"},
		{"12345\n12345\r\nx\n", 5, {"12345", "12345", "x"}, nil, ""},
		{"12345\n123456\nx\n", 5, {"12345"}, 0, nil},
		{"abcdefghij", 4, {}, 0, nil},
		{"", nil, {}, nil, ""},
	}
	for i, c in ipairs(line_cases) do
		it("splits lines, case " .. i, function()
			local r, pid = pipe_with(c[1])
			local src = r:linesource(c[2])
			local got = {}
			while true do
				local line, code = src()
				if not line then
					assert.equals(c[4], code)
					break
				end
				got[#got + 1] = line
			end
			assert.same(c[3], got)
			if c[5] then
				assert.equals(c[5], src(true))
			end
			r:close()
			sysio.waitpid(pid)
		end)
	end

	it("reads lines longer than one block", function()
		local long = string.rep("L", 20000)
		local r, pid = pipe_with(long .. "\nshort\n")
		local src = r:linesource(30000)
		assert.equals(long, src())
		assert.equals("short", src())
		assert.is_nil(src())
		r:close()
		sysio.waitpid(pid)
	end)

	it("replaces the buffer on a flush with a string", function()
		local r, pid = pipe_with("one\ntwo")
		local src = r:linesource()
		assert.equals("one", src())
		assert.is_nil(src())
		assert.equals("two", src("pre\nfix"))
		assert.equals("pre", src())
		assert.is_nil(src())
		assert.equals("fix", src(true))
		r:close()
		sysio.waitpid(pid)
	end)

	it("serves blocks to an LTN12 pump and sinks them", function()
		local data = H.random_bytes(50000)
		H.write(dir .. "/src", data)
		local f = assert(sysio.open(dir .. "/src"))
		local sizes = {}
		local src = f:blocksource(4000, 30001)
		local out = assert(sysio.open(dir .. "/dst", "w"))
		local counting = function()
			local chunk, code, msg = src()
			if chunk then sizes[#sizes + 1] = #chunk end
			return chunk, code, msg
		end
		assert.is_truthy(ltn12.pump.all(counting, out:sink(true)))
		f:close()
		assert.equals(data:sub(1, 30001), H.read(dir .. "/dst"))
		for k = 1, #sizes - 1 do assert.equals(4000, sizes[k]) end
		assert.equals(30001 - 4000 * (#sizes - 1), sizes[#sizes])
		-- The sink closed its object at the end of data.
		local ok, code = out:close()
		assert.is_nil(ok)
		assert.equals(C.EBADF, code)
	end)

	it("shuts a socket down through its sink", function()
		local client, conn = tcp_pair()
		assert.is_truthy(ltn12.pump.all(ltn12.source.string("over the wire"), client:sink(true)))
		assert.equals("over the wire", conn:recvall())
		conn:close()
	end)

	it("copies between objects, with or without a size", function()
		local data = H.random_bytes(40000)
		H.write(dir .. "/src", data)
		for _, size in ipairs({false, 0, 1, 8192, 8193, 39999, 40000, 100000}) do
			local f = assert(sysio.open(dir .. "/src"))
			local out = assert(sysio.open(dir .. "/dst", "w"))
			local expect = size and math.min(size, #data) or #data
			assert.equals(expect, f:copy(out, size or nil))
			f:close(); out:close()
			assert.equals(data:sub(1, expect), H.read(dir .. "/dst"))
		end
	end)

	it("reports a failing copy with the bytes done", function()
		H.write(dir .. "/src", string.rep("x", 20000))
		local f = assert(sysio.open(dir .. "/src"))
		local r, w = sysio.pipe()
		r:close()
		local ok, code, _, count = f:copy(w)
		assert.is_nil(ok)
		assert.equals(C.EPIPE, code)
		assert.equals(0, count)
		f:close(); w:close()
	end)

	local zero_copy = {
		{"file to socket (sendfile)", "sock"},
		{"pipe to file (splice)", "pipe"},
		{"file to file (plain copy)", "file"},
	}
	for _, z in ipairs(zero_copy) do
		it("copies " .. z[1] .. " with copyz", function()
			local data = H.random_bytes(150000)
			H.write(dir .. "/src", data)
			for _, size in ipairs({false, 70000}) do
				local expect = size or #data
				if z[2] == "sock" then
					local client, conn = tcp_pair()
					local f = assert(sysio.open(dir .. "/src"))
					assert.equals(expect, f:copyz(conn, size or nil))
					conn:close(); f:close()
					assert.equals(data:sub(1, expect), client:recvall())
					client:close()
				elseif z[2] == "pipe" then
					local r, pid = pipe_with(data)
					local out = assert(sysio.open(dir .. "/dst", "w"))
					assert.equals(expect, r:copyz(out, size or nil))
					r:close(); out:close()
					sysio.waitpid(pid)
					assert.equals(data:sub(1, expect), H.read(dir .. "/dst"))
				else
					local f = assert(sysio.open(dir .. "/src"))
					local out = assert(sysio.open(dir .. "/dst", "w"))
					assert.equals(expect, f:copyz(out, size or nil))
					f:close(); out:close()
					assert.equals(data:sub(1, expect), H.read(dir .. "/dst"))
				end
			end
		end)
	end

	it("collects an iterator's values", function()
		for _, n in ipairs({"c", "a", "b"}) do H.write(dir .. "/" .. n, "") end
		local names = util.consume(sysio.fs.glob(dir .. "/*"))
		assert.same({dir .. "/a", dir .. "/b", dir .. "/c"}, names)
		local t = util.consume(sysio.fs.dir(dir), {"first"})
		assert.equals(4, #t)
		assert.equals("first", t[1])
	end)
end)
