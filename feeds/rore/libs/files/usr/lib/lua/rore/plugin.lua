-- rore.plugin: the exec plug-in protocol of the RPC daemon, for plug-ins
-- written in Lua. A plug-in calls run() with its methods:
--   run { name = { args = { arg = example, ... }, call = function(args) ... end }, ... }
-- "<plug-in> list" prints every method with its argument examples;
-- "<plug-in> call <method>" reads the arguments (one JSON object) from
-- standard input, runs the method and prints the table it returns as JSON.
-- A method returns nil and a bus status to fail with that status, or a
-- string holding a JSON object to print it as it stands.
local jsonc = require "rore.jsonc"

local M = {}

local object_mt = {}

-- Marks a table to be printed as a JSON object even when it is empty.
function M.object(t)
	return setmetatable(t or {}, object_mt)
end

local function is_array(t)
	if getmetatable(t) == object_mt then
		return false
	end
	local n = 0
	for k in pairs(t) do
		if type(k) ~= "number" or k < 1 or k % 1 ~= 0 then
			return false
		end
		n = n + 1
	end
	return n == #t
end

local function encode(v, out)
	local t = type(v)
	if t == "table" then
		if is_array(v) then
			out[#out + 1] = "["
			for i, e in ipairs(v) do
				if i > 1 then
					out[#out + 1] = ","
				end
				encode(e, out)
			end
			out[#out + 1] = "]"
		else
			local keys = {}
			for k in pairs(v) do
				keys[#keys + 1] = tostring(k)
			end
			table.sort(keys)
			out[#out + 1] = "{"
			for i, k in ipairs(keys) do
				if i > 1 then
					out[#out + 1] = ","
				end
				out[#out + 1] = jsonc.stringify(k)
				out[#out + 1] = ":"
				local e = v[k]
				if e == nil then
					e = v[tonumber(k)]
				end
				encode(e, out)
			end
			out[#out + 1] = "}"
		end
	elseif t == "number" then
		if v ~= v or v == math.huge or v == -math.huge then
			out[#out + 1] = "null"
		elseif v % 1 == 0 and v > -2^53 and v < 2^53 then
			out[#out + 1] = string.format("%d", v)
		else
			out[#out + 1] = string.format("%.17g", v)
		end
	elseif t == "string" then
		out[#out + 1] = jsonc.stringify(v)
	elseif t == "boolean" then
		out[#out + 1] = v and "true" or "false"
	else
		out[#out + 1] = "null"
	end
end

function M.encode(v)
	local out = {}
	encode(v, out)
	return table.concat(out)
end

-- Whole contents of a file, or nil.
function M.readfile(path)
	local f = io.open(path, "r")
	if not f then
		return nil
	end
	local d = f:read("*a")
	f:close()
	return d
end

function M.exists(path)
	local f = io.open(path, "r")
	if f then
		f:close()
		return true
	end
	return false
end

-- The text quoted for a POSIX shell.
function M.shellquote(s)
	return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

local bus
-- The bus connection (nil when the bus cannot be reached).
function M.bus()
	if bus == nil then
		local ok, cbus = pcall(require, "cbus")
		bus = ok and cbus.connect(nil, 10) or false
	end
	return bus or nil
end

-- One bus call; nil when it fails.
function M.call(object, method, args)
	local c = M.bus()
	if not c then
		return nil
	end
	return c:call(object, method, args or {})
end

function M.run(methods)
	local cmd, name = arg[1], arg[2]
	if cmd == "list" then
		local sig = M.object()
		for n, m in pairs(methods) do
			sig[n] = M.object(m.args)
		end
		io.write(M.encode(sig), "\n")
		return
	end
	local m = cmd == "call" and methods[name]
	if not m then
		io.stderr:write("usage: ", arg[0], " list | call <method>\n")
		os.exit(3)
	end
	local input = io.read("*a") or ""
	local args = {}
	if input:match("%S") then
		args = jsonc.parse(input)
		if type(args) ~= "table" then
			os.exit(2)
		end
	end
	local reply, status = m.call(args)
	if reply == nil then
		os.exit(status or 9)
	end
	-- A string is a JSON text already (kept as it stands).
	io.write(type(reply) == "string" and reply or M.encode(reply), "\n")
end

return M
