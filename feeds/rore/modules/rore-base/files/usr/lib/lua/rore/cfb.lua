-- rore.cfb: the legacy form engine: datatype expressions, the form classes,
-- the page-model loader and the parse, write and page cycles.

local datatypes = require "rore.cfb.datatypes"
local util = require "rore.util"
local http = require "rore.http"
local i18n = require "rore.i18n"
local sysio = require "sysio"

local type, tostring, tonumber, error, format = type, tostring, tonumber, error, string.format
local pairs, ipairs, next, unpack, select = pairs, ipairs, next, unpack, select
local setmetatable, getmetatable = setmetatable, getmetatable
local concat, insert, sort = table.concat, table.insert, table.sort
local class, instanceof = util.class, util.instanceof

local M = {}

-- ---- datatype expressions -------------------------------------------------

local function compile_token(token, list)
	token = token:match("^%s*(.-)%s*$")
	if token == "" then
		return
	end
	local n = datatypes.number(token)
	if n then
		list[#list + 1] = n
		return
	end
	local quoted = token:match('^"(.*)"$') or token:match("^'(.*)'$")
	if quoted and #token >= 2 then
		list[#list + 1] = quoted
	elseif type(datatypes[token]) == "function" then
		list[#list + 1] = datatypes[token]
		list[#list + 1] = {}
	else
		error(format("Datatype error, bad token %q", token), 0)
	end
end

-- The flat list of an expression: a validator, its argument list, the next
-- item; a literal stands alone. Raises on a malformed expression.
function M.compile_datatype(code)
	local list, token, depth, start = {}, {}, 0, nil
	local i, n = 1, #code
	while i <= n + 1 do
		local c = i <= n and code:sub(i, i) or ","
		if c == "\\" and i < n then
			i = i + 1
			if depth == 0 then
				token[#token + 1] = code:sub(i, i)
			end
		elseif c == "(" then
			if depth == 0 then
				compile_token(table.concat(token), list)
				token = {}
				start = i + 1
			end
			depth = depth + 1
		elseif c == ")" and depth > 0 then
			depth = depth - 1
			if depth == 0 then
				if type(list[#list - 1]) ~= "function" then
					error("Datatype error, argument list follows non-function", 0)
				end
				list[#list] = M.compile_datatype(code:sub(start, i - 1))
			end
		elseif depth == 0 then
			if c == "," then
				compile_token(table.concat(token), list)
				token = {}
			else
				token[#token + 1] = c
			end
		end
		i = i + 1
	end
	if depth > 0 then
		-- an argument list that never closes
		error(format("Datatype error, bad token %q", code), 0)
	end
	return list
end

local cache = {}

-- True when the value passes the expression; an absent or empty
-- expression accepts everything.
function M.verify_datatype(dt, value)
	if dt == nil or dt == "" then
		return true
	end
	local c = cache[dt]
	if not c then
		c = M.compile_datatype(dt)
		cache[dt] = c
	end
	if type(c[1]) ~= "function" then
		error("Datatype error, not a function expression", 0)
	end
	local args = type(c[2]) == "table" and c[2] or {}
	return c[1](value, unpack(args)) and true or false
end

-- ---- constants ----------------------------------------------------------------

M.FORM_INVALID = -1
M.FORM_NODATA = 0
M.FORM_PROCEED = 0
M.FORM_VALID = 1
M.FORM_DONE = 1
M.FORM_CHANGED = 2
M.FORM_SKIP = 4

M.AUTO = true

M.CREATE_PREFIX = "cfb.cts."
M.REMOVE_PREFIX = "cfb.rts."
M.RESORT_PREFIX = "cfb.sts."
M.FEXIST_PREFIX = "cfb.cbe."

-- Where maps find their package files and uploads are stored.
M.confdir = "/etc/config"
M.uploaddir = "/etc/rore-uploads/"
-- The library directory whose model/cfb/ holds the page models.
M.libdir = "/usr/lib/lua/rore"

local function cursor()
	return require "rore.model.cfg"
end

local function template()
	return require "rore.template"
end

-- A class whose instances know it as __class.
local function subclass(base)
	local c = class(base)
	c.__class = c
	return c
end

local function is_list(v)
	return type(v) == "table"
end

local function lists_equal(a, b)
	if #a ~= #b then
		return false
	end
	for i = 1, #a do
		if a[i] ~= b[i] then
			return false
		end
	end
	return true
end

local function is_cfgname(name)
	return type(name) == "string" and name:find("^[a-zA-Z0-9_]+$") ~= nil
end

-- ---- Node -------------------------------------------------------------------

local Node = subclass()
M.Node = Node

function Node.__init__(self, title, description)
	self.children = {}
	self.title = title or ""
	self.description = description or ""
	self.template = nil
end

function Node._run_hook(self, name)
	if type(self[name]) == "function" then
		return self[name](self)
	end
end

function Node._run_hooks(self, ...)
	local ran = false
	for i = 1, select("#", ...) do
		local name = select(i, ...)
		if type(self[name]) == "function" then
			self[name](self)
			ran = true
		end
	end
	return ran
end

function Node.prepare(self, ...)
	for _, child in ipairs(self.children) do
		child:prepare(...)
	end
end

function Node.append(self, obj)
	self.children[#self.children + 1] = obj
end

function Node.parse(self, ...)
	for _, child in ipairs(self.children) do
		child:parse(...)
	end
end

function Node.render(self, scope)
	local env = {}
	for k, v in pairs(scope or {}) do
		env[k] = v
	end
	env.self = self
	setmetatable(env, { __index = _G })
	template().render(self.template, env)
end

function Node.render_children(self, ...)
	for k, node in ipairs(self.children) do
		node.last_child = (k == #self.children)
		node.index = k
		node:render(...)
	end
end

-- ---- Template ---------------------------------------------------------------

local Template = subclass(Node)
M.Template = Template

function Template.__init__(self, tpl)
	Node.__init__(self)
	self.template = tpl
end

function Template.render(self)
	template().render(self.template, setmetatable({ self = self }, { __index = _G }))
end

function Template.parse(self, readinput)
	self.readinput = (readinput ~= false)
	return http.formvalue("cfb.submit") and M.FORM_DONE or M.FORM_NODATA
end

-- ---- request access shared by maps, forms and tables ------------------------

local function formvalue(self, key)
	if self.readinput then
		return http.formvalue(key)
	end
	return nil
end

local function formvaluetable(self, key)
	if self.readinput then
		return http.formvaluetable(key)
	end
	return {}
end

local function submitstate(self)
	return formvalue(self, "cfb.submit")
end

-- ---- Map --------------------------------------------------------------------

local Map = subclass(Node)
M.Map = Map

function Map.__init__(self, config, ...)
	Node.__init__(self, ...)
	self.config = config
	self.parsechain = { config }
	self.template = "cfb/map"
	self.apply_on_parse = nil
	self.readinput = true
	self.proceed = false
	self.flow = {}
	self.cfg = cursor().cursor()
	self.save = true
	self.changed = false
	local path = M.confdir .. "/" .. tostring(config)
	if sysio.fs.stat(path, "type") ~= "reg" then
		local f = io.open(path, "a")
		if f then
			f:close()
		end
	end
	self.cfg.load(config)
	self:_reload()
end

Map.formvalue = formvalue
Map.formvaluetable = formvaluetable
Map.submitstate = submitstate

function Map.get_scheme(self, sectiontype, option)
	local scheme = self.scheme
	if not scheme then
		return nil
	end
	if option then
		return scheme.variables and scheme.variables[sectiontype] and scheme.variables[sectiontype][option]
	end
	return scheme.sections and scheme.sections[sectiontype]
end

function Map.chain(self, config)
	self.parsechain[#self.parsechain + 1] = config
end

function Map.state_handler(_, state)
	return state
end

function Map.parse(self, readinput, ...)
	if self.readinput and http.formvalue("cfb.skip") then
		return self:state_handler(M.FORM_SKIP)
	elseif not self.save then
		return self:state_handler(M.FORM_INVALID)
	elseif self.readinput and not self:submitstate() then
		return self:state_handler(M.FORM_NODATA)
	elseif self.parsed_state ~= nil then
		return self:state_handler(self.parsed_state)
	end
	self.readinput = (readinput ~= false)
	self:_run_hook("on_parse")
	Node.parse(self, ...)
	if self.save then
		self:_run_hooks("on_save", "on_before_save")
		for _, config in ipairs(self.parsechain) do
			self.cfg.save(config)
		end
		self:_run_hook("on_after_save")
		if http.formvalue("cfb.apply") or (self.flow and self.flow.autoapply and not self.proceed) then
			self:_run_hook("on_before_commit")
			if self.apply_on_parse == false then
				for _, config in ipairs(self.parsechain) do
					self.cfg.commit(config)
				end
			end
			self:_run_hooks("on_commit", "on_after_commit", "on_before_apply")
			if self.apply_on_parse == true or self.apply_on_parse == false then
				self.cfg.apply(self.apply_on_parse)
				self:_run_hooks("on_apply", "on_after_apply")
			else
				self.apply_needed = true
			end
			-- the sections again, raising no validation errors
			Node.parse(self, true)
		end
		for _, config in ipairs(self.parsechain) do
			self.cfg.unload(config)
		end
		if type(self.commit_handler) == "function" then
			self:commit_handler(self:submitstate())
		end
	end
	local state
	if not self.save then
		state = M.FORM_INVALID
	elseif self.proceed then
		state = M.FORM_PROCEED
	elseif self.changed then
		state = M.FORM_CHANGED
	else
		state = M.FORM_VALID
	end
	self.parsed_state = state
	return self:state_handler(state)
end

function Map.render(self, ...)
	self:_run_hook("on_init")
	Node.render(self, ...)
end

local function make_section(self, class_, ...)
	if instanceof(class_, M.AbstractSection) then
		local obj = class_(self, ...)
		self:append(obj)
		return obj
	end
	error("class must be a descendent of AbstractSection", 2)
end
Map.section = make_section

-- The package as read once per request: every read of the page comes from
-- this copy, every write goes to the bus and into the copy.
function Map._reload(self)
	local all = self.cfg.get_all(self.config)
	self.data = type(all) == "table" and all or {}
	self.top = 0
	for _, sec in pairs(self.data) do
		if type(sec) == "table" and type(sec[".index"]) == "number" and sec[".index"] > self.top then
			self.top = sec[".index"]
		end
	end
end

-- The names of the package's sections (of one type) in package order.
function Map.sections(self, stype)
	local list = {}
	for name, sec in pairs(self.data) do
		if type(sec) == "table" and (stype == nil or sec[".type"] == stype) then
			list[#list + 1] = { name = name, index = tonumber(sec[".index"]) or 0 }
		end
	end
	sort(list, function(a, b)
		if a.index ~= b.index then
			return a.index < b.index
		end
		return a.name < b.name
	end)
	for i, e in ipairs(list) do
		list[i] = e.name
	end
	return list
end

local function cache_section(self, name, stype)
	self.top = self.top + 1
	self.data[name] = { [".name"] = name, [".type"] = stype, [".index"] = self.top }
end

function Map.add(self, sectiontype)
	local name = self.cfg.add(self.config, sectiontype)
	if name then
		cache_section(self, name, sectiontype)
	end
	return name
end

function Map.set(self, section, option, value)
	if type(value) == "table" and #value == 0 then
		return self:del(section, option)
	elseif option then
		local ok = self.cfg.set(self.config, section, option, value)
		if ok and self.data[section] then
			self.data[section][option] = value
		end
		return ok
	end
	local ok = self.cfg.set(self.config, section, value)
	if ok then
		cache_section(self, section, value)
	end
	return ok
end

function Map.del(self, section, option)
	local ok = self.cfg.delete(self.config, section, option)
	if ok then
		if option == nil then
			self.data[section] = nil
		elseif self.data[section] then
			self.data[section][option] = nil
		end
	end
	return ok
end

function Map.get(self, section, option)
	if not section then
		return self.data
	end
	local sec = self.data[section]
	if option == nil or type(sec) ~= "table" then
		return sec
	end
	return sec[option]
end

-- ---- Compound, Delegator, Page ----------------------------------------------

local Compound = subclass(Node)
M.Compound = Compound

function Compound.__init__(self, ...)
	Node.__init__(self)
	self.template = "cfb/compound"
	self.children = { ... }
end

function Compound.populate_delegator(self, delegator)
	for _, v in ipairs(self.children) do
		v.delegator = delegator
	end
end

function Compound.parse(self, ...)
	local state
	for _, child in ipairs(self.children) do
		local cstate = child:parse(...)
		if cstate and (not state or cstate < state) then
			state = cstate
		end
	end
	return state
end

local Delegator = subclass(Node)
M.Delegator = Delegator

function Delegator.__init__(self, ...)
	Node.__init__(self, ...)
	self.nodes = {}
	self.defaultpath = {}
	self.pageaction = false
	self.readinput = true
	self.allow_reset = false
	self.allow_cancel = false
	self.allow_back = false
	self.allow_finish = false
	self.template = "cfb/delegator"
end

function Delegator.set(self, name, node)
	if self.nodes[name] ~= nil then
		error("Duplicate entry", 2)
	end
	self.nodes[name] = node
end

function Delegator.add(self, name, node)
	self:set(name, node)
	self.defaultpath[#self.defaultpath + 1] = name
end

function Delegator.insert_after(self, name, after)
	local n = #self.chain + 1
	for k, key in ipairs(self.chain) do
		if key == after then
			n = k + 1
			break
		end
	end
	insert(self.chain, n, name)
end

function Delegator.set_route(self, ...)
	local n, route = 0, self.chain
	for i, val in ipairs(route) do
		if val == self.current then
			n = i
			break
		end
	end
	for i = n + 1, #route do
		route[i] = nil
	end
	for i = 1, select("#", ...) do
		route[n + i] = select(i, ...)
	end
end

function Delegator.get(self, name)
	local node = self.nodes[name]
	if type(node) == "string" then
		node = M.load(node, name)
	end
	if type(node) == "table" and getmetatable(node) == nil then
		node = Compound(unpack(node))
	end
	return node
end

function Delegator.parse(self, ...)
	if self.allow_cancel and http.formvalue("cfb.cancel") and http.formvalue("cfb.submit") then
		if self:_run_hooks("on_cancel") then
			return M.FORM_DONE
		end
	end
	local newcurrent
	self.chain = self.chain or self:get_chain()
	self.current = self.current or self:get_active()
	self.active = self.active or self:get(self.current)
	if not self.active then
		error("Invalid state", 0)
	end
	if not http.formvalue("cfb.delg.current") then
		self:_run_hooks("on_init")
	end
	local stat
	if type(self.active) == "function" then
		self.active(self)
		stat = M.FORM_DONE
	else
		if self.active.populate_delegator then
			self.active:populate_delegator(self)
		end
		stat = self.active:parse(...)
	end
	if stat and stat > M.FORM_PROCEED then
		if http.formvalue("cfb.delg.back") then
			newcurrent = self:get_prev(self.current)
		else
			newcurrent = self:get_next(self.current)
		end
	elseif stat and stat < M.FORM_PROCEED then
		return stat
	end
	if not http.formvalue("cfb.submit") then
		return M.FORM_NODATA
	elseif stat and stat > M.FORM_PROCEED and (not newcurrent or not self:get(newcurrent)) then
		return self:_run_hook("on_done") or M.FORM_DONE
	else
		self.current = newcurrent or self.current
		self.active = self:get(self.current)
		if type(self.active) ~= "function" then
			self.active:populate_delegator(self)
			local st = self.active:parse(false)
			if st == M.FORM_SKIP then
				return self:parse(...)
			end
			return M.FORM_PROCEED
		end
		return self:parse(...)
	end
end

function Delegator.get_next(self, state)
	for k, v in ipairs(self.chain) do
		if v == state then
			return self.chain[k + 1]
		end
	end
end

function Delegator.get_prev(self, state)
	for k, v in ipairs(self.chain) do
		if v == state then
			return self.chain[k - 1]
		end
	end
end

function Delegator.get_chain(self)
	local x = http.formvalue("cfb.delg.path") or self.defaultpath
	return type(x) == "table" and x or { x }
end

function Delegator.get_active(self)
	return http.formvalue("cfb.delg.current") or self.chain[1]
end

local Page = subclass(Node)
M.Page = Page
Page.__init__ = Node.__init__
function Page.parse()
end

-- ---- SimpleForm, Form --------------------------------------------------------

local SimpleForm = subclass(Node)
M.SimpleForm = SimpleForm

function SimpleForm.__init__(self, config, title, description, data)
	Node.__init__(self, title, description)
	self.config = config
	self.data = data or {}
	self.template = "cfb/simpleform"
	self.dorender = true
	self.pageaction = false
	self.readinput = true
end

SimpleForm.formvalue = formvalue
SimpleForm.formvaluetable = formvaluetable
SimpleForm.submitstate = submitstate

function SimpleForm.parse(self, readinput, ...)
	self.readinput = (readinput ~= false)
	if self:formvalue("cfb.skip") then
		return M.FORM_SKIP
	end
	-- the cancel hook runs only for a submission (a POST with the token)
	if self:formvalue("cfb.cancel") and self:submitstate() and self:_run_hooks("on_cancel") then
		return M.FORM_DONE
	end
	if self:submitstate() then
		Node.parse(self, 1, ...)
	end
	local valid = true
	for _, section in ipairs(self.children) do
		for _, v in ipairs(section.children) do
			valid = valid and not v.tag_missing[1] and not v.tag_invalid[1] and not v.error
		end
	end
	local state = not self:submitstate() and M.FORM_NODATA or (valid and M.FORM_VALID or M.FORM_INVALID)
	self.dorender = not self.handle
	if self.handle then
		local nrender, nstate = self:handle(state, self.data)
		self.dorender = self.dorender or (nrender ~= false)
		state = nstate or state
	end
	return state
end

function SimpleForm.render(self, ...)
	if self.dorender then
		Node.render(self, ...)
	end
end

function SimpleForm.section(self, class_, ...)
	return make_section(self, class_, ...)
end

function SimpleForm.field(self, class_, ...)
	local section
	for _, v in ipairs(self.children) do
		if instanceof(v, M.SimpleSection) then
			section = v
			break
		end
	end
	if not section then
		section = self:section(M.SimpleSection)
	end
	if instanceof(class_, M.AbstractValue) then
		local obj = class_(self, section, ...)
		obj.track_missing = true
		section:append(obj)
		return obj
	end
	error("class must be a descendent of AbstractValue", 2)
end

function SimpleForm.set(self, _, option, value)
	self.data[option] = value
end

function SimpleForm.del(self, _, option)
	self.data[option] = nil
end

function SimpleForm.get(self, _, option)
	return self.data[option]
end

function SimpleForm.get_scheme()
	return nil
end

local Form = subclass(SimpleForm)
M.Form = Form

function Form.__init__(self, ...)
	SimpleForm.__init__(self, ...)
	self.embedded = true
end

-- ---- sections -----------------------------------------------------------------

local AbstractSection = subclass(Node)
M.AbstractSection = AbstractSection

function AbstractSection.__init__(self, map, sectiontype, ...)
	Node.__init__(self, ...)
	self.sectiontype = sectiontype
	self.map = map
	self.config = map.config
	self.optionals = {}
	self.defaults = {}
	self.fields = {}
	self.tag_error = {}
	self.tag_invalid = {}
	self.tag_deperror = {}
	self.changed = false
	self.optional = true
	self.addremove = false
	self.dynamic = false
end

function AbstractSection.tab(self, tab, title, desc)
	self.tabs = self.tabs or {}
	self.tab_names = self.tab_names or {}
	self.tab_names[#self.tab_names + 1] = tab
	self.tabs[tab] = { title = title, description = desc, childs = {} }
end

function AbstractSection.has_tabs(self)
	return self.tabs ~= nil and next(self.tabs) ~= nil
end

function AbstractSection.option(self, class_, option, ...)
	if instanceof(class_, M.AbstractValue) then
		local obj = class_(self.map, self, option, ...)
		self:append(obj)
		self.fields[option] = obj
		return obj
	elseif class_ == true then
		error("No valid class was given and autodetection failed.", 2)
	end
	error("class must be a descendant of AbstractValue", 2)
end

function AbstractSection.taboption(self, tab, ...)
	if not (self.tabs and self.tabs[tab]) then
		error(format("Cannot assign option to not existing tab %q", tostring(tab)), 2)
	end
	local l = self.tabs[tab].childs
	local o = AbstractSection.option(self, ...)
	if o then
		l[#l + 1] = o
	end
	return o
end

function AbstractSection.render_tab(self, tab, ...)
	if not (self.tabs and self.tabs[tab]) then
		error(format("Cannot render not existing tab %q", tostring(tab)), 2)
	end
	local childs = self.tabs[tab].childs
	for k, node in ipairs(childs) do
		node.last_child = (k == #childs)
		node.index = k
		node:render(...)
	end
end

function AbstractSection.parse_optionals(self, section, noparse)
	if not self.optional then
		return
	end
	self.optionals[section] = {}
	local field = nil
	if not noparse then
		field = self.map:formvalue("cfb.opt." .. self.config .. "." .. section)
	end
	for _, f in ipairs(self.children) do
		if f.optional and not f:cfgvalue(section) and not self:has_tabs() then
			if field == f.option then
				field = nil
				self.map.proceed = true
			else
				local l = self.optionals[section]
				l[#l + 1] = f
			end
		end
	end
	if field and #field > 0 and self.dynamic then
		if is_cfgname(field) then
			self:add_dynamic(field)
		end
	end
end

function AbstractSection.add_dynamic(self, field, optional)
	local o = self:option(M.Value, field, field)
	o.optional = optional
end

function AbstractSection.parse_dynamic(self, section)
	if not self.dynamic then
		return
	end
	local arr = util.clone(self:cfgvalue(section) or {})
	local form = self.map:formvaluetable("cfbid." .. self.config .. "." .. section)
	for k, v in pairs(form) do
		arr[k] = v
	end
	for key in pairs(arr) do
		-- only configuration names become options
		if not self.fields[key] and key:sub(1, 1) ~= "." and is_cfgname(key) then
			self.map.proceed = true
			self:add_dynamic(key, true)
		end
	end
end

function AbstractSection.cfgvalue(self, section)
	return self.map:get(section)
end

function AbstractSection.push_events(self)
	self.map.changed = true
end

function AbstractSection.remove(self, section)
	self.map.proceed = true
	return self.map:del(section)
end

function AbstractSection.create(self, section)
	local stat
	if section then
		stat = is_cfgname(section) and self.map:set(section, nil, self.sectiontype)
	else
		section = self.map:add(self.sectiontype)
		stat = section
	end
	if stat then
		for _, v in ipairs(self.children) do
			if v.default then
				self.map:set(section, v.option, v.default)
			end
		end
		for k, v in pairs(self.defaults) do
			self.map:set(section, k, v)
		end
	end
	self.map.proceed = true
	return stat and section or nil
end

local SimpleSection = subclass(AbstractSection)
M.SimpleSection = SimpleSection

function SimpleSection.__init__(self, form, ...)
	AbstractSection.__init__(self, form, nil, ...)
	self.template = "cfb/nullsection"
end

local Table = subclass(AbstractSection)
M.Table = Table

function Table.__init__(self, _, data, ...)
	local datasource = {}
	local tself = self
	datasource.config = "table"
	self.data = data or {}
	datasource.formvalue = formvalue
	datasource.formvaluetable = formvaluetable
	datasource.readinput = true
	function datasource.get(_, section, option)
		return tself.data[section] and tself.data[section][option]
	end
	function datasource.submitstate(s)
		return s:formvalue("cfb.submit")
	end
	function datasource.del()
		return true
	end
	function datasource.get_scheme()
		return nil
	end
	AbstractSection.__init__(self, datasource, "table", ...)
	self.template = "cfb/tblsection"
	self.rowcolors = true
	self.anonymous = true
end

function Table.parse(self, readinput)
	self.map.readinput = (readinput ~= false)
	for _, k in ipairs(self:cfgsections()) do
		if self.map:submitstate() then
			Node.parse(self, k)
		end
	end
end

function Table.cfgsections(self)
	local sections = {}
	for k in pairs(self.data) do
		sections[#sections + 1] = k
	end
	sort(sections, function(a, b)
		if type(a) == type(b) then
			return a < b
		end
		return type(a) == "number"
	end)
	return sections
end

function Table.update(self, data)
	self.data = data
end

local NamedSection = subclass(AbstractSection)
M.NamedSection = NamedSection

function NamedSection.__init__(self, map, section, stype, ...)
	AbstractSection.__init__(self, map, stype, ...)
	self.addremove = false
	self.template = "cfb/nsection"
	self.section = section
end

function NamedSection.prepare(self)
	AbstractSection.prepare(self)
	AbstractSection.parse_optionals(self, self.section, true)
end

function NamedSection.parse(self, novld)
	local s = self.section
	local active = self:cfgvalue(s)
	if self.addremove then
		local path = self.config .. "." .. s
		if active then
			if self.map:formvalue("cfb.rns." .. path) and self:remove(s) then
				self:push_events()
				return
			end
		else
			if self.map:formvalue("cfb.cns." .. path) then
				self:create(s)
			end
			return
		end
	end
	if active then
		AbstractSection.parse_dynamic(self, s)
		if self.map:submitstate() then
			Node.parse(self, s)
		end
		AbstractSection.parse_optionals(self, s)
		if self.changed then
			self:push_events()
		end
	end
	return novld
end

local TypedSection = subclass(AbstractSection)
M.TypedSection = TypedSection

function TypedSection.__init__(self, map, type_, ...)
	AbstractSection.__init__(self, map, type_, ...)
	self.template = "cfb/tsection"
	self.deps = {}
	self.anonymous = false
end

function TypedSection.prepare(self)
	AbstractSection.prepare(self)
	for _, s in ipairs(self:cfgsections()) do
		AbstractSection.parse_optionals(self, s, true)
	end
end

function TypedSection.cfgsections(self)
	local sections = {}
	for _, name in ipairs(self.map:sections(self.sectiontype)) do
		if self:checkscope(name) then
			sections[#sections + 1] = name
		end
	end
	return sections
end

function TypedSection.depends(self, option, value)
	self.deps[#self.deps + 1] = { option = option, value = value }
end

function TypedSection.parse(self, novld)
	if self.addremove then
		local crval = M.REMOVE_PREFIX .. self.config
		local name = self.map:formvaluetable(crval)
		for k in pairs(name) do
			if k:sub(-2) == ".x" then
				k = k:sub(1, #k - 2)
			end
			-- only sections of this form's own type
			local sec = self.map:get(k)
			if type(sec) == "table" and sec[".type"] == self.sectiontype and self:checkscope(k) then
				self:remove(k)
			end
		end
	end
	local co
	for _, k in ipairs(self:cfgsections()) do
		AbstractSection.parse_dynamic(self, k)
		if self.map:submitstate() then
			Node.parse(self, k, novld)
		end
		AbstractSection.parse_optionals(self, k)
	end
	if self.addremove then
		local created
		local crval = M.CREATE_PREFIX .. self.config .. "." .. self.sectiontype
		local origin, name = next(self.map:formvaluetable(crval))
		if self.anonymous then
			if name then
				created = self:create(nil, origin)
			end
		elseif name then
			-- a name that already exists is ignored
			if self.map:get(name) then
				self.err_invalid = true
			else
				local checked = self:checkscope(name)
				if not checked then
					self.err_invalid = true
				elseif #checked > 0 then
					created = self:create(checked, origin)
					if not created then
						self.invalid_cts = true
					end
				end
			end
		end
		if created then
			AbstractSection.parse_optionals(self, created)
		end
		co = created
	end
	if self.sortable then
		local stval = M.RESORT_PREFIX .. self.config .. "." .. self.sectiontype
		local order = self.map:formvalue(stval)
		if order and #order > 0 then
			-- the listed sections of this type take the places of the listed
			-- ones, in the order given; everything else keeps its place
			local listed, names = {}, {}
			for sid in order:gmatch("%S+") do
				local sec = self.map:get(sid)
				if not listed[sid] and type(sec) == "table" and sec[".type"] == self.sectiontype then
					listed[sid] = true
					names[#names + 1] = sid
				end
			end
			local full, pos = {}, 1
			for _, name in ipairs(self.map:sections()) do
				if listed[name] then
					full[#full + 1] = names[pos]
					pos = pos + 1
				else
					full[#full + 1] = name
				end
			end
			if self.map.cfg.reorder(self.config, full) then
				for i, name in ipairs(full) do
					self.map.data[name][".index"] = i
				end
			end
			self.changed = true
		end
	end
	if co or self.changed then
		self:push_events()
	end
end

function TypedSection.checkscope(self, section)
	if self.filter and not self:filter(section) then
		return nil
	end
	if #self.deps > 0 and self:cfgvalue(section) then
		local stat = false
		for _, v in ipairs(self.deps) do
			if self:cfgvalue(section)[v.option] == v.value then
				stat = true
			end
		end
		if not stat then
			return nil
		end
	end
	return self:validate(section)
end

function TypedSection.validate(_, section)
	return section
end

-- ---- values -------------------------------------------------------------------

local AbstractValue = subclass(Node)
M.AbstractValue = AbstractValue

function AbstractValue.__init__(self, map, section, option, ...)
	Node.__init__(self, ...)
	self.section = section
	self.option = option
	self.map = map
	self.config = map.config
	self.tag_invalid = {}
	self.tag_missing = {}
	self.tag_reqerror = {}
	self.tag_error = {}
	self.deps = {}
	self.track_missing = false
	self.rmempty = true
	self.default = nil
	self.size = nil
	self.optional = false
end

function AbstractValue.prepare(self)
	self.cast = self.cast or "string"
end

function AbstractValue.depends(self, field, value)
	local deps
	if type(field) == "string" then
		deps = { [field] = value }
	else
		deps = field
	end
	self.deps[#self.deps + 1] = deps
end

function AbstractValue.deplist2json(self, section, deplist)
	local deps, i = {}, 0
	for _, d in ipairs(deplist or self.deps) do
		local a = {}
		for k, v in pairs(d) do
			if k:find("!", 1, true) then
				a[k] = v
			elseif k:find(".", 1, true) then
				a["cfbid." .. k] = v
			else
				a["cfbid." .. self.config .. "." .. section .. "." .. k] = v
			end
		end
		i = i + 1
		deps[i] = a
	end
	return util.serialize_json(deps)
end

function AbstractValue.choices(self)
	if type(self.keylist) == "table" and #self.keylist > 0 then
		local i, res = 0, {}
		for _, k in ipairs(self.keylist) do
			i = i + 1
			res[k] = self.vallist[i] or k
		end
		return res
	end
	return nil
end

function AbstractValue.cfbid(self, section)
	return "cfbid." .. self.map.config .. "." .. section .. "." .. self.option
end

function AbstractValue.formcreated(self, section)
	local key = "cfb.opt." .. self.config .. "." .. section
	return (self.map:formvalue(key) == self.option)
end

function AbstractValue.formvalue(self, section)
	return self.map:formvalue(self:cfbid(section))
end

function AbstractValue.additional(self, value)
	self.optional = value
end

function AbstractValue.mandatory(self, value)
	self.rmempty = not value
end

function AbstractValue.add_error(self, section, type_, msg)
	self.error = self.error or {}
	self.error[section] = msg or type_
	self.section.error = self.section.error or {}
	self.section.error[section] = self.section.error[section] or {}
	local l = self.section.error[section]
	l[#l + 1] = msg or type_
	if type_ == "invalid" then
		self.tag_invalid[section] = true
	elseif type_ == "missing" then
		self.tag_missing[section] = true
	end
	self.tag_error[section] = true
	self.map.save = false
end

local function is_empty(v)
	return v == nil or v == "" or (type(v) == "table" and #v == 0)
end

function AbstractValue.parse(self, section, novld)
	local fvalue = self:formvalue(section)
	local cvalue = self:cfgvalue(section)
	if is_list(fvalue) and is_list(cvalue) and lists_equal(fvalue, cvalue) then
		fvalue = cvalue
	end
	if not is_empty(fvalue) then
		local val_err
		fvalue, val_err = self:validate(fvalue, section)
		fvalue = self:transform(fvalue)
		if not fvalue and not novld then
			self:add_error(section, "invalid", val_err)
		end
		if self.alias then
			self.section.aliased = self.section.aliased or {}
			self.section.aliased[section] = self.section.aliased[section] or {}
			self.section.aliased[section][self.alias] = true
		end
		if fvalue and (self.forcewrite or not util.contains({ cvalue }, fvalue) and
			not (is_list(fvalue) and is_list(cvalue) and lists_equal(fvalue, cvalue))) then
			if self:write(section, fvalue) then
				self.section.changed = true
			end
		end
	else
		if self.rmempty or self.optional then
			if not self.alias or not (self.section.aliased and self.section.aliased[section] and
				self.section.aliased[section][self.alias]) then
				if self:remove(section) then
					self.section.changed = true
				end
			end
		elseif cvalue ~= fvalue and not novld then
			local _, val_err = self:validate(nil, section)
			self:add_error(section, "missing", val_err)
		end
	end
end

function AbstractValue.render(self, s, scope)
	if not self.optional or self.section:has_tabs() or self:cfgvalue(s) or self:formcreated(s) then
		scope = scope or {}
		scope.section = s
		scope.cfbid = self:cfbid(s)
		Node.render(self, scope)
	end
end

function AbstractValue.cfgvalue(self, section)
	local value
	if self.tag_error[section] then
		value = self:formvalue(section)
	else
		value = self.map:get(section, self.alias or self.option)
	end
	if value == nil then
		return nil
	elseif not self.cast or self.cast == type(value) then
		return value
	elseif self.cast == "string" then
		if type(value) == "table" then
			return value[1]
		end
	elseif self.cast == "table" then
		return { value }
	end
	return value
end

function AbstractValue.formvalue_default(self, section)
	return self:formvalue(section) or self.default
end

function AbstractValue.validate(self, value)
	if self.datatype and value then
		if type(value) == "table" then
			for _, v in ipairs(value) do
				if v and #v > 0 and not M.verify_datatype(self.datatype, v) then
					return nil
				end
			end
		elseif not M.verify_datatype(self.datatype, value) then
			return nil
		end
	end
	return value
end
AbstractValue.transform = AbstractValue.validate

function AbstractValue.write(self, section, value)
	return self.map:set(section, self.alias or self.option, value)
end

function AbstractValue.remove(self, section)
	return self.map:del(section, self.alias or self.option)
end

-- The declared choices of a value: keys and labels, both as text.
local function reset_choices(self)
	self.keylist = {}
	self.vallist = {}
end

local function add_choice(self, key, val)
	val = val or key
	self.keylist[#self.keylist + 1] = tostring(key)
	self.vallist[#self.vallist + 1] = tostring(val)
end

-- The same, ignoring a key that is already declared.
local function add_unique_choice(self, key, val)
	if not util.contains(self.keylist, key) then
		add_choice(self, key, val)
		return true
	end
	return false
end

-- Value
local Value = subclass(AbstractValue)
M.Value = Value

function Value.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/value"
	reset_choices(self)
	self.readonly = nil
end

Value.reset_values = reset_choices
Value.value = add_choice

function Value.parse(self, section, novld)
	if self.readonly then
		return
	end
	AbstractValue.parse(self, section, novld)
end

-- DummyValue
local DummyValue = subclass(AbstractValue)
M.DummyValue = DummyValue

function DummyValue.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/dvalue"
	self.value = nil
end

function DummyValue.cfgvalue(self, section)
	if self.value then
		if type(self.value) == "function" then
			return self:value(section)
		end
		return self.value
	end
	return AbstractValue.cfgvalue(self, section)
end

function DummyValue.parse()
end

-- Flag
local Flag = subclass(AbstractValue)
M.Flag = Flag

function Flag.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/fvalue"
	self.enabled = "1"
	self.disabled = "0"
	self.default = self.disabled
end

function Flag.parse(self, section, novld)
	local fexists = self.map:formvalue(M.FEXIST_PREFIX .. self.config .. "." .. section .. "." .. self.option)
	if fexists then
		local fvalue = self:formvalue(section) and self.enabled or self.disabled
		local vvalue, errtxt = self:validate(fvalue)
		if not vvalue then
			if not novld then
				self:add_error(section, "invalid", errtxt)
			end
			return
		end
		-- an unchanged value stages nothing
		local stored = self.map:get(section, self.alias or self.option)
		if fvalue == self.default and (self.optional or self.rmempty) then
			if stored ~= nil then
				self:remove(section)
			end
		elseif stored ~= fvalue then
			self:write(section, fvalue)
		end
		if fvalue ~= self:cfgvalue(section) then
			self.section.changed = true
		end
	else
		self:remove(section)
		self.section.changed = true
	end
end

function Flag.cfgvalue(self, section)
	return AbstractValue.cfgvalue(self, section) or self.default
end

function Flag.validate(_, value)
	return value
end

-- ListValue
local ListValue = subclass(AbstractValue)
M.ListValue = ListValue

function ListValue.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/lvalue"
	self.size = 1
	self.widget = "select"
	self:reset_values()
end

function ListValue.reset_values(self)
	reset_choices(self)
	self.deplist = {}
end

function ListValue.value(self, key, val, ...)
	if add_unique_choice(self, key, val) then
		self.deplist[#self.deplist + 1] = { ... }
	end
end

function ListValue.validate(self, val)
	if util.contains(self.keylist, val) then
		return val
	end
	return nil
end

-- MultiValue
local MultiValue = subclass(AbstractValue)
M.MultiValue = MultiValue

function MultiValue.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/mvalue"
	self.widget = "checkbox"
	self.delimiter = " "
	self:reset_values()
end

function MultiValue.render(self, ...)
	if self.widget == "select" and not self.size then
		self.size = #self.vallist
	end
	AbstractValue.render(self, ...)
end

MultiValue.reset_values = reset_choices

function MultiValue.value(self, key, val)
	add_unique_choice(self, key, val)
end

function MultiValue.valuelist(self, section)
	local val = self:cfgvalue(section)
	if type(val) ~= "string" then
		return {}
	end
	return util.split(val, self.delimiter)
end

function MultiValue.validate(self, val)
	val = type(val) == "table" and val or { val }
	local result
	for _, value in ipairs(val) do
		if util.contains(self.keylist, value) then
			result = result and (result .. self.delimiter .. value) or value
		end
	end
	return result
end

-- StaticList
local StaticList = subclass(MultiValue)
M.StaticList = StaticList

function StaticList.__init__(self, ...)
	MultiValue.__init__(self, ...)
	self.cast = "table"
	self.valuelist = self.cfgvalue
end

function StaticList.validate(self, value)
	value = type(value) == "table" and value or { value }
	local valid = {}
	for _, v in ipairs(value) do
		if util.contains(self.keylist, v) then
			valid[#valid + 1] = v
		end
	end
	return valid
end

-- DynamicList
local DynamicList = subclass(AbstractValue)
M.DynamicList = DynamicList

function DynamicList.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/dynlist"
	self.cast = "table"
	self:reset_values()
end

DynamicList.reset_values = reset_choices
DynamicList.value = add_choice

function DynamicList.write(self, section, value)
	local t = {}
	if type(value) == "table" then
		for _, x in ipairs(value) do
			if x and #x > 0 then
				t[#t + 1] = x
			end
		end
	else
		t = { value }
	end
	if self.cast == "string" then
		value = concat(t, " ")
	else
		value = t
	end
	return AbstractValue.write(self, section, value)
end

function DynamicList.cfgvalue(self, section)
	local value = AbstractValue.cfgvalue(self, section)
	if type(value) == "string" then
		local x = {}
		for v in value:gmatch("%S+") do
			x[#x + 1] = v
		end
		value = x
	end
	return value
end

function DynamicList.formvalue(self, section)
	local value = AbstractValue.formvalue(self, section)
	if type(value) == "string" then
		if self.cast == "string" then
			local x = {}
			for v in value:gmatch("%S+") do
				x[#x + 1] = v
			end
			value = x
		else
			value = { value }
		end
	end
	return value
end

-- DropDown
local DropDown = subclass(MultiValue)
M.DropDown = DropDown

function DropDown.__init__(self, ...)
	ListValue.__init__(self, ...)
	self.template = "cfb/dropdown"
	self.delimiter = " "
end

-- TextValue
local TextValue = subclass(AbstractValue)
M.TextValue = TextValue

function TextValue.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/tvalue"
end

-- Button
local Button = subclass(AbstractValue)
M.Button = Button

function Button.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/button"
	self.inputstyle = nil
	self.rmempty = true
end

-- FileUpload
local FileUpload = subclass(AbstractValue)
M.FileUpload = FileUpload

function FileUpload.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/upload"
	if not self.map.upload_fields then
		self.map.upload_fields = { self }
	else
		self.map.upload_fields[#self.map.upload_fields + 1] = self
	end
end

function FileUpload.formcreated(self, section)
	if self.unsafeupload then
		return AbstractValue.formcreated(self, section) or
			self.map:formvalue("cfb.rlf." .. section .. "." .. self.option) or
			self.map:formvalue("cfb.rlf." .. section .. "." .. self.option .. ".x") or
			self.map:formvalue(self:cfbid(section) .. ".textbox")
	end
	return AbstractValue.formcreated(self, section) or self.map:formvalue(self:cfbid(section) .. ".textbox")
end

function FileUpload.cfgvalue(self, section)
	local val = AbstractValue.cfgvalue(self, section)
	if type(val) == "string" and sysio.fs.access(val) then
		return val
	end
	return nil
end

-- Deletes the file the configuration names for the option, never one
-- named by the request.
local function remove_configured(self, section)
	local val = self.map:get(section, self.option)
	if type(val) == "string" and val ~= "" and sysio.fs.stat(val, "type") == "reg" then
		os.remove(val)
	end
end

function FileUpload.formvalue(self, section)
	local val = AbstractValue.formvalue(self, section)
	if val and val ~= "" then
		return val
	end
	if self.unsafeupload and (self.map:formvalue("cfb.rlf." .. section .. "." .. self.option) or
		self.map:formvalue("cfb.rlf." .. section .. "." .. self.option .. ".x")) then
		remove_configured(self, section)
		self.value = nil
		return nil
	end
	val = self.map:formvalue(self:cfbid(section) .. ".textbox")
	if val and val ~= "" then
		return val
	end
	if not self.unsafeupload then
		return self.map:formvalue("cfb.rlf." .. section .. "." .. self.option)
	end
	return nil
end

function FileUpload.remove(self, section)
	if self.unsafeupload then
		remove_configured(self, section)
		return AbstractValue.remove(self, section)
	end
	return false
end

-- FileBrowser
local FileBrowser = subclass(AbstractValue)
M.FileBrowser = FileBrowser

function FileBrowser.__init__(self, ...)
	AbstractValue.__init__(self, ...)
	self.template = "cfb/browser"
end

-- ---- loading page models --------------------------------------------------------

-- A fresh file for an upload: the directory must be a real one, and an old
-- file (or a link planted in its place) goes first; the exclusive create
-- never follows a link.
local function open_upload(path)
	local dir = M.uploaddir:gsub("/+$", "")
	if sysio.fs.lstat(dir, "type") == nil then
		sysio.fs.mkdir(dir, "700")
	end
	if sysio.fs.lstat(dir, "type") ~= "dir" then
		return nil
	end
	local kind = sysio.fs.lstat(path, "type")
	if kind == "reg" or kind == "lnk" then
		sysio.fs.unlink(path)
	elseif kind then
		return nil
	end
	return sysio.open(path, sysio.open_flags("wronly", "creat", "excl"), "600")
end

-- Installs the request's file handler that stores registered uploads under
-- the upload directory; other parts are left alone.
local function install_upload_handler(maps)
	local keys = {}
	local any = false
	for _, map in ipairs(maps) do
		for _, f in ipairs(map.upload_fields or {}) do
			local stype = f.section.sectiontype or "1"
			keys[map.config .. "." .. stype .. "." .. f.option] = true
			any = true
		end
	end
	-- Only a submission is stored: the dispatcher has tested its form token
	-- before the model loads.
	if not any or not http.formvalue("cfb.submit") then
		return
	end
	local fd
	local cfg = cursor()
	http.setfilehandler(function(field, chunk, eof)
		if not field then
			return
		end
		if not field.cfb_checked then
			field.cfb_checked = true
			local c, s, o = tostring(field.name):match("^cfbid%.([^%./]+)%.([^%./]+)%.([^%./]+)$")
			local stored = false
			if c then
				local sec = cfg.get(c, s)
				local t = (type(sec) == "string" and sec) or s
				if keys[c .. "." .. t .. "." .. o] then
					local path = M.uploaddir .. field.name
					fd = open_upload(path)
					if fd then
						stored = path
					end
				end
			end
			field.cfb_path = stored
		end
		if field.cfb_path and fd then
			if chunk and #chunk > 0 then
				fd:write(chunk)
			end
			if eof then
				fd:close()
				fd = nil
				local req = http.context.request
				req.message.params[field.name] = field.cfb_path
			end
		end
	end)
end

-- Loads a page model and answers its top-level objects.
function M.load(model, ...)
	local file = M.libdir .. "/model/cfb/" .. model .. ".lua"
	if not sysio.fs.access(file) then
		file = model
		if not sysio.fs.access(file) then
			error("Model '" .. model .. "' not found!", 0)
		end
	end
	local func, err = loadfile(file)
	if not func then
		error(err, 0)
	end
	local env = {
		translate = i18n.translate,
		translatef = i18n.translatef,
		arg = { ... },
	}
	setmetatable(env, {
		__index = function(_, key)
			local v = M[key]
			if v ~= nil then
				return v
			end
			return _G[key]
		end,
	})
	setfenv(func, env)
	local maps = { func() }
	if #maps == 0 then
		error("CFB map returns no valid map object!", 0)
	end
	for _, map in ipairs(maps) do
		if not instanceof(map, Node) then
			error("CFB map returns no valid map object!", 0)
		end
		map:prepare()
	end
	install_upload_handler(maps)
	return maps
end
return M
