-- rore.cacheloader: turns the module byte-code cache on when the `ccache`
-- section of the `rore` configuration has `enable` set to "1". The CGI entry
-- script loads this module first.
local ccache = require("rore.config").ccache

if type(ccache) == "table" and ccache.enable == "1" then
	require("rore.ccache").cache_ondemand()
end
