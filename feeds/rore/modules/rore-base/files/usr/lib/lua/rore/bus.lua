-- rore.bus: the process's one bus connection and the call wrapper that
-- rore.util offers as `cbus`. A module of its own so that the CGI entry can
-- read the `rore` configuration before the module byte-code cache is on
-- without loading the whole toolbox from source.

local type, select, error, require = type, select, error, require

local M = {}

M.codes = {
	"INVALID_COMMAND",
	"INVALID_ARGUMENT",
	"METHOD_NOT_FOUND",
	"NOT_FOUND",
	"NO_DATA",
	"PERMISSION_DENIED",
	"TIMEOUT",
	"NOT_SUPPORTED",
	"UNKNOWN_ERROR",
	"CONNECTION_FAILED",
}
local codes = M.codes

local connection

local function call_result(reply, status, ...)
	if reply == nil and type(status) == "number" and select("#", ...) == 0 then
		return nil, status, codes[status]
	end
	return reply, status, ...
end

-- call(object, method, data): the method's reply (nil, status, name on a
-- failure); call(object): its methods; call(): the object names.
function M.call(object, method, data, path, timeout)
	if not connection then
		connection = require("cbus").connect(path, timeout)
		if not connection then
			error("Unable to establish cbus connection", 2)
		end
	end
	if object and method then
		if type(data) ~= "table" then
			data = {}
		end
		return call_result(connection:call(object, method, data))
	elseif object then
		return connection:signatures(object)
	end
	return connection:objects()
end

return M
