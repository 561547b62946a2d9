-- rore.debug: the path of the rore modules and a memory tracer.

local debug, io, string, math, collectgarbage = debug, io, string, math, collectgarbage

local M = {}

-- The path of this file; its directory is where the rore modules live.
M.__file__ = debug.getinfo(1, "S").source:sub(2)

-- Installs a debug hook for the events in `flags` ("c" calls, "l" lines,
-- "r" returns) that writes one line per event to `file` with the memory in
-- use and its peak. Returns a function that removes the hook.
function M.trap_memtrace(flags, file)
	flags = flags or "clr"
	local tracefile = assert(io.open(file or "/tmp/memtrace", "w"))
	local peak = 0
	local function trap(what, line)
		local info = debug.getinfo(2, "Sn")
		local kb = collectgarbage("count")
		if kb > peak then
			peak = kb
		end
		tracefile:write(string.format("[%s] %s:%s\t%s\t%s\t%d (%d)\n", what, info.short_src,
			tostring(line or "?"), info.namewhat or "", info.name or "", math.floor(kb), math.floor(peak)))
	end
	debug.sethook(trap, flags)
	return function()
		debug.sethook()
		tracefile:close()
	end
end

return M
