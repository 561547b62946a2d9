-- Mobile data over NCM modems.
local network = require "rore.model.network"

local ncm = network._extension { name = "ncm", label = "NCM", package = "comgt-ncm",
	installed = "/lib/razura/proto/ncm.sh", pattern = "^ncm%-%w", errors = {
		CONFIGURE_FAILED = "Configuration failed",
		DISCONNECT_FAILED = "Disconnection attempt failed",
		FINALIZE_FAILED = "Finalizing failed",
		GETINFO_FAILED = "Modem information query failed",
		INITIALIZE_FAILED = "Initialization failure",
		SETMODE_FAILED = "Setting operation mode failed",
		UNSUPPORTED_MODEM = "Unsupported modem",
	} }

-- The device of the modem's link, the upstream "wan" until it is known.
function ncm.get_interface(self)
	return network.interface(self:ifname() or "wan", self)
end
