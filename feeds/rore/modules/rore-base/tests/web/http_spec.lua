-- rore.http: the request object, the body decoders and the response
-- primitives, driven the way the gateway drives them (inside a coroutine).

local http = require "rore.http"

-- A source handing out `body` in pieces of `size` bytes.
local function source(body, size)
	local pos = 1
	return function()
		if pos > #body then
			return nil
		end
		local chunk = body:sub(pos, pos + (size or 2048) - 1)
		pos = pos + #chunk
		return chunk
	end
end

local function request(env, body, size)
	return http.Request(env, source(body or "", size), function() return true end)
end

-- Runs f inside a coroutine as the dispatcher runs and returns the list
-- of yields ({code, a, b}).
local function response(req, f)
	local yields = {}
	local co = coroutine.create(function()
		http.context.request = req
		f()
	end)
	local res = { coroutine.resume(co) }
	while true do
		assert(res[1], res[2])
		if coroutine.status(co) == "dead" then
			break
		end
		yields[#yields + 1] = { res[2], res[3], res[4] }
		res = { coroutine.resume(co) }
	end
	return yields
end

local function multipart(parts, boundary)
	local out = {}
	for _, p in ipairs(parts) do
		out[#out + 1] = "--" .. boundary .. "\r\n" .. p[1] .. "\r\n\r\n" .. p[2] .. "\r\n"
	end
	out[#out + 1] = "--" .. boundary .. "--\r\n"
	return table.concat(out)
end

describe("rore.http request parameters", function()
	it("reads bodies in LTN12's blocks, loading LTN12 only for a body", function()
		assert.is_nil(package.loaded["rore.ltn12"])
		assert.are.equal(require("rore.ltn12").BLOCKSIZE, http.BLOCKSIZE)
	end)

	it("decodes the query string", function()
		local cases = {
			{ "a=1&a=2&b", { a = "2", b = "" } },
			{ "x=a+b", { x = "a+b" } },
			{ "n%20m=%3Cv%3E", { ["n m"] = "<v>" } },
			{ "", {} },
		}
		for _, c in ipairs(cases) do
			local r = request({ QUERY_STRING = c[1] })
			assert.are.same(c[2], r:formvalue(nil, true), c[1])
		end
	end)

	it("joins a query value and a URL-encoded body value into an array", function()
		local body = "a=2&x=a+b&e="
		local r = request({ QUERY_STRING = "a=1", REQUEST_METHOD = "POST", CONTENT_LENGTH = tostring(#body),
			CONTENT_TYPE = "application/x-www-form-urlencoded" }, body, 3)
		assert.are.same({ "1", "2" }, r:formvalue("a"))
		assert.are.equal("a b", r:formvalue("x"))
		assert.are.equal("", r:formvalue("e"))
		-- Only the body's values count as posted.
		assert.are.equal("2", r:postvalue("a"))
		assert.is_nil(r:postvalue("q"))
	end)

	it("bounds a URL-encoded body at 100 KiB, keeping the pairs before", function()
		for _, c in ipairs({ { 0, true }, { 1, false } }) do
			local filler = "z=" .. string.rep("v", 1000) .. "&"
			local head = "a=1&"
			local body = head .. string.rep(filler, 98)
			body = body .. "t=" .. string.rep("w", http.HTTP_MAX_CONTENT - #body - 2 + c[1])
			local env = { REQUEST_METHOD = "POST", CONTENT_LENGTH = tostring(#body),
				CONTENT_TYPE = "application/x-www-form-urlencoded" }
			local msg = { env = env, params = {} }
			local ok, err = http.urldecode_message_body(source(body), msg)
			assert.are.equal("1", msg.params.a)
			if c[2] then
				assert.is_true(ok)
				assert.are.equal(http.HTTP_MAX_CONTENT - #head - 98 * #filler - 2, #msg.params.t)
			else
				assert.is_nil(ok)
				assert.are.equal("Message body size exceeds maximum allowed length", err)
				assert.is_nil(msg.params.t)
			end
		end
	end)

	it("refuses a body longer than its Content-Length", function()
		local body = "a=1&b=2&c=3"
		local msg = { env = { CONTENT_LENGTH = "3", CONTENT_TYPE = "application/x-www-form-urlencoded" }, params = {} }
		local ok, err = http.urldecode_message_body(source(body, 4), msg)
		assert.is_nil(ok)
		assert.are.equal("Message body size exceeds Content-Length", err)
	end)

	it("reads no body without CONTENT_LENGTH on a GET", function()
		local read = false
		local r = http.Request({ REQUEST_METHOD = "GET" }, function() read = true end)
		assert.is_nil(r:content())
		assert.is_false(read)
	end)

	it("keeps a raw body up to the limit", function()
		local body = '{"a": [1, 2]}'
		local r = request({ REQUEST_METHOD = "POST", CONTENT_LENGTH = tostring(#body),
			CONTENT_TYPE = "application/json" }, body, 5)
		local text, n = r:content()
		assert.are.equal(body, text)
		assert.are.equal(#body, n)
		local big = string.rep("x", http.HTTP_MAX_CONTENT + 1)
		local msg = { env = { REQUEST_METHOD = "POST", CONTENT_LENGTH = tostring(#big) }, params = {} }
		local ok, err = http.parse_message_body(source(big), msg)
		assert.is_nil(ok)
		assert.are.equal("POST data exceeds maximum allowed length", err)
		assert.are.equal(http.HTTP_MAX_CONTENT - http.HTTP_MAX_CONTENT % 2048, msg.content_length)
	end)

	it("refuses a body over the limit set before login without reading it", function()
		local read = false
		local r = http.Request({ REQUEST_METHOD = "POST", CONTENT_LENGTH = "200000", QUERY_STRING = "q=1",
			CONTENT_TYPE = "application/x-www-form-urlencoded" }, function() read = true end,
			function() return true end)
		r.body_limit = http.HTTP_MAX_CONTENT
		assert.are.equal("1", r:formvalue("q"))
		assert.is_false(read)
	end)

	it("finds cookies, and none after a malformed one", function()
		local cases = {
			{ "sys=1; sysauth=abc", "sysauth", "abc" },
			{ "sys=1; sysauth=abc", "sys", "1" },
			{ "a=1; b=x y; sysauth=abc", "sysauth", nil },
			{ "a=1; b=x y; sysauth=abc", "a", "1" },
			{ "a=1; b=/; sysauth=abc", "sysauth", nil },
			{ nil, "sysauth", nil },
		}
		for _, c in ipairs(cases) do
			local r = request({ HTTP_COOKIE = c[1] })
			assert.are.equal(c[3], r:getcookie(c[2]), tostring(c[1]) .. " " .. c[2])
		end
	end)

	it("collects prefixed values", function()
		local r = request({ QUERY_STRING = "cfb.a=1&cfb.b=2&other=3&.x=4" })
		assert.are.same({ a = "1", b = "2" }, r:formvaluetable("cfb"))
		assert.are.same({ x = "4" }, r:formvaluetable())
	end)
end)

describe("rore.http multipart bodies", function()
	local boundary = "XyZ"
	local ctype = "multipart/form-data; boundary=" .. boundary

	local function mpart_request(parts, size)
		local body = multipart(parts, boundary)
		return request({ REQUEST_METHOD = "POST", CONTENT_LENGTH = tostring(#body), CONTENT_TYPE = ctype }, body,
			size), body
	end

	it("stores a file part in an unlinked file from a fixed name and replays it", function()
		local data = string.rep("0123456789", 300)
		local hostile = "../../etc/passwd\"x"
		local r = mpart_request({
			{ 'Content-Disposition: form-data; name="text"', "hello" },
			{ 'Content-Disposition: form-data; name="' .. hostile:gsub('"', '\\"') ..
				'"; filename="a.bin"\r\nContent-Type: application/octet-stream', data },
		}, 100)
		assert.are.equal("hello", r:formvalue("text"))
		local rec = r:formvalue(hostile)
		assert.are.equal("table", type(rec))
		assert.are.equal("a.bin", rec.file)
		assert.are.equal("a.bin", rec[1])
		assert.are.equal(hostile, rec.name)
		assert.are.equal("application/octet-stream", rec.headers["content-type"])
		assert.truthy(rec.fd)
		-- The file has no name left anywhere.
		assert.are.equal(0, rec.fd:stat("nlink"))
		local pieces, ends = {}, 0
		r:setfilehandler(function(field, chunk, eof)
			assert.are.equal(rec, field)
			if eof then
				ends = ends + 1
			else
				assert.is_true(#chunk <= 1024)
				pieces[#pieces + 1] = chunk
			end
		end)
		assert.are.equal(data, table.concat(pieces))
		assert.are.equal(1, ends)
		assert.is_nil(rec.fd)
	end)

	it("streams a file part to a handler set before the parse", function()
		local data = string.rep("abc", 2000)
		local r = mpart_request({ { 'Content-Disposition: form-data; name="f"; filename="x"', data } }, 333)
		local got, eofs = {}, 0
		r:setfilehandler(function(_, chunk, eof)
			if eof then
				eofs = eofs + 1
			else
				got[#got + 1] = chunk
			end
		end)
		local rec = r:formvalue("f")
		assert.are.equal(data, table.concat(got))
		assert.are.equal(1, eofs)
		assert.is_nil(rec.fd)
	end)

	it("gives an empty file input the empty string", function()
		local r = mpart_request({ { 'Content-Disposition: form-data; name="f"; filename=""', "" } })
		assert.are.equal("", r:formvalue("f"))
	end)

	it("stops at an oversized text field and keeps the fields before", function()
		local r = mpart_request({
			{ 'Content-Disposition: form-data; name="a"', "1" },
			{ 'Content-Disposition: form-data; name="big"', string.rep("x", http.HTTP_MAX_CONTENT + 1) },
			{ 'Content-Disposition: form-data; name="c"', "3" },
		})
		assert.are.equal("1", r:formvalue("a"))
		assert.is_nil(r:formvalue("big"))
		assert.is_nil(r:formvalue("c"))
	end)

	it("survives hostile bodies without raising, keeping the fields before the fault", function()
		local good = "--XyZ\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\n1\r\n"
		local cases = {
			good .. "--XyZ\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n--XyZ--\r\n",
			good .. "--XyZ\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n--XyZ--\r\n",
			good .. "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--\r\n",
			good .. "--XyZ\r\nContent-Disposition: form-data; name=\"unterminated\r\n\r\nv\r\n--XyZ--\r\n",
			good .. "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\ntruncated",
			good .. "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: multipart/mixed; " ..
				"boundary=in\r\n\r\n--in\r\n\r\nx\r\n--in--\r\n\r\n--XyZ--\r\n",
			good .. "--XyZ\r\n" .. string.rep("\0\255", 3000),
			good .. "--XyZ--\r\ntrailing junk",
		}
		for i, body in ipairs(cases) do
			local r = request({ REQUEST_METHOD = "POST", CONTENT_LENGTH = tostring(#body), CONTENT_TYPE = ctype },
				body, 7)
			local ok, v = pcall(r.formvalue, r, "ok")
			assert.is_true(ok, "case " .. i .. ": " .. tostring(v))
			assert.are.equal("1", v, "case " .. i)
		end
	end)

	it("refuses a content type without a boundary", function()
		local msg = { env = { CONTENT_TYPE = "multipart/form-data" }, params = {} }
		local ok, err = http.mimedecode_message_body(source("x"), msg)
		assert.is_nil(ok)
		assert.are.equal("Invalid boundary value", err)
	end)
end)

describe("rore.http responses", function()
	it("completes the header block on the first write, status first", function()
		local y = response(request({}), function()
			http.header("X-Test", "1")
			http.write("")
			http.write("body")
			http.close()
		end)
		assert.are.same({
			{ 2, "X-Test", "1" },
			{ 1, 200, "OK" },
			{ 2, "Content-Type", "text/html; charset=utf-8" },
			{ 2, "Cache-Control", "no-cache" },
			{ 2, "Expires", "0" },
			{ 2, "X-Frame-Options", "SAMEORIGIN" },
			{ 2, "X-XSS-Protection", "1; mode=block" },
			{ 2, "X-Content-Type-Options", "nosniff" },
			{ 3 },
			{ 4, "body" },
			{ 5 },
		}, y)
	end)

	it("sends nothing for an empty write and closes once", function()
		local y = response(request({}), function()
			http.write("")
			http.close()
			http.close()
		end)
		assert.are.same({ { 3 }, { 5 } }, y)
	end)

	it("substitutes XHTML for browsers that do not ask for it", function()
		for _, c in ipairs({ { nil, "text/html; charset=UTF-8" },
			{ "application/xhtml+xml,text/html", "application/xhtml+xml" } }) do
			local y = response(request({ HTTP_ACCEPT = c[1] }), function()
				http.prepare_content("application/xhtml+xml")
				http.prepare_content("text/plain")
			end)
			assert.are.same({ { 2, "Vary", "Accept" }, { 2, "Content-Type", c[2] } }, y)
		end
	end)

	it("redirects", function()
		local y = response(request({}), function()
			http.redirect("")
		end)
		assert.are.same({ { 1, 302, "Found" }, { 2, "Location", "/" }, { 3 }, { 5 } }, y)
	end)

	it("refuses header values and status texts with line breaks", function()
		for _, f in ipairs({
			function() http.header("Location", "/x\r\nSet-Cookie: a=b") end,
			function() http.header("X\nY", "1") end,
			function() http.status(200, "OK\r\n") end,
		}) do
			local co = coroutine.create(f)
			local ok, err = coroutine.resume(co)
			assert.is_false(ok)
			assert.truthy(err:find("holds a line break", 1, true))
		end
	end)

	it("builds query strings", function()
		assert.are.equal("?a=%26b", http.build_querystring({ a = "&b" }))
		local s = http.urlencode_params({ l = { "1", "x y" } })
		assert.are.equal("l=1&l=x%20y", s)
	end)
end)
