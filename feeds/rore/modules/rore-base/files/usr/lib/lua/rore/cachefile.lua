-- rore.cachefile: cache files under /tmp. Caches live in directories anyone
-- can write to, so a cache file is only trusted when it is a regular file of
-- our own user that no one else may write, in a directory no one else can
-- rename or remove it from, and it is written to a new file of its own
-- (O_CREAT|O_EXCL, which follows no link) that is then renamed into place.
-- Native calls only: the module byte-code cache uses this module to load
-- the Lua helpers themselves.

local sysio = require "sysio"

local type = type
local concat = table.concat
local sfs = sysio.fs

local M = {}

-- Owned by us, and neither group nor others may write it.
function M.own_and_closed(st)
	if not st or st.uid ~= sysio.getuid() then
		return false
	end
	local m = st.modestr
	return m:sub(5, 5) ~= "w" and m:sub(8, 8) ~= "w"
end

-- True when `path` is a regular file of ours that only we may write.
function M.trusted_file(path)
	local st = sfs.lstat(path)
	return st ~= nil and st.type == "reg" and M.own_and_closed(st)
end

-- True when `path` is a directory (not a link) of ours or of root that
-- no one else may write, or that has the sticky bit (/tmp), where no one
-- else can rename or remove our files.
function M.trusted_dir(path)
	local st = sfs.lstat(path)
	if not st or st.type ~= "dir" or (st.uid ~= sysio.getuid() and st.uid ~= 0) then
		return false
	end
	local m = st.modestr
	local sticky = m:sub(9, 9) == "t" or m:sub(9, 9) == "T"
	return sticky or (m:sub(5, 5) ~= "w" and m:sub(8, 8) ~= "w")
end

-- The content of a trusted cache file (with `mode`, one in exactly that
-- mode), or nil. Checked before the open, so that nothing but a regular file
-- is opened, and again on the open file: the name may have changed meanwhile.
function M.readcache(path, mode)
	local function ok(st)
		return st and st.type == "reg" and M.own_and_closed(st) and (not mode or st.modestr == mode)
	end
	if not ok(sfs.lstat(path)) then
		return nil
	end
	local fd = sysio.open(path, "r")
	if not fd then
		return nil
	end
	local parts = {}
	local good = ok(fd:stat())
	while good do
		local chunk = fd:read(65536)
		if not chunk or chunk == "" then
			good = chunk ~= nil
			break
		end
		parts[#parts + 1] = chunk
	end
	fd:close()
	return good and concat(parts) or nil
end

local serial = 0

-- Writes `data` to a new file beside `path` and renames it into place;
-- `mode` defaults to "rw-------". True, or nil, code, message.
function M.writecache(path, data, mode)
	local dir = sfs.dirname(path)
	if not M.trusted_dir(dir) then
		return nil, sysio.const.EPERM, "untrusted cache directory " .. dir
	end
	serial = serial + 1
	local tmp = ("%s.%d.%d.tmp"):format(path, sysio.getpid(), serial)
	local fd, code, msg = sysio.open(tmp, sysio.open_flags("creat", "excl", "wronly"), mode or "rw-------")
	if not fd then
		return nil, code, msg
	end
	data = type(data) == "string" and data or ""
	local ok, done = true, 0
	while ok and done < #data do
		local n
		n, code, msg = fd:write(data, done)
		if n then
			done = done + n
		else
			ok = false
		end
	end
	fd:close()
	if ok and mode then
		-- the mode exactly, whatever the umask took away
		ok, code, msg = sfs.chmod(tmp, mode)
	end
	if ok then
		ok, code, msg = sfs.rename(tmp, path)
	end
	if not ok then
		sfs.unlink(tmp)
		return nil, code, msg
	end
	return true
end

return M
