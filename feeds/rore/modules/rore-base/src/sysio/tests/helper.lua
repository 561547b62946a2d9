-- Shared by the sysio specs: a private temporary directory per spec file
-- and a few shell-free file helpers that do not go through the module
-- under test.
local H = {}

function H.tempdir()
	local p = io.popen("mktemp -d /tmp/sysio-test.XXXXXX")
	local dir = p:read("*l")
	p:close()
	assert(dir and dir:match("^/tmp/sysio%-test%.%w+$"), "mktemp failed")
	return dir
end

function H.rmtree(dir)
	assert(dir:match("^/tmp/sysio%-test%.%w+$"), "refusing to remove " .. tostring(dir))
	os.execute("rm -rf '" .. dir .. "'")
end

function H.write(path, data)
	local f = assert(io.open(path, "wb"))
	f:write(data)
	f:close()
end

function H.read(path)
	local f = io.open(path, "rb")
	if not f then
		return nil
	end
	local d = f:read("*a")
	f:close()
	return d
end

-- Random bytes from a seeded generator (the seed is printed on failure).
function H.random_bytes(n)
	local t = {}
	for i = 1, n do
		t[i] = string.char(math.random(0, 255))
	end
	return table.concat(t)
end

-- The C library's values of errno and signal names: from the target
-- compiler's definitions when the suite runs on another CPU
-- (VANE_TARGET_CC, set by tests/lib/run-busted), else from Python's errno
-- and signal modules.
function H.c_constants(names)
	local values = {}
	local cc = os.getenv("VANE_TARGET_CC")
	if cc then
		local defs = {}
		local out = H.shell(cc .. " -E -dM -include errno.h -include signal.h -x c /dev/null")
		for name, value in out:gmatch("#define ([%w_]+) ([^\n]+)") do defs[name] = value end
		for _, n in ipairs(names) do
			local v = defs[n]
			while v and not tonumber(v) and defs[v] do v = defs[v] end
			values[n] = tonumber(v)
		end
		return values
	end
	local out = H.shell("/usr/bin/python3 -c 'import errno, signal, sys\n"
		.. "for n in sys.argv[1:]: print(getattr(errno, n, None) or int(getattr(signal, n)))' "
		.. table.concat(names, " "))
	local i = 0
	for line in out:gmatch("[^\n]+") do
		i = i + 1
		values[names[i]] = tonumber(line)
	end
	return values
end

function H.shell(cmd)
	local p = io.popen(cmd)
	local out = p:read("*a")
	p:close()
	return out
end

return H
