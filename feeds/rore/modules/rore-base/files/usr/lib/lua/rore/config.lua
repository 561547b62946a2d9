-- rore.config: the sections of the `rore` package, each fetched from
-- admind's `cfg` object on first use (rore.config.main.lang).
--
-- These are the web runtime's own settings: they are read as the server
-- (without the request's session), so a user's staged changes to them do
-- not take effect before they are applied. A bus that cannot be reached
-- reads as missing sections (asked again on the next use).

local util = require "rore.util"

return setmetatable({}, {
	__index = function(self, section)
		if type(section) ~= "string" then
			return nil
		end
		local ok, reply = pcall(util.cbus, "cfg", "get", { config = "rore", section = section })
		if not ok then
			return nil
		end
		local values = type(reply) == "table" and type(reply.values) == "table" and reply.values or false
		rawset(self, section, values)
		return values or nil
	end,
})
