// The `wlinfo` object: wireless information per radio or interface, from
// libwlinfo. A device that no driver handles answers "Not found"; a driver
// that cannot answer the query gives "No data".
#include <cstring>
#include <string>
#include <vector>

#include <libvane/log.h>

#include "admind.h"
#include "wlinfo.h"

namespace admind {

namespace {

// A position in a policy is also the index into tb: device_of reads slot 0 for both tables, so
// "device" has to stay first.
const tlvmsg_policy dev_policy[] = {{"device", TLVMSG_TYPE_STRING}};
// "mac" lands in slot 1 and is optional: device_of insists on slot 0 only, and m_assoclist tests
// tb[1] itself.
const tlvmsg_policy assoc_policy[] = {{"device", TLVMSG_TYPE_STRING}, {"mac", TLVMSG_TYPE_STRING}};

// Reads six bytes from m, so the caller must pass a full hardware address. The digits come out in
// upper case, which m_assoclist allows for when it compares.
std::string mac_text(const uint8_t *m)
{
	// Six pairs and five colons make 17 characters, plus the terminating NUL.
	char b[18];
	std::snprintf(b, sizeof(b), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
	return b;
}

// Lets op fill a raw buffer and cuts it into Entry records. The buffer is untyped, so the compiler
// cannot check that Entry is the record op writes; the caller must pair them correctly. A null op
// and a failing op both give false. Success with no bytes gives true and adds nothing, which the
// handlers answer with an empty "results" array.
template <class Entry>
bool fetch(int (*op)(const char *, char *, int *), const char *dev, std::vector<Entry> &out)
{
	std::vector<char> buf(WLINFO_BUFSIZE);
	int len = 0;
	if (!op || op(dev, buf.data(), &len) != 0)
		return false;
	// Takes whole entries only: with 40-byte entries and len 100, offsets 0 and 40 are read and 80
	// is not, since 120 exceeds 100. The casts keep the comparison signed, so a negative len
	// yields no entries.
	for (int off = 0; off + static_cast<int>(sizeof(Entry)) <= len; off += static_cast<int>(sizeof(Entry))) {
		Entry e;
		// Copying avoids reading the char buffer through an Entry pointer, which would depend on
		// alignment and aliasing.
		std::memcpy(&e, buf.data() + off, sizeof(e));
		out.push_back(e);
	}
	return true;
}

// Negative values travel as their 32-bit two's complement: -60 is sent as 4294967236, and the
// reader has to take it back as signed.
void add_int(tlv_buf *b, const char *k, int v)
{
	tlvmsg_add_u32(b, k, static_cast<uint32_t>(v));
}

// Adds an "encryption" table to the table the caller has open. Each nested array is closed before
// the next one is opened, and the table itself last, because fields go into whatever is open at
// that moment. A disabled entry without a WPA version yields only "enabled".
void add_crypto(tlv_buf *b, const wlinfo_crypto_entry &c)
{
	void *t = tlvmsg_open_table(b, "encryption");
	tlvmsg_add_bool(b, "enabled", c.enabled);
	// An enabled entry with no WPA version is listed under "wep" even when its wep field is zero.
	if (c.enabled && (c.wep || !c.wpa_version)) {
		void *a = tlvmsg_open_array(b, "wep");
		tlvmsg_add_string(b, nullptr, "open");
		tlvmsg_add_string(b, nullptr, "shared");
		tlv_nest_end(b, a);
	}
	if (c.wpa_version) {
		void *a = tlvmsg_open_array(b, "wpa");
		// Bit v stands for version v + 1: a wpa_version of 6 (binary 110) gives [2, 3].
		for (int v = 0; v < 3; v++)
			if (c.wpa_version & (1 << v))
				tlvmsg_add_u32(b, nullptr, static_cast<uint32_t>(v + 1));
		tlv_nest_end(b, a);
		// The index is the bit number in auth_suites, so the order matters: a value of 6 gives
		// "psk" and "sae". A new name also needs a higher loop bound.
		static const char *const suites[] = {"802.1x", "psk", "sae", "owe"};
		a = tlvmsg_open_array(b, "authentication");
		for (int i = 0; i < 4; i++)
			if (c.auth_suites & (1 << i))
				tlvmsg_add_string(b, nullptr, suites[i]);
		tlv_nest_end(b, a);
		// Indexed by bit number as well. Pairwise and group ciphers are merged first, so one used
		// for both appears once: pairwise 4 and group 2 give 6, hence "tkip" and "ccmp".
		static const char *const ciphers[] = {"wep-40", "tkip",     "ccmp",    "wep-104",
						      "gcmp",   "ccmp-256", "gcmp-256"};
		a = tlvmsg_open_array(b, "ciphers");
		for (int i = 0; i < 7; i++)
			if ((c.pair_ciphers | c.group_ciphers) & (1 << i))
				tlvmsg_add_string(b, nullptr, ciphers[i]);
		tlv_nest_end(b, a);
	}
	tlv_nest_end(b, t);
}

// Writes one direction's rate as a nested table called name; m_assoclist uses it for both "rx" and
// "tx". Fields that do not apply are left out instead of being sent as zero.
void add_rate(tlv_buf *b, const char *name, const wlinfo_rate_entry &r)
{
	void *t = tlvmsg_open_table(b, name);
	add_int(b, "rate", static_cast<int>(r.rate));
	add_int(b, "mhz", r.mhz);
	tlvmsg_add_bool(b, "ht", r.is_ht);
	tlvmsg_add_bool(b, "vht", r.is_vht);
	tlvmsg_add_bool(b, "he", r.is_he);
	// Zero is a real MCS index and is sent; only a negative value means there is none. For nss,
	// zero is what leaves the field out.
	if (r.mcs >= 0)
		add_int(b, "mcs", r.mcs);
	if (r.nss)
		add_int(b, "nss", r.nss);
	tlvmsg_add_bool(b, "short_gi", r.is_short_gi);
	if (r.is_he) {
		add_int(b, "he_gi", r.he_gi);
		add_int(b, "he_dcm", r.he_dcm);
	}
	tlv_nest_end(b, t);
}

// The device argument and its driver, or the status to answer with.
int device_of(tlv_attr *msg, const tlvmsg_policy *pol, int n, tlv_attr **tb, const wlinfo_ops **ops)
{
	// Parsing can succeed with the device absent, so slot 0 is tested before its string is read.
	// On this path ops stays unset, and callers must return without using it.
	if (!parse_args(msg, pol, n, tb) || !tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	*ops = wlinfo_backend(tlvmsg_get_string(tb[0]));
	// OK is 0, so the callers' "if (int st = ...)" returns only on an error, and past it ops is
	// not null.
	return *ops ? CBUS_STATUS_OK : CBUS_STATUS_NOT_FOUND;
}

// The other handlers follow the same path: resolve the device, fetch the entire list, build one
// "results" array, send it, and return 0 as the final status.
int m_scan(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	const wlinfo_ops *ops;
	if (int st = device_of(msg, dev_policy, 1, tb, &ops))
		return st;
	std::vector<wlinfo_scanlist_entry> v;
	// Fetching comes before the reply is built, so a driver failure is answered with the status
	// alone and no partial table.
	if (!fetch(ops->scanlist, tlvmsg_get_string(tb[0]), v))
		return CBUS_STATUS_NO_DATA;
	msg_buf b;
	void *a = tlvmsg_open_array(&b.b, "results");
	for (auto &e : v) {
		void *t = tlvmsg_open_table(&b.b, nullptr);
		// An empty SSID leaves the field out, so clients must expect entries identified by "bssid"
		// alone.
		if (e.ssid[0])
			tlvmsg_add_string(&b.b, "ssid", e.ssid);
		tlvmsg_add_string(&b.b, "bssid", mac_text(e.mac).c_str());
		// Every mode other than ad-hoc is reported as "Master".
		tlvmsg_add_string(&b.b, "mode", e.mode == WLINFO_OPMODE_ADHOC ? "Ad-Hoc" : "Master");
		add_int(&b.b, "channel", e.channel);
		add_int(&b.b, "mhz", e.mhz);
		add_int(&b.b, "signal", e.signal);
		add_int(&b.b, "quality", e.quality);
		add_int(&b.b, "quality_max", e.quality_max);
		add_crypto(&b.b, e.crypto);
		tlv_nest_end(&b.b, t);
	}
	tlv_nest_end(&b.b, a);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// The driver is asked for all stations and the optional "mac" filter is applied afterwards. A
// filter that matches nothing gives an empty array and status 0, not "Not found".
int m_assoclist(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	const wlinfo_ops *ops;
	if (int st = device_of(msg, assoc_policy, 2, tb, &ops))
		return st;
	std::vector<wlinfo_assoclist_entry> v;
	if (!fetch(ops->assoclist, tlvmsg_get_string(tb[0]), v))
		return CBUS_STATUS_NO_DATA;
	const char *only = tb[1] ? tlvmsg_get_string(tb[1]) : nullptr;
	msg_buf b;
	void *a = tlvmsg_open_array(&b.b, "results");
	for (auto &e : v) {
		std::string mac = mac_text(e.mac);
		// Case is ignored because mac_text writes upper case while callers may send lower case.
		// The separators must still be colons.
		if (only && strcasecmp(only, mac.c_str()) != 0)
			continue;
		void *t = tlvmsg_open_table(&b.b, nullptr);
		tlvmsg_add_string(&b.b, "mac", mac.c_str());
		add_int(&b.b, "signal", e.signal);
		add_int(&b.b, "noise", e.noise);
		add_int(&b.b, "inactive", static_cast<int>(e.inactive));
		add_rate(&b.b, "rx", e.rx_rate);
		add_rate(&b.b, "tx", e.tx_rate);
		tlv_nest_end(&b.b, t);
	}
	tlv_nest_end(&b.b, a);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// Restricted frequencies are flagged, not filtered out, so the client has to look at "restricted".
int m_freqlist(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	const wlinfo_ops *ops;
	if (int st = device_of(msg, dev_policy, 1, tb, &ops))
		return st;
	std::vector<wlinfo_freqlist_entry> v;
	if (!fetch(ops->freqlist, tlvmsg_get_string(tb[0]), v))
		return CBUS_STATUS_NO_DATA;
	msg_buf b;
	void *a = tlvmsg_open_array(&b.b, "results");
	for (auto &e : v) {
		void *t = tlvmsg_open_table(&b.b, nullptr);
		add_int(&b.b, "mhz", e.mhz);
		add_int(&b.b, "channel", e.channel);
		tlvmsg_add_bool(&b.b, "restricted", e.restricted);
		tlv_nest_end(&b.b, t);
	}
	tlv_nest_end(&b.b, a);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// Both units are passed on from the driver's entry; neither is computed from the other here.
int m_txpowerlist(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	const wlinfo_ops *ops;
	if (int st = device_of(msg, dev_policy, 1, tb, &ops))
		return st;
	std::vector<wlinfo_txpwrlist_entry> v;
	if (!fetch(ops->txpwrlist, tlvmsg_get_string(tb[0]), v))
		return CBUS_STATUS_NO_DATA;
	msg_buf b;
	void *a = tlvmsg_open_array(&b.b, "results");
	for (auto &e : v) {
		void *t = tlvmsg_open_table(&b.b, nullptr);
		add_int(&b.b, "dbm", e.dbm);
		add_int(&b.b, "mw", e.mw);
		tlv_nest_end(&b.b, t);
	}
	tlv_nest_end(&b.b, a);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

int m_countrylist(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	const wlinfo_ops *ops;
	if (int st = device_of(msg, dev_policy, 1, tb, &ops))
		return st;
	std::vector<wlinfo_country_entry> v;
	if (!fetch(ops->countrylist, tlvmsg_get_string(tb[0]), v))
		return CBUS_STATUS_NO_DATA;
	msg_buf b;
	void *a = tlvmsg_open_array(&b.b, "results");
	for (auto &e : v) {
		void *t = tlvmsg_open_table(&b.b, nullptr);
		tlvmsg_add_string(&b.b, "iso3166", e.ccode);
		tlvmsg_add_string(&b.b, "country", e.name);
		tlv_nest_end(&b.b, t);
	}
	tlv_nest_end(&b.b, a);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// Each method must name the policy its handler passes to device_of: the library checks argument
// types against this one, while the handler's tb is sized for its own.
const cbus_method wlinfo_methods[] = {
	CBUS_METHOD("scan", m_scan, dev_policy),
	CBUS_METHOD("assoclist", m_assoclist, assoc_policy),
	CBUS_METHOD("freqlist", m_freqlist, dev_policy),
	CBUS_METHOD("txpowerlist", m_txpowerlist, dev_policy),
	CBUS_METHOD("countrylist", m_countrylist, dev_policy),
};
cbus_object_type wlinfo_type_obj = CBUS_OBJECT_TYPE("wlinfo", wlinfo_methods);
// Static storage matters: the library keeps using the object, its type and its methods after
// wlinfo_init has returned. The id stays 0 until cbus_add_object sets it.
cbus_object wlinfo_obj = {
	"wlinfo", 0, &wlinfo_type_obj, nullptr, false, wlinfo_methods, static_cast<int>(std::size(wlinfo_methods))};

} // namespace

// Needs the bus connection to exist already. A failure is logged here, and the caller decides
// whether to go on without the object.
bool wlinfo_init()
{
	if (int err = cbus_add_object(bus, &wlinfo_obj); err != 0) {
		vane::log_msg(vane::severity::err, "Cannot publish wlinfo: %s", cbus_strerror(err));
		return false;
	}
	return true;
}

} // namespace admind
