-- The file-transfer page: upload into /tmp/upload/, download any file (a
-- directory as a gzip'd tar), list and delete the uploads, install one
-- through the package manager.
-- luacheck: read globals translate SimpleForm SimpleSection Table FileUpload DummyValue Button
local sysio = require "sysio"
local http = require "rore.http"
local sys = require "rore.sys"
local xml = require "rore.xml"

local updir = "/tmp/upload/"
local submitted = http.formvalue("cfb.submit") ~= nil

-- The upload directory, one level, never through a link planted there.
if not sysio.fs.lstat("/tmp/upload", "type") then
	sysio.fs.mkdir("/tmp/upload", "755")
end
local updir_ok = sysio.fs.lstat("/tmp/upload", "type") == "dir"

local ful = SimpleForm("upload", translate("Upload"), nil)
ful.reset = false
ful.submit = false
local sul = ful:section(SimpleSection, "", translate("Upload file to '/tmp/upload/'"))
local fu = sul:option(FileUpload, "")
fu.template = "filetransfer/other_upload"
local um = sul:option(DummyValue, "", nil)
um.template = "filetransfer/other_dvalue"

local fdl = SimpleForm("download", translate("Download"), nil)
fdl.reset = false
fdl.submit = false
local sdl = fdl:section(SimpleSection, "", translate("Download file"))
local fd = sdl:option(FileUpload, "")
fd.template = "filetransfer/other_download"
local dm = sdl:option(DummyValue, "", nil)
dm.template = "filetransfer/other_dvalue"

-- The HTTP quoted-string form of a file name.
local function quoted(name)
	return (name:gsub("[%c]", ""):gsub('["\\]', "\\%0"))
end

local function tar_program()
	for _, p in ipairs { "/bin/tar", "/usr/bin/tar" } do
		if sysio.fs.access(p, "x") then
			return p
		end
	end
end

local function send_headers(name)
	http.header("Content-Disposition", 'attachment; filename="' .. quoted(name) .. '"')
	http.prepare_content("application/octet-stream")
end

-- A directory as a gzip'd tar. The last block is held back until tar's
-- exit is known: an archive that failed half-way ends without it (and so
-- without its end blocks), and the failure is logged.
local function send_directory(path, name)
	local tar = tar_program()
	if not tar then
		return false
	end
	local started, held = false, nil
	local res = sys.process.exec({ tar, "-C", path, "-cz", "." }, function(chunk)
		if not started then
			send_headers(name .. ".tar.gz")
			started = true
		end
		if held then
			http.write(held)
		end
		held = chunk
	end)
	if not started then
		return false
	end
	if res and res.code == 0 then
		if held then
			http.write(held)
		end
	else
		sysio.syslog("err", ("rore: archive of %s failed (tar exit %s); the download was cut\n"):format(
			path, tostring(res and res.code)))
	end
	http.close()
	return true
end

-- A regular file; FIFOs, devices and sockets are refused.
local function send_file(path, name)
	if sysio.fs.stat(path, "type") ~= "reg" then
		return false
	end
	local f = sysio.open(path, "r")
	if not f then
		return false
	end
	send_headers(name)
	while true do
		local block = f:read(8192)
		if not block or block == "" then
			break
		end
		http.write(block)
	end
	f:close()
	http.close()
	return true
end

local function download()
	local path = http.formvalue("dlfile") or ""
	local name = path:match("([^/]+)/*$") or path
	local ok
	if path ~= "" and sysio.fs.stat(path, "type") == "dir" then
		ok = send_directory(path, name)
	elseif path ~= "" then
		ok = send_file(path, name)
	end
	if not ok then
		dm.value = translate("Couldn't open file: ") .. path
	end
end

-- Uploads: the last path component of the browser's file name, stored
-- only in a submission that passed the token test.
local upload_fd
http.setfilehandler(function(meta, chunk, eof)
	if not meta or meta.name ~= "ulfile" or not submitted then
		return
	end
	if not meta.ft_state then
		local name = tostring(meta.file or ""):match("([^/\\]*)$")
		meta.ft_state = "skip"
		if name and name ~= "" and name ~= "." and name ~= ".." and updir_ok then
			local target = updir .. name
			local kind = sysio.fs.lstat(target, "type")
			if kind == "reg" or kind == "lnk" then
				sysio.fs.unlink(target)
			end
			upload_fd = sysio.open(target, sysio.open_flags("wronly", "creat", "excl"), "644")
			if upload_fd then
				meta.ft_state = target
			end
		end
		if meta.ft_state == "skip" then
			um.value = translate("Create upload file error.")
		end
	end
	if meta.ft_state ~= "skip" and upload_fd then
		if chunk and #chunk > 0 then
			upload_fd:write(chunk)
		end
		if eof then
			upload_fd:close()
			upload_fd = nil
			um.value = translate("File saved to") .. ' "' .. meta.ft_state .. '"'
		end
	end
end)

if submitted then
	if http.formvalue("upload") then
		local f = http.formvalue("ulfile")
		if f == nil or f == "" then
			um.value = translate("No specify upload file.")
		end
	elseif http.formvalue("download") then
		download()
	end
end

-- The rows of the upload list.
local function getSizeStr(size)
	return tostring(size)
end

local inits = {}
local n = 0
for path in (sysio.fs.glob(updir .. "*")) do
	n = n + 1
	local st = sysio.fs.stat(path)
	if st then
		inits[n] = {
			name = sysio.fs.basename(path),
			mtime = os.date("%Y-%m-%d %H:%M:%S", st.mtime),
			modestr = st.modestr,
			size = getSizeStr(st.size),
			remove = 0,
			install = false,
		}
	end
end

local form = SimpleForm("filelist", translate("Upload file list"), nil)
form.reset = false
form.submit = false

local tb = form:section(Table, inits)
tb:option(DummyValue, "name", translate("File name"))
tb:option(DummyValue, "mtime", translate("Modify time"))
tb:option(DummyValue, "modestr", translate("Mode string"))
tb:option(DummyValue, "size", translate("Size"))
local btnrm = tb:option(Button, "remove", translate("Remove"))
btnrm.render = function(self, section, scope)
	self.inputstyle = "remove"
	Button.render(self, section, scope)
end
btnrm.write = function(_, section)
	local row = inits[section]
	if not row then
		return
	end
	local ok = sysio.fs.unlink(updir .. sysio.fs.basename(row.name))
	if ok then
		-- later rows move up
		local rows = {}
		for _, k in ipairs(tb:cfgsections()) do
			if k ~= section then
				rows[#rows + 1] = inits[k]
			end
		end
		inits = rows
		tb:update(inits)
	end
end

local btnis = tb:option(Button, "install", translate("Install"))
btnis.template = "filetransfer/other_button"
btnis.render = function(self, section, scope)
	local row = inits[section]
	if not row then
		return
	end
	scope = scope or {}
	scope.display = row.name:sub(-4):lower() == ".ipk" and "" or "none"
	self.inputstyle = "apply"
	Button.render(self, section, scope)
end
-- The rows hold install = false; the button itself is shown for every row
-- (hidden by its style for names that are no package).
btnis.cfgvalue = function()
	return nil
end
btnis.write = function(_, section)
	local row = inits[section]
	if not row then
		return
	end
	local res = sys.process.exec({ "/bin/vpkg", "--force-depends", "install", updir .. row.name }, true)
	local out = res and res.stdout or ""
	form.description = '<span style="color: red">' .. xml.pcdata(out) .. '</span>'
end

return ful, fdl, form
