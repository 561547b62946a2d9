-- rore.controller.filetransfer: the menu node of the file-transfer page.
-- luacheck: read globals entry form _
local M = {}

function M.index()
	local page = entry({ "admin", "system", "filetransfer" }, form("filetransfer"), _("FileTransfer"), 89)
	page.acl_depends = { "rore-app-filetransfer" }
end

return M
