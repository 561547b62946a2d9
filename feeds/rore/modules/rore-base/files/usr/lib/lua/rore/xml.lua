-- rore.xml: HTML escaping for the web runtime. Both functions pass nil and
-- false through and convert anything else to a string first; they are also
-- string methods ("a<b":pcdata()).

local parser = require "rore.template.parser"

local tostring = tostring

local M = {}

-- The value made safe as HTML character data.
function M.pcdata(value)
	return value and parser.pcdata(tostring(value))
end

-- The value with its tags removed and whitespace runs shortened.
function M.striptags(value)
	return value and parser.striptags(tostring(value))
end

local string_methods = getmetatable("").__index
string_methods.pcdata = M.pcdata
string_methods.striptags = M.striptags

return M
