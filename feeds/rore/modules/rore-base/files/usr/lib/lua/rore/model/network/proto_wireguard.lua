-- WireGuard tunnels: the device is named after the interface.
local network = require "rore.model.network"

network._extension { name = "wireguard", label = "WireGuard VPN", package = "wireguard-tools",
	installed = "/lib/razura/proto/wireguard.sh", device = true, pattern = false }
