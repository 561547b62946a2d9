-- tmpdir(tag, teardown): a fresh directory /tmp/<tag>.XXXXXX for one busted
-- spec file, removed when the file's tests end (call it at the file's top
-- level with busted's teardown).
return function(tag, teardown)
	assert(tag:match("^[%w%-]+$"), "tag: letters, digits and dashes")
	local p = assert(io.popen("mktemp -d /tmp/" .. tag .. ".XXXXXX"))
	local dir = p:read("*l")
	p:close()
	assert(dir and dir:match("^/tmp/" .. tag:gsub("%-", "%%-") .. "%.%w+$"), "mktemp failed")
	teardown(function()
		os.execute("rm -rf '" .. dir .. "'")
	end)
	return dir
end
