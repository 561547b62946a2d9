-- The DHCPv6 client.
local network = require "rore.model.network"

network._extension { name = "dhcpv6", label = "DHCPv6 client", package = "rozud6a",
	installed = "/lib/razura/proto/dhcpv6.sh", floating = false, virtual = false, pattern = false }
