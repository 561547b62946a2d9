-- rore.jsonc on input meant to break it: every answer must be a value or
-- nil and a message, never a crash.
local json = require "rore.jsonc"

local sample = '{"name":"lan","up":true,"mtu":1500,"addrs":[{"ip":"192.168.1.1","mask":24},' ..
	'{"ip":"fd00::1","mask":64}],"note":"caf\\u00e9 \\"x\\"","load":[0.25,1e-3,-7],"none":null}'

-- Deterministic bytes without touching math.random's state.
local function lcg(seed)
	local s = seed
	return function(n)
		s = (s * 1103515245 + 12345) % 2147483648
		return s % n
	end
end

local function parses_or_fails(text)
	local ok, v, msg = pcall(json.parse, text)
	assert(ok, "raised: " .. tostring(v))
	if v == nil then
		assert(msg == nil or type(msg) == "string")
	end
	return v, msg
end

describe("rore.jsonc hostile input", function()
	it("reports the end of data for every truncation of a document", function()
		assert.is_table(json.parse(sample))
		for n = 1, #sample - 1 do
			local v, msg = parses_or_fails(sample:sub(1, n))
			assert.is_nil(v)
			assert.are.equal("unexpected end of data", msg, "at " .. n)
		end
	end)

	it("reads the same value when fed in chunks of every size", function()
		local want = json.parse(sample)
		for size = 1, 40 do
			local p = json.new()
			local done
			for i = 1, #sample, size do
				done = p:parse(sample:sub(i, i + size - 1))
			end
			assert.is_true(done)
			assert.are.same(want, p:get())
		end
	end)

	it("refuses deep nesting", function()
		local deep = { string.rep("[", 100000), string.rep('{"a":', 100000), string.rep("[", 65) .. string.rep("]", 65) }
		for _, text in ipairs(deep) do
			local v, msg = parses_or_fails(text)
			assert.is_nil(v)
			assert.are.equal("nesting too deep", msg)
		end
		local ok = string.rep("[", 20) .. "1" .. string.rep("]", 20)
		assert.are.equal(ok, json.stringify(json.parse(ok)))
	end)

	-- text, expected value, expected message
	local nuls = {
		{ '{"a":1}\0garbage', { a = 1 } },
		{ "[1,\0 2]", nil, "unexpected end of data" },
		{ '"a\0b"', nil, "unexpected end of data" },
		{ "\0", nil, "unexpected end of data" },
		{ '"a\\u0000b"', "a\0b" },
	}
	for i, c in ipairs(nuls) do
		it("treats NUL bytes soundly, case " .. i, function()
			local v, msg = parses_or_fails(c[1])
			assert.are.same(c[2], v)
			assert.are.equal(c[3], msg)
		end)
	end

	it("passes bytes that are not UTF-8 through unchanged", function()
		for _, s in ipairs { "\255\254", "\192\128", "\237\160\128", "a\128b", "\244\144\128\128" } do
			local text = json.stringify(s)
			assert.are.equal('"' .. s .. '"', text)
			assert.are.equal(s, json.parse(text))
		end
	end)

	it("reads a lone surrogate escape as some string", function()
		assert.is_string(json.parse('"\\ud800"'))
		assert.is_string(json.parse('"\\udc00x"'))
	end)

	-- numbers beyond what a Lua number or json-c holds
	local numbers = {
		{ "1e400", function(v) return v == math.huge end },
		{ "-1e400", function(v) return v == -math.huge end },
		{ "1e-400", function(v) return v == 0 end },
		{ "99999999999999999999999", function(v) return v >= 2 ^ 63 end },
		{ "-99999999999999999999999", function(v) return v <= -2 ^ 63 end },
		{ "123456789012345678901234567890e10", function(v) return v > 1e39 end },
		{ "[" .. string.rep("9", 5000) .. "]", function(v) return type(v[1]) == "number" end },
		{ "NaN", function(v) return v ~= v end },
		{ "-Infinity", function(v) return v == -math.huge end },
	}
	for _, c in ipairs(numbers) do
		it("reads the out-of-range number " .. c[1]:sub(1, 40), function()
			local v = parses_or_fails(c[1])
			assert.is_true(c[2](v))
		end)
	end

	it("prints numbers of every range without undefined conversions", function()
		local extremes = { 2 ^ 63, -2 ^ 63, 2 ^ 64, -2 ^ 64, 1e308, -1e308, 2 ^ 1023 * 1.5, 5e-324, 0 / 0, 1 / 0, -1 / 0 }
		for _, n in ipairs(extremes) do
			assert.is_string(json.stringify(n))
			assert.is_string(json.stringify({ n, { x = n } }))
		end
	end)

	it("survives random garbage and random mutations of a document", function()
		local rnd = lcg(12345)
		local pieces = { "{", "}", "[", "]", ",", ":", '"', "\\", "\\u", "d8", "00", "1", "-", ".", "e",
			"true", "null", " ", "\0", "\255" }
		for _ = 1, 3000 do
			local parts = {}
			for i = 1, rnd(40) do
				parts[i] = pieces[rnd(#pieces) + 1]
			end
			parses_or_fails(table.concat(parts))
			local pos = rnd(#sample) + 1
			parses_or_fails(sample:sub(1, pos - 1) .. string.char(rnd(256)) .. sample:sub(pos + 1))
		end
	end)

	it("keeps a parser usable after a hostile chunk", function()
		local p = json.new()
		local r = p:parse(string.rep("[", 1000))
		assert.is_nil(r)
		assert.is_true(p:parse("[1]"))
		assert.are.same({ 1 }, p:get())
	end)
end)
