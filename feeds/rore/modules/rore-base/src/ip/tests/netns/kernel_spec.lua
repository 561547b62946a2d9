-- rore.ip kernel queries against iproute2 (`ip -j`) in the namespace that
-- tests/netns/run sets up; every check compares both views of the same
-- kernel tables.
local ip = require "rore.ip"
local cjson = require "cjson"

-- iproute2 is the independent view: it runs without the sanitizer runtimes
-- a sanitized build preloads for the interpreter.
local function sh(cmd)
	local p = assert(io.popen("env -u LD_PRELOAD sh -c '" .. cmd .. "' 2>&1"))
	local out = p:read("*a")
	p:close()
	return out
end

local function ipj(args)
	local out = sh("ip -N -j " .. args)
	local ok, v = pcall(cjson.decode, out)
	assert(ok, "ip " .. args .. ": " .. out)
	return v
end

local function opt(v)
	if v == nil or v == cjson.null then return "" end
	return tostring(v)
end

local function sorted(t)
	table.sort(t)
	return t
end

-- One line per route, the same from both sides.
local function route_key(family, type, dest, from, gw, dev, table_, proto, scope, metric, src)
	return table.concat({ family, type, dest, from, gw, dev, table_, proto, scope, metric, src }, "|")
end

local function ours(r)
	return route_key(r.family, r.type, tostring(r.dest), opt(r.from), opt(r.gw), opt(r.dev),
		r.table, r.proto, r.scope, opt(r.metric), opt(r.src))
end

local function theirs(family, r)
	local dest = r.dst
	if dest == "default" then
		dest = family == 4 and "0.0.0.0/0" or "::/0"
	end
	return route_key(family, r.type, dest, opt(r.from), opt(r.gateway), opt(r.dev),
		r.table, r.protocol, r.scope, opt(r.metric), opt(r.prefsrc))
end

local function ip_routes(selector, families)
	local keys = {}
	for _, family in ipairs(families or { 4, 6 }) do
		for _, r in ipairs(ipj(("-d -%d route show table all %s"):format(family, selector or ""))) do
			keys[#keys + 1] = theirs(family, r)
		end
	end
	return sorted(keys)
end

local function our_routes(filter)
	local keys = {}
	for _, r in ipairs(assert(ip.routes(filter))) do
		keys[#keys + 1] = ours(r)
	end
	return sorted(keys)
end

describe("rore.ip.routes", function()
	it("lists every route of every table as ip does", function()
		local all = our_routes()
		assert.are.same(ip_routes(), all)
		assert.is_true(#all > 20)
	end)

	-- filter, ip selector, families, fields ip leaves out of what it selected
	local filters = {
		{ { family = 4 }, "", { 4 } },
		{ { family = 6 }, "", { 6 } },
		{ { table = 100 }, "table 100", { 4 }, { table = "100" } },
		{ { dest = "10.0.0.0/8" }, "root 10.0.0.0/8", { 4 } },
		{ { dest = "10.2.0.0/16" }, "root 10.2.0.0/16", { 4 } },
		{ { dest = "2001:db8::/32" }, "root 2001:db8::/32", { 6 } },
		{ { dest_exact = "10.3.0.0/16" }, "exact 10.3.0.0/16", { 4 } },
		{ { dest = "10.3.0.0/16", dest_exact = true }, "exact 10.3.0.0/16", { 4 } },
		{ { oif = "v0" }, "dev v0", nil, { dev = "v0" } },
		{ { oif = "br0", family = 4 }, "dev br0", { 4 }, { dev = "br0" } },
		{ { gw = "10.1.0.254" }, "via 10.1.0.254", { 4 }, { gateway = "10.1.0.254" } },
		{ { gw = "2001:db8:1::fe" }, "via 2001:db8:1::fe", { 6 }, { gateway = "2001:db8:1::fe" } },
		{ { proto = 4 }, "proto 4", nil, { protocol = "4" } },
		{ { type = 6 }, "type blackhole", { 4 }, { type = "6" } },
		{ { type = 7, family = 4 }, "type unreachable", { 4 }, { type = "7" } },
		{ { scope = 253, family = 4 }, "scope link", { 4 }, { scope = "253" } },
		{ { src = "10.1.0.1" }, "src 10.1.0.1", { 4 }, { prefsrc = "10.1.0.1" } },
	}
	for _, c in ipairs(filters) do
		local filter, selector, families, fill = c[1], c[2], c[3], c[4] or {}
		it("filters like `ip route show " .. selector .. "`", function()
			local want = {}
			for _, family in ipairs(families or { 4, 6 }) do
				local sel = selector
				if not selector:find("^table") then
					sel = "table all " .. selector
				end
				for _, r in ipairs(ipj(("-d -%d route show %s"):format(family, sel))) do
					for k, v in pairs(fill) do
						if r[k] == nil then r[k] = v end
					end
					want[#want + 1] = theirs(family, r)
				end
			end
			local got = our_routes(filter)
			assert.are.same(sorted(want), got)
			assert.is_true(#got > 0, "the case selects nothing")
		end)
	end

	it("matches nothing for an unknown interface", function()
		assert.are.same({}, ip.routes { oif = "nosuchif0" })
		assert.are.same({}, ip.routes { iif = "nosuchif0" })
	end)

	it("passes every entry to a callback instead of returning a list", function()
		local seen = {}
		assert.is_true(ip.routes({ family = 4 }, function(r) seen[#seen + 1] = ours(r) end))
		assert.are.same(our_routes { family = 4 }, sorted(seen))
	end)

	it("raises for an unreadable filter address", function()
		assert.has_error(function() ip.routes { dest = "bogus" } end, "Invalid operand")
	end)
end)

describe("rore.ip.route", function()
	-- destination, source
	local cases = {
		{ "10.2.3.4" }, { "10.2.5.9" }, { "8.8.8.8" }, { "10.1.0.7" }, { "192.168.50.20" },
		{ "10.3.1.1" }, { "2001:db8:2::5" }, { "2001:db8:1::9" }, { "2001:db8:ffff::1" },
		{ "10.2.3.4", "10.1.0.1" }, { "2001:db8:2::5", "2001:db8:1::1" },
	}
	for _, c in ipairs(cases) do
		it("resolves " .. c[1] .. (c[2] and " from " .. c[2] or "") .. " as ip route get does", function()
			local want = ipj("route get " .. c[1] .. (c[2] and " from " .. c[2] or ""))[1]
			local r = assert(ip.route(c[1], c[2]))
			assert.are.same(
				{ want.dst, opt(want.gateway), want.dev, opt(want.prefsrc) },
				{ tostring(r.dest), opt(r.gw), r.dev, opt(r.src) })
			assert.are.equal(c[1]:find(":") and 6 or 4, r.family)
		end)
	end

	it("reports the kernel's error as ip does", function()
		for _, dest in ipairs { "10.8.1.1", "10.9.1.1" } do
			local msg = sh("ip route get " .. dest):match("RTNETLINK answers: ([^\n]*)")
			local r, code, text = ip.route(dest)
			assert.is_nil(r)
			assert.is_number(code)
			assert.are.equal(msg, text)
		end
	end)

	local bad = {
		{ "bogus", nil, "Invalid destination" },
		{ "aa:bb:cc:dd:ee:ff", nil, "Invalid destination" },
		{ "10.0.0.1", "bogus", "Invalid source" },
		{ "10.0.0.1", "::1", "Different source/destination family" },
	}
	for _, c in ipairs(bad) do
		it(("refuses %s from %s with %q"):format(c[1], tostring(c[2]), c[3]), function()
			local r, _, msg = ip.route(c[1], c[2])
			assert.is_nil(r)
			assert.are.equal(c[3], msg)
		end)
	end
end)

describe("rore.ip.neighbors", function()
	local function ours_n(n)
		local states = {}
		for _, s in ipairs { "incomplete", "reachable", "stale", "delay", "probe", "failed", "noarp", "permanent" } do
			if n[s] then states[#states + 1] = s end
		end
		return table.concat({ n.family, tostring(n.dest), n.dev, opt(n.mac), table.concat(states, ","),
			tostring(n.router) }, "|")
	end
	local function theirs_n(n)
		local states = {}
		for _, s in ipairs(n.state or {}) do
			if s ~= "NONE" then states[#states + 1] = s:lower() end
		end
		table.sort(states, function(a, b)
			local order = { incomplete = 1, reachable = 2, stale = 3, delay = 4, probe = 5, failed = 6,
				noarp = 7, permanent = 8 }
			return order[a] < order[b]
		end)
		return table.concat({ n.dst:find(":") and 6 or 4, n.dst, n.dev, opt(n.lladdr):upper(),
			table.concat(states, ","), tostring(n.router ~= nil) }, "|")
	end
	local function our_neigh(filter)
		local keys = {}
		for _, n in ipairs(assert(ip.neighbors(filter))) do
			-- `ip neigh show` leaves the proxy entries out; they are compared below
			if not n.proxy then keys[#keys + 1] = ours_n(n) end
		end
		return sorted(keys)
	end

	-- filter, ip arguments, fields ip leaves out of what it selected
	local cases = {
		{ nil, "neigh show nud all" },
		{ { family = 4 }, "-4 neigh show nud all" },
		{ { family = 6 }, "-6 neigh show nud all" },
		{ { dev = "v0" }, "neigh show nud all dev v0", { dev = "v0" } },
		{ { dev = "br0" }, "neigh show nud all dev br0", { dev = "br0" } },
		{ { dest = "10.1.0.0/24" }, "-4 neigh show nud all to 10.1.0.0/24" },
		{ { dest = "2001:db8:1::fe" }, "-6 neigh show nud all to 2001:db8:1::fe" },
	}
	for _, c in ipairs(cases) do
		it("lists neighbours like `ip " .. c[2] .. "`", function()
			local want = {}
			for _, n in ipairs(ipj(c[2])) do
				for k, v in pairs(c[3] or {}) do
					if n[k] == nil then n[k] = v end
				end
				want[#want + 1] = theirs_n(n)
			end
			sorted(want)
			local got = our_neigh(c[1])
			assert.are.same(want, got)
			assert.is_true(#got > 0)
		end)
	end

	it("reports flags and states of the entries it was given", function()
		local by_dest = {}
		for _, n in ipairs(ip.neighbors()) do
			by_dest[tostring(n.dest)] = n
		end
		assert.is_true(by_dest["10.1.0.254"].permanent)
		assert.is_true(by_dest["10.1.0.5"].stale)
		assert.is_true(by_dest["10.1.0.6"].noarp)
		assert.is_true(by_dest["2001:db8:1::fe"].router)
		assert.is_false(by_dest["2001:db8:1::fe"].proxy)
		assert.is_false(by_dest["10.1.0.5"].router)
		assert.are.equal("02:00:00:00:00:FE", tostring(by_dest["10.1.0.254"].mac))
	end)

	it("reports the proxy entries like `ip neigh show proxy`", function()
		local want, got = {}, {}
		for _, n in ipairs(ipj("neigh show proxy")) do
			want[#want + 1] = n.dev .. "|" .. n.dst
		end
		for _, n in ipairs(assert(ip.neighbors())) do
			if n.proxy then got[#got + 1] = n.dev .. "|" .. tostring(n.dest) end
		end
		assert.are.same(sorted(want), sorted(got))
		assert.are.same({ "v0|10.1.0.99", "v0|2001:db8:1::99" }, sorted(got))
		local six = assert(ip.neighbors { family = 6, dest = "2001:db8:1::99" })
		assert.are.equal(1, #six)
		assert.is_true(six[1].proxy)
	end)

	it("filters by MAC address", function()
		local got = ip.neighbors { mac = "02:00:00:00:00:fe" }
		local dests = {}
		for _, n in ipairs(got) do dests[#dests + 1] = tostring(n.dest) end
		assert.are.same({ "10.1.0.254", "2001:db8:1::fe" }, sorted(dests))
	end)

	it("passes entries to a callback", function()
		local n = 0
		assert.is_true(ip.neighbors({ family = 4 }, function() n = n + 1 end))
		assert.are.equal(#ip.neighbors { family = 4 }, n)
	end)
end)

describe("rore.ip.link", function()
	for _, name in ipairs { "lo", "v0", "v1", "br0", "w0" } do
		it("describes " .. name .. " as ip link does", function()
			local want = ipj("-d link show dev " .. name)[1]
			local f = assert(io.open("/sys/class/net/" .. name .. "/type"))
			local type_ = tonumber(f:read("*l"))
			f:close()
			local up = false
			for _, flag in ipairs(want.flags) do
				if flag == "UP" then up = true end
			end
			local l = assert(ip.link(name))
			assert.are.same(
				{ name, up, type_, want.mtu, want.txqlen, opt(want.master), want.address:upper() },
				{ l.name, l.up, l.type, l.mtu, l.qlen, opt(l.master), tostring(l.mac) })
		end)
	end

	it("fails with ENODEV for an unknown interface", function()
		for _, name in ipairs { "nosuchif0", "", string.rep("x", 40) } do
			local l, code, msg = ip.link(name)
			assert.is_nil(l)
			assert.are.equal(19, code)
			assert.are.equal("No such device", msg)
		end
	end)
end)

describe("rore.ip netlink sockets", function()
	it("are closed after every query", function()
		local f = assert(io.open("/proc/self/stat"))
		local pid = f:read("*l"):match("^(%d+)")
		f:close()
		-- Sockets only: a pipe of the test's own shell calls may be open too.
		local function fds()
			return tonumber(sh("ls -l /proc/" .. pid .. "/fd | grep -c socket:"))
		end
		local before = fds()
		for _ = 1, 50 do
			ip.routes()
			ip.neighbors()
			ip.link("lo")
			ip.route("10.2.3.4")
			ip.link("nosuchif0")
		end
		assert.are.equal(before, fds())
	end)
end)
