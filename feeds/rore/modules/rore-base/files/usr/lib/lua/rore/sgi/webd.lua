-- rore.sgi.webd: the gateway for a web server that runs the script in its
-- own process and offers webd.recv(n) and webd.send(text). This system's
-- webd runs /cgi-bin/rore as a CGI program instead; the module is here for
-- a host that loads it.

local http = require "rore.http"
local dispatcher = require "rore.dispatcher"

local tostring, tonumber, pairs = tostring, tonumber, pairs
local concat = table.concat

local M = {}

local variables = {
	"CONTENT_LENGTH", "CONTENT_TYPE", "REQUEST_METHOD", "REQUEST_URI", "PATH_INFO", "SCRIPT_NAME",
	"SERVER_PROTOCOL", "QUERY_STRING", "DOCUMENT_ROOT", "HTTPS", "REDIRECT_STATUS", "REMOTE_ADDR", "REMOTE_NAME",
	"REMOTE_PORT", "REMOTE_USER", "SERVER_ADDR", "SERVER_NAME", "SERVER_PORT",
}

-- env: the host's table, with `headers` (request header name to value).
function M.handle_request(env)
	local webd = _G.webd
	local renv = {}
	for _, name in pairs(variables) do
		renv[name] = env[name]
	end
	renv.SCRIPT_FILENAME = env.SCRIPT_NAME
	if renv.SCRIPT_NAME then
		renv.SCRIPT_NAME = renv.SCRIPT_NAME:gsub("/+$", "")
	end
	for k, v in pairs(env.headers or {}) do
		renv["HTTP_" .. tostring(k):upper():gsub("%-", "_")] = v
	end

	local len = tonumber(env.CONTENT_LENGTH) or 0
	local function recv()
		if len > 0 then
			local rlen, rbuf = webd.recv(4096)
			if rlen >= 0 then
				len = len - rlen
				return rbuf
			end
		end
		return nil
	end

	local function send(...)
		return webd.send(...)
	end

	local req = http.Request(renv, recv, function(chunk)
		if chunk then
			io.stderr:write(chunk)
		end
		return true
	end)

	local x = coroutine.create(dispatcher.httpdispatch)
	local hcache = {}
	local active = true

	while coroutine.status(x) ~= "dead" do
		local res, id, data1, data2 = coroutine.resume(x, req)
		if not res then
			send("Status: 500 Internal Server Error\r\n")
			send("Content-Type: text/plain\r\n\r\n")
			send(tostring(id) .. "\r\n")
			break
		end
		if active then
			if id == 1 then
				send("Status: " .. tostring(data1) .. " " .. tostring(data2) .. "\r\n")
			elseif id == 2 then
				hcache[data1] = data2
			elseif id == 3 then
				local out = {}
				for k, v in pairs(hcache) do
					out[#out + 1] = tostring(k) .. ": " .. tostring(v) .. "\r\n"
				end
				out[#out + 1] = "\r\n"
				send(concat(out))
			elseif id == 4 then
				send(tostring(data1 or ""))
			elseif id == 5 then
				active = false
			elseif id == 6 then
				-- The host has no descriptor to splice into: the file is
				-- sent through it, and left open.
				while data2 > 0 do
					local chunk = data1:read(data2 < 4096 and data2 or 4096)
					if not chunk or chunk == "" then
						break
					end
					data2 = data2 - #chunk
					send(chunk)
				end
			end
		end
	end
end

return M
