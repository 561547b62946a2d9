// fake-wlinfo: a stand-in for libwlinfo (same soname, same entry points)
// that answers for fixture radios the way the nl80211 back end answers for
// real ones, so that admind's `wlinfo` object and the Lua binding work
// unchanged in the sandbox, which has no radios. tests/demo/wireless puts it
// over /usr/lib/libwlinfo.so.1 for the tests and tools/run-device --demo.
//
// The fixture, /usr/share/fake-wlinfo/radios.json, is read again whenever it
// changes (a test may change scan results between two polls):
//
//   {"radios": [{"name": "radio0", "phy": "phy0", "hardware": "...",
//     "hwmodes": ["b", "g", "n"], "htmodes": ["HT20", "HT40"],
//     "country": "DE", "txpower": 20, "txpower_offset": 0,
//     "channels": [[1, 2412], [13, 2472, true]],   channel, MHz, restricted
//     "txpowers": [0, 5, 10, 20],                   dBm
//     "countries": [["DE", "Germany"]],
//     "scan": [{"bssid", "ssid", "mode" ("Master"/"Ad-Hoc"), "channel",
//               "mhz", "signal", "quality", "quality_max", "encryption"}],
//     "interfaces": [{"ifname": "wlan0", "mode": "Master", "ssid", "bssid",
//       "channel", "frequency", "bitrate" (kbit/s), "signal", "noise",
//       "quality", "quality_max", "encryption",
//       "stations": [{"mac", "signal", "noise", "inactive",
//                     "rx": RATE, "tx": RATE}]}]}]}
//
// encryption: {"wep": true} or {"wpa": [1, 2], "auth": ["psk", "sae",
// "802.1x", "owe"], "ciphers": ["ccmp", "tkip"]}, absent for an open one.
// RATE: {"rate" (kbit/s), "mhz", "mcs", "nss", "ht", "vht", "he",
// "short_gi", "he_gi", "he_dcm"}.
//
// A device is a radio by its name or phy, or one of its interfaces by
// ifname; anything else has no back end, as with a wired device.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <vector>

#include <json-c/json.h>

#include "wlinfo.h"

namespace {

const char *fixture_path = "/usr/share/fake-wlinfo/radios.json";

// The one reference to the parsed file. The objects that member(), at() and lookup() hand out are
// borrowed from it and last only until the next reload() that replaces it. Nothing here takes a
// lock.
json_object *fixture;
struct timespec loaded_mtime;
// -1 is no real file size, so it stands for nothing loaded.
off_t loaded_size = -1;

// Brings the fixture up to date with the file; lookup() calls it each time. If the file is gone
// the old content is dropped, and from then on no device is known.
void reload()
{
	struct stat st {};
	if (stat(fixture_path, &st) != 0) {
		if (fixture)
			json_object_put(fixture);
		fixture = nullptr;
		loaded_size = -1;
		return;
	}
	// Size and modification time, down to the nanosecond, decide whether the file changed. A file
	// that could not be parsed leaves fixture null, so this test fails and the next call tries
	// again.
	if (fixture && st.st_size == loaded_size && st.st_mtim.tv_sec == loaded_mtime.tv_sec &&
	    st.st_mtim.tv_nsec == loaded_mtime.tv_nsec)
		return;
	if (fixture)
		json_object_put(fixture);
	fixture = json_object_from_file(fixture_path);
	loaded_mtime = st.st_mtim;
	loaded_size = st.st_size;
}

// Null for a null object, a missing key and a JSON null alike, so calls can be chained without a
// check at each step.
json_object *member(json_object *o, const char *k)
{
	json_object *v = nullptr;
	return o && json_object_object_get_ex(o, k, &v) ? v : nullptr;
}

// 0 for anything but an array, so loops over an optional list simply don't run when it is absent.
size_t count(json_object *a)
{
	return a && json_object_is_type(a, json_type_array) ? json_object_array_length(a) : 0;
}

json_object *at(json_object *a, size_t i)
{
	return json_object_array_get_idx(a, i);
}

// The default applies only to a missing key; json-c converts other values, so true reads as 1.
int num(json_object *o, const char *k, int dflt = 0)
{
	json_object *v = member(o, k);
	return v ? json_object_get_int(v) : dflt;
}

// The type check matters: json-c would otherwise turn a number or a table into its JSON text and
// return that.
const char *str(json_object *o, const char *k)
{
	json_object *v = member(o, k);
	return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}

bool equals(json_object *o, const char *k, const char *dev)
{
	const char *s = str(o, k);
	return s && std::strcmp(s, dev) == 0;
}

// The radio and (for an interface) the interface a device name stands for.
struct found {
	// Both null means an unknown device. With only radio set the name meant the radio itself;
	// iface is never set without radio.
	json_object *radio = nullptr;
	json_object *iface = nullptr;
};

// Refreshes the fixture, then searches it in file order, where the first match wins: a radio's
// name and phy are compared before its interfaces. A null dev matches nothing. Since this may free
// the old tree, a result must not be used after another lookup.
found lookup(const char *dev)
{
	found f;
	reload();
	json_object *radios = member(fixture, "radios");
	for (size_t i = 0; dev && i < count(radios); i++) {
		json_object *r = at(radios, i);
		if (equals(r, "name", dev) || equals(r, "phy", dev)) {
			f.radio = r;
			return f;
		}
		json_object *ifs = member(r, "interfaces");
		for (size_t j = 0; j < count(ifs); j++)
			if (equals(at(ifs, j), "ifname", dev)) {
				f.radio = r;
				f.iface = at(ifs, j);
				return f;
			}
	}
	return f;
}

// A live value: the interface's, or for a radio its first interface's.
json_object *live(const found &f, const char *k)
{
	// An interface answers only for itself: a key it lacks is not looked for in another interface.
	if (f.iface)
		return member(f.iface, k);
	json_object *ifs = member(f.radio, "interfaces");
	return count(ifs) ? member(at(ifs, 0), k) : nullptr;
}

// Returns 0, or -1 with *out untouched when the device or the value is missing. A radio without
// interfaces has no live values and so gives -1.
int live_int(const char *dev, const char *k, int *out)
{
	found f = lookup(dev);
	json_object *v = f.radio ? live(f, k) : nullptr;
	if (!v)
		return -1;
	*out = json_object_get_int(v);
	return 0;
}

// size counts the terminating zero; longer text is cut to fit.
int live_string(const char *dev, const char *k, char *buf, size_t size)
{
	found f = lookup(dev);
	json_object *v = f.radio ? live(f, k) : nullptr;
	if (!v)
		return -1;
	std::snprintf(buf, size, "%s", json_object_get_string(v));
	return 0;
}

// Reads from the radio even when dev names an interface, as these values are shared by all of a
// radio's interfaces.
int radio_int(const char *dev, const char *k, int *out)
{
	found f = lookup(dev);
	json_object *v = member(f.radio, k);
	if (!v)
		return -1;
	*out = json_object_get_int(v);
	return 0;
}

// Needs six hex pairs with colons between them. They are read into a separate array first, so mac
// stays unchanged on failure.
bool parse_mac(const char *s, uint8_t *mac)
{
	unsigned m[6];
	if (!s || std::sscanf(s, "%2x:%2x:%2x:%2x:%2x:%2x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<uint8_t>(m[i]);
	return true;
}

bool has(json_object *list, std::string_view what)
{
	for (size_t i = 0; i < count(list); i++)
		if (what == json_object_get_string(at(list, i)))
			return true;
	return false;
}

// Turns the fixture's encryption table into the library's bit fields. No table gives an entry of
// zeros, with enabled 0, which is how an open network is reported.
wlinfo_crypto_entry crypto_of(json_object *e)
{
	wlinfo_crypto_entry c{};
	if (!e)
		return c;
	json_object *wpa = member(e, "wpa");
	if (json_object *w = member(e, "wep"); w && json_object_get_boolean(w)) {
		c.enabled = 1;
		c.wep = 1;
		c.pair_ciphers = c.group_ciphers = WLINFO_CIPHER_WEP40 | WLINFO_CIPHER_WEP104;
	}
	for (size_t i = 0; i < count(wpa); i++) {
		int v = json_object_get_int(at(wpa, i));
		// Version v sets bit v - 1, so [1, 2] gives 1 | 2 = 3. Other numbers are passed over,
		// which also keeps the shift within range.
		if (v >= 1 && v <= 3)
			c.wpa_version = static_cast<uint8_t>(c.wpa_version | (1 << (v - 1)));
	}
	// Without a valid WPA version the "auth" and "ciphers" lists are ignored.
	if (c.wpa_version) {
		c.enabled = 1;
		json_object *auth = member(e, "auth");
		// The position in the array is the bit number, so the order must not change: "psk" with
		// "sae" gives 2 | 4 = 6.
		static const char *const suites[] = {"802.1x", "psk", "sae", "owe"};
		for (int i = 0; i < 4; i++)
			if (has(auth, suites[i]))
				c.auth_suites = static_cast<uint8_t>(c.auth_suites | (1 << i));
		json_object *ciphers = member(e, "ciphers");
		// Here too the position is the bit: "ccmp" with "tkip" gives 4 | 2 = 6. The fixture has
		// one cipher list, which is used for both pairwise and group ciphers.
		static const char *const names[] = {"wep-40", "tkip",     "ccmp",    "wep-104",
						    "gcmp",   "ccmp-256", "gcmp-256"};
		for (int i = 0; i < 7; i++)
			if (has(ciphers, names[i]))
				c.pair_ciphers = c.group_ciphers = static_cast<uint16_t>(c.pair_ciphers | (1 << i));
	}
	return c;
}

// A missing rate table is fine: it gives rate 0, 20 MHz and MCS -1, which cannot be mistaken for
// the real MCS 0.
wlinfo_rate_entry rate_of(json_object *r)
{
	wlinfo_rate_entry e{};
	e.rate = static_cast<uint32_t>(num(r, "rate"));
	e.mcs = static_cast<int8_t>(num(r, "mcs", -1));
	e.mhz = static_cast<uint8_t>(num(r, "mhz", 20));
	e.nss = static_cast<uint8_t>(num(r, "nss"));
	// "ht" may be written as a number or as a boolean.
	e.is_ht = static_cast<uint8_t>(num(r, "ht") != 0 || json_object_get_boolean(member(r, "ht")));
	e.is_vht = static_cast<uint8_t>(json_object_get_boolean(member(r, "vht")));
	e.is_he = static_cast<uint8_t>(json_object_get_boolean(member(r, "he")));
	e.is_short_gi = static_cast<uint8_t>(json_object_get_boolean(member(r, "short_gi")));
	e.he_gi = static_cast<uint8_t>(num(r, "he_gi"));
	e.he_dcm = static_cast<uint8_t>(num(r, "he_dcm"));
	return e;
}

// Writes the entries into the caller's WLINFO_BUFSIZE buffer.
template <typename T>
int put_list(const std::vector<T> &v, char *buf, int *len)
{
	// Rounds down to whole entries, so a list that is too long loses its tail instead of
	// overrunning the buffer.
	size_t n = std::min(v.size(), static_cast<size_t>(WLINFO_BUFSIZE) / sizeof(T));
	// An empty vector may have a null data(), which memcpy must not be given. *len is then 0, and
	// an empty list still counts as success; the length is in bytes, not entries.
	if (n)
		std::memcpy(buf, v.data(), n * sizeof(T));
	*len = static_cast<int>(n * sizeof(T));
	return 0;
}

// Returns 1 or 0, unlike the other operations, which return 0 for success and -1 for failure.
int f_probe(const char *dev)
{
	return lookup(dev).radio != nullptr;
}

int f_mode(const char *dev, int *mode)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	// Only an interface has a mode. A radio asked by name, or a mode text not in the table,
	// succeeds with WLINFO_OPMODE_UNKNOWN.
	const char *m = f.iface ? str(f.iface, "mode") : nullptr;
	*mode = WLINFO_OPMODE_UNKNOWN;
	for (int i = 0; m && i <= WLINFO_OPMODE_P2P_GO; i++)
		if (std::strcmp(m, wlinfo_opmode_names[i]) == 0)
			*mode = i;
	return 0;
}

int f_channel(const char *dev, int *v)
{
	return live_int(dev, "channel", v);
}
int f_frequency(const char *dev, int *v)
{
	return live_int(dev, "frequency", v);
}
// A setting of the radio, not a live value, so it is there even for a radio without interfaces.
int f_txpower(const char *dev, int *v)
{
	return radio_int(dev, "txpower", v);
}
int f_txpower_offset(const char *dev, int *v)
{
	return radio_int(dev, "txpower_offset", v);
}
int f_bitrate(const char *dev, int *v)
{
	return live_int(dev, "bitrate", v);
}
int f_signal(const char *dev, int *v)
{
	return live_int(dev, "signal", v);
}
int f_noise(const char *dev, int *v)
{
	return live_int(dev, "noise", v);
}
int f_quality(const char *dev, int *v)
{
	return live_int(dev, "quality", v);
}
int f_quality_max(const char *dev, int *v)
{
	return live_int(dev, "quality_max", v);
}

int f_hwmodelist(const char *dev, int *modes)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	json_object *l = member(f.radio, "hwmodes");
	// The position is the bit number: "b", "g" and "n" give 2 | 4 | 8 = 14. Names not in the table
	// are ignored.
	static const char *const names[] = {"a", "b", "g", "n", "ac", "ax"};
	*modes = 0;
	for (int i = 0; i < 6; i++)
		if (has(l, names[i]))
			*modes |= 1 << i;
	return 0;
}

int f_htmodelist(const char *dev, int *modes)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	json_object *l = member(f.radio, "htmodes");
	*modes = 0;
	// 12 is the length of wlinfo_htmode_names, whose positions are the bits; "HT20" and "HT40"
	// give 1 | 2 = 3. A name added to that table needs a higher limit here.
	for (int i = 0; i < 12; i++)
		if (has(l, wlinfo_htmode_names[i]))
			*modes |= 1 << i;
	return 0;
}

int f_ssid(const char *dev, char *buf)
{
	return live_string(dev, "ssid", buf, WLINFO_ESSID_MAX_SIZE + 1);
}
// 17 characters of a MAC address and the terminating zero.
int f_bssid(const char *dev, char *buf)
{
	return live_string(dev, "bssid", buf, 18);
}

int f_country(const char *dev, char *buf)
{
	found f = lookup(dev);
	const char *c = str(f.radio, "country");
	if (!c)
		return -1;
	// Two letters and the terminating zero.
	std::snprintf(buf, 3, "%s", c);
	return 0;
}

int f_hardware_name(const char *dev, char *buf)
{
	found f = lookup(dev);
	const char *h = str(f.radio, "hardware");
	if (!h)
		return -1;
	std::snprintf(buf, 64, "%s", h);
	return 0;
}

// Fails only for an unknown device. A missing "encryption" is not an error, since it means an open
// network.
int f_encryption(const char *dev, wlinfo_crypto_entry *c)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	*c = crypto_of(live(f, "encryption"));
	return 0;
}

int f_phyname(const char *dev, char *buf)
{
	found f = lookup(dev);
	const char *p = str(f.radio, "phy");
	if (!p)
		return -1;
	std::snprintf(buf, 32, "%s", p);
	return 0;
}

int f_assoclist(const char *dev, char *buf, int *len)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	std::vector<wlinfo_assoclist_entry> v;
	// A radio asked by name gets an empty list and success; here its first interface does not
	// stand in for it as it does for live values.
	json_object *st = f.iface ? member(f.iface, "stations") : nullptr;
	for (size_t i = 0; i < count(st); i++) {
		json_object *s = at(st, i);
		wlinfo_assoclist_entry e{};
		// A station without a readable MAC address is left out, and the others are still listed.
		if (!parse_mac(str(s, "mac"), e.mac))
			continue;
		e.signal = static_cast<int8_t>(num(s, "signal"));
		e.noise = static_cast<int8_t>(num(s, "noise"));
		e.inactive = static_cast<uint32_t>(num(s, "inactive"));
		e.rx_packets = static_cast<uint32_t>(num(s, "rx_packets"));
		e.tx_packets = static_cast<uint32_t>(num(s, "tx_packets"));
		e.rx_rate = rate_of(member(s, "rx"));
		e.tx_rate = rate_of(member(s, "tx"));
		v.push_back(e);
	}
	return put_list(v, buf, len);
}

int f_txpwrlist(const char *dev, char *buf, int *len)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	std::vector<wlinfo_txpwrlist_entry> v;
	json_object *l = member(f.radio, "txpowers");
	for (size_t i = 0; i < count(l); i++) {
		int dbm = json_object_get_int(at(l, i));
		// Milliwatts are 10 to the power dBm / 10, rounded: 0 dBm gives 1, 5 gives 3 and 20 gives
		// 100. The 16 bit field holds this up to 48 dBm, which is 63096 mW.
		int mw = static_cast<int>(std::lround(std::pow(10.0, dbm / 10.0)));
		v.push_back({static_cast<uint8_t>(dbm), static_cast<uint16_t>(mw)});
	}
	return put_list(v, buf, len);
}

int f_scanlist(const char *dev, char *buf, int *len)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	std::vector<wlinfo_scanlist_entry> v;
	// Scan results belong to the radio, so its own name and each of its interfaces give the same
	// list.
	json_object *l = member(f.radio, "scan");
	for (size_t i = 0; i < count(l); i++) {
		json_object *s = at(l, i);
		wlinfo_scanlist_entry e{};
		if (!parse_mac(str(s, "bssid"), e.mac))
			continue;
		// With no "ssid", as for a hidden network, the name stays empty because the entry starts
		// zeroed.
		if (const char *ssid = str(s, "ssid"))
			std::snprintf(e.ssid, sizeof(e.ssid), "%s", ssid);
		// Any mode but "Ad-Hoc", a missing one included, is reported as Master.
		e.mode = equals(s, "mode", "Ad-Hoc") ? WLINFO_OPMODE_ADHOC : WLINFO_OPMODE_MASTER;
		e.channel = static_cast<uint8_t>(num(s, "channel"));
		e.mhz = static_cast<uint16_t>(num(s, "mhz"));
		e.signal = static_cast<int8_t>(num(s, "signal"));
		e.quality = static_cast<uint8_t>(num(s, "quality"));
		e.quality_max = static_cast<uint8_t>(num(s, "quality_max", 70));
		e.crypto = crypto_of(member(s, "encryption"));
		v.push_back(e);
	}
	return put_list(v, buf, len);
}

int f_freqlist(const char *dev, char *buf, int *len)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	std::vector<wlinfo_freqlist_entry> v;
	json_object *l = member(f.radio, "channels");
	for (size_t i = 0; i < count(l); i++) {
		json_object *c = at(l, i);
		wlinfo_freqlist_entry e{};
		e.channel = static_cast<uint8_t>(json_object_get_int(at(c, 0)));
		e.mhz = static_cast<uint16_t>(json_object_get_int(at(c, 1)));
		// The third element is optional: [1, 2412] is unrestricted, [13, 2472, true] is
		// restricted.
		e.restricted = static_cast<uint8_t>(count(c) > 2 && json_object_get_boolean(at(c, 2)));
		v.push_back(e);
	}
	return put_list(v, buf, len);
}

int f_countrylist(const char *dev, char *buf, int *len)
{
	found f = lookup(dev);
	if (!f.radio)
		return -1;
	std::vector<wlinfo_country_entry> v;
	json_object *l = member(f.radio, "countries");
	for (size_t i = 0; i < count(l); i++) {
		wlinfo_country_entry e{};
		// Each country is a pair of code and name; both are cut to the size of their fields.
		std::snprintf(e.ccode, sizeof(e.ccode), "%s", json_object_get_string(at(at(l, i), 0)));
		std::snprintf(e.name, sizeof(e.name), "%s", json_object_get_string(at(at(l, i), 1)));
		v.push_back(e);
	}
	return put_list(v, buf, len);
}

// Filled by position, so the order has to follow the members of wlinfo_ops. The name is also what
// wlinfo_type() reports and wlinfo_backend_by_name() compares with.
const wlinfo_ops fake_ops = {
	"nl80211",   f_probe,    f_mode,     f_channel,       f_frequency,   f_txpower,    f_txpower_offset,
	f_bitrate,   f_signal,   f_noise,    f_quality,       f_quality_max, f_hwmodelist, f_htmodelist,
	f_ssid,      f_bssid,    f_country,  f_hardware_name, f_encryption,  f_phyname,    f_assoclist,
	f_txpwrlist, f_scanlist, f_freqlist, f_countrylist,
};

} // namespace

extern "C" {

// Indexed by the WLINFO_OPMODE_ values: f_mode() returns the position of the matching text, so the
// order is part of the interface.
const char *const wlinfo_opmode_names[] = {
	"Unknown",       "Master", "Ad-Hoc",     "Client",     "Monitor",
	"Master (VLAN)", "WDS",    "Mesh Point", "P2P Client", "P2P Go",
};

const char *const wlinfo_htmode_names[] = {
	"HT20", "HT40", "VHT20", "VHT40", "VHT80", "VHT80+80", "VHT160", "NOHT", "HE20", "HE40", "HE80", "HE160",
};

// Null for a device the fixture does not hold. The table returned is static and shared by all
// devices, so the caller has nothing to free. The visibility attribute keeps the symbol exported
// even if the build hides symbols by default.
__attribute__((visibility("default"))) const wlinfo_ops *wlinfo_backend(const char *dev)
{
	return f_probe(dev) ? &fake_ops : nullptr;
}

// Compares only the name; the fixture is not read, so this works without any radios.
__attribute__((visibility("default"))) const wlinfo_ops *wlinfo_backend_by_name(const char *name)
{
	return name && std::strcmp(name, fake_ops.name) == 0 ? &fake_ops : nullptr;
}

__attribute__((visibility("default"))) const char *wlinfo_type(const char *dev)
{
	return f_probe(dev) ? fake_ops.name : nullptr;
}

// Frees the parsed fixture and returns to the starting state. Calling it twice does no harm, and a
// later lookup reads the file again.
__attribute__((visibility("default"))) void wlinfo_finish(void)
{
	if (fixture)
		json_object_put(fixture);
	fixture = nullptr;
	loaded_size = -1;
}

} // extern "C"
