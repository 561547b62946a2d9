-- rore.ip prefix arithmetic against Python's ipaddress over generated cases
-- (ipaddress_oracle.py computes the expected values).
local ip = require "rore.ip"

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."

local function oracle(seed, count)
	local p = assert(io.popen(("/usr/bin/python3 %s/ipaddress_oracle.py %d %d"):format(here, seed, count)))
	local rows = {}
	for line in p:lines() do
		local f = {}
		for field in (line .. "\t"):gmatch("([^\t]*)\t") do
			f[#f + 1] = field
		end
		rows[#rows + 1] = f
	end
	assert(p:close() ~= false)
	assert(#rows == count, "oracle produced " .. #rows .. " rows")
	return rows
end

local function text(v)
	if v == nil then return "-" end
	return tostring(v)
end

local function flag(v)
	return v and "1" or "0"
end

describe("rore.ip against Python ipaddress", function()
	for _, seed in ipairs { 1, 2, 3 } do
		it("agrees on 2000 generated cases, seed " .. seed, function()
			local failures = {}
			for _, f in ipairs(oracle(seed, 2000)) do
				local a, b = ip.new(f[1]), ip.new(f[2])
				assert(a and b, "unreadable case " .. f[1] .. " " .. f[2])
				local cmp = a:lower(b) and "-1" or a:equal(b) and "0" or "1"
				local sum, sum_ok = a:add(b), ip.new(f[1]):add(b, true)
				local diff, diff_ok = a:sub(b), ip.new(f[1]):sub(b, true)
				local link = a:is4() and a:is4linklocal() or a:is6linklocal()
				local got = {
					f[1], f[2],
					text(a:host()), text(a:network()), text(a:is4() and a:broadcast() or a:maxhost()),
					text(a:mask()), text(a:minhost()), text(a:maxhost()),
					flag(a:contains(b)), cmp,
					text(sum:host()), flag(sum_ok), text(diff:host()), flag(diff_ok),
					flag(link), flag(a:is4rfc1918()), text(a:mapped4()),
				}
				for i = 3, #f do
					if got[i] ~= f[i] then
						failures[#failures + 1] = ("%s %s field %d: got %s, want %s"):format(f[1], f[2], i, got[i], f[i])
					end
				end
			end
			assert.are.same({}, { unpack(failures, 1, math.min(#failures, 20)) })
		end)
	end
end)
