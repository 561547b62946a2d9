-- PPP links: serial PPP, PPtP, PPPoE, PPPoATM and L2TP.
local network = require "rore.model.network"

for _, p in ipairs {
	{ name = "ppp", label = "PPP", package = "ppp", installed = "/lib/razura/proto/ppp.sh" },
	{ name = "pptp", label = "PPtP", package = "ppp-mod-pptp", installed = "/usr/lib/pppd/*/pptp.so" },
	{ name = "pppoe", label = "PPPoE", package = "ppp-mod-pppoe", installed = "/usr/lib/pppd/*/rp-pppoe.so",
		floating = false },
	{ name = "pppoa", label = "PPPoATM", package = "ppp-mod-pppoa", installed = "/usr/lib/pppd/*/pppoatm.so" },
	{ name = "l2tp", label = "L2TP", package = "xl2tpd", installed = "/lib/razura/proto/l2tp.sh" },
} do
	p.device = p.name
	network._extension(p)
end
