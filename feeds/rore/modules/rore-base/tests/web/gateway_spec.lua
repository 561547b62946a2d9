-- The CGI gateway (rore.sgi.cgi): the exact bytes it writes for the
-- dispatcher's yields, and its body source bounded by CONTENT_LENGTH.

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."

local function shq(s)
	return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

-- Runs a scenario with the environment and standard input given; returns
-- its standard output and error.
local function run(scenario, env, input)
	local vars = { "LUA_PATH=" .. shq(os.getenv("LUA_PATH") or ""), "LUA_CPATH=" .. shq(os.getenv("LUA_CPATH") or "") }
	-- A sanitized build's modules need the runtimes run-busted preloads.
	for _, name in ipairs({ "LD_PRELOAD", "ASAN_OPTIONS" }) do
		if os.getenv(name) then
			vars[#vars + 1] = name .. "=" .. shq(os.getenv(name))
		end
	end
	for k, v in pairs(env or {}) do
		vars[#vars + 1] = k .. "=" .. shq(v)
	end
	local tmp = os.tmpname()
	local f = io.open(tmp, "wb")
	f:write(input or "")
	f:close()
	local errfile = os.tmpname()
	-- VANE_TARGET_LUA: the board's interpreter with what it needs under
	-- emulation (the target build's tests, tests/lib/run-busted).
	local lua = os.getenv("VANE_TARGET_LUA") or "lua5.1"
	local p = io.popen(("env -i %s %s %s %s <%s 2>%s"):format(table.concat(vars, " "), lua,
		shq(here .. "/gateway_run.lua"), scenario, tmp, errfile))
	local out = p:read("*a")
	p:close()
	f = io.open(errfile)
	local err = f:read("*a")
	f:close()
	os.remove(tmp)
	os.remove(errfile)
	return out, err
end

local HEADERS = "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\nExpires: 0\r\n" ..
	"X-Frame-Options: SAMEORIGIN\r\nX-XSS-Protection: 1; mode=block\r\nX-Content-Type-Options: nosniff\r\n\r\n"

describe("rore.sgi.cgi", function()
	it("writes the status line first and the cached headers at the end of the block", function()
		local out = run("page", { REQUEST_METHOD = "POST", CONTENT_LENGTH = "5", CONTENT_TYPE = "text/plain" },
			"abcdefgh")
		assert.are.equal("Status: 201 Created\r\nX-A: 1\r\n" .. HEADERS .. "hello abcde", out)
	end)

	it("reads no body without CONTENT_LENGTH", function()
		local out = run("page", { REQUEST_METHOD = "GET" }, "abcdefgh")
		assert.are.equal("Status: 201 Created\r\nX-A: 1\r\n" .. HEADERS .. "hello (none)", out)
	end)

	it("answers 500 with the error when the dispatcher fails", function()
		local out = run("raise", {})
		assert.are.equal("Status: 500 Internal Server Error\nContent-Type: text/plain\n\nbroken dispatcher\n", out)
	end)

	it("copies a file to the output", function()
		local out = run("splice", {})
		assert.truthy(out:find("\r\n\r\n<23456>$"), out)
	end)

	it("writes nothing after the close but runs the dispatcher to its end", function()
		local out, err = run("after_close", {})
		assert.truthy(out:find("\r\n\r\none$"), out)
		assert.truthy(err:find("resumed after close", 1, true))
	end)
end)

describe("rore.sgi.webd", function()
	local http = require "rore.http"

	it("builds its environment, reads the body through the host and keeps one value per header", function()
		local sent, body = {}, "abcdefgh"
		local seen
		_G.webd = {
			recv = function(n)
				assert.are.equal(4096, n)
				local chunk = body
				body = ""
				return #chunk, chunk
			end,
			send = function(text)
				sent[#sent + 1] = text
			end,
		}
		package.loaded["rore.dispatcher"] = nil
		local disp = require "rore.dispatcher"
		local saved = disp.httpdispatch
		disp.httpdispatch = function(request)
			http.context.request = request
			seen = request:getenv()
			http.status(200, "OK")
			http.header("X-A", "1")
			http.header("X-A", "2")
			http.write(request:content())
			http.close()
			http.write("late")
		end
		package.loaded["rore.sgi.webd"] = nil
		require("rore.sgi.webd").handle_request({
			SCRIPT_NAME = "/cgi-bin/rore//", CONTENT_LENGTH = "8", REQUEST_METHOD = "POST",
			CONTENT_TYPE = "text/plain", IGNORED = "x", headers = { ["user-agent"] = "t", ["x-a-b"] = "c" },
		})
		disp.httpdispatch = saved
		_G.webd = nil
		assert.are.equal("/cgi-bin/rore", seen.SCRIPT_NAME)
		assert.are.equal("/cgi-bin/rore//", seen.SCRIPT_FILENAME)
		assert.are.equal("t", seen.HTTP_USER_AGENT)
		assert.are.equal("c", seen.HTTP_X_A_B)
		assert.is_nil(seen.IGNORED)
		local out = table.concat(sent)
		assert.are.equal("Status: 200 OK\r\n", sent[1])
		assert.truthy(out:find("\r\nX-A: 2\r\n", 1, true))
		assert.is_nil(out:find("X-A: 1", 1, true))
		assert.truthy(out:find("\r\n\r\nabcdefgh$"), out)
	end)
end)
