-- Test doubles for the legacy form engine: an in-memory configuration
-- behind the cursor's interface that logs every staged change, and a
-- request with fixed form values. The engine itself is the real one.
local M = {}

local store = {}
M.log = {}

local function pkg(config)
	store[config] = store[config] or { sections = {}, counter = 0 }
	return store[config]
end

local function find(config, name)
	for i, s in ipairs(pkg(config).sections) do
		if s[".name"] == name then
			return s, i
		end
	end
end

local cfg = {}
M.cfg = cfg

function M.reset(packages)
	store = {}
	M.log = {}
	for config, sections in pairs(packages or {}) do
		local p = pkg(config)
		for i, s in ipairs(sections) do
			local copy = { [".name"] = s[1], [".type"] = s[2], [".anonymous"] = s.anonymous or false, [".index"] = i }
			for k, v in pairs(s[3] or {}) do
				copy[k] = v
			end
			p.sections[#p.sections + 1] = copy
		end
	end
end

local function log(...)
	M.log[#M.log + 1] = table.concat({ ... }, " ")
end

local function text(v)
	if type(v) == "table" then
		return "[" .. table.concat(v, ",") .. "]"
	end
	return tostring(v)
end

function cfg.cursor()
	return cfg
end
function cfg.load() return true end
function cfg.save() return true end
function cfg.unload() return true end
function cfg.commit(config) log("commit", config) return true end
function cfg.apply(rollback) log("apply", tostring(rollback)) return true end

function cfg.get(config, section, option)
	local s = find(config, section)
	if not s then
		return nil
	end
	if option == nil then
		return s[".type"]
	end
	return s[option]
end

local function copy(t)
	local c = {}
	for k, v in pairs(t) do
		c[k] = v
	end
	return c
end

function cfg.get_all(config, section)
	if section == nil then
		local all = {}
		for _, s in ipairs(pkg(config).sections) do
			all[s[".name"]] = copy(s)
		end
		return all
	end
	local s = find(config, section)
	return s and copy(s)
end

function cfg.foreach(config, stype, cb)
	local list = {}
	for _, s in ipairs(pkg(config).sections) do
		if stype == nil or s[".type"] == stype then
			list[#list + 1] = s
		end
	end
	for _, s in ipairs(list) do
		if cb(s) == false then
			break
		end
	end
	return #list > 0
end

function cfg.section(config, stype, name, values)
	local p = pkg(config)
	if name and find(config, name) then
		return false, "Invalid argument"
	end
	if not name then
		p.counter = p.counter + 1
		name = ("cfg%02x%04x"):format(#p.sections + 1, p.counter)
	end
	p.sections[#p.sections + 1] = { [".name"] = name, [".type"] = stype, [".anonymous"] = name == nil,
		[".index"] = #p.sections + 1 }
	log("add", config, stype, name)
	for k, v in pairs(values or {}) do
		p.sections[#p.sections][k] = v
		log("set", config, name, k, text(v))
	end
	return name
end

function cfg.add(config, stype)
	return cfg.section(config, stype)
end

function cfg.set(config, section, option, value)
	if value == nil then
		local ok = cfg.section(config, option, section)
		return ok and true or false
	end
	local s = find(config, section)
	if not s then
		return false, "Entry not found"
	end
	s[option] = value
	log("set", config, section, option, text(value))
	return true
end

function cfg.delete(config, section, option)
	local s, i = find(config, section)
	if not s then
		return false, "Entry not found"
	end
	if option then
		if s[option] == nil then
			return false, "Entry not found"
		end
		s[option] = nil
		log("delete", config, section, option)
	else
		table.remove(pkg(config).sections, i)
		log("delete", config, section)
	end
	return true
end

function cfg.reorder(config, names)
	local p = pkg(config)
	local by = {}
	for _, s in ipairs(p.sections) do
		by[s[".name"]] = s
	end
	local new = {}
	for _, n in ipairs(names) do
		new[#new + 1] = by[n]
	end
	p.sections = new
	for i, s in ipairs(new) do
		s[".index"] = i
	end
	log("order", config, table.concat(names, ","))
	return true
end

function M.sections(config)
	local names = {}
	for _, s in ipairs(pkg(config).sections) do
		names[#names + 1] = s[".name"]
	end
	return names
end

package.loaded["rore.model.cfg"] = cfg

-- The request: form values (a value may be a list), and the file handler.
local http = require "rore.http"
function M.request(params)
	local req = { message = { params = params or {}, env = {} } }
	function req.formvalue(_, name)
		if name then
			return req.message.params[name]
		end
		return req.message.params
	end
	function req.formvaluetable(_, prefix)
		local vals = {}
		prefix = (prefix and prefix ~= "") and prefix .. "." or "."
		for k, v in pairs(req.message.params) do
			if k:sub(1, #prefix) == prefix then
				vals[k:sub(#prefix + 1)] = tostring(v)
			end
		end
		return vals
	end
	function req.setfilehandler(_, cb)
		req.filehandler = cb
	end
	function req.getenv(_, name)
		return req.message.env[name]
	end
	http.context.request = req
	return req
end

-- The dispatcher's view namespace for rendering, writing into `out`.
function M.viewns(out)
	local xml = require "rore.xml"
	local template = require "rore.template"
	return setmetatable({
		write = function(s) out[#out + 1] = tostring(s) end,
		include = function(name) template.Template(name):render(getfenv(2)) end,
		translate = function(s) return s end,
		translatef = function(s, ...) return s:format(...) end,
		pcdata = xml.pcdata, striptags = xml.striptags,
		attr = function(k, v) return (' %s="%s"'):format(k, xml.pcdata(tostring(v == nil and "" or v))) end,
		ifattr = function(c, k, v) return c and (' %s="%s"'):format(k, xml.pcdata(tostring(v))) or "" end,
		token = "T", REQUEST_URI = "/cgi-bin/rore/test", resource = "/rore-static/resources",
		url = function(...) return "/cgi-bin/rore/" .. table.concat({ ... }, "/") end,
	}, { __index = _G })
end

return M
