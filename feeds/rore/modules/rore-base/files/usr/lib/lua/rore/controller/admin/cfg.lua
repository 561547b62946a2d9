-- rore.controller.admin.cfg: the endpoints that apply the session's staged
-- changes (with or without rollback protection), confirm a pending
-- rollback and revert staged changes. The base menu routes to them.

local http = require "rore.http"

local M = {}

-- The configuration model, loaded on first use: the dispatcher loads every
-- controller to build its index, and most requests call none of these.
local function cfg()
	return require "rore.model.cfg"
end

-- HTTP status by the configuration model's message for a bus status.
local statuses = {
	["Invalid command"] = 400,
	["Invalid argument"] = 400,
	["Method not found"] = 404,
	["Entry not found"] = 404,
	["No data"] = 204,
	["Permission denied"] = 403,
	["Timeout"] = 504,
	["Not supported"] = 500,
	["Unknown error"] = 500,
	["Connection failed"] = 503,
}

-- Answers with the status for `message` (200 "OK" without one): the text
-- is the reason phrase and, except for 204, the plain-text body.
local function reply(message)
	local code = statuses[message] or 200
	local text = message or "OK"
	http.status(code, text)
	if code == 204 then
		return
	end
	http.prepare_content("text/plain")
	http.write(text)
end

function M.action_apply_rollback()
	local token, err = cfg().apply(true)
	if not token then
		return reply(err)
	end
	http.prepare_content("application/json")
	http.write_json({ token = token })
end

-- Commits and applies without a rollback; everything being committed first,
-- the apply itself finds nothing left, so success answers 204 "No data".
function M.action_apply_unchecked()
	local ok, err = cfg().apply(false)
	reply(ok and "No data" or err)
end

-- Needs no session: the rollback token is the authorisation, so that a
-- browser that reaches the device at a new address can still confirm.
function M.action_confirm()
	local ok, err = cfg().confirm(http.formvalue("token") or "")
	reply(not ok and err or nil)
end

function M.action_revert()
	local changes, err = cfg().changes()
	if not changes then
		return reply(err)
	end
	local packages = {}
	for package in pairs(changes) do
		packages[#packages + 1] = package
	end
	table.sort(packages)
	for _, package in ipairs(packages) do
		local ok, msg = cfg().revert(package)
		if not ok then
			return reply(msg)
		end
	end
	reply(nil)
end

return M
