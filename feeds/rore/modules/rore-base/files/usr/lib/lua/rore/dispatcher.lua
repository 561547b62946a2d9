-- rore.dispatcher: turns a request path into a walk through the menu tree,
-- authenticates it against admind's `session` object, checks access groups
-- and the form token, and runs the node's action.
--
-- The menu is the JSON descriptions of /usr/share/rore/menu.d merged over the
-- nodes that legacy controllers declare; both are cached under the index
-- cache prefix in /tmp.

local util = require "rore.util"
local http = require "rore.http"
local xml = require "rore.xml"
local i18n = require "rore.i18n"
local jsonc = require "rore.jsonc"
local sysio = require "sysio"
local fs = require "sysio.fs"
require "sysio.util"

local type, pairs, ipairs, tostring, tonumber, select, next = type, pairs, ipairs, tostring, tonumber, select, next
local setmetatable, getfenv, setfenv, unpack, error, require = setmetatable, getfenv, setfenv, unpack, error,
	require
local concat, sort = table.concat, table.sort
local format = string.format

local M = {}

-- Per request: request, requestpath, requestargs, requested, path, args,
-- dispatched, authsession, authtoken, authuser, authacl, tree, treecache,
-- template_header_sent.
M.context = util.threadlocal()
local ctx = M.context

-- Cache file prefix (set by the CGI entry); nothing is cached without one.
M.indexcache = nil
-- Where the menu descriptions live.
M.menudir = "/usr/share/rore/menu.d"

local function template()
	return require "rore.template"
end

local function config()
	return require "rore.config"
end

-- ---- URLs and error pages ---------------------------------------------------

function M.build_url(...)
	local n = select("#", ...)
	local url = { http.getenv("SCRIPT_NAME") or "" }
	for i = 1, n do
		local p = select(i, ...)
		if type(p) == "string" and p:match("^[a-zA-Z0-9_%-%.%%/,;]+$") then
			url[#url + 1] = "/"
			url[#url + 1] = p
		end
	end
	if n == 0 then
		url[#url + 1] = "/"
	end
	return concat(url)
end

-- A message as text: plain text while the headers are open, escaped once a
-- page has begun (a template that failed halfway).
local function write_text(message)
	if http.context.eoh then
		http.write(xml.pcdata(message))
	else
		http.prepare_content("text/plain")
		http.write(message)
	end
end

function M.error404(message)
	http.status(404, "Not Found")
	message = message or "Not Found"
	local ok = util.copcall(function()
		template().render("error404", { message = message })
	end)
	if not ok then
		write_text(message)
	end
	return false
end

function M.error500(message)
	message = tostring(message)
	io.stderr:write(message, "\n")
	if not ctx.template_header_sent then
		http.status(500, "Internal Server Error")
		http.prepare_content("text/plain")
		http.write(message)
	else
		local ok = util.copcall(function()
			template().render("error500", { message = message })
		end)
		if not ok then
			write_text(message)
		end
	end
	return false
end

-- ---- dependencies and access groups ----------------------------------------

-- Sections of a package as the server sees them (nil when it has none),
-- asked once per process.
local packages = {}

local function cfg_sections(config_name)
	local s = packages[config_name]
	if s == nil then
		local reply = util.cbus("cfg", "get", { config = config_name })
		s = type(reply) == "table" and type(reply.values) == "table" and reply.values or false
		packages[config_name] = s
	end
	return s or nil
end

local function check_fs_depends(spec)
	for path, kind in pairs(spec) do
		if kind == "directory" then
			local it = fs.dir(path)
			if not it or it() == nil then
				return false
			end
		elseif kind == "executable" then
			if fs.stat(path, "type") ~= "reg" or not fs.access(path, "x") then
				return false
			end
		elseif kind == "file" then
			if fs.stat(path, "type") ~= "reg" then
				return false
			end
		end
	end
	return true
end

local function option_matches(section, cond)
	if type(cond) == "string" then
		return section[".type"] == cond
	elseif cond == true then
		for name in pairs(section) do
			if name:sub(1, 1) ~= "." then
				return true
			end
		end
		return false
	elseif type(cond) == "table" then
		for option, want in pairs(cond) do
			local value = section[option]
			if want == true then
				if value == nil then
					return false
				end
			elseif type(want) == "string" then
				if type(value) == "table" then
					if not util.contains(value, want) then
						return false
					end
				elseif value ~= want then
					return false
				end
			end
		end
		return true
	end
	return false
end

local function sections_of_type(sections, stype)
	local list = {}
	for _, s in pairs(sections) do
		if type(s) == "table" and s[".type"] == stype then
			list[#list + 1] = s
		end
	end
	sort(list, function(a, b)
		return (tonumber(a[".index"]) or 0) < (tonumber(b[".index"]) or 0)
	end)
	return list
end

local function check_cfg_depends(spec)
	for config_name, cond in pairs(spec) do
		local sections = cfg_sections(config_name)
		if not sections or next(sections) == nil then
			return false
		end
		if type(cond) == "table" then
			for sname, scond in pairs(cond) do
				local stype = sname:match("^@(.+)$")
				if stype then
					local found = false
					for _, s in ipairs(sections_of_type(sections, stype)) do
						if option_matches(s, scond) then
							found = true
							break
						end
					end
					if not found then
						return false
					end
				else
					local s = sections[sname]
					if type(s) ~= "table" or not option_matches(s, scond) then
						return false
					end
				end
			end
		end
	end
	return true
end

-- An object, or an array of objects meaning alternatives.
local function check_alternatives(spec, check)
	local alts = spec[1] ~= nil and spec or { spec }
	for _, alt in ipairs(alts) do
		if type(alt) == "table" and check(alt) then
			return true
		end
	end
	return false
end

local function check_depends(spec)
	local d = spec.depends
	if type(d) ~= "table" then
		return true
	end
	if type(d.fs) == "table" and not check_alternatives(d.fs, check_fs_depends) then
		return false
	end
	if type(d.cfg) == "table" and not check_alternatives(d.cfg, check_cfg_depends) then
		return false
	end
	return true
end

-- The group rule: true writable, false read-only, nil denied.
local function check_acl_depends(require_groups, groups)
	if type(require_groups) ~= "table" or #require_groups == 0 then
		return true
	end
	local writable = false
	for _, group in ipairs(require_groups) do
		local read, write = false, false
		local perms = type(groups) == "table" and groups[group]
		if type(perms) == "table" then
			for _, perm in ipairs(perms) do
				if perm == "read" then
					read = true
				elseif perm == "write" then
					write = true
				end
			end
		end
		if not read and not write then
			return nil
		end
		if write then
			writable = true
		end
	end
	return writable
end
M.check_acl_depends = check_acl_depends

-- ---- cache files ------------------------------------------------------------

-- The cache file's text when it is ours and private; nil otherwise.
local function read_cache(path)
	local st = fs.lstat(path)
	if not st or st.type ~= "reg" or st.uid ~= sysio.getuid() or st.modestr ~= "rw-------" then
		return nil
	end
	return fs.readfile(path)
end

local write_cache

-- The names computed from the files' stat text are kept in a private file
-- beside the caches ("<hash> <text>" lines, the latest first): the crypt
-- behind a name is a thousand rounds of MD5, and the same few texts come
-- back on every request until a file changes.
local NAMES_KEPT = 4

local function names_file()
	return M.indexcache .. ".names"
end

local function read_names()
	local names = {}
	for line in (read_cache(names_file()) or ""):gmatch("[^\n]+") do
		local hash, text = line:match("^([%w%.]+) (.*)$")
		if hash and #names < NAMES_KEPT then
			names[#names + 1] = { hash = hash, text = text }
		end
	end
	return names
end

-- The 22-character name of a set of source files.
local function source_hash(files)
	local parts = {}
	for _, file in ipairs(files) do
		local st = fs.stat(file)
		if st then
			parts[#parts + 1] = format("%x|%x|%x", st.ino, st.mtime, st.size)
		end
	end
	local text = concat(parts, "|")
	local names = read_names()
	for _, n in ipairs(names) do
		if n.text == text then
			return n.hash
		end
	end
	local hash = ((sysio.crypt(text, "$1$") or ""):sub(5):gsub("/", "."))
	local lines = { hash .. " " .. text }
	for i = 1, math.min(#names, NAMES_KEPT - 1) do
		lines[#lines + 1] = names[i].hash .. " " .. names[i].text
	end
	write_cache(names_file(), concat(lines, "\n") .. "\n")
	return hash
end

local function remove_caches(pattern)
	for file in fs.glob(pattern) do
		fs.unlink(file)
	end
end

-- Written under a fresh private name and renamed into place, so a reader
-- never meets a partial file and a planted link is never followed.
write_cache = function(path, data)
	local tmp = path .. "." .. require("rore.sys").uniqueid(6)
	local fd = sysio.open(tmp, sysio.open_flags("wronly", "creat", "excl"), 600)
	if not fd then
		return false
	end
	local ok = fd:writeall(data)
	fd:close()
	if not ok or not fs.rename(tmp, path) then
		fs.unlink(tmp)
		return false
	end
	return true
end

-- ---- the JSON menu ----------------------------------------------------------

local node_schema = {
	action = "table",
	auth = "table",
	cors = "boolean",
	depends = "table",
	order = "number",
	setgroup = "string",
	setuser = "string",
	title = "string",
	wildcard = "boolean",
}

local function build_json_tree(files)
	local tree = {}
	for _, file in ipairs(files) do
		local data = jsonc.parse(fs.readfile(file) or "")
		if type(data) == "table" and data[1] == nil then
			for path, spec in pairs(data) do
				if type(path) == "string" and type(spec) == "table" then
					local node = tree
					for s in path:gmatch("[^/]+") do
						if s == "*" then
							if node ~= tree then
								node.wildcard = true
							end
							break
						end
						node.children = node.children or {}
						node.children[s] = node.children[s] or {}
						node = node.children[s]
					end
					if node ~= tree then
						for key, t in pairs(node_schema) do
							if type(spec[key]) == t then
								node[key] = spec[key]
							end
						end
						node.satisfied = check_depends(spec)
					end
				end
			end
		end
	end
	return tree
end

function M.createtree_json()
	local files = {}
	for file in fs.glob(M.menudir .. "/*.json") do
		files[#files + 1] = file
	end
	sort(files)
	local cachefile
	if M.indexcache then
		cachefile = format("%s.%s.json", M.indexcache, source_hash(files))
		local text = read_cache(cachefile)
		local tree = text and jsonc.parse(text)
		if type(tree) == "table" then
			return tree
		end
		remove_caches(M.indexcache .. ".*.json")
	end
	local tree = build_json_tree(files)
	if cachefile then
		write_cache(cachefile, jsonc.stringify(tree))
	end
	return tree
end

-- ---- the legacy controller tree ---------------------------------------------

function M.createindex()
	local base = util.libpath() .. "/controller/"
	local controllers = {}
	for path in fs.glob(base .. "*.lua") do
		controllers[#controllers + 1] = path
	end
	for path in fs.glob(base .. "*/*.lua") do
		controllers[#controllers + 1] = path
	end
	local cachefile
	if M.indexcache then
		cachefile = format("%s.%s.lua", M.indexcache, source_hash(controllers))
		local text = read_cache(cachefile)
		local chunk = text and loadstring(text)
		if chunk then
			local ok, index = pcall(chunk)
			if ok and type(index) == "table" then
				M.index = index
				return index
			end
		end
		remove_caches(M.indexcache .. ".*.lua")
	end
	local index = {}
	for _, path in ipairs(controllers) do
		local modname = "rore.controller." .. path:sub(#base + 1, #path - 4):gsub("/", ".")
		local mod = require(modname)
		if type(mod) ~= "table" then
			error("Invalid controller file found\n" .. "The file '" .. path .. "' contains an invalid module line.\n" ..
				"Please verify whether the module name is set to '" .. modname ..
				"' - It must correspond to the file path!")
		end
		if type(mod.index) == "function" then
			index[modname] = mod.index
		end
	end
	if cachefile then
		write_cache(cachefile, util.get_bytecode(index))
	end
	M.index = index
	return index
end

-- Legacy controllers see _NAME, the dispatcher's functions, then the globals.
function M.createtree()
	local index = M.index or M.createindex()
	local tree = { nodes = {}, inreq = true }
	ctx.treecache = setmetatable({}, { __mode = "v" })
	ctx.tree = tree
	local scope = setmetatable({}, {
		__index = function(_, key)
			local v = M[key]
			if v == nil then
				v = _G[key]
			end
			return v
		end,
	})
	for modname, fn in pairs(index) do
		scope._NAME = modname
		setfenv(fn, scope)
		fn()
	end
	return tree
end

local function create_node(path)
	if #path == 0 then
		return ctx.tree
	end
	local name = concat(path, ".")
	local c = ctx.treecache[name]
	if not c then
		local last = path[#path]
		local parent_path = {}
		for i = 1, #path - 1 do
			parent_path[i] = path[i]
		end
		local parent = create_node(parent_path)
		c = parent.nodes[last]
		if not c then
			c = { nodes = {}, auto = true, inreq = true }
			parent.nodes[last] = c
		end
		ctx.treecache[name] = c
	end
	return c
end

function M.node(...)
	return create_node({ ... })
end

function M.get(...)
	return create_node({ ... })
end

function M.entry(path, target, title, order)
	local c = create_node({ unpack(path) })
	c.target = target
	c.title = title
	c.order = order
	c.module = getfenv(2)._NAME
	return c
end

function M.assign(path, clone, title, order)
	local obj = create_node({ unpack(path) })
	obj.nodes = nil
	obj.module = nil
	obj.title = title
	obj.order = order
	setmetatable(obj, { __index = create_node({ unpack(clone) }) })
	return obj
end

function M.lookup(...)
	local path = {}
	for i = 1, select("#", ...) do
		for name in tostring(select(i, ...)):gmatch("[^/]+") do
			path[#path + 1] = name
		end
	end
	if not ctx.treecache then
		M.createtree()
	end
	for i = #path, 1, -1 do
		local node = ctx.treecache[concat(path, ".", 1, i)]
		if node and (i == #path or node.leaf) then
			return node, M.build_url(unpack(path))
		end
	end
end

-- Target constructors of the legacy interface.
function M.firstchild()
	return { type = "firstchild" }
end

function M.firstnode()
	return { type = "firstnode" }
end

function M.alias(...)
	return { type = "alias", req = { ... } }
end

function M.rewrite(n, ...)
	return { type = "rewrite", n = n, req = { ... } }
end

function M.call(name, ...)
	return { type = "call", argv = { ... }, name = name }
end

function M.post_on(params, name, ...)
	return { type = "call", post = params, argv = { ... }, name = name }
end

function M.post(...)
	return M.post_on(true, ...)
end

function M.template(name)
	return { type = "template", view = name }
end

function M.view(name)
	return { type = "view", view = name }
end

function M.cfb(model, config_)
	return { type = "cfb", post = { ["cfb.submit"] = true }, config = config_, model = model }
end

function M.form(model)
	return { type = "form", post = { ["cfb.submit"] = true }, model = model }
end

function M.arcombine(trg1, trg2)
	return { type = "arcombine", targets = { trg1, trg2 } }
end

M.translate = i18n.translate

-- Marks a text for the message extractor.
function M._(text)
	return text
end

local function target_to_json(target, module)
	local t = target.type
	local action
	if t == "call" then
		action = { type = "call", module = module, ["function"] = target.name, parameters = target.argv }
	elseif t == "view" then
		action = { type = "view", path = target.view }
	elseif t == "template" then
		action = { type = "template", path = target.view }
	elseif t == "cfb" then
		action = { type = "cfb", path = target.model, config = target.config }
	elseif t == "form" then
		action = { type = "form", path = target.model }
	elseif t == "firstchild" then
		action = { type = "firstchild" }
	elseif t == "firstnode" then
		action = { type = "firstchild", recurse = true }
	elseif t == "arcombine" then
		if type(target.targets) == "table" then
			action = { type = "arcombine", targets = {
				target_to_json(target.targets[1], module),
				target_to_json(target.targets[2], module),
			} }
		end
	elseif t == "alias" then
		action = { type = "alias", path = concat(target.req, "/") }
	elseif t == "rewrite" then
		action = { type = "rewrite", path = concat(target.req, "/"), remove = target.n }
	end
	if target.post and action then
		action.post = target.post
	end
	return action
end

local function copy_list(t)
	local out = {}
	for k, v in pairs(t) do
		out[k] = v
	end
	return out
end

local function tree_to_json(node, json)
	if type(node.nodes) ~= "table" then
		return json
	end
	for subname, subnode in pairs(node.nodes) do
		local spec = {
			title = xml.striptags(subnode.title),
			order = subnode.order,
		}
		if subnode.leaf then
			spec.wildcard = true
		end
		if subnode.cors then
			spec.cors = true
		end
		if subnode.setuser then
			spec.setuser = subnode.setuser
		end
		if subnode.setgroup then
			spec.setgroup = subnode.setgroup
		end
		if type(subnode.target) == "table" then
			spec.action = target_to_json(subnode.target, subnode.module)
		end
		if type(subnode.file_depends) == "table" then
			local deps = {}
			for _, v in ipairs(subnode.file_depends) do
				if fs.stat(v, "type") == "dir" then
					deps[v] = "directory"
				elseif v:find("/s?bin/") then
					deps[v] = "executable"
				else
					deps[v] = "file"
				end
			end
			spec.depends = spec.depends or {}
			spec.depends.fs = deps
		end
		if type(subnode.cfg_depends) == "table" then
			spec.depends = spec.depends or {}
			spec.depends.cfg = copy_list(subnode.cfg_depends)
		end
		if type(subnode.acl_depends) == "table" then
			spec.depends = spec.depends or {}
			spec.depends.acl = copy_list(subnode.acl_depends)
		end
		if subnode.sysauth or subnode.sysauth_authenticator then
			if subnode.sysauth_authenticator == "htmlauth" then
				spec.auth = { login = true, methods = { "cookie:sysauth" } }
			elseif subname == "rpc" and subnode.module == "rore.controller.rpc" then
				spec.auth = { login = false, methods = { "query:auth", "cookie:sysauth" } }
			elseif subnode.module == "rore.controller.admin.cfg" then
				spec.auth = { login = false, methods = { "param:sid" } }
			end
		elseif subnode.sysauth == false then
			spec.auth = {}
		end
		if not spec.action then
			spec.title = nil
		end
		spec.satisfied = check_depends(spec)
		json.children = json.children or {}
		json.children[subname] = tree_to_json(subnode, spec)
	end
	return json
end

-- Every key of b replaces a's; children merge by name.
local function merge_trees(a, b)
	for k, v in pairs(b) do
		if k == "children" then
			a.children = a.children or {}
			for name, spec in pairs(v) do
				a.children[name] = merge_trees(a.children[name] or {}, spec)
			end
		else
			a[k] = v
		end
	end
	if type(a.action) == "table" and a.action.type == "firstchild" and a.children == nil then
		a.satisfied = false
	end
	return a
end

local function apply_tree_acls(node, acl)
	if type(node.children) ~= "table" then
		return
	end
	local groups = type(acl) == "table" and acl["access-group"]
	for _, child in pairs(node.children) do
		if type(child.depends) == "table" and type(child.depends.acl) == "table" then
			local perm = check_acl_depends(child.depends.acl, groups)
			if perm == nil then
				child.satisfied = false
			elseif perm == false then
				child.readonly = true
			end
		end
		apply_tree_acls(child, acl)
	end
end

function M.menu_json(acl)
	local tree = ctx.tree or M.createtree()
	local menu = tree_to_json(tree, { action = { type = "firstchild", recurse = true } })
	local json = ctx.treejson
	if not json then
		json = M.createtree_json()
		ctx.treejson = json
	end
	merge_trees(menu, json)
	if acl then
		apply_tree_acls(menu, acl)
	end
	return menu
end

-- ---- sessions ----------------------------------------------------------------

local function session_retrieve(sid)
	if type(sid) ~= "string" or not sid:match("^%x+$") then
		return nil
	end
	local sdat = util.cbus("session", "get", { cbus_rpc_session = sid })
	if type(sdat) == "table" and type(sdat.values) == "table" and type(sdat.values.token) == "string" then
		local sacl = util.cbus("session", "access", { cbus_rpc_session = sid })
		if type(sacl) ~= "table" then
			sacl = {}
		end
		require("rore.model.cfg").set_session_id(sid)
		return sid, sdat.values, sacl
	end
	return nil
end

-- Control characters of a user-supplied name would forge log lines.
local function loggable(text)
	return (tostring(text):gsub("%c", "?"))
end

-- `path`: the path being dispatched (the login line names it).
local function session_setup(user, pass, path)
	local conf = config()
	local login = util.cbus("session", "login", {
		username = user,
		password = pass,
		timeout = tonumber(conf.sauth and conf.sauth.sessiontime),
	})
	local rp = concat(path or {}, "/")
	local from = http.getenv("REMOTE_ADDR") or "?"
	if type(login) == "table" and type(login.cbus_rpc_session) == "string" then
		util.cbus("session", "set", {
			cbus_rpc_session = login.cbus_rpc_session,
			values = { token = require("rore.sys").uniqueid(16) },
		})
		sysio.syslog("info", format("rore: accepted login on /%s for %s from %s\n", loggable(rp),
			loggable(user or "?"), from))
		return session_retrieve(login.cbus_rpc_session)
	end
	sysio.syslog("info", format("rore: failed login on /%s for %s from %s\n", loggable(rp), loggable(user or "?"),
		from))
	return nil
end

-- The query-string value alone (never the body's).
local function queryvalue(name)
	return http.urldecode_params(http.getenv("QUERY_STRING") or "")[name]
end

local function render_login(user)
	local tpl = template()
	local theme = tpl.context.viewns and tpl.context.viewns.theme
	local scope = { duser = "root", fuser = user }
	local name = "themes/" .. tostring(theme) .. "/sysauth"
	if not (theme and pcall(tpl.Template, name)) then
		name = "sysauth"
	end
	tpl.render(name, scope)
end

local function authenticate(auth, path)
	local sid, sdat, sacl
	for _, method in ipairs(auth.methods) do
		local kind, name = tostring(method):match("^(%a+):(.+)$")
		local id
		if kind == "cookie" then
			id = http.getcookie(name)
		elseif kind == "param" then
			id = http.formvalue(name)
		elseif kind == "query" then
			id = queryvalue(name)
		end
		sid, sdat, sacl = session_retrieve(id)
		if sid then
			break
		end
	end
	if not sid then
		if not auth.login then
			http.status(403, "Forbidden")
			http.header("X-RoRE-Login-Required", "yes")
			return false
		end
		local user, pass = http.getenv("HTTP_AUTH_USER"), http.getenv("HTTP_AUTH_PASS")
		if user == nil and pass == nil then
			-- Credentials come only from the body of a POST.
			user, pass = http.postvalue("rore_username"), http.postvalue("rore_password")
		end
		local tried
		if type(user) == "string" and type(pass) == "string" then
			tried = user
			sid = session_setup(user, pass, path)
		end
		if not sid then
			ctx.path = {}
			http.status(403, "Forbidden")
			http.header("X-RoRE-Login-Required", "yes")
			render_login(tried)
			return false
		end
		http.header("Set-Cookie", format("sysauth=%s; path=%s; SameSite=Strict; HttpOnly%s", sid, M.build_url(),
			http.getenv("HTTPS") == "on" and "; secure" or ""))
		http.redirect(M.build_url(unpack(ctx.requestpath)))
		return false
	end
	ctx.authsession = sid
	ctx.authtoken = sdat.token
	ctx.authuser = sdat.username
	ctx.authacl = sacl
	-- A logged-in request may send bodies of any size.
	http.context.request.body_limit = nil
	return true
end

-- ---- the form-token rule ------------------------------------------------------

local function require_post_security(target, args)
	if type(target) ~= "table" then
		return false
	end
	if target.type == "arcombine" and type(target.targets) == "table" then
		return require_post_security((type(args) == "table" and #args > 0) and target.targets[2] or target.targets[1],
			args)
	end
	local post = target.post
	-- The legacy form actions always carry the submission test, also when a
	-- menu file names them without it.
	if post == nil and (target.type == "cfb" or target.type == "form") then
		post = { ["cfb.submit"] = true }
	end
	if type(post) == "table" then
		for name, want in pairs(post) do
			local value = http.formvalue(name)
			if want == true then
				if value == nil then
					return false
				end
			elseif value ~= want then
				return false
			end
		end
		return true
	end
	return post == true
end

function M.test_post_security()
	if http.getenv("REQUEST_METHOD") ~= "POST" then
		http.status(405, "Method Not Allowed")
		http.header("Allow", "POST")
		return false
	end
	if http.formvalue("token") ~= ctx.authtoken then
		http.status(403, "Forbidden")
		template().render("csrftoken")
		return false
	end
	return true
end

-- ---- the template namespace ---------------------------------------------------

local function ifattr(env, cond, key, val, noescape)
	if not cond then
		return ""
	end
	if type(val) == "table" then
		if next(val) == nil then
			return ""
		end
		val = util.serialize_json(val)
	end
	if val == nil then
		val = env[key]
		if val == nil and type(env.self) == "table" then
			val = env.self[key]
		end
		if type(val) == "function" then
			val = nil
		end
	end
	val = tostring(val == nil and "" or val)
	if noescape ~= true then
		val = xml.pcdata(val)
	end
	return format(' %s="%s"', tostring(key), val)
end

local function basename(path)
	return tostring(path):match("([^/]*)/*$")
end

local function header_compiles(tpl, media)
	return media and pcall(tpl.Template, "themes/" .. basename(media) .. "/header")
end

local function setup_template_env()
	local tpl = template()
	local conf = config()
	local media = conf.main.mediaurlbase
	if not header_compiles(tpl, media) then
		media = nil
		for name, theme in pairs(conf.themes or {}) do
			if name:sub(1, 1) ~= "." and header_compiles(tpl, theme) then
				media = theme
			end
		end
		if not media then
			error("No valid theme found", 0)
		end
	end

	local viewns
	viewns = setmetatable({}, {
		__index = function(_, key)
			if key == "controller" then
				return M.build_url()
			elseif key == "REQUEST_URI" then
				return M.build_url(unpack(ctx.requestpath or {}))
			elseif key == "FULL_REQUEST_URI" then
				local url = { http.getenv("SCRIPT_NAME") or "", http.getenv("PATH_INFO") or "" }
				local query = http.getenv("QUERY_STRING")
				if query and #query > 0 then
					url[#url + 1] = "?"
					url[#url + 1] = query
				end
				return concat(url)
			elseif key == "token" then
				return ctx.authtoken
			end
			return _G[key]
		end,
	})
	viewns.write = http.write
	viewns.include = function(name)
		tpl.Template(name):render(getfenv(2))
	end
	viewns.translate = i18n.translate
	viewns.translatef = i18n.translatef
	viewns.export = function(k, v)
		if rawget(viewns, k) == nil then
			viewns[k] = v
		end
	end
	viewns.striptags = xml.striptags
	viewns.pcdata = xml.pcdata
	viewns.media = media
	viewns.theme = basename(media)
	viewns.resource = conf.main.resourcebase
	viewns.url = M.build_url
	viewns.ifattr = function(cond, key, val, noescape)
		return ifattr(getfenv(2), cond, key, val, noescape)
	end
	viewns.attr = function(key, val, noescape)
		return ifattr(getfenv(2), true, key, val, noescape)
	end
	tpl.context.viewns = viewns
end

-- ---- dispatch ---------------------------------------------------------------------

local function node_order(node)
	return tonumber(node.order) or 1000
end

local function ordered_children(node)
	local list = {}
	for name, child in pairs(node.children or {}) do
		list[#list + 1] = { name = name, node = child }
	end
	sort(list, function(a, b)
		local oa, ob = node_order(a.node), node_order(b.node)
		if oa ~= ob then
			return oa < ob
		end
		return a.name < b.name
	end)
	return list
end

local eligible_types = { cfb = true, form = true, view = true, template = true, arcombine = true }

-- The path of the first eligible descendant: children before the node
-- itself, below the children only with recurse.
local function find_subnode(root, prefix, recurse)
	if root.wildcard then
		return nil
	end
	for _, c in ipairs(ordered_children(root)) do
		local path = { unpack(prefix) }
		path[#path + 1] = c.name
		if recurse then
			local sub = find_subnode(c.node, path, recurse)
			if sub then
				return sub
			end
		end
		if not recurse or (type(c.node.action) == "table" and eligible_types[c.node.action.type]) then
			return path
		end
	end
	return nil
end

local function segments(path)
	local out = {}
	for s in tostring(path or ""):gmatch("[^/]+") do
		out[#out + 1] = s
	end
	return out
end

local function dispatch_scope()
	return setmetatable({}, {
		__index = function(_, key)
			local v = M[key]
			if v == nil then
				v = _G[key]
			end
			return v
		end,
	})
end

local run_action

function M.dispatch(request)
	local menu = M.menu_json()
	local page = menu
	local auth, cors, suid, sgid
	local full, node_path, args, acls = {}, {}, {}, {}

	for i, s in ipairs(request) do
		local child = type(page.children) == "table" and page.children[s]
		if type(child) ~= "table" or not child.satisfied then
			page = nil
			break
		end
		page = child
		if page.auth ~= nil then
			auth = page.auth
		end
		if page.cors ~= nil then
			cors = page.cors
		end
		if page.setuser ~= nil then
			suid = page.setuser
		end
		if page.setgroup ~= nil then
			sgid = page.setgroup
		end
		if type(page.depends) == "table" and type(page.depends.acl) == "table" then
			for _, group in ipairs(page.depends.acl) do
				if not util.contains(acls, group) then
					acls[#acls + 1] = group
				end
			end
		end
		full[i] = s
		node_path[i] = s
		if page.wildcard then
			for j = i + 1, #request do
				args[j - i] = request[j]
				full[j] = request[j]
			end
			break
		end
	end

	setup_template_env()

	ctx.args = args
	ctx.path = node_path
	ctx.dispatched = page
	if not ctx.requestpath then
		ctx.requestpath = full
		ctx.requestargs = args
		ctx.requested = page
	end

	if type(auth) == "table" and type(auth.methods) == "table" and #auth.methods > 0 and not ctx.authsession then
		if not authenticate(auth, full) then
			return
		end
	end

	if #acls > 0 then
		local acl = ctx.authacl
		local perm = check_acl_depends(acls, type(acl) == "table" and acl["access-group"])
		if perm == nil then
			http.status(403, "Forbidden")
			return
		end
		if page then
			page.readonly = not perm or nil
		end
	end

	local action = page and page.action
	if type(action) == "table" and action.type == "arcombine" and type(action.targets) == "table" then
		action = #args > 0 and action.targets[2] or action.targets[1]
	end

	if cors then
		-- Only the origin is granted, never credentials; the real request
		-- carries the answer too, not only the pre-flight.
		http.header("Access-Control-Allow-Origin", http.getenv("HTTP_ORIGIN") or "*")
		if http.getenv("REQUEST_METHOD") == "OPTIONS" then
			http.status(200, "OK")
			http.header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
			return
		end
	end

	if require_post_security(action, args) and not M.test_post_security() then
		return
	end

	if sgid then
		local ok, _, err = sysio.setgid(sgid)
		if not ok then
			error(format("Unable to switch to group %q: %s", tostring(sgid), tostring(err)), 0)
		end
	end
	if suid then
		local ok, _, err = sysio.setuid(suid)
		if not ok then
			error(format("Unable to switch to user %q: %s", tostring(suid), tostring(err)), 0)
		end
	end

	return run_action(action, page, menu, request, full, args)
end

run_action = function(action, page, menu, request, full, args)
	local tpl = template()
	local t = type(action) == "table" and action.type
	if t == "view" then
		tpl.render("view", { view = action.path })
	elseif t == "call" then
		local ok, mod = util.copcall(require, action.module)
		if not ok then
			return M.error500(mod)
		end
		local name = action["function"]
		local func = type(mod) == "table" and mod[name] or nil
		local argv = {}
		if type(action.parameters) == "table" then
			for _, p in ipairs(action.parameters) do
				argv[#argv + 1] = p
			end
		end
		for _, a in ipairs(args) do
			argv[#argv + 1] = a
		end
		local cok, err = util.copcall(function()
			if func == nil then
				error(format('Cannot resolve function "%s". Is it misspelled or local?', tostring(name)), 0)
			elseif type(func) ~= "function" then
				error(format('The symbol "%s" does not refer to a function but data of type "%s".', tostring(name),
					type(func)), 0)
			end
			return func(unpack(argv))
		end)
		if not cok then
			return M.error500(err)
		end
	elseif t == "firstchild" then
		local sub = find_subnode(page, full, action.recurse)
		if sub then
			return M.dispatch(sub)
		end
		tpl.render("empty_node_placeholder", dispatch_scope())
	elseif t == "alias" then
		local sub = segments(action.path)
		for _, a in ipairs(args) do
			sub[#sub + 1] = a
		end
		return M.dispatch(sub)
	elseif t == "rewrite" then
		local sub = segments(action.path)
		for i = (tonumber(action.remove) or 0) + 1, #request do
			sub[#sub + 1] = request[i]
		end
		for _, a in ipairs(args) do
			sub[#sub + 1] = a
		end
		return M.dispatch(sub)
	elseif t == "template" then
		tpl.render(action.path, dispatch_scope())
	elseif t == "cfb" or t == "form" then
		return M.legacy_form(action, args)
	else
		local root = false
		for _, c in pairs(menu.children or {}) do
			if type(c) == "table" and c.satisfied then
				root = true
				break
			end
		end
		if not root then
			return M.error404("No root node was registered, this usually happens if no module was installed.\n" ..
				"Install rore-mod-admin-full and retry. " ..
				"If the module is already installed, try removing the /tmp/rore-indexcache file.")
		end
		return M.error404("No page is registered at '/" .. concat(request, "/") .. "'.\n" ..
			"If this url belongs to an extension, make sure it is properly installed.\n" ..
			"If the extension was recently installed, try removing the /tmp/rore-indexcache file.")
	end
end

-- The legacy form engine's page cycles (rore.cfb).
function M.legacy_form(action, args)
	local cfb = require "rore.cfb"
	local tpl = template()
	local maps = cfb.load(action.path, unpack(args))
	local state
	for _, map in ipairs(maps) do
		if action.type == "cfb" and map.__class == cfb.SimpleForm then
			io.stderr:write(format("Model %s returns SimpleForm but is dispatched via cfb(),\n", action.path))
			io.stderr:write(format("please change %s to use the form() action instead.\n",
				concat(ctx.request or {}, "/")))
		end
		if action.type == "cfb" then
			map.flow = action.config or {}
		end
		local res = map:parse()
		if res and (not state or res < state) then
			state = res
		end
	end
	local flow = action.type == "cfb" and (action.config or {}) or {}
	if action.type == "cfb" then
		local function redirect_to(target)
			if type(target) == "table" then
				target = M.build_url(unpack(target))
			end
			http.redirect(target)
		end
		if flow.on_valid_to and state and state == 1 then
			return redirect_to(flow.on_valid_to)
		elseif flow.on_changed_to and state and state > 1 then
			return redirect_to(flow.on_changed_to)
		elseif flow.on_success_to and state and state > 0 then
			return redirect_to(flow.on_success_to)
		end
		if type(flow.state_handler) == "function" and flow.state_handler(state, maps) == false then
			return
		end
	end
	http.header("X-CFB-State", tostring(state or 0))
	if action.type == "form" then
		tpl.render("header")
		for _, map in ipairs(maps) do
			map:render()
		end
		tpl.render("footer")
		return
	end
	if not flow.noheader then
		tpl.render("cfb/header")
	end
	local apply_needed, redirect, pageaction, messages = false, nil, true, {}
	for _, map in ipairs(maps) do
		apply_needed = apply_needed or map.apply_needed
		redirect = redirect or map.redirect
		if map.pageaction == false then
			pageaction = false
		end
		if map.message then
			messages[#messages + 1] = map.message
		end
	end
	local writable = false
	for i, map in ipairs(maps) do
		local function allowed(fn)
			local r = util.cbus("session", "access", {
				cbus_rpc_session = ctx.authsession, scope = "cfg", object = map.config, ["function"] = fn,
			})
			return type(r) == "table" and r.access == true
		end
		local readable, w = allowed("read"), allowed("write")
		writable = writable or w
		map:render({
			firstmap = (i == 1),
			redirect = redirect,
			messages = messages,
			pageaction = pageaction,
			readable = readable,
			writable = w,
		})
	end
	if not flow.nofooter then
		tpl.render("cfb/footer", {
			flow = flow,
			pageaction = pageaction,
			redirect = redirect,
			state = state,
			autoapply = flow.autoapply,
			trigger_apply = apply_needed,
			writable = writable,
		})
	end
end

-- ---- the request ------------------------------------------------------------------

local function select_language()
	local conf = config()
	if not conf.main then
		error("/etc/config/rore seems to be corrupt, unable to find section 'main'", 0)
	end
	local languages = conf.languages or {}
	local lang = conf.main.lang or "auto"
	if lang == "auto" then
		local chosen
		for token in (http.getenv("HTTP_ACCEPT_LANGUAGE") or ""):gmatch("[%w_%-]+") do
			local l, sub = token:match("^([a-z][a-z])[_%-](%a%a)$")
			if l then
				local long = l .. "_" .. sub:lower()
				if languages[long] then
					chosen = long
				elseif languages[l] then
					chosen = l
				end
			elseif languages[token] then
				chosen = token
			end
			if chosen then
				break
			end
		end
		lang = chosen or i18n.default
	end
	i18n.setlanguage(lang)
	return lang
end
M.select_language = select_language

function M.httpdispatch(request, prefix)
	http.context.request = request
	-- Until a session is known the body is bounded like a form.
	request.body_limit = http.HTTP_MAX_CONTENT

	local r = {}
	ctx.request = r
	if type(prefix) == "table" then
		for _, s in ipairs(prefix) do
			r[#r + 1] = s
		end
	end
	-- The web server hands PATH_INFO over percent-decoded (once, as CGI
	-- has it): it is not decoded again here.
	for s in (request:getenv("PATH_INFO") or ""):gmatch("[^/%z]+") do
		r[#r + 1] = s
	end

	select_language()

	util.coxpcall(function()
		M.dispatch(ctx.request)
	end, M.error500)

	http.close()
end

return M
