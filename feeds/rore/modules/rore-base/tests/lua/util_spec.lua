-- rore.util: formatting, classes, per-coroutine storage, protected calls
-- across yields, string and table helpers, the serialiser and commands.
local util = require "rore.util"

describe("the % operator on strings", function()
	it("formats a value, a table's array part and userdata", function()
		assert.are.equal("a-b", "%s-%s" % { "a", "b" })
		assert.are.equal("7", "%d" % 7)
		assert.are.equal("x%s", "x%s" % nil)
		assert.are.equal("x%s", "x%s" % false)
		local ud = newproxy(true)
		getmetatable(ud).__tostring = function() return "UD" end
		assert.are.equal("UD/UD", "%s/%s" % { ud, ud })
	end)
	it("raises a format error at the caller", function()
		local ok, err = pcall(function() return "%d" % "x" end)
		assert.is_false(ok)
		assert.matches("util_spec.lua:%d+: bad argument #2 to 'format'", err)
	end)
end)

describe("classes", function()
	it("calls __init__, shares class fields and knows its bases", function()
		local Base = util.class()
		Base.kind = "base"
		function Base.__init__(self, v) self.v = v end
		local Derived = util.class(Base)
		local d = Derived(5)
		assert.are.equal(5, d.v)
		assert.are.equal("base", d.kind)
		assert.is_true(util.instanceof(d, Derived))
		assert.is_true(util.instanceof(d, Base))
		assert.is_false(util.instanceof(d, util.class()))
		assert.is_false(util.instanceof({}, Base))
	end)
end)

describe("threadlocal and coxpcall", function()
	it("keeps values per coroutine and shows the caller's inside coxpcall", function()
		local tl = util.threadlocal()
		tl.x = "main"
		local co = coroutine.create(function()
			assert.is_nil(tl.x)
			tl.x = "co"
			local ok, seen = util.copcall(function() return tl.x end)
			assert.is_true(ok)
			assert.are.equal("co", seen)
			coroutine.yield(tl.x)
		end)
		local _, v = coroutine.resume(co)
		assert.are.equal("co", v)
		assert.are.equal("main", tl.x)
	end)

	it("passes yields through and returns the results", function()
		local co = coroutine.wrap(function()
			local ok, a, b = util.coxpcall(function(x)
				local got = coroutine.yield("out" .. x)
				return got, "done"
			end, function(e) return e end, 1)
			coroutine.yield(tostring(ok) .. ":" .. a .. ":" .. b)
		end)
		assert.are.equal("out1", co())
		assert.are.equal("true:back:done", co("back"))
	end)

	it("hands the handler the error with the traceback and the error values", function()
		local co = coroutine.wrap(function()
			return util.coxpcall(function() error({ code = 7 }) end, function(e, v) return e, v end)
		end)
		local ok, e, v = co()
		assert.is_false(ok)
		assert.are.equal(7, e.code) -- not a string: unchanged
		assert.are.equal(e, v)
		co = coroutine.wrap(function()
			return util.copcall(function() error("boom", 0) end)
		end)
		ok, e = co()
		assert.is_false(ok)
		assert.matches("^boom\nstack traceback:", e)
	end)

	it("is a plain protected call outside coroutines, also of native functions", function()
		assert.are.same({ false, "x" }, { util.copcall(error, "x", 0) })
		assert.are.same({ true, 3 }, { util.copcall(math.max, 1, 3) })
		local co = coroutine.wrap(function() return util.copcall(math.max, 2, 9) end)
		assert.are.same({ true, 9 }, { co() })
	end)
end)

describe("string helpers", function()
	-- string, separator, max, pattern flag, result
	local splits = {
		{ "a,b,c", ",", nil, nil, { "a", "b", "c" } },
		{ "a,b,c", ",", 1, nil, { "a", "b,c" } },
		{ "", ",", nil, nil, { "" } },
		{ "a,,b,", ",", nil, nil, { "a", "", "b", "" } },
		{ "l1\nl2", nil, nil, nil, { "l1", "l2" } },
		{ "a1b22c", "%d+", nil, true, { "a", "b", "c" } },
		{ "a.b", ".", nil, nil, { "a", "b" } },
	}
	for _, c in ipairs(splits) do
		it("splits " .. ("%q"):format(c[1]), function()
			assert.are.same(c[5], util.split(c[1], c[2], c[3], c[4]))
		end)
	end
	it("gives nil for an empty separator and the string for max 0", function()
		assert.is_nil(util.split("abc", ""))
		assert.are.equal("a,b", util.split("a,b", ",", 0))
		assert.are.same({ "x", "y" }, ("x y"):split(" "))
	end)

	it("quotes for the shell", function()
		assert.are.equal("'it'\\''s'", util.shellquote("it's"))
		assert.are.equal("''", util.shellquote(nil))
		assert.are.equal("\\-rf'\\''", util.shellstartsqescape("-rf'"))
		assert.are.equal("-x", util.shellsqescape("-x"))
		-- the quoted word comes out of a shell unchanged
		for _, v in ipairs({ "it's", "$(id)", "`x`", "a\nb", "'''", "\\" }) do
			assert.are.equal(v, util.exec("printf %s " .. util.shellquote(v)))
		end
	end)

	-- text, value
	local units = {
		{ "1h30min", 5400 }, { "2kib", 2000 }, { "2gb", 2147483648 }, { "3mins", 3 * 2678400 },
		{ "1y", 31622400 }, { "2W", 1209600 }, { "1.5kb", 1536 }, { "42", 42 }, { "1mib 1MB", 2048576 },
	}
	for _, c in ipairs(units) do
		it("parses units of " .. c[1], function()
			assert.are.equal(c[2], util.parse_units(c[1]))
			assert.are.equal(c[2], c[1]:parse_units())
		end)
	end

	it("trims, counts matches and iterates words", function()
		assert.are.equal("a b", ("  a b \n"):trim())
		assert.are.equal(3, ("a1b2c3"):cmatch("%d"))
		local words = {}
		for w in util.imatch(" x  y\tz ") do words[#words + 1] = w end
		assert.are.same({ "x", "y", "z" }, words)
		local one = {}
		for w in util.imatch(5) do one[#one + 1] = w end
		assert.are.same({ "5" }, one)
		for _ in util.imatch(nil) do error("nothing expected") end
	end)

	it("percent-encodes and decodes", function()
		assert.are.equal("a%20b%26c%2F", util.urlencode("a b&c/"))
		assert.are.equal("plain", util.urlencode("plain"))
		assert.are.equal("12", util.urlencode(12))
		assert.is_nil(util.urlencode(nil))
		assert.are.equal("a b c", util.urldecode("a+b%20c", true))
		assert.are.equal("a+b c", util.urldecode("a+b%20c"))
		assert.are.equal("abc", util.urldecode("abc"))
	end)
end)

describe("table helpers", function()
	it("appends, combines, finds, copies and sorts", function()
		assert.are.same({ 1, 2, 3, 4 }, util.append({ 1 }, { 2, 3 }, 4))
		assert.are.same({ 1, 2, 3 }, util.combine({ 1 }, 2, { 3 }))
		assert.are.equal("k", util.contains({ k = "v" }, "v"))
		assert.is_false(util.contains({ 1 }, 2))
		assert.are.same({ "a", "b", "c" }, util.keys({ c = 1, a = 2, b = 3 }))
		local mt = {}
		local orig = setmetatable({ t = { 1 } }, mt)
		local shallow, deep = util.clone(orig), util.clone(orig, true)
		assert.are.equal(mt, getmetatable(shallow))
		assert.are.equal(orig.t, shallow.t)
		assert.are_not.equal(orig.t, deep.t)
		assert.are.same(orig.t, deep.t)
		local t = {}
		util.update(t, { a = 1 })
		assert.are.equal(1, t.a)
	end)
	it("iterates in key, value and custom order with positions", function()
		local data = { b = 1, a = 3, c = 2 }
		local function collect(it)
			local out = {}
			for k, v, i in it do out[#out + 1] = k .. v .. i end
			return table.concat(out, " ")
		end
		assert.are.equal("a31 b12 c23", collect(util.kspairs(data)))
		assert.are.equal("b11 c22 a33", collect(util.vspairs(data)))
		assert.are.equal("c21 b12 a33", collect(util.spairs(data, function(x, y) return x > y end)))
	end)
end)

describe("the serialiser", function()
	it("writes the forms given", function()
		assert.are.equal("{ 1, 2, [10] = 3 }", util.serialize_data({ 1, 2, [10] = 3 }))
		assert.are.equal("{ 1, nil, 3 }", util.serialize_data({ 1, nil, 3 }))
		assert.are.equal('"a\\\nb"', util.serialize_data("a\nb"))
		assert.are.equal("nil", util.serialize_data(nil))
		assert.are.equal("true", util.serialize_data(true))
		assert.are.equal('"[unhandled data type:thread]"', util.serialize_data(coroutine.create(function() end)))
	end)
	it("round-trips nested data, numbers and functions", function()
		local v = { 1.25, 1 / 3, "q\"\0x", { x = { y = false } }, [-1] = "neg", n = 2 ^ 53 }
		local back = util.restore_data(util.serialize_data(v))
		assert.are.same(v, back)
		local f = util.restore_data(util.serialize_data(function(a) return a * 2 end))
		assert.are.equal(42, f(21))
	end)
	it("refuses cycles", function()
		local t = {}
		t.self = t
		assert.has_error(function() util.serialize_data(t) end, "Recursion detected.")
	end)
	it("dumps values as byte code and strips it", function()
		local code = util.get_bytecode({ a = 1 })
		assert.are.same({ a = 1 }, loadstring(code)())
		local function f(alpha, beta)
			local gamma = alpha + beta
			return gamma, { alpha, function() return beta end }
		end
		local full = util.get_bytecode(f)
		local stripped = util.strip_bytecode(full)
		assert.is_true(#stripped < #full)
		assert.is_nil(stripped:find("gamma", 1, true))
		assert.is_nil(stripped:find("util_spec", 1, true))
		local g = loadstring(stripped)
		local r, t = g(1, 2)
		assert.are.equal(3, r)
		assert.are.equal(2, t[2]())
		assert.are.equal("=?", debug.getinfo(g, "S").source)
		assert.are.equal(util.bigendian(), string.byte(full, 7) == 0)
	end)
	it("strips a big-endian image with 4-byte sizes, as the device's Lua writes it", function()
		local function be32(v)
			return string.char(math.floor(v / 16777216) % 256, math.floor(v / 65536) % 256,
				math.floor(v / 256) % 256, v % 256)
		end
		-- signature, version 5.1, format 0, big-endian, int 4, size_t 4,
		-- instruction 4, number 8, floating point
		local header = "\27Lua\81\0\0\4\4\4\8\0"
		local function image(source, lines, locals)
			return header .. source ..
				be32(0) .. be32(0) .. "\0\0\2\2" .. -- lines 0-0, no upvalues or parameters, vararg, stack 2
				be32(1) .. be32(0x0080001E) .. -- RETURN 0 1
				be32(1) .. "\3" .. ("\64\9\33\251\84\68\45\24") .. -- one number constant
				be32(0) .. -- no functions inside
				lines .. locals .. be32(0) -- no upvalue names
		end
		local full = image(be32(6) .. "=test\0", be32(1) .. be32(7),
			be32(1) .. be32(2) .. "x\0" .. be32(0) .. be32(1))
		local stripped = image(be32(0), be32(0), be32(0))
		assert.are.equal(stripped, util.strip_bytecode(full))
		assert.has_error(function() util.strip_bytecode("not byte code") end)
		assert.has_error(function() util.strip_bytecode(full:sub(1, 40)) end)
	end)

	it("prints JSON", function()
		assert.are.equal('{"a":[1,2]}', util.serialize_json({ a = { 1, 2 } }))
		local got
		util.serialize_json({ 1 }, function(s) got = s end)
		assert.are.equal("[1]", got)
	end)
end)

describe("commands", function()
	it("returns output, lines and an iterator", function()
		assert.are.equal("a\nb\n", util.exec("printf 'a\\nb\\n'"))
		assert.are.same({ "a", "b" }, util.execl("printf 'a\\nb'"))
		local n = 0
		for _ in util.execi("seq 3") do n = n + 1 end
		assert.are.equal(3, n)
	end)
	it("finds the library directory and checks linked libraries", function()
		assert.matches("/usr/lib/lua/rore$", util.libpath())
		assert.is_true(util.checklib("/bin/ls", "libc%.so"))
		assert.is_false(util.checklib("/bin/ls", "libnothere"))
		assert.is_false(util.checklib("/no/such/file", "libc"))
		-- a path that looks like an option reaches ldd as a path
		assert.is_false(util.checklib("-v", "libc"))
	end)
	it("raises when the bus cannot be reached", function()
		assert.has_error(function() util.cbus("x", "y", {}, "/nonexistent/cbus.sock", 1) end,
			"Unable to establish cbus connection")
	end)
end)
