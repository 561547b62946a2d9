-- Mobile data over QMI modems.
local network = require "rore.model.network"

network._extension { name = "qmi", label = "QMI Cellular", package = "uqmi", installed = "/lib/razura/proto/qmi.sh",
	device = "qmi", status_first = true, errors = {
		CALL_FAILED = "Call failed",
		NO_CID = "Unable to obtain client ID",
		PLMN_FAILED = "Setting PLMN failed",
	} }
