-- rore.cfb.datatypes: the validators behind the legacy forms' datatype
-- expressions. Each is a function (value, arguments...) that answers true or
-- false and never raises for a bad value.

local ip = require "rore.ip"
local sysio = require "sysio"

local type, tostring, tonumber, select = type, tostring, tonumber, select
local floor, huge = math.floor, math.huge

local M = {}

-- The numbers that Lua's own string conversion accepts, less the forms
-- that are no number to an operator: inf and nan (in any spelling),
-- results that overflow to infinity (1e400) and hexadecimal floats
-- (0x1p4). Hexadecimal integers ("0x50") stay numbers.
local function number(v)
	if type(v) == "number" then
		return (v == v and v ~= huge and v ~= -huge) and v or nil
	elseif type(v) ~= "string" then
		return nil
	end
	if v:find("[iInN]") then
		return nil
	end
	if v:find("[xX]") and not v:find("^%s*[-+]?0[xX]%x+%s*$") then
		return nil
	end
	local n = tonumber(v)
	if not n or n ~= n or n == huge or n == -huge then
		return nil
	end
	return n
end
M.number = number

-- Walks a compiled argument list: a function takes the next element as its
-- arguments, a literal holds when it equals the value.
local function walk(v, need_all, ...)
	local n = select("#", ...)
	local args = { ... }
	local i = 1
	while i <= n do
		local item = args[i]
		local ok
		if type(item) == "function" then
			local sub = args[i + 1]
			ok = item(v, unpack(type(sub) == "table" and sub or {})) and true or false
			i = i + 2
		else
			ok = (type(item) == "string" and item == v) or (type(item) == "number" and item == v)
			i = i + 1
		end
		if need_all and not ok then
			return false
		elseif ok and not need_all then
			return true
		end
	end
	return need_all
end

M["or"] = function(v, ...)
	return walk(v, false, ...)
end

M["and"] = function(v, ...)
	return walk(v, true, ...)
end

function M.neg(v, ...)
	if type(v) == "string" then
		v = v:gsub("^%s*!%s*", "", 1)
	end
	return M["or"](v, ...)
end

function M.list(v, subv, subargs)
	if type(subv) ~= "function" then
		return false
	end
	for token in tostring(v or ""):gmatch("%S+") do
		if not subv(token, unpack(type(subargs) == "table" and subargs or {})) then
			return false
		end
	end
	return true
end

local bools = { ["1"] = true, yes = true, on = true, ["true"] = true,
	["0"] = true, no = true, off = true, ["false"] = true, [""] = true }

function M.bool(v)
	return v == nil or bools[v] == true
end

function M.uinteger(v)
	local n = number(v)
	return n ~= nil and n == floor(n) and n >= 0
end

function M.integer(v)
	local n = number(v)
	return n ~= nil and n == floor(n)
end

function M.ufloat(v)
	local n = number(v)
	return n ~= nil and n >= 0
end

function M.float(v)
	return number(v) ~= nil
end

function M.ip4addr(v)
	return type(v) == "string" and ip.IPv4(v) ~= nil
end

function M.ip6addr(v)
	return type(v) == "string" and ip.IPv6(v) ~= nil
end

function M.ipaddr(v)
	return M.ip4addr(v) or M.ip6addr(v)
end

local function between(v, lo, hi)
	local n = number(v)
	return n ~= nil and n >= lo and n <= hi
end

function M.ip4prefix(v)
	return between(v, 0, 32)
end

function M.ip6prefix(v)
	return between(v, 0, 128)
end

-- "address/other" split at the only "/", or nil.
local function slash(v)
	if type(v) ~= "string" then
		return nil
	end
	return v:match("^([^/]+)/([^/]+)$")
end

function M.cidr4(v)
	local a, m = slash(v)
	return a ~= nil and M.ip4addr(a) and M.ip4prefix(m)
end

function M.cidr6(v)
	local a, m = slash(v)
	return a ~= nil and M.ip6addr(a) and M.ip6prefix(m)
end

function M.cidr(v)
	return M.cidr4(v) or M.cidr6(v)
end

function M.ipnet4(v)
	local a, m = slash(v)
	return a ~= nil and M.ip4addr(a) and M.ip4addr(m)
end

function M.ipnet6(v)
	local a, m = slash(v)
	return a ~= nil and M.ip6addr(a) and M.ip6addr(m)
end

function M.ipmask4(v)
	return M.cidr4(v) or M.ipnet4(v) or M.ip4addr(v)
end

function M.ipmask6(v)
	return M.cidr6(v) or M.ipnet6(v) or M.ip6addr(v)
end

function M.ipmask(v)
	return M.ipmask4(v) or M.ipmask6(v)
end

local hostid_limit = ip.IPv6("::1:0:0:0:0")

function M.ip6hostid(v)
	if v == "eui64" or v == "random" then
		return true
	end
	local a = type(v) == "string" and ip.IPv6(v)
	return a and a:prefix() == 128 and a:lower(hostid_limit) or false
end

function M.port(v)
	local n = number(v)
	return n ~= nil and n == floor(n) and n >= 0 and n <= 65535
end

function M.portrange(v)
	local p1, p2 = tostring(v or ""):match("^(%d+)%-(%d+)$")
	if p1 then
		return M.port(p1) and M.port(p2)
	end
	return M.port(v)
end

function M.macaddr(v)
	return type(v) == "string" and ip.checkmac(v) ~= nil
end

function M.hostname(v, strict)
	if type(v) ~= "string" or #v >= 254 then
		return false
	end
	if strict and v:sub(1, 1) == "_" then
		return false
	end
	if v:find("^[a-zA-Z_]+$") then
		return true
	end
	return v:find("^[a-zA-Z0-9_][a-zA-Z0-9_%-%.]*[a-zA-Z0-9]$") ~= nil and v:find("[^0-9%.]") ~= nil
end

function M.host(v, ipv4only)
	return M.hostname(v) or (ipv4only == 1 and M.ip4addr(v)) or (ipv4only ~= 1 and M.ipaddr(v)) or false
end

function M.network(v)
	return M.cfgname(v) or M.host(v)
end

function M.hostport(v, ipv4only)
	local h, p = tostring(v or ""):match("^([^:]+):([^:]+)$")
	return h ~= nil and M.host(h, ipv4only) and M.port(p) or false
end

function M.ip4addrport(v)
	local h, p = tostring(v or ""):match("^([^:]+):([^:]+)$")
	return h ~= nil and M.ip4addr(h) and M.port(p) or false
end

function M.ipaddrport(v, bracket)
	if type(v) ~= "string" then
		return false
	end
	local h, p = v:match("^([^%[%]:]+):([^:]+)$")
	if h then
		return M.ip4addr(h) and M.port(p)
	end
	if bracket == 1 then
		h, p = v:match("^%[(.+)%]:([^:]+)$")
		if h then
			return M.ip6addr(h) and M.port(p)
		end
	end
	h, p = v:match("^([^%[%]]+):([^:]+)$")
	if h then
		return M.ip6addr(h) and M.port(p)
	end
	return false
end

function M.wpakey(v)
	if type(v) ~= "string" then
		return false
	end
	if #v == 64 then
		return v:find("^%x+$") ~= nil
	end
	return #v >= 8 and #v <= 63
end

function M.wepkey(v)
	if type(v) ~= "string" then
		return false
	end
	if v:sub(1, 2) == "s:" then
		v = v:sub(3)
	end
	if #v == 10 or #v == 26 then
		return v:find("^%x+$") ~= nil
	end
	return #v == 5 or #v == 13
end

function M.hexstring(v)
	return type(v) == "string" and v:find("^%x+$") ~= nil
end

function M.hex(v, maxbytes)
	local n = number(maxbytes)
	if not n or type(v) ~= "string" then
		return false
	end
	return v:find("^0x%x*$") ~= nil and #v <= 2 + 2 * n
end

function M.base64(v)
	if type(v) ~= "string" then
		return false
	end
	return v:find("^[a-zA-Z0-9/+]+=?=?$") ~= nil and #v % 4 == 0
end

function M.string()
	return true
end

-- Follows symbolic links (the link text taken as the next path), each
-- inode once, and answers the final object's kind.
local function kind(v)
	if type(v) ~= "string" or v == "" then
		return nil
	end
	local seen, path = {}, v
	while true do
		local st = sysio.fs.lstat(path)
		if not st then
			return nil
		end
		local key = tostring(st.dev) .. ":" .. tostring(st.ino)
		if seen[key] then
			return nil
		end
		seen[key] = true
		if st.type ~= "lnk" then
			return st.type
		end
		local target = sysio.fs.readlink(path)
		if not target then
			return nil
		end
		if target:sub(1, 1) ~= "/" then
			target = (path:match("^(.*/)") or "") .. target
		end
		path = target
	end
end

function M.directory(v)
	return kind(v) == "dir"
end

function M.file(v)
	return kind(v) == "reg"
end

function M.device(v)
	local k = kind(v)
	return k == "chr" or k == "blk"
end

function M.cfgname(v)
	return type(v) == "string" and v:find("^[a-zA-Z0-9_]+$") ~= nil
end

function M.range(v, lo, hi)
	local n, a, b = number(v), number(lo), number(hi)
	return n ~= nil and a ~= nil and b ~= nil and n >= a and n <= b
end

function M.min(v, lo)
	local n, a = number(v), number(lo)
	return n ~= nil and a ~= nil and n >= a
end

function M.max(v, hi)
	local n, b = number(v), number(hi)
	return n ~= nil and b ~= nil and n <= b
end

local function len(v)
	return #tostring(v or "")
end

function M.rangelength(v, lo, hi)
	local a, b = number(lo), number(hi)
	return a ~= nil and b ~= nil and len(v) >= a and len(v) <= b
end

function M.minlength(v, lo)
	local a = number(lo)
	return a ~= nil and len(v) >= a
end

function M.maxlength(v, hi)
	local b = number(hi)
	return b ~= nil and len(v) <= b
end

function M.phonedigit(v)
	return type(v) == "string" and v:find("^[0-9%*#!%.]+$") ~= nil
end

function M.timehhmmss(v)
	return type(v) == "string" and v:find("^[0-6]%d:[0-6]%d:[0-6]%d$") ~= nil
end

local month_days = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 }

function M.dateyyyymmdd(v)
	if type(v) ~= "string" then
		return false
	end
	local y, m, d = v:match("^(%d%d%d%d)%-(%d%d)%-(%d%d)$")
	if not y then
		return false
	end
	y, m, d = tonumber(y), tonumber(m), tonumber(d)
	if y < 2015 or m < 1 or m > 12 or d < 1 then
		return false
	end
	local days = month_days[m]
	if m == 2 and ((y % 4 == 0 and y % 100 ~= 0) or y % 400 == 0) then
		days = 29
	end
	return d <= days
end

function M.unique()
	return true
end

return M
