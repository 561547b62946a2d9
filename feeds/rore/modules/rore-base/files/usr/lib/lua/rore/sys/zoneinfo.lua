-- rore.sys.zoneinfo: the time-zone table `TZ` ({zone name, POSIX TZ rule},
-- sorted by name) and the abbreviation offsets `OFFSET`, each loaded on
-- first use.

local tables = {
	TZ = "rore.sys.zoneinfo.tzdata",
	OFFSET = "rore.sys.zoneinfo.tzoffset",
}

return setmetatable({}, {
	__index = function(self, key)
		local module = tables[key]
		if module then
			local value = require(module)[key]
			rawset(self, key, value)
			return value
		end
	end,
})
