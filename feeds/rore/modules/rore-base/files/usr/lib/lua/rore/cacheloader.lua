-- rore.cacheloader: turns the module byte-code cache on when the `ccache`
-- section of the `rore` configuration has `enable` set to "1". The CGI entry
-- script loads this module first.
local cfg = require "rore.model.cfg"

if cfg.get("rore", "ccache", "enable") == "1" then
	require("rore.ccache").cache_ondemand()
end
