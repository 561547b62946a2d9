-- PPP over SSH.
local network = require "rore.model.network"

network._extension { name = "pppossh", label = "PPPoSSH", package = "pppossh",
	installed = "/lib/razura/proto/pppossh.sh", device = "pppossh" }
