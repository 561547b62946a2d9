-- rore.sys and the bus wrapper on the device: network hints from every
-- source, passwords through BusyBox passwd, and bus calls.
local sys = require "rore.sys"
local util = require "rore.util"
local fs = require "rore.fs"

describe("the bus wrapper", function()
	it("calls methods, lists signatures and objects, and names failures", function()
		local r = util.cbus("session", "login", { username = "root", password = "" })
		assert.matches("^%x+$", r.cbus_rpc_session)
		assert.are.same({ nil, 4, "NOT_FOUND" }, { util.cbus("session", "get", { cbus_rpc_session = ("0"):rep(31) .. "1" }) })
		local _, status, name = util.cbus("no.such.object", "x", "not a table")
		assert.is_number(status)
		assert.is_string(name)
		assert.is_table(util.cbus("session").login)
		assert.is_truthy(util.contains(util.cbus(), "session"))
	end)
end)

describe("rore.sys.board", function()
	it("is the board call, kept for the boot and asked again when the host name changes", function()
		local sysio = require "sysio"
		local file = sys.boardcache
		os.remove(file)
		local want = util.cbus("system", "board")
		assert.are.same(want, sys.board())
		assert.are.equal("rw-------", fs.stat(file, "mode"))
		-- The kept reply is used as it stands while the host name holds ...
		local kept = fs.readfile(file)
		fs.writefile(file, (kept:gsub('"kernel":"[^"]*"', '"kernel":"kept"')))
		assert.are.equal("kept", sys.board().kernel)
		-- ... not once another program set a new one (the sandbox has a host
		-- name of its own) ...
		local old = sysio.uname().nodename
		local function hostname(name)
			util.exec("hostname " .. util.shellquote(name))
		end
		hostname("board-test")
		local new = sys.board()
		hostname(old)
		assert.are.equal("board-test", new.hostname)
		assert.are.equal(want.kernel, new.kernel)
		-- ... and never from a file others could have written.
		fs.writefile(file, (fs.readfile(file):gsub('"kernel":"[^"]*"', '"kernel":"planted"')))
		fs.chmod(file, "rw-r--r--")
		hostname("board-test")
		local planted = sys.board()
		hostname(old)
		assert.are.equal(want.kernel, planted.kernel)
		assert.are.equal("rw-------", fs.stat(file, "mode"))
		os.remove(file)
	end)
end)

describe("rore.sys.net hints", function()
	setup(function()
		local now = os.time()
		fs.writefile("/etc/ethers", "02:00:00:00:00:0a 192.168.1.50\n02-00-00-00-00-0b printer\nnot a line\n")
		fs.writefile("/tmp/dhcp.leases", (now + 600) .. " 02:00:00:00:00:0c 192.168.1.60 laptop *\n" ..
			"0 02:00:00:00:00:0b 192.168.1.61 * *\n")
		fs.mkdir("/tmp/hosts")
		fs.writefile("/tmp/hosts/cdhcpd", "# br-lan 000100012a2b3c4d02000000000d 1 phone " .. (now + 300) ..
			" 80 128 fd00::10/128 fd00::11/128\n" ..
			"# br-lan 0003000102000000000e ipv4 tv -1 0 32 192.168.1.70/32\n" ..
			"# br-lan 0004aabbccdd 2 - -1 81 128 fd00::12/128\n")
		util.exec("cfg batch >/dev/null <<'EOF'\n" ..
			"add dhcp cdhcpd\nset dhcp.@cdhcpd[-1].leasefile=/tmp/hosts/cdhcpd\n" ..
			"add dhcp host\nset dhcp.@host[-1].mac='02:00:00:00:00:0f 02:00:00:00:00:10'\n" ..
			"set dhcp.@host[-1].ip=192.168.1.80\nset dhcp.@host[-1].name=nas\ncommit dhcp\nEOF")
	end)

	local function as_map(list)
		local m, order = {}, {}
		for _, pair in ipairs(list) do
			m[pair[1]] = pair[2]
			order[#order + 1] = pair[1]
		end
		return m, order
	end

	it("map MAC addresses to names or addresses", function()
		local m, order = as_map(sys.net.mac_hints())
		local want = {
			["02:00:00:00:00:0A"] = "192.168.1.50",
			["02:00:00:00:00:0B"] = "printer",
			["02:00:00:00:00:0C"] = "laptop",
			["02:00:00:00:00:0D"] = "phone",
			["02:00:00:00:00:0E"] = "tv",
			["02:00:00:00:00:0F"] = "nas",
			["02:00:00:00:00:10"] = "nas",
		}
		for mac, hint in pairs(want) do
			assert.are.equal(hint, m[mac], mac)
		end
		local sorted = util.clone(order)
		table.sort(sorted)
		assert.are.same(sorted, order)
		local n = 0
		sys.net.mac_hints(function(mac, hint)
			n = n + 1
			assert.are.equal(m[mac], hint)
		end)
		assert.are.equal(#order, n)
	end)

	it("map addresses to names or MAC addresses, in address order", function()
		local m, order = as_map(sys.net.ipv4_hints())
		assert.are.equal("02:00:00:00:00:0A", m["192.168.1.50"])
		assert.are.equal("laptop", m["192.168.1.60"])
		assert.are.equal("02:00:00:00:00:0B", m["192.168.1.61"])
		assert.are.equal("tv", m["192.168.1.70"])
		assert.are.equal("nas", m["192.168.1.80"])
		local ip = require "rore.ip"
		for i = 2, #order do
			assert.is_true(ip.new(order[i - 1]) < ip.new(order[i]), order[i - 1] .. " " .. order[i])
		end
		m = as_map(sys.net.ipv6_hints())
		assert.are.equal("phone", m["fd00::10"])
		-- the lease writer's "-" is no name; a 12-digit DUID is taken as
		-- the MAC address itself
		assert.are.equal("00:04:AA:BB:CC:DD", m["fd00::12"])
	end)

	it("give each host's addresses and name", function()
		local hosts = sys.net.host_hints()
		assert.are.same({ ipv4 = "192.168.1.61", name = "printer" }, hosts["02:00:00:00:00:0B"])
		assert.are.same({ ipv6 = "fd00::10", name = "phone" }, hosts["02:00:00:00:00:0D"])
		assert.are.same({ ipv4 = "192.168.1.70", name = "tv" }, hosts["02:00:00:00:00:0E"])
		assert.is_nil(hosts["00:00:00:00:00:00"])
	end)
end)

describe("rore.sys.net.conntrack", function()
	it("reads the connection table into entries", function()
		local sysio = require "sysio"
		-- a rule that needs connection tracking, so that this namespace
		-- tracks connections whatever its firewall holds yet
		local rule = "OUTPUT -o lo -p udp --dport 53 -m conntrack --ctstate NEW -j ACCEPT"
		assert.are.equal("", util.exec("iptables -w -A " .. rule .. " 2>&1"))
		finally(function() util.exec("iptables -w -D " .. rule) end)
		local sock = assert(sysio.socket("inet", "dgram"))
		assert.is_true(sock:bind("127.0.0.1", 0))
		local _, port = sock:getsockname()
		assert.is_true(sock:connect("127.0.0.1", 53))
		local found
		for _ = 1, 50 do
			sock:send("x")
			for _, e in ipairs(sys.net.conntrack()) do
				assert.matches("^ipv[46]$", e.layer3)
				assert.is_string(e.layer4)
				assert.is_number(e.bytes)
				if e.layer4 == "udp" and e.sport == tostring(port) then
					found = e
				end
			end
			if found then
				break
			end
			sysio.nanosleep(0, 100000000)
		end
		sock:close()
		assert.is_table(found)
		assert.are.equal("ipv4", found.layer3)
		assert.are.equal("127.0.0.1", found.src)
		assert.are.equal("127.0.0.1", found.dst)
		-- the first direction's ports, not the reply's
		assert.are.equal("53", found.dport)
		assert.is_number(found.timeout)
		assert.are.equal("0", found.mark)
		local n = 0
		assert.is_true(sys.net.conntrack(function(e)
			n = n + 1
			assert.is_string(e.layer3)
		end))
		assert.is_true(n >= 1)
	end)
end)

describe("rore.sys.user", function()
	-- A stand-in for the passwd applet (the build host's BusyBox has none):
	-- it records its arguments and the pause between the two lines it reads,
	-- and stores the hash of the password when both lines agree.
	local FAKE = [=[#!/bin/sh
printf '%s\n' "$@" > /tmp/passwd.args
[ "$1" = passwd ] && [ "$2" = -- ] || exit 2
IFS= read -r a || exit 3
t1=$(date +%s%N)
IFS= read -r b || exit 3
echo $(( ($(date +%s%N) - t1) / 1000000 )) > /tmp/passwd.pause
[ "$a" = "$b" ] || exit 4
grep -q "^$3:" /etc/shadow || exit 5
hash=$(openssl passwd -6 -salt abcdefgh "$a")
sed -i "s|^$3:[^:]*:|$3:$hash:|" /etc/shadow
]=]

	setup(function()
		fs.writefile("/tmp/fake-busybox", FAKE)
		fs.chmod("/tmp/fake-busybox", 755)
		sys.user.passwd_program = "/tmp/fake-busybox"
	end)

	it("hands the password twice on standard input, a second apart, never as an argument", function()
		assert.are.equal(0, sys.user.setpasswd("root", "s3cret'$(x)"))
		assert.are.equal("passwd\n--\nroot\n", fs.readfile("/tmp/passwd.args"))
		assert.is_true(tonumber(fs.readfile("/tmp/passwd.pause")) >= 900)
		assert.is_true(sys.user.checkpasswd("root", "s3cret'$(x)"))
		assert.is_false(sys.user.checkpasswd("root", "wrong"))
		local hash, entry = sys.user.getpasswd("root")
		assert.matches("^%$6%$abcdefgh%$", hash)
		assert.are.equal("root", entry.namp)
	end)

	it("returns the raw wait status", function()
		assert.are.equal(5 * 256, sys.user.setpasswd("no-such-user", "x"))
	end)

	it("never lets a user name become an option", function()
		assert.are.equal(5 * 256, sys.user.setpasswd("-d", "x"))
		assert.are.equal("passwd\n--\n-d\n", fs.readfile("/tmp/passwd.args"))
		assert.is_true(sys.user.checkpasswd("root", "s3cret'$(x)"))
	end)

	it("never matches an account without a hash", function()
		util.exec("sed -i 's|^root:[^:]*:|root::|' /etc/shadow")
		assert.is_nil((sys.user.getpasswd("root")))
		assert.is_false(sys.user.checkpasswd("root", ""))
		assert.is_false(sys.user.checkpasswd("no-such-user", ""))
	end)
end)
