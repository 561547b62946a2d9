-- rore.model.cfg: the configuration as the web runtime sees it, read and
-- staged entirely through the RPC daemon's `cfg` object with the request's
-- session, so that edits are staged per session. Every cursor is this
-- module. Writing functions return true, or false and a message.

local util = require "rore.util"

local type, tonumber, pairs, ipairs, table, os = type, tonumber, pairs, ipairs, table, os

local M = {}

local DEFAULT_SESSION = "00000000000000000000000000000000"

local messages = {
	"Invalid command",
	"Invalid argument",
	"Method not found",
	"Entry not found",
	"No data",
	"Permission denied",
	"Timeout",
	"Not supported",
	"Unknown error",
	"Connection failed",
}

local function message(status)
	return messages[status] or "Unknown error"
end

local session_id

-- One call of `cfg`: the reply table (or nil) and the status on failure.
local function call(method, args)
	args.cbus_rpc_session = session_id
	local reply, status = util.cbus("cfg", method, args)
	return reply, status
end

-- true, or false and the message of a failed call.
local function done(method, args)
	local _, status = call(method, args)
	if status then
		return false, message(status)
	end
	return true
end

local function is_option(name)
	return type(name) == "string" and name:sub(1, 1) ~= "."
end

-- ---- cursor and session --------------------------------------------------------

function M.cursor()
	return M
end
M.cursor_state = M.cursor
M.substate = M.cursor

function M.get_confdir()
	return "/etc/config"
end

function M.get_savedir()
	return "/tmp/.cfg"
end

function M.set_confdir()
	return false
end
M.set_savedir = M.set_confdir

function M.get_session_id()
	return session_id
end

function M.set_session_id(id)
	session_id = id
	return true
end

function M.load()
	return true
end
M.save = M.load
M.unload = M.load

-- ---- reading ------------------------------------------------------------------

local function get_all_via(method, config, section)
	local reply, status = call(method, { config = config, section = section })
	if type(reply) == "table" and type(reply.values) == "table" then
		return reply.values
	elseif status and status ~= 4 then
		return nil, message(status)
	end
	return nil
end

local function get_via(method, config, section, option)
	if section == nil then
		return nil
	elseif option == nil then
		local values = get_all_via(method, config, section)
		if type(values) == "table" then
			return values[".type"], values[".name"]
		end
		return nil
	elseif not is_option(option) then
		return false, "Invalid argument"
	end
	local reply, status = call(method, { config = config, section = section, option = option })
	if type(reply) == "table" then
		return reply.value
	elseif status and status ~= 4 then
		return false, message(status)
	end
	return nil
end

-- The value of an option; with no option the section's type and name.
function M.get(config, section, option)
	return get_via("get", config, section, option)
end

function M.get_state(config, section, option)
	return get_via("state", config, section, option)
end

-- The section table, or every section without a section name.
function M.get_all(config, section)
	return get_all_via("get", config, section)
end

local truth = { ["1"] = true, ["true"] = true, ["yes"] = true, ["on"] = true }

function M.get_bool(config, section, option)
	return truth[M.get(config, section, option)] == true
end

-- The option as a list: a single value in a list of one, nothing as {}.
function M.get_list(config, section, option)
	if config and section and option then
		local v = M.get(config, section, option)
		if type(v) == "table" then
			return v
		elseif type(v) == "string" then
			return { v }
		end
	end
	return {}
end

-- Calls `callback` with every section of the type (every section without
-- one) in file order until it returns false. True when a section was
-- visited.
function M.foreach(config, stype, callback)
	if type(callback) ~= "function" then
		return false, "Invalid argument"
	end
	local reply, status = call("get", { config = config, type = stype })
	if type(reply) ~= "table" or type(reply.values) ~= "table" then
		return false, status and message(status) or "No data"
	end
	local sections, position = {}, 0
	for _, s in pairs(reply.values) do
		position = position + 1
		s[".index"] = s[".index"] or position
		sections[#sections + 1] = s
	end
	table.sort(sections, function(a, b)
		return a[".index"] < b[".index"]
	end)
	local visited = false
	for _, s in ipairs(sections) do
		visited = true
		if callback(s) == false then
			break
		end
	end
	return visited
end

-- The option (the section name without one) of the first section of the
-- type that has it, converted like `default`; else `default`.
function M.get_first(config, stype, option, default)
	local result = default
	M.foreach(config, stype, function(s)
		local v = option == nil and s[".name"] or s[option]
		if v ~= nil then
			if type(default) == "number" then
				v = tonumber(v)
			elseif type(default) == "boolean" then
				v = truth[v] == true
			end
		end
		if v ~= nil then
			result = v
			return false
		end
	end)
	return result
end

-- ---- writing ------------------------------------------------------------------

-- A new section (named, or anonymous without a name): its name.
function M.section(config, stype, name, values)
	local reply, status = call("add", { config = config, type = stype, name = name, values = values })
	if type(reply) == "table" and reply.section then
		return reply.section
	end
	return false, message(status or 9)
end

function M.add(config, stype)
	return M.section(config, stype)
end

-- set(config, section, option, value), or set(config, name, type) to add a
-- named section.
function M.set(config, section, option, value)
	if value == nil and is_option(option) then
		local name, msg = M.section(config, option, section)
		if not name then
			return false, msg
		end
		return true
	elseif is_option(option) then
		return done("set", { config = config, section = section, values = { [option] = value } })
	end
	return false, "Invalid argument"
end

-- Stores a list; an empty or missing list deletes the option.
function M.set_list(config, section, option, value)
	if section == nil or option == nil then
		return false, "Invalid argument"
	elseif value == nil or (type(value) == "table" and #value == 0) then
		return M.delete(config, section, option)
	elseif type(value) ~= "table" then
		value = { value }
	end
	return M.set(config, section, option, value)
end

function M.tset(config, section, values)
	return done("set", { config = config, section = section, values = values })
end

-- reorder(config, section, index) moves one section to the 0-based
-- position; reorder(config, names) sets the whole order.
function M.reorder(config, section, index)
	local order
	if type(section) == "string" and type(index) == "number" then
		local slots, pos = {}, 0
		M.foreach(config, nil, function(s)
			local name = s[".name"]
			if name == section then
				slots[index + 1] = name
			else
				pos = pos + 1
				if pos == index + 1 then
					pos = pos + 1
				end
				slots[pos] = name
			end
		end)
		order = {}
		local top = 0
		for k in pairs(slots) do
			top = k > top and k or top
		end
		for i = 1, top do
			order[#order + 1] = slots[i]
		end
	elseif type(section) == "table" then
		order = section
	else
		return false, "Invalid argument"
	end
	return done("order", { config = config, sections = order })
end

function M.delete(config, section, option)
	return done("delete", { config = config, section = section, option = option })
end

-- Deletes the sections of a type that match a table of option values, that
-- a function accepts, or all of them.
function M.delete_all(config, stype, comparator)
	if type(comparator) == "table" then
		return done("delete", { config = config, type = stype, match = comparator })
	elseif comparator ~= nil and type(comparator) ~= "function" then
		return false, "Invalid argument"
	end
	local reply, status = call("get", { config = config, type = stype })
	if type(reply) ~= "table" or type(reply.values) ~= "table" then
		return false, message(status or 5)
	end
	local ok, msg = true, nil
	for name, s in pairs(reply.values) do
		if not comparator or comparator(s) then
			ok, msg = M.delete(config, name)
		end
	end
	return ok, msg
end

-- ---- changes ------------------------------------------------------------------

-- Package -> list of staged changes ({} when there are none).
function M.changes(config)
	local reply, status = call("changes", { config = config })
	if type(reply) == "table" and type(reply.changes) == "table" then
		return reply.changes
	elseif status then
		return nil, message(status)
	end
	return {}
end

function M.revert(config)
	return done("revert", { config = config })
end

function M.commit(config)
	return done("commit", { config = config })
end

-- ---- apply, confirm, rollback -----------------------------------------------------

local function rollback_record(record)
	return util.cbus("session", "set", { cbus_rpc_session = DEFAULT_SESSION, values = { rollback = record } })
end

-- With rollback: applies the session's changes under a rollback timer of
-- at least 90 s and returns the token that confirms them. Without: commits
-- and applies them; true, or false and the message.
function M.apply(rollback)
	if rollback then
		local timeout = tonumber(M.get("rore", "apply", "rollback")) or 90
		if timeout < 90 then
			timeout = 90
		end
		local _, status = call("apply", { timeout = timeout, rollback = true })
		if status then
			return false, message(status)
		end
		local token = require("rore.sys").uniqueid(16)
		rollback_record({ token = token, session = session_id, timeout = os.time() + timeout })
		return token
	end
	local changes, err = M.changes()
	if not changes then
		return false, err
	end
	for config in pairs(changes) do
		local ok, msg = M.commit(config)
		if not ok then
			return false, msg
		end
	end
	local _, status = call("apply", { rollback = false })
	-- Everything was committed above: "no data" means nothing was left.
	if status and status ~= 5 then
		return false, message(status)
	end
	return true
end

-- true, the seconds left, the applying session and the token while a
-- rollback is pending; false (and the bus message) otherwise.
function M.rollback_pending()
	local reply, status = util.cbus("session", "get", { cbus_rpc_session = DEFAULT_SESSION, keys = { "rollback" } })
	local r = type(reply) == "table" and type(reply.values) == "table" and reply.values.rollback
	if type(r) == "table" and type(r.token) == "string" and type(r.session) == "string" and
		type(r.timeout) == "number" then
		local now = os.time()
		if r.timeout > now then
			return true, r.timeout - now, r.session, r.token
		end
	end
	return false, status and message(status) or nil
end

local function finish(method, token, check)
	local pending, _, sid, rtoken = M.rollback_pending()
	if not pending then
		return false, "No data"
	end
	if check and token ~= rtoken then
		return false, "Permission denied"
	end
	local _, status = util.cbus("cfg", method, { cbus_rpc_session = sid })
	if status then
		return false, message(status)
	end
	rollback_record({})
	return true
end

-- Keeps the applied changes when `token` is the pending rollback's.
function M.confirm(token)
	return finish("confirm", token, true)
end

-- Restores the configuration of the pending apply at once.
function M.rollback()
	return finish("rollback", nil, false)
end

return M
