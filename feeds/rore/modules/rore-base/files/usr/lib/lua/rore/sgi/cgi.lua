-- rore.sgi.cgi: the CGI gateway. Runs the dispatcher in a coroutine and
-- turns its yields into CGI output (see rore.http).

local sysio = require "sysio"
require "sysio.util"
local http = require "rore.http"
local dispatcher = require "rore.dispatcher"

local io, tostring, tonumber = io, tostring, tonumber
local concat = table.concat

local M = {}

-- A source of at most `limit` bytes of the handle, in blocks of 2048.
local function limitsource(handle, limit)
	limit = limit or 0
	local BLOCKSIZE = http.BLOCKSIZE
	return function()
		if limit < 1 then
			handle:close()
			return nil
		end
		local n = (limit > BLOCKSIZE) and BLOCKSIZE or limit
		limit = limit - n
		local chunk = handle:read(n)
		if not chunk then
			handle:close()
		end
		return chunk
	end
end

local function stderr_sink(chunk, err)
	if chunk then
		io.stderr:write(chunk)
		return true
	end
	return nil, err
end

function M.run()
	local env = sysio.getenv()
	local r = http.Request(env, limitsource(io.stdin, tonumber(env.CONTENT_LENGTH)), stderr_sink)
	local x = coroutine.create(dispatcher.httpdispatch)
	local out = io.stdout
	out:setvbuf("full")
	local hcache = {}
	local active = true

	while coroutine.status(x) ~= "dead" do
		local res, id, data1, data2 = coroutine.resume(x, r)

		if not res then
			out:write("Status: 500 Internal Server Error\n")
			out:write("Content-Type: text/plain\n\n")
			out:write(tostring(id), "\n")
			out:flush()
			break
		end

		if active then
			if id == 1 then
				out:write("Status: " .. tostring(data1) .. " " .. tostring(data2) .. "\r\n")
			elseif id == 2 then
				hcache[#hcache + 1] = tostring(data1) .. ": " .. tostring(data2) .. "\r\n"
			elseif id == 3 then
				hcache[#hcache + 1] = "\r\n"
				out:write((concat(hcache)))
				hcache = {}
			elseif id == 4 then
				out:write(tostring(data1 or ""))
			elseif id == 5 then
				out:flush()
				out:close()
				active = false
			elseif id == 6 then
				out:flush()
				data1:copyz(sysio.stdout, data2)
				data1:close()
			end
		end
	end
end

return M
