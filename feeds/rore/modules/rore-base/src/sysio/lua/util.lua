-- Buffered helpers for sysio file and socket objects: whole-buffer reads
-- and writes, line and block sources, sinks and descriptor-to-descriptor
-- copies. Loading this module adds the methods to every file and socket.

local sysio = require "sysio"

local type, tostring, error = type, tostring, error
local concat = table.concat
local getregistry = debug.getregistry

local BUFSIZE = sysio.const.buffersize
local ZIOBLKSIZE = 65536

local registry = getregistry()
local file_methods = registry["sysio.file"].__index
local socket_methods = registry["sysio.socket"].__index

local M = {}

-- Methods shared by files and sockets (they both know read and write).
local methods = {}

function methods.is_file(self)
	return getmetatable(self) == registry["sysio.file"]
end

function methods.is_socket(self)
	return getmetatable(self) == registry["sysio.socket"]
end

function methods.is_tls_socket()
	return false
end

-- Reads until end of data or `length` bytes (all data without a length).
function methods.readall(self, length)
	local parts, got = {}, 0
	while not length or got < length do
		local want = BUFSIZE
		if length and length - got < want then
			want = length - got
		end
		local chunk, code, msg = self:read(want)
		if not chunk then
			return chunk, code, msg, concat(parts)
		end
		if #chunk == 0 then
			break
		end
		parts[#parts + 1] = chunk
		got = got + #chunk
	end
	return concat(parts)
end
methods.recvall = methods.readall

-- Writes until everything is out.
function methods.writeall(self, data)
	data = tostring(data)
	local total, size = 0, #data
	while total < size do
		local n, code, msg = self:write(data, total)
		if not n then
			return n, code, msg, total
		end
		total = total + n
	end
	return total
end
methods.sendall = methods.writeall

-- One line per call, without its LF or CRLF. The last line of the data is
-- only handed out by a flush: call the iterator with a true value (a
-- string becomes the new buffer content).
function methods.linesource(self, limit)
	limit = limit or BUFSIZE
	local pending = ""
	return function(flush)
		if flush then
			local rest = pending
			pending = type(flush) == "string" and flush or ""
			return rest
		end
		while true do
			local lf = pending:find("\n", 1, true)
			if lf then
				local line = pending:sub(1, lf - 1)
				pending = pending:sub(lf + 1)
				if line:sub(-1) == "\r" then
					line = line:sub(1, -2)
				end
				if #line > limit then
					return nil, 0
				end
				return line
			end
			-- Room for a full line and its CRLF, and not a byte more.
			local room = limit + 2 - #pending
			if room <= 0 then
				return nil, 0
			end
			local chunk, code, msg = self:read(room < BUFSIZE and room or BUFSIZE)
			if not chunk then
				return nil, code, msg
			end
			if #chunk == 0 then
				return nil
			end
			pending = pending .. chunk
		end
	end
end

-- An LTN12 source of blocks of at most `bs` bytes, `limit` bytes in all.
function methods.blocksource(self, bs, limit)
	bs = bs or BUFSIZE
	return function()
		local want = bs
		if limit then
			if limit <= 0 then
				return nil
			end
			if limit < want then
				want = limit
			end
		end
		local chunk, code, msg = self:read(want)
		if not chunk then
			return nil, code, msg
		end
		if #chunk == 0 then
			return nil
		end
		if limit then
			limit = limit - #chunk
		end
		return chunk
	end
end

-- An LTN12 sink; at the end of data, with `close` set, the object is shut
-- down (sockets) and closed.
function methods.sink(self, close)
	return function(chunk, src_err)
		if not chunk then
			if not src_err and close then
				if methods.is_socket(self) then
					self:shutdown()
				end
				self:close()
			end
			return true
		end
		if #chunk == 0 then
			return true
		end
		local n, code, msg = methods.writeall(self, chunk)
		if not n then
			return nil, code, msg
		end
		return true
	end
end

-- Pumps blocks into `dest`; the byte count, or nil, code, message, count.
function methods.copy(self, dest, size)
	local source = methods.blocksource(self, nil, size)
	local sink = methods.sink(dest)
	local total = 0
	while true do
		local chunk, code, msg = source()
		if not chunk then
			if code then
				sink(nil, code)
				return nil, code, msg, total
			end
			sink(nil)
			return total
		end
		local ok, wcode, wmsg = sink(chunk)
		if not ok then
			return nil, wcode, wmsg, total
		end
		total = total + #chunk
	end
end

local function kind(obj)
	if methods.is_socket(obj) then
		return "sock"
	end
	local t = obj:stat("type")
	return t
end

local EINVAL, ENOSYS = sysio.const.EINVAL, sysio.const.ENOSYS

-- Zero-copy variant of copy: sendfile from a regular file to a socket,
-- splice when one side is a pipe; plain copy when neither applies or the
-- kernel refuses the first transfer.
function methods.copyz(self, dest, size)
	local src_kind, dest_kind = kind(self), kind(dest)
	local transfer
	if src_kind == "reg" and dest_kind == "sock" then
		transfer = function(n) return sysio.sendfile(dest, self, n) end
	elseif src_kind == "fifo" or dest_kind == "fifo" then
		local flags = sysio.splice_flags("move", "more")
		transfer = function(n) return sysio.splice(self, dest, n, flags) end
	else
		return methods.copy(self, dest, size)
	end
	local total = 0
	while not size or total < size do
		local want = ZIOBLKSIZE
		if size and size - total < want then
			want = size - total
		end
		local n, code, msg = transfer(want)
		if not n then
			if total == 0 and (code == ENOSYS or code == EINVAL) then
				return methods.copy(self, dest, size)
			end
			return nil, code, msg, total
		end
		if n == 0 then
			break
		end
		total = total + n
	end
	return total
end

for name, fn in pairs(methods) do
	file_methods[name] = fn
	socket_methods[name] = fn
	M[name] = fn
end

-- Collects every value an iterator yields into `t` (a new table unless a
-- table is given: glob's match count may come along as the second value).
function M.consume(iter, t)
	if type(t) ~= "table" then
		t = {}
	end
	if type(iter) ~= "function" then
		error("iterator expected", 2)
	end
	for value in iter do
		t[#t + 1] = value
	end
	return t
end

return M
