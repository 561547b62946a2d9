-- IPv4-in-IPv4 tunnels.
local network = require "rore.model.network"

network._extension { name = "ipip", label = "IPv4-in-IPv4 (RFC2003)", package = "ipip",
	installed = "/lib/razura/proto/ipip.sh", device = "ipip" }
