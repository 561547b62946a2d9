-- rore.template: templates under the view directory, compiled by
-- rore.template.parser and cached for the life of the process.

local util = require "rore.util"
local parser = require "rore.template.parser"

local tostring, error, getfenv, setfenv, setmetatable, pcall, type = tostring, error, getfenv, setfenv,
	setmetatable, pcall, type

local M = {}

local function configured_viewdir()
	local ok, config = pcall(require, "rore.config")
	local t = ok and type(config) == "table" and config.template
	return type(t) == "table" and t.viewdir or nil
end

M.viewdir = configured_viewdir() or util.libpath() .. "/view"

-- Per request: `viewns` is the namespace the dispatcher gives templates.
M.context = util.threadlocal()

local Template = util.class()
M.Template = Template

-- Template name -> compiled function, kept while something uses it.
Template.cache = setmetatable({}, { __mode = "v" })

-- Template(name) compiles (or takes from the cache) <viewdir>/<name>.htm;
-- Template(nil, source) compiles the source given.
function Template.__init__(self, name, template)
	if name then
		self.template = self.cache[name]
		self.name = name
	else
		self.name = "[string]"
	end
	self.viewns = M.context.viewns
	if self.template then
		return
	end
	local source, compiled, _, msg
	if name then
		source = M.viewdir .. "/" .. name .. ".htm"
		compiled, _, msg = parser.parse(source)
	else
		source = "[string]"
		compiled, _, msg = parser.parse_string(template)
	end
	if not compiled then
		error("Failed to load template '" .. self.name .. "'.\n" .. "Error while parsing template '" .. source ..
			"':\n" .. (msg or "Unknown syntax error"), 0)
	end
	if name then
		self.cache[name] = compiled
	end
	self.template = compiled
end

-- Runs the template with a fresh environment: its own assignments first,
-- then the view namespace, then `scope` (the caller's environment).
function Template.render(self, scope)
	scope = scope or getfenv(2)
	local viewns = self.viewns
	setfenv(self.template, setmetatable({}, {
		__index = function(_, key)
			local v = viewns and viewns[key]
			if v == nil or v == false then
				return scope[key]
			end
			return v
		end,
	}))
	local ok, err = util.copcall(self.template)
	if not ok then
		error("Failed to execute template '" .. self.name .. "'.\n" .. "A runtime error occurred: " ..
			tostring(err or "(nil)"), 0)
	end
end

function M.render(name, scope)
	return Template(name):render(scope or getfenv(2))
end

function M.render_string(template, scope)
	return Template(nil, template):render(scope or getfenv(2))
end

return M
