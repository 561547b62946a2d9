-- rore.model.ipkg: the package manager's command line for legacy pages.
-- Every run gets its arguments as an argument vector (no shell) and its
-- output through pipes (no fixed files under /tmp).

local sys = require "rore.sys"
local sysio = require "sysio"

local type, ipairs, tostring, select = type, ipairs, tostring, select

local M = {}

-- The program and the options every call carries.
M.program = "/bin/vpkg"
M.options = { "--force-removal-of-dependent-packages", "--force-overwrite", "--nocase" }
M.conffile = "/etc/vpkg.conf"

local function argv(...)
	local a = { M.program }
	for _, o in ipairs(M.options) do
		a[#a + 1] = o
	end
	for i = 1, select("#", ...) do
		local v = select(i, ...)
		if v ~= nil then
			a[#a + 1] = tostring(v)
		end
	end
	return a
end

local function run(...)
	local res = sys.process.exec(argv(...), true, true)
	if not res then
		return -1, "", ""
	end
	return res.code, res.stdout or "", res.stderr or ""
end

-- A package name the manager would take for an option is refused.
local function names_ok(list)
	for _, p in ipairs(list) do
		if type(p) ~= "string" or p:sub(1, 1) == "-" then
			return false
		end
	end
	return true
end

local function action(cmd, ...)
	local pkgs = { ... }
	if not names_ok(pkgs) then
		return -1, "", "Invalid package name"
	end
	return run(cmd, "--", ...)
end

function M.install(...)
	return action("install", ...)
end

function M.remove(...)
	return action("remove", ...)
end

function M.update()
	return run("update")
end

function M.upgrade()
	return run("upgrade")
end

-- Control records by package name; "Status" as the set of its words.
function M.parse_records(lines)
	if type(lines) ~= "function" then
		error("VPKG: Invalid rawdata given", 2)
	end
	local data, cur, key = {}, nil, nil
	for line in lines do
		if line:sub(1, 1) == " " then
			if cur and key and type(cur[key]) == "string" then
				cur[key] = cur[key] .. "\n" .. line
			end
		else
			local k, v = line:match("^([^:]+):%s?(.*)$")
			if k then
				key = k
				if k == "Package" then
					cur = { Package = v }
					data[v] = cur
				elseif cur then
					if k == "Status" then
						local set = {}
						for w in v:gmatch("%S+") do
							set[w] = true
						end
						cur.Status = set
					else
						cur[k] = v
					end
				end
			end
		end
	end
	return data
end

local function lookup(cmd, pkg)
	if pkg ~= nil and not names_ok({ pkg }) then
		return {}
	end
	local res = sys.process.exec(argv(cmd, pkg and "--", pkg), true)
	local out = res and res.stdout or ""
	return M.parse_records(out:gmatch("([^\n]*)\n?"))
end

function M.info(pkg)
	return lookup("info", pkg)
end

function M.status(pkg)
	return lookup("status", pkg)
end

function M.installed(pkg)
	local p = M.status(pkg)[pkg]
	return type(p) == "table" and type(p.Status) == "table" and p.Status.installed == true
end

local function list(cmd, pattern, cb)
	local res = sys.process.exec(argv(cmd, "--size", pattern), true)
	for line in ((res and res.stdout) or ""):gmatch("[^\n]+") do
		local name, version, size, desc = line:match("^(.-) %- (.-) %- (.-) %- (.+)$")
		if not name then
			name, version, size = line:match("^(.-) %- (.-) %- (.+)$")
			desc = ""
		end
		if name then
			if #version > 26 then
				version = version:sub(1, 21) .. ".." .. version:sub(-3)
			end
			cb(name, version, size, desc)
		end
	end
end

function M.list_all(pattern, cb)
	list("list", pattern, cb)
end

function M.list_installed(pattern, cb)
	list("list_installed", pattern, cb)
end

function M.find(pattern, cb)
	list("find", pattern, cb)
end

function M.overlay_root()
	local od = "/"
	local f = io.open(M.conffile)
	if f then
		for line in f:lines() do
			local d = line:match("^option%s+overlay_root%s+(%S+)")
			if d and sysio.fs.stat(d, "type") == "dir" then
				od = d
				break
			end
		end
		f:close()
	end
	return od
end

local ops = {
	["<>"] = "ne", ["><"] = "ne", ["!="] = "ne", ["~="] = "ne",
	["<="] = "le", ["<"] = "le", ["=<"] = "le",
	[">="] = "ge", [">"] = "ge", ["=>"] = "ge",
	["="] = "eq", ["=="] = "eq",
	["<<"] = "lt", [">>"] = "gt",
}

local function parts(v)
	local t = {}
	for p in (v .. "."):gmatch("([^%.%-]*)[%.%-]") do
		t[#t + 1] = p
	end
	return t
end

function M.compare_versions(ver1, comp, ver2)
	if not ver1 or not ver2 or not comp or comp == "" then
		error("Invalid parameters", 2)
	end
	local op = ops[comp]
	if not op then
		error("Invalid compare string", 2)
	end
	local a, b = parts(ver1), parts(ver2)
	for i = 1, math.max(#a, #b) do
		local x, y = a[i] or "", b[i] or ""
		if x ~= y then
			if op == "ne" then
				return true
			elseif op == "le" or op == "lt" then
				return x < y
			elseif op == "ge" or op == "gt" then
				return x > y
			end
			return false
		end
	end
	return op == "eq" or op == "le" or op == "ge"
end

return M
