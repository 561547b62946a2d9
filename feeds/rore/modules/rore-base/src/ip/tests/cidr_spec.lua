-- rore.ip address objects, driven through require as the web runtime does.
local ip = require "rore.ip"

local function str(v)
	if v == nil then return nil end
	return tostring(v)
end

describe("rore.ip parsing and printing", function()
	-- constructor, input, expected text (nil: returns nothing)
	local cases = {
		{ "new", "192.168.1.5/24", "192.168.1.5/24" },
		{ "new", "192.168.1.5/32", "192.168.1.5" },
		{ "new", "10.0.0.1/0", "10.0.0.1/0" },
		{ "new", "10.0.0.1/255.255.0.0", "10.0.0.1/16" },
		{ "new", "10.0.0.1/255.0.255.0", "10.0.0.1/8" },   -- further bits ignored
		{ "new", "10.0.0.1/33", nil },
		{ "new", "10.0.0.1/", nil },
		{ "new", "10.0.0.1/x", nil },
		{ "new", "10.0.0.1/-1", nil },
		{ "new", "10.0.0.256", nil },
		{ "new", "10.0.0", nil },
		{ "new", "010.0.0.1", nil },
		{ "new", "", nil },
		{ "new", "2001:DB8::1", "2001:db8::1" },
		{ "new", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1" },
		{ "new", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1" },  -- one zero group stays
		{ "new", "0:0:0:0:0:0:0:0", "::" },
		{ "new", "1:0:0:0:0:0:0:0/16", "1::/16" },
		{ "new", "::ffff:10.1.2.3", "::ffff:10.1.2.3" },
		{ "new", "::ffff:a01:203/104", "::ffff:10.1.2.3/104" },
		{ "new", "2001:db8::/ffff:ffff::", "2001:db8::/32" },
		{ "new", "2001:db8::1/128", "2001:db8::1" },
		{ "new", "2001:db8::1/129", nil },
		{ "new", "2001:db8:::1", nil },
		{ "new", "aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF" },
		{ "new", "0:1:2:3:4:5", "00:01:02:03:04:05" },
		{ "new", "aa:bb:cc:dd:ee:ff/24", "AA:BB:CC:DD:EE:FF/24" },
		{ "new", "aa:bb:cc:dd:ee:ff/ff:ff:ff:ff:00:00", "AA:BB:CC:DD:EE:FF/32" },
		{ "new", "aa:bb-cc:dd:ee:ff", nil },
		{ "new", "aa:bb:cc:dd:ee:ff:00", nil },
		{ "new", "aa:bb:cc:dd:ee", nil },
		{ "new", "aaa:bb:cc:dd:ee:ff", nil },
		{ "new", "gg:bb:cc:dd:ee:ff", nil },
		{ "new", "fe80::1%lo", "fe80::1%lo" },
		{ "new", "fe80::1%lo/64", "fe80::1%lo/64" },
		{ "new", "febf::1%lo", "febf::1%lo" },
		{ "new", "fec0::1%lo", nil },
		{ "new", "2001:db8::1%lo", nil },
		{ "new", "10.0.0.1%lo", nil },
		{ "new", "fe80::1%no-such-if0", nil },
		{ "new", "fe80::1%", nil },
		{ "IPv4", "10.0.0.1", "10.0.0.1" },
		{ "IPv4", "fe80::1", nil },
		{ "IPv4", "aa:bb:cc:dd:ee:ff", nil },
		{ "IPv6", "10.0.0.1", nil },
		{ "IPv6", "::1", "::1" },
		{ "MAC", "::1", nil },
		{ "MAC", "AA:bb:CC:dd:EE:ff", "AA:BB:CC:DD:EE:FF" },
		-- a NUL byte is part of the text, not its end
		{ "new", "10.0.0.1\0junk", nil },
		{ "new", "2001:db8::1\0", nil },
		{ "new", "10.0.0.1/255.255.0.0\0x", nil },
		{ "new", "fe80::1%lo\0x", nil },
		{ "IPv4", "10.0.0.1\0", nil },
		-- only the first 93 characters count
		{ "new", "10.0.0.1/" .. string.rep("0", 82) .. "24", "10.0.0.1/24" },
		{ "new", "10.0.0.1/" .. string.rep("0", 83) .. "24", "10.0.0.1/2" },
	}
	for _, c in ipairs(cases) do
		it(("%s(%q) gives %s"):format(c[1], c[2], tostring(c[3])), function()
			assert.are.equal(c[3], str(ip[c[1]](c[2])))
		end)
	end

	it("returns nothing (not even nil) for unreadable text", function()
		assert.are.equal(0, select("#", ip.IPv4("fe80::1")))
		assert.are.equal(0, select("#", ip.new("bogus")))
		assert.are.equal(0, select("#", ip.new(nil)))
		assert.are.equal(0, select("#", ip.new({})))
	end)

	-- a number fills the last four bytes, in the constructor's family
	local numbers = {
		{ "IPv4", 0x0a000001, "10.0.0.1" },
		{ "IPv4", 0, "0.0.0.0" },
		{ "IPv4", 4294967295, "255.255.255.255" },
		{ "IPv6", 0x01020304, "::102:304" },
		{ "IPv6", 5, "::5" },
		{ "MAC", 0x01020304, "00:00:01:02:03:04" },
		{ "new", 0x01020304, "00:00:01:02:03:04" },
		{ "IPv4", -1, nil },
		{ "IPv4", 4294967296, nil },
		{ "IPv4", 1.5, nil },
		{ "IPv4", 0 / 0, nil },
		{ "IPv4", 1 / 0, nil },
	}
	for _, c in ipairs(numbers) do
		it(("%s(%s) gives %s"):format(c[1], tostring(c[2]), tostring(c[3])), function()
			assert.are.equal(c[3], str(ip[c[1]](c[2])))
		end)
	end

	it("takes the prefix as a second argument", function()
		assert.are.equal(16, ip.IPv4("10.0.0.1", "255.255.0.0"):prefix())
		assert.are.equal(8, ip.IPv4("10.0.0.1/24", 8):prefix())
		assert.are.equal(20, ip.IPv4("10.0.0.1", "20"):prefix())
		assert.are.equal(64, ip.IPv6("2001:db8::1", "ffff:ffff:ffff:ffff::"):prefix())
		assert.are.equal(0, ip.IPv6("2001:db8::1", 0):prefix())
		assert.are.equal("AA:BB:CC:DD:EE:FF/24", tostring(ip.MAC("aa:bb:cc:dd:ee:ff", "ff:ff:ff:0:0:0")))
	end)

	local bad_prefixes = {
		{ "10.0.0.1", 33, "Invalid prefix size" },
		{ "10.0.0.1", -1, "Invalid prefix size" },
		{ "10.0.0.1", 8.5, "Invalid prefix size" },
		{ "10.0.0.1", 0 / 0, "Invalid prefix size" },
		{ "::1", 129, "Invalid prefix size" },
		{ "aa:bb:cc:dd:ee:ff", 49, "Invalid prefix size" },
		{ "10.0.0.1", "255.255.0", "Invalid netmask format" },
		{ "10.0.0.1", "ffff::", "Invalid netmask format" },
		{ "10.0.0.1", "", "Invalid netmask format" },
		{ "::1", "255.255.0.0", "Invalid netmask format" },
		{ "10.0.0.1", true, "Invalid data type" },
		{ "10.0.0.1", {}, "Invalid data type" },
	}
	for _, c in ipairs(bad_prefixes) do
		it(("raises %q for prefix %s of %s"):format(c[3], tostring(c[2]), c[1]), function()
			assert.has_error(function() ip.new(c[1], c[2]) end, c[3])
			assert.has_error(function() ip.new(c[1]):prefix(c[2]) end, c[3])
		end)
	end

	local checks = {
		{ "checkip4", "10.1.2.3", "10.1.2.3" },
		{ "checkip4", "10.1.2.3/8", "10.1.2.3/8" },
		{ "checkip4", "::1", nil },
		{ "checkip4", "300.1.2.3", nil },
		{ "checkip6", "2001:0db8::0001", "2001:db8::1" },
		{ "checkip6", "10.1.2.3", nil },
		{ "checkmac", "aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF" },
		{ "checkmac", "aa:bb-cc:dd:ee:ff", nil },
		{ "checkmac", "10.1.2.3", nil },
	}
	for _, c in ipairs(checks) do
		it(("%s(%q) gives %s"):format(c[1], c[2], tostring(c[3])), function()
			assert.are.equal(c[3], (ip[c[1]](c[2])))
		end)
	end

	it("checks address objects too", function()
		assert.are.equal("10.1.2.3", ip.checkip4(ip.new("10.1.2.3")))
		assert.is_nil((ip.checkip6(ip.new("10.1.2.3"))))
		assert.are.equal("AA:BB:CC:DD:EE:FF", ip.checkmac(ip.MAC("aa:bb:cc:dd:ee:ff")))
	end)
end)

describe("rore.ip prefix operations", function()
	-- address, network, broadcast, minhost, maxhost, mask
	local cases = {
		{ "192.168.1.5/24", "192.168.1.0", "192.168.1.255", "192.168.1.1", "192.168.1.254", "255.255.255.0" },
		{ "10.0.0.7/31", "10.0.0.6", "10.0.0.7", "10.0.0.7", "10.0.0.6", "255.255.255.254" },
		{ "10.0.0.7/32", "10.0.0.7", "10.0.0.7", "10.0.0.7", "10.0.0.7", "255.255.255.255" },
		{ "10.0.0.7/0", "0.0.0.0", "255.255.255.255", "0.0.0.1", "255.255.255.254", "0.0.0.0" },
		{ "172.31.255.255/12", "172.16.0.0", "172.31.255.255", "172.16.0.1", "172.31.255.254", "255.240.0.0" },
		{ "2001:db8::1234/64", "2001:db8::", nil, "2001:db8::1", "2001:db8::ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::" },
		{ "2001:db8::1/128", "2001:db8::1", nil, "2001:db8::1", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" },
		{ "2001:db8::1/0", "::", nil, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::" },
		{ "2001:db8::1/127", "2001:db8::", nil, "2001:db8::1", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe" },
		{ "aa:bb:cc:dd:ee:ff/24", "AA:BB:CC:00:00:00", nil, "AA:BB:CC:00:00:01", "AA:BB:CC:FF:FF:FF", "FF:FF:FF:00:00:00" },
		{ "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", nil, "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", "FF:FF:FF:FF:FF:FF" },
	}
	for _, c in ipairs(cases) do
		it("computes the ranges of " .. c[1], function()
			local a = ip.new(c[1])
			assert.are.equal(c[2], tostring(a:network()))
			assert.are.equal(c[3], str(a:broadcast()))
			assert.are.equal(c[4], tostring(a:minhost()))
			assert.are.equal(c[5], tostring(a:maxhost()))
			assert.are.equal(c[6], tostring(a:mask()))
			assert.are.equal(tostring(ip.new(c[1])), tostring(a))   -- unchanged
		end)
	end

	it("takes a prefix argument for network, mask and broadcast", function()
		local a = ip.new("10.1.2.3/24")
		assert.are.equal("10.0.0.0", tostring(a:network(8)))
		assert.are.equal("10.1.0.0", tostring(a:network("255.255.0.0")))
		assert.are.equal("10.1.255.255", tostring(a:broadcast(16)))
		assert.are.equal("255.128.0.0", tostring(a:mask(9)))
		assert.has_error(function() a:network(40) end, "Invalid prefix size")
	end)

	it("changes the prefix in place with prefix()", function()
		local a = ip.new("10.1.2.3")
		assert.are.equal(32, a:prefix())
		assert.are.equal(12, a:prefix(12))
		assert.are.equal("10.1.2.3/12", tostring(a))
		assert.are.equal(8, a:prefix("255.0.0.0"))
	end)

	it("host() drops the prefix, unscoped() the scope, mask() both", function()
		local a = ip.new("fe80::1%lo/64")
		assert.are.equal("fe80::1%lo", tostring(a:host()))
		assert.are.equal("fe80::1/64", tostring(a:unscoped()))
		assert.are.equal("ffff:ffff:ffff:ffff::", tostring(a:mask()))
		assert.are.equal("fe80::%lo", tostring(a:network()))
	end)

	-- outer, inner, contained
	local contains = {
		{ "10.0.0.0/8", "10.1.2.3", true },
		{ "10.0.0.0/8", "10.1.0.0/16", true },
		{ "10.0.0.0/8", "10.0.0.0/8", true },
		{ "10.0.0.0/16", "10.0.0.0/8", false },   -- shorter prefix
		{ "10.0.0.0/8", "11.0.0.1", false },
		{ "10.9.9.9/8", "10.1.1.1", true },       -- host bits of the outer are ignored
		{ "0.0.0.0/0", "255.255.255.255", true },
		{ "10.0.0.0/8", "::ffff:10.0.0.1", false }, -- other family
		{ "2001:db8::/32", "2001:db8:ffff::1", true },
		{ "2001:db8::/33", "2001:db8:8000::1", false },
		{ "::/0", "::1", true },
		{ "aa:bb:cc:00:00:00/24", "aa:bb:cc:12:34:56", true },
		{ "aa:bb:cc:00:00:00/24", "aa:bb:cd:12:34:56", false },
	}
	for _, c in ipairs(contains) do
		it(("%s contains %s: %s"):format(c[1], c[2], tostring(c[3])), function()
			assert.are.equal(c[3], ip.new(c[1]):contains(c[2]))
			assert.are.equal(c[3], ip.new(c[1]):contains(ip.new(c[2])))
		end)
	end
end)

describe("rore.ip arithmetic", function()
	-- a, operand, op, result text, success
	local cases = {
		{ "10.0.0.1", 1, "add", "10.0.0.2", true },
		{ "10.0.0.255", 1, "add", "10.0.1.0", true },
		{ "10.0.0.1/24", "0.0.1.0", "add", "10.0.1.1/24", true },     -- prefix stays
		{ "255.255.255.255", 1, "add", "255.255.255.255", false },
		{ "255.255.255.0", "0.0.1.0", "add", "255.255.255.255", false },
		{ "0.0.0.0", 1, "sub", "0.0.0.0", false },
		{ "10.0.1.0", 1, "sub", "10.0.0.255", true },
		{ "::1", 1, "add", "::2", true },
		{ "::ffff", 1, "add", "::1:0", true },
		{ "::ffff:ffff", 1, "add", "::1:0:0", true },
		{ "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, "add", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
		{ "::1", 2, "sub", "::", false },
		{ "2001:db8::", "::1:0:0:0:0", "add", "2001:db8:0:1::", true },
		{ "fe80::1%lo/64", 1, "add", "fe80::2%lo/64", true },         -- scope stays
		{ "aa:bb:cc:dd:ee:ff", 1, "add", "AA:BB:CC:DD:EF:00", true },
		{ "ff:ff:ff:ff:ff:ff", 1, "add", "FF:FF:FF:FF:FF:FF", false },
		{ "00:00:00:00:00:00", 1, "sub", "00:00:00:00:00:00", false },
		{ "10.0.0.1", "::1", "add", "10.0.0.1", false },               -- families differ
		{ "::1", "10.0.0.1", "sub", "::1", false },
	}
	for _, c in ipairs(cases) do
		it(("%s %s %s gives %s"):format(c[1], c[3], tostring(c[2]), c[4]), function()
			local a = ip.new(c[1])
			local r = a[c[3]](a, c[2])
			assert.are.equal(c[4], tostring(r))
			assert.are.equal(tostring(ip.new(c[1])), tostring(a))     -- not in place
			local b = ip.new(c[1])
			assert.are.equal(c[5], b[c[3]](b, c[2], true))
			assert.are.equal(c[4], tostring(b))
		end)
	end

	it("has + and - operators returning new objects", function()
		local a = ip.IPv6("::1")
		assert.are.equal("::2", tostring(a + 1))
		assert.are.equal("::", tostring(a - 1))
		assert.are.equal("::3", tostring(a + ip.new("::2")))
		assert.are.equal("::1", tostring(a))
	end)

	it("leaves 255.255.255.255 unchanged when adding 1 in place", function()
		local a = ip.IPv4("255.255.255.255")
		assert.is_false(a:add(1, true))
		assert.are.equal("255.255.255.255", tostring(a))
	end)

	local bad_operands = { {}, true, "bogus", -1, 2 ^ 32, 0.5 }
	for _, op in ipairs(bad_operands) do
		it("raises Invalid operand for " .. tostring(op), function()
			local a = ip.new("10.0.0.1")
			assert.has_error(function() a:add(op) end, "Invalid operand")
			assert.has_error(function() a:sub(op) end, "Invalid operand")
			assert.has_error(function() a:lower(op) end, "Invalid operand")
			assert.has_error(function() a:contains(op) end, "Invalid operand")
		end)
	end

	it("raises Invalid operand when the left side is not an address", function()
		assert.has_error(function() return 1 + ip.new("10.0.0.1") end, "Invalid operand")
	end)
end)

describe("rore.ip comparison", function()
	-- a, b, lower, equal
	local cases = {
		{ "10.0.0.1", "10.0.0.2", true, false },
		{ "10.0.0.2", "10.0.0.1", false, false },
		{ "10.0.0.1/8", "10.0.0.1/24", false, true },   -- prefix not compared
		{ "fe80::1%lo", "fe80::1", false, true },       -- scope not compared
		{ "255.255.255.255", "::", true, false },      -- IPv4 before IPv6
		{ "ffff::", "00:00:00:00:00:00", true, false }, -- IPv6 before MAC
		{ "9.255.255.255", "10.0.0.0", true, false },
		{ "::ff", "::100", true, false },
		{ "AA:BB:CC:DD:EE:FE", "aa:bb:cc:dd:ee:ff", true, false },
	}
	for _, c in ipairs(cases) do
		it(("%s against %s"):format(c[1], c[2]), function()
			local a, b = ip.new(c[1]), ip.new(c[2])
			assert.are.equal(c[3], a < b)
			assert.are.equal(c[3], a:lower(b))
			assert.are.equal(c[3], a:lower(c[2]))
			assert.are.equal(c[4], a == b)
			assert.are.equal(c[4], a:equal(c[2]))
			assert.are.equal(c[3] or c[4], a <= b)
			assert.are.equal(not c[3] and not c[4], a:higher(b))
		end)
	end

	it("compares a number in the object's own family", function()
		assert.is_true(ip.new("::5"):equal(5))
		assert.is_true(ip.new("0.0.0.5"):equal(5))
		assert.is_true(ip.new("10.0.0.1"):higher(5))
	end)
end)

describe("rore.ip classification and conversion", function()
	-- address, predicate, expected
	local cases = {
		{ "10.255.0.1", "is4rfc1918", true },
		{ "11.0.0.1", "is4rfc1918", false },
		{ "172.16.0.1", "is4rfc1918", true },
		{ "172.31.255.255", "is4rfc1918", true },
		{ "172.32.0.0", "is4rfc1918", false },
		{ "172.15.255.255", "is4rfc1918", false },
		{ "192.168.0.0", "is4rfc1918", true },
		{ "192.169.0.0", "is4rfc1918", false },
		{ "::ffff:10.0.0.1", "is4rfc1918", false },
		{ "169.254.1.1", "is4linklocal", true },
		{ "169.253.1.1", "is4linklocal", false },
		{ "fe80::1", "is6linklocal", true },
		{ "febf:ffff::1", "is6linklocal", true },
		{ "fec0::1", "is6linklocal", false },
		{ "::ffff:1.2.3.4", "is6mapped4", true },
		{ "::fffe:1.2.3.4", "is6mapped4", false },
		{ "::1.2.3.4", "is6mapped4", false },
		{ "02:00:00:00:00:00", "ismaclocal", true },
		{ "fd:00:00:00:00:00", "ismaclocal", false },
		{ "01:00:5e:00:00:01", "ismacmcast", true },
		{ "02:00:5e:00:00:01", "ismacmcast", false },
		{ "10.0.0.1", "is4", true },
		{ "10.0.0.1", "is6", false },
		{ "::", "is6", true },
		{ "::", "ismac", false },
		{ "0:0:0:0:0:0", "ismac", true },
		{ "10.0.0.1", "ismaclocal", false },
	}
	for _, c in ipairs(cases) do
		it(("%s %s: %s"):format(c[1], c[2], tostring(c[3])), function()
			local a = ip.new(c[1])
			assert.are.equal(c[3], a[c[2]](a))
		end)
	end

	-- address, method, expected text (nil: nothing)
	local conversions = {
		{ "::ffff:10.1.2.3", "mapped4", "10.1.2.3" },
		{ "::ffff:10.1.2.3/16", "mapped4", "10.1.2.3/16" },
		{ "::ffff:10.1.2.3/104", "mapped4", "10.1.2.3" },  -- longer than 32: 32
		{ "2001:db8::1", "mapped4", nil },
		{ "10.1.2.3", "mapped4", nil },
		{ "00:11:22:33:44:55", "tolinklocal", "fe80::211:22ff:fe33:4455" },
		{ "02:11:22:33:44:55", "tolinklocal", "fe80::11:22ff:fe33:4455" },
		{ "fe80::1", "tolinklocal", nil },
		{ "fe80::211:22ff:fe33:4455", "tomac", "00:11:22:33:44:55" },
		{ "fe80::211:22ff:fe33:4455%lo/64", "tomac", "00:11:22:33:44:55" },
		{ "fe80::1:211:22ff:fe33:4455", "tomac", nil },      -- outside fe80::/64
		{ "fe80::211:22ff:fd33:4455", "tomac", nil },
		{ "2001:db8::211:22ff:fe33:4455", "tomac", nil },
		{ "00:11:22:33:44:55", "tomac", nil },
	}
	for _, c in ipairs(conversions) do
		it(("%s %s gives %s"):format(c[1], c[2], tostring(c[3])), function()
			local a = ip.new(c[1])
			assert.are.equal(c[3], str(a[c[2]](a)))
		end)
	end

	it("round-trips a MAC through its link-local address", function()
		for _, m in ipairs { "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF", "02:AB:CD:EF:01:23" } do
			assert.are.equal(m, tostring(ip.MAC(m):tolinklocal():tomac()))
		end
	end)

	it("prints through tostring and string()", function()
		local a = ip.new("10.0.0.1/8")
		assert.are.equal("10.0.0.1/8", a:string())
		assert.are.equal("10.0.0.1/8", tostring(a))
		assert.are.equal("x10.0.0.1/8", "x" .. a:string())
	end)

	it("raises Invalid operand for methods on other objects", function()
		local a = ip.new("10.0.0.1")
		assert.has_error(function() a.network({}) end, "Invalid operand")
		assert.has_error(function() a.string(io.stdout) end, "Invalid operand")
	end)
end)
