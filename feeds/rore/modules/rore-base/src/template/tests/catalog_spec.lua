-- Catalogs built by po2rmo from a German .po file, read back by the native
-- reader key by key against what polib reads from the same file.
local parser = require "rore.template.parser"

local here = assert(os.getenv("TMPL_TESTS"), "TMPL_TESTS not set")
local po2rmo = assert(os.getenv("PO2RMO"), "PO2RMO not set")

local function sh(cmd)
	local p = assert(io.popen(cmd))
	local out = p:read("*a")
	local ok = p:close()
	return out, ok
end

local function write_file(path, bytes)
	local f = assert(io.open(path, "wb"))
	f:write(bytes)
	f:close()
end

local function be32(v)
	return string.char(math.floor(v / 16777216) % 256, math.floor(v / 65536) % 256, math.floor(v / 256) % 256, v % 256)
end

local function render(tmpl)
	local f, _, msg = parser.parse_string(tmpl)
	assert(f, msg)
	local out = {}
	setfenv(f, { write = function(s) out[#out + 1] = s end, tostring = tostring })
	f()
	return table.concat(out)
end

local dir = sh("mktemp -d /tmp/tmpl-catalog.XXXXXX"):gsub("\n$", "")
local rows = assert(loadstring((sh("/usr/bin/python3 " .. here .. "/po_oracle.py " .. here .. "/data/base.de.po"))))()

teardown(function()
	sh("rm -rf '" .. dir .. "'")
end)

describe("po2rmo and the catalog reader", function()
	setup(function()
		local out = sh(po2rmo .. " " .. here .. "/data/base.de.po " .. dir .. "/base.de.rmo 2>&1; echo rc=$?")
		assert.are.equal("rc=0\n", out)
	end)

	it("writes the file layout: values 4-aligned, sorted index, trailer", function()
		local f = assert(io.open(dir .. "/base.de.rmo", "rb"))
		local data = f:read("*a")
		f:close()
		local function u32(at)
			local a, b, c, d = data:byte(at + 1, at + 4)
			return ((a * 256 + b) * 256 + c) * 256 + d
		end
		local index = u32(#data - 4)
		assert.are.equal(0, index % 4)
		local count = (#data - 4 - index) / 16
		assert.are.equal(#rows, count)
		local last = -1
		for i = 0, count - 1 do
			local e = index + 16 * i
			local key, vid, off, len = u32(e), u32(e + 4), u32(e + 8), u32(e + 12)
			assert.is_true(key >= last)
			last = key
			assert.are.equal(0, off % 4)
			assert.are.equal(key == 0 and 0 or 1, vid)
			assert.is_true(off + len <= index)
		end
	end)

	it("loads the catalog and makes it active", function()
		assert.is_true(parser.load_catalog("de", dir))
		assert.is_true(parser.change_catalog("de"))
	end)

	it("finds every message polib reads, under the key computed independently", function()
		assert.is_true(#rows > 20)
		local seen = {}
		parser.get_translations(function(k, v) seen[k] = v end)
		for _, r in ipairs(rows) do
			local hex = string.format("%08x", r.key)
			assert.are.equal(r.text, seen[hex], "key " .. hex .. " of " .. r.msgid)
			if r.key ~= 0 then
				if r.index == nil then
					assert.are.equal(r.text, parser.translate(r.msgid, r.ctxt))
				else
					-- German: form 0 for one, form 1 for any other count.
					for _, n in ipairs(r.index == 0 and { 1 } or { 0, 2, 5, 101 }) do
						assert.are.equal(r.text, parser.ntranslate(n, r.msgid, r.plural, r.ctxt))
					end
				end
			end
		end
		local count = 0
		for _ in pairs(seen) do count = count + 1 end
		assert.are.equal(#rows, count)
	end)

	it("leaves out fuzzy, untranslated and obsolete messages", function()
		for _, msg in ipairs({ "Reboot", "Untranslated", "Obsolete" }) do
			assert.are.equal(0, select("#", parser.translate(msg)))
		end
	end)

	it("canonicalises messages and contexts before the lookup", function()
		local cases = {
			{ "Save", nil, "Speichern" },
			{ "  Save", nil, "Speichern" },
			{ "Save \n", nil, "Speichern" },
			{ "Save", "Menu", "Speichern (Menü)" },
			{ "\tSave ", " Menu\n", "Speichern (Menü)" },
			{ "Save", "Other", nil },
			{ "You must enable JavaScript in your browser or RoRE will not work properly.", nil,
				"JavaScript muss im Browser aktiviert sein, sonst funktioniert RoRE nicht richtig." },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(c[3], (parser.translate(c[1], c[2])))
		end
	end)

	it("falls back to the untranslated singular or plural", function()
		assert.are.equal("1 apple", parser.ntranslate(1, "1 apple", "%d apples"))
		assert.are.equal("%d apples", parser.ntranslate(5, "1 apple", "%d apples"))
		assert.are.equal("%d Bytes", parser.ntranslate(7, "%d byte", "%d bytes", "Upload"))
		assert.are.equal("%d bytes", parser.ntranslate(7, "%d byte", "%d bytes", "Download"))
	end)

	it("translates template tags at compile time", function()
		local cases = {
			{ "<%:Save%>", "Speichern" },
			{ "<%: Save %>", "Speichern" },
			{ "<%:Save|Menu%>", "Speichern (Menü)" },
			{ "<%:Save|Nothing%>", "Save|Nothing" },
			{ "<%:Logout|A pipe | in a context%>", "Abmelden" },
			{ "<%:Save & Apply%>", "Speichern &#38; Anwenden" },
			{ "<%_Save & Apply%>", "Speichern & Anwenden" },
			{ "<%:Tom & \"Jerry\" <b>'s%>", "Tom &#38; &#34;Jerry&#34; &#60;b&#62;s" },
			{ "<%_Tom & \"Jerry\" <b>'s%>", "Tom & \"Jerry\" <b>s" },
			{ "<%_Path: C:\\temp\tnext%>", "Pfad: C:\\temp\tweiter" },
			{ "<%-  :Login -%>", "Anmelden" },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(c[2], render(c[1]), c[1])
		end
	end)

	it("keeps a loaded language and switches between catalogs", function()
		assert.is_true(parser.load_catalog("de"))
		assert.is_false(parser.change_catalog("fr"))
		-- No file for French: registered empty, not active.
		assert.is_false(parser.load_catalog("fr", dir))
		assert.are.equal("Speichern", parser.translate("Save"))
		assert.is_true(parser.change_catalog("fr"))
		assert.are.equal(0, select("#", parser.translate("Save")))
		assert.are.equal("Save", render("<%:Save%>"))
		assert.is_true(parser.load_catalog("fr"))
		assert.is_true(parser.change_catalog("de"))
		assert.are.equal("Speichern", parser.translate("Save"))
	end)

	it("skips broken files and never reads outside a file", function()
		local hostile = dir .. "/hostile"
		sh("mkdir " .. hostile)
		local value = "Kaputt\0\0"
		local entry = function(key, off, len) return be32(key) .. be32(1) .. be32(off) .. be32(len) end
		local save = parser.hash("Save") % 2 ^ 32
		local login = parser.hash("Login") % 2 ^ 32
		-- trailer past size - 4
		write_file(hostile .. "/past.xx.rmo", value .. entry(save, 0, 6) .. be32(100))
		write_file(hostile .. "/empty.xx.rmo", "")
		write_file(hostile .. "/short.xx.rmo", "\0\0")
		-- empty index: matches nothing
		write_file(hostile .. "/noindex.xx.rmo", value .. be32(8))
		-- one good entry, one whose value runs past the end
		local a, b = save, login
		if a > b then a, b = b, a end
		local vals = { [save] = entry(save, 0, 6), [login] = entry(login, 4, 4000) }
		write_file(hostile .. "/mixed.xx.rmo", value .. vals[a] .. vals[b] .. be32(8))
		assert.is_true(parser.load_catalog("xx", hostile))
		assert.is_true(parser.change_catalog("xx"))
		assert.are.equal("Kaputt", parser.translate("Save"))
		assert.are.equal(0, select("#", parser.translate("Login")))
		local n = 0
		parser.get_translations(function() n = n + 1 end)
		assert.are.equal(1, n)
		parser.close_catalog("xx")
		assert.are.same({ nil, "no catalog loaded" }, { parser.translate("Save") })
		assert.is_true(parser.change_catalog("de"))
	end)

	it("refuses to close a catalog while walking it", function()
		local ok, err = pcall(parser.get_translations, function() parser.close_catalog("de") end)
		assert.is_false(ok)
		assert.matches("in use", err)
		assert.are.equal("Speichern", parser.translate("Save"))
		-- An error from the callback ends the walk and leaves closing possible.
		assert.has_error(function() parser.get_translations(function() error("stop") end) end)
		parser.close_catalog("de")
		assert.are.same({ nil, "no catalog loaded" }, { parser.ntranslate(2, "1 file", "%d files") })
	end)
end)

describe("po2rmo errors", function()
	local cases = {
		{ 'msgid "a"\nmsgstr "b"\nmsgid "a"\nmsgstr "c"\n', ":3: duplicate message %(first at line 1%)" },
		{ 'msgid "a\nmsgstr "b"\n', ":1: string not in double quotes" },
		{ 'msgid "a"\n', ":1: msgid without msgstr" },
		{ 'msgstr "b"\n', ":1: msgstr out of place" },
		{ 'msgid "a"\nmsgstr "\\q"\n', ":2: unknown escape \\q" },
		{ 'msgid "a"\nmsgstr[0] "b"\n', ":2: bad plural msgstr" },
		{ '"x"\n', ":1: string without a keyword" },
		{ 'msgid "' .. string.rep("a", 5000) .. '"\nmsgstr "b"\n', ":1: message too long for a key" },
	}
	for i, c in ipairs(cases) do
		it("reports " .. c[2]:gsub("%%", ""), function()
			local po = dir .. "/bad" .. i .. ".po"
			write_file(po, c[1])
			local out = sh(po2rmo .. " " .. po .. " " .. dir .. "/bad" .. i .. ".yy.rmo 2>&1; echo rc=$?")
			assert.matches("^po2rmo: " .. po:gsub("%p", "%%%0") .. c[2] .. "\nrc=1\n$", out)
			local f = io.open(dir .. "/bad" .. i .. ".yy.rmo")
			assert.is_nil(f)
		end)
	end
	it("reads escapes and joins continued strings", function()
		local po = dir .. "/esc.po"
		write_file(po, 'msgid ""\n"a"\n"b"\nmsgstr "\\x41\\101\\t\\"\\\\"\n')
		assert.are.equal("rc=0\n", sh(po2rmo .. " " .. po .. " " .. dir .. "/esc.zz.rmo 2>&1; echo rc=$?"))
		assert.is_true(parser.load_catalog("zz", dir))
		assert.is_true(parser.change_catalog("zz"))
		assert.are.equal('AA\t"\\', parser.translate("ab"))
	end)
end)
