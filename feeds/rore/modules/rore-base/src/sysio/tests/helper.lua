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

function H.shell(cmd)
	local p = io.popen(cmd)
	local out = p:read("*a")
	p:close()
	return out
end

return H
