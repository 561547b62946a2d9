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
	if os.getenv("LD_PRELOAD") then
		vars[#vars + 1] = "LD_PRELOAD=" .. shq(os.getenv("LD_PRELOAD"))
	end
	for k, v in pairs(env or {}) do
		vars[#vars + 1] = k .. "=" .. shq(v)
	end
	local tmp = os.tmpname()
	local f = io.open(tmp, "wb")
	f:write(input or "")
	f:close()
	local errfile = os.tmpname()
	local p = io.popen(("env -i %s lua5.1 %s %s <%s 2>%s"):format(table.concat(vars, " "),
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
