-- rore.template: templates from the view directory, the cache, the order
-- names resolve in, yields from inside a template and the error texts.
local template = require "rore.template"
local util = require "rore.util"

local dir = require("tmpdir")("rore-view", teardown)
template.viewdir = dir

local function put(name, text)
	util.exec("mkdir -p " .. util.shellquote(dir .. "/" .. name:match("^(.-)[^/]*$")))
	local f = assert(io.open(dir .. "/" .. name .. ".htm", "w"))
	f:write(text)
	f:close()
end

-- A view namespace as the dispatcher gives it: write collects the output,
-- include renders another template.
local out
local function viewns(extra)
	local ns = {
		write = function(s) out[#out + 1] = s end,
		include = function(name) template.Template(name):render(getfenv(2)) end,
	}
	for k, v in pairs(extra or {}) do
		ns[k] = v
	end
	return ns
end

local function render(name, scope)
	out = {}
	template.render(name, setmetatable(scope or {}, { __index = _G }))
	return table.concat(out)
end

describe("rore.template", function()
	before_each(function()
		template.context.viewns = viewns({ title = "NS", hidden = false })
	end)

	it("renders files with includes, from the view namespace and the scope", function()
		put("page", "<h1><%=title%></h1><%+part%>")
		put("part", "<p><%=pcdata(x)%>|<%=hidden%></p>")
		local got = render("page", { x = "<b>", hidden = "scope", pcdata = require("rore.xml").pcdata })
		assert.are.equal("<h1>NS</h1><p>&#60;b&#62;|scope</p>", got)
	end)

	it("resolves the template's own names first", function()
		put("own", "<% title = 'own' %><%=title%>")
		assert.are.equal("own", render("own"))
		-- every render starts with a fresh environment
		put("fresh", "<%=title%>")
		assert.are.equal("NS", render("fresh"))
	end)

	it("takes the caller's environment as scope by default", function()
		local f = setfenv(function() template.render_string("<%=who%>") end, setmetatable({ who = "caller" },
			{ __index = _G }))
		out = {}
		f()
		assert.are.equal("caller", table.concat(out))
	end)

	it("caches compiled files by name", function()
		put("cached", "one")
		local a = template.Template("cached")
		put("cached", "two")
		local b = template.Template("cached")
		assert.are.equal(a.template, b.template)
		assert.are.equal("one", render("cached"))
		assert.are.equal("[string]", template.Template(nil, "x").name)
	end)

	it("lets the page yield from inside a template", function()
		put("yields", "a<%=v%>b")
		template.context.viewns = nil
		local co = coroutine.wrap(function()
			template.context.viewns = { write = coroutine.yield, v = "-" }
			template.render("yields", _G)
			return "end"
		end)
		local got = {}
		for _ = 1, 4 do got[#got + 1] = co() end
		assert.are.same({ "a", "-", "b", "end" }, got)
	end)

	it("reports load and run-time errors", function()
		assert.has_error(function() template.Template("missing") end,
			"Failed to load template 'missing'.\nError while parsing template '" .. dir ..
			"/missing.htm':\nNo such file or directory")
		put("broken", "a\n<% if %>")
		local ok, err = pcall(template.Template, "broken")
		assert.is_false(ok)
		assert.matches("^Failed to load template 'broken'%.\nError while parsing template '.-/broken%.htm':\n" ..
			"Syntax error in .-/broken%.htm:2: ", err)
		put("unterminated", "a\nb <%= x")
		ok, err = pcall(template.Template, "unterminated")
		assert.is_false(ok)
		assert.matches("'%%>' expected before end of file$", err)
		put("fails", "<% error('bad', 0) %>")
		ok, err = pcall(render, "fails")
		assert.is_false(ok)
		assert.are.equal("Failed to execute template 'fails'.\nA runtime error occurred: bad", err)
		ok, err = pcall(function() template.render_string("<% error({}) %>", _G) end)
		assert.is_false(ok)
		assert.matches("^Failed to execute template '%[string%]'%.\nA runtime error occurred: table:", err)
	end)
end)
