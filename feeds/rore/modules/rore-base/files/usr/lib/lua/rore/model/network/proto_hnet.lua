-- Automatic home networking.
local network = require "rore.model.network"

network._extension { name = "hnet", label = "Automatic Homenet (HNCP)", package = "hnet-full",
	installed = "/lib/razura/proto/hnet.sh", floating = false, virtual = false, pattern = false }
