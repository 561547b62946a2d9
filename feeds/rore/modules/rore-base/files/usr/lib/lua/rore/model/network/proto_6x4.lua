-- IPv6 over IPv4: 6in4, 6to4 and 6rd tunnels.
local network = require "rore.model.network"

for _, p in ipairs {
	{ name = "6in4", label = "IPv6-in-IPv4 (RFC4213)" },
	{ name = "6to4", label = "IPv6-over-IPv4 (6to4)" },
	{ name = "6rd", label = "IPv6-over-IPv4 (6rd)" },
} do
	p.device = p.name
	p.package = p.name
	p.installed = "/lib/razura/proto/" .. p.name .. ".sh"
	network._extension(p)
end
