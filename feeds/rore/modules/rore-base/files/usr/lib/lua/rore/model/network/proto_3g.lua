-- Mobile data over a serial modem (UMTS/GPRS/EV-DO).
local network = require "rore.model.network"

network._extension { name = "3g", label = "UMTS/GPRS/EV-DO", package = "comgt", installed = "/lib/razura/proto/3g.sh",
	device = "3g" }
