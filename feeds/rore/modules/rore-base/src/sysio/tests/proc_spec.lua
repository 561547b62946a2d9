-- Processes, signals, the environment, syslog and the user databases.
local sysio = require "sysio"
local H = dofile("tests/helper.lua")

local C = sysio.const
local PY = "/usr/bin/python3"

-- Runs fn in a child whose standard output and error go into a pipe;
-- returns how it ended, the code and what it wrote.
local function in_child(fn)
	local r, w = sysio.pipe()
	local pid = assert(sysio.fork())
	if pid == 0 then
		r:close()
		sysio.dup(w, sysio.stdout)
		sysio.dup(w, sysio.stderr)
		local ok, code = pcall(fn)
		io.stdout:flush()
		os.exit(ok and (code or 0) or 99)
	end
	w:close()
	local out = {}
	repeat
		local chunk = r:read(8192)
		out[#out + 1] = chunk or ""
	until not chunk or chunk == ""
	r:close()
	local _, how, code = sysio.waitpid(pid)
	return how, code, table.concat(out)
end

describe("sysio processes", function()
	it("forks, executes and reaps a child", function()
		local pid = sysio.fork()
		if pid == 0 then
			sysio.exec("/bin/sh", "-c", "exit 7")
			os.exit(98)
		end
		local wpid, how, code = sysio.waitpid(pid)
		assert.equals(pid, wpid)
		assert.equals("exited", how)
		assert.equals(7, code)
	end)

	it("passes argv[0] as the given path", function()
		local how, code, out = in_child(function()
			sysio.exec("/bin/sh", "-c", 'echo "$0"')
		end)
		assert.equals("exited", how)
		assert.equals(0, code)
		assert.equals("/bin/sh\n", out)
		how, code, out = in_child(function()
			sysio.exec("/bin/sh", "-c", 'echo "$0|$1"', "first", 2)
		end)
		assert.equals("exited", how)
		assert.equals(0, code)
		assert.equals("first|2\n", out)
	end)

	it("searches PATH with execp", function()
		local how, code = in_child(function() sysio.execp("sh", "-c", "exit 3") end)
		assert.equals("exited", how)
		assert.equals(3, code)
	end)

	it("builds the environment of exece from a table", function()
		local how, code, out = in_child(function()
			sysio.exece("/bin/sh", {"-c", 'echo "$FOO/$N/${HOME:-unset}"'}, {FOO = "bar", N = 5})
		end)
		assert.equals("exited", how)
		assert.equals(0, code)
		assert.equals("bar/5/unset\n", out)
	end)

	it("returns the failure triple when a program cannot run", function()
		local ok, code, msg = sysio.exec("/nonexistent/program")
		assert.is_nil(ok)
		assert.equals(C.ENOENT, code)
		assert.is_string(msg)
		ok, code = sysio.exece("/bin/sh\0x", {})
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
	end)

	local bad = {
		{function() sysio.exece("/bin/true", {"a", 5}) end, "invalid argument"},
		{function() sysio.exece("/bin/true", {}, {[1] = "x"}) end, "invalid environment"},
		{function() sysio.exece("/bin/true", {}, {X = true}) end, "invalid environment"},
		{function() sysio.waitpid(-1, "forever") end, "supported values: nohang, untraced, continued"},
		{function() sysio.signal(C.SIGUSR1, "catch") end, "supported values: ign, dfl"},
		{function() sysio.syslog("loud", "x") end, "supported values: emerg, alert, crit, err, warning, notice, info, debug"},
		{function() sysio.setlogmask("loud") end, "supported values: emerg, alert, crit, err, warning, notice, info, debug"},
		{function() sysio.openlog("x", "fast") end, "supported values: cons, nowait, pid, perror, ndelay, odelay"},
		{function() sysio.getpw({}) end, "supported values: <username>, <uid>"},
		{function() sysio.getgr(true) end, "supported values: <groupname>, <gid>"},
		{function() sysio.getsp(0) end, "supported values: <username>"},
		{function() sysio.umask("rwx") end, "supported values: [0-7]?[0-7][0-7][0-7]"},
	}
	for i, c in ipairs(bad) do
		it("raises the documented message, case " .. i, function()
			assert.error_matches(c[1], c[2], 1, true)
		end)
	end

	it("follows a child through stop, continue and a signal", function()
		local pid = sysio.fork()
		if pid == 0 then
			sysio.nanosleep(30, 0)
			os.exit(0)
		end
		assert.is_false(sysio.waitpid(pid, "nohang"))
		assert.is_true(sysio.kill(pid, C.SIGSTOP))
		local wpid, how, sig = sysio.waitpid(pid, "untraced")
		assert.equals(pid, wpid)
		assert.equals("stopped", how)
		assert.equals(C.SIGSTOP, sig)
		assert.is_true(sysio.kill(pid, C.SIGCONT))
		wpid, how = sysio.waitpid(pid, "continued")
		assert.equals(pid, wpid)
		assert.equals("continued", how)
		assert.is_true(sysio.kill(pid, C.SIGTERM))
		wpid, how, sig = sysio.wait(pid)
		assert.equals(pid, wpid)
		assert.equals("signaled", how)
		assert.equals(C.SIGTERM, sig)
		local none, code = sysio.waitpid(pid)
		assert.is_nil(none)
		assert.equals(C.ECHILD, code)
		local ok, kcode = sysio.kill(pid, 0)
		assert.is_nil(ok)
		assert.equals(C.ESRCH, kcode)
	end)

	it("ignores and restores signals", function()
		local how, code = in_child(function()
			assert(sysio.signal(C.SIGUSR1, "ignore"))
			sysio.kill(sysio.getpid(), C.SIGUSR1)
			assert(sysio.signal(C.SIGUSR1, "dfl"))
			sysio.kill(sysio.getpid(), C.SIGUSR1)
			sysio.nanosleep(1, 0)
			return 5
		end)
		assert.equals("signaled", how)
		assert.equals(C.SIGUSR1, code)
	end)

	it("ignores SIGPIPE once loaded", function()
		local r, w = sysio.pipe()
		r:close()
		local n, code = w:write("x")
		assert.is_nil(n)
		assert.equals(C.EPIPE, code)
		w:close()
	end)

	it("knows its process and user ids", function()
		assert.equals(tonumber(H.shell("echo $PPID")), sysio.getpid())
		assert.equals(tonumber(H.shell("id -u")), sysio.getuid())
		assert.equals(tonumber(H.shell("id -g")), sysio.getgid())
		assert.is_number(sysio.getppid())
	end)

	it("changes user and group in a child", function()
		local nobody = sysio.getpw("nobody")
		local how, code, out = in_child(function()
			assert(sysio.setgid(nobody.gid))
			assert(sysio.setuid("nobody"))
			io.write(sysio.getuid(), " ", sysio.getgid())
			local ok, err = sysio.setuid(0)
			io.write(" ", tostring(ok), " ", err)
		end)
		assert.equals("exited", how)
		assert.equals(0, code)
		assert.equals(("%d %d nil %d"):format(nobody.uid, nobody.gid, C.EPERM), out)
		local ok, err = sysio.setuid("no-such-user-here")
		assert.is_nil(ok)
		assert.equals(C.EINVAL, err)
	end)

	it("starts a session and lowers its priority in a child", function()
		local how, code, out = in_child(function()
			io.write(sysio.setsid() == sysio.getpid() and "sid " or "nosid ")
			io.write(sysio.nice(5))
		end)
		assert.equals("exited", how)
		assert.equals(0, code)
		assert.equals("sid 5", out)
	end)

	it("reports times, uname and sysinfo", function()
		local t = sysio.times()
		for _, k in ipairs({"utime", "stime", "cutime", "cstime"}) do
			assert.is_number(t[k])
		end
		local u = sysio.uname()
		assert.equals(H.shell("uname -s"):gsub("\n", ""), u.sysname)
		assert.equals(H.shell("uname -r"):gsub("\n", ""), u.release)
		-- (under user-mode emulation the shell's uname is the host's)
		assert.equals(os.getenv("VANE_TARGET_MACHINE") or H.shell("uname -m"):gsub("\n", ""), u.machine)
		assert.is_string(u.nodename)
		assert.is_string(u.version)
		local si = sysio.sysinfo()
		assert.is_true(si.uptime > 0)
		assert.equals(3, #si.loads)
		assert.is_true(si.procs > 0)
		-- (qemu-user cuts the host's byte counts to 32 bits: the emulated
		-- board's test checks this one)
		if not os.getenv("VANE_USER_EMULATION") then
			assert.is_true(si.totalram > si.freeram)
		end
		for _, k in ipairs({"sharedram", "bufferram", "totalswap", "freeswap", "totalhigh", "freehigh", "mem_unit"}) do
			assert.is_number(si[k])
		end
		-- The load figures are the kernel's fixed-point values scaled down.
		local proc = H.read("/proc/loadavg")
		assert.is_true(math.abs(si.loads[1] - tonumber(proc:match("^(%S+)"))) < 1)
	end)

	it("changes the working directory", function()
		local dir = H.tempdir()
		local old = sysio.getcwd()
		assert.is_true(sysio.chdir(dir))
		assert.equals(dir, sysio.getcwd())
		assert.is_true(sysio.chdir(old))
		H.rmtree(dir)
		local ok, code = sysio.chdir(dir)
		assert.is_nil(ok)
		assert.equals(C.ENOENT, code)
	end)

	it("sets and reads the umask in both notations", function()
		local old = sysio.umask("027")
		local dec, str = sysio.umask(22)
		assert.equals(27, dec)
		assert.equals("----w-rwx", str)
		dec, str = sysio.umask()
		assert.equals(22, dec)
		assert.equals("----w--w-", str)
		sysio.umask(old)
	end)

	it("reads and changes the environment", function()
		assert.is_true(sysio.setenv("SYSIO_TEST_VAR", "v1"))
		assert.equals("v1", sysio.getenv("SYSIO_TEST_VAR"))
		assert.equals("v1", sysio.getenv().SYSIO_TEST_VAR)
		assert.equals(os.getenv("PATH"), sysio.getenv().PATH)
		assert.is_true(sysio.putenv("SYSIO_TEST_VAR", nil))
		assert.is_nil(sysio.getenv("SYSIO_TEST_VAR"))
		assert.is_nil(sysio.getenv().SYSIO_TEST_VAR)
		local ok, code = sysio.setenv("A=B", "x")
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
		ok, code = sysio.setenv("SYSIO_NUL", "a\0b")
		assert.is_nil(ok)
		assert.equals(C.EINVAL, code)
	end)

	it("logs through syslog without treating the message as a format", function()
		local how, code, out = in_child(function()
			sysio.openlog("sysio-test", "perror", "ndelay")
			sysio.setlogmask("info")
			sysio.syslog("info", "100%s %d done")
			sysio.syslog("debug", "masked out")
			sysio.closelog()
		end)
		assert.equals("exited", how)
		assert.equals(0, code)
		assert.matches("sysio%-test: 100%%s %%d done", out)
		assert.is_nil(out:find("masked out", 1, true))
	end)
end)

describe("sysio users and passwords", function()
	local function getent(db, key)
		local line = H.shell(("getent %s %s"):format(db, key)):gsub("\n$", "")
		local f = {}
		for field in (line .. ":"):gmatch("([^:]*):") do f[#f + 1] = field end
		return f
	end

	for _, name in ipairs({"root", "nobody"}) do
		it("reads the password entry of " .. name, function()
			local f = getent("passwd", name)
			local pw = assert(sysio.getpw(name))
			assert.same({name = f[1], passwd = f[2], uid = tonumber(f[3]), gid = tonumber(f[4]),
			             gecos = f[5], dir = f[6], shell = f[7]}, pw)
			assert.same(pw, sysio.getpw(pw.uid))
		end)
	end

	it("lists all password and group entries", function()
		local names = {}
		for _, e in ipairs(sysio.getpw()) do names[e.name] = true end
		assert.is_true(names.root and names.nobody)
		local groups = {}
		for _, g in ipairs(sysio.getgr()) do groups[g.name] = g end
		assert.equals(0, groups.root.gid)
		assert.is_nil(sysio.getpw("no-such-user-here"))
		assert.is_nil(sysio.getgr(987654))
	end)

	it("reads group entries with their members", function()
		local f = getent("group", "root")
		local g = assert(sysio.getgr("root"))
		assert.equals(f[1], g.name)
		assert.equals(tonumber(f[3]), g.gid)
		local members = {}
		for m in f[4]:gmatch("[^,]+") do members[#members + 1] = m end
		assert.same(members, g.mem)
		assert.same(g, sysio.getgr(0))
	end)

	it("reads the shadow entry of root", function()
		local sp = sysio.getsp("root")
		if not sp then
			pending("shadow file not readable")
			return
		end
		assert.equals("root", sp.namp)
		for _, k in ipairs({"lstchg", "min", "max", "warn", "inact", "expire", "flag"}) do
			assert.is_number(sp[k])
		end
		assert.is_string(sp.pwdp)
		assert.is_table(sysio.getsp())
	end)

	it("hashes passwords like the system's crypt", function()
		local cases = {{"hello", "$1$abc$"}, {"", "$1$"}, {"pass word", "$1$"}, {"x", "$6$saltsalt$"}, {"pw", "ab"}}
		for _, c in ipairs(cases) do
			local expect = H.shell(("%s -W ignore -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], sys.argv[2]))' '%s' '%s'")
				:format(PY, c[1], c[2])):gsub("\n$", "")
			assert.equals(expect, sysio.crypt(c[1], c[2]))
		end
		assert.is_nil(sysio.crypt("x", "!!"))
	end)
end)
