-- The legacy forms' datatype expressions and validators: the shared table
-- of server and browser answers, Python ipaddress over generated address
-- texts, the compiler's structure and errors, and the file-system checks.
local cfb = require "rore.cfb"
local dt = require "rore.cfb.datatypes"
local json = require "rore.jsonc"

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."

local function read(path)
	local f = assert(io.open(path))
	local s = f:read("*a")
	f:close()
	return s
end

describe("datatype expressions", function()
	it("give the server's answer of every row of the shared table", function()
		local t = json.parse(read(here .. "/datatypes.json"))
		local bad = {}
		for _, row in ipairs(t.rows) do
			local got = cfb.verify_datatype(row[1], row[2])
			if got ~= row[3] then
				bad[#bad + 1] = ("%s %q: got %s"):format(row[1], row[2], tostring(got))
			end
		end
		assert.are.same({}, bad)
		assert.is_true(#t.rows > 150)
	end)

	it("agree with Python ipaddress on generated address texts", function()
		local p = assert(io.popen("/usr/bin/python3 " .. here .. "/../js/address_oracle.py"))
		local cases = json.parse(p:read("*a"))
		p:close()
		assert.is_true(#cases > 600)
		local bad = {}
		local function check(name, s, want)
			if cfb.verify_datatype(name, s) ~= want then
				bad[#bad + 1] = name .. " " .. s
			end
		end
		for _, c in ipairs(cases) do
			local s = c.s
			if s ~= "" and not s:find("%%") then
				if not s:find("/") then
					check("ip4addr", s, c.ip4 ~= json.null and c.ip4 ~= nil)
					check("ip6addr", s, c.ip6 ~= json.null and c.ip6 ~= nil)
				end
				check("cidr4", s, c.cidr4)
				check("cidr6", s, c.cidr6)
			end
		end
		assert.are.same({}, bad)
	end)

	it("compile to a flat list of functions, argument lists and literals", function()
		local c = cfb.compile_datatype("and(cfgname,maxlength(11))")
		assert.are.equal(dt["and"], c[1])
		assert.are.same({ dt.cfgname, {}, dt.maxlength, { 11 } }, c[2])
		c = cfb.compile_datatype([[or("ignore", 'a b', 5, range(0,255))]])
		assert.are.same({ "ignore", "a b", 5, dt.range, { 0, 255 } }, c[2])
		-- a backslash makes the next character ordinary
		c = cfb.compile_datatype([[or("a\,b",'x\(y')]])
		assert.are.same({ "a,b", "x(y" }, c[2])
		assert.is_true(cfb.verify_datatype([[or("a\,b",port)]], "a,b"))
		-- further top-level items are ignored
		assert.is_true(cfb.verify_datatype("port,cfgname", "80"))
		assert.is_false(cfb.verify_datatype("port,cfgname", "lan"))
		-- an absent or empty expression accepts everything
		assert.is_true(cfb.verify_datatype(nil, "x"))
		assert.is_true(cfb.verify_datatype("", "x"))
		-- a number never equals the submitted text
		assert.is_false(cfb.verify_datatype("or(5)", "5"))
	end)

	it("raise the datatype errors for malformed expressions", function()
		local cases = {
			{ "portx", 'Datatype error, bad token "portx"' },
			{ "or(port, foo bar)", 'Datatype error, bad token "foo bar"' },
			{ "5(1)", "Datatype error, argument list follows non-function" },
			{ "(1)", "Datatype error, argument list follows non-function" },
			{ "range(1,", 'Datatype error, bad token "range(1,"' },
			{ "'ignore'", "Datatype error, not a function expression" },
			{ "7", "Datatype error, not a function expression" },
		}
		for _, c in ipairs(cases) do
			local ok, err = pcall(cfb.verify_datatype, c[1], "x")
			assert.is_false(ok, c[1])
			assert.are.equal(c[2], err)
		end
	end)

	it("compile each expression once per process", function()
		local calls = 0
		local real = cfb.compile_datatype
		cfb.compile_datatype = function(...)
			calls = calls + 1
			return real(...)
		end
		cfb.verify_datatype("and(uinteger,max(9))", "3")
		local first = calls
		for _ = 1, 5 do
			cfb.verify_datatype("and(uinteger,max(9))", "3")
		end
		cfb.compile_datatype = real
		assert.is_true(first > 0)
		assert.are.equal(first, calls)
	end)

	it("never raise for odd values", function()
		for name, fn in pairs(dt) do
			if type(fn) == "function" then
				for _, v in ipairs { "", "\0", ("x"):rep(300), "0x", "!" } do
					assert.has_no.errors(function() fn(v) end, name)
				end
				assert.has_no.errors(function() fn(nil) end, name)
			end
		end
	end)
end)

describe("file-system validators", function()
	local dir
	before_each(function()
		dir = os.tmpname()
		os.remove(dir)
		assert(os.execute("mkdir " .. dir .. " && mkdir " .. dir .. "/d && touch " .. dir .. "/f && " ..
			"ln -s f " .. dir .. "/lf && ln -s d " .. dir .. "/ld && ln -s loop " .. dir .. "/loop && " ..
			"ln -s nowhere " .. dir .. "/dangling && mkfifo " .. dir .. "/p") == 0)
	end)
	after_each(function()
		os.execute("rm -rf " .. dir)
	end)
	it("follow links to the object and stop on loops", function()
		local t = {
			{ "d", true, false, false }, { "f", false, true, false }, { "lf", false, true, false },
			{ "ld", true, false, false }, { "loop", false, false, false }, { "dangling", false, false, false },
			{ "p", false, false, false }, { "missing", false, false, false },
		}
		for _, c in ipairs(t) do
			local p = dir .. "/" .. c[1]
			assert.are.equal(c[2], dt.directory(p), "directory " .. c[1])
			assert.are.equal(c[3], dt.file(p), "file " .. c[1])
			assert.are.equal(c[4], dt.device(p), "device " .. c[1])
		end
		assert.is_true(dt.device("/dev/null"))
		assert.is_true(cfb.verify_datatype("file", dir .. "/lf"))
	end)
end)
