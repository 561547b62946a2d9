-- rore.ccache: a byte-code cache for Lua modules. Lua's file searcher is
-- replaced by one that loads a module's compiled chunk from the cache
-- directory when a trusted copy is there, and otherwise stores the chunk
-- the normal searcher loaded. Cached files are never compared with their
-- sources; the first-boot defaults remove the directory.
--
-- The searcher reads and writes through native sysio calls alone, so that
-- the Lua helpers (rore.fs, the sysio helpers, rore.util) come from the
-- cache too.

local sysio = require "sysio"

local package, debug, type, loadstring = package, debug, type, loadstring
local sfs = sysio.fs
local cachefile = require "rore.cachefile"

local M = {}

-- The cache file of a module: its name, every byte as two hex digits.
local function cache_name(module)
	return (module:gsub(".", function(c) return ("%02X"):format(c:byte()) end))
end

function M.cache_enable(cachepath, mode)
	cachepath = cachepath or "/tmp/rore-modulecache"
	mode = mode or "r--r--r--"
	local searcher = package.loaders[2]
	local uid = sysio.getuid()

	if not sfs.stat(cachepath) then
		sfs.mkdir(cachepath)
		sfs.chmod(cachepath, "rwxr-xr-x")
	end

	package.loaders[2] = function(module)
		local file = cachepath .. "/" .. cache_name(module)
		local trusted = cachefile.trusted_dir(cachepath)
		-- a cached chunk of ours in exactly the mode we write; anything
		-- else is ignored (and rewritten if the directory is ours to write)
		local code = trusted and cachefile.readcache(file, mode)
		local chunk = code and loadstring(code)
		if chunk then
			return chunk
		end
		chunk = searcher(module)
		if trusted and type(chunk) == "function" and sysio.getuid() == uid then
			cachefile.writecache(file, string.dump(chunk), mode)
		end
		return chunk
	end
end

-- Enables the cache unless this module itself was loaded without debug
-- information (from stripped byte code).
function M.cache_ondemand(...)
	if debug.getinfo(1, "S").source ~= "=?" then
		M.cache_enable(...)
	end
end

return M
