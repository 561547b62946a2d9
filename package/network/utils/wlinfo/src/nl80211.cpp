// The nl80211 back end of libwlinfo: every query is one generic-netlink
// request to the kernel's nl80211 family, through libnl-genl-3. Information
// elements of scan results are read through libvane's bounded reader.
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <vector>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <libvane/reader.h>

#include "wlinfo.h"
#include "wlinfo_impl.h"

namespace wlinfo {

namespace {

struct sock_deleter {
	void operator()(nl_sock *s) const { nl_socket_free(s); }
};
struct msg_deleter {
	void operator()(nl_msg *m) const { nlmsg_free(m); }
};
using sock_ptr = std::unique_ptr<nl_sock, sock_deleter>;
using msg_ptr = std::unique_ptr<nl_msg, msg_deleter>;

// One socket and the resolved family number are shared by all queries, opened at the first need
// and kept until nl_close. No lock guards them, so queries have to run one at a time.
struct state {
	sock_ptr sock;
	int family = -1;
};
state nl;

// The new socket stays in a local owner until every step has worked. A failure frees it and leaves
// `nl` untouched, so the next query simply tries again.
bool connect()
{
	if (nl.sock)
		return true;
	sock_ptr s(nl_socket_alloc());
	if (!s || genl_connect(s.get()) < 0)
		return false;
	int family = genl_ctrl_resolve(s.get(), "nl80211");
	if (family < 0)
		return false;
	// A larger receive buffer leaves room for the long dumps of scans and radios; 0 keeps libnl's
	// default for sending.
	nl_socket_set_buffer_size(s.get(), 256 * 1024, 0);
	nl.sock = std::move(s);
	nl.family = family;
	return true;
}

// A device: an interface (ifindex) and/or a radio (wiphy index).
struct target {
	int ifindex = 0;
	int wiphy = -1;
};

using parse_fn = std::function<void(nlattr **tb, genlmsghdr *gh)>;

// `err` starts at 1, meaning that the answer is not complete. The callbacks below set it to 0 or
// to a negative error, and either ends the loop in request(). The object lives on request()'s
// stack, which is enough because the callbacks run only inside nl_recvmsgs there.
struct request_ctx {
	parse_fn *fn;
	int err = 1;
};

// Runs once per answer message. The table needs MAX + 1 slots because attribute numbers index it
// directly, and absent attributes are null. The pointers lead into the message, so a parse
// function must copy what it wants to keep.
int on_valid(nl_msg *msg, void *arg)
{
	auto *ctx = static_cast<request_ctx *>(arg);
	auto *gh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
	nlattr *tb[NL80211_ATTR_MAX + 1];
	nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr);
	(*ctx->fn)(tb, gh);
	return NL_OK;
}

// The end of a dump arrives as a finish message, while a request for a single object ends with an
// acknowledgement. Both mean success, and both handlers are needed for request() to stop.
int on_finish(nl_msg *, void *arg)
{
	static_cast<request_ctx *>(arg)->err = 0;
	return NL_STOP;
}

int on_ack(nl_msg *, void *arg)
{
	static_cast<request_ctx *>(arg)->err = 0;
	return NL_STOP;
}

// The kernel sends negative errno values. A zero is replaced by -EIO, since a zero in `err` would
// read as success.
int on_error(sockaddr_nl *, nlmsgerr *e, void *arg)
{
	static_cast<request_ctx *>(arg)->err = e->error ? e->error : -EIO;
	return NL_STOP;
}

// Sends one nl80211 command for `t` and hands every answer to `fn`.
// Returns 0 or a negative error.
int request(int cmd, int flags, const target &t, parse_fn fn,
	    const std::function<void(nl_msg *)> &extra = nullptr)
{
	if (!connect())
		return -ENOENT;
	msg_ptr msg(nlmsg_alloc());
	if (!msg)
		return -ENOMEM;
	genlmsg_put(msg.get(), 0, 0, nl.family, 0, flags, static_cast<std::uint8_t>(cmd), 0);
	// The interface wins when both indexes are known. Callers that want the radio must therefore
	// pass a target with ifindex 0, as wiphy_bands and nl_country do. With neither set, a dump
	// covers all devices.
	if (t.ifindex > 0)
		nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(t.ifindex));
	else if (t.wiphy >= 0)
		nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, static_cast<std::uint32_t>(t.wiphy));
	if (extra)
		extra(msg.get());

	std::unique_ptr<nl_cb, void (*)(nl_cb *)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
	if (!cb)
		return -ENOMEM;
	request_ctx ctx{&fn};
	nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &ctx);
	nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &ctx);
	nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, on_ack, &ctx);
	nl_cb_err(cb.get(), NL_CB_CUSTOM, on_error, &ctx);
	if (nl_send_auto(nl.sock.get(), msg.get()) < 0)
		return -EIO;
	// A dump may need several reads, so this goes on until a callback has settled the result. When
	// a read fails after a callback has already stored an outcome, that outcome is returned and
	// not -EIO.
	while (ctx.err > 0)
		if (nl_recvmsgs(nl.sock.get(), cb.get()) < 0 && ctx.err > 0)
			return -EIO;
	return ctx.err;
}

// Gives -1 for a missing file as well as for one without a number, which resolve() takes as "not a
// radio name".
int read_int_file(const std::string &path)
{
	FILE *f = std::fopen(path.c_str(), "re");
	if (!f)
		return -1;
	int v = -1;
	if (std::fscanf(f, "%d", &v) != 1)
		v = -1;
	std::fclose(f);
	return v;
}

// "wlan0" -> its ifindex and wiphy; "phy0" or "radio0" -> wiphy 0.
bool resolve(const char *dev, target &t)
{
	// The name becomes part of a /sys path, so it must be a single path component: no slash and no
	// leading dot. It must also fit an interface name, at most 15 characters and the terminator.
	if (!dev || !*dev || std::strlen(dev) >= IFNAMSIZ || std::strchr(dev, '/') || dev[0] == '.')
		return false;
	std::string name = dev;
	// "radio1" becomes "phy1"; the bare word "radio" has no number to carry over and stays as it
	// is.
	if (name.starts_with("radio") && name.size() > 5)
		name = "phy" + name.substr(5);
	// Radios are tried first, through sysfs alone and without netlink. A match leaves ifindex at
	// 0, and queries that need an interface then call interface_of.
	int idx = read_int_file("/sys/class/ieee80211/" + name + "/index");
	if (idx >= 0) {
		t.wiphy = idx;
		return true;
	}
	unsigned ifindex = if_nametoindex(dev);
	if (!ifindex)
		return false;
	t.ifindex = static_cast<int>(ifindex);
	// The lambda may write to `t` while request() holds a reference to it, because the message has
	// been built from `t` before any answer is read.
	int err = request(NL80211_CMD_GET_INTERFACE, 0, t, [&](nlattr **tb, genlmsghdr *) {
		if (tb[NL80211_ATTR_WIPHY])
			t.wiphy = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY]));
	});
	return err == 0 && t.wiphy >= 0;
}

// The first interface of a radio (for per-interface queries on a radio).
bool interface_of(target &t)
{
	if (t.ifindex > 0)
		return true;
	// The empty target asks for the interfaces of every radio, so the answers are filtered by
	// wiphy here. The first match is kept, and a failed request leaves `found` at 0, which counts
	// as no interface.
	target all;
	int found = 0;
	request(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, all, [&](nlattr **tb, genlmsghdr *) {
		if (!found && tb[NL80211_ATTR_WIPHY] && tb[NL80211_ATTR_IFINDEX] &&
		    static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY])) == t.wiphy)
			found = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
	});
	t.ifindex = found;
	return found > 0;
}

// The starting values mark what the kernel did not report. Transmit power uses INT32_MIN because 0
// and negative levels are real values.
struct iface_info {
	int iftype = -1;
	std::string ssid;
	uint8_t mac[6]{};
	bool have_mac = false;
	int freq = 0;
	int txpower_mbm = INT32_MIN;
	int center1 = 0, width = -1;
};

// Works for radio names too, by way of the radio's first interface. Attributes that are absent
// leave their defaults, and only the interface type is required for success. `out` receives the
// resolved target, which saves callers a second lookup.
bool get_iface(const char *dev, iface_info &info, target *out = nullptr)
{
	target t;
	if (!resolve(dev, t) || !interface_of(t))
		return false;
	int err = request(NL80211_CMD_GET_INTERFACE, 0, t, [&](nlattr **tb, genlmsghdr *) {
		if (tb[NL80211_ATTR_IFTYPE])
			info.iftype = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFTYPE]));
		// Netlink strings of this kind carry a length and no terminator, so the name is taken by
		// length and cut at the limit that the callers' buffers are sized for.
		if (tb[NL80211_ATTR_SSID])
			info.ssid.assign(static_cast<const char *>(nla_data(tb[NL80211_ATTR_SSID])),
					 static_cast<std::size_t>(std::min(nla_len(tb[NL80211_ATTR_SSID]), WLINFO_ESSID_MAX_SIZE)));
		if (tb[NL80211_ATTR_MAC] && nla_len(tb[NL80211_ATTR_MAC]) == 6) {
			std::memcpy(info.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
			info.have_mac = true;
		}
		if (tb[NL80211_ATTR_WIPHY_FREQ])
			info.freq = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_FREQ]));
		if (tb[NL80211_ATTR_WIPHY_TX_POWER_LEVEL])
			info.txpower_mbm = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_TX_POWER_LEVEL]));
		if (tb[NL80211_ATTR_CENTER_FREQ1])
			info.center1 = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_CENTER_FREQ1]));
		if (tb[NL80211_ATTR_CHANNEL_WIDTH])
			info.width = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_CHANNEL_WIDTH]));
	});
	if (out)
		*out = t;
	return err == 0 && info.iftype >= 0;
}

// Translates the kernel's numbering into the library's own; the two are unrelated, so a new kernel
// type stays "unknown" until it gets a case here.
int iftype_mode(int iftype)
{
	switch (iftype) {
	case NL80211_IFTYPE_AP:
		return WLINFO_OPMODE_MASTER;
	case NL80211_IFTYPE_ADHOC:
		return WLINFO_OPMODE_ADHOC;
	case NL80211_IFTYPE_STATION:
		return WLINFO_OPMODE_CLIENT;
	case NL80211_IFTYPE_MONITOR:
		return WLINFO_OPMODE_MONITOR;
	case NL80211_IFTYPE_AP_VLAN:
		return WLINFO_OPMODE_AP_VLAN;
	case NL80211_IFTYPE_WDS:
		return WLINFO_OPMODE_WDS;
	case NL80211_IFTYPE_MESH_POINT:
		return WLINFO_OPMODE_MESHPOINT;
	case NL80211_IFTYPE_P2P_CLIENT:
		return WLINFO_OPMODE_P2P_CLIENT;
	case NL80211_IFTYPE_P2P_GO:
		return WLINFO_OPMODE_P2P_GO;
	default:
		return WLINFO_OPMODE_UNKNOWN;
	}
}

// The BSS a station interface is associated with, from the scan cache.
bool associated_bss(const target &t, uint8_t *bssid)
{
	bool found = false;
	// Reads the kernel's cached results and starts no scan. The status attribute is present just
	// on the entry in use; the joined state covers ad hoc networks. After a match the remaining
	// answers are still read but ignored.
	request(NL80211_CMD_GET_SCAN, NLM_F_DUMP, t, [&](nlattr **tb, genlmsghdr *) {
		if (found || !tb[NL80211_ATTR_BSS])
			return;
		nlattr *bss[NL80211_BSS_MAX + 1];
		if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0)
			return;
		if (!bss[NL80211_BSS_BSSID] || !bss[NL80211_BSS_STATUS] || nla_len(bss[NL80211_BSS_BSSID]) != 6)
			return;
		uint32_t st = nla_get_u32(bss[NL80211_BSS_STATUS]);
		if (st == NL80211_BSS_STATUS_ASSOCIATED || st == NL80211_BSS_STATUS_IBSS_JOINED) {
			std::memcpy(bssid, nla_data(bss[NL80211_BSS_BSSID]), 6);
			found = true;
		}
	});
	return found;
}

// Expects `r` zeroed by the caller, as fields without an attribute are left alone. The mcs is set
// to -1 first, since 0 is a valid index and a legacy rate has none.
void parse_rate(nlattr *attr, wlinfo_rate_entry &r)
{
	r.mcs = -1;
	nlattr *ri[NL80211_RATE_INFO_MAX + 1];
	if (!attr || nla_parse_nested(ri, NL80211_RATE_INFO_MAX, attr, nullptr) < 0)
		return;
	// The kernel counts in units of 100 kbit/s and the result is in kbit/s: 8667 becomes 866700.
	// The 32-bit attribute is preferred because the 16-bit one cannot express rates above 6553.5
	// Mbit/s.
	if (ri[NL80211_RATE_INFO_BITRATE32])
		r.rate = nla_get_u32(ri[NL80211_RATE_INFO_BITRATE32]) * 100;
	else if (ri[NL80211_RATE_INFO_BITRATE])
		r.rate = nla_get_u16(ri[NL80211_RATE_INFO_BITRATE]) * 100;
	if (ri[NL80211_RATE_INFO_MCS]) {
		r.is_ht = 1;
		r.mcs = static_cast<int8_t>(nla_get_u8(ri[NL80211_RATE_INFO_MCS]));
	}
	if (ri[NL80211_RATE_INFO_VHT_MCS]) {
		r.is_vht = 1;
		r.mcs = static_cast<int8_t>(nla_get_u8(ri[NL80211_RATE_INFO_VHT_MCS]));
		if (ri[NL80211_RATE_INFO_VHT_NSS])
			r.nss = nla_get_u8(ri[NL80211_RATE_INFO_VHT_NSS]);
	}
	if (ri[NL80211_RATE_INFO_HE_MCS]) {
		r.is_he = 1;
		r.mcs = static_cast<int8_t>(nla_get_u8(ri[NL80211_RATE_INFO_HE_MCS]));
		if (ri[NL80211_RATE_INFO_HE_NSS])
			r.nss = nla_get_u8(ri[NL80211_RATE_INFO_HE_NSS]);
		if (ri[NL80211_RATE_INFO_HE_GI])
			r.he_gi = nla_get_u8(ri[NL80211_RATE_INFO_HE_GI]);
		if (ri[NL80211_RATE_INFO_HE_DCM])
			r.he_dcm = nla_get_u8(ri[NL80211_RATE_INFO_HE_DCM]);
	}
	// 20 MHz is assumed when no width flag is present. The later tests override the earlier ones,
	// so the widest flag wins, and 80+80 counts as 160.
	r.mhz = 20;
	if (ri[NL80211_RATE_INFO_40_MHZ_WIDTH])
		r.mhz = 40;
	if (ri[NL80211_RATE_INFO_80_MHZ_WIDTH])
		r.mhz = 80;
	if (ri[NL80211_RATE_INFO_80P80_MHZ_WIDTH] || ri[NL80211_RATE_INFO_160_MHZ_WIDTH])
		r.mhz = 160;
	if (ri[NL80211_RATE_INFO_SHORT_GI])
		r.is_short_gi = 1;
}

struct station {
	wlinfo_assoclist_entry e{};
};

// With `only` set, asks for that one station by its address; otherwise dumps all of the
// interface's stations. Errors are not passed on: a failed request and an interface without
// stations both give an empty vector.
std::vector<station> stations(const target &t, const uint8_t *only = nullptr)
{
	std::vector<station> out;
	auto parse = [&](nlattr **tb, genlmsghdr *) {
		if (!tb[NL80211_ATTR_MAC] || nla_len(tb[NL80211_ATTR_MAC]) != 6 || !tb[NL80211_ATTR_STA_INFO])
			return;
		nlattr *si[NL80211_STA_INFO_MAX + 1];
		if (nla_parse_nested(si, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) < 0)
			return;
		station s;
		std::memcpy(s.e.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
		s.e.noise = 0;
		// The kernel sends a signed dBm value in an unsigned byte. Without the cast, -60 would be
		// read as 196.
		if (si[NL80211_STA_INFO_SIGNAL])
			s.e.signal = static_cast<int8_t>(nla_get_u8(si[NL80211_STA_INFO_SIGNAL]));
		if (si[NL80211_STA_INFO_INACTIVE_TIME])
			s.e.inactive = nla_get_u32(si[NL80211_STA_INFO_INACTIVE_TIME]);
		if (si[NL80211_STA_INFO_RX_PACKETS])
			s.e.rx_packets = nla_get_u32(si[NL80211_STA_INFO_RX_PACKETS]);
		if (si[NL80211_STA_INFO_TX_PACKETS])
			s.e.tx_packets = nla_get_u32(si[NL80211_STA_INFO_TX_PACKETS]);
		parse_rate(si[NL80211_STA_INFO_RX_BITRATE], s.e.rx_rate);
		parse_rate(si[NL80211_STA_INFO_TX_BITRATE], s.e.tx_rate);
		out.push_back(s);
	};
	if (only)
		request(NL80211_CMD_GET_STATION, 0, t, parse,
			[&](nl_msg *m) { nla_put(m, NL80211_ATTR_MAC, 6, only); });
	else
		request(NL80211_CMD_GET_STATION, NLM_F_DUMP, t, parse);
	return out;
}

// Gives 0 when the driver reports no noise, and nl_noise turns that into a failure. The survey
// lists many channels, so only the one marked as in use counts.
int noise_of(const target &t)
{
	int noise = 0;
	request(NL80211_CMD_GET_SURVEY, NLM_F_DUMP, t, [&](nlattr **tb, genlmsghdr *) {
		nlattr *si[NL80211_SURVEY_INFO_MAX + 1];
		if (!tb[NL80211_ATTR_SURVEY_INFO] ||
		    nla_parse_nested(si, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0)
			return;
		if (si[NL80211_SURVEY_INFO_IN_USE] && si[NL80211_SURVEY_INFO_NOISE])
			noise = static_cast<int8_t>(nla_get_u8(si[NL80211_SURVEY_INFO_NOISE]));
	});
	return noise;
}

// Sums up all bands of one radio. `freqs` and `max_power_mbm` run in parallel, with the same index
// for the same channel, so they must grow together.
struct band_info {
	bool ghz2 = false, ghz5 = false, ghz6 = false;
	uint16_t ht_capa = 0;
	bool ht = false, vht = false, he = false;
	uint32_t vht_capa = 0;
	std::vector<wlinfo_freqlist_entry> freqs;
	std::vector<int> max_power_mbm; // per frequency
};

bool wiphy_bands(const target &t, band_info &b)
{
	// The flag set at the end lets the kernel split one radio over many messages. A band's
	// capabilities and channels can thus arrive in separate answers, which is why everything here
	// is added to `b` and messages without bands are passed over.
	int err = request(
	        NL80211_CMD_GET_WIPHY, NLM_F_DUMP, target{0, t.wiphy},
	        [&](nlattr **tb, genlmsghdr *) {
		        if (!tb[NL80211_ATTR_WIPHY_BANDS])
			        return;
		        if (tb[NL80211_ATTR_WIPHY] && static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY])) != t.wiphy)
			        return;
		        nlattr *band;
		        int rem;
		        nla_for_each_nested(band, tb[NL80211_ATTR_WIPHY_BANDS], rem)
		        {
			        nlattr *bt[NL80211_BAND_ATTR_MAX + 1];
			        if (nla_parse_nested(bt, NL80211_BAND_ATTR_MAX, band, nullptr) < 0)
				        continue;
			        if (bt[NL80211_BAND_ATTR_HT_CAPA]) {
				        b.ht = true;
				        b.ht_capa |= nla_get_u16(bt[NL80211_BAND_ATTR_HT_CAPA]);
			        }
			        if (bt[NL80211_BAND_ATTR_VHT_CAPA]) {
				        b.vht = true;
				        b.vht_capa |= nla_get_u32(bt[NL80211_BAND_ATTR_VHT_CAPA]);
			        }
			        if (bt[NL80211_BAND_ATTR_IFTYPE_DATA])
				        b.he = true;
			        if (!bt[NL80211_BAND_ATTR_FREQS])
				        continue;
			        nlattr *freq;
			        int frem;
			        nla_for_each_nested(freq, bt[NL80211_BAND_ATTR_FREQS], frem)
			        {
				        nlattr *ft[NL80211_FREQUENCY_ATTR_MAX + 1];
				        if (nla_parse_nested(ft, NL80211_FREQUENCY_ATTR_MAX, freq, nullptr) < 0 ||
				            !ft[NL80211_FREQUENCY_ATTR_FREQ])
					        continue;
				        wlinfo_freqlist_entry e{};
				        e.mhz = static_cast<uint16_t>(nla_get_u32(ft[NL80211_FREQUENCY_ATTR_FREQ]));
				        e.channel = static_cast<uint8_t>(freq_to_channel(e.mhz));
				        e.restricted = ft[NL80211_FREQUENCY_ATTR_NO_IR] || ft[NL80211_FREQUENCY_ATTR_RADAR];
				        bool disabled = ft[NL80211_FREQUENCY_ATTR_DISABLED] != nullptr;
				        // The 6 GHz range is tested before the general one from 5000 up, otherwise
				        // 5955 would count as 5 GHz. This happens before disabled channels are
				        // dropped, so a band is noted even when none of its channels may be used.
				        if (e.mhz < 2500)
					        b.ghz2 = true;
				        else if (e.mhz >= 5925 && e.mhz <= 7125)
					        b.ghz6 = true;
				        else if (e.mhz >= 5000)
					        b.ghz5 = true;
				        if (disabled)
					        continue;
				        b.freqs.push_back(e);
				        // A missing limit is stored as 0 so that the two vectors keep the same
				        // length.
				        b.max_power_mbm.push_back(ft[NL80211_FREQUENCY_ATTR_MAX_TX_POWER]
				                                          ? static_cast<int>(nla_get_u32(
				                                                    ft[NL80211_FREQUENCY_ATTR_MAX_TX_POWER]))
				                                          : 0);
			        }
		        }
	        },
	        [](nl_msg *m) { nla_put_flag(m, NL80211_ATTR_SPLIT_WIPHY_DUMP); });
	return err == 0 && !b.freqs.empty();
}

// Information elements of a beacon or probe response.
void parse_ies(std::span<const uint8_t> ies, wlinfo_scanlist_entry &e)
{
	vane::byte_reader r(ies);
	// Each element is an id byte, a length byte and a body: 00 04 and four letters is a
	// four-letter SSID. At least two bytes must remain for the header. If the body is cut short
	// the walk ends, and what earlier elements gave is kept.
	while (r.remaining() >= 2) {
		auto id = r.u8();
		auto len = r.u8();
		auto body = r.sub(*len);
		if (!body)
			break;
		if (*id == 0 && *len <= WLINFO_ESSID_MAX_SIZE) {
			body->copy(e.ssid, *len);
			e.ssid[*len] = 0;
		} else if (*id == 48) {
			parse_rsn(*body, e.crypto, 2);
		} else if (*id == 221 && *len >= 4) {
			auto oui = body->bytes(4);
			if (oui && (*oui)[0] == 0x00 && (*oui)[1] == 0x50 && (*oui)[2] == 0xf2 && (*oui)[3] == 1)
				parse_rsn(*body, e.crypto, 1);
		}
	}
}

bool trigger_scan_and_wait(const target &t)
{
	// a separate socket that listens for the end of the scan
	sock_ptr ev(nl_socket_alloc());
	if (!ev || genl_connect(ev.get()) < 0)
		return false;
	// The group is joined before the scan is triggered. In the other order a scan that ends
	// quickly could send its event before anyone listens, and the wait would run to its timeout.
	int group = genl_ctrl_resolve_grp(ev.get(), "nl80211", "scan");
	if (group < 0 || nl_socket_add_membership(ev.get(), group) < 0)
		return false;
	int err = request(NL80211_CMD_TRIGGER_SCAN, 0, t, [](nlattr **, genlmsghdr *) {});
	// -EBUSY means that a scan is already running; its end event serves just as well, so the wait
	// goes on.
	if (err && err != -EBUSY)
		return false;
	bool done = false;
	std::unique_ptr<nl_cb, void (*)(nl_cb *)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
	auto on_event = [](nl_msg *msg, void *arg) -> int {
		auto *gh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
		// An aborted scan also ends the wait. The caller then reads whatever results the kernel
		// has cached.
		if (gh->cmd == NL80211_CMD_NEW_SCAN_RESULTS || gh->cmd == NL80211_CMD_SCAN_ABORTED)
			*static_cast<bool *>(arg) = true;
		return NL_OK;
	};
	nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_event, &done);
	// events carry no sequence number of ours
	nl_cb_set(cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, [](nl_msg *, void *) -> int { return NL_OK; }, nullptr);
	timespec start{};
	clock_gettime(CLOCK_MONOTONIC, &start);
	while (!done) {
		timespec now{};
		clock_gettime(CLOCK_MONOTONIC, &now);
		// Milliseconds left of a 30 second limit, on a clock that time changes do not move. The
		// nanosecond part may be negative: from 10.9 s to 12.1 s it is 2000 - 800 = 1200 ms,
		// leaving 28800.
		long left = 30000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
		if (left <= 0)
			return false;
		pollfd p{nl_socket_get_fd(ev.get()), POLLIN, 0};
		// A timeout or an interrupted poll goes back to the top, where the remaining time is
		// worked out afresh and decides whether to give up.
		if (poll(&p, 1, static_cast<int>(left)) <= 0)
			continue;
		nl_recvmsgs(ev.get(), cb.get());
	}
	return true;
}

} // namespace

// ---- operations ---------------------------------------------------------

int nl_probe(const char *dev)
{
	target t;
	return resolve(dev, t) ? 1 : 0;
}

int nl_mode(const char *dev, int *mode)
{
	iface_info i;
	if (!get_iface(dev, i))
		return -1;
	*mode = iftype_mode(i.iftype);
	return 0;
}

int nl_frequency(const char *dev, int *mhz)
{
	iface_info i;
	if (!get_iface(dev, i) || !i.freq)
		return -1;
	*mhz = i.freq;
	return 0;
}

// Derived from the frequency, so it fails in the same cases, such as an interface that has no
// channel at the moment.
int nl_channel(const char *dev, int *channel)
{
	int mhz = 0;
	if (nl_frequency(dev, &mhz))
		return -1;
	*channel = freq_to_channel(mhz);
	return 0;
}

int nl_txpower(const char *dev, int *dbm)
{
	iface_info i;
	if (!get_iface(dev, i) || i.txpower_mbm == INT32_MIN)
		return -1;
	*dbm = i.txpower_mbm / 100;
	return 0;
}

// Always answers 0 for a device that exists; the lookup is there so that an unknown name still
// fails.
int nl_txpower_offset(const char *dev, int *db)
{
	target t;
	if (!resolve(dev, t))
		return -1;
	*db = 0;
	return 0;
}

int nl_ssid(const char *dev, char *buf)
{
	iface_info i;
	if (!get_iface(dev, i) || i.ssid.empty())
		return -1;
	// The size was limited to WLINFO_ESSID_MAX_SIZE in get_iface, so `buf` needs that many bytes
	// and one for the terminator.
	std::memcpy(buf, i.ssid.data(), i.ssid.size());
	buf[i.ssid.size()] = 0;
	return 0;
}

int nl_bssid(const char *dev, char *buf)
{
	iface_info i;
	target t;
	if (!get_iface(dev, i, &t))
		return -1;
	uint8_t mac[6];
	// An access point's own address is its BSSID. For other types it is the address of the network
	// joined, and without one the query fails.
	if (i.iftype == NL80211_IFTYPE_AP && i.have_mac)
		std::memcpy(mac, i.mac, 6);
	else if (!associated_bss(t, mac))
		return -1;
	std::snprintf(buf, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
	return 0;
}

// A station's own link: its rate and signal come from the AP's entry; an AP
// averages over its stations.
namespace {
// Chooses the entries that describe the link. A station asks only for its access point, while any
// other type takes all its peers. False on an empty list also keeps the averages below from
// dividing by zero.
bool link_stations(const char *dev, std::vector<station> &out)
{
	iface_info i;
	target t;
	if (!get_iface(dev, i, &t))
		return false;
	if (i.iftype == NL80211_IFTYPE_STATION) {
		uint8_t bssid[6];
		if (!associated_bss(t, bssid))
			return false;
		out = stations(t, bssid);
	} else {
		out = stations(t);
	}
	return !out.empty();
}
} // namespace

int nl_bitrate(const char *dev, int *kbits)
{
	std::vector<station> st;
	if (!link_stations(dev, st))
		return -1;
	// Summed in 64 bits, as many fast stations could exceed an int in kbit/s before the division.
	std::int64_t sum = 0;
	for (auto &s : st)
		sum += s.e.tx_rate.rate;
	*kbits = static_cast<int>(sum / static_cast<std::int64_t>(st.size()));
	return 0;
}

int nl_signal(const char *dev, int *dbm)
{
	std::vector<station> st;
	if (!link_stations(dev, st))
		return -1;
	long sum = 0;
	for (auto &s : st)
		sum += s.e.signal;
	*dbm = static_cast<int>(sum / static_cast<long>(st.size()));
	return 0;
}

int nl_noise(const char *dev, int *dbm)
{
	target t;
	if (!resolve(dev, t) || !interface_of(t))
		return -1;
	int n = noise_of(t);
	if (!n)
		return -1;
	*dbm = n;
	return 0;
}

int nl_quality(const char *dev, int *quality)
{
	int sig = 0;
	if (nl_signal(dev, &sig))
		return -1;
	*quality = signal_quality(sig);
	return 0;
}

// The fixed top of the quality scale, the same 70 that nl_scanlist puts in each of its entries.
int nl_quality_max(const char *dev, int *quality_max)
{
	target t;
	if (!resolve(dev, t))
		return -1;
	*quality_max = 70;
	return 0;
}

int nl_hwmodelist(const char *dev, int *modes)
{
	target t;
	band_info b;
	if (!resolve(dev, t) || !wiphy_bands(t, b))
		return -1;
	int m = 0;
	if (b.ghz2)
		m |= WLINFO_80211_B | WLINFO_80211_G;
	if (b.ghz5)
		m |= WLINFO_80211_A;
	if (b.ht)
		m |= WLINFO_80211_N;
	// 802.11ac is a 5 GHz standard, so VHT capabilities announced by a radio without that band do
	// not count.
	if (b.vht && b.ghz5)
		m |= WLINFO_80211_AC;
	if (b.he)
		m |= WLINFO_80211_AX;
	*modes = m;
	return 0;
}

int nl_htmodelist(const char *dev, int *modes)
{
	target t;
	band_info b;
	if (!resolve(dev, t) || !wiphy_bands(t, b))
		return -1;
	int m = WLINFO_HTMODE_NOHT;
	if (b.ht) {
		m |= WLINFO_HTMODE_HT20;
		// Bit 1 of the HT capabilities says that 40 MHz channels are supported.
		if (b.ht_capa & (1 << 1))
			m |= WLINFO_HTMODE_HT40;
	}
	if (b.vht) {
		m |= WLINFO_HTMODE_VHT20 | WLINFO_HTMODE_VHT40 | WLINFO_HTMODE_VHT80;
		// Bits 2 and 3 of the VHT capabilities hold the supported width set: 0 stops at 80 MHz, 1
		// adds 160, and 2 adds both 160 and 80+80.
		uint32_t width = (b.vht_capa >> 2) & 3;
		if (width >= 1)
			m |= WLINFO_HTMODE_VHT160;
		if (width == 2)
			m |= WLINFO_HTMODE_VHT80_80;
	}
	*modes = m;
	return 0;
}

int nl_country(const char *dev, char *buf)
{
	target t;
	if (!resolve(dev, t))
		return -1;
	std::string cc;
	// Asks by radio, since a radio can have regulatory rules of its own. The first code received
	// is kept and cut to two characters; a failed request leaves it empty and is caught by the
	// size test.
	request(NL80211_CMD_GET_REG, 0, target{0, t.wiphy}, [&](nlattr **tb, genlmsghdr *) {
		if (tb[NL80211_ATTR_REG_ALPHA2] && cc.empty())
			cc.assign(nla_get_string(tb[NL80211_ATTR_REG_ALPHA2]), 0, 2);
	});
	if (cc.size() != 2)
		return -1;
	std::memcpy(buf, cc.data(), 2);
	buf[2] = 0;
	return 0;
}

int nl_hardware_name(const char *dev, char *buf)
{
	target t;
	if (!resolve(dev, t))
		return -1;
	std::snprintf(buf, 64, "%s", "Generic MAC80211");
	return 0;
}

int nl_phyname(const char *dev, char *buf)
{
	target t;
	if (!resolve(dev, t))
		return -1;
	std::snprintf(buf, 32, "phy%d", t.wiphy);
	return 0;
}

int nl_encryption(const char *dev, wlinfo_crypto_entry *c)
{
	// the interface's own settings are the wireless daemon's; what the
	// kernel tells is the associated BSS's advertisement
	iface_info i;
	target t;
	if (!get_iface(dev, i, &t))
		return -1;
	int len = 0;
	std::vector<char> buf(WLINFO_BUFSIZE);
	uint8_t bssid[6];
	// Only a station that is connected has an answer. The last argument keeps nl_scanlist from
	// starting a scan, so this reads the cache that associated_bss has just used.
	if (i.iftype != NL80211_IFTYPE_STATION || !associated_bss(t, bssid) || nl_scanlist(dev, buf.data(), &len, false))
		return -1;
	for (int off = 0; off + static_cast<int>(sizeof(wlinfo_scanlist_entry)) <= len;
	     off += static_cast<int>(sizeof(wlinfo_scanlist_entry))) {
		wlinfo_scanlist_entry e;
		std::memcpy(&e, buf.data() + off, sizeof(e));
		// The entry may be gone from the cache by now or lack room in the buffer; then no match is
		// found and the query fails.
		if (!std::memcmp(e.mac, bssid, 6)) {
			*c = e.crypto;
			return 0;
		}
	}
	return -1;
}

int nl_assoclist(const char *dev, char *buf, int *len)
{
	iface_info i;
	target t;
	if (!get_iface(dev, i, &t))
		return -1;
	int noise = noise_of(t);
	int n = 0;
	for (auto &s : stations(t)) {
		// Stops before a record that would not fit, so a very long list is cut short and still
		// reported as success. An interface without stations gives length 0, also a success.
		if ((n + 1) * static_cast<int>(sizeof(wlinfo_assoclist_entry)) > WLINFO_BUFSIZE)
			break;
		// Noise is measured per channel and not per station, so every entry gets the same value,
		// or 0 if it is unknown.
		s.e.noise = static_cast<int8_t>(noise);
		std::memcpy(buf + static_cast<std::size_t>(n) * sizeof(wlinfo_assoclist_entry), &s.e, sizeof(s.e));
		n++;
	}
	*len = n * static_cast<int>(sizeof(wlinfo_assoclist_entry));
	return 0;
}

int nl_freqlist(const char *dev, char *buf, int *len)
{
	target t;
	band_info b;
	if (!resolve(dev, t) || !wiphy_bands(t, b))
		return -1;
	int n = 0;
	for (auto &f : b.freqs) {
		if ((n + 1) * static_cast<int>(sizeof(f)) > WLINFO_BUFSIZE)
			break;
		std::memcpy(buf + static_cast<std::size_t>(n) * sizeof(f), &f, sizeof(f));
		n++;
	}
	*len = n * static_cast<int>(sizeof(wlinfo_freqlist_entry));
	return 0;
}

int nl_txpwrlist(const char *dev, char *buf, int *len)
{
	target t;
	band_info b;
	if (!resolve(dev, t) || !wiphy_bands(t, b))
		return -1;
	// up to the limit of the channel in use, else of the radio
	int max_mbm = 0;
	int freq = 0;
	iface_info i;
	if (get_iface(dev, i))
		freq = i.freq;
	// With a known frequency only that channel's limit is taken; without one, the highest limit of
	// all channels. A limit of 2300 leads to 24 entries, 0 to 23 dBm.
	for (size_t k = 0; k < b.freqs.size(); k++)
		if ((freq && b.freqs[k].mhz == freq) || (!freq && b.max_power_mbm[k] > max_mbm))
			max_mbm = b.max_power_mbm[k];
	int n = 0;
	for (int dbm = 0; dbm <= max_mbm / 100; dbm++) {
		wlinfo_txpwrlist_entry e{static_cast<uint8_t>(dbm), static_cast<uint16_t>(dbm_to_mw(dbm))};
		std::memcpy(buf + static_cast<std::size_t>(n) * sizeof(e), &e, sizeof(e));
		n++;
	}
	*len = n * static_cast<int>(sizeof(wlinfo_txpwrlist_entry));
	return 0;
}

// `trigger` chooses between a fresh scan, which can take up to 30 seconds, and the kernel's cached
// results. `len` is written on success only.
int nl_scanlist(const char *dev, char *buf, int *len, bool trigger)
{
	target t;
	if (!resolve(dev, t) || !interface_of(t))
		return -1;
	if (trigger && !trigger_scan_and_wait(t))
		return -1;
	int n = 0;
	int err = request(NL80211_CMD_GET_SCAN, NLM_F_DUMP, t, [&](nlattr **tb, genlmsghdr *) {
		nlattr *bss[NL80211_BSS_MAX + 1];
		if (!tb[NL80211_ATTR_BSS] || nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0)
			return;
		if (!bss[NL80211_BSS_BSSID] || nla_len(bss[NL80211_BSS_BSSID]) != 6)
			return;
		// A full buffer skips the record but lets the dump run to its end. Unread answers would
		// otherwise stay on the shared socket and be taken for those of the next query.
		if ((n + 1) * static_cast<int>(sizeof(wlinfo_scanlist_entry)) > WLINFO_BUFSIZE)
			return;
		wlinfo_scanlist_entry e{};
		std::memcpy(e.mac, nla_data(bss[NL80211_BSS_BSSID]), 6);
		if (bss[NL80211_BSS_FREQUENCY]) {
			e.mhz = static_cast<uint16_t>(nla_get_u32(bss[NL80211_BSS_FREQUENCY]));
			e.channel = static_cast<uint8_t>(freq_to_channel(e.mhz));
		}
		// Bits of the 802.11 capability field: 2 marks an ad hoc network and 0x10 says that
		// traffic is encrypted, without telling how.
		uint16_t caps = bss[NL80211_BSS_CAPABILITY] ? nla_get_u16(bss[NL80211_BSS_CAPABILITY]) : 0;
		e.mode = (caps & 2) ? WLINFO_OPMODE_ADHOC : WLINFO_OPMODE_MASTER;
		if (caps & 0x10)
			e.crypto.enabled = 1;
		if (bss[NL80211_BSS_SIGNAL_MBM]) {
			int mbm = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
			e.signal = static_cast<int8_t>(mbm / 100);
		}
		e.quality = static_cast<uint8_t>(signal_quality(e.signal));
		e.quality_max = 70;
		nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
		                                                    : bss[NL80211_BSS_BEACON_IES];
		if (ies)
			parse_ies(std::span(static_cast<const uint8_t *>(nla_data(ies)), static_cast<size_t>(nla_len(ies))), e);
		// Has to come after the elements are read: encryption announced with no WPA version found
		// is taken to be WEP. The key length is not announced, so both lengths are listed.
		if (e.crypto.enabled && !e.crypto.wpa_version) {
			e.crypto.wep = 1;
			e.crypto.pair_ciphers = e.crypto.group_ciphers = WLINFO_CIPHER_WEP40 | WLINFO_CIPHER_WEP104;
		}
		std::memcpy(buf + static_cast<std::size_t>(n) * sizeof(e), &e, sizeof(e));
		n++;
	});
	if (err)
		return -1;
	*len = n * static_cast<int>(sizeof(wlinfo_scanlist_entry));
	return 0;
}

// Fits the three-argument form of the operations table, and always asks for a fresh scan.
int nl_scanlist_op(const char *dev, char *buf, int *len)
{
	return nl_scanlist(dev, buf, len, true);
}

// Frees the socket and forgets the family number. A later query is still possible, as connect()
// opens a new socket when there is none.
void nl_close()
{
	nl.sock.reset();
	nl.family = -1;
}

} // namespace wlinfo
