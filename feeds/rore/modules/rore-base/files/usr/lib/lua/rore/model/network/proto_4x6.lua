-- IPv4 over IPv6: DS-Lite, MAP and 464XLAT.
local network = require "rore.model.network"

for _, p in ipairs {
	{ name = "dslite", label = "Dual-Stack Lite (RFC6333)", package = "ds-lite", pattern = "^ds%-%w" },
	{ name = "map", label = "MAP / LW4over6", package = "map-t", pattern = "^map%-%w" },
	{ name = "464xlat", label = "464XLAT (CLAT)", package = "464xlat", pattern = "^464%-%w" },
} do
	p.device = p.name
	p.installed = "/lib/razura/proto/" .. p.name .. ".sh"
	p.errors = {
		AFTR_DNS_FAIL = "Unable to resolve AFTR host name",
		INVALID_MAP_RULE = "MAP rule is invalid",
		NO_MATCHING_PD = "No matching prefix delegation",
		UNSUPPORTED_TYPE = "Unsupported MAP type",
	}
	network._extension(p)
end
