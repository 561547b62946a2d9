-- OpenConnect VPN links.
local network = require "rore.model.network"

network._extension { name = "openconnect", label = "OpenConnect (CISCO AnyConnect)", package = "openconnect",
	installed = "/lib/razura/proto/openconnect.sh", device = "vpn" }
