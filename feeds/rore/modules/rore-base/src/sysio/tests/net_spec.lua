-- Sockets on loopback (TCP, UDP, unix, raw ICMP), options, the resolver
-- calls, polling and the zero-copy transfers.
local sysio = require "sysio"
local H = dofile("tests/helper.lua")

local C = sysio.const
local PY = "/usr/bin/python3"

local function tcp_pair(host, family)
	local server = assert(sysio.bind(host, 0, family))
	assert.is_true(server:listen(4))
	local _, port = server:getsockname()
	local client = assert(sysio.connect(host, port, family))
	local conn, peer, peerport = server:accept()
	assert.is_truthy(conn)
	return server, client, conn, peer, peerport, port
end

describe("sysio sockets", function()
	local dir
	before_each(function() dir = H.tempdir() end)
	after_each(function() H.rmtree(dir) end)

	local bad = {
		{function() sysio.socket("ipx", "stream") end, "supported values: inet, inet6, unix, packet"},
		{function() sysio.socket("inet", "seqpacket") end, "supported values: stream, dgram, raw"},
		{function() sysio.socket("inet", "raw", "tcp") end, "supported values: [empty], icmp, icmpv6"},
		{function() sysio.bind("127.0.0.1", 0, "ipx") end, "supported values: any, inet, inet6"},
		{function() sysio.connect("127.0.0.1", 1, "inet", "raw") end, "supported values: any, stream, dgram"},
		{function() sysio.socket("inet", "dgram"):shutdown("sideways") end, "supported values: both, read, write"},
		{function() sysio.socket("inet", "dgram"):getopt("udp", "x") end, "supported values: socket, tcp, ip, ipv6"},
		{function() sysio.socket("inet", "dgram"):getopt("socket", "x") end, "supported values: keepalive, reuseaddr, sndbuf, rcvbuf, priority, broadcast, linger, sndtimeo, rcvtimeo, dontroute, bindtodevice, error, oobinline"},
		{function() sysio.socket("inet", "dgram"):getopt("tcp", "x") end, "supported values: cork, nodelay"},
		{function() sysio.socket("inet", "dgram"):getopt("ip", "x") end, "supported values: hdrincl, mtu, multicast_loop, multicast_ttl, multicast_if, add_membership, drop_membership"},
		{function() sysio.socket("inet6", "dgram"):getopt("ipv6", "x") end, "supported values: v6only, mtu, multicast_loop, multicast_hops, multicast_if, add_membership, drop_membership"},
		{function() sysio.socket("inet", "dgram"):setopt("socket", "bindtodevice", string.rep("x", 16)) end, "invalid interface name"},
		{function() sysio.socket("inet", "dgram").recv(sysio.stdin, 1) end, "invalid socket object"},
		{function() sysio.getnameinfo("127.0.0.1", "unix") end, "supported values: inet, inet6"},
		{function() sysio.getproto({}) end, "supported values: <protoname>, <protonumber>"},
	}
	for i, c in ipairs(bad) do
		it("raises the documented message, case " .. i, function()
			assert.error_matches(c[1], c[2], 1, true)
		end)
	end

	for _, fam in ipairs({{"127.0.0.1", "inet"}, {"::1", "inet6"}}) do
		it("talks TCP over " .. fam[1], function()
			local server, client, conn, peer, peerport = tcp_pair(fam[1], fam[2])
			assert.equals(fam[1], peer)
			local _, cport = client:getsockname()
			assert.equals(cport, peerport)
			local paddr, pport = client:getpeername()
			assert.equals(fam[1], paddr)
			assert.equals(select(2, server:getsockname()), pport)
			assert.matches("^sysio socket %d+$", tostring(client))
			assert.equals(5, client:send("hello"))
			assert.equals("hello", conn:recv(100))
			assert.equals(3, conn:write("abcdef", 1, 3))
			assert.equals("bcd", client:read(100))
			assert.is_true(client:shutdown("write"))
			assert.equals("", conn:recv(100))
			for _, s in ipairs({conn, client, server}) do assert.is_true(s:close()) end
		end)
	end

	it("reports EAGAIN as false on an empty non-blocking socket", function()
		local server, client, conn = tcp_pair("127.0.0.1", "inet")
		assert.is_true(conn:setblocking(false))
		local data, code = conn:recv(10)
		assert.is_false(data)
		assert.equals(C.EAGAIN, code)
		server:close(); client:close(); conn:close()
	end)

	it("returns the failure triple when nobody listens", function()
		local probe = assert(sysio.bind("127.0.0.1", 0))
		local _, port = probe:getsockname()
		probe:close()
		local s, code, msg = sysio.connect("127.0.0.1", port)
		assert.is_nil(s)
		assert.equals(H.c_constants({"ECONNREFUSED"}).ECONNREFUSED, code)
		assert.is_string(msg)
	end)

	it("returns the resolver's failure for an unknown host", function()
		local s, code, msg = sysio.connect("no-such-host.invalid", 80)
		assert.is_nil(s)
		assert.is_true(code < 0)
		assert.is_string(msg)
	end)

	it("binds every local address for a missing or '*' host", function()
		for _, host in ipairs({false, "*"}) do
			local s = assert(sysio.bind(host or nil, 0, "inet"))
			assert.equals("0.0.0.0", (s:getsockname()))
			s:close()
		end
	end)

	it("talks to an independent TCP peer", function()
		local script = [[
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
data = b""
while not data.endswith(b"\n"):
    chunk = c.recv(100)
    if not chunk: break
    data += chunk
c.sendall(data.upper()); c.close()
]]
		H.write(dir .. "/peer.py", script)
		local p = io.popen(PY .. " " .. dir .. "/peer.py")
		local port = tonumber(p:read("*l"))
		local s = assert(sysio.connect("127.0.0.1", port, "inet", "stream"))
		assert.equals(13, s:send("mixed Case 1\n"))
		local got = ""
		repeat
			local chunk = s:recv(100)
			got = got .. chunk
		until chunk == ""
		s:close()
		p:close()
		assert.equals("MIXED CASE 1\n", got)
	end)

	it("sends and receives UDP datagrams with the sender's address", function()
		local a = assert(sysio.bind("127.0.0.1", 0, "inet", "dgram"))
		local b = assert(sysio.socket("inet", "dgram"))
		assert.is_true(b:bind("127.0.0.1", 0))
		local _, aport = a:getsockname()
		local _, bport = b:getsockname()
		assert.equals(4, b:sendto("ping", "127.0.0.1", aport))
		assert.equals(2, b:sendto("xxpongxx", "127.0.0.1", aport, 2, 2))
		local data, host, port = a:recvfrom(100)
		assert.equals("ping", data)
		assert.equals("127.0.0.1", host)
		assert.equals(bport, port)
		assert.equals("po", (a:recvfrom(100)))
		a:close(); b:close()
	end)

	it("talks over unix stream and datagram sockets", function()
		local path = dir .. "/s.sock"
		local server = assert(sysio.socket("unix", "stream"))
		assert.is_true(server:bind(path))
		assert.is_true(server:listen(1))
		assert.equals(path, (server:getsockname()))
		assert.equals("sock", sysio.fs.stat(path, "type"))
		local client = assert(sysio.socket("unix", "stream"))
		assert.is_true(client:connect(path))
		local conn = server:accept()
		assert.equals(3, client:send("abc"))
		assert.equals("abc", conn:recv(10))
		conn:close(); client:close(); server:close()

		local d1 = assert(sysio.socket("unix", "dgram"))
		assert.is_true(d1:bind(dir .. "/d1"))
		local d2 = assert(sysio.socket("unix", "dgram"))
		assert.is_true(d2:bind(dir .. "/d2"))
		assert.equals(5, d2:sendto("hello", dir .. "/d1"))
		local data, from = d1:recvfrom(100)
		assert.equals("hello", data)
		assert.equals(dir .. "/d2", from)
		d1:close(); d2:close()
	end)

	it("refuses unix paths that do not fit or hold NUL", function()
		local s = assert(sysio.socket("unix", "stream"))
		local ok, code = s:bind(dir .. "/" .. string.rep("n", 200))
		assert.is_nil(ok)
		assert.equals(C.ENAMETOOLONG, code)
		ok, code = s:connect(dir .. "/a\0b")
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
		s:close()
	end)

	it("sends an ICMP echo on a raw socket and hears the reply", function()
		local s, code = sysio.socket("inet", "raw", "icmp")
		if not s and code == C.EPERM then
			pending("raw sockets need root")
			return
		end
		assert.is_truthy(s)
		-- type 8, code 0, checksum, id 0x1234, seq 1
		local function checksum(msg)
			local sum = 0
			for i = 1, #msg, 2 do
				sum = sum + msg:byte(i) * 256 + (msg:byte(i + 1) or 0)
			end
			while sum > 0xffff do sum = (sum % 0x10000) + math.floor(sum / 0x10000) end
			return 0xffff - sum
		end
		local body = "\8\0\0\0\18\52\0\1sysio"
		local ck = checksum(body)
		local pkt = "\8\0" .. string.char(math.floor(ck / 256), ck % 256) .. body:sub(5)
		assert.equals(#pkt, s:sendto(pkt, "127.0.0.1", 0))
		assert.is_true(s:setopt("socket", "rcvtimeo", 2, 0))
		for _ = 1, 4 do
			local data = assert(s:recvfrom(1500))
			local ihl = (data:byte(1) % 16) * 4
			if data:byte(ihl + 1) == 0 and data:sub(ihl + 5, ihl + 6) == "\18\52" then
				assert.equals("sysio", data:sub(ihl + 9))
				s:close()
				return
			end
		end
		error("no echo reply")
	end)

	local int_options = {
		{"inet", "stream", "socket", "reuseaddr", 1},
		{"inet", "stream", "socket", "keepalive", 1},
		{"inet", "stream", "socket", "oobinline", 1},
		{"inet", "dgram", "socket", "broadcast", 1},
		{"inet", "dgram", "socket", "priority", 3},
		{"inet", "stream", "tcp", "nodelay", 1},
		{"inet", "stream", "tcp", "cork", 1},
		{"inet", "dgram", "ip", "multicast_ttl", 7},
		{"inet", "dgram", "ip", "multicast_loop", 0},
		{"inet6", "dgram", "ipv6", "v6only", 1},
		{"inet6", "dgram", "ipv6", "multicast_hops", 9},
		{"inet6", "dgram", "ipv6", "multicast_loop", 0},
	}
	-- qemu-user (the target build's tests) reads TCP_CORK back as 2, cannot
	-- read SO_BINDTODEVICE and knows no IP_MULTICAST_IF:
	-- tests/mips/board_test.py checks them on the emulated board's kernel.
	local user_emulation = os.getenv("VANE_USER_EMULATION")
	for _, o in ipairs(int_options) do
		local run = (user_emulation and o[4] == "cork") and pending or it
		run(("sets and reads %s %s"):format(o[3], o[4]), function()
			local s = assert(sysio.socket(o[1], o[2]))
			assert.is_true(s:setsockopt(o[3], o[4], o[5]))
			assert.equals(o[5], s:getsockopt(o[3], o[4]))
			if o[5] == 1 then
				assert.is_true(s:setopt(o[3], o[4], false))
				assert.equals(0, s:getopt(o[3], o[4]))
				assert.is_true(s:setopt(o[3], o[4], true))
				assert.equals(1, s:getopt(o[3], o[4]))
			end
			s:close()
		end)
	end

	it("handles the structured socket options", function()
		local s = assert(sysio.socket("inet", "stream"))
		assert.is_true(s:setopt("socket", "linger", 5))
		assert.equals(5, s:getopt("socket", "linger"))
		assert.is_true(s:setopt("socket", "linger", 0))
		assert.equals(0, s:getopt("socket", "linger"))
		assert.is_true(s:setopt("socket", "rcvtimeo", 1, 500000))
		local sec, usec = s:getopt("socket", "rcvtimeo")
		assert.equals(1, sec)
		assert.equals(500000, usec)
		assert.is_true(s:setopt("socket", "rcvbuf", 8192))
		assert.is_true(s:getopt("socket", "rcvbuf") >= 8192)
		assert.equals(0, s:getopt("socket", "error"))
		assert.is_true(s:setopt("socket", "bindtodevice", "lo"))
		if not user_emulation then
			assert.equals("lo", s:getopt("socket", "bindtodevice"))
		end
		s:close()
		local u = assert(sysio.socket("inet", "dgram"))
		if not user_emulation then
			assert.is_true(u:setopt("ip", "multicast_if", "127.0.0.1"))
			assert.equals("127.0.0.1", u:getopt("ip", "multicast_if"))
		end
		local ok, code = u:setopt("ip", "add_membership", "not-a-group")
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
		u:close()
	end)

	it("resolves names and numbers", function()
		local list = assert(sysio.getaddrinfo("127.0.0.1", "inet", 80))
		assert.is_true(#list >= 1)
		for _, e in ipairs(list) do
			assert.equals("inet", e.family)
			assert.equals("127.0.0.1", e.address)
			assert.equals(80, e.port)
			assert.is_truthy(({stream = 1, dgram = 1, raw = 1})[e.socktype])
		end
		local six = assert(sysio.getaddrinfo("::1", "inet6", "53"))
		assert.equals("::1", six[1].address)
		assert.equals(53, six[1].port)
		-- the service is optional: without it the port is 0
		for _, args in ipairs({{"127.0.0.1", "inet"}, {"127.0.0.1"}, {"::1", "inet6", nil}}) do
			local l = assert(sysio.getaddrinfo(unpack(args, 1, 3)))
			assert.is_true(#l >= 1)
			assert.equals(0, l[1].port)
		end
		local none, code, msg = sysio.getaddrinfo("no-such-host.invalid")
		assert.is_nil(none)
		assert.is_true(code < 0)
		assert.is_string(msg)
	end)

	it("binds and connects without a port", function()
		local s = assert(sysio.bind("127.0.0.1"))
		local _, port = s:getsockname()
		assert.is_true(port > 0)
		s:close()
		local u = assert(sysio.bind("127.0.0.1", nil, "inet", "dgram"))
		u:close()
		-- connecting to port 0 reaches nobody, but it is an answer, not a raised error
		local c, code = sysio.connect("127.0.0.1", nil, "inet", "dgram")
		if c then c:close() else assert.is_number(code) end
	end)

	it("looks names up in reverse", function()
		assert.equals("localhost", sysio.getnameinfo("127.0.0.1"))
		assert.equals("localhost", sysio.getnameinfo("127.0.0.1", "inet", 2000))
		local r, code = sysio.getnameinfo("not an address")
		assert.is_nil(r)
		assert.equals(C.EINVAL, code)
		r, code = sysio.getnameinfo("127.0.0.1", "inet6")
		assert.is_nil(r)
		assert.equals(C.EINVAL, code)
	end)

	it("lists interface addresses", function()
		local list = assert(sysio.getifaddrs())
		local inet, packet
		for _, e in ipairs(list) do
			if e.name == "lo" and e.family == "inet" then inet = e end
			if e.name == "lo" and e.family == "packet" then packet = e end
		end
		assert.equals("127.0.0.1", inet.addr)
		assert.equals("255.0.0.0", inet.netmask)
		assert.equals(8, inet.prefix)
		assert.is_true(inet.flags.up)
		assert.is_true(inet.flags.loopback)
		assert.is_false(inet.flags.pointtopoint)
		assert.equals("00:00:00:00:00:00", packet.addr)
		assert.equals(772, packet.hatype) -- ARPHRD_LOOPBACK
		assert.is_number(packet.ifindex)
		assert.is_number(packet.data.rx_bytes)
		assert.is_number(packet.data.collisions)
	end)

	it("looks protocols up", function()
		local tcp = assert(sysio.getprotobyname("tcp"))
		assert.equals(6, tcp.proto)
		assert.equals("tcp", tcp.name)
		assert.is_table(tcp.aliases)
		assert.equals("udp", sysio.getprotobynumber(17).name)
		assert.equals(1, sysio.getproto("icmp").proto)
		assert.equals("tcp", sysio.getproto(6).name)
		assert.is_true(#sysio.getproto() > 3)
		assert.is_nil(sysio.getproto("no-such-proto"))
	end)
end)

describe("sysio polling and transfers", function()
	local dir
	before_each(function() dir = H.tempdir() end)
	after_each(function() H.rmtree(dir) end)

	it("converts poll flags both ways", function()
		local mask = sysio.poll_flags("in", "out")
		assert.equals(5, mask)
		assert.same({["in"] = true, out = true}, sysio.poll_flags(mask))
		assert.error_matches(function() sysio.poll_flags("foo") end,
			"supported values: in, pri, out, err, hup, nval", 1, true)
	end)

	it("reports ready descriptors, and false on time-out", function()
		local r, w = sysio.pipe()
		local fds = {{fd = r, events = sysio.poll_flags("in")}, {fd = w:fileno(), events = sysio.poll_flags("out")}}
		local n, t = sysio.poll(fds, 0)
		assert.equals(1, n)
		assert.equals(fds, t)
		assert.equals(0, fds[1].revents)
		assert.is_true(sysio.poll_flags(fds[2].revents).out)
		local only_read = {{fd = r, events = sysio.poll_flags("in")}}
		assert.is_false(sysio.poll(only_read, 10))
		w:write("x")
		assert.equals(1, sysio.poll(only_read, 1000))
		assert.is_true(sysio.poll_flags(only_read[1].revents)["in"])
		r:close(); w:close()
	end)

	it("only sleeps without descriptors", function()
		local s0, u0 = sysio.gettimeofday()
		assert.equals(0, sysio.poll(nil, 30))
		assert.equals(0, sysio.poll({}, 0))
		local s1, u1 = sysio.gettimeofday()
		assert.is_true((s1 - s0) * 1e6 + (u1 - u0) >= 29000)
	end)

	it("refuses malformed poll tables", function()
		assert.error_matches(function() sysio.poll({1}, 0) end, "invalid datastructure", 1, true)
		assert.error_matches(function() sysio.poll({{fd = "x", events = 1}}, 0) end, "invalid fd in datastructure", 1, true)
	end)

	it("sleeps with nanosleep", function()
		local s0, u0 = sysio.gettimeofday()
		assert.is_true(sysio.nanosleep(0, 20000000))
		local s1, u1 = sysio.gettimeofday()
		assert.is_true((s1 - s0) * 1e6 + (u1 - u0) >= 19000)
		local ok, code = sysio.nanosleep(0, -1)
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
	end)

	it("sends a file over a socket with sendfile", function()
		local data = H.random_bytes(30000)
		H.write(dir .. "/src", data)
		local server, client, conn = tcp_pair("127.0.0.1", "inet")
		local f = assert(sysio.open(dir .. "/src"))
		local total = 0
		while total < #data do
			local n = assert(sysio.sendfile(conn, f, #data - total))
			total = total + n
		end
		conn:close()
		local got = {}
		repeat
			local chunk = client:recv(8192)
			got[#got + 1] = chunk
		until chunk == ""
		assert.equals(data, table.concat(got))
		f:close(); client:close(); server:close()
	end)

	it("moves pipe data into a file with splice", function()
		local r, w = sysio.pipe()
		w:write("spliced data")
		w:close()
		local f = assert(sysio.open(dir .. "/out", "w"))
		assert.equals(12, sysio.splice(r, f, 100, sysio.splice_flags("move")))
		f:close(); r:close()
		assert.equals("spliced data", H.read(dir .. "/out"))
		assert.error_matches(function() sysio.splice_flags("fast") end,
			"supported values: move, nonblock, more", 1, true)
	end)
end)
