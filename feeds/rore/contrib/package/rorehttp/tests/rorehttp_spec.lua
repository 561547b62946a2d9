-- The rorehttp module as the web runtime loads and drives it.
local rorehttp = require "rorehttp"

local function count(...) return select("#", ...) end

local function recorder(names, answers)
	local log = {}
	local function callback(event, data, length)
		assert.are.equal(type(event), "number")
		assert.are.equal(type(length), "number")
		if data ~= nil then
			assert.are.equal(#data, length)
			log[#log + 1] = names[event] .. "(" .. data .. ")"
		else
			assert.are.equal(0, length)
			log[#log + 1] = names[event]
		end
		return answers and answers[names[event]] or false
	end
	return log, callback
end

local urlnames = { [0] = "TUPLE", "NAME", "VALUE", "EOF", "ERROR" }
local mpnames = { [0] = "BODY_BEGIN", "PART_INIT", "HEADER_NAME", "HEADER_VALUE", "PART_BEGIN",
	"PART_DATA", "PART_END", "BODY_END", "EOF", "ERROR" }

describe("rorehttp codecs", function()
	it("exposes the flags", function()
		assert.are.same({ 1, 2, 4, 1, 2, 4, 8 }, {
			rorehttp.ENCODE_FULL, rorehttp.ENCODE_IF_NEEDED, rorehttp.ENCODE_SPACE_PLUS,
			rorehttp.DECODE_STRICT, rorehttp.DECODE_IF_NEEDED, rorehttp.DECODE_KEEP_PLUS, rorehttp.DECODE_PLUS })
	end)

	it("encodes and decodes", function()
		local E, D = rorehttp, rorehttp
		local cases = {
			{ E.urlencode, "a b&c", E.ENCODE_FULL, "a%20b%26c" },
			{ E.urlencode, "a b&c", E.ENCODE_FULL + E.ENCODE_SPACE_PLUS, "a+b%26c" },
			{ E.urlencode, "abc", E.ENCODE_IF_NEEDED, nil },
			{ E.urlencode, "a/b c", nil, "a/b%20c" },
			{ E.urlencode, "", nil, "" },
			{ E.urlencode, "\0\255", nil, "%00%FF" },
			{ E.urlencode, 12, nil, "12" },
			{ D.urldecode, "%4g", nil, "%4g" },
			{ D.urldecode, "%4g", D.DECODE_STRICT, nil },
			{ D.urldecode, "a+b%20", nil, "a+b " },
			{ D.urldecode, "a+b%20", D.DECODE_KEEP_PLUS, "a+b " },
			{ D.urldecode, "a+b", D.DECODE_PLUS, "a b" },
			{ D.urldecode, "abc", D.DECODE_IF_NEEDED, nil },
			{ D.urldecode, "%00x", nil, "\0x" },
		}
		for _, c in ipairs(cases) do
			local n, r = count(c[1](c[2], c[3])), c[1](c[2], c[3])
			assert.are.equal(1, n)
			assert.are.equal(c[4], r, c[2])
		end
	end)

	it("returns no value for nil text", function()
		assert.are.equal(0, count(rorehttp.urlencode(nil)))
		assert.are.equal(0, count(rorehttp.urldecode(nil, 1)))
		assert.are.equal(0, count(rorehttp.header_attribute(nil, "x")))
		assert.are.equal(0, count(rorehttp.urlencode()))
	end)

	it("finds header attributes", function()
		local cases = {
			{ 'form-data; name="a\\"b"', "name", 'a"b' },
			{ "text/html", nil, "text/html" },
			{ "; x=1", nil, nil },
			{ "a/b/c", nil, nil },
			{ 'form-data; name=""; filename="f"', "name", "" },
			{ 'form-data; name=""; filename="f"', "FILENAME", "f" },
			{ 'form-data; filename="a%22b.txt"', "filename", 'a"b.txt' },
			{ "cookie; sys=1; sysauth=abc", "sysauth", "abc" },
			{ "cookie; a=1; b=x y; c=3", "a", "1" },
			{ "cookie; a=1; b=x y; c=3", "c", nil },
			{ "a; b=1", "c", nil },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(1, count(rorehttp.header_attribute(c[1], c[2])))
			assert.are.equal(c[3], rorehttp.header_attribute(c[1], c[2]), c[1])
		end
	end)
end)

describe("rorehttp.urlencoded_parser", function()
	it("collects pairs and drops the nameless ones", function()
		local log, cb = recorder(urlnames, { TUPLE = true })
		local p = rorehttp.urlencoded_parser(cb)
		assert.are.equal("rorehttp.urlencoded", debug.getregistry()["rorehttp.urlencoded"] and "rorehttp.urlencoded")
		assert.are.equal(getmetatable(p), debug.getregistry()["rorehttp.urlencoded"])
		assert.is_true(p:parse("a=1&&=2&b"))
		assert.is_true(p:parse())
		assert.are.same({ "TUPLE", "NAME(a)", "VALUE(1)", "TUPLE", "TUPLE", "TUPLE", "NAME(b)", "VALUE" }, log)
	end)

	it("exposes its event codes", function()
		local p = rorehttp.urlencoded_parser()
		assert.are.same({ 0, 1, 2, 3, 4 }, { p.TUPLE, p.NAME, p.VALUE, p.EOF, p.ERROR })
	end)

	it("streams pieces when the answer is false, and works without a callback", function()
		local log, cb = recorder(urlnames)
		local p = rorehttp.urlencoded_parser(cb)
		assert.is_true(p:parse("na"))
		assert.is_true(p:parse("me=va"))
		assert.is_true(p:parse("lue"))
		assert.is_true(p:parse(nil))
		assert.are.same({ "TUPLE", "NAME(na)", "NAME(me)", "VALUE(va)", "VALUE(lue)" }, log)
		local q = rorehttp.urlencoded_parser(nil, 2048)
		assert.is_true(q:parse("a=1"))
		assert.is_true(q:parse())
	end)

	it("ignores limits below 1024", function()
		for _, c in ipairs({ { 512, 4096, true }, { 512, 4097, false }, { 2000, 2000, true }, { 2000, 2001, false } }) do
			local log, cb = recorder(urlnames, { TUPLE = true })
			local p = rorehttp.urlencoded_parser(cb, c[1])
			local ok = p:parse("k=" .. string.rep("v", c[2])) and p:parse()
			assert.are.equal(c[3], ok, c[1] .. "/" .. c[2])
			if not ok then
				assert.truthy(log[#log]:find("^ERROR%(At reading tuple value, byte offset %d+, the value exceeds"))
			end
		end
	end)

	it("fails for good after an error", function()
		local errors = {}
		local p = rorehttp.urlencoded_parser(function(ev, data)
			if ev == 4 then errors[#errors + 1] = data end
			return true
		end)
		assert.is_true(p:parse("a=1"))
		assert.is_true(p:parse())
		assert.is_false(p:parse("junk"))
		assert.is_false(p:parse())
		assert.are.same({ "At end of body, byte offset 3, expected EOF, but got trailing junk",
			"At parser error state, byte offset 3, parser is in unrecoverable error state" }, errors)
	end)
end)

local body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n" ..
	"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n\0\r\r\n--\r\n" ..
	"--b--\r\n"

describe("rorehttp.multipart_parser", function()
	it("refuses missing and unusable boundaries", function()
		for _, ct in ipairs({ false, "text/plain; boundary=b", "multipart/form-data", "multipart/form-data; boundary=" }) do
			local p, err = rorehttp.multipart_parser(ct or nil, function() end)
			assert.is_nil(p)
			assert.are.equal("Invalid boundary value", err)
		end
	end)

	it("exposes its event codes", function()
		local p = rorehttp.multipart_parser("multipart/form-data; boundary=b")
		assert.are.same({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }, { p.BODY_BEGIN, p.PART_INIT, p.HEADER_NAME,
			p.HEADER_VALUE, p.PART_BEGIN, p.PART_DATA, p.PART_END, p.BODY_END, p.EOF, p.ERROR })
		assert.are.equal(getmetatable(p), debug.getregistry()["rorehttp.multipart"])
	end)

	it("parses a form the same way for every split point", function()
		local expected
		for cut = 0, #body do
			local log, cb = recorder(mpnames, { PART_INIT = true, PART_BEGIN = true })
			local p = rorehttp.multipart_parser("multipart/form-data; boundary=b", cb, 102400)
			assert.is_true(p:parse(body:sub(1, cut)))
			assert.is_true(p:parse(body:sub(cut + 1)))
			assert.is_true(p:parse())
			expected = expected or log
			assert.are.same(expected, log)
		end
		assert.are.same({ "BODY_BEGIN(b)", "PART_INIT", "HEADER_NAME(Content-Disposition)",
			'HEADER_VALUE(form-data; name="a")', "PART_BEGIN", "PART_DATA(value)", "PART_END", "PART_INIT",
			"HEADER_NAME(Content-Disposition)", 'HEADER_VALUE(form-data; name="f"; filename="x.bin")',
			"PART_BEGIN", "PART_DATA(\0\r\r\n--)", "PART_END", "BODY_END(b)", "EOF" }, expected)
	end)

	it("reports a body cut short", function()
		local log, cb = recorder(mpnames, { PART_INIT = true, PART_BEGIN = true })
		local p = rorehttp.multipart_parser("multipart/form-data; boundary=b", cb)
		assert.is_true(p:parse(body:sub(1, 52)))
		assert.is_false(p:parse())
		assert.are.equal("ERROR(At reading part data, byte offset 52, unexpected <EOF> in part data)", log[#log])
		assert.is_nil(log[#log - 1]:find("PART_DATA", 1, true))
		assert.is_false(p:parse("more"))
	end)

	it("reports preambles with the offending byte", function()
		local err
		local p = rorehttp.multipart_parser("multipart/form-data; boundary=b", function(ev, data)
			if ev == 9 then err = data end
		end)
		assert.is_false(p:parse("xyz--b\r\n"))
		assert.are.equal("At start of boundary, byte offset 0, expected '-' but got 'x'", err)
	end)

	it("raises the callback's error from parse, then refuses to go on", function()
		local p = rorehttp.multipart_parser("multipart/form-data; boundary=b", function(ev)
			if ev == 1 then error("handler failed") end
			return true
		end)
		local ok, err = pcall(p.parse, p, body)
		assert.is_false(ok)
		assert.truthy(tostring(err):find("handler failed", 1, true))
		assert.is_false(p:parse(body))
		-- Error objects other than strings come through unchanged.
		local marker = {}
		local q = rorehttp.urlencoded_parser(function() error(marker) end)
		local ok2, err2 = pcall(q.parse, q, "a=1")
		assert.is_false(ok2)
		assert.are.equal(marker, err2)
	end)

	it("refuses to be fed from its own callback", function()
		local p
		p = rorehttp.multipart_parser("multipart/form-data; boundary=b", function() p:parse("x") end)
		local ok, err = pcall(p.parse, p, body)
		assert.is_false(ok)
		assert.truthy(err:find("own callback", 1, true))
	end)

	it("runs inside coroutines, but its callback cannot yield", function()
		local log, cb = recorder(mpnames, { PART_INIT = true, PART_BEGIN = true })
		local p = rorehttp.multipart_parser("multipart/form-data; boundary=b", cb)
		local co = coroutine.wrap(function()
			for i = 1, #body, 7 do
				assert.is_true(p:parse(body:sub(i, i + 6)))
				coroutine.yield(i)
			end
			return p:parse()
		end)
		local r
		repeat r = co() until r == true
		assert.are.equal("EOF", log[#log])
		local q = rorehttp.multipart_parser("multipart/form-data; boundary=b", function() coroutine.yield() end)
		local ok, err = coroutine.resume(coroutine.create(function() return q:parse(body) end))
		assert.is_false(ok)
		assert.truthy(err:find("yield", 1, true))
	end)

	it("frees parsers with the garbage collector", function()
		for _ = 1, 2000 do
			local p = rorehttp.multipart_parser("multipart/form-data; boundary=b", function() return true end)
			p:parse(body:sub(1, 70))
		end
		collectgarbage()
		collectgarbage()
	end)
end)

-- Bodies curl and Python's email package made, with the parts Python's
-- email parser found in them (see oracles.py), parsed as the HTTP layer
-- does: headers and text values collected, file data streamed.
describe("rorehttp against curl and Python bodies", function()
	local dir
	setup(function()
		local h = io.popen("mktemp -d")
		dir = h:read("*l")
		h:close()
		local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")
		assert(os.execute("env -u LD_PRELOAD /usr/bin/python3 '" .. here .. "/oracles.py' bodies '" .. dir .. "'") == 0)
	end)
	teardown(function()
		if dir and dir:match("^/") then os.execute("rm -rf '" .. dir .. "'") end
	end)

	local function unhex(h)
		if h == "-" then return "" end
		return (h:gsub("..", function(x) return string.char(tonumber(x, 16)) end))
	end

	local function bodies()
		local list = {}
		for line in io.lines(dir .. "/manifest") do
			local kind, a, b, c = line:match("^(%S+) (%S+) (%S+) ?(%S*)$")
			if kind == "body" then
				local f = assert(io.open(dir .. "/" .. a .. ".body", "rb"))
				list[#list + 1] = { label = a, content_type = unhex(b), data = f:read("*a"), parts = {} }
				f:close()
			else
				list[#list].parts[#list[#list].parts + 1] = {
					name = unhex(a), filename = b ~= "-" and unhex(b:sub(2)) or nil, data = unhex(c) }
			end
		end
		return list
	end

	local function parse(content_type, data, block)
		local parts, part, header = {}, nil, nil
		local chunks = {}
		local p = assert(rorehttp.multipart_parser(content_type, function(ev, d)
			if ev == 1 then
				part, chunks = {}, {}
				return true
			elseif ev == 2 then
				header = d:lower()
			elseif ev == 3 and header == "content-disposition" and rorehttp.header_attribute(d) == "form-data" then
				part.name = rorehttp.header_attribute(d, "name")
				part.filename = rorehttp.header_attribute(d, "filename")
			elseif ev == 4 then
				return part.filename == nil
			elseif ev == 5 then
				chunks[#chunks + 1] = d
			elseif ev == 6 then
				part.data = table.concat(chunks)
				parts[#parts + 1] = part
			end
			return true
		end, 102400))
		for i = 1, #data, block do
			assert.is_true(p:parse(data:sub(i, i + block - 1)))
		end
		assert.is_true(p:parse())
		return parts
	end

	it("finds the same parts in 2048-byte blocks and in odd-sized ones", function()
		local list = bodies()
		assert.are.equal(4, #list)
		for _, b in ipairs(list) do
			for _, block in ipairs({ 2048, 1, 7, 4096, 65536 }) do
				if block > 1 or #b.data < 10000 then
					assert.are.same(b.parts, parse(b.content_type, b.data, block), b.label .. " in " .. block)
				end
			end
		end
	end)
end)
