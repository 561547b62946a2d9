-- Runs the CGI gateway over a stand-in dispatcher: lua gateway_run.lua SCENARIO
local http = require "rore.http"
local sysio = require "sysio"

local scenarios = {}

function scenarios.page()
	http.header("X-A", "1")
	http.status(201, "Created")
	http.write("hello ")
	local body = http.content()
	http.write(body or "(none)")
end

function scenarios.raise()
	error("broken dispatcher", 0)
end

function scenarios.splice()
	local f = sysio.mkstemp("gateway-test")
	f:write("0123456789")
	f:seek(2, "set")
	http.prepare_content("text/plain")
	http.write("<")
	http.splice(f, 5)
	http.write(">")
end

function scenarios.after_close()
	http.write("one")
	http.close()
	http.write("two")
	io.stderr:write("resumed after close\n")
end

package.loaded["rore.dispatcher"] = {
	httpdispatch = function(request)
		http.context.request = request
		scenarios[arg[1]]()
		http.close()
	end,
}

require("rore.sgi.cgi").run()
