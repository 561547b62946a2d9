// The `wlinfo` object: wireless information per radio or interface. This
// build has no wireless information library, so every device is unknown.
#include <syslog.h>

#include "admind.h"

namespace admind {

namespace {

const tlvmsg_policy dev_policy[] = {{"device", TLVMSG_TYPE_STRING}};
const tlvmsg_policy assoc_policy[] = {{"device", TLVMSG_TYPE_STRING}, {"mac", TLVMSG_TYPE_STRING}};

int m_device(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	if (!parse_args(msg, dev_policy, 1, tb) || !tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	return CBUS_STATUS_NOT_FOUND;
}

const cbus_method wlinfo_methods[] = {
	CBUS_METHOD("scan", m_device, dev_policy),        CBUS_METHOD("assoclist", m_device, assoc_policy),
	CBUS_METHOD("freqlist", m_device, dev_policy),    CBUS_METHOD("txpowerlist", m_device, dev_policy),
	CBUS_METHOD("countrylist", m_device, dev_policy),
};
cbus_object_type wlinfo_type = CBUS_OBJECT_TYPE("wlinfo", wlinfo_methods);
cbus_object wlinfo_obj = {
	"wlinfo", 0, &wlinfo_type, nullptr, false, wlinfo_methods, static_cast<int>(std::size(wlinfo_methods))};

} // namespace

bool wlinfo_init()
{
	if (int err = cbus_add_object(bus, &wlinfo_obj); err != 0) {
		syslog(LOG_ERR, "Cannot publish wlinfo: %s", cbus_strerror(err));
		return false;
	}
	return true;
}

} // namespace admind
