-- The Lua binding against a private cbusd and the test server.
local cbus = require("cbus")

local tmp, sock, pids

local function spawn(cmd)
	local p = assert(io.popen(cmd .. " >/dev/null 2>&1 & echo $!"))
	local pid = p:read("*l")
	p:close()
	pids[#pids + 1] = pid
	return pid
end

local function wait_for(pred)
	for _ = 1, 200 do
		if pred() then
			return true
		end
		os.execute("sleep 0.02")
	end
	return false
end

setup(function()
	pids = {}
	local p = assert(io.popen("mktemp -d /tmp/cbus-lua-XXXXXX"))
	tmp = p:read("*l")
	p:close()
	sock = tmp .. "/cbus.sock"
	os.execute("mkdir " .. tmp .. "/acl")
	spawn(os.getenv("CBUSD") .. " -s " .. sock .. " -A " .. tmp .. "/acl")
	assert(wait_for(function()
		local c = cbus.connect(sock)
		if c then
			c:close()
		end
		return c ~= nil
	end), "cbusd did not start")
	spawn(os.getenv("CBUS_TEST_SERVER") .. " -s " .. sock)
	assert(wait_for(function()
		local c = cbus.connect(sock)
		local found = c and c:signatures("test") ~= nil
		if c then
			c:close()
		end
		return found
	end), "test server did not start")
end)

teardown(function()
	for i = #pids, 1, -1 do
		os.execute("kill " .. pids[i] .. " 2>/dev/null")
	end
	os.execute("rm -rf " .. tmp)
end)

describe("cbus.connect", function()
	it("returns nil and 10 when the bus cannot be reached", function()
		local c, status = cbus.connect(tmp .. "/nosuch.sock")
		assert.is_nil(c)
		assert.equals(10, status)
	end)
end)

describe("conn:call", function()
	local c
	before_each(function()
		c = assert(cbus.connect(sock, 5))
	end)
	after_each(function()
		c:close()
	end)

	it("follows an object that is replaced while the connection keeps its id", function()
		-- A call that succeeds returns nothing; a failure returns nil and the status.
		local function noop()
			return select("#", c:call("test.extra", "noop", {}))
		end
		c:call("test", "add_extra", {})
		assert.equals(0, noop())
		-- Removed and published again: another id, which the next call finds.
		c:call("test", "remove_extra", {})
		c:call("test", "add_extra", {})
		assert.equals(0, noop())
		c:call("test", "remove_extra", {})
		local r, status = c:call("test.extra", "noop", {})
		assert.is_nil(r)
		assert.equals(4, status)
	end)

	it("returns the reply as a table", function()
		assert.same({ message = "Hello, Lua!", count = 4 }, c:call("test", "hello", { name = "Lua", count = 4 }))
	end)

	it("returns one value per reply message", function()
		local r = { c:call("test", "multi", {}) }
		assert.same({ { index = 1 }, { index = 2 }, { index = 3 } }, r)
	end)

	it("returns nothing for a call without reply data", function()
		assert.equals(0, select("#", c:call("test", "fail", { code = 0 })))
	end)

	it("converts values both ways", function()
		local v = {
			b = true,
			f = false,
			n = -5,
			d = 1.5,
			big = 2 ^ 40,
			s = "text",
			list = { 1, "two", { three = 3 } },
			t = { k = "v" },
		}
		assert.same(v, c:call("test", "echo", v))
	end)

	local failures = {
		{ "test", "hello", { name = 1 }, 2 },
		{ "test", "hello", {}, 2 },
		{ "test", "nosuchmethod", {}, 3 },
		{ "nosuchobject", "x", {}, 4 },
		{ "test", "fail", { code = 6 }, 6 },
		{ "test", "fail", { code = 9 }, 9 },
	}
	for _, f in ipairs(failures) do
		it(("answers nil, %d for %s.%s"):format(f[4], f[1], f[2]), function()
			local r, status = c:call(f[1], f[2], f[3])
			assert.is_nil(r)
			assert.equals(f[4], status)
		end)
	end

	it("raises an error for a non-table argument", function()
		assert.has_error(function()
			c:call("test", "echo", "text")
		end)
		assert.has_error(function()
			c:call("test", "echo")
		end)
	end)

	it("times out after the connection's timeout", function()
		local slow = assert(cbus.connect(sock, 0.3))
		local r, status = slow:call("test", "hang", {})
		assert.is_nil(r)
		assert.equals(7, status)
		slow:close()
	end)

	it("answers 10 once closed", function()
		local d = assert(cbus.connect(sock))
		d:close()
		local r, status = d:call("test", "echo", {})
		assert.is_nil(r)
		assert.equals(10, status)
		d:close()
	end)
end)

describe("conn:signatures and conn:objects", function()
	local c
	before_each(function()
		c = assert(cbus.connect(sock))
	end)
	after_each(function()
		c:close()
	end)

	it("lists the argument types of each method", function()
		local s = c:signatures("test")
		assert.same({ name = 3, count = 5 }, s.hello)
		assert.same({ type = 3, wait = 7 }, s.notify)
		assert.same({}, s.echo)
	end)

	it("returns nothing for an unknown object", function()
		assert.equals(0, select("#", c:signatures("nosuchobject")))
	end)

	it("lists all object names", function()
		assert.same({ "system", "test" }, c:objects())
	end)

	it("closes connections that are only collected", function()
		for _ = 1, 20 do
			cbus.connect(sock)
		end
		collectgarbage("collect")
		assert.same({ "system", "test" }, c:objects())
	end)
end)
