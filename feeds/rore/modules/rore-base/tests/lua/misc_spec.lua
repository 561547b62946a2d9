-- rore.xml, rore.store and rore.debug.
local xml = require "rore.xml"
local store = require "rore.store"
local rdebug = require "rore.debug"
local util = require "rore.util"

local dir = require("tmpdir")("rore-misc", teardown)

describe("rore.xml", function()
	it("escapes and strips, passing nil and false through", function()
		-- input, pcdata, striptags
		local cases = {
			{ "a<b>'&", "a&#60;b&#62;&#39;&#38;", "a &#39;&#38;" },
			{ '"q"', "&#34;q&#34;", "&#34;q&#34;" },
			{ "  <b>bold</b>   text", "  &#60;b&#62;bold&#60;/b&#62;   text", "bold text" },
			{ "\192\128", "?", "\192\128" },
			{ 12, "12", "12" },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(c[2], xml.pcdata(c[1]))
			assert.are.equal(c[3], xml.striptags(c[1]))
		end
		assert.is_nil(xml.pcdata(nil))
		assert.is_false(xml.striptags(false))
		assert.are.equal("&#60;x&#62;", ("<x>"):pcdata())
		assert.are.equal("x ", ("<i>x</i>"):striptags())
	end)

	it("is what the deprecated rore.util forwards say", function()
		local out = util.exec([[lua5.1 -e 'local u = require "rore.util"
			io.stdout:write(u.pcdata("<"), "|", u.striptags("<b>x</b>"), "|\n")' 2>&1]])
		assert.are.equal("rore.util.pcdata() has been replaced by rore.xml.pcdata() - Please update your code.\n" ..
			"rore.util.striptags() has been replaced by rore.xml.striptags() - Please update your code.\n" ..
			"&#60;|x |\n", out)
	end)
end)

describe("rore.store", function()
	it("is one per-coroutine table", function()
		store.user = "main"
		local inner = coroutine.wrap(function()
			local before = store.user
			store.user = "co"
			return before, store.user
		end)
		local before, after = inner()
		assert.is_nil(before)
		assert.are.equal("co", after)
		assert.are.equal("main", store.user)
		assert.are.equal(store, require("rore.store"))
	end)
end)

describe("rore.debug", function()
	it("knows its own file", function()
		assert.matches("/usr/lib/lua/rore/debug%.lua$", rdebug.__file__)
	end)

	it("traces calls and returns with the memory in use, until stopped", function()
		local file = dir .. "/trace"
		local stop = rdebug.trap_memtrace("cr", file)
		local t = {}
		for i = 1, 100 do t[i] = tostring(i) end
		assert.are.equal(100, #t)
		stop()
		local lines = util.execl("cat " .. file)
		assert.is_true(#lines > 10)
		for _, line in ipairs(lines) do
			assert.matches("^%[[%a ]+%] [^:]+:[%d?-]+\t[%a]*\t[^\t]*\t%d+ %(%d+%)$", line)
		end
		local n = #lines
		tostring(1)
		assert.are.equal(n, #util.execl("cat " .. file))
	end)
end)
