-- rore.webtest: call targets of the web runtime's device test.
local http = require "rore.http"
local fs = require "sysio.fs"
local jsonc = require "rore.jsonc"

local M = {}

-- Reports the upload records of the request as JSON, and what of them
-- exists under /tmp.
function M.upload()
	local out = { fields = {}, tmp = {} }
	for name, v in pairs(http.formvalue()) do
		if type(v) == "table" and v.headers then
			local rec = { name = v.name, file = v.file, size = v.fd and v.fd:stat("size"), nlink = v.fd and v.fd:stat("nlink") }
			if v.fd then
				rec.path = fs.readlink("/proc/self/fd/" .. v.fd:fileno())
				rec.data = v.fd:read(64)
			end
			out.fields[name] = rec
		else
			out.fields[name] = v
		end
	end
	for entry in fs.dir("/tmp") do
		out.tmp[#out.tmp + 1] = entry
	end
	http.prepare_content("application/json")
	http.write(jsonc.stringify(out))
end

-- Fails once the page has begun, naming its arguments.
function M.boom(...)
	require("rore.template").render("header")
	error("failed on " .. table.concat({ ... }, "/"))
end

function M.whoami()
	local sysio = require "sysio"
	http.prepare_content("text/plain")
	http.write(sysio.getuid() .. "\n")
end

return M
