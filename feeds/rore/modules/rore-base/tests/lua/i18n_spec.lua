-- The shipped catalogs of the web interface's own texts: built by po2rmo
-- from po/<language>/<package>.po and installed under <libpath>/i18n, read
-- back through rore.i18n and the native reader key by key against what
-- polib reads from the same sources.
local i18n = require "rore.i18n"
local parser = require "rore.template.parser"
local util = require "rore.util"

local src = assert(os.getenv("RORE_BASE_SRC"), "RORE_BASE_SRC not set")
local oracle = src .. "/src/template/tests/po_oracle.py"

local function catalogs()
	local list = {}
	for path in util.execi("ls " .. util.shellquote(src) .. "/po/*/*.po") do
		local lang, package = path:match("/po/([^/]+)/([^/]+)%.po$")
		list[#list + 1] = { path = path, lang = lang, package = package }
	end
	return list
end

describe("the shipped catalogs", function()
	local list = catalogs()

	it("exist for every .po source", function()
		assert.is_true(#list > 0)
		for _, c in ipairs(list) do
			local rmo = i18n.i18ndir .. c.package .. "." .. c.lang .. ".rmo"
			assert.is_true(require("rore.fs").isfile(rmo), rmo)
		end
	end)

	for _, c in ipairs(list) do
		it("hold every message of " .. c.lang .. "/" .. c.package .. ".po that polib reads", function()
			local rows = assert(loadstring(util.exec("/usr/bin/python3 " .. oracle .. " " .. util.shellquote(c.path))))()
			assert.is_true(#rows > 10)
			assert.are.equal(c.lang, i18n.setlanguage(c.lang))
			local all = i18n.dump()
			local count = 0
			for _ in pairs(all) do count = count + 1 end
			assert.are.equal(#rows, count)
			local nplurals = 2
			for _, r in ipairs(rows) do
				local hex = ("%08x"):format(r.key)
				assert.are.equal(r.text, all[hex], "key " .. hex .. " of " .. r.msgid)
				if r.key == 0 then
					nplurals = tonumber(r.text:match("nplurals=(%d+)")) or nplurals
				elseif r.index == nil then
					assert.are.equal(r.text, parser.translate(r.msgid, r.ctxt))
					if not r.ctxt then
						assert.are.equal(r.text, i18n.translate(r.msgid))
					end
				end
			end
			assert.are.equal(2, nplurals)
		end)
	end

	it("translate every text the shipped templates mark for translation", function()
		local fs = require "rore.fs"
		local viewdir = util.libpath() .. "/view"
		local missing, seen = {}, 0
		for _, c in ipairs(list) do
			assert.are.equal(c.lang, i18n.setlanguage(c.lang))
			for path in util.execi("find " .. util.shellquote(viewdir) .. " -name '*.htm'") do
				local text = assert(fs.readfile(path))
				for body in text:gmatch("<%%%-?[ \t]*[:_](.-)%%>") do
					body = body:gsub("%-$", "")
					-- message and context split at the first "|" not after a backslash
					local cut = body:find("[^\\]|")
					local msg, ctx = body, nil
					if cut then
						msg, ctx = body:sub(1, cut), body:sub(cut + 2)
					end
					seen = seen + 1
					if not parser.translate(msg, ctx) then
						missing[#missing + 1] = c.lang .. ": " .. path:sub(#viewdir + 2) .. ": " .. body
					end
				end
			end
		end
		assert.is_true(seen > 10)
		assert.are.same({}, missing)
	end)

	it("choose plural forms by the catalog's formula", function()
		assert.are.equal("de", i18n.setlanguage("de"))
		-- n, singular, plural, expected
		local cases = {
			{ 1, "1 file", "%d files", "1 Datei" },
			{ 0, "1 file", "%d files", "%d Dateien" },
			{ 5, "1 file", "%d files", "%d Dateien" },
			{ 1, "%d second", "%d seconds", "%d Sekunde" },
			{ 90, "%d second", "%d seconds", "%d Sekunden" },
			{ 3, "1 apple", "%d apples", "%d apples" },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(c[4], parser.ntranslate(c[1], c[2], c[3]))
		end
	end)

	it("leave out fuzzy and untranslated messages", function()
		assert.are.equal("de", i18n.setlanguage("de"))
		assert.are.equal("Unsaved Changes", i18n.translate("Unsaved Changes"))
		assert.are.equal("Dismiss", i18n.translate("Dismiss"))
	end)
end)

describe("rore.i18n", function()
	it("selects languages by code and falls back to the language part", function()
		-- code, result, context.lang, context.parent
		local cases = {
			{ "de", "de", "de", nil },
			{ "DE", "de", "de", nil },
			{ "de-DE", "de", "de-de", "de" },
			{ "de_AT", "de", "de-at", "de" },
			{ "fr", nil, "fr", nil },
			-- the failed load of "fr" left an empty catalog of that code,
			-- which a later load finds again
			{ "fr-FR", "fr", "fr-fr", "fr" },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(c[2], i18n.setlanguage(c[1]), c[1])
			assert.are.equal(c[3], i18n.context.lang, c[1])
			assert.are.equal(c[4], i18n.context.parent, c[1])
		end
	end)

	it("refuses malformed codes and changes nothing", function()
		assert.are.equal("de", i18n.setlanguage("de"))
		for _, code in ipairs({ "d", "deu", "de-", "de-DEU", "d1", "../x", "", nil }) do
			assert.is_nil(i18n.setlanguage(code))
			assert.are.equal("de", i18n.context.lang)
		end
		assert.are.equal("Anmelden", i18n.translate("Login"))
	end)

	it("translates with formats and keeps unknown keys", function()
		assert.are.equal("de", i18n.setlanguage("de"))
		assert.are.equal("Benutzername", i18n.translate("Username"))
		assert.are.equal("No such text", i18n.translate("No such text"))
		assert.are.equal("%d Sekunden: 7", i18n.translatef("%s: %d", parser.ntranslate(2, "%d second", "%d seconds"), 7))
	end)

	it("keeps the language per coroutine", function()
		assert.are.equal("de", i18n.setlanguage("de"))
		local co = coroutine.wrap(function()
			local before = i18n.context.lang
			i18n.setlanguage("de-CH")
			return before, i18n.context.lang
		end)
		local before, inner = co()
		assert.is_nil(before)
		assert.are.equal("de-ch", inner)
		assert.are.equal("de", i18n.context.lang)
	end)
end)
