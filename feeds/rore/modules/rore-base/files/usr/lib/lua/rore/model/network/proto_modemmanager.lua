-- Mobile data through the modem manager.
local network = require "rore.model.network"

network._extension { name = "modemmanager", label = "Mobile Data", package = "modemmanager",
	installed = "/lib/razura/proto/modemmanager.sh", device = "modemmanager", status_first = true,
	pattern = "^mobiledata%-%w", errors = {
		CALL_FAILED = "Call failed",
		NO_CID = "Unable to obtain client ID",
		PLMN_FAILED = "Setting PLMN failed",
	} }
