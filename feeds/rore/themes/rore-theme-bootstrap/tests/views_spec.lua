-- The page templates as shipped in the staging root: each compiles through
-- the native template compiler, and each text in a translation tag has a
-- German translation (the catalog built from po/de/base.po).
local parser = require "rore.template.parser"

local root = assert(os.getenv("VANE_ROOT"), "VANE_ROOT")
local viewdir = root .. "/usr/lib/lua/rore/view"

local function templates()
	local list = {}
	local p = assert(io.popen("cd '" .. viewdir .. "' && find -L . -name '*.htm' | sort"))
	for line in p:lines() do
		list[#list + 1] = line:sub(3)
	end
	p:close()
	return list
end

local function read(path)
	local f = assert(io.open(path))
	local s = f:read("*a")
	f:close()
	return s
end

describe("page templates", function()
	local names = templates()

	it("are all there", function()
		local have = {}
		for _, n in ipairs(names) do
			have[n] = true
		end
		for _, n in ipairs({ "header.htm", "footer.htm", "view.htm", "sysauth.htm", "csrftoken.htm",
			"empty_node_placeholder.htm", "error404.htm", "error500.htm", "indexer.htm", "admin_status/index.htm",
			"themes/bootstrap/header.htm", "themes/bootstrap/footer.htm", "themes/bootstrap/sysauth.htm",
			"themes/bootstrap-dark/header.htm", "themes/bootstrap-light/sysauth.htm" }) do
			assert.is_true(have[n], n)
		end
	end)

	it("compile", function()
		for _, n in ipairs(names) do
			local fn, line, msg = parser.parse(viewdir .. "/" .. n)
			assert.is_function(fn, n .. ": " .. tostring(line) .. " " .. tostring(msg))
		end
	end)

	it("have every translated text in the German catalog", function()
		assert.is_true(parser.load_catalog("de", root .. "/usr/lib/lua/rore/i18n"))
		assert.is_true(parser.change_catalog("de"))
		local missing = {}
		for _, n in ipairs(names) do
			for text in read(viewdir .. "/" .. n):gmatch("<%%%-?%s*[:_](.-)%-?%%>") do
				local msg, ctx = text:match("^(.-[^\\])|(.*)$")
				if not parser.translate(msg or text, ctx) then
					missing[#missing + 1] = n .. ": " .. text
				end
			end
		end
		assert.are.same({}, missing)
	end)
end)
