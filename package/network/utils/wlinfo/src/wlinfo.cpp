// libwlinfo's entry points: the driver table and the helpers every back end
// shares. One back end exists: nl80211, for every mac80211 driver.
#include <cmath>
#include <cstring>

#include "wlinfo.h"
#include "wlinfo_impl.h"

namespace wlinfo {

namespace {

// Both strings are copied into fixed-size fields by countrylist, so longer ones arrive cut there.
struct country {
	const char *code;
	const char *name;
};
#include "countries.inc"

// Takes the type byte of a cipher suite and gives one flag. An unlisted type gives 0, which leaves
// the mask unchanged when parse_rsn ORs it in.
int cipher_bit(std::uint8_t type)
{
	switch (type) {
	case 1:
		return WLINFO_CIPHER_WEP40;
	case 2:
		return WLINFO_CIPHER_TKIP;
	case 4:
		return WLINFO_CIPHER_CCMP;
	case 5:
		return WLINFO_CIPHER_WEP104;
	case 8:
		return WLINFO_CIPHER_GCMP;
	case 9:
		return WLINFO_CIPHER_GCMP256;
	case 10:
		return WLINFO_CIPHER_CCMP256;
	default:
		return 0;
	}
}

// Related types share one flag: 1 and 5 both report 802.1X, 2 and 6 both PSK, 8 and 9 both SAE.
int akm_bit(std::uint8_t type)
{
	switch (type) {
	case 1:
	case 5:
		return WLINFO_KMGMT_8021X;
	case 2:
	case 6:
		return WLINFO_KMGMT_PSK;
	case 8:
	case 9:
		return WLINFO_KMGMT_SAE;
	case 18:
		return WLINFO_KMGMT_OWE;
	default:
		return 0;
	}
}

} // namespace

int freq_to_channel(int mhz)
{
	// Channel 14 lies off the 5 MHz grid, so it must be caught first: the formula below would give
	// (2484 - 2407) / 5 = 15.
	if (mhz == 2484)
		return 14;
	if (mhz >= 2412 && mhz < 2484)
		return (mhz - 2407) / 5;
	if (mhz >= 5955 && mhz <= 7115)
		return (mhz - 5950) / 5;
	if (mhz >= 4910 && mhz <= 4980)
		return (mhz - 4000) / 5;
	// For example 5180 MHz gives 180 / 5 = 36. Frequencies outside all the ranges end in 0,
	// meaning no channel.
	if (mhz >= 5000 && mhz < 5925)
		return (mhz - 5000) / 5;
	if (mhz >= 58320 && mhz <= 70200)
		return (mhz - 56160) / 2160;
	return 0;
}

int signal_quality(int dbm)
{
	// A reading of zero or more gives 0, not full quality. Otherwise -65 dBm gives 45, and -40
	// reaches 70 through the last formula.
	if (dbm >= 0)
		return 0;
	if (dbm < -110)
		return 0;
	if (dbm > -40)
		return 70;
	return dbm + 110;
}

int dbm_to_mw(int dbm)
{
	// Rounds to the nearest milliwatt: 20 dBm gives 100, and 23 dBm gives 200 from 199.5.
	return static_cast<int>(std::lround(std::pow(10.0, dbm / 10.0)));
}

void parse_rsn(vane::byte_reader r, wlinfo_crypto_entry &c, int version)
{
	c.enabled = 1;
	// Flags are ORed in, so several elements can add to one entry. A body that ends early keeps
	// what was set so far.
	c.wpa_version |= version == 2 ? 2 : 1;
	if (!r.le16())
		return;
	auto group = r.bytes(4);
	if (!group)
		return;
	c.group_ciphers = static_cast<std::uint16_t>(c.group_ciphers | cipher_bit((*group)[3]));
	auto pairs = r.le16();
	for (unsigned i = 0; pairs && i < *pairs; i++)
		if (auto s = r.bytes(4))
			c.pair_ciphers = static_cast<std::uint16_t>(c.pair_ciphers | cipher_bit((*s)[3]));
	auto akms = r.le16();
	for (unsigned i = 0; akms && i < *akms; i++)
		if (auto s = r.bytes(4)) {
			c.auth_suites = static_cast<std::uint8_t>(c.auth_suites | akm_bit((*s)[3]));
			// An RSN element offering SAE ends with wpa_version 2 | 4 = 6.
			if (version == 2 && ((*s)[3] == 8 || (*s)[3] == 9))
				c.wpa_version |= 4;
		}
}

int countrylist(const char *dev, char *buf, int *len)
{
	if (!nl_probe(dev))
		return -1;
	int n = 0;
	for (auto &ct : countries) {
		// Checked before the copy, so only whole entries are written and buf must hold
		// WLINFO_BUFSIZE bytes.
		if ((n + 1) * static_cast<int>(sizeof(wlinfo_country_entry)) > WLINFO_BUFSIZE)
			break;
		// Zeroing the entry keeps both strings terminated, since strncpy stops one byte short of
		// each field.
		wlinfo_country_entry e{};
		std::strncpy(e.ccode, ct.code, sizeof(e.ccode) - 1);
		std::strncpy(e.name, ct.name, sizeof(e.name) - 1);
		std::memcpy(buf + static_cast<std::size_t>(n) * sizeof(e), &e, sizeof(e));
		n++;
	}
	*len = n * static_cast<int>(sizeof(wlinfo_country_entry));
	return 0;
}

} // namespace wlinfo

extern "C" {

const char *const wlinfo_opmode_names[] = {
	"Unknown", "Master", "Ad-Hoc", "Client", "Monitor", "Master (VLAN)", "WDS", "Mesh Point", "P2P Client", "P2P Go",
};

const char *const wlinfo_htmode_names[] = {
	"HT20", "HT40", "VHT20", "VHT40", "VHT80", "VHT80+80", "VHT160", "NOHT", "HE20", "HE40", "HE80", "HE160",
};

namespace {
// Initialised by position, so the order must follow wlinfo_ops. Many entries share one signature,
// and the compiler would accept two of them swapped.
const wlinfo_ops nl80211_ops = {
	"nl80211",
	wlinfo::nl_probe,
	wlinfo::nl_mode,
	wlinfo::nl_channel,
	wlinfo::nl_frequency,
	wlinfo::nl_txpower,
	wlinfo::nl_txpower_offset,
	wlinfo::nl_bitrate,
	wlinfo::nl_signal,
	wlinfo::nl_noise,
	wlinfo::nl_quality,
	wlinfo::nl_quality_max,
	wlinfo::nl_hwmodelist,
	wlinfo::nl_htmodelist,
	wlinfo::nl_ssid,
	wlinfo::nl_bssid,
	wlinfo::nl_country,
	wlinfo::nl_hardware_name,
	wlinfo::nl_encryption,
	wlinfo::nl_phyname,
	wlinfo::nl_assoclist,
	wlinfo::nl_txpwrlist,
	wlinfo::nl_scanlist_op,
	wlinfo::nl_freqlist,
	wlinfo::countrylist,
};
} // namespace

__attribute__((visibility("default"))) const wlinfo_ops *wlinfo_backend(const char *dev)
{
	return nl80211_ops.probe(dev) ? &nl80211_ops : nullptr;
}

__attribute__((visibility("default"))) const wlinfo_ops *wlinfo_backend_by_name(const char *name)
{
	// Matches the name alone and probes no device; a null name gives nullptr.
	return name && !std::strcmp(name, nl80211_ops.name) ? &nl80211_ops : nullptr;
}

__attribute__((visibility("default"))) const char *wlinfo_type(const char *dev)
{
	const wlinfo_ops *ops = wlinfo_backend(dev);
	return ops ? ops->name : nullptr;
}

__attribute__((visibility("default"))) void wlinfo_finish(void)
{
	wlinfo::nl_close();
}

} // extern "C"
