-- rore.model.network: logical interfaces, network devices, radios and
-- wireless networks for legacy pages, from the `network` and `wireless`
-- packages (through the configuration cursor, so writes are staged in the
-- session) and the interface daemon's live state on the bus. Objects are
-- thin handles that read the configuration on every call; live state is
-- read once per `init`.
--
-- The daemon names an interface's devices with `ifname`, or with `device`
-- when `ifname` is absent; a `device` naming a `device` section of type
-- "bridge" makes the interface a bridge over that section's `ports`. The
-- model reads (and edits) the member list where the daemon reads it.

local util = require "rore.util"
local sysio = require "sysio"
local fs = require "rore.fs"
local ip = require "rore.ip"

local type, pairs, ipairs, tostring, tonumber = type, pairs, ipairs, tostring, tonumber
local floor, sort, concat = math.floor, table.sort, table.concat

local M = {}
package.loaded["rore.model.network"] = M

-- The file tree the model reads (board.json, /sys, /proc, the handlers).
M.rootdir = ""

M.IFACE_PATTERNS_IGNORE = { "^wmaster%d", "^wifi%d", "^hwsim%d", "^imq%d", "^ifb%d", "^mon%.wlan%d", "^sit%d",
	"^gre%d", "^gretap%d", "^ip6gre%d", "^ip6tnl%d", "^tunl%d", "^lo$" }
M.IFACE_PATTERNS_WIRELESS = { "^wlan%d", "^wl%d", "^ath%d", "^%w+%.network%d" }
M.IFACE_PATTERNS_VIRTUAL = {}

-- Texts are translated where they are reported.
M.IFACE_ERRORS = {
	CONNECT_FAILED = "Connection attempt failed",
	INVALID_ADDRESS = "IP address is invalid",
	INVALID_GATEWAY = "Gateway address is invalid",
	INVALID_LOCAL_ADDRESS = "Local IP address is invalid",
	MISSING_ADDRESS = "IP address is missing",
	MISSING_PEER_ADDRESS = "Peer address is missing",
	NO_DEVICE = "Network device is not present",
	NO_IFACE = "Unable to determine device name",
	NO_IFNAME = "Unable to determine device name",
	NO_WAN_ADDRESS = "Unable to determine external IP address",
	NO_WAN_LINK = "Unable to determine upstream interface",
	PEER_RESOLVE_FAIL = "Unable to resolve peer host name",
	PIN_FAILED = "PIN code rejected",
}

local function translate(text)
	return require("rore.i18n").translate(text)
end

local function url(...)
	return require("rore.dispatcher").build_url(...)
end

local function path(p)
	return M.rootdir .. p
end

-- ---- module state ------------------------------------------------------------

local cfg
local devs, bridges, switchports, tunnels, swtopo
local iface_cache, dev_cache, wstatus

local function matches(name, patterns)
	for _, p in ipairs(patterns) do
		if name:find(p) then
			return true
		end
	end
	return false
end

local function words(v)
	local list = {}
	if type(v) == "table" then
		for _, x in ipairs(v) do
			for w in tostring(x):gmatch("%S+") do
				list[#list + 1] = w
			end
		end
	elseif v ~= nil then
		for w in tostring(v):gmatch("%S+") do
			list[#list + 1] = w
		end
	end
	return list
end

local function contains(list, x)
	for _, v in ipairs(list) do
		if v == x then
			return true
		end
	end
	return false
end

local function valid_name(name)
	return type(name) == "string" and name:find("^[a-zA-Z0-9_]+$") ~= nil
end

local function is_wireless_name(name)
	return matches(name, M.IFACE_PATTERNS_WIRELESS) or fs.access(path("/sys/class/net/" .. name .. "/phy80211"))
end

local function sections(config, stype)
	local list = {}
	cfg.foreach(config, stype, function(s)
		list[#list + 1] = s
	end)
	return list
end

-- A list option written back the way it was: a list stays a list, a text
-- stays one space-separated text; an empty one is deleted.
local function store_list(config, sid, option, old, list)
	if #list == 0 then
		return cfg.delete(config, sid, option)
	end
	return cfg.set(config, sid, option, type(old) == "table" and list or concat(list, " "))
end

local function scan_devices()
	for i, a in ipairs(sysio.getifaddrs() or {}) do
		local name = tostring(a.name):match("^[^:]*")
		local keep = true
		if matches(name, M.IFACE_PATTERNS_VIRTUAL) then
			tunnels[name] = true
		elseif matches(name, M.IFACE_PATTERNS_IGNORE) then
			keep = false
		end
		if keep then
			local d = devs[name]
			if not d then
				d = { idx = i, name = name, rawname = a.name, ipaddrs = {}, ip6addrs = {} }
				devs[name] = d
			end
			if a.family == "packet" then
				d.idx = a.ifindex or d.idx
				d.flags = a.flags
				d.stats = a.data
				d.macaddr = a.addr
			elseif a.family == "inet" then
				d.ipaddrs[#d.ipaddrs + 1] = ip.IPv4(a.addr, a.netmask)
			elseif a.family == "inet6" then
				d.ip6addrs[#d.ip6addrs + 1] = ip.IPv6(a.addr, a.netmask)
			end
		end
	end
end

local function device_record(name)
	devs[name] = devs[name] or { idx = 0, name = name, rawname = name, ipaddrs = {}, ip6addrs = {} }
	return devs[name]
end

-- The kernel's own listing, for a brctl built without "show": bridge id
-- and STP state from /sys/class/net/<bridge>/bridge, members from brif.
local function sysfs_bridges()
	local lines = {}
	local base = path("/sys/class/net/")
	for _, name in ipairs(fs.dir(base) or {}) do
		local dir = base .. name .. "/bridge/"
		if name ~= "." and name ~= ".." and fs.access(dir) then
			local id = util.trim(fs.readfile(dir .. "bridge_id") or "")
			local stp = util.trim(fs.readfile(dir .. "stp_state") or "0") ~= "0" and "yes" or "no"
			local members = {}
			for _, m in ipairs(fs.dir(base .. name .. "/brif") or {}) do
				if m ~= "." and m ~= ".." then
					members[#members + 1] = m
				end
			end
			sort(members)
			lines[#lines + 1] = ("%s\t%s\t%s\t%s"):format(name, id, stp, members[1] or "")
			for i = 2, #members do
				lines[#lines + 1] = "\t\t\t" .. members[i]
			end
		end
	end
	return lines
end

local function scan_bridges()
	local current
	local lines = {}
	for line in util.execi("brctl show 2>/dev/null") do
		lines[#lines + 1] = line
	end
	if #lines == 0 then
		lines = sysfs_bridges()
	end
	for _, line in ipairs(lines) do
		if not line:find("STP") then
			local f = words(line)
			-- (a bridge without members has no fourth field)
			if #f == 4 or (#f == 3 and line:find("^%S")) then
				current = { name = f[1], id = f[2], stp = f[3] == "yes", ifnames = {} }
				bridges[f[1]] = current
				device_record(f[1]).bridge = current
				if f[4] then
					local m = device_record(f[4])
					m.bridge = current
					current.ifnames[#current.ifnames + 1] = m
				end
			elseif current and f[1] then
				local m = device_record(f[2] or f[1])
				m.bridge = current
				current.ifnames[#current.ifnames + 1] = m
			end
		end
	end
end

local function scan_switches()
	local text = fs.readfile(path("/etc/board.json"))
	local ok, board = pcall(function() return text and require("rore.jsonc").parse(text) end)
	if not ok or type(board) ~= "table" or type(board.switch) ~= "table" then
		return
	end
	for swname, sw in pairs(board.switch) do
		if type(sw) == "table" and type(sw.ports) == "table" then
			local ports, netdevs, nroles = {}, {}, {}
			for _, p in ipairs(sw.ports) do
				if type(p) == "table" and type(p.num) == "number" and (p.role or p.device) then
					local e = { num = p.num, role = p.role or "cpu", index = tonumber(p.index) or p.num,
						device = p.device, tagged = p.need_tag }
					ports[#ports + 1] = e
					if p.device then
						netdevs[tostring(p.num)] = p.device
					end
					nroles[e.role] = (nroles[e.role] or 0) + 1
				end
			end
			sort(ports, function(a, b)
				if a.role ~= b.role then
					return a.role < b.role
				end
				return a.index < b.index
			end)
			local counter = {}
			for _, e in ipairs(ports) do
				counter[e.role] = (counter[e.role] or 0) + 1
				if e.role == "cpu" then
					e.label = ("CPU (%s)"):format(tostring(e.device))
				elseif nroles[e.role] > 1 then
					e.label = ("%s %d"):format(e.role:upper(), counter[e.role])
				else
					e.label = e.role:upper()
				end
			end
			swtopo[swname] = { ports = ports, netdevs = netdevs }
		end
	end
end

-- The devices of the switch VLANs: each port that has a device, and for a
-- tagged port the VLAN device on it.
local function switch_devices()
	local list = {}
	for _, s in ipairs(sections("network", "switch_vlan")) do
		local sw = type(s.device) == "string" and swtopo[s.device]
		if sw and type(s.ports) == "string" then
			local vid = tonumber(s.vid) or tonumber(s.vlan)
			for _, tok in ipairs(words(s.ports)) do
				local num, tag = tok:match("^(%d+)([tu]?)$")
				local dev = num and sw.netdevs[num]
				if dev then
					switchports[dev] = true
					list[#list + 1] = dev
					if tag == "t" and vid and vid >= 0 and vid <= 4095 and vid == floor(vid) then
						local v = ("%s.%d"):format(dev, vid)
						switchports[v] = true
						list[#list + 1] = v
					end
				end
			end
		end
	end
	return list
end

function M.init(a, b)
	local cursor = b
	if b == nil and a ~= M then
		cursor = a
	end
	cfg = cursor or cfg or require("rore.model.cfg").cursor()
	devs, bridges, switchports, tunnels, swtopo = {}, {}, {}, {}, {}
	iface_cache, dev_cache, wstatus = {}, {}, nil
	scan_devices()
	scan_bridges()
	scan_switches()
	switch_devices()
	return M
end

local function ensure()
	if not devs then
		M.init()
	end
end

function M.save(_, ...)
	local r = cfg.save(...)
	M.init()
	return r
end

function M.commit(_, ...)
	local r = cfg.commit(...)
	M.init()
	return r
end

-- ---- live state ----------------------------------------------------------------

local function iface_status(name)
	ensure()
	if iface_cache[name] == nil then
		local st = util.cbus("network.interface." .. name, "status", {})
		iface_cache[name] = type(st) == "table" and st or false
	end
	return iface_cache[name] or nil
end

local function dev_status(name)
	ensure()
	if dev_cache[name] == nil then
		local st = util.cbus("network.device", "status", { name = name })
		dev_cache[name] = type(st) == "table" and st or false
	end
	return dev_cache[name] or nil
end

local function wireless_status()
	ensure()
	if wstatus == nil then
		local st = util.cbus("network.wireless", "status", {})
		wstatus = type(st) == "table" and st or {}
	end
	return wstatus
end

local function dump()
	local d = util.cbus("network.interface", "dump", {})
	return type(d) == "table" and type(d.interface) == "table" and d.interface or {}
end

-- Every `wifi-iface` with its network id, in package order.
local function wifi_ifaces()
	local list, count = {}, {}
	for _, s in ipairs(sections("wireless", "wifi-iface")) do
		local dev = s.device
		if type(dev) == "string" then
			count[dev] = (count[dev] or 0) + 1
			list[#list + 1] = { sid = s[".name"], netid = ("%s.network%d"):format(dev, count[dev]), device = dev, s = s }
		else
			list[#list + 1] = { sid = s[".name"], s = s }
		end
	end
	return list
end

-- The state entry of a section: {radio name, radio state, entry}.
local function state_of(sid)
	local stype = cfg.get("wireless", sid)
	for radio, r in pairs(wireless_status()) do
		if type(r) == "table" and type(r.interfaces) == "table" then
			for _, e in ipairs(r.interfaces) do
				if type(e) == "table" and e.section and cfg.get("wireless", e.section) == stype and
					(e.section == sid or (cfg.get_all("wireless", e.section) or {})[".name"] == sid) then
					return { radio = radio, dev = r, net = e }
				end
			end
		end
	end
end

local function state_by_ifname(ifname)
	for radio, r in pairs(wireless_status()) do
		if type(r) == "table" and type(r.interfaces) == "table" then
			for _, e in ipairs(r.interfaces) do
				if type(e) == "table" and e.ifname == ifname then
					return { radio = radio, dev = r, net = e }
				end
			end
		end
	end
end

-- The wireless information of a name: the library's answers at each access,
-- or a stub holding only `ifname`.
local RADIO_NIL = { bitrate = true, quality = true, quality_max = true, mode = true, ssid = true, bssid = true,
	assoclist = true, encryption = true }

local function wlview(name, radio)
	local ok, wl = pcall(require, "wlinfo")
	local kind = ok and type(wl) == "table" and name and wl.type(name)
	if not kind or type(wl[kind]) ~= "table" then
		return { ifname = name }
	end
	if not radio then
		local link = ip.link(name)
		radio = not (type(link) == "table" and link.type == 1)
	end
	local ops = wl[kind]
	return setmetatable({ ifname = name, type = kind }, { __index = function(_, key)
		if radio and RADIO_NIL[key] then
			return nil
		end
		local f = ops[key]
		if f then
			return f(name)
		end
	end })
end

-- ---- protocols -------------------------------------------------------------------

local protocol = util.class()
M.protocol = protocol
local interface = util.class()
M.interface = interface
local wifidev = util.class()
M.wifidev = wifidev
local wifinet = util.class()
M.wifinet = wifinet

local protos, protos_by_name = {}, {}

function protocol.__init__(self, name)
	self.sid = name
end

-- get and set of an option of the object's section in `config`: a boolean
-- is stored as "1" or "0", nil deletes the option.
local function accessors(class, config)
	function class.get(self, option)
		return cfg.get(config, self.sid, option)
	end
	function class.set(self, option, value)
		if value == nil then
			return cfg.delete(config, self.sid, option)
		elseif type(value) == "boolean" then
			value = value and "1" or "0"
		end
		return cfg.set(config, self.sid, option, value)
	end
end
accessors(protocol, "network")
accessors(wifidev, "wireless")
accessors(wifinet, "wireless")

function protocol._get(self, option)
	local v = self:get(option)
	if type(v) == "table" then
		return concat(v, " ")
	end
	return v or ""
end

function protocol._cbus(self, field)
	local st = iface_status(self.sid)
	if field then
		return st and st[field]
	end
	return st
end

function protocol.name(self) return self.sid end
function protocol.proto() return "none" end

local PROTO_I18N = { none = "Unmanaged", static = "Static address", dhcp = "DHCP client" }
function protocol.get_i18n(self)
	return translate(PROTO_I18N[self:proto()] or "Unknown")
end

-- Where the daemon reads the member devices: (section, option, is bridge
-- device section). A `device` naming a bridge `device` section puts them
-- in its `ports`.
local function bridge_section(name)
	for _, s in ipairs(sections("network", "device")) do
		if s.name == name and s.type == "bridge" then
			return s
		end
	end
end

local function member_option(self)
	if self:get("ifname") == nil then
		local d = self:get("device")
		local br = type(d) == "string" and bridge_section(d)
		if br then
			return br[".name"], "ports", d
		end
		if d ~= nil and not self:is_virtual() then
			return self.sid, "device"
		end
	end
	return self.sid, "ifname"
end

local function member_tokens(self)
	local sid, option = member_option(self)
	return words(cfg.get("network", sid, option))
end

function protocol.type(self)
	local t = self:get("type")
	if t == nil and select(3, member_option(self)) then
		return "bridge"
	end
	return t
end

-- The wireless networks attached to this interface.
local function attached_wifinets(self)
	local list = {}
	for _, w in ipairs(wifi_ifaces()) do
		if w.netid and contains(words(w.s.network), self.sid) then
			list[#list + 1] = w
		end
	end
	return list
end

function protocol.ifname(self)
	local st = self:_cbus()
	local n
	if st then
		if self:is_floating() then
			n = st.l3_device
		else
			n = st.device
		end
	end
	if not n then
		local w = attached_wifinets(self)[1]
		n = w and w.netid
	end
	return n
end

function protocol.uptime(self) return self:_cbus("uptime") or 0 end
function protocol.metric(self) return self:_cbus("metric") or 0 end

function protocol.expires(self)
	local up, data = self:_cbus("uptime"), self:_cbus("data")
	local lease = type(data) == "table" and tonumber(data.leasetime)
	if type(up) == "number" and lease and lease > 0 then
		local left = lease - (up % lease)
		return left > 0 and left or 0
	end
	return -1
end

function protocol.zonename(self)
	local data = self:_cbus("data")
	return type(data) == "table" and data.zone or nil
end

local function entries(self, field)
	local v = self:_cbus(field)
	return type(v) == "table" and v or {}
end

local function cidr(e)
	return ("%s/%s"):format(tostring(e.address), tostring(e.mask))
end

function protocol.ipaddr(self)
	local e = entries(self, "ipv4-address")[1]
	return e and e.address
end

function protocol.ipaddrs(self)
	local list = {}
	for _, e in ipairs(entries(self, "ipv4-address")) do
		list[#list + 1] = cidr(e)
	end
	return list
end

function protocol.netmask(self)
	local e = entries(self, "ipv4-address")[1]
	local bits = e and tonumber(e.mask)
	if not bits or bits < 0 or bits > 32 then
		return nil
	end
	local parts = {}
	for i = 1, 4 do
		local n = bits >= 8 and 8 or (bits > 0 and bits or 0)
		parts[i] = 256 - 2 ^ (8 - n)
		bits = bits - n
	end
	return ("%d.%d.%d.%d"):format(parts[1], parts[2], parts[3], parts[4])
end

local function default_route(self, target)
	for _, r in ipairs(entries(self, "route")) do
		if r.target == target and tonumber(r.mask) == 0 and r.table == nil then
			return r.nexthop
		end
	end
end

function protocol.gwaddr(self)
	return default_route(self, "0.0.0.0")
end

function protocol.gw6addr(self)
	local hop = default_route(self, "::")
	local a = hop and ip.IPv6(hop)
	return a and a:string() or hop
end

local function dns(self, v6)
	local list = {}
	for _, a in ipairs(entries(self, "dns-server")) do
		if (tostring(a):find(":", 1, true) ~= nil) == v6 then
			list[#list + 1] = a
		end
	end
	return list
end

function protocol.dnsaddrs(self) return dns(self, false) end
function protocol.dns6addrs(self) return dns(self, true) end

function protocol.ip6addr(self)
	local e = entries(self, "ipv6-address")[1] or entries(self, "ipv6-prefix-assignment")[1]
	return e and cidr(e)
end

function protocol.ip6addrs(self)
	local list = {}
	for _, e in ipairs(entries(self, "ipv6-address")) do
		list[#list + 1] = cidr(e)
	end
	for _, e in ipairs(entries(self, "ipv6-prefix-assignment")) do
		if type(e["local-address"]) == "table" then
			list[#list + 1] = cidr(e["local-address"])
		end
	end
	return list
end

function protocol.ip6prefix(self)
	local e = entries(self, "ipv6-prefix")[1]
	return e and cidr(e)
end

function protocol.errors(self)
	local list = {}
	for _, e in ipairs(entries(self, "errors")) do
		local code = type(e) == "table" and e.code or e
		local text = M.IFACE_ERRORS[code]
		list[#list + 1] = text and translate(text) or translate("Unknown error (%s)"):format(tostring(code))
	end
	return #list > 0 and list or nil
end

function protocol.is_bridge(self)
	return not self:is_virtual() and self:type() == "bridge"
end

function protocol.vpkg_package() return nil end
function protocol.is_installed() return true end
function protocol.is_virtual() return false end
function protocol.is_floating() return false end
function protocol.is_dynamic(self) return self:_cbus("dynamic") == true end
function protocol.is_auto(self) return self:_get("auto") ~= "0" end
function protocol.is_up(self) return self:_cbus("up") == true end

function protocol.is_alias(self)
	local parent
	for _, w in ipairs(member_tokens(self)) do
		if #w > 1 and w:sub(1, 1) == "@" then
			parent = w:sub(2)
		else
			parent = nil
		end
	end
	return parent
end

function protocol.is_empty(self)
	if self:is_floating() then
		return false
	end
	return #member_tokens(self) == 0 and #attached_wifinets(self) == 0
end

local function cut(name)
	return (name:match("^[^:/]*"))
end

local function wifinet_of(device)
	local name = M.ifnameof(M, device)
	if type(name) ~= "string" then
		return nil
	end
	for _, w in ipairs(wifi_ifaces()) do
		if w.netid == name or w.sid == name then
			return w
		end
	end
	local st = state_by_ifname(name)
	if st and st.net.section then
		for _, w in ipairs(wifi_ifaces()) do
			if w.sid == st.net.section then
				return w
			end
		end
	end
end

function protocol.add_interface(self, device)
	if self:is_floating() then
		return false
	end
	local w = wifinet_of(device)
	if w then
		local old = w.s.network
		local list = {}
		for _, n in ipairs(words(old)) do
			if n ~= self.sid then
				list[#list + 1] = n
			end
		end
		list[#list + 1] = self.sid
		return store_list("wireless", w.sid, "network", old, list)
	end
	local name = M.ifnameof(M, device)
	if type(name) ~= "string" or name == "" then
		return false
	end
	local sid, option = member_option(self)
	local old = cfg.get("network", sid, option)
	local list = {}
	for _, n in ipairs(words(old)) do
		if n ~= name then
			list[#list + 1] = n
		end
	end
	list[#list + 1] = name
	return store_list("network", sid, option, old, list)
end

function protocol.del_interface(self, device)
	if self:is_floating() then
		return false
	end
	local w = wifinet_of(device)
	if w then
		local old = w.s.network
		local list = {}
		for _, n in ipairs(words(old)) do
			if n ~= self.sid then
				list[#list + 1] = n
			end
		end
		return store_list("wireless", w.sid, "network", old, list)
	end
	local name = M.ifnameof(M, device)
	local sid, option = member_option(self)
	local old = cfg.get("network", sid, option)
	local list = {}
	for _, n in ipairs(words(old)) do
		if n ~= name then
			list[#list + 1] = n
		end
	end
	return store_list("network", sid, option, old, list)
end

function protocol.get_interface(self)
	if self:is_virtual() then
		local name = self:ifname() or (self:proto() .. "-" .. self.sid)
		tunnels[name] = true
		return interface(name, self)
	elseif self:is_bridge() then
		local name = select(3, member_option(self)) or ("br-" .. self.sid)
		bridges[name] = bridges[name] or { name = name, ifnames = {} }
		return interface(name, self)
	end
	local st = self:_cbus()
	local name = st and (st.l3_device or st.device)
	if not name then
		local first = member_tokens(self)[1]
		name = first and cut(first)
	end
	if not name then
		local w = attached_wifinets(self)[1]
		name = w and w.netid
	end
	return name and interface(name, self) or nil
end

function protocol.get_interfaces(self)
	if not (self:is_bridge() or (self:is_virtual() and not self:is_floating())) then
		return nil
	end
	local names = {}
	for _, w in ipairs(member_tokens(self)) do
		names[#names + 1] = cut(w)
	end
	sort(names)
	local list = {}
	for _, n in ipairs(names) do
		list[#list + 1] = interface(n, self)
	end
	local ids = {}
	for _, w in ipairs(attached_wifinets(self)) do
		ids[#ids + 1] = w.netid
	end
	sort(ids)
	for _, id in ipairs(ids) do
		list[#list + 1] = interface(id, self)
	end
	return list
end

function protocol.contains_interface(self, device)
	local name = M.ifnameof(M, device)
	if type(name) ~= "string" then
		return false
	end
	if self:is_virtual() and name == (self:ifname() or (self:proto() .. "-" .. self.sid)) then
		return true
	end
	if self:is_bridge() and name == (select(3, member_option(self)) or ("br-" .. self.sid)) then
		return true
	end
	for _, w in ipairs(member_tokens(self)) do
		if w:match("^[^:]*") == name then
			return true
		end
	end
	local w = wifinet_of(name)
	return w ~= nil and contains(words(w.s.network), self.sid)
end

function protocol.adminlink(self)
	return url("admin", "network", "network", self.sid)
end

-- ---- module functions: protocols -----------------------------------------------

function M.ifnameof(_, x)
	if util.instanceof(x, interface) then
		return x.ifname
	elseif util.instanceof(x, protocol) then
		return x:ifname()
	elseif type(x) == "string" then
		return (x:match("^[^:]*"))
	end
end

function M.register_protocol(_, name)
	local class = util.class(protocol)
	class.proto = function() return name end
	protos[#protos + 1] = class
	protos_by_name[name] = class
	return class
end

function M.get_protocol(_, name, network)
	local class = protos_by_name[name]
	return class and class(network or "__dummy__") or nil
end

function M.get_protocols()
	local list = {}
	for _, class in ipairs(protos) do
		list[#list + 1] = class("__dummy__")
	end
	return list
end

function M.register_pattern_virtual(_, pattern)
	M.IFACE_PATTERNS_VIRTUAL[#M.IFACE_PATTERNS_VIRTUAL + 1] = pattern
end

function M.register_error_code(_, code, text)
	if type(code) ~= "string" or type(text) ~= "string" or M.IFACE_ERRORS[code] then
		return false
	end
	M.IFACE_ERRORS[code] = text
	return true
end

function M.has_ipv6()
	return fs.access(path("/proc/net/ipv6_route")) and true or false
end

-- ---- networks --------------------------------------------------------------------

local function network(name, proto)
	local class = protos_by_name[proto or cfg.get("network", name, "proto") or ""] or protocol
	return class(name)
end

function M.add_network(_, name, options)
	ensure()
	if not valid_name(name) then
		return nil
	end
	local t = cfg.get("network", name)
	if t == nil then
		if cfg.section("network", "interface", name, type(options) == "table" and options or {}) then
			return network(name)
		end
		return nil
	end
	if t == "interface" then
		local net = network(name)
		if net:is_empty() then
			for k, v in pairs(type(options) == "table" and options or {}) do
				net:set(k, v)
			end
			return network(name)
		end
	end
	return nil
end

function M.get_network(_, name)
	ensure()
	if type(name) ~= "string" then
		return nil
	end
	if cfg.get("network", name) == "interface" then
		return network(name)
	end
	local st = util.cbus("network.interface", "status", { interface = name })
	if type(st) == "table" and st.proto then
		return network(name, st.proto)
	end
end

function M.get_networks()
	ensure()
	local list, seen = {}, {}
	for _, s in ipairs(sections("network", "interface")) do
		seen[s[".name"]] = true
		list[#list + 1] = network(s[".name"])
	end
	for _, e in ipairs(dump()) do
		if type(e) == "table" and type(e.interface) == "string" and not seen[e.interface] then
			seen[e.interface] = true
			list[#list + 1] = network(e.interface, e.proto)
		end
	end
	sort(list, function(a, b) return a.sid < b.sid end)
	return list
end

-- Removes `name` from the `network` list of every wireless network.
local function unlist_wifi(name, replacement)
	for _, w in ipairs(wifi_ifaces()) do
		local old = w.s.network
		local list = words(old)
		if contains(list, name) then
			local new = {}
			for _, n in ipairs(list) do
				if n ~= name then
					new[#new + 1] = n
				elseif replacement then
					new[#new + 1] = replacement
				end
			end
			store_list("wireless", w.sid, "network", old, new)
		end
	end
end

function M.del_network(_, name)
	ensure()
	if cfg.get("network", name) ~= "interface" then
		return false
	end
	local ok = cfg.delete("network", name)
	if ok then
		for _, s in ipairs(sections("rore", "ifstate")) do
			if s.interface == name then
				cfg.delete("rore", s[".name"])
			end
		end
		for _, stype in ipairs { "alias", "route", "route6" } do
			for _, s in ipairs(sections("network", stype)) do
				if s.interface == name then
					cfg.delete("network", s[".name"])
				end
			end
		end
		unlist_wifi(name)
		local fw = require "rore.model.firewall"
		fw.init(cfg)
		fw.del_network(fw, name)
	end
	return ok and true or false
end

function M.rename_network(_, old, new)
	ensure()
	if not valid_name(new) or cfg.get("network", new) ~= nil or cfg.get("network", old) ~= "interface" then
		return false
	end
	local values = {}
	for k, v in pairs(cfg.get_all("network", old) or {}) do
		if k:sub(1, 1) ~= "." then
			values[k] = v
		end
	end
	if not cfg.section("network", "interface", new, values) then
		return false
	end
	for _, stype in ipairs { "alias", "route", "route6" } do
		for _, s in ipairs(sections("network", stype)) do
			if s.interface == old then
				cfg.set("network", s[".name"], "interface", new)
			end
		end
	end
	unlist_wifi(old, new)
	cfg.delete("network", old)
	return true
end

-- ---- devices -----------------------------------------------------------------------

local function plain_device(name)
	return not (matches(name, M.IFACE_PATTERNS_IGNORE) or matches(name, M.IFACE_PATTERNS_VIRTUAL) or
		is_wireless_name(name))
end

function M.ignore_interface(_, name)
	return matches(name, M.IFACE_PATTERNS_IGNORE) or matches(name, M.IFACE_PATTERNS_VIRTUAL)
end

function M.get_interface(_, name)
	ensure()
	if type(name) ~= "string" then
		return nil
	end
	if devs[name] or is_wireless_name(name) or state_by_ifname(name) then
		return interface(name)
	end
	for _, w in ipairs(wifi_ifaces()) do
		if w.sid == name and w.netid then
			return interface(w.netid)
		end
	end
end

function M.get_interfaces()
	ensure()
	local seen, names = {}, {}
	local function add(name)
		if not seen[name] then
			seen[name] = true
			names[#names + 1] = name
		end
	end
	for _, s in ipairs(sections("network", "interface")) do
		for _, w in ipairs(member_tokens(network(s[".name"]))) do
			local n = w:match("^[^:]*")
			if n ~= "" and n:sub(1, 1) ~= "@" and plain_device(n) then
				add(n)
			end
		end
	end
	for name in pairs(devs) do
		if plain_device(name) then
			add(name)
		end
	end
	for _, dev in ipairs(switch_devices()) do
		add(dev)
	end
	sort(names)
	local list = {}
	for _, n in ipairs(names) do
		list[#list + 1] = interface(n)
	end
	local ids = {}
	for _, w in ipairs(wifi_ifaces()) do
		if w.netid then
			ids[#ids + 1] = w.netid
		end
	end
	sort(ids)
	for _, id in ipairs(ids) do
		list[#list + 1] = interface(id)
	end
	return list
end

function interface.__init__(self, ifname, net)
	ensure()
	self.ifname = ifname
	self.network = net
	local w = type(ifname) == "string" and (ifname:find("^%w+%.network%d+$") or state_by_ifname(ifname)) and
		M.get_wifinet(M, ifname)
	if w then
		self.wif = w
		self.ifname = w:ifname()
	end
	self.dev = devs[self.ifname]
end

local function status_of(self)
	if self.wif and self.ifname == self.wif.netid then
		return nil
	end
	return dev_status(self.ifname)
end

function interface.name(self)
	return self.wif and self.wif:ifname() or self.ifname
end

function interface.mac(self)
	local st = status_of(self)
	local mac = st and st.macaddr
	return mac and ip.checkmac(mac) or nil
end

function interface.ipaddrs(self) return self.dev and self.dev.ipaddrs or {} end
function interface.ip6addrs(self) return self.dev and self.dev.ip6addrs or {} end

function interface.type(self)
	local n = self.ifname
	if n:sub(1, 1) == "@" then
		return "alias"
	elseif self.wif or is_wireless_name(n) then
		return "wifi"
	elseif bridges[n] then
		return "bridge"
	elseif tunnels[n] then
		return "tunnel"
	elseif n:find(".", 1, true) then
		return "vlan"
	elseif switchports[n] then
		return "switch"
	end
	return "ethernet"
end

local TYPE_I18N = { alias = "Alias Interface", wifi = "Wireless Adapter", bridge = "Bridge",
	switch = "Ethernet Switch", tunnel = "Tunnel Interface", ethernet = "Ethernet Adapter" }
function interface.get_type_i18n(self)
	local t = self:type()
	if t == "vlan" then
		return translate(switchports[self.ifname] and "Switch VLAN" or "Software VLAN")
	end
	return translate(TYPE_I18N[t])
end

function interface.get_i18n(self)
	if self.wif then
		return ("%s: %s %q"):format(translate("Wireless Network"), self.wif:active_mode_i18n(),
			self.wif:active_ssid() or self.wif:active_bssid() or self.wif:id() or "?")
	end
	return ("%s: %q"):format(self:get_type_i18n(), self:name())
end

function interface.shortname(self)
	return self.wif and self.wif:shortname() or self.ifname
end

function interface.adminlink(self)
	return self.wif and self.wif:adminlink() or nil
end

function interface.ports(self)
	local st = status_of(self)
	local members = st and st["bridge-members"]
	if type(members) ~= "table" then
		return nil
	end
	local list = {}
	for _, m in ipairs(members) do
		list[#list + 1] = interface(m)
	end
	return list
end

function interface.bridge_id(self)
	return self.dev and self.dev.bridge and self.dev.bridge.id or nil
end

function interface.bridge_stp(self)
	return self.dev and self.dev.bridge and self.dev.bridge.stp or false
end

function interface.is_up(self)
	local st = status_of(self)
	if st == nil then
		return self:type() == "alias"
	end
	return st.up == true
end

function interface.is_bridge(self) return self:type() == "bridge" end

function interface.is_bridgeport(self)
	return self.dev and self.dev.bridge and self.dev.bridge.name ~= self.ifname or false
end

local function counter(key)
	return function(self)
		local st = status_of(self)
		local s = st and st.statistics
		return type(s) == "table" and tonumber(s[key]) or 0
	end
end
interface.tx_bytes = counter("tx_bytes")
interface.rx_bytes = counter("rx_bytes")
interface.tx_packets = counter("tx_packets")
interface.rx_packets = counter("rx_packets")

function interface.get_networks(self)
	if not self.networks then
		local list = {}
		for _, net in ipairs(M.get_networks()) do
			if net:contains_interface(self.ifname) or net:ifname() == self.ifname then
				list[#list + 1] = net
			end
		end
		sort(list, function(a, b) return a.sid < b.sid end)
		self.networks = list
	end
	return self.networks
end

function interface.get_network(self)
	return self:get_networks()[1]
end

function interface.get_wifinet(self)
	return self.wif
end

-- ---- radios --------------------------------------------------------------------------

function wifidev.__init__(self, sid)
	self.sid = sid
	self.wlinfo = wlview(sid, true)
end

function wifidev.name(self) return self.sid end

function wifidev.hwmodes(self)
	local l = self.wlinfo.hwmodelist
	if type(l) == "table" and next(l) then
		return l
	end
	return { b = true, g = true }
end

function wifidev.get_i18n(self)
	local t = self.wlinfo.type == "wl" and "Broadcom" or (self.wlinfo.hardware_name or "Generic")
	local m = self:hwmodes()
	local modes = ""
	if m.ac then
		modes = "ac"
	else
		for _, k in ipairs { "a", "b", "g", "n" } do
			if m[k] then
				modes = modes .. k
			end
		end
	end
	return translate("%s 802.11%s Wireless Controller (%s)"):format(t, modes, self.sid)
end

function wifidev.is_up(self)
	local st = wireless_status()[self.sid]
	return type(st) == "table" and st.up == true
end

function wifidev.get_wifinet(self, id)
	local net = M.get_wifinet(M, id)
	return net and net.wdev == self.sid and net or nil
end

function wifidev.get_wifinets(self)
	local list = {}
	for _, w in ipairs(wifi_ifaces()) do
		if w.device == self.sid then
			list[#list + 1] = wifinet(w.sid)
		end
	end
	return list
end

function wifidev.add_wifinet(self, options)
	local values = {}
	for k, v in pairs(type(options) == "table" and options or {}) do
		values[k] = v
	end
	values.device = self.sid
	local sid = cfg.section("wireless", "wifi-iface", nil, values)
	return sid and wifinet(sid) or nil
end

function wifidev.del_wifinet(self, net)
	if type(net) == "string" then
		net = M.get_wifinet(M, net)
	end
	if net and net.wdev == self.sid and cfg.delete("wireless", net.sid) then
		return true
	end
	return false
end

function M.get_wifidev(_, name)
	ensure()
	if cfg.get("wireless", name) == "wifi-device" then
		return wifidev(name)
	end
end

function M.get_wifidevs()
	ensure()
	local names = {}
	for _, s in ipairs(sections("wireless", "wifi-device")) do
		names[#names + 1] = s[".name"]
	end
	sort(names)
	local list = {}
	for _, n in ipairs(names) do
		list[#list + 1] = wifidev(n)
	end
	return list
end

-- ---- wireless networks ------------------------------------------------------------------

function wifinet.__init__(self, id)
	ensure()
	local found, st
	for _, w in ipairs(wifi_ifaces()) do
		if w.netid == id then
			found = w
			break
		end
	end
	if found then
		st = state_of(found.sid)
	else
		st = state_by_ifname(id)
		if st and st.net.section then
			for _, w in ipairs(wifi_ifaces()) do
				if w.sid == st.net.section then
					found = w
				end
			end
		end
		if not found then
			for _, w in ipairs(wifi_ifaces()) do
				if w.sid == id then
					found = w
				end
			end
			st = found and state_of(found.sid)
		end
	end
	self.sid = found and found.sid or id
	self.netid = found and found.netid or id
	self.wdev = found and found.device or (st and st.radio)
	self.state = st or {}
	local devname = st and st.net.ifname
	self.wlinfo = devname and wlview(devname) or (self.wdev and wlview(self.wdev, true)) or { ifname = self.netid }
	if not self.wlinfo.ifname then
		self.wlinfo.ifname = self.netid
	end
end

function wifinet.name(self) return self.sid end
function wifinet.id(self) return self.netid end

function wifinet.cbus(self, ...)
	local v = self.state
	for _, k in ipairs { ... } do
		if type(v) ~= "table" then
			return nil
		end
		v = v[k]
	end
	return v
end

local function running(self, key)
	local v = self:cbus("net", "config", key)
	if v == nil then
		v = self:get(key)
	end
	return v
end

function wifinet.mode(self) return running(self, "mode") or "ap" end
function wifinet.ssid(self) return running(self, "ssid") end
function wifinet.bssid(self) return running(self, "bssid") end
function wifinet.network(self) return words(running(self, "network")) end

function wifinet.ifname(self)
	local n = self:cbus("net", "ifname") or self.wlinfo.ifname
	if not n or n:find("^wifi%d") or n:find("^radio%d") then
		n = self.netid
	end
	return n
end

function wifinet.get_device(self)
	return self.wdev and wifidev(self.wdev) or nil
end

function wifinet.is_up(self)
	local d = self:get_device()
	return d and d:is_up() or false
end

local MODES = { ap = "Master", sta = "Client", adhoc = "Ad-Hoc", mesh = "Mesh", monitor = "Monitor" }
function wifinet.active_mode(self)
	local m = self.wlinfo.mode or self:cbus("net", "config", "mode") or self:get("mode") or "ap"
	return MODES[m] or m
end

function wifinet.active_mode_i18n(self) return translate(self:active_mode()) end
function wifinet.active_ssid(self) return self.wlinfo.ssid or self:ssid() end
function wifinet.active_bssid(self) return self.wlinfo.bssid or self:bssid() end

function wifinet.active_encryption(self)
	local e = self.wlinfo.encryption
	return type(e) == "table" and e.description or "-"
end

function wifinet.assoclist(self)
	local l = self.wlinfo.assoclist
	return type(l) == "table" and l or {}
end

function wifinet.frequency(self)
	local f = tonumber(self.wlinfo.frequency)
	return f and f > 0 and ("%.03f"):format(f / 1000) or nil
end

function wifinet.bitrate(self)
	local r = tonumber(self.wlinfo.bitrate)
	return r and r > 0 and r / 1000 or nil
end

function wifinet.channel(self)
	return self.wlinfo.channel or self:cbus("dev", "config", "channel") or self:cbus("net", "config", "channel") or
		cfg.get("wireless", self.wdev or "", "channel")
end

function wifinet.country(self)
	return self.wlinfo.country or self:cbus("dev", "config", "country") or cfg.get("wireless", self.wdev or "", "country")
		or "00"
end

function wifinet.signal(self) return self.wlinfo.signal or 0 end
function wifinet.noise(self) return self.wlinfo.noise or 0 end
function wifinet.txpower_offset(self) return self.wlinfo.txpower_offset or 0 end
function wifinet.txpower(self)
	local p = self.wlinfo.txpower
	return p and p + self:txpower_offset() or nil
end

function wifinet.signal_level(self, s, n)
	if self:active_bssid() == "00:00:00:00:00:00" then
		return -1
	end
	s, n = tonumber(s or self:signal()) or 0, tonumber(n or self:noise()) or 0
	if s < 0 and n < 0 then
		return floor((s - n) / 5)
	end
	return 0
end

function wifinet.signal_percent(self)
	local q, m = tonumber(self.wlinfo.quality) or 0, tonumber(self.wlinfo.quality_max) or 0
	if q > 0 and m > 0 then
		return floor((100 / m) * q)
	end
	return 0
end

function wifinet.shortname(self)
	return ("%s %q"):format(self:active_mode_i18n(), self:active_ssid() or self:active_bssid() or self.netid)
end

function wifinet.get_i18n(self)
	return ("%s: %s %q (%s)"):format(translate("Wireless Network"), self:active_mode_i18n(),
		self:active_ssid() or self:active_bssid() or self.netid, self:ifname())
end

function wifinet.adminlink(self)
	return url("admin", "network", "wireless", self.netid)
end

function wifinet.get_networks(self)
	local list = {}
	for _, n in ipairs(self:network()) do
		if cfg.get("network", n) == "interface" then
			list[#list + 1] = network(n)
		end
	end
	sort(list, function(a, b) return a.sid < b.sid end)
	return list
end

function wifinet.get_network(self)
	return self:get_networks()[1]
end

function wifinet.get_interface(self)
	return interface(self:ifname())
end

local function find_wifi(id)
	for _, w in ipairs(wifi_ifaces()) do
		if w.netid == id then
			return w
		end
	end
	local st = state_by_ifname(id)
	if st and st.net.section then
		for _, w in ipairs(wifi_ifaces()) do
			if w.sid == st.net.section then
				return w
			end
		end
	end
end

function M.get_wifinet(_, id)
	ensure()
	local w = type(id) == "string" and find_wifi(id)
	return w and wifinet(w.sid) or nil
end

function M.add_wifinet(_, _id, options)
	ensure()
	if type(options) ~= "table" or type(options.device) ~= "string" or
		cfg.get("wireless", options.device) ~= "wifi-device" then
		return nil
	end
	local sid = cfg.section("wireless", "wifi-iface", nil, options)
	return sid and wifinet(sid) or nil
end

function M.del_wifinet(_, id)
	ensure()
	local w = type(id) == "string" and find_wifi(id)
	if w and cfg.delete("wireless", w.sid) then
		return true
	end
	return false
end

-- ---- live lookups --------------------------------------------------------------------------

local function each_status(fn)
	for _, obj in ipairs(util.cbus() or {}) do
		local name = type(obj) == "string" and obj:match("^network%.interface%.(.+)$")
		if name then
			local st = iface_status(name)
			if st and fn(name, st) then
				return
			end
		end
	end
end

function M.get_status_by_route(_, target, mask)
	ensure()
	local found = {}
	each_status(function(name, st)
		for _, r in ipairs(type(st.route) == "table" and st.route or {}) do
			if r.target == target and tonumber(r.mask) == tonumber(mask) and r.table == nil then
				found[name] = st
			end
		end
	end)
	return found
end

function M.get_status_by_address(_, addr)
	ensure()
	local rname, rstatus
	each_status(function(name, st)
		local list = {}
		for _, k in ipairs { "ipv4-address", "ipv6-address" } do
			for _, e in ipairs(type(st[k]) == "table" and st[k] or {}) do
				list[#list + 1] = e
			end
		end
		for _, e in ipairs(type(st["ipv6-prefix-assignment"]) == "table" and st["ipv6-prefix-assignment"] or {}) do
			list[#list + 1] = e["local-address"]
		end
		for _, e in ipairs(list) do
			if type(e) == "table" and e.address == addr then
				rname, rstatus = name, st
				return true
			end
		end
	end)
	return rname, rstatus
end

local function wan(target)
	local list = {}
	for name in util.kspairs(M.get_status_by_route(M, target, 0)) do
		list[#list + 1] = M.get_network(M, name)
	end
	return list
end

function M.get_wan_networks() return wan("0.0.0.0") end
function M.get_wan6_networks() return wan("::") end

function M.get_switch_topologies()
	ensure()
	return swtopo
end

-- ---- protocol handlers -----------------------------------------------------------------------

for _, p in ipairs { "static", "dhcp", "none" } do
	M:register_protocol(p)
end

-- An extension protocol from its description: `name`, `label`, `package`,
-- `installed` (a file, or a pattern when it holds "*"), `device` (the
-- prefix of its device `<prefix>-<sid>`; true: the interface's own name),
-- `status_first` (the daemon's device first), `floating`/`virtual`
-- (default true), `pattern` (false: none; default "^<prefix>%-%w").
function M._extension(spec)
	local class = M:register_protocol(spec.name)
	local floating = spec.floating ~= false
	local virtual = spec.virtual ~= false
	function class.get_i18n() return translate(spec.label) end
	function class.vpkg_package() return spec.package end
	function class.is_installed()
		if spec.installed:find("*", 1, true) then
			return #(fs.glob(path(spec.installed)) or {}) > 0
		end
		return fs.access(path(spec.installed)) and true or false
	end
	function class.is_floating() return floating end
	function class.is_virtual() return virtual end
	if spec.device then
		function class.ifname(self)
			if spec.status_first then
				local n = protocol.ifname(self)
				if n then
					return n
				end
			end
			if spec.device == true then
				return self.sid
			end
			return spec.device .. "-" .. self.sid
		end
	end
	if floating then
		function class.get_interfaces() return nil end
		function class.contains_interface(self, device)
			return M.ifnameof(M, device) == self:ifname()
		end
	end
	local pattern = spec.pattern
	if pattern == nil and type(spec.device) == "string" then
		pattern = "^" .. spec.device:gsub("%p", "%%%0") .. "%-%w"
	end
	if pattern then
		M:register_pattern_virtual(pattern)
	end
	for code, text in pairs(spec.errors or {}) do
		M:register_error_code(code, text)
	end
	return class
end

do
	local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
	local names = {}
	for _, f in ipairs(fs.dir(here .. "/network") or {}) do
		if f:find("%.lua$") then
			names[#names + 1] = f:sub(1, -5)
		end
	end
	sort(names)
	for _, n in ipairs(names) do
		require("rore.model.network." .. n)
	end
end

return M
