-- The backup file list: edit /etc/fwupgrade.conf, or show the files a
-- configuration backup would hold.
-- luacheck: read globals translate SimpleForm SimpleSection Template Button TextValue DummyValue FORM_VALID
local sysio = require "sysio"
local fs = require "sysio.fs"
local http = require "rore.http"
local xml = require "rore.xml"
local sys = require "rore.sys"
local dispatcher = require "rore.dispatcher"

local conffile = "/etc/fwupgrade.conf"
local keepdir = "/lib/upgrade/keep.d/"

if http.formvalue("cfbid.rore.1._list") then
	http.redirect(dispatcher.build_url("admin/system/flashops/backupfiles") .. "?display=list")
	return
elseif http.formvalue("cfbid.rore.1._edit") then
	http.redirect(dispatcher.build_url("admin/system/flashops/backupfiles") .. "?display=edit")
	return
end

local m = SimpleForm("rore", translate("Backup file list"))
m:append(Template("admin_system/backupfiles"))

-- Regular files below a path (the path itself when it is one).
local function collect(path, out)
	local kind = sysio.fs.lstat(path, "type")
	if kind == "reg" then
		out[path] = true
	elseif kind == "dir" then
		for name in (sysio.fs.dir(path) or function() end) do
			if name ~= "." and name ~= ".." then
				collect(path:gsub("/+$", "") .. "/" .. name, out)
			end
		end
	end
end

-- The lines of a keep list as words, each expanded as a glob; nothing is
-- handed to a shell.
local function expand(file, out)
	local f = io.open(file)
	if not f then
		return
	end
	for line in f:lines() do
		if line:find("%S") and not line:find("^%s*#") then
			for word in line:gmatch("%S+") do
				local it, count = sysio.fs.glob(word)
				if it and count > 0 then
					for path in it do
						collect(path, out)
					end
				end
			end
		end
	end
	f:close()
end

if http.formvalue("display") ~= "list" then
	local s = m:section(SimpleSection, nil, translate("This is a list of shell glob patterns for matching files and " ..
		"directories to include during fwupgrade. Modified files in /etc/config/ and certain other configurations " ..
		"are automatically preserved."))
	local l = s:option(Button, "_list", translate("Show current backup file list"))
	l.inputtitle = translate("Open list...")
	l.inputstyle = "apply"
	local c = s:option(TextValue, "_custom", "")
	c.rmempty = false
	c.forcewrite = true
	c.rows = 30
	function c.cfgvalue()
		return fs.readfile(conffile) or ""
	end
	-- the file is rewritten once, by handle
	function c.write()
		return true
	end
	c.remove = c.write
	function m.handle(_, state)
		if state == FORM_VALID then
			local value = http.formvalue("cfbid.rore.1._custom")
			fs.writefile(conffile, value and (value:gsub("\r\n", "\n")) or "")
		end
		return true
	end
else
	m.submit = false
	m.reset = false
	local s = m:section(SimpleSection, nil, translate("Below is the determined list of files to backup. It consists " ..
		"of changed configuration files marked by vpkg, essential base files and the user defined backup patterns."))
	local l = s:option(Button, "_edit", translate("Back to configuration"))
	l.inputtitle = translate("Close list...")
	l.inputstyle = "link"
	local d = s:option(DummyValue, "_detected")
	d.rawhtml = true
	function d.cfgvalue()
		local found = {}
		expand(conffile, found)
		for name in (sysio.fs.dir(keepdir) or function() end) do
			if name ~= "." and name ~= ".." then
				expand(keepdir .. name, found)
			end
		end
		local res = sys.process.exec({ "/bin/vpkg", "list-changed-conffiles" }, true)
		if not res then
			return "<em>" .. translate("No files found") .. "</em>"
		end
		for line in (res.stdout or ""):gmatch("[^\n]+") do
			found[line] = true
		end
		local list = {}
		for path in pairs(found) do
			list[#list + 1] = path
		end
		table.sort(list)
		local html = { "<ul>" }
		for _, path in ipairs(list) do
			html[#html + 1] = "<li>" .. xml.pcdata(path) .. "</li>"
		end
		html[#html + 1] = "</ul>"
		return table.concat(html, "\n")
	end
end

return m
