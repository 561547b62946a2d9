-- rore.fs: the older file interface of the web runtime, over sysio.fs.
-- Failures return nil, the error number and its message.

local sfs = require "sysio.fs"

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

local cachefile = require "rore.cachefile"
M.trusted_file = cachefile.trusted_file
M.trusted_dir = cachefile.trusted_dir
M.readcache = cachefile.readcache
M.writecache = cachefile.writecache

return M
