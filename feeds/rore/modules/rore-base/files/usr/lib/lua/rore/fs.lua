-- rore.fs: the older file interface of the web runtime, over sysio.fs.
-- Failures return nil, the error number and its message.

local sysio = require "sysio"
local sfs = require "sysio.fs"

local type = type

local M = {}

M.access = sfs.access
M.readfile = sfs.readfile
M.writefile = sfs.writefile
M.basename = sfs.basename
M.dirname = sfs.dirname
M.rmdir = sfs.rmdir
M.chmod = sfs.chmod
M.unlink = sfs.unlink
M.readlink = sfs.readlink
M.copy = sfs.datacopy
M.rename = sfs.move

-- The names an iterator gives as a table, or the failure of making it.
local function listing(iter, code, msg)
	if not iter then
		return nil, code, msg
	end
	local list = {}
	for name in iter do
		list[#list + 1] = name
	end
	return list
end

-- The matches of a shell pattern as a table.
function M.glob(pattern)
	return listing(sfs.glob(pattern))
end

-- The names in a directory, "." and ".." included (at the end).
function M.dir(path)
	local list, code, msg = listing(sfs.dir(path))
	if list then
		list[#list + 1] = "."
		list[#list + 1] = ".."
	end
	return list, code, msg
end

function M.isfile(path)
	return sfs.stat(path, "type") == "reg"
end

function M.isdirectory(path)
	return sfs.stat(path, "type") == "dir"
end

function M.mtime(path)
	return sfs.stat(path, "mtime")
end

-- Note the order: modification time first.
function M.utime(path, mtime, atime)
	return sfs.utimes(path, atime, mtime)
end

function M.mkdir(path, recursive)
	if recursive then
		return sfs.mkdirr(path)
	end
	return sfs.mkdir(path)
end

local types = {
	reg = "regular",
	dir = "directory",
	lnk = "link",
	chr = "character device",
	blk = "block device",
	fifo = "fifo",
	sock = "socket",
}

-- The sysio.fs stat table with `mode` as the permission string and `type`
-- spelled out; or one of its fields.
function M.stat(path, key)
	local st, code, msg = sfs.stat(path)
	if not st then
		return nil, code, msg
	end
	st.mode = st.modestr
	st.type = types[st.type] or "?"
	if key then
		return st[key]
	end
	return st
end

function M.link(src, dest, symbolic)
	if symbolic then
		return sfs.symlink(src, dest)
	end
	return sfs.link(src, dest)
end

-- ---- cache files under /tmp ----------------------------------------------------
-- Caches live in directories anyone can write to, so a cache file is only
-- trusted when it is a regular file of our own user that no one else may
-- write, and it is written to a new file of its own (O_CREAT|O_EXCL, which
-- follows no link) that is then renamed into place.

local function own_and_closed(st)
	if not st or st.uid ~= sysio.getuid() then
		return false
	end
	local m = st.modestr
	return m:sub(5, 5) ~= "w" and m:sub(8, 8) ~= "w"
end

-- True when `path` is a regular file of ours that only we may write.
function M.trusted_file(path)
	local st = sfs.lstat(path)
	return st ~= nil and st.type == "reg" and own_and_closed(st)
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

-- The content of a trusted cache file, or nil.
function M.readcache(path)
	if not M.trusted_file(path) then
		return nil
	end
	local fd = sysio.open(path, "r")
	if not fd then
		return nil
	end
	-- Checked again on the open file: the name may have changed meanwhile.
	local st = fd:stat()
	local data
	if st and st.type == "reg" and own_and_closed(st) then
		data = fd:readall()
	end
	fd:close()
	return data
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
	local ok
	ok, code, msg = fd:writeall(type(data) == "string" and data or "")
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
