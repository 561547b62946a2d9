-- rore.util: the common toolbox of the web runtime: classes, per-coroutine
-- storage, the coroutine-safe protected call, string and table helpers, the
-- serialiser, command execution and the bus wrapper.
--
-- Loading it installs the `%` operator on strings ("%s-%s" % {"a", "b"})
-- and the string methods split, trim, cmatch and parse_units.

local io, string, table, coroutine, debug, math = io, string, table, coroutine, debug, math
local type, tostring, tonumber, pairs, ipairs, next, select = type, tostring, tonumber, pairs, ipairs, next, select
local setmetatable, getmetatable, rawget, rawset = setmetatable, getmetatable, rawget, rawset
local pcall, xpcall, error, assert, loadstring, unpack = pcall, xpcall, error, assert, loadstring, unpack

local M = {}

-- ---- string formatting: "fmt" % value ---------------------------------------

local function format_args(fmt, args)
	if args == nil or args == false then
		return fmt
	end
	if type(args) == "table" then
		local n = #args
		local list = {}
		for i = 1, n do
			local v = args[i]
			list[i] = type(v) == "userdata" and tostring(v) or v
		end
		return pcall(string.format, fmt, unpack(list, 1, n))
	end
	if type(args) == "userdata" then
		args = tostring(args)
	end
	return pcall(string.format, fmt, args)
end

getmetatable("").__mod = function(fmt, args)
	if args == nil or args == false then
		return fmt
	end
	local ok, result = format_args(fmt, args)
	if not ok then
		error((tostring(result):gsub("to '%?'", "to 'format'")), 2)
	end
	return result
end

-- ---- classes --------------------------------------------------------------

local function instantiate(class, ...)
	local inst = setmetatable({}, { __index = class })
	if inst.__init__ then
		inst:__init__(...)
	end
	return inst
end

-- A new class; calling it makes an instance and runs its __init__.
function M.class(base)
	return setmetatable({}, { __call = instantiate, __index = base })
end

-- True when `class` lies on the __index chain that starts at the object's
-- metatable.
function M.instanceof(object, class)
	local meta = getmetatable(object)
	while meta and meta.__index do
		if meta.__index == class then
			return true
		end
		meta = getmetatable(meta.__index)
	end
	return false
end

-- ---- per-coroutine storage ------------------------------------------------

-- Coroutine -> the coroutine whose per-coroutine values it sees (set by
-- coxpcall for the coroutines it creates).
local coxpt = setmetatable({}, { __mode = "kv" })
M.coxpt = coxpt

local function origin()
	local co = coroutine.running()
	return coxpt[co] or co or 0
end

local threadlocal_mt = {
	__mode = "k",
	__index = function(self, key)
		local t = rawget(self, origin())
		return t and t[key]
	end,
	__newindex = function(self, key, value)
		local c = origin()
		local t = rawget(self, c)
		if not t then
			rawset(self, c, { [key] = value })
		else
			t[key] = value
		end
	end,
}

-- A table whose fields are private to the running coroutine (and to the
-- coroutines coxpcall runs on its behalf).
function M.threadlocal(tbl)
	return setmetatable(tbl or {}, threadlocal_mt)
end

-- ---- coroutine-safe protected calls ---------------------------------------

local resume_inner

local function after_resume(handler, co, ok, ...)
	if not ok then
		local msg = ...
		return false, handler(debug.traceback(co, msg), ...)
	end
	if coroutine.status(co) == "suspended" then
		-- The protected function yielded: pass its values on to our
		-- resumer and hand back what we are resumed with.
		return resume_inner(handler, co, coroutine.yield(...))
	end
	return true, ...
end

resume_inner = function(handler, co, ...)
	return after_resume(handler, co, coroutine.resume(co, ...))
end

-- pcall with an error handler and arguments that also works when f yields:
-- inside a coroutine, f runs in a coroutine of its own whose yields are
-- passed through.
function M.coxpcall(f, handler, ...)
	local current = coroutine.running()
	if not current then
		local n, args = select("#", ...), { ... }
		return xpcall(function() return f(unpack(args, 1, n)) end, handler)
	end
	local ok, co = pcall(coroutine.create, f)
	if not ok then
		-- A native function cannot be a coroutine's body.
		co = coroutine.create(function(...) return f(...) end)
	end
	coxpt[co] = coxpt[current] or current
	return resume_inner(handler, co, ...)
end

local function first(value)
	return value
end

-- coxpcall whose handler returns the error (with the traceback when it
-- was raised inside a coroutine).
function M.copcall(f, ...)
	return M.coxpcall(f, first, ...)
end

-- ---- strings ----------------------------------------------------------------

local rorehttp

local function codec()
	rorehttp = rorehttp or require "rorehttp"
	return rorehttp
end

function M.urlencode(value)
	if value == nil then
		return nil
	end
	local h = codec()
	value = tostring(value)
	return h.urlencode(value, h.ENCODE_FULL + h.ENCODE_IF_NEEDED) or value
end

function M.urldecode(value, decode_plus)
	if value == nil then
		return nil
	end
	local h = codec()
	value = tostring(value)
	local flags = h.DECODE_IF_NEEDED + (decode_plus and h.DECODE_PLUS or h.DECODE_KEEP_PLUS)
	return h.urldecode(value, flags) or value
end

function M.shellsqescape(value)
	return (tostring(value):gsub("'", "'\\''"))
end

function M.shellstartsqescape(value)
	value = tostring(value):gsub("^%-", "\\-")
	return M.shellsqescape(value)
end

-- The value as one shell word.
function M.shellquote(value)
	if value == nil then
		return "''"
	end
	return "'" .. M.shellsqescape(value) .. "'"
end

-- Splits `str` at `sep` (plain text unless `pattern`), at most `max` times.
function M.split(str, sep, max, pattern)
	sep = sep or "\n"
	max = max or #str
	if #str == 0 then
		return { "" }
	end
	if #sep == 0 then
		return nil
	end
	if max == 0 then
		return str
	end
	local t, c = {}, 1
	repeat
		local s, e = str:find(sep, c, not pattern)
		max = max - 1
		if s and max < 0 then
			t[#t + 1] = str:sub(c)
		else
			t[#t + 1] = str:sub(c, s and s - 1)
		end
		c = e and e + 1 or #str + 1
	until not s or max < 0
	return t
end

function M.trim(str)
	return (str:gsub("^%s*(.-)%s*$", "%1"))
end

-- The number of matches of `pattern` in `str`.
function M.cmatch(str, pattern)
	local n = 0
	for _ in str:gmatch(pattern) do
		n = n + 1
	end
	return n
end

-- Iterates over the whitespace-separated words of a string, the values of
-- a table, or the text of a number or boolean once.
function M.imatch(v)
	if type(v) == "table" then
		local k
		return function()
			k = next(v, k)
			return v[k]
		end
	elseif type(v) == "number" or type(v) == "boolean" then
		local pending = true
		return function()
			if pending then
				pending = false
				return tostring(v)
			end
		end
	elseif type(v) == "string" then
		return v:gmatch("%S+")
	end
	return function() end
end

local units = {
	y = 60 * 60 * 24 * 366,
	m = 60 * 60 * 24 * 31,
	w = 60 * 60 * 24 * 7,
	d = 60 * 60 * 24,
	h = 60 * 60,
	min = 60,
	kb = 1024,
	mb = 1024 * 1024,
	gb = 1024 * 1024 * 1024,
	kib = 1000,
	mib = 1000 * 1000,
	gib = 1000 * 1000 * 1000,
}

-- "1h30min" -> 5400: the sum of every number times its unit's factor.
function M.parse_units(str)
	local total = 0
	for num, unit in tostring(str):lower():gmatch("([0-9%.]+)(%a*)") do
		local factor = units[unit] or units[unit:sub(1, 1)] or 1
		total = total + (tonumber(num) or 0) * factor
	end
	return total
end

-- The string methods (the strings' metatable indexes the string library).
local string_methods = getmetatable("").__index
string_methods.split = M.split
string_methods.trim = M.trim
string_methods.cmatch = M.cmatch
string_methods.parse_units = M.parse_units

-- ---- tables -----------------------------------------------------------------

-- Appends each value (the elements of a table argument) to `target`.
function M.append(target, ...)
	for i = 1, select("#", ...) do
		local v = select(i, ...)
		if type(v) == "table" then
			for _, e in ipairs(v) do
				target[#target + 1] = e
			end
		else
			target[#target + 1] = v
		end
	end
	return target
end

function M.combine(...)
	return M.append({}, ...)
end

-- The first key holding `value`, or false.
function M.contains(tbl, value)
	for k, v in pairs(tbl) do
		if v == value then
			return k
		end
	end
	return false
end

function M.update(target, source)
	for k, v in pairs(source) do
		target[k] = v
	end
end

-- Orders values of different types by type name, then by value.
local function mixed_less(a, b)
	local ta, tb = type(a), type(b)
	if ta ~= tb then
		return ta < tb
	end
	if ta == "number" or ta == "string" then
		return a < b
	end
	return tostring(a) < tostring(b)
end

function M.keys(tbl)
	local keys = {}
	if tbl then
		for k in pairs(tbl) do
			keys[#keys + 1] = k
		end
		table.sort(keys, mixed_less)
	end
	return keys
end

function M.clone(object, deep)
	local copy = {}
	for k, v in pairs(object) do
		if deep and type(v) == "table" then
			v = M.clone(v, deep)
		end
		copy[k] = v
	end
	return setmetatable(copy, getmetatable(object))
end

-- Iterates in the order of `less` over the keys (key order without one);
-- yields key, value and position.
function M.spairs(tbl, less)
	local keys = {}
	for k in pairs(tbl) do
		keys[#keys + 1] = k
	end
	table.sort(keys, less or mixed_less)
	local i = 0
	return function()
		i = i + 1
		local k = keys[i]
		if k ~= nil then
			return k, tbl[k], i
		end
	end
end

function M.kspairs(tbl)
	return M.spairs(tbl)
end

function M.vspairs(tbl)
	return M.spairs(tbl, function(a, b) return mixed_less(tbl[a], tbl[b]) end)
end

-- ---- serialisation ----------------------------------------------------------

local serialize

local function serialize_number(v)
	if v ~= v then
		return "(0/0)"
	elseif v == math.huge then
		return "math.huge"
	elseif v == -math.huge then
		return "-math.huge"
	end
	local text = tostring(v)
	if tonumber(text) ~= v then
		text = string.format("%.17g", v)
	end
	return text
end

local function serialize_table(t, seen)
	if seen[t] then
		error("Recursion detected.", 0)
	end
	seen[t] = true
	local n, top = #t, 0
	local keyed = {}
	for k, v in pairs(t) do
		if type(k) == "number" and k >= 1 and k % 1 == 0 and k - n <= 3 then
			if k > top then
				top = k
			end
		else
			keyed[#keyed + 1] = "[" .. serialize(k, seen) .. "] = " .. serialize(v, seen)
		end
	end
	local parts = {}
	for i = 1, top do
		parts[i] = serialize(t[i], seen)
	end
	for _, p in ipairs(keyed) do
		parts[#parts + 1] = p
	end
	return "{ " .. table.concat(parts, ", ") .. " }"
end

serialize = function(v, seen)
	local t = type(v)
	if t == "nil" then
		return "nil"
	elseif t == "number" then
		return serialize_number(v)
	elseif t == "string" then
		return string.format("%q", v)
	elseif t == "boolean" then
		return v and "true" or "false"
	elseif t == "function" then
		return "loadstring(" .. string.format("%q", string.dump(v)) .. ")"
	elseif t == "table" then
		return serialize_table(v, seen)
	end
	return string.format("%q", "[unhandled data type:" .. t .. "]")
end

-- The value as Lua source text; "Recursion detected." for a table met twice.
function M.serialize_data(value, seen)
	return serialize(value, seen or {})
end

function M.restore_data(text)
	return assert(loadstring("return " .. text))()
end

function M.get_bytecode(value)
	if type(value) == "function" then
		return string.dump(value)
	end
	return string.dump(assert(loadstring("return " .. M.serialize_data(value))))
end

-- Lua 5.1 byte code without its debug information (source names, line
-- numbers, local and upvalue names), in the byte order and widths its
-- header declares.
function M.strip_bytecode(code)
	local header = code:sub(1, 12)
	if #header < 12 or header:sub(1, 5) ~= "\27Lua\81" then
		error("not Lua 5.1 byte code", 2)
	end
	local little = header:byte(7) == 1
	local int_size, size_size = header:byte(8), header:byte(9)
	local instr_size, number_size = header:byte(10), header:byte(11)
	local pos = 13
	local out = { header }

	local function uint(width)
		local bytes = { code:byte(pos, pos + width - 1) }
		if #bytes < width then
			error("truncated byte code", 3)
		end
		pos = pos + width
		local v = 0
		for i = 1, width do
			local b = little and bytes[width - i + 1] or bytes[i]
			v = v * 256 + b
		end
		return v
	end
	local function copy(len)
		out[#out + 1] = code:sub(pos, pos + len - 1)
		pos = pos + len
	end
	local function zero(width)
		out[#out + 1] = string.rep("\0", width)
	end
	local function copy_int()
		local start = pos
		local v = uint(int_size)
		out[#out + 1] = code:sub(start, pos - 1)
		return v
	end
	local function skip_string()
		local len = uint(size_size)
		pos = pos + len
	end
	local function copy_string()
		local start = pos
		local len = uint(size_size)
		pos = pos + len
		out[#out + 1] = code:sub(start, pos - 1)
	end

	local function func()
		skip_string()
		zero(size_size)
		copy(int_size * 2 + 4) -- line range, upvalues, parameters, vararg, stack
		copy(copy_int() * instr_size)
		for _ = 1, copy_int() do
			local kind = code:byte(pos)
			copy(1)
			if kind == 1 then
				copy(1)
			elseif kind == 3 then
				copy(number_size)
			elseif kind == 4 then
				copy_string()
			end
		end
		for _ = 1, copy_int() do
			func()
		end
		local lineinfo = uint(int_size)
		pos = pos + lineinfo * int_size
		for _ = 1, uint(int_size) do -- local variables
			skip_string()
			pos = pos + 2 * int_size
		end
		for _ = 1, uint(int_size) do -- upvalue names
			skip_string()
		end
		zero(int_size)
		zero(int_size)
		zero(int_size)
	end
	func()
	return table.concat(out)
end

-- The value as JSON text, handed to `callback` when one is given.
function M.serialize_json(value, callback)
	local text = require("rore.jsonc").stringify(value)
	if callback then
		callback(text)
		return
	end
	return text
end

-- ---- commands and system ----------------------------------------------------

-- The whole standard output of a shell command ("" when it cannot start).
function M.exec(command)
	local pp = io.popen(command)
	if not pp then
		return ""
	end
	local data = pp:read("*a") or ""
	pp:close()
	return data
end

-- An iterator over the output lines of a shell command.
function M.execi(command)
	local pp = io.popen(command)
	return pp and function()
		local line = pp:read()
		if not line then
			pp:close()
		end
		return line
	end or function() end
end

function M.execl(command)
	local lines = {}
	for line in M.execi(command) do
		lines[#lines + 1] = line
	end
	return lines
end

function M.bigendian()
	return string.byte(string.dump(function() end), 7) == 0
end

function M.libpath()
	return require("rore.debug").__file__:match("^(.*)/[^/]*$")
end

-- A path as a command argument that no program takes for an option.
local function argpath(path)
	path = tostring(path)
	if path:sub(1, 1) == "-" then
		return "./" .. path
	end
	return path
end

-- True when `exe` links against a library matching the pattern `lib`.
function M.checklib(exe, lib)
	local fs = require "sysio.fs"
	if not fs.access("/usr/bin/ldd") or not exe or not fs.access(exe) then
		return false
	end
	for line in M.execi("/usr/bin/ldd " .. M.shellquote(argpath(exe))) do
		if line:find(lib) then
			return true
		end
	end
	return false
end

-- ---- bus --------------------------------------------------------------------

local bus = require "rore.bus"

-- cbus(object, method, data): the method's reply (nil, status, name on a
-- failure); cbus(object): its methods; cbus(): the object names.
M.cbus = bus.call

-- ---- debugging ----------------------------------------------------------------

function M.perror(value)
	io.stderr:write(tostring(value) .. "\n")
end

function M.dumptable(tbl, depth, seen)
	depth = depth or 0
	seen = seen or setmetatable({}, { __mode = "k" })
	for k, v in pairs(tbl) do
		io.stderr:write(string.rep("\t", depth) .. tostring(k) .. "\t" .. tostring(v) .. "\n")
		if type(v) == "table" then
			if seen[v] then
				io.stderr:write(string.rep("\t", depth + 1) .. "*** RECURSION ***\n")
			else
				seen[v] = true
				M.dumptable(v, depth + 1, seen)
			end
		end
	end
end

function M.pcdata(value)
	M.perror("rore.util.pcdata() has been replaced by rore.xml.pcdata() - Please update your code.")
	return require("rore.xml").pcdata(value)
end

function M.striptags(value)
	M.perror("rore.util.striptags() has been replaced by rore.xml.striptags() - Please update your code.")
	return require("rore.xml").striptags(value)
end

package.loaded["rore.util"] = M
return M
