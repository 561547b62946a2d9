// wlinfo DEVICE [QUERY]: prints what libwlinfo knows of a wireless device,
// one "key value" line per answer; QUERY is one of info, scan, assoclist,
// freqlist, txpowerlist, countrylist (default info).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"
#include "wlinfo.h"

namespace {

// Same unpacking as in the Lua binding, but the device name is passed in. False is a failed or
// absent operation; an empty answer is a success with no entries.
template <class Entry>
bool list(int (*op)(const char *, char *, int *), const char *dev, std::vector<Entry> &out)
{
	std::vector<char> buf(WLINFO_BUFSIZE);
	int len = 0;
	if (!op || op(dev, buf.data(), &len) != 0)
		return false;
	// The size test comes before the copy, so a partial record at the end of the buffer is left
	// out.
	for (int off = 0; off + static_cast<int>(sizeof(Entry)) <= len; off += static_cast<int>(sizeof(Entry))) {
		Entry e;
		std::memcpy(&e, buf.data() + off, sizeof(e));
		out.push_back(e);
	}
	return true;
}

// A value that cannot be read prints no line at all, so whoever parses the output has to treat
// each key as optional.
void print_int(const char *key, int (*op)(const char *, int *), const char *dev)
{
	int v = 0;
	if (op && op(dev, &v) == 0)
		std::printf("%s %d\n", key, v);
}

// Continues the station's line: it starts with a space and writes no newline, which main adds
// after both directions.
void print_rate(const char *dir, const wlinfo_rate_entry &r)
{
	std::printf(" %s_rate %u %s_mhz %u %s_mcs %d", dir, r.rate, dir, r.mhz, dir, r.mcs);
}

} // namespace

int main(int argc, char **argv)
{
	// Exit status 2 is for wrong usage, including an unknown query, and 1 is for a device or query
	// that failed.
	if (argc < 2 || argc > 3) {
		std::fprintf(stderr, "usage: wlinfo DEVICE [info|scan|assoclist|freqlist|txpowerlist|countrylist]\n");
		return 2;
	}
	const char *dev = argv[1];
	std::string query = argc == 3 ? argv[2] : "info";
	const wlinfo_ops *ops = wlinfo_backend(dev);
	if (!ops) {
		std::fprintf(stderr, "wlinfo: %s: no wireless device\n", dev);
		return 1;
	}
	int rc = 0;
	if (query == "info") {
		std::printf("type %s\n", ops->name);
		int mode = 0;
		if (ops->mode(dev, &mode) == 0)
			std::printf("mode %s\n", wlinfo::opmode_name(mode));
		// One buffer serves all the text queries in turn. It must hold the longest of them, which
		// in the nl80211 back end is the hardware name with up to 64 bytes including the
		// terminator.
		char buf[64];
		if (ops->ssid(dev, buf) == 0)
			std::printf("ssid %s\n", buf);
		if (ops->bssid(dev, buf) == 0)
			std::printf("bssid %s\n", buf);
		print_int("channel", ops->channel, dev);
		print_int("frequency", ops->frequency, dev);
		print_int("txpower", ops->txpower, dev);
		print_int("bitrate", ops->bitrate, dev);
		print_int("signal", ops->signal, dev);
		print_int("noise", ops->noise, dev);
		print_int("quality", ops->quality, dev);
		print_int("quality_max", ops->quality_max, dev);
		// The two mode lists print as the decimal value of their bit masks; the Lua binding turns
		// the same bits into names.
		print_int("hwmodes", ops->hwmodelist, dev);
		print_int("htmodes", ops->htmodelist, dev);
		if (ops->country(dev, buf) == 0)
			std::printf("country %s\n", buf);
		if (ops->hardware_name(dev, buf) == 0)
			std::printf("hardware %s\n", buf);
		if (ops->phyname(dev, buf) == 0)
			std::printf("phy %s\n", buf);
		wlinfo_crypto_entry c{};
		if (ops->encryption(dev, &c) == 0)
			std::printf("encryption %s\n", wlinfo::crypto_description(c).c_str());
	} else if (query == "scan") {
		std::vector<wlinfo_scanlist_entry> v;
		// list() gives true on success, so the negation makes rc 0 for success and 1 for failure.
		// A scan that hears no network still exits with 0 and prints nothing.
		rc = !list(ops->scanlist, dev, v);
		// The SSID stands last because it may contain spaces: a reader can split the fields before
		// it and take the rest of the line as the name. The country list puts the country's name
		// last in the same way.
		for (auto &e : v)
			std::printf("bss %s mhz %u channel %u signal %d quality %u/%u mode %s encryption %s ssid %s\n",
				    wlinfo::mac_text(e.mac).c_str(), e.mhz, e.channel, e.signal, e.quality, e.quality_max,
				    wlinfo::opmode_name(e.mode), wlinfo::crypto_description(e.crypto).c_str(), e.ssid);
	} else if (query == "assoclist") {
		std::vector<wlinfo_assoclist_entry> v;
		rc = !list(ops->assoclist, dev, v);
		for (auto &e : v) {
			std::printf("station %s signal %d noise %d inactive %u rx_packets %u tx_packets %u",
				    wlinfo::mac_text(e.mac).c_str(), e.signal, e.noise, e.inactive, e.rx_packets, e.tx_packets);
			print_rate("rx", e.rx_rate);
			print_rate("tx", e.tx_rate);
			std::printf("\n");
		}
	} else if (query == "freqlist") {
		std::vector<wlinfo_freqlist_entry> v;
		rc = !list(ops->freqlist, dev, v);
		for (auto &e : v)
			std::printf("freq %u channel %u restricted %u\n", e.mhz, e.channel, e.restricted);
	} else if (query == "txpowerlist") {
		std::vector<wlinfo_txpwrlist_entry> v;
		rc = !list(ops->txpwrlist, dev, v);
		for (auto &e : v)
			std::printf("txpower %u dbm %u mw\n", e.dbm, e.mw);
	} else if (query == "countrylist") {
		std::vector<wlinfo_country_entry> v;
		rc = !list(ops->countrylist, dev, v);
		for (auto &e : v)
			std::printf("country %s %s\n", e.ccode, e.name);
	} else {
		std::fprintf(stderr, "wlinfo: unknown query %s\n", query.c_str());
		return 2;
	}
	wlinfo_finish();
	// Reported after the query branches so that all list queries share one message. A failed value
	// inside "info" never sets rc and shows only as a missing line.
	if (rc)
		std::fprintf(stderr, "wlinfo: %s: %s failed\n", dev, query.c_str());
	return rc;
}
