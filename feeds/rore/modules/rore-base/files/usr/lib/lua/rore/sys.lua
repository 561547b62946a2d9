-- rore.sys: system functions of the web runtime: host name, commands,
-- network hints and connection tracking (net), processes (process),
-- accounts and passwords (user), wireless information (wifi) and init
-- scripts (init).
--
-- Every argument that comes from outside reaches a command either as a
-- quoted shell word after "--" or as an argument vector without a shell,
-- so that it is never taken for an option.

local sysio = require "sysio"
local sfs = require "sysio.fs"
local util = require "rore.util"

local io, os, table = io, os, table
local type, tostring, tonumber, pairs, ipairs, pcall, unpack, select = type, tostring, tonumber, pairs, ipairs, pcall,
	unpack, select

local shellquote = util.shellquote

local M = {}

M.exec = util.exec

-- The exit status of a shell command.
function M.call(command)
	return os.execute(command) / 256
end

M.getenv = sysio.getenv

-- With a name, sets the host name and returns it; the node name otherwise.
function M.hostname(newname)
	if type(newname) == "string" and #newname > 0 then
		sfs.writefile("/proc/sys/kernel/hostname", newname)
		return newname
	end
	return sysio.uname().nodename
end

-- The `system` `board` reply (host name, model, release...). Nothing in it
-- changes while the system runs but the host name, so it is kept for the
-- boot in a private file in /tmp (in RAM) and asked again whenever the
-- kernel's host name is not the one it holds. Nil and the bus status when
-- the call fails.
M.boardcache = "/tmp/rore-board.json"

function M.board()
	local cachefile = require "rore.cachefile"
	local jsonc = require "rore.jsonc"
	local text = cachefile.readcache(M.boardcache, "rw-------")
	local board = text and jsonc.parse(text)
	if type(board) == "table" and board.hostname == sysio.uname().nodename then
		return board
	end
	local reply, status, name = util.cbus("system", "board")
	if type(reply) ~= "table" then
		return nil, status, name
	end
	cachefile.writecache(M.boardcache, jsonc.stringify(reply), "rw-------")
	return reply
end

-- Fetches a URL with wget: its content, the open pipe (`stream`), or with
-- `target` the raw wait status of writing it to that file.
function M.httpget(url, stream, target)
	if target then
		return os.execute("wget -qO " .. shellquote(target) .. " -- " .. shellquote(url))
	end
	local source = io.popen("wget -qO- -- " .. shellquote(url))
	if stream or not source then
		return source
	end
	local data = source:read("*a")
	source:close()
	return data
end

function M.reboot()
	return os.execute("reboot >/dev/null 2>&1")
end

function M.syslog()
	return util.exec("logread")
end

function M.dmesg()
	return util.exec("dmesg")
end

function M.uptime()
	return sysio.sysinfo().uptime
end

-- `n` random bytes as 2n lower-case hex digits.
function M.uniqueid(n)
	local fd = assert(io.open("/dev/urandom", "rb"))
	local bytes = fd:read(n)
	fd:close()
	return sysio.bin.hexlify(bytes)
end

-- ---- net ------------------------------------------------------------------------

M.net = {}

local function ip()
	return require "rore.ip"
end

-- A DUID of Ethernet link-layer type (with or without time), or a bare
-- 12-digit address, as a MAC address.
function M.net.duid_to_mac(duid)
	if type(duid) ~= "string" or not duid:match("^%x+$") then
		return nil
	end
	local hex
	if #duid == 28 and duid:sub(1, 8) == "00010001" then
		hex = duid:sub(17)
	elseif #duid == 20 and duid:sub(1, 8) == "00030001" then
		hex = duid:sub(9)
	elseif #duid == 12 then
		hex = duid
	end
	return hex and ip().checkmac(hex:gsub("^(%x%x)(%x%x)(%x%x)(%x%x)(%x%x)(%x%x)$", "%1:%2:%3:%4:%5:%6")) or nil
end

local function lines(path)
	local fd = path and io.open(path, "r")
	if not fd then
		return function() end
	end
	return function()
		local line = fd:read("*l")
		if not line then
			fd:close()
		end
		return line
	end
end

-- Host records {mac, ipv4, ipv6, name} keyed by `field`, from every source
-- in order; a later source sets only fields it knows.
local function collect(field)
	local rip = ip()
	local cfg = require "rore.model.cfg"
	local hosts = {}
	local function add(mac, v4, v6, name)
		local rec = { mac = mac, ipv4 = v4, ipv6 = v6, name = name }
		local key = rec[field]
		if not key then
			return
		end
		local e = hosts[key]
		if not e then
			hosts[key] = rec
			return
		end
		for k, v in pairs(rec) do
			e[k] = v
		end
	end

	for _, family in ipairs({ 4, 6 }) do
		rip.neighbors({ family = family }, function(n)
			if n.mac and n.dest then
				local addr = n.dest:string()
				add(n.mac:string(), family == 4 and addr or nil, family == 6 and addr or nil, nil)
			end
		end)
	end

	for line in lines("/etc/ethers") do
		local mac, word = line:match("^%s*([%x:%-]+)%s+(%S+)")
		mac = mac and rip.checkmac(mac)
		if mac then
			if rip.checkip4(word) then
				add(mac, word, nil, nil)
			else
				add(mac, nil, nil, word)
			end
		end
	end

	cfg.foreach("dhcp", "dnsmasq", function(s)
		for line in lines(s.leasefile) do
			local mac, addr, name = line:match("^%d+ (%S+) (%S+) (%S+)")
			if mac then
				name = name ~= "*" and name or nil
				add(rip.checkmac(mac), rip.checkip4(addr), rip.checkip6(addr), name)
			end
		end
	end)

	cfg.foreach("dhcp", "cdhcpd", function(s)
		for line in lines(s.leasefile) do
			local duid, iaid, name, addr = line:match("^# %S+ (%S+) (%S+) (%S+) %-?%d+ %S+ %S+ ([%x:%.]+)/%d+")
			if duid then
				-- the lease writer marks a missing name "-" and one that
				-- failed its host name check with a "broken\x20" prefix
				if name == "*" or name == "-" or name:sub(1, 10) == "broken\\x20" then
					name = nil
				end
				local mac = M.net.duid_to_mac(duid)
				if iaid == "ipv4" then
					add(mac, addr, nil, name)
				else
					add(mac, nil, addr, name)
				end
			end
		end
	end)

	cfg.foreach("dhcp", "host", function(s)
		local v4 = type(s.ip) == "string" and s.ip or nil
		for mac in util.imatch(s.mac) do
			add(rip.checkmac(mac), v4, nil, s.name)
		end
	end)

	local own, order = {}, {}
	for _, a in ipairs(sysio.getifaddrs() or {}) do
		if a.name ~= "lo" then
			local e = own[a.name]
			if not e then
				e = {}
				own[a.name] = e
				order[#order + 1] = a.name
			end
			if a.family == "packet" and a.addr and #a.addr == 17 then
				e.mac = a.addr:upper()
			elseif a.family == "inet" and not e.ipv4 then
				e.ipv4 = a.addr
			elseif a.family == "inet6" and not e.ipv6 then
				e.ipv6 = a.addr
			end
		end
	end
	for _, name in ipairs(order) do
		local e = own[name]
		if e[field] and (e.ipv4 or e.ipv6) then
			add(e.mac, e.ipv4, e.ipv6, nil)
		end
	end
	return hosts
end

-- Names for the records' addresses from one reverse-lookup call.
local function resolve(hosts, field)
	local addrs = {}
	for key, e in pairs(hosts) do
		local a
		if field == "mac" then
			a = e.ipv4 or e.ipv6
		else
			a = key
		end
		if a then
			addrs[#addrs + 1] = a
		end
	end
	if #addrs == 0 then
		return {}
	end
	local ok, reply = pcall(util.cbus, "network.rrdns", "lookup", { addrs = addrs, timeout = 250, limit = 1000 })
	return ok and type(reply) == "table" and reply or {}
end

local function sorted_keys(hosts, field)
	local keys = {}
	for k in pairs(hosts) do
		keys[#keys + 1] = k
	end
	if field == "mac" then
		table.sort(keys)
	else
		local rip = ip()
		table.sort(keys, function(a, b)
			local x, y = rip.new(a), rip.new(b)
			if x and y then
				return x < y
			end
			return a < b
		end)
	end
	return keys
end

-- Walks the records of `field` in key order: cb(key, record, name).
local function each_hint(field, cb)
	local hosts = collect(field)
	local names = resolve(hosts, field)
	for _, key in ipairs(sorted_keys(hosts, field)) do
		local e = hosts[key]
		cb(key, e, names[e.ipv4] or names[e.ipv6] or e.name)
	end
end

local function pair_hints(field, other, callback)
	local list = {}
	each_hint(field, function(key, e, name)
		local hint = name or e[other]
		if hint and hint ~= key then
			if callback then
				callback(key, hint)
			else
				list[#list + 1] = { key, hint }
			end
		end
	end)
	return not callback and list or nil
end

-- (MAC, name or IPv4 address) for every known host.
function M.net.mac_hints(callback)
	return pair_hints("mac", "ipv4", callback)
end

-- (IPv4 address, name or MAC) for every known address.
function M.net.ipv4_hints(callback)
	return pair_hints("ipv4", "mac", callback)
end

function M.net.ipv6_hints(callback)
	return pair_hints("ipv6", "mac", callback)
end

-- MAC -> {ipv4, ipv6, name} for every host with an address or a name.
function M.net.host_hints(callback)
	local all = {}
	each_hint("mac", function(mac, e, name)
		if mac ~= "00:00:00:00:00:00" and (e.ipv4 or e.ipv6 or name) then
			local h = { ipv4 = e.ipv4, ipv6 = e.ipv6, name = name }
			if callback then
				callback(mac, h)
			else
				all[mac] = h
			end
		end
	end)
	return not callback and all or nil
end

-- The connection-tracking table: a list of entries, or each passed to
-- `callback` (the result is then true); nil when it cannot be read.
function M.net.conntrack(callback)
	local fd = io.open("/proc/net/nf_conntrack", "r")
	if not fd then
		return nil
	end
	local rip = ip()
	local list = {}
	for line in fd:lines() do
		local l3, l4n, rest = line:match("^(ipv[46]) +%d+ +%S+ +(%d+) +(.*)$")
		if l3 and not rest:find("TIME_WAIT", 1, true) then
			local timeout, tail = rest:match("^(%d+) +(.*)$")
			rest = tail or rest
			local proto = sysio.getprotobynumber(tonumber(l4n))
			local e = {
				layer3 = l3,
				layer4 = proto and proto.name or "unknown",
				timeout = tonumber(timeout),
				bytes = 0,
				packets = 0,
			}
			for k, v in rest:gmatch("(%S+)=(%S+)") do
				if k == "bytes" or k == "packets" then
					e[k] = e[k] + (tonumber(v) or 0)
				elseif k == "src" or k == "dst" then
					if not e[k] then
						local a = rip.new(v)
						e[k] = a and a:string() or v
					end
				elseif k == "sport" or k == "dport" then
					e[k] = e[k] or v
				else
					e[k] = v
				end
			end
			if callback then
				callback(e)
			else
				list[#list + 1] = e
			end
		end
	end
	fd:close()
	return callback and true or list
end

-- Every interface name the address list reports, once, in first-seen order.
function M.net.devices()
	local seen, names = {}, {}
	for _, a in ipairs(sysio.getifaddrs() or {}) do
		if not seen[a.name] then
			seen[a.name] = true
			names[#names + 1] = a.name
		end
	end
	return names
end

-- ---- process ----------------------------------------------------------------

M.process = {}

function M.process.info(key)
	local t = { uid = sysio.getuid(), gid = sysio.getgid() }
	if key then
		return t[key]
	end
	return t
end

-- pid -> {PID, PPID, USER, STAT, VSZ, %MEM, %CPU, COMMAND} from top.
function M.process.list()
	local procs = {}
	for line in util.execi("/bin/busybox top -bn1") do
		local pid, ppid, user, stat, vsz, mem, cpu, cmd =
			line:match("^ *(%d+) +(%d+) +(%S+) +([RSDZTW][<NW ][<N ]) +(%d+m?) +(%d+%%) +(%d+%%) +(.+)")
		if pid and not cmd:match("^/bin/busybox top %-bn1") then
			procs[tonumber(pid)] = {
				["PID"] = pid,
				["PPID"] = ppid,
				["USER"] = user,
				["STAT"] = stat,
				["VSZ"] = vsz,
				["%MEM"] = mem,
				["%CPU"] = cpu,
				["COMMAND"] = cmd,
			}
		end
	end
	return procs
end

M.process.setgroup = sysio.setgid
M.process.setuser = sysio.setuid
M.process.signal = sysio.kill

local POLLIN = sysio.poll_flags("in", "hup", "err")

-- Closes the files given (some may be nil).
local function close_all(...)
	for i = 1, select("#", ...) do
		local f = select(i, ...)
		if f then
			f:close()
		end
	end
end

-- In a child about to execute a program: every descriptor above 2 that it
-- inherited (pipes, sockets, files the request opened) becomes /dev/null,
-- so the program holds none of them. (sysio has no call that closes a
-- descriptor by number.)
local function spare_to_null(null)
	local names = sfs.dir("/proc/self/fd")
	local fds = {}
	for name in names or function() end do
		local n = tonumber(name)
		if n and n > 2 then
			fds[#fds + 1] = n
		end
	end
	for _, n in ipairs(fds) do
		sysio.dup(null, n)
	end
end

-- Runs the argument vector (no shell, no PATH search). `stdout` and
-- `stderr` are true to collect a stream or a function to receive its
-- chunks. {code, pid, stdout, stderr}; code stays -1 with `nowait`. nil,
-- code, message when no child can be made.
function M.process.exec(argv, stdout, stderr, nowait)
	local out_r, out_w, err_r, err_w
	if stdout then
		out_r, out_w = sysio.pipe()
	end
	if stderr then
		err_r, err_w = sysio.pipe()
	end
	io.stdout:flush()
	local pid, fcode, fmsg = sysio.fork()
	if not pid then
		close_all(out_r, out_w, err_r, err_w)
		return nil, fcode, fmsg
	end
	if pid == 0 then
		sysio.chdir("/")
		local null = sysio.open("/dev/null", "r+")
		if null then
			sysio.dup(out_w or null, sysio.stdout)
			sysio.dup(err_w or null, sysio.stderr)
			sysio.dup(null, sysio.stdin)
			spare_to_null(null)
			null:close()
		end
		close_all(out_r, out_w, err_r, err_w)
		sysio.exec(unpack(argv))
		os.exit(-1)
	end
	local result = { code = -1, pid = pid }
	if out_w then
		out_w:close()
	end
	if err_w then
		err_w:close()
	end
	local watched, streams = {}, {}
	local function watch(fd, name, want)
		if fd then
			watched[#watched + 1] = { fd = fd, events = POLLIN }
			streams[#streams + 1] = { name = name, fd = fd, cb = type(want) == "function" and want, parts = {} }
		end
	end
	watch(out_r, "stdout", stdout)
	watch(err_r, "stderr", stderr)
	while #watched > 0 do
		local n, _, code = sysio.poll(watched, -1)
		if not n and code ~= sysio.const.EINTR then
			break
		end
		if n then
			for i = #watched, 1, -1 do
				if watched[i].revents ~= 0 then
					local s = streams[i]
					local chunk = s.fd:read(4096)
					if chunk and #chunk > 0 then
						if s.cb then
							s.cb(chunk)
						else
							s.parts[#s.parts + 1] = chunk
						end
					elseif chunk ~= false then
						s.fd:close()
						table.remove(watched, i)
						table.remove(streams, i)
						if not s.cb and #s.parts > 0 then
							result[s.name] = table.concat(s.parts)
						end
					end
				end
			end
		end
	end
	if not nowait then
		local _, how, code = sysio.waitpid(pid)
		if how == "exited" then
			result.code = code
		elseif how == "signaled" then
			result.code = 128 + code
		end
	end
	return result
end

-- ---- user ---------------------------------------------------------------------

M.user = {}

M.user.getuser = sysio.getpw

-- The multi-call binary whose passwd applet sets passwords.
M.user.passwd_program = "/bin/busybox"

-- The password hash of an account (nil when empty) and its entry.
function M.user.getpasswd(name)
	local sp = sysio.getsp(name)
	local entry, hash
	if sp then
		entry, hash = sp, sp.pwdp
	else
		entry = sysio.getpw(name)
		hash = entry and entry.passwd
	end
	if not hash or #hash < 1 then
		return nil, entry
	end
	return hash, entry
end

-- True only when the account has a hash and the password reproduces it.
function M.user.checkpasswd(name, password)
	local hash = M.user.getpasswd(name)
	if not hash or type(password) ~= "string" then
		return false
	end
	return sysio.crypt(password, hash) == hash
end

-- Sets an account's password through BusyBox passwd, which reads it twice
-- from its standard input (never from its command line). Returns the raw
-- wait status.
function M.user.setpasswd(name, password)
	local r, w = sysio.pipe()
	if not r then
		return -1
	end
	io.stdout:flush()
	local pid = sysio.fork()
	if not pid then
		r:close()
		w:close()
		return -1
	end
	if pid == 0 then
		local null = sysio.open("/dev/null", "r+")
		sysio.dup(r, sysio.stdin)
		if null then
			sysio.dup(null, sysio.stdout)
			sysio.dup(null, sysio.stderr)
			null:close()
		end
		r:close()
		w:close()
		sysio.exec(M.user.passwd_program, "passwd", "--", tostring(name))
		os.exit(-1)
	end
	r:close()
	password = tostring(password or "")
	w:writeall(password .. "\n")
	sysio.nanosleep(1, 0)
	w:writeall(password .. "\n")
	w:close()
	local _, how, code = sysio.waitpid(pid)
	if how == "exited" then
		return code * 256
	end
	return code or -1
end

-- ---- wifi ---------------------------------------------------------------------

M.wifi = {}

-- The wireless information of a wireless network or radio of the network
-- model, or {ifname = name}.
function M.wifi.getwlinfo(ifname)
	local ok, network = pcall(require, "rore.model.network")
	if ok and type(network) == "table" and network.init then
		local ntm = network.init()
		local wnet = ntm:get_wifinet(ifname)
		if wnet and wnet.wlinfo then
			return wnet.wlinfo
		end
		local wdev = ntm:get_wifidev(ifname)
		if wdev and wdev.wlinfo then
			return wdev.wlinfo
		end
	end
	return { ifname = ifname }
end

-- ---- init ---------------------------------------------------------------------

M.init = {}
M.init.dir = "/etc/init.d/"

function M.init.names()
	local names = {}
	local iter = sfs.glob(M.init.dir .. "*")
	for path in iter or function() end do
		names[#names + 1] = sfs.basename(path)
	end
	return names
end

-- The script's path when it exists, from the last component of `name`.
local function script(name)
	name = type(name) == "string" and sfs.basename(name) or nil
	if name and name ~= "." and name ~= ".." and sfs.access(M.init.dir .. name) then
		return M.init.dir .. name
	end
end

-- The start number of a script.
function M.init.index(name)
	local path = script(name)
	if path then
		return M.call("env -i sh -c '. \"$0\" enabled; exit ${START:-255}' %s >/dev/null 2>&1" % shellquote(path))
	end
end

local function action(verb)
	return function(name)
		local path = script(name)
		if path then
			return M.call("env -i %s %s >/dev/null" % { shellquote(path), verb }) == 0
		end
		return false
	end
end

M.init.enabled = action("enabled")
M.init.enable = action("enable")
M.init.disable = action("disable")
M.init.start = action("start")
M.init.stop = action("stop")
M.init.restart = action("restart")
M.init.reload = action("reload")

return M
