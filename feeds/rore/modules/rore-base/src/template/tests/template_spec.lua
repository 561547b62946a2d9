-- The compiler, the escapes and the hash as Lua code sees them, without a
-- catalog.
local parser = require "rore.template.parser"

local function run(f)
	local out = {}
	setfenv(f, {
		write = function(s) out[#out + 1] = s end,
		include = function(name) out[#out + 1] = "[" .. name .. "]" end,
		tostring = tostring,
		items = { "a", "b" },
		ipairs = ipairs,
		title = "T&<x>",
	})
	f()
	return table.concat(out)
end

local function tmpfile(bytes)
	local path = os.tmpname()
	local f = assert(io.open(path, "wb"))
	f:write(bytes)
	f:close()
	return path
end

describe("rore.template.parser.parse_string", function()
	-- template, rendered output
	local cases = {
		{ "<%# any text %>", "" },
		{ "a <%- x = 1 -%> b", "ab" },
		{ "<ul>\n<% for _, i in ipairs(items) do -%>\n  <li><%= i %></li>\n<% end -%>\n</ul>",
			"<ul>\n<li>a</li>\n<li>b</li>\n</ul>" },
		{ "<%= title %>", "T&<x>" },
		{ "<%= nothing %>|", "|" },
		{ "<%:Save%>", "Save" },
		{ "<%:Save|Menu%>", "Save|Menu" },
		{ "<%:Tom & Jerry%>", "Tom &#38; Jerry" },
		{ "<%_Tom & Jerry%>", "Tom & Jerry" },
		{ "<%:Say \"hi\"%> <%_Say \"hi\"%>", "Say &#34;hi&#34; Say \"hi\"" },
		{ "<%+themes/bootstrap/header%>x", "[themes/bootstrap/header]x" },
		{ "back\\slash \"q\" 'a'\n", "back\\slash \"q\" 'a'\n" },
		{ "<% if true then %>yes<% else %>no<% end %>", "yes" },
	}
	for _, c in ipairs(cases) do
		it(string.format("renders %q", c[1]), function()
			local f, _, msg = parser.parse_string(c[1])
			assert(f, msg)
			assert.are.equal(c[2], run(f))
		end)
	end

	-- template, line, message
	local errors = {
		{ "a\nb\n<% x", 2, "Syntax error in [string]:2: '%>' expected before end of file" },
		{ "<%= 1 %>\n<%", 1, "Syntax error in [string]:1: '%>' expected before end of file" },
		{ "one\ntwo\n<% x y %>", 3, "Syntax error in [string]:3: '=' expected near 'y'" },
		{ "<% a = 1\nb = 2\nc d %>", 3, "Syntax error in [string]:3: '=' expected near 'd'" },
		{ "<% s = '%>' %>", 1, "Syntax error in [string]:1: unexpected symbol near '>'" },
		{ "x\ry", 1, "Syntax error in [string]:1: unfinished string near '\"x'" },
	}
	for _, c in ipairs(errors) do
		it(string.format("reports %q", c[1]), function()
			local f, line, msg = parser.parse_string(c[1])
			assert.is_nil(f)
			assert.are.equal(c[2], line)
			assert.are.equal(c[3], msg)
		end)
	end
end)

describe("rore.template.parser.parse", function()
	it("compiles a file and names it in errors", function()
		local good = tmpfile("<h1><%:Status%></h1>\n<%= title %>")
		local f = assert(parser.parse(good))
		assert.are.equal("<h1>Status</h1>\nT&<x>", run(f))
		local bad = tmpfile("\n\n<% if %>")
		local g, line, msg = parser.parse(bad)
		assert.is_nil(g)
		assert.are.equal(3, line)
		assert.matches("^Syntax error in " .. bad:gsub("%p", "%%%0") .. ":3: ", msg)
		os.remove(good)
		os.remove(bad)
	end)

	it("gives the system error for a missing or empty file", function()
		assert.are.same({ nil, 2, "No such file or directory" }, { parser.parse("/nonexistent/x.htm") })
		local empty = tmpfile("")
		assert.are.same({ nil, 22, "Invalid argument" }, { parser.parse(empty) })
		os.remove(empty)
	end)

	it("is also known as template.parser", function()
		assert.are.equal(parser, require "template.parser")
	end)
end)

describe("rore.template.parser escapes", function()
	-- function, input, output
	local cases = {
		{ "pcdata", "a<b>'&", "a&#60;b&#62;&#39;&#38;" },
		{ "pcdata", '"', "&#34;" },
		{ "pcdata", "\192\128", "?" },
		{ "pcdata", "\228\184\173", "\228\184\173" },
		{ "pcdata", "\t\n\r\1\127x", "\t\n\rx" },
		{ "pcdata", "\237\160\128", "?" },
		{ "pcdata", "\239\191\190", "?" },
		{ "pcdata", "\248\136\128\128\128", "?" },
		{ "pcdata", "\228\184", "?" },
		{ "utf8", "a\0b", "a?b" },
		{ "utf8", "\128x", "?x" },
		{ "utf8", "\224\159\128", "?" },
		{ "utf8", "\240\144\128\128", "\240\144\128\128" },
		{ "utf8", "\240\143\128\128", "?" },
		{ "utf8", "\195\169\195", "\195\169?" },
		{ "utf8", "<&>", "<&>" },
		{ "striptags", "  <b>bold</b>   text", "bold text" },
		{ "striptags", "a<br/>b", "a b" },
		{ "striptags", "a < b", "a &#60; b" },
		{ "striptags", "x<b", "x&#60;b" },
		{ "striptags", "x<bc", "x" .. "bc" },
		{ "striptags", "\"q\" & 'a'", "&#34;q&#34; &#38; &#39;a&#39;" },
		{ "striptags", "a\t\tb\n\nc", "a\tb\nc" },
	}
	for _, c in ipairs(cases) do
		it(string.format("%s(%q)", c[1], c[2]), function()
			assert.are.equal(c[3], parser[c[1]](c[2]))
		end)
	end
end)

describe("rore.template.parser without a catalog", function()
	it("says so", function()
		assert.are.same({ nil, "no catalog loaded" }, { parser.translate("Save") })
		assert.are.same({ nil, "no catalog loaded" }, { parser.ntranslate(1, "a", "b") })
		assert.is_false(parser.change_catalog("de"))
		assert.is_false(parser.load_catalog("de"))
	end)

	it("hashes raw bytes into a signed 32-bit id", function()
		assert.are.equal(0, parser.hash(""))
		assert.are.equal(0xd2be198a - 2 ^ 32, parser.hash("abc"))
		assert.are_not.equal(parser.hash("Save"), parser.hash(" Save"))
	end)
end)
