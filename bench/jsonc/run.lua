-- rore.jsonc against lua-cjson: parse and print of one ~1 MiB document.
--   LUA_CPATH="build/root/usr/lib/lua/?.so;;" lua5.1 bench/jsonc/run.lua [rounds]
-- (bench/jsonc/run wraps this for a build directory.)
local jsonc = require "rore.jsonc"
local cjson = require "cjson"

local rounds = tonumber(arg[1]) or 20

-- A document shaped like the web runtime's bus replies: arrays of records
-- with strings, integers, floats, booleans and nested objects.
local function make_doc()
	local items = {}
	local i = 0
	local size = 0
	while size < 1024 * 1024 do
		i = i + 1
		local rec = {
			name = "interface" .. i,
			up = (i % 3) ~= 0,
			mtu = 1500 + i % 7,
			rx_bytes = i * 1234567,
			load = i / 7,
			ipv4 = { { address = "192.168." .. (i % 256) .. "." .. (i % 250 + 1), mask = 24 } },
			ipv6 = { { address = string.format("fd00:%x::%x", i, i * 3), mask = 64 } },
			dns = { "192.0.2.1", "2001:db8::53" },
			note = "caf\195\169 \"quoted\" \\ text\t" .. string.rep("x", i % 40),
		}
		items[i] = rec
		size = size + #cjson.encode(rec) + 1
	end
	return { results = items, count = i }
end

local doc = make_doc()
local text = cjson.encode(doc)

-- Two measures, in ms per call:
--   call: median of single calls, the collector run (untimed) before each;
--   total: rounds calls back to back plus the full collection of what they
--          left behind, divided by rounds (what a request really pays).
local function time(f)
	local t = {}
	for i = 1, rounds do
		collectgarbage("collect")
		local t0 = os.clock()
		f()
		t[i] = (os.clock() - t0) * 1000
	end
	table.sort(t)
	collectgarbage("collect")
	local t0 = os.clock()
	for _ = 1, rounds do
		f()
	end
	collectgarbage("collect")
	return t[math.floor((rounds + 1) / 2)], (os.clock() - t0) * 1000 / rounds
end

-- Both libraries must agree on the result before their speed is compared.
assert(#jsonc.parse(text).results == doc.count)
assert(#cjson.decode(jsonc.stringify(doc)).results == doc.count)

local function row(name, ours, theirs)
	local oc, ot = time(ours)
	local tc, tt = time(theirs)
	io.write(string.format("%-6s call:  rore.jsonc %7.2f  lua-cjson %7.2f  ratio %.2f\n", name, oc, tc, oc / tc))
	io.write(string.format("%-6s total: rore.jsonc %7.2f  lua-cjson %7.2f  ratio %.2f\n", name, ot, tt, ot / tt))
end

io.write(string.format("document: %d bytes, %d records, %d rounds (ms per call)\n", #text, doc.count, rounds))
row("parse", function() jsonc.parse(text) end, function() cjson.decode(text) end)
row("print", function() jsonc.stringify(doc) end, function() cjson.encode(doc) end)
