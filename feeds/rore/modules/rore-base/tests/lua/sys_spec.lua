-- rore.sys on the build host: DUIDs, running programs, the process list,
-- init scripts and commands whose outside arguments look like options.
local sys = require "rore.sys"
local util = require "rore.util"
local fs = require "rore.fs"

local dir = require("tmpdir")("rore-sys", teardown)

describe("rore.sys.net.duid_to_mac", function()
	-- DUID, MAC
	local cases = {
		{ "000300010a0b0c0d0e0f", "0A:0B:0C:0D:0E:0F" },
		{ "00010001aabbccdd001122334455", "00:11:22:33:44:55" },
		{ "a0b1c2d3e4f5", "A0:B1:C2:D3:E4:F5" },
		{ "00020001aabbccdd001122334455", nil },
		{ "000300020a0b0c0d0e0f", nil },
		{ "00030001zz0b0c0d0e0f", nil },
		{ "0a0b0c0d0e", nil },
		{ 12, nil },
	}
	for _, c in ipairs(cases) do
		it("maps " .. tostring(c[1]), function()
			assert.are.equal(c[2], sys.net.duid_to_mac(c[1]))
		end)
	end
end)

describe("rore.sys.process.exec", function()
	it("collects the streams and the exit code", function()
		local r = sys.process.exec({ "/bin/sh", "-c", "echo out; echo err >&2; exit 3" }, true, true)
		assert.are.equal(3, r.code)
		assert.are.equal("out\n", r.stdout)
		assert.are.equal("err\n", r.stderr)
		assert.is_true(r.pid > 0)
	end)

	it("hands chunks to callbacks and runs in / with no input", function()
		local chunks = {}
		local r = sys.process.exec({ "/bin/sh", "-c", "pwd; cat; head -c 10000 /dev/zero | tr '\\0' x" },
			function(c) chunks[#chunks + 1] = c end)
		assert.are.equal(0, r.code)
		assert.is_nil(r.stdout)
		assert.is_nil(r.stderr)
		local all = table.concat(chunks)
		assert.are.equal("/\n" .. ("x"):rep(10000), all)
		for _, c in ipairs(chunks) do
			assert.is_true(#c <= 4096)
		end
	end)

	it("leaves out streams without data and ends with 255 when it cannot execute", function()
		local r = sys.process.exec({ "/bin/true" }, true, true)
		assert.are.equal(0, r.code)
		assert.is_nil(r.stdout)
		r = sys.process.exec({ "/no/such/program" }, true, true)
		assert.are.equal(255, r.code)
	end)

	it("leaves the program no descriptor of the caller but /dev/null", function()
		local keep = assert(io.open("/dev/zero"))
		local r = sys.process.exec({ "/bin/sh", "-c",
			"for f in /proc/$$/fd/*; do n=${f##*/}; [ $n -gt 2 ] && readlink $f; done; true" }, true)
		keep:close()
		assert.are.equal(0, r.code)
		local n = 0
		for line in r.stdout:gmatch("[^\n]+") do
			n = n + 1
			assert.are.equal("/dev/null", line)
		end
		assert.is_true(n >= 1) -- at least the /dev/zero opened above
	end)

	it("passes arguments unchanged, without a shell", function()
		local r = sys.process.exec({ "/usr/bin/printf", "%s|", "-n", "$(id)", "a b" }, true)
		assert.are.equal("-n|$(id)|a b|", r.stdout)
	end)

	it("does not wait when asked not to", function()
		local r = sys.process.exec({ "/bin/sh", "-c", "exit 4" }, nil, nil, true)
		assert.are.equal(-1, r.code)
		local _, how, code = require("sysio").waitpid(r.pid)
		assert.are.equal("exited", how)
		assert.are.equal(4, code)
	end)
end)

describe("rore.sys", function()
	it("lists processes from top", function()
		-- A process of known pid and command (outside a sanitizer's preload,
		-- which makes sizes that top writes as terabytes).
		local pid = tonumber(util.exec("env -u LD_PRELOAD sleep 30 >/dev/null 2>&1 & echo $!"))
		local procs = sys.process.list()
		require("sysio").kill(pid, 15)
		local p = procs[pid]
		assert.is_table(p)
		assert.are.equal("sleep 30", p.COMMAND)
		assert.are.equal(tostring(pid), p.PID)
		assert.matches("^[RSDZTW]", p.STAT)
		assert.matches("^%d+m?$", p.VSZ)
		assert.matches("%%$", p["%CPU"])
		assert.matches("%%$", p["%MEM"])
		for _, q in pairs(procs) do
			assert.is_nil(q.COMMAND:match("^/bin/busybox top %-bn1"))
		end
	end)

	it("knows the process, the host and fresh random ids", function()
		assert.are.equal(require("sysio").getuid(), sys.process.info("uid"))
		assert.is_number(sys.process.info().gid)
		assert.are.equal(util.exec("uname -n"):gsub("\n", ""), sys.hostname())
		assert.matches("^%x+$", sys.uniqueid(16))
		assert.are.equal(32, #sys.uniqueid(16))
		assert.are_not.equal(sys.uniqueid(8), sys.uniqueid(8))
		assert.is_true(sys.uptime() > 0)
		assert.are.equal(3, sys.call("exit 3"))
		assert.are.equal("x", sys.getenv("RORE_SYS_SPEC") or "x")
	end)

	it("lists interfaces once each", function()
		local seen = {}
		for _, name in ipairs(sys.net.devices()) do
			assert.is_nil(seen[name])
			seen[name] = true
		end
		assert.is_true(seen.lo)
	end)

	it("never passes a URL or target that looks like an option to wget", function()
		-- A stand-in wget first on PATH records its arguments (no network).
		fs.mkdir(dir .. "/bin")
		fs.writefile(dir .. "/bin/wget", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " .. dir .. "/wget.args\necho fetched\n")
		fs.chmod(dir .. "/bin/wget", 755)
		local sysio = require "sysio"
		local path = sysio.getenv("PATH")
		sysio.setenv("PATH", dir .. "/bin:" .. path)
		local out = sys.httpget("--version")
		local stream = sys.httpget("-x", true)
		local streamed = stream:read("*a")
		stream:close()
		local status = sys.httpget("--output-document=/etc/passwd", nil, "-O/tmp/x")
		sysio.setenv("PATH", path)
		assert.are.equal("fetched\n", out)
		assert.are.equal("fetched\n", streamed)
		assert.are.equal(0, status)
		assert.are.equal("-qO-\n--\n--version\n" .. "-qO-\n--\n-x\n" ..
			"-qO\n-O/tmp/x\n--\n--output-document=/etc/passwd\n", fs.readfile(dir .. "/wget.args"))
	end)

	it("runs init scripts by their last path component only", function()
		local saved = sys.init.dir
		sys.init.dir = dir .. "/init.d/"
		fs.mkdir(sys.init.dir)
		-- as on the device: the script names its interpreter rc.common,
		-- which sources it and runs the action's function
		fs.writefile(dir .. "/rc.common", '. "$1"; "$2"\n')
		local script = "#!/bin/sh " .. dir .. "/rc.common\nSTART=42\n" ..
			"enabled() { return 0; }\nstart() { echo started > " .. dir .. "/log; }\n"
		fs.writefile(sys.init.dir .. "svc", script)
		fs.chmod(sys.init.dir .. "svc", 755)
		assert.are.same({ "svc" }, sys.init.names())
		assert.are.equal(42, sys.init.index("svc"))
		assert.are.equal(42, sys.init.index("../../svc"))
		assert.is_nil(sys.init.index("missing"))
		assert.is_true(sys.init.enabled("svc"))
		assert.is_true(sys.init.start("/x/svc"))
		assert.are.equal("started\n", fs.readfile(dir .. "/log"))
		assert.is_false(sys.init.stop("svc"))
		assert.is_false(sys.init.start("missing"))
		assert.is_false(sys.init.start(".."))
		sys.init.dir = saved
	end)

	it("checks passwords only against accounts with a hash", function()
		assert.is_false(sys.user.checkpasswd("no-such-account-here", "x"))
		assert.is_nil((sys.user.getpasswd("no-such-account-here")))
		assert.are.equal("root", sys.user.getuser(0).name)
	end)

	it("falls back to the interface name for a name the network model does not know", function()
		-- a system with no configuration and no interfaces on the bus
		local cbus = util.cbus
		util.cbus = function() return nil, 4, "NOT_FOUND" end
		local ok, info = pcall(sys.wifi.getwlinfo, "wlan9")
		util.cbus = cbus
		assert.is_true(ok, info)
		assert.are.same({ ifname = "wlan9" }, info)
	end)
end)
