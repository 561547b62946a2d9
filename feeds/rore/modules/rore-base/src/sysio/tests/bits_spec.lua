-- sysio.bit against plain arithmetic, sysio.bin against Python's binascii.
local sysio = require "sysio"
local H = dofile("tests/helper.lua")

local bit, bin = sysio.bit, sysio.bin
local C = sysio.const
local PY = "/usr/bin/python3"

local seed = tonumber(os.getenv("SYSIO_SEED") or "") or os.time()
math.randomseed(seed)
print("sysio bits_spec seed " .. seed)

local TWO52 = 2 ^ 52
local floor = math.floor

local function random52()
	return math.random(0, 2 ^ 26 - 1) * 2 ^ 26 + math.random(0, 2 ^ 26 - 1)
end

-- Bitwise reference by digit arithmetic: f gets the two bits, 0 or 1.
local function ref(a, b, f)
	local r, place = 0, 1
	for _ = 1, 52 do
		local x, y = a % 2, b % 2
		r = r + f(x, y) * place
		a, b, place = floor(a / 2), floor(b / 2), place * 2
	end
	return r
end
local function ref_and(a, b) return ref(a, b, function(x, y) return x * y end) end
local function ref_or(a, b) return ref(a, b, function(x, y) return (x + y > 0) and 1 or 0 end) end
local function ref_xor(a, b) return ref(a, b, function(x, y) return (x + y) % 2 end) end

describe("sysio.bit", function()
	it("has the documented width", function()
		assert.equals(52, bit.bits)
		assert.equals(4503599627370495, bit.max)
		assert.equals(TWO52 - 1, bit.max)
	end)

	it("matches arithmetic on random values", function()
		for _ = 1, 300 do
			local a, b, c = random52(), random52(), random52()
			assert.equals(ref_and(a, b), bit.band(a, b))
			assert.equals(ref_or(a, b), bit.bor(a, b))
			assert.equals(ref_or(a, b), bit.set(a, b))
			assert.equals(ref_xor(a, b), bit.bxor(a, b))
			assert.equals(ref_and(ref_and(a, b), c), bit.band(a, b, c))
			assert.equals(ref_or(ref_or(a, b), c), bit.bor(a, b, c))
			assert.equals(ref_xor(ref_xor(a, b), c), bit.bxor(a, b, c))
			assert.equals(a - ref_and(a, ref_or(b, c)), bit.unset(a, b, c))
			assert.equals(TWO52 - 1 - a, bit.bnot(a))
			assert.equals(ref_and(a, b) == b, bit.check(a, b))
			local n = math.random(0, 60)
			assert.equals(floor(a / 2 ^ n), bit.rshift(a, n))
			assert.equals(floor(a / 2 ^ n), bit.arshift(a, n))
			local small = floor(a / 2 ^ n)
			assert.equals(small * 2 ^ n, bit.lshift(small, n))
			local d1, d2 = math.random(1, 1000), math.random(1, 2 ^ 20)
			assert.equals(floor(floor(a / d1) / d2), bit.div(a, d1, d2))
			assert.equals(floor(a + 0.75), bit.cast(a + 0.75))
			assert.equals(a, bit.tobit(a))
		end
	end)

	local cases = {
		{"check (7, 5)", function() return bit.check(7, 5) end, true},
		{"check (5, 7)", function() return bit.check(5, 7) end, false},
		{"lshift (1, 51)", function() return bit.lshift(1, 51) end, 2 ^ 51},
		{"lshift (0, 60)", function() return bit.lshift(0, 60) end, 0},
		{"rshift (1, 64)", function() return bit.rshift(1, 64) end, 0},
		{"arshift (-8, 1)", function() return bit.arshift(-8, 1) end, -4},
		{"arshift (-1, 70)", function() return bit.arshift(-1, 70) end, -1},
		{"bnot (0)", function() return bit.bnot(0) end, TWO52 - 1},
		{"bnot (max)", function() return bit.bnot(bit.max) end, 0},
		{"bswap (0x12345678)", function() return bit.bswap(0x12345678) end, 0x78563412},
		{"bswap (1)", function() return bit.bswap(1) end, 0x01000000},
		{"unset (15, 1, 4)", function() return bit.unset(15, 1, 4) end, 10},
		{"div (100, 3)", function() return bit.div(100, 3) end, 33},
		{"cast (3.9)", function() return bit.cast(3.9) end, 3},
	}
	for _, c in ipairs(cases) do
		it(c[1], function() assert.equals(c[3], c[2]()) end)
	end

	local raising = {
		{"lshift (1, 52)", function() bit.lshift(1, 52) end, "arithmetic overflow"},
		{"lshift (2^51, 1)", function() bit.lshift(2 ^ 51, 1) end, "arithmetic overflow"},
		{"lshift (3, 51)", function() bit.lshift(3, 51) end, "arithmetic overflow"},
		{"div by zero", function() bit.div(5, 0) end, "division by zero"},
		{"band of one value", function() bit.band(5) end, "bad argument #2"},
		{"band of a string", function() bit.band(5, "x") end, "bad argument #2"},
		{"negative shift", function() bit.rshift(5, -1) end, "invalid shift count"},
		{"shift by NaN", function() bit.lshift(5, 0 / 0) end, "invalid shift count"},
	}
	for _, c in ipairs(raising) do
		it("raises for " .. c[1], function()
			assert.error_matches(c[2], c[3], 1, true)
		end)
	end
end)

local function tohex(s)
	return (s:gsub(".", function(c) return ("%02x"):format(c:byte()) end))
end

local function fromhex(h)
	return (h:gsub("..", function(x) return string.char(tonumber(x, 16)) end))
end

-- Runs a Python filter over lines and returns its output lines.
local function python(dir, script, lines)
	H.write(dir .. "/in.txt", table.concat(lines, "\n") .. "\n")
	H.write(dir .. "/filter.py", script)
	local out = H.shell(("%s %s/filter.py < %s/in.txt"):format(PY, dir, dir))
	local result = {}
	for line in out:gmatch("([^\n]*)\n") do result[#result + 1] = line end
	assert.equals(#lines, #result)
	return result
end

local function signed32(u)
	return u >= 2 ^ 31 and u - 2 ^ 32 or u
end

describe("sysio.bin", function()
	local dir
	before_each(function() dir = H.tempdir() end)
	after_each(function() H.rmtree(dir) end)

	local fixed = {
		{"crc32 of 123456789", function() return bin.crc32("123456789") end, -873187034},
		{"crc32 of nothing", function() return bin.crc32("") end, 0},
		{"chained crc32", function() return bin.crc32("56789", bin.crc32("1234")) end, -873187034},
		{"b64decode YWJj", function() return bin.b64decode("YWJj") end, "abc"},
		{"b64encode abc", function() return bin.b64encode("abc") end, "YWJj"},
		{"b64encode ab", function() return bin.b64encode("ab") end, "YWI="},
		{"b64encode a", function() return bin.b64encode("a") end, "YQ=="},
		{"hexlify", function() return bin.hexlify("\0\255\16A") end, "00ff1041"},
		{"unhexlify mixed case", function() return bin.unhexlify("00fF1041") end, "\0\255\16A"},
	}
	for _, c in ipairs(fixed) do
		it(c[1], function() assert.equals(c[3], c[2]()) end)
	end

	for _, name in ipairs({"hexlify", "unhexlify", "b64encode", "b64decode"}) do
		it(name .. " returns empty input as it is", function()
			assert.equals("", bin[name](""))
		end)
	end

	local invalid = {
		{"b64decode", "YWJ"}, {"b64decode", "YW=j"}, {"b64decode", "Y==="}, {"b64decode", "===="},
		{"b64decode", "YQ==YQ=="}, {"b64decode", "YW J"}, {"b64decode", "YWJj\n"},
		{"unhexlify", "6"}, {"unhexlify", "6g"}, {"unhexlify", "0x"}, {"unhexlify", "12 4"},
	}
	for _, c in ipairs(invalid) do
		it(("%s refuses %q"):format(c[1], c[2]), function()
			local r, code, msg = bin[c[1]](c[2])
			assert.is_nil(r)
			assert.equals(C.EINVAL, code)
			assert.is_string(msg)
		end)
	end

	it("encodes random data like binascii", function()
		local inputs, lines = {}, {}
		for i = 1, 400 do
			local n = i <= 8 and i - 1 or math.random(0, 700)
			inputs[i] = H.random_bytes(n)
			lines[i] = tohex(inputs[i])
		end
		inputs[#inputs + 1] = H.random_bytes(100000)
		lines[#lines + 1] = tohex(inputs[#inputs])
		local out = python(dir, [[
import binascii, sys
for line in sys.stdin:
    data = binascii.unhexlify(line.strip())
    print(binascii.hexlify(data).decode(), binascii.b2a_base64(data, newline=False).decode() or "-",
          binascii.crc32(data), binascii.crc32(data, 0xdeadbeef))
]], lines)
		for i, data in ipairs(inputs) do
			local hex, b64, crc, crc2 = out[i]:match("^(%S*) (%S+) (%d+) (%d+)$")
			if b64 == "-" then b64 = "" end
			assert.equals(hex, bin.hexlify(data))
			assert.equals(data, bin.unhexlify(hex:upper()))
			assert.equals(b64, bin.b64encode(data))
			assert.equals(data, bin.b64decode(b64))
			assert.equals(signed32(tonumber(crc)), bin.crc32(data))
			assert.equals(signed32(tonumber(crc2)), bin.crc32(data, 0xdeadbeef))
			assert.equals(signed32(tonumber(crc2)), bin.crc32(data, signed32(0xdeadbeef)))
		end
	end)

	it("accepts and refuses base64 and hex text like binascii's strict mode", function()
		local b64chars = "ABCxyz09+/===!- "
		local hexchars = "0123456789abcdefABCDEFgx "
		local function random_text(chars, n)
			local t = {}
			for k = 1, n do
				local p = math.random(1, #chars)
				t[k] = chars:sub(p, p)
			end
			return table.concat(t)
		end
		local cases, lines = {}, {}
		for i = 1, 600 do
			local kind = i % 2 == 0 and "b64" or "hex"
			local n = math.random(1, 5) * (kind == "b64" and 4 or 2) - (math.random(1, 5) == 1 and 1 or 0)
			local text = random_text(kind == "b64" and b64chars or hexchars, n)
			-- Mostly valid characters, so that acceptance is exercised too.
			if math.random(1, 2) == 1 then
				text = text:gsub("[!%- gx]", "A")
				if kind == "b64" then
					text = text:gsub("=+(.)", "%1") -- keep padding at the end only
				end
			end
			cases[i] = {kind, text}
			lines[i] = kind .. " " .. tohex(text)
		end
		local out = python(dir, [[
import binascii, sys
for line in sys.stdin:
    kind, _, hx = line.strip().partition(" ")
    text = binascii.unhexlify(hx)
    try:
        if kind == "b64":
            res = binascii.a2b_base64(text, strict_mode=True)
        else:
            res = binascii.unhexlify(text)
        print("OK", binascii.hexlify(res).decode())
    except (binascii.Error, ValueError):
        print("ERR")
]], lines)
		local accepted = 0
		for i, c in ipairs(cases) do
			local fn = c[1] == "b64" and bin.b64decode or bin.unhexlify
			local r, code = fn(c[2])
			-- binascii lets a stray "=" after a full group pass; a length
			-- that is no multiple of 4 is always refused here.
			if out[i] == "ERR" or (c[1] == "b64" and #c[2] % 4 ~= 0) then
				assert.is_nil(r, ("%s %q"):format(c[1], c[2]))
				assert.equals(C.EINVAL, code)
			else
				accepted = accepted + 1
				assert.equals(fromhex(out[i]:match("^OK (%x*)$")), r, ("%s %q"):format(c[1], c[2]))
			end
		end
		assert.is_true(accepted > 50)
	end)
end)
