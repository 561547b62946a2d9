-- rore.jsonc through require, as the web runtime loads it.
local json = require "rore.jsonc"
local ltn12 = require "ltn12"

describe("rore.jsonc.stringify", function()
	local shared = { 1 }
	local cycle = { name = "x" }
	cycle.self = cycle
	local list_cycle = { 1 }
	list_cycle[2] = list_cycle
	-- value, expected text
	local cases = {
		{ {}, "[]" },
		{ { 1, nil, 3 }, "[1,null,3]" },
		{ { [3] = "c" }, '[null,null,"c"]' },
		{ { a = 1 }, '{"a":1}' },
		{ { [1.5] = 1 }, '{"1.5":1}' },
		{ { [-1] = 1 }, '{"-1":1}' },
		{ { [0] = 1 }, '{"0":1}' },
		{ { [1 / 0] = 1 }, '{"inf":1}' },
		{ { [true] = 1, a = 2 }, '{"a":2}' },
		{ { [{}] = 1 }, "{}" },
		{ { f = print }, '{"f":null}' },
		{ { a = { b = { 1, "x" } } }, '{"a":{"b":[1,"x"]}}' },
		{ { shared, shared }, "[[1],[1]]" },
		{ cycle, '{"name":"x","self":null}' },
		{ list_cycle, "[1,null]" },
		{ "a/b", '"a\\/b"' },
		{ "a\0b", '"a\\u0000b"' },
		{ '\n\t\r\b\f"\\', '"\\n\\t\\r\\b\\f\\"\\\\"' },
		{ "\1\31", '"\\u0001\\u001f"' },
		{ "caf\195\169", '"caf\195\169"' },
		{ "", '""' },
		{ 1, "1" },
		{ -0.0, "0" },
		{ 1.5, "1.5" },
		{ 0.1, "0.10000000000000001" },
		{ -3, "-3" },
		{ 2 ^ 53, "9007199254740992" },
		{ 2 ^ 63 - 1024, "9223372036854774784" },
		{ -2 ^ 63, "-9223372036854775808" },
		{ 2 ^ 63, "9.2233720368547758e+18" },
		{ -2 ^ 63 - 2048, "-9.2233720368547779e+18" },
		{ 1e300, "1.0000000000000001e+300" },
		-- JSON has no infinities: null, as the bus bridge writes them
		{ 1 / 0, "null" },
		{ -1 / 0, "null" },
		{ { 1 / 0, x = nil }, "[null]" },
		{ { a = -1 / 0 }, '{"a":null}' },
		{ true, "true" },
		{ false, "false" },
		{ nil, "null" },
		{ print, "null" },
		{ coroutine.create(function() end), "null" },
		{ io.stdout, "null" },
	}
	for i, c in ipairs(cases) do
		it(("case %d gives %s"):format(i, c[2]), function()
			assert.are.equal(c[2], json.stringify(c[1]))
		end)
	end

	it("prints NaN as null", function()
		assert.are.equal("null", json.stringify(0 / 0))
		assert.are.equal("[1,null]", json.stringify({ 1, 0 / 0 }))
	end)

	it("prints a parsed number beyond a double's range as null", function()
		assert.are.equal("[null]", json.stringify(json.parse("[1e309]")))
	end)

	it("prints mixed keys as an object", function()
		local t = json.parse(json.stringify { 1, 2, x = 3 })
		assert.are.same({ ["1"] = 1, ["2"] = 2, x = 3 }, t)
	end)

	it("indents with the pretty flag", function()
		assert.are.equal('{\n  "a": [\n    1,\n    null,\n    2\n  ]\n}', json.stringify({ a = { 1, [3] = 2 } }, true))
		assert.are.equal('[1,2]', json.stringify({ 1, 2 }, false))
	end)

	it("refuses tables nested too deeply instead of overflowing the C stack", function()
		local t = {}
		local top = t
		for _ = 1, 100000 do
			local n = {}
			t[1] = n
			t = n
		end
		assert.has_error(function() json.stringify(top) end, "nesting too deep")
	end)

	it("writes exactly the nesting it can read back", function()
		local function chain(n)
			local top = {}
			local t = top
			for _ = 2, n do
				t[1] = {}
				t = t[1]
			end
			return top
		end
		local text = json.stringify(chain(64))
		assert.are.equal(string.rep("[", 64) .. string.rep("]", 64), text)
		assert.are.same(chain(64), json.parse(text))
		assert.has_error(function() json.stringify(chain(65)) end, "nesting too deep")
		local v, msg = json.parse(string.rep("[", 65) .. string.rep("]", 65))
		assert.is_nil(v)
		assert.are.equal("nesting too deep", msg)
	end)

	it("runs out of memory cleanly on absurdly sparse arrays", function()
		assert.has_error(function() json.stringify { [2 ^ 40] = 1 } end, "out of memory")
	end)
end)

describe("rore.jsonc.parse", function()
	-- text, expected value
	local cases = {
		{ '{"a":[1,2,{"b":null}]}', { a = { 1, 2, {} } } },
		{ "[1,null,3]", { 1, nil, 3 } },
		{ '"\\u00e9"', "\195\169" },
		{ '"\\ud83d\\ude00"', "\240\159\152\128" },
		{ '"a\\u0000b"', "a\0b" },
		{ '"\\/\\"\\\\\\b\\f\\n\\r\\t"', '/"\\\b\f\n\r\t' },
		{ "123", 123 },
		{ "-1.5e3", -1500 },
		{ " true ", true },
		{ "false", false },
		{ "[]", {} },
		{ "{}", {} },
		{ '{"1":"x"}', { ["1"] = "x" } },
		{ "9223372036854775807", 2 ^ 63 },
		{ "-9223372036854775808", -2 ^ 63 },
		{ "18446744073709551615", 2 ^ 64 },
		{ "9007199254740993", 2 ^ 53 },
		{ "1e400", 1 / 0 },
		{ "-1e400", -1 / 0 },
		{ '{"a":1} trailing text', { a = 1 } },
		{ "[1] [2]", { 1 } },
	}
	for _, c in ipairs(cases) do
		it("reads " .. c[1], function()
			assert.are.same(c[2], json.parse(c[1]))
		end)
	end

	it("returns a single nil for null", function()
		assert.are.equal(1, select("#", json.parse("null")))
		assert.is_nil(json.parse("null"))
	end)

	-- incomplete texts: nil and json-c's text for an unexpected end
	for _, text in ipairs { "{", "[1,2", '"abc', '{"a"', '{"a":', "", "   ", "tru", "-", "[{}" } do
		it(("reports the end of data in %q"):format(text), function()
			local v, msg = json.parse(text)
			assert.is_nil(v)
			assert.are.equal("unexpected end of data", msg)
		end)
	end

	for _, text in ipairs { "x", "{1:2}", '{"a" 1}', "[1 2]", "nul!", ".5", "}" } do
		it(("reports the error in %q"):format(text), function()
			local v, msg = json.parse(text)
			assert.is_nil(v)
			assert.is_string(msg)
			assert.are_not.equal("unexpected end of data", msg)
		end)
	end

	it("raises for a non-string argument", function()
		assert.has_error(function() json.parse({}) end)
	end)
end)

describe("rore.jsonc parser objects", function()
	it("reads a value in chunks", function()
		local p = json.new()
		assert.is_false(p:parse('{"a":'))
		assert.is_false(p:parse("[1,"))
		assert.is_true(p:parse("2]}"))
		assert.are.same({ a = { 1, 2 } }, p:get())
		assert.are.equal('{"a":[1,2]}', p:stringify())
		assert.are.equal('{"a":[1,2]}', tostring(p))
		assert.are.equal('{\n  "a": [\n    1,\n    2\n  ]\n}', p:stringify(true))
	end)

	it("starts over after a complete value and after an error", function()
		local p = json.new()
		assert.is_true(p:parse("[1]"))
		assert.is_true(p:parse("[2]"))
		assert.are.same({ 2 }, p:get())
		local ok, msg = p:parse("[x")
		assert.is_nil(ok)
		assert.is_string(msg)
		assert.are.same({ 2 }, p:get())   -- the last value stays
		assert.is_true(p:parse("[3]"))
		assert.are.same({ 3 }, p:get())
	end)

	it("holds nothing until a value is parsed or set", function()
		local p = json.new()
		assert.is_nil(p:get())
		assert.are.equal("null", p:stringify())
		p:set({ x = { true, false } })
		assert.are.same({ x = { true, false } }, p:get())
		assert.are.equal('{"x":[true,false]}', p:stringify())
		p:set(nil)
		assert.is_nil(p:get())
	end)

	it("keeps a set value independent of the table it came from", function()
		local p = json.new()
		do
			local t = { ["k" .. "ey"] = "v", [7] = 1 }
			p:set(t)
			t.key = nil
		end
		collectgarbage("collect")
		collectgarbage("collect")
		assert.are.same({ key = "v", ["7"] = 1 }, p:get())
	end)

	local function chunks(text, size)
		local i = 1
		return function()
			if i > #text then return nil end
			local c = text:sub(i, i + size - 1)
			i = i + size
			return c
		end
	end

	-- text, chunk size, pump result, error message, value
	local pumps = {
		{ '{"a":[1,2,3],"b":"x"}', 1, 1, nil, { a = { 1, 2, 3 }, b = "x" } },
		{ '{"a":[1,2,3],"b":"x"}', 5, 1, nil, { a = { 1, 2, 3 }, b = "x" } },
		{ '{"a":[1,2,3],"b":"x"}', 100, 1, nil, { a = { 1, 2, 3 }, b = "x" } },
		{ "  [true]  ", 3, 1, nil, { true } },
		{ "123", 1, 1, nil, 123 },
		{ '"str"', 2, 1, nil, "str" },
		{ '{"a":[1,2', 3, nil, "Incomplete JSON data" },
		{ "", 3, nil, "Incomplete JSON data" },
		{ "  ", 3, nil, "Incomplete JSON data" },
		{ '{"a" 1}', 2, nil, "object property name separator ':' expected" },
		{ "null", 1, 1, nil, nil },
		{ "null ", 100, 1, nil, nil },
		{ "  null", 3, 1, nil, nil },
		{ '{"a\\u0000b":1,"a":2}', 1, nil, "an object key holds a NUL character" },
		{ '{"a\\u0000b":1,"a":2}', 100, nil, "an object key holds a NUL character" },
		{ '{"x":"a\\u0000b"}', 3, 1, nil, { x = "a\0b" } },
	}
	for _, c in ipairs(pumps) do
		it(("pumps %q in chunks of %d"):format(c[1], c[2]), function()
			local p = json.new()
			local ok, err = ltn12.pump.all(chunks(c[1], c[2]), p:sink())
			assert.are.equal(c[3], ok)
			assert.are.equal(c[4], err)
			if ok then
				assert.are.same(c[5], p:get())
			end
		end)
	end

	it("reads a top-level null in one chunk or many", function()
		for _, chunks_of in ipairs({ { "null " }, { "nu", "ll", " " }, { " null\n" } }) do
			local p = json.new()
			p:set({ 1 })
			local done
			for _, c in ipairs(chunks_of) do
				done = p:parse(c)
			end
			assert.is_true(done)
			assert.is_nil(p:get())
			assert.are.equal("null", p:stringify())
		end
	end)

	it("refuses an object key holding a NUL, whole or split across chunks", function()
		local text = '{"a\\u0000b":1,"a":2}'
		local v, msg = json.parse(text)
		assert.is_nil(v)
		assert.are.equal("an object key holds a NUL character", msg)
		for cut = 1, #text - 1 do
			local p = json.new()
			local r, m = p:parse(text:sub(1, cut))
			if r == false then
				r, m = p:parse(text:sub(cut + 1))
			end
			assert.is_nil(r, "cut at " .. cut)
			assert.are.equal("an object key holds a NUL character", m)
			-- the parser starts over afterwards
			assert.is_true(p:parse('{"a":1}'))
		end
		-- an escaped backslash before "u0000" is no NUL
		assert.are.same({ ["a\\u0000"] = 1 }, json.parse('{"a\\\\u0000":1}'))
		-- a NUL in a value is kept: Lua strings hold it
		assert.are.same({ a = "x\0y" }, json.parse('{"a":"x\\u0000y"}'))
	end)

	it("sinks: complete, then refuse more data", function()
		local p = json.new()
		local sink = p:sink()
		assert.is_true(sink("[1,"))
		local r, msg = sink("2]")
		assert.is_nil(r)
		assert.is_nil(msg)
		r, msg = sink("[3]")
		assert.is_nil(r)
		assert.are.equal("Unexpected data after complete JSON object", msg)
		assert.is_true(sink(nil))
		assert.are.same({ 1, 2 }, p:get())
	end)

	it("sinks: an error stops the pump with json-c's message", function()
		local sink = json.new():sink()
		local r, msg = sink("[1,,")
		assert.is_nil(r)
		assert.is_string(msg)
	end)

	it("frees its tokener and value when collected", function()
		for _ = 1, 2000 do
			local p = json.new()
			p:parse(string.rep("[", 20))
			p:set({ string.rep("x", 1000) })
		end
		collectgarbage("collect")
		assert.is_true(collectgarbage("count") < 20000)
	end)
end)
