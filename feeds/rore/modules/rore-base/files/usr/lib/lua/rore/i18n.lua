-- rore.i18n: the language of the request and its message catalogs (RMO
-- files under <libpath>/i18n, read by rore.template.parser).

local util = require "rore.util"
local parser = require "rore.template.parser"

local tostring = tostring

local M = {}

M.i18ndir = util.libpath() .. "/i18n/"
-- Per request: `lang` (the code in use) and `parent` (its language part).
M.context = util.threadlocal()
M.default = "en"

local function activate(code)
	return parser.load_catalog(code, M.i18ndir) and parser.change_catalog(code)
end

-- Selects the catalog of a language code ("de", "zh-cn", "pt_BR"), falling
-- back to the language part of a long code; the code used, or nil.
function M.setlanguage(lang)
	lang = tostring(lang)
	local code, sub = lang:match("^(%a%a)[%-_](%a%a)$")
	local short = not code and lang:match("^(%a%a)$")
	if not code and not short then
		return nil
	end
	local ctx = M.context
	if code then
		ctx.parent = code:lower()
		ctx.lang = code:lower() .. "-" .. sub:lower()
	else
		ctx.parent = nil
		ctx.lang = short:lower()
	end
	if activate(ctx.lang) then
		return ctx.lang
	elseif ctx.parent and activate(ctx.parent) then
		return ctx.parent
	end
	return nil
end

-- The translation of `key`, or `key` itself.
function M.translate(key)
	return parser.translate(key) or key
end

function M.translatef(key, ...)
	return tostring(M.translate(key)):format(...)
end

-- Key id (8 hex digits) -> text for every entry of the active catalog.
function M.dump()
	local all = {}
	parser.get_translations(function(k, v)
		all[k] = v
	end)
	return all
end

return M
