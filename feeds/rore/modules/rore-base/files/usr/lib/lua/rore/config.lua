-- rore.config: the sections of the `rore` package (rore.config.main.lang),
-- fetched from admind's `cfg` object in one call on first use.
--
-- These are the web runtime's own settings: they are read as the server
-- (without the request's session), so a user's staged changes to them do
-- not take effect before they are applied. A bus that cannot be reached
-- reads as a package without sections (asked again on the next use).

local bus = require "rore.bus"

local loaded = false

return setmetatable({}, {
	__index = function(self, section)
		if loaded or type(section) ~= "string" then
			return nil
		end
		local ok, reply = pcall(bus.call, "cfg", "get", { config = "rore" })
		if not ok then
			return nil
		end
		loaded = true
		if type(reply) == "table" and type(reply.values) == "table" then
			for name, values in pairs(reply.values) do
				if type(values) == "table" then
					rawset(self, name, values)
				end
			end
		end
		return rawget(self, section)
	end,
})
