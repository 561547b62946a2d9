-- rore.ltn12: the LTN12 sources, sinks, filters and pumps of LuaSocket
-- (Debian's lua-socket), under the runtime's name.
return require "ltn12"
