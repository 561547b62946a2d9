-- rore.controller.admin.index: the endpoints the browser framework uses
-- besides pages: the translation table, the JSON-RPC fallback to the bus,
-- the menu and logout. The base menu routes to them (call actions).

local disp = require "rore.dispatcher"
local http = require "rore.http"
local util = require "rore.util"

local M = {}

-- admin/translations/<language>: the active catalog as a script that sets
-- window.TR. A language with a catalog of its own may be cached for a year:
-- a new catalog file has a new ETag.
function M.action_translations(lang)
	local i18n = require "rore.i18n"
	local fs = require "rore.fs"

	if type(lang) == "string" and lang ~= "" then
		local used = i18n.setlanguage(lang)
		local st = used and fs.stat(i18n.i18ndir .. "base." .. used .. ".rmo")
		if st then
			http.header("Cache-Control", "public, max-age=31536000")
			http.header("ETag", string.format("%x-%x-%x", st.ino, st.size, st.mtime))
		end
	end

	http.prepare_content("application/javascript; charset=utf-8")
	http.write("window.TR=")
	local translations = i18n.dump()
	if next(translations) == nil then
		-- An empty table would print as an array.
		http.write("{}")
	else
		http.write_json(translations)
	end
end

-- JSON-RPC 2.0 over the bus for clients that cannot reach the web server's
-- own gateway; the same protocol.

local function rpc_error(id, code, message)
	return { jsonrpc = "2.0", id = id, error = { code = code, message = message } }
end

local function rpc_result(id, result)
	return { jsonrpc = "2.0", id = id, result = result }
end

local function is_array(t)
	return type(t) == "table" and (next(t) == nil or t[1] ~= nil)
end

-- Type names by the bus's type numbers.
local type_names = { [1] = "array", [2] = "object", [3] = "string", [5] = "number", [7] = "boolean", [8] = "double" }

local function rpc_call(req)
	local params = req.params
	if not is_array(params) or #params < 3 then
		return rpc_error(nil, -32600, "Invalid parameters")
	end
	local sid, object, method, args = params[1], params[2], params[3], params[4]
	if args == nil then
		args = {}
	end
	if type(sid) ~= "string" or type(object) ~= "string" or type(method) ~= "string" or type(args) ~= "table"
		or (next(args) ~= nil and args[1] ~= nil) or args.cbus_rpc_session ~= nil then
		return rpc_error(req.id, -32602, "Invalid parameters")
	end

	if sid == "00000000000000000000000000000000" and disp.context.authsession then
		sid = disp.context.authsession
	end

	local access = util.cbus("session", "access", {
		cbus_rpc_session = sid, scope = "cbus", object = object, ["function"] = method,
	})
	if type(access) ~= "table" or access.access ~= true then
		return rpc_error(req.id, -32002, "Access denied")
	end

	args.cbus_rpc_session = sid
	local reply, status = util.cbus(object, method, args)
	if reply == nil and type(status) == "number" then
		return rpc_result(req.id, { status })
	end
	if reply == nil then
		return rpc_result(req.id, { 0 })
	end
	return rpc_result(req.id, { 0, reply })
end

local function rpc_list(req)
	local params = req.params
	if params == nil or (type(params) == "table" and next(params) == nil) then
		return rpc_result(req.id, util.cbus() or {})
	end
	if not is_array(params) then
		return rpc_error(req.id, -32602, "Invalid parameters")
	end
	local result = {}
	for _, name in ipairs(params) do
		if type(name) ~= "string" then
			return rpc_error(req.id, -32602, "Invalid parameters")
		end
		local signatures = util.cbus(name)
		if type(signatures) == "table" then
			local methods = {}
			for mname, margs in pairs(signatures) do
				local described = {}
				for aname, atype in pairs(type(margs) == "table" and margs or {}) do
					described[aname] = type_names[atype] or "unknown"
				end
				methods[mname] = described
			end
			result[name] = methods
		end
	end
	return rpc_result(req.id, result)
end

local function rpc_request(req)
	if type(req) ~= "table" or is_array(req) and next(req) ~= nil or type(req.method) ~= "string"
		or req.jsonrpc ~= "2.0" or req.id == nil then
		return rpc_error(nil, -32600, "Invalid request")
	end
	if req.method == "call" then
		return rpc_call(req)
	elseif req.method == "list" then
		return rpc_list(req)
	end
	return rpc_error(req.id, -32601, "Method not found")
end

function M.action_cbus()
	local jsonc = require "rore.jsonc"
	local parser = jsonc.new()
	local first -- the first character of the body tells a batch from one request
	local complete -- true once a document is complete, false after an error

	http.setfilehandler(function(_, chunk)
		if complete ~= nil or not chunk or chunk == "" then
			return true
		end
		first = first or chunk:match("^%s*(%S)")
		local done = parser:parse(chunk)
		if done == nil then
			-- Reading stops at the first parse error.
			complete = false
			return nil
		end
		complete = done or nil
		return true
	end)
	http.content()

	local msg = complete and parser:get()
	http.prepare_content("application/json")
	if type(msg) ~= "table" or (first ~= "{" and first ~= "[") then
		http.write('{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}')
		return
	end

	if first ~= "[" then
		http.write_json(rpc_request(msg))
		return
	end
	-- A batch: one reply per element, in order.
	http.write("[")
	for i = 1, #msg do
		if i > 1 then
			http.write(",")
		end
		http.write_json(rpc_request(msg[i]))
	end
	http.write("]")
end

-- admin/menu: the menu tree as the session named by the login cookie may
-- see it; without a valid session every node that names groups is hidden.
function M.action_menu()
	local acl
	local sid = http.getcookie("sysauth")
	if sid then
		acl = util.cbus("session", "access", { cbus_rpc_session = sid })
	end
	http.prepare_content("application/json")
	http.write_json(disp.menu_json(type(acl) == "table" and acl or {}))
end

-- admin/logout: ends the session, clears the cookie and goes back to the
-- start page, which asks for a login.
function M.action_logout()
	local ctx = disp.context
	if ctx.authsession then
		util.cbus("session", "destroy", { cbus_rpc_session = ctx.authsession })
		http.header("Set-Cookie", string.format("sysauth=%s; expires=%s; path=%s", "",
			"Thu, 01 Jan 1970 01:00:00 GMT", disp.build_url()))
	end
	http.redirect(disp.build_url())
end

return M
