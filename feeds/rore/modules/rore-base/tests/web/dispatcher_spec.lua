-- rore.dispatcher on the build host: menu files, their cache, the legacy
-- tree, the walk and its actions, with a stand-in bus and fixture templates.

local util = require "rore.util"
local fs = require "sysio.fs"
local sysio = require "sysio"

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."

-- The stand-in bus: the `rore` package, one package with typed sections,
-- and one session.
local SID = string.rep("ab", 16)
local TOKEN = string.rep("cd", 16)
local bus = {
	packages = {
		rore = {
			main = { [".type"] = "core", lang = "auto", mediaurlbase = "/rore-static/fix",
				resourcebase = "/res" },
			languages = { [".type"] = "internal", zh_cn = "Chinese", de = "German" },
			themes = { [".type"] = "internal" },
			sauth = { [".type"] = "internal", sessiontime = "3600" },
		},
		wireless = {
			radio0 = { [".type"] = "wifi-device", [".index"] = 0, channel = "6" },
			default_radio0 = { [".type"] = "wifi-iface", [".index"] = 1, mode = "ap", network = { "lan", "guest" } },
		},
	},
	calls = {},
}

local function fake_bus(object, method, data)
	bus.calls[#bus.calls + 1] = object .. "." .. method
	if object == "cfg" and method == "get" then
		local p = bus.packages[data.config]
		if not p then
			return nil, 4
		end
		if data.section then
			return p[data.section] and { values = p[data.section] } or nil
		end
		return { values = p }
	elseif object == "session" and method == "get" then
		if data.cbus_rpc_session == SID then
			return { values = { token = TOKEN, username = "root" } }
		end
		return nil, 4
	elseif object == "session" and method == "login" then
		bus.login = data
		return nil, 6
	elseif object == "session" and method == "access" then
		return { ["access-group"] = { ["grp-rw"] = { "read", "write" }, ["grp-ro"] = { "read" } } }
	end
	return nil, 3
end
-- rore.config calls the bus module itself, before rore.util is loaded.
util.cbus = fake_bus
require("rore.bus").call = fake_bus

local template = require "rore.template"
template.viewdir = here .. "/fixtures/view"
local http = require "rore.http"
package.loaded["webtest.echo"] = {
	echo = function(...)
		http.write(table.concat({ ... }, "/"))
	end,
}
local disp = require "rore.dispatcher"

local function tmpdir()
	local d = os.tmpname()
	os.remove(d)
	assert(fs.mkdir(d, 700))
	return d
end

local function write(path, text)
	local f = assert(io.open(path, "w"))
	f:write(text)
	f:close()
end

local function reset(menudir, prefix)
	disp.menudir = menudir
	disp.indexcache = prefix
	disp.index = {}
	-- Calls outside a request share the main program's context.
	disp.context.treejson = nil
	disp.context.tree = nil
end

-- One request through httpdispatch; returns status, headers and body.
local function request(path, env)
	env = env or {}
	env.PATH_INFO = path
	env.SCRIPT_NAME = env.SCRIPT_NAME or "/cgi-bin/rore"
	env.REQUEST_METHOD = env.REQUEST_METHOD or "GET"
	local body = env.BODY or ""
	env.BODY = nil
	local sent = false
	local r = http.Request(env, function()
		if sent then
			return nil
		end
		sent = true
		return body ~= "" and body or nil
	end, function() return true end)
	local res = { headers = {}, body = {} }
	local co = coroutine.create(disp.httpdispatch)
	local ok, code, a, b = coroutine.resume(co, r)
	while true do
		assert(ok, code)
		if coroutine.status(co) == "dead" then
			break
		end
		if code == 1 then
			res.status = a
		elseif code == 2 then
			res.headers[a:lower()] = b
		elseif code == 4 then
			res.body[#res.body + 1] = a
		end
		ok, code, a, b = coroutine.resume(co)
	end
	res.body = table.concat(res.body)
	return res
end

local menu = [[{
	"admin": { "title": "Administration", "order": 10, "action": { "type": "firstchild", "recurse": true },
		"auth": { "methods": [ "cookie:sysauth" ], "login": true } },
	"admin/a": { "title": "A", "order": 20, "action": { "type": "firstchild" } },
	"admin/a/second": { "order": 2, "action": { "type": "view", "path": "a/second" } },
	"admin/a/first": { "order": 1, "action": { "type": "view", "path": "a/first" } },
	"admin/b": { "title": "B", "order": 10, "action": { "type": "firstchild" } },
	"admin/c": { "action": { "type": "firstchild" } },
	"admin/c/x": { "action": { "type": "view", "path": "x" }, "depends": { "fs": { "/nonexistent": "file" } } },
	"admin/alias": { "action": { "type": "alias", "path": "admin/a/second" } },
	"admin/rewrite/*": { "action": { "type": "rewrite", "path": "admin/args", "remove": 2 } },
	"admin/args/*": { "action": { "type": "call", "module": "webtest.echo", "function": "echo",
		"parameters": [ "p" ] } },
	"admin/combo/*": { "action": { "type": "arcombine", "targets": [
		{ "type": "view", "path": "combo/list" }, { "type": "view", "path": "combo/edit" } ] } },
	"admin/tpl": { "action": { "type": "template", "path": "page" } },
	"admin/nofunc": { "action": { "type": "call", "module": "rore.dispatcher", "function": "no_such" } },
	"admin/data": { "action": { "type": "call", "module": "rore.dispatcher", "function": "menudir" } },
	"admin/wifi": { "action": { "type": "view", "path": "w" },
		"depends": { "cfg": { "wireless": { "@wifi-iface": { "network": "guest" } } } } },
	"admin/nowifi": { "action": { "type": "view", "path": "w" },
		"depends": { "cfg": [ { "wireless": { "@wifi-iface": { "mode": "sta" } } }, { "nosuch": true } ] } },
	"admin/nofile": { "action": { "type": "view", "path": "w" }, "depends": { "fs": { "/nonexistent/x": "file" } } },
	"admin/ro": { "action": { "type": "view", "path": "ro" }, "depends": { "acl": [ "grp-ro" ] } },
	"admin/none": { "action": { "type": "view", "path": "none" }, "depends": { "acl": [ "grp-rw", "grp-none" ] } },
	"admin/post": { "action": { "type": "view", "path": "p", "post": { "save": true } } },
	"admin/open": { "action": { "type": "view", "path": "open" }, "auth": {} }
}]]

describe("rore.dispatcher", function()
	local dir, menudir, prefix

	before_each(function()
		dir = tmpdir()
		menudir = dir .. "/menu.d"
		assert(fs.mkdir(menudir, 700))
		write(menudir .. "/10-base.json", menu)
		prefix = dir .. "/indexcache"
		reset(menudir, prefix)
	end)

	after_each(function()
		os.execute("rm -rf '" .. dir .. "'")
	end)

	local cookie = { HTTP_COOKIE = "sysauth=" .. SID }

	it("builds URLs from the script name and dropped unsafe segments", function()
		http.context.request = http.Request({ SCRIPT_NAME = "/cgi-bin/rore" })
		assert.are.equal("/cgi-bin/rore/admin", disp.build_url("admin", "a b"))
		assert.are.equal("/cgi-bin/rore/", disp.build_url())
		assert.are.equal("/cgi-bin/rore/a/b%20c,d;e", disp.build_url("a", "b%20c,d;e"))
	end)

	it("chooses the language from Accept-Language", function()
		for _, c in ipairs({
			{ "de-DE,zh-CN;q=0.8", "de" }, -- de_de is not configured, de is
			{ "zh-CN,de;q=0.8", "zh_cn" },
			{ "fr, en-US", "en" },
			{ nil, "en" },
		}) do
			http.context.request = http.Request({ HTTP_ACCEPT_LANGUAGE = c[1] })
			assert.are.equal(c[2], disp.select_language(), tostring(c[1]))
		end
		-- With zh_cn alone configured, and with none.
		local saved = bus.packages.rore.languages
		for _, c in ipairs({ { { zh_cn = "Chinese" }, "zh_cn" }, { {}, "en" } }) do
			bus.packages.rore.languages = c[1]
			package.loaded["rore.config"] = nil
			http.context.request = http.Request({ HTTP_ACCEPT_LANGUAGE = "de-DE,zh-CN;q=0.8" })
			assert.are.equal(c[2], disp.select_language())
		end
		bus.packages.rore.languages = saved
		package.loaded["rore.config"] = nil
	end)

	it("walks to the first child by order and asks for a login", function()
		local r = request("/")
		assert.are.equal(403, r.status)
		assert.are.equal("yes", r.headers["x-rore-login-required"])
		assert.are.equal("[sysauth duser=root fuser=nil]", r.body)
	end)

	it("dispatches views, aliases, rewrites, combined and template actions", function()
		local cases = {
			{ "/", 200, "[view a/first]" }, -- b has no children: unsatisfied, so a
			{ "/admin/a", 200, "[view a/first]" },
			{ "/admin/alias", 200, "[view a/second]" },
			{ "/admin/combo", 200, "[view combo/list]" },
			{ "/admin/combo/1", 200, "[view combo/edit]" },
			{ "/admin/wifi", 200, "[view w]" },
			{ "/admin/tpl", 200, '[tpl /cgi-bin/rore/ /cgi-bin/rore/admin/tpl x="&#60;a&#62;"]' },
		}
		for _, c in ipairs(cases) do
			local r = request(c[1], cookie)
			assert.are.equal(c[2], r.status or 200, c[1])
			assert.are.equal(c[3], r.body, c[1])
		end
	end)

	it("rewrites a wildcard path, which carries its arguments twice", function()
		local r = request("/admin/rewrite/x/y", cookie)
		assert.are.equal("p/x/y/x/y", r.body)
	end)

	it("answers 404 for unsatisfied and unknown nodes, escaping the path in the page", function()
		-- A firstchild node picks its first child even when that one is
		-- unsatisfied, which then answers 404.
		local esc = { ["<"] = "&#60;", [">"] = "&#62;" }
		for _, c in ipairs({ { "/admin/c", "/admin/c/x" }, { "/admin/nowifi" }, { "/admin/nofile" },
			{ "/admin/a/first/extra" }, { "/admin/<b>" } }) do
			local r = request(c[1], cookie)
			assert.are.equal(404, r.status, c[1])
			local shown = (c[2] or c[1]):gsub("[<>]", esc)
			assert.truthy(r.body:find("No page is registered at &#39;" .. shown .. "&#39;", 1, true), r.body)
		end
	end)

	it("escapes the message of an error page whose template fails halfway", function()
		template.viewdir = here .. "/fixtures/broken"
		template.Template.cache = setmetatable({}, { __mode = "v" })
		local r = request("/admin/<b>", cookie)
		template.viewdir = here .. "/fixtures/view"
		template.Template.cache = setmetatable({}, { __mode = "v" })
		assert.are.equal(404, r.status)
		assert.truthy(r.body:find("^%[No page is registered at &#39;/admin/&#60;b&#62;&#39;"), r.body)
	end)

	it("names unresolvable call targets", function()
		local r = request("/admin/nofunc", cookie)
		assert.are.equal(500, r.status)
		assert.truthy(r.body:find('Cannot resolve function "no_such". Is it misspelled or local?', 1, true), r.body)
		r = request("/admin/data", cookie)
		assert.truthy(r.body:find('The symbol "menudir" does not refer to a function but data of type "string".', 1,
			true), r.body)
	end)

	it("applies the group rule", function()
		local r = request("/admin/none", cookie)
		assert.are.equal(403, r.status)
		assert.are.equal("", r.body)
		r = request("/admin/ro", cookie)
		assert.are.equal("[view ro]", r.body)
		local m = disp.menu_json({ ["access-group"] = { ["grp-ro"] = { "read" } } })
		assert.is_true(m.children.admin.children.ro.readonly)
		assert.is_false(m.children.admin.children.none.satisfied)
		assert.is_false(m.children.admin.children.b.satisfied)
	end)

	it("applies the form-token rule only when the post condition holds", function()
		assert.are.equal("[view p]", request("/admin/post", cookie).body)
		local r = request("/admin/post", { HTTP_COOKIE = cookie.HTTP_COOKIE, QUERY_STRING = "save=1" })
		assert.are.equal(405, r.status)
		assert.are.equal("POST", r.headers.allow)
		local post = { HTTP_COOKIE = cookie.HTTP_COOKIE, REQUEST_METHOD = "POST",
			CONTENT_TYPE = "application/x-www-form-urlencoded" }
		post.BODY = "save=1&token=bad"
		post.CONTENT_LENGTH = tostring(#post.BODY)
		r = request("/admin/post", post)
		assert.are.equal(403, r.status)
		assert.are.equal("[csrftoken]", r.body)
		post.BODY = "save=1&token=" .. TOKEN
		post.CONTENT_LENGTH = tostring(#post.BODY)
		assert.are.equal("[view p]", request("/admin/post", post).body)
	end)

	it("caches the menu privately and rebuilds it when a file changes", function()
		request("/admin/a", cookie)
		local function caches()
			local list = {}
			for f in fs.glob(prefix .. ".*.json") do
				list[#list + 1] = f
			end
			return list
		end
		local first = caches()
		assert.are.equal(1, #first)
		assert.truthy(first[1]:match("%.([%w%.]+)%.json$"))
		assert.are.equal(22, #first[1]:match("indexcache%.(.+)%.json$"))
		assert.are.equal("rw-------", fs.stat(first[1], "modestr"))
		-- A changed source gives a new name, and the old file goes.
		fs.utimes(menudir .. "/10-base.json", 1000, 1000)
		request("/admin/a", cookie)
		local second = caches()
		assert.are.equal(1, #second)
		assert.are_not.equal(first[1], second[1])
		-- A cache file others may read is not used.
		write(second[1], '{"children": {"admin": {"satisfied": true, "action": {"type": "view", "path": "planted"}}}}')
		fs.chmod(second[1], 644)
		assert.are.equal("[view a/first]", request("/admin", cookie).body)
		assert.are.equal("rw-------", fs.stat(second[1], "modestr"))
		-- The same file, private again, is used as it stands.
		write(second[1], '{"children": {"admin": {"satisfied": true, "action": {"type": "view", "path": "cached"}}}}')
		fs.chmod(second[1], 600)
		assert.are.equal("[view cached]", request("/admin", cookie).body)
	end)

	it("keeps the cache names it computed in a private file, and trusts no other", function()
		local function cache()
			local f = fs.glob(prefix .. ".*.json")()
			return f
		end
		local crypt, crypts = sysio.crypt, 0
		sysio.crypt = function(...)
			crypts = crypts + 1
			return crypt(...)
		end
		request("/admin/a", cookie)
		local first, names = cache(), prefix .. ".names"
		assert.are.equal("rw-------", fs.stat(names, "modestr"))
		local hash = first:match("indexcache%.(.+)%.json$")
		assert.truthy(fs.readfile(names):find(hash .. " ", 1, true))
		-- Known names are not computed again: the same file is used.
		local before = crypts
		reset(menudir, prefix)
		request("/admin/a", cookie)
		assert.are.equal(before, crypts)
		assert.are.equal(first, cache())
		-- A names file others may read is not believed: the name is computed
		-- again (the same name) and the file rewritten.
		local text = fs.readfile(names):gsub("^%S+", "planted.name.12345678901")
		write(names, text)
		fs.chmod(names, 644)
		reset(menudir, prefix)
		request("/admin/a", cookie)
		sysio.crypt = crypt
		assert.are.equal(before + 1, crypts)
		assert.are.equal(first, cache())
		assert.are.equal("rw-------", fs.stat(names, "modestr"))
		assert.falsy(fs.readfile(names):find("planted", 1, true))
	end)

	it("merges later menu files over earlier ones and the JSON tree over the legacy one", function()
		write(menudir .. "/20-more.json", [[{
			"admin/a/first": { "action": { "type": "view", "path": "a/replaced" } },
			"*": { "title": "ignored" },
			"admin/wild/*/ignored": { "action": { "type": "view", "path": "wild" } }
		}]])
		disp.index = {
			-- The legacy interface is the controller's environment.
			-- luacheck: push ignore 113
			["rore.controller.legacy"] = function()
				entry({ "admin", "legacy" }, call("action_x", "fixed"), "Legacy <b>page</b>", 5)
				entry({ "admin", "legacy", "sub" }, firstnode(), nil, 7).sysauth_authenticator = "htmlauth"
				entry({ "admin", "legacy", "leaf" }, cfb("model/x", { autoapply = true }), "Leaf").leaf = true
				entry({ "admin", "a" }, alias("admin", "b"), "From legacy", 99)
				node("admin", "nodeps").file_depends = { "/nonexistent/bin/x" }
			end,
			-- luacheck: pop
		}
		disp.context.tree = nil
		local m = disp.menu_json().children.admin.children
		assert.are.equal("a/replaced", m.a.children.first.action.path)
		assert.is_true(m.wild.wildcard)
		assert.are.equal("wild", m.wild.action.path)
		assert.are.same({ type = "call", module = "rore.controller.legacy", ["function"] = "action_x",
			parameters = { "fixed" } }, m.legacy.action)
		assert.truthy(m.legacy.title:match("^Legacy page%s*$"), m.legacy.title)
		assert.are.same({ type = "firstchild", recurse = true }, m.legacy.children.sub.action)
		assert.are.same({ login = true, methods = { "cookie:sysauth" } }, m.legacy.children.sub.auth)
		assert.is_true(m.legacy.children.leaf.wildcard)
		assert.are.same({ ["cfb.submit"] = true }, m.legacy.children.leaf.action.post)
		assert.are.equal("model/x", m.legacy.children.leaf.action.path)
		-- JSON keys win over the legacy node's.
		assert.are.equal("firstchild", m.a.action.type)
		assert.are.equal(20, m.a.order)
		assert.are.same({ fs = { ["/nonexistent/bin/x"] = "executable" } }, m.nodeps.depends)
		assert.is_false(m.nodeps.satisfied)
		-- lookup finds legacy nodes and the URL of the whole path.
		http.context.request = http.Request({ SCRIPT_NAME = "/s" })
		local node, url = disp.lookup("admin/legacy", "leaf", "x")
		assert.are.equal(m.legacy.children.leaf.title, node.title)
		assert.are.equal("/s/admin/legacy/leaf/x", url)
		assert.is_nil(disp.lookup("admin", "a", "first"))
	end)

	it("takes the web server's credentials over the form's", function()
		local post = { REQUEST_METHOD = "POST", CONTENT_TYPE = "application/x-www-form-urlencoded",
			HTTP_AUTH_USER = "webuser", HTTP_AUTH_PASS = "webpass", BODY = "rore_username=u&rore_password=p" }
		post.CONTENT_LENGTH = tostring(#post.BODY)
		bus.login = nil
		local r = request("/admin", post)
		assert.are.equal(403, r.status)
		assert.are.same({ username = "webuser", password = "webpass", timeout = 3600 }, bus.login)
		assert.are.equal("[sysauth duser=root fuser=webuser]", r.body)
		post.HTTP_AUTH_USER, post.HTTP_AUTH_PASS = nil, nil
		post.BODY = "rore_username=u&rore_password=p"
		request("/admin", post)
		assert.are.same({ username = "u", password = "p", timeout = 3600 }, bus.login)
	end)

	it("stops before the protected call without the main section", function()
		local saved = bus.packages.rore.main
		bus.packages.rore.main = nil
		package.loaded["rore.config"] = nil
		local co = coroutine.create(disp.httpdispatch)
		local ok, err = coroutine.resume(co, http.Request({ PATH_INFO = "/" }))
		bus.packages.rore.main = saved
		package.loaded["rore.config"] = nil
		assert.is_false(ok)
		assert.are.equal("/etc/config/rore seems to be corrupt, unable to find section 'main'", err)
	end)

	it("indexes legacy controllers once and keeps their index functions as cached byte code", function()
		local lib = dir .. "/lib"
		os.execute("mkdir -p '" .. lib .. "/rore/controller/admin'")
		write(lib .. "/rore/controller/admin/legacy.lua", [[
			_G.legacy_loads = (_G.legacy_loads or 0) + 1
			return { index = function()
				entry({ "admin", "legacy" }, template("page"), "Legacy", 30)
			end }
		]])
		write(lib .. "/rore/controller/helper.lua", "return { notindex = true }")
		local saved_path, saved_libpath = package.path, util.libpath
		package.path = lib .. "/?.lua;" .. package.path
		util.libpath = function() return lib .. "/rore" end
		local ok, err = pcall(function()
			_G.legacy_loads = 0
			disp.index = nil
			local index = disp.createindex()
			assert.are.same({ "rore.controller.admin.legacy" }, util.keys(index))
			assert.are.equal(1, _G.legacy_loads)
			local caches = {}
			for f in fs.glob(prefix .. ".*.lua") do
				caches[#caches + 1] = f
			end
			assert.are.equal(1, #caches)
			assert.are.equal("rw-------", fs.stat(caches[1], "modestr"))
			-- The next process loads the index from the cache, not the module.
			package.loaded["rore.controller.admin.legacy"] = nil
			disp.index = nil
			disp.createindex()
			assert.are.equal(1, _G.legacy_loads)
			disp.context.tree = nil
			assert.are.equal("[tpl /cgi-bin/rore/ /cgi-bin/rore/admin/legacy x=\"&#60;a&#62;\"]",
				request("/admin/legacy", cookie).body)
			-- A controller that declares no module is refused.
			write(lib .. "/rore/controller/bad.lua", "local x = 1")
			disp.index = nil
			local ok2, err2 = pcall(disp.createindex)
			assert.is_false(ok2)
			assert.truthy(tostring(err2):find("Invalid controller file found\nThe file '" .. lib ..
				"/rore/controller/bad.lua' contains an invalid module line.\nPlease verify whether the module name " ..
				"is set to 'rore.controller.bad' - It must correspond to the file path!", 1, true), err2)
		end)
		package.path, util.libpath = saved_path, saved_libpath
		for _, m in ipairs({ "admin.legacy", "helper", "bad" }) do
			package.loaded["rore.controller." .. m] = nil
		end
		disp.index = {}
		assert(ok, err)
	end)

	it("reports a menu without any page", function()
		write(menudir .. "/10-base.json", "{}")
		local r = request("/admin", cookie)
		assert.are.equal(404, r.status)
		assert.truthy(r.body:find("No root node was registered", 1, true))
	end)
end)
