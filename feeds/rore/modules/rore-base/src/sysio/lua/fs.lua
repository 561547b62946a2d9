-- File helpers over the native sysio.fs calls: whole-file reads and writes,
-- copies, moves and recursive tree operations. Everything not defined here
-- is the native call of the same name.

local sysio = require "sysio"
require "sysio.util"

local native = sysio.fs
local EXDEV, ENOENT = sysio.const.EXDEV, sysio.const.ENOENT

local M = setmetatable({}, {__index = native})

-- Opens `path`, hands the file to `use` and closes it again; the result of
-- `use`, or nil and the error of the open or of `use`.
local function with_file(path, mode, use)
	local fd, code, msg = sysio.open(path, mode)
	if not fd then
		return nil, code, msg
	end
	local result, ucode, umsg = use(fd)
	fd:close()
	if not result then
		return nil, ucode, umsg
	end
	return result
end

function M.readfile(path, limit)
	return with_file(path, "r", function(fd)
		return fd:readall(limit)
	end)
end

function M.writefile(path, data)
	return with_file(path, "w", function(fd)
		return fd:writeall(data)
	end)
end

function M.datacopy(src, dest, size)
	local infd, code, msg = sysio.open(src, "r")
	if not infd then
		return nil, code, msg
	end
	local outfd
	outfd, code, msg = sysio.open(dest, "w")
	if not outfd then
		infd:close()
		return nil, code, msg
	end
	local n, ccode, cmsg, count = infd:copy(outfd, size)
	infd:close()
	outfd:close()
	if not n then
		return nil, ccode, cmsg, count
	end
	return n
end

-- Copies one entry, examined without following a link.
function M.copy(src, dest)
	local st, code, msg = native.lstat(src)
	if not st then
		return nil, code, msg
	end
	local ok
	if st.type == "dir" then
		if native.stat(dest, "type") == "dir" then
			ok = true
		else
			ok, code, msg = native.mkdir(dest)
		end
	elseif st.type == "lnk" then
		local target
		target, code, msg = native.readlink(src)
		if target then
			ok, code, msg = native.symlink(target, dest)
		end
	elseif st.type == "reg" then
		ok, code, msg = M.datacopy(src, dest)
	else
		return nil, sysio.const.EINVAL, "cannot copy this kind of file"
	end
	if not ok then
		return nil, code, msg
	end
	-- Carry the metadata over where the platform allows; a failure here
	-- does not undo the copy.
	if st.type ~= "lnk" then
		native.utimes(dest, st.atime, st.mtime)
		native.chmod(dest, st.modestr)
	end
	if native.lchown then
		native.lchown(dest, st.uid, st.gid)
	end
	return true
end

-- A rename that falls back to copy-then-remove across file systems.
local function move_with(copy, remove, src, dest)
	local ok, code, msg = native.rename(src, dest)
	if not ok and code == EXDEV then
		ok, code, msg = copy(src, dest)
		if ok then
			ok, code, msg = remove(src)
		end
	end
	if not ok then
		return nil, code, msg
	end
	return true
end

function M.move(src, dest)
	return move_with(M.copy, native.unlink, src, dest)
end

function M.mkdirr(path, mode)
	if native.stat(path, "type") == "dir" then
		return true
	end
	local ok, code, msg = native.mkdir(path, mode)
	if not ok and code == ENOENT then
		local parent = native.dirname(path)
		if parent ~= path then
			ok, code, msg = M.mkdirr(parent, mode)
			if ok then
				ok, code, msg = native.mkdir(path, mode)
			end
		end
	end
	if not ok then
		return nil, code, msg
	end
	return true
end

-- Walks the tree below `src` without following links to directories.
-- `pre` runs before a directory's entries, `post` after them; the walk
-- goes on after failures and reports the last one.
local function walk(src, dest, pre, post)
	local failed_code, failed_msg
	local function note(ok, code, msg)
		if not ok then
			failed_code, failed_msg = code, msg
		end
	end
	local function visit(s, d)
		local kind, code, msg = native.lstat(s, "type")
		if not kind then
			note(nil, code, msg)
			return
		end
		if pre then
			note(pre(s, d, kind))
		end
		if kind == "dir" then
			local iter
			iter, code, msg = native.dir(s)
			if not iter then
				note(nil, code, msg)
			else
				for name in iter do
					visit(s .. "/" .. name, d and d .. "/" .. name)
				end
			end
		end
		if post then
			note(post(s, d, kind))
		end
	end
	visit(src, dest)
	if failed_code then
		return nil, failed_code, failed_msg
	end
	return true
end

function M.copyr(src, dest)
	return walk(src, dest, function(s, d)
		return M.copy(s, d)
	end)
end

function M.remover(src)
	return walk(src, nil, nil, function(s, _, kind)
		if kind == "dir" then
			return native.rmdir(s)
		end
		return native.unlink(s)
	end)
end

function M.mover(src, dest)
	return move_with(M.copyr, M.remover, src, dest)
end

return M
