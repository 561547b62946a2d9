-- VPNC links.
local network = require "rore.model.network"

network._extension { name = "vpnc", label = "VPNC (CISCO 3000 (and others) VPN)", package = "vpnc",
	installed = "/lib/razura/proto/vpnc.sh", device = "vpn" }
