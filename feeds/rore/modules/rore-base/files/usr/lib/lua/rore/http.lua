-- rore.http: the request object (form values, cookies, uploads), the body
-- decoders and the response primitives of the web runtime.
--
-- Every response action is a coroutine yield that the gateway (rore.sgi.*)
-- turns into output: 1 status, 2 header, 3 end of headers, 4 body text,
-- 5 close, 6 copy an open file. Code that renders a page therefore never
-- touches the output stream itself.

local util = require "rore.util"
local rorehttp = require "rorehttp"
local sysio = require "sysio"

local type, tostring, tonumber, pairs, ipairs, error = type, tostring, tonumber, pairs, ipairs, error
local yield = coroutine.yield
local concat = table.concat

local M = {}

-- The limit of a URL-encoded body, of a raw body kept in memory and of
-- one collected multipart field.
M.HTTP_MAX_CONTENT = 1024 * 100
local HTTP_MAX_CONTENT = M.HTTP_MAX_CONTENT

-- Body reads are made in blocks of this size: LTN12's BLOCKSIZE (2048),
-- written out so that rore.ltn12 is loaded only for a request with a body.
M.BLOCKSIZE = 2048

-- Upload files are made from this fixed name (never from a field name):
-- /tmp/rore-upload.XXXXXX, unlinked at once.
M.UPLOAD_TEMPLATE = "rore-upload"

-- Per request: request, status, headers, eoh, closed.
M.context = util.threadlocal()
local context = M.context

M.urlencode = util.urlencode
M.urldecode = util.urldecode

-- Moves chunks one pump step at a time until the source ends (true) or a
-- step fails (nothing and the error); a sink answering nothing without an
-- error ends the transfer quietly.
local function pump_all(src, snk)
	local ok, err = require("rore.ltn12").pump.all(src, snk)
	if not ok and err then
		return nil, err
	end
	return true
end

-- Adds a value to a parameter table: a first value is a string, a second
-- makes an array of both, later ones are appended.
local function add_value(params, name, value)
	local cur = params[name]
	if cur == nil then
		params[name] = value
	elseif type(cur) == "string" or cur.headers then
		params[name] = { cur, value }
	else
		cur[#cur + 1] = value
	end
end

-- Body values also go to message.post, the table of values that came in
-- the body (credentials are taken only from there).
local function add_param(message, name, value)
	add_value(message.params, name, value)
	if message.post then
		add_value(message.post, name, value)
	end
end

local function content_length(env)
	return tonumber(env.CONTENT_LENGTH) or 0
end

-- "name=value&..." into tbl; names and values percent-decoded ("+" kept),
-- a later name replaces an earlier one, a name alone gets "".
function M.urldecode_params(url, tbl)
	local params = tbl or {}
	url = url or ""
	local q = url:match("%?([^?]*)$") or url
	local name
	local parser = rorehttp.urlencoded_parser(function(ev, data)
		if ev == 0 then
			name = nil
			return true
		elseif ev == 1 then
			name = util.urldecode(data)
		elseif ev == 2 and name then
			params[name] = data and util.urldecode(data) or ""
		end
		return true
	end, #q + 1)
	if parser then
		parser:parse(q)
		parser:parse()
	end
	return params
end

function M.urlencode_params(tbl)
	local out = {}
	for k, v in pairs(tbl) do
		if type(v) == "table" then
			for _, e in ipairs(v) do
				out[#out + 1] = util.urlencode(k) .. "=" .. util.urlencode(e)
			end
		else
			out[#out + 1] = util.urlencode(k) .. "=" .. util.urlencode(v)
		end
	end
	return concat(out, "&")
end

function M.build_querystring(q)
	local out = {}
	for k, v in pairs(q) do
		out[#out + 1] = util.urlencode(k) .. "=" .. util.urlencode(v)
	end
	return "?" .. concat(out, "&")
end

-- multipart/form-data: one record per part; file parts stream to the
-- handler or into an unlinked temporary file.
function M.mimedecode_message_body(src, msg, filecb)
	local params = msg.params
	local field, hname, errmsg, failed
	local parser, perr
	parser, perr = rorehttp.multipart_parser(msg.env.CONTENT_TYPE, function(ev, data, len)
		if failed then
			return true
		end
		if ev == 1 then -- PART_INIT
			field = { headers = {} }
			hname = nil
		elseif ev == 2 then -- HEADER_NAME
			hname = data and data:lower()
		elseif ev == 3 then -- HEADER_VALUE
			if hname then
				if hname == "content-disposition" and data and
					rorehttp.header_attribute(data) == "form-data" then
					field.name = rorehttp.header_attribute(data, "name")
					field.file = rorehttp.header_attribute(data, "filename")
					field[1] = field.file
				end
				field.headers[hname] = data or ""
			end
		elseif ev == 4 then -- PART_BEGIN: collect parts without a file name
			return not field.file
		elseif ev == 5 then -- PART_DATA
			if field.name and len > 0 then
				if field.file then
					if filecb then
						filecb(field, data, false)
					else
						if not field.fd then
							local fd, _, err = sysio.mkstemp(M.UPLOAD_TEMPLATE)
							if not fd then
								failed, errmsg = true, "Cannot store upload: " .. tostring(err)
								return true
							end
							field.fd = fd
						end
						local n, _, err = field.fd:write(data)
						if n ~= #data then
							failed, errmsg = true, "Cannot store upload: " .. tostring(err or "short write")
							return true
						end
					end
					if params[field.name] == nil then
						params[field.name] = field
					end
				else
					field.value = data
				end
			end
		elseif ev == 6 then -- PART_END
			if field.name then
				if field.file and params[field.name] ~= nil then
					if filecb then
						filecb(field, "", true)
					elseif field.fd then
						field.fd:seek(0, "set")
					end
				else
					add_param(msg, field.name, field.value or "")
				end
			end
		elseif ev == 9 then -- ERROR
			errmsg = data
		end
		return true
	end, HTTP_MAX_CONTENT)
	if not parser then
		return nil, perr
	end
	local limit = content_length(msg.env) + 2
	local total = 0
	return pump_all(src, function(chunk)
		if chunk then
			total = total + #chunk
			if total > limit then
				return nil, "Message body size exceeds Content-Length"
			end
		end
		local ok = parser:parse(chunk)
		if not ok or failed then
			return nil, errmsg or "Malformed multipart body"
		end
		return true
	end)
end

-- application/x-www-form-urlencoded, "+" read as a space.
function M.urldecode_message_body(src, msg)
	local name, errmsg
	local parser, perr = rorehttp.urlencoded_parser(function(ev, data)
		if ev == 0 then
			name = nil
		elseif ev == 1 then
			name = util.urldecode(data, true)
		elseif ev == 2 and name then
			add_param(msg, name, data and util.urldecode(data, true) or "")
		elseif ev == 4 then
			errmsg = data
		end
		return true
	end, HTTP_MAX_CONTENT)
	if not parser then
		return nil, perr
	end
	local limit = content_length(msg.env) + 2
	local total = 0
	return pump_all(src, function(chunk)
		local over
		if chunk then
			total = total + #chunk
			if total > limit then
				return nil, "Message body size exceeds Content-Length"
			end
			if total > HTTP_MAX_CONTENT then
				-- The pairs completed before the limit are kept.
				chunk = chunk:sub(1, #chunk - (total - HTTP_MAX_CONTENT))
				over = true
			end
		end
		if not parser:parse(chunk) then
			return nil, errmsg or "Malformed form data"
		end
		if over then
			return nil, "Message body size exceeds maximum allowed length"
		end
		return true
	end)
end

function M.parse_message_body(src, msg, filecb)
	local env = msg.env
	if not env.CONTENT_LENGTH and env.REQUEST_METHOD ~= "POST" then
		return false
	end
	local ctype = rorehttp.header_attribute(env.CONTENT_TYPE)
	ctype = ctype and ctype:lower()
	if ctype == "multipart/form-data" then
		return M.mimedecode_message_body(src, msg, filecb)
	elseif ctype == "application/x-www-form-urlencoded" then
		return M.urldecode_message_body(src, msg)
	end
	local sink
	if type(filecb) == "function" then
		local meta = { name = "raw", encoding = env.CONTENT_TYPE }
		sink = function(chunk)
			if chunk then
				return filecb(meta, chunk, false)
			end
			return filecb(meta, nil, true)
		end
	else
		local parts, length = {}, 0
		msg.content, msg.content_length = "", 0
		sink = function(chunk)
			if chunk then
				if length + #chunk > HTTP_MAX_CONTENT then
					msg.content = concat(parts)
					return nil, "POST data exceeds maximum allowed length"
				end
				parts[#parts + 1] = chunk
				length = length + #chunk
				msg.content_length = length
			else
				msg.content = concat(parts)
			end
			return true
		end
	end
	return pump_all(src, sink)
end

-- ---- the request object ---------------------------------------------------

local Request = util.class()
M.Request = Request

function Request.__init__(self, env, sourcein, sinkerr)
	self.input = sourcein
	self.error = sinkerr
	self.filehandler = nil
	self.message = {
		env = env,
		params = M.urldecode_params(env.QUERY_STRING or ""),
		post = {},
	}
	self.parsed_input = false
	-- Bytes of body accepted at all (nil: CONTENT_LENGTH alone). The
	-- dispatcher sets HTTP_MAX_CONTENT until the request is logged in.
	self.body_limit = nil
end

function Request.parse_input(self)
	if self.parsed_input then
		return
	end
	self.parsed_input = true
	local limit = self.body_limit
	if limit and content_length(self.message.env) > limit then
		if self.error then
			self.error("Request body of " .. content_length(self.message.env) ..
				" bytes refused: more than " .. limit .. " bytes before login\n")
		end
		return
	end
	M.parse_message_body(self.input, self.message, self.filehandler)
end

function Request.formvalue(self, name, noparse)
	if not noparse then
		self:parse_input()
	end
	if name then
		return self.message.params[name]
	end
	return self.message.params
end

-- A value that came in the request body (never from the query string).
function Request.postvalue(self, name)
	self:parse_input()
	return self.message.post[name]
end

function Request.formvaluetable(self, prefix)
	local vals = {}
	prefix = (prefix and prefix ~= "") and prefix .. "." or "."
	self:parse_input()
	for k, v in pairs(self.message.params) do
		if k:sub(1, #prefix) == prefix then
			vals[k:sub(#prefix + 1)] = tostring(v)
		end
	end
	return vals
end

function Request.content(self)
	self:parse_input()
	return self.message.content, self.message.content_length
end

function Request.getcookie(self, name)
	return rorehttp.header_attribute("cookie; " .. (self:getenv("HTTP_COOKIE") or ""), name)
end

function Request.getenv(self, name)
	if name then
		return self.message.env[name]
	end
	return self.message.env
end

function Request.setfilehandler(self, callback)
	self.filehandler = callback
	if not self.parsed_input or type(callback) ~= "function" then
		return
	end
	-- Replay the uploads that went to temporary files.
	for _, field in pairs(self.message.params) do
		if type(field) == "table" and field.fd then
			local fd = field.fd
			repeat
				local chunk = fd:read(1024)
				local eof = not chunk or chunk == ""
				callback(field, chunk, eof)
			until eof
			fd:close()
			field.fd = nil
		end
	end
end

-- ---- module functions on the current request -------------------------------

local function request()
	return context.request
end

-- The request's methods, as functions of the module on the current request.
for _, name in ipairs({"formvalue", "postvalue", "formvaluetable", "content", "getcookie", "getenv",
		"setfilehandler"}) do
	M[name] = function(...)
		local r = request()
		return r[name](r, ...)
	end
end

function M.source()
	return request().input
end

-- A header line must stay one line.
local function check_line(what, text)
	if text:find("[\r\n]") then
		error(what .. " holds a line break: " .. ("%q"):format(text), 3)
	end
end

function M.status(code, message)
	code = code or 200
	message = message or "OK"
	check_line("Status text", tostring(message))
	context.status = code
	yield(1, code, message)
end

function M.header(key, value)
	key, value = tostring(key), tostring(value)
	check_line("Header name", key)
	check_line("Header value", value)
	local headers = context.headers
	if not headers then
		headers = {}
		context.headers = headers
	end
	headers[key:lower()] = value
	yield(2, key, value)
end

local function sent(name)
	local headers = context.headers
	return headers and headers[name] ~= nil
end

function M.prepare_content(mime)
	if sent("content-type") then
		return
	end
	if mime == "application/xhtml+xml" then
		local accept = M.getenv("HTTP_ACCEPT")
		if not accept or not accept:find("application/xhtml+xml", 1, true) then
			mime = "text/html; charset=UTF-8"
		end
		M.header("Vary", "Accept")
	end
	M.header("Content-Type", mime)
end

local function end_headers()
	if not context.status then
		M.status()
	end
	if not sent("content-type") then
		M.header("Content-Type", "text/html; charset=utf-8")
	end
	if not sent("cache-control") then
		M.header("Cache-Control", "no-cache")
		M.header("Expires", "0")
	end
	if not sent("x-frame-options") then
		M.header("X-Frame-Options", "SAMEORIGIN")
	end
	if not sent("x-xss-protection") then
		M.header("X-XSS-Protection", "1; mode=block")
	end
	if not sent("x-content-type-options") then
		M.header("X-Content-Type-Options", "nosniff")
	end
	context.eoh = true
	yield(3)
end

-- Usable as an LTN12 sink.
function M.write(content, src_err)
	if content == nil then
		if src_err then
			error(src_err)
		end
		M.close()
		return true
	end
	if type(content) ~= "string" then
		content = tostring(content)
	end
	if #content == 0 then
		return true
	end
	if not context.eoh then
		end_headers()
	end
	yield(4, content)
	return true
end

function M.close()
	if not context.eoh then
		context.eoh = true
		yield(3)
	end
	if not context.closed then
		context.closed = true
		yield(5)
	end
end

function M.splice(fd, size)
	yield(6, fd, size)
end

function M.redirect(url)
	if url == nil or url == "" then
		url = "/"
	end
	M.status(302, "Found")
	M.header("Location", url)
	M.close()
end

function M.write_json(x)
	util.serialize_json(x, M.write)
end

return M
