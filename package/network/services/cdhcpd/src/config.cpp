// Configuration: the `dhcp` package, the network daemon's data tables, the
// static host entries, and the reload that turns them into set-up or closed
// interfaces.
#include "cdhcpd.h"
#include <libvane/log.h>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/ether.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <cfg/cfg.h>
#include <libvane/tlvmsg.h>
#include <libvane/utils.h>

namespace {

// Indexes into the parsed table; the order must match lease_attrs below.
enum {
	LEASE_ATTR_IP,
	LEASE_ATTR_MAC,
	LEASE_ATTR_DUID,
	LEASE_ATTR_HOSTID,
	LEASE_ATTR_LEASETIME,
	LEASE_ATTR_NAME,
	LEASE_ATTR_MAX
};
const tlvmsg_policy lease_attrs[LEASE_ATTR_MAX] = {
	{"ip", TLVMSG_TYPE_STRING},     {"mac", TLVMSG_TYPE_STRING},       {"duid", TLVMSG_TYPE_STRING},
	{"hostid", TLVMSG_TYPE_STRING}, {"leasetime", TLVMSG_TYPE_STRING}, {"name", TLVMSG_TYPE_STRING},
};
const cfg_blob_param_list lease_attr_list = {LEASE_ATTR_MAX, lease_attrs};

enum {
	CDHCPD_ATTR_LEGACY,
	CDHCPD_ATTR_MAINDHCP,
	CDHCPD_ATTR_LEASEFILE,
	CDHCPD_ATTR_LEASETRIGGER,
	CDHCPD_ATTR_LOGLEVEL,
	CDHCPD_ATTR_MAX
};
const tlvmsg_policy cdhcpd_attrs[CDHCPD_ATTR_MAX] = {
	{"legacy", TLVMSG_TYPE_BOOL},         {"maindhcp", TLVMSG_TYPE_BOOL},  {"leasefile", TLVMSG_TYPE_STRING},
	{"leasetrigger", TLVMSG_TYPE_STRING}, {"loglevel", TLVMSG_TYPE_INT32},
};
const cfg_blob_param_list cdhcpd_attr_list = {CDHCPD_ATTR_MAX, cdhcpd_attrs};

// Number of the current reload. Each host entry is stamped with it, and flush_leases drops those
// with an older stamp. An entry from `add_lease` therefore lasts until the next reload, unless a
// `host` section has the same DUID and MAC.
int lease_version = 0;

// Matches the exact lower-case words; -1 stands for anything else, so callers must test it before
// casting.
int parse_mode(const char *mode)
{
	if (!std::strcmp(mode, "disabled"))
		return MODE_DISABLED;
	if (!std::strcmp(mode, "server"))
		return MODE_SERVER;
	if (!std::strcmp(mode, "relay"))
		return MODE_RELAY;
	if (!std::strcmp(mode, "hybrid"))
		return MODE_HYBRID;
	return -1;
}

// The string entries of an array field (other types are skipped).
template <class F>
void for_each_string(tlv_attr *array, F f)
{
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_attr(cur, array, rem)
	{
		if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING || !tlvmsg_check_attr(cur, false))
			continue;
		// f returns false to end the walk early, as set_ra_flags does at an unknown name.
		if (!f(tlvmsg_get_string(cur)))
			break;
	}
}

// Stores only the options that are present. Nothing resets `config` between reloads, so an option
// taken out of the section keeps its last value.
void set_config(tlv_attr *tb[])
{
	if (tb[CDHCPD_ATTR_LEGACY])
		config.legacy = tlvmsg_get_bool(tb[CDHCPD_ATTR_LEGACY]);
	if (tb[CDHCPD_ATTR_MAINDHCP])
		config.main_dhcp = tlvmsg_get_bool(tb[CDHCPD_ATTR_MAINDHCP]);
	if (tb[CDHCPD_ATTR_LEASEFILE])
		config.lease_file = tlvmsg_get_string(tb[CDHCPD_ATTR_LEASEFILE]);
	if (tb[CDHCPD_ATTR_LEASETRIGGER])
		config.lease_trigger = tlvmsg_get_string(tb[CDHCPD_ATTR_LEASETRIGGER]);
	if (tb[CDHCPD_ATTR_LOGLEVEL]) {
		// Keeps the level within 0 to 7 by its low three bits: 9 becomes 1.
		int level = static_cast<int>(tlvmsg_get_u32(tb[CDHCPD_ATTR_LOGLEVEL]) & 0x7);
		if (level != config.log_level)
			config_set_log_level(level);
	}
}

// True sets a module up on the interface, false shuts it down. The results are not looked at, so
// each module gets its call whatever the one before it returned.
void setup_modules(cdhcpd_iface *iface, bool ra, bool dhcpv6, bool ndp)
{
	cdhcpd_svc.setup_router(iface, ra);
	cdhcpd_svc.setup_dhcpv6(iface, dhcpv6);
	cdhcpd_svc.setup_ndp(iface, ndp);
}

// The name must not be in the map yet: emplace would not store the record, and the returned
// pointer would dangle. The record has no device at this point; config_parse_interface finds one
// or closes it again.
struct cdhcpd_iface *new_interface(const char *name)
{
	auto rec = std::make_unique<cdhcpd_iface>();
	rec->name = name;
	config_reset_iface(rec.get());
	cdhcpd_iface *iface = rec.get();
	interfaces.emplace(iface->name, std::move(rec));
	return iface;
}

// --- the options of a `dhcp` section (and of the network daemon's data) ---
//
// One row per option: its name, its type, and the setter that checks and
// stores it. Rows are applied in table order; the first three only name
// the interface and are not applied. An invalid value logs the option's
// message and leaves the value in force.

struct option_context {
	const char *iface; // logical name, for messages
	const char *opt;   // the option's name
	tlv_attr **tb;     // every option of the table, by row
	// True for a `dhcp` section and for an interface created by this call; false when network data
	// is laid over an existing interface.
	bool overwrite;
};

using option_setter = void (*)(cdhcpd_iface &, tlv_attr *, const option_context &);

struct iface_option {
	const char *name;
	enum tlvmsg_type type;
	option_setter set;
};

void invalid_value(const option_context &c)
{
	vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'", c.opt, c.iface);
}

void invalid_mode(const option_context &c)
{
	vane::log_msg(vane::severity::err, "Invalid %s mode configured for interface '%s'", c.opt, c.iface);
}

// Generic setters: a field and, where it has them, its limits.

template <bool cdhcpd_iface_config::*F>
void set_flag(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	i.*F = tlvmsg_get_bool(a);
}

// For options whose field has the opposite sense: `dynamicdhcp` set to true stores false in
// no_dynamic_dhcp.
template <bool cdhcpd_iface_config::*F>
void set_inverted_flag(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	i.*F = !tlvmsg_get_bool(a);
}

// The limit itself is allowed: with a Max of 255, `ra_hoplimit` 255 is stored, while 256 is logged
// and the old value stays.
template <uint32_t cdhcpd_iface_config::*F, uint32_t Max = UINT32_MAX>
void set_u32(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	uint32_t v = tlvmsg_get_u32(a);
	if (v > Max)
		invalid_value(c);
	else
		i.*F = v;
}

// The message carries 32 unsigned bits; going through int32_t turns 0xFFFFFFFF back into -1, the
// default of ra_lifetime.
template <class T, T cdhcpd_iface_config::*F>
void set_signed(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	i.*F = static_cast<T>(static_cast<int32_t>(tlvmsg_get_u32(a)));
}

template <uint32_t cdhcpd_iface_config::*F>
void set_leasetime(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	// Held in 64 bits so that the error value -1 stays distinct from the infinite lifetime
	// 0xFFFFFFFF.
	int64_t v = cdhcpd_parse_leasetime(tlvmsg_get_string(a));
	if (v < 0)
		invalid_value(c);
	else
		i.*F = static_cast<uint32_t>(v);
}

template <std::string cdhcpd_iface_config::*F, std::size_t Max = std::string::npos>
void set_string(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	// Longer text is cut without a message; without a Max the whole string is kept.
	i.*F = std::string(tlvmsg_get_string(a)).substr(0, Max);
}

// A service mode; any mode but `disabled` puts the interface to use.
template <cdhcpd_mode cdhcpd_iface_config::*F>
void set_mode(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	int mode = parse_mode(tlvmsg_get_string(a));
	if (mode < 0) {
		invalid_mode(c);
		return;
	}
	i.*F = static_cast<cdhcpd_mode>(mode);
	// Ignore is only ever cleared here. A later `disabled` must not set it again, as another
	// service of the interface may be in use.
	if (mode != MODE_DISABLED)
		i.ignore = false;
}

// Setters of the options with rules of their own.

void set_dhcpv4_mode(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	// Checked even when main_dhcp is off, so a wrong word is reported either way. The mode takes
	// effect, and clears ignore, only with main_dhcp on.
	if (parse_mode(tlvmsg_get_string(a)) < 0) {
		vane::log_msg(vane::severity::err, "Invalid %s mode configured for interface %s", c.opt, c.iface);
		return;
	}
	if (config.main_dhcp)
		set_mode<&cdhcpd_iface::dhcpv4>(i, a, c);
}

void set_start(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	i.dhcpv4_start = tlvmsg_get_u32(a);
	// A range of 150 addresses unless `limit` follows: start 100 gives end 249, the same as the
	// defaults.
	i.dhcpv4_end = i.dhcpv4_start + 149;
	if (config.main_dhcp && config.legacy)
		i.dhcpv4 = MODE_SERVER;
}

void set_limit(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	// Counts from dhcpv4_start, so `start` must come before `limit` in the table. Start 100 with
	// limit 50 ends at 149.
	i.dhcpv4_end = i.dhcpv4_start + tlvmsg_get_u32(a) - 1;
}

// Only a `dhcp` section sets it, never the network daemon's data.
void set_upstream(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	if (!c.overwrite)
		return;
	// Replaces the list, where set_router, set_dns and set_domain append to theirs.
	i.upstream.clear();
	for_each_string(a, [&](const char *s) {
		i.upstream.emplace_back(s);
		return true;
	});
}

// Appends, so routers from the `dhcp` section and from the network data add up. Repeated reloads
// do not pile them up, because config_reset_iface empties the list first. A bad entry is logged
// and the rest still count.
void set_router(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	for_each_string(a, [&](const char *s) {
		struct in_addr v4;
		if (inet_pton(AF_INET, s, &v4) == 1)
			i.dhcpv4_router.push_back(v4);
		else
			invalid_value(c);
		return true;
	});
}

void set_dns(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	// Set by the mere presence of the option, even when no entry of the list turns out valid.
	i.always_rewrite_dns = true;
	for_each_string(a, [&](const char *s) {
		struct in_addr v4;
		struct in6_addr v6;
		if (inet_pton(AF_INET, s, &v4) == 1 && v4.s_addr != INADDR_ANY)
			i.dhcpv4_dns.push_back(v4);
		else if (inet_pton(AF_INET6, s, &v6) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&v6))
			i.dns.push_back(v6);
		else
			invalid_value(c);
		return true;
	});
}

void set_domain(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	for_each_string(a, [&](const char *s) {
		uint8_t buf[256];
		int n = cdhcpd_encode_domain(s, buf, sizeof(buf));
		// Zero means nothing was encoded; it is refused like the error value so that no empty
		// piece gets into the search list.
		if (n <= 0)
			invalid_value(c);
		else
			i.search.insert(i.search.end(), buf, buf + n);
		return true;
	});
}

void set_raw(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	const char *hex = tlvmsg_get_string(a);
	std::vector<uint8_t> raw(std::strlen(hex) / 2 + 1);
	int n = cdhcpd_unhexlify(raw.data(), raw.size(), hex);
	// Text that is not valid hex gives an empty option, which also replaces an earlier value.
	raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
	i.dhcpv6_raw = std::move(raw);
}

void set_ra_flags(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	static const struct {
		const char *name;
		uint8_t flag;
	} names[] = {{"managed-config", ND_RA_FLAG_MANAGED},
		     {"other-config", ND_RA_FLAG_OTHER},
		     {"home-agent", ND_RA_FLAG_HOME_AGENT},
		     {"none", 0}};
	// The option replaces the default other-config flag instead of adding to it. Flags named
	// before an unknown word are kept: managed-config, foo, other-config leaves only
	// managed-config.
	i.ra_flags = 0;
	for_each_string(a, [&](const char *s) {
		for (auto &n : names)
			if (!std::strcmp(s, n.name)) {
				i.ra_flags |= n.flag;
				return true;
			}
		invalid_value(c);
		return false; // the rest of the list is ignored
	});
}

// The older form of ra_flags and ra_slaac, used only without both.
void set_ra_management(cdhcpd_iface &i, tlv_attr *a, const option_context &c);

void set_preference(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	const char *p = tlvmsg_get_string(a);
	if (!std::strcmp(p, "high"))
		i.route_preference = 1;
	else if (!std::strcmp(p, "low"))
		i.route_preference = -1;
	else if (!std::strcmp(p, "medium") || !std::strcmp(p, "default"))
		i.route_preference = 0;
	else
		invalid_mode(c);
}

void set_pd_cer(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	struct in6_addr v6;
	// Parsed into a local first, so a bad address leaves the value kept from earlier reloads
	// untouched.
	if (inet_pton(AF_INET6, tlvmsg_get_string(a), &v6) == 1)
		i.dhcpv6_pd_cer = v6;
	else
		invalid_value(c);
}

// address/length; anything else clears the filter.
void set_prefix_filter(cdhcpd_iface &i, tlv_attr *a, const option_context &)
{
	std::string text = tlvmsg_get_string(a);
	// Cleared before parsing, so each early return or failed check leaves no filter.
	i.pio_filter_addr = in6_addr{};
	i.pio_filter_length = 0;
	auto slash = text.rfind('/');
	if (slash == std::string::npos)
		return;
	const char *lenp = text.c_str() + slash + 1;
	char *end;
	errno = 0;
	// Base 0 also takes hex and octal, so 0x40 reads as 64.
	unsigned long l = std::strtoul(lenp, &end, 0);
	std::string addr = text.substr(0, slash);
	struct in6_addr v6;
	// Rejects an empty length, text after the number, overflow and more than 128 bits. Address and
	// length are stored together or not at all: fd00::/8 gives fd00:: and 8.
	if (*lenp && !*end && !errno && l <= 128 && inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
		i.pio_filter_addr = v6;
		i.pio_filter_length = static_cast<uint8_t>(l);
	}
}

using I = cdhcpd_iface_config;
constexpr enum tlvmsg_type S = TLVMSG_TYPE_STRING, B = TLVMSG_TYPE_BOOL, N = TLVMSG_TYPE_INT32, L = TLVMSG_TYPE_ARRAY;

// The row number is also the index into the parsed table, since iface_attrs is built from these
// rows. Put a setter that depends on another field after the row that sets it, as with `start` and
// `limit`.
constexpr iface_option iface_options[] = {
	{"interface", S, nullptr},
	{"ifname", S, nullptr},
	{"networkid", S, nullptr},
	{"dynamicdhcp", B, set_inverted_flag<&I::no_dynamic_dhcp>},
	{"leasetime", S, set_leasetime<&I::dhcpv4_leasetime>},
	{"preferred_lifetime", S, set_leasetime<&I::preferred_lifetime>},
	{"start", N, set_start},
	{"limit", N, set_limit},
	{"master", B, set_flag<&I::master>},
	{"upstream", L, set_upstream},
	{"ra", S, set_mode<&I::ra>},
	{"dhcpv4", S, set_dhcpv4_mode},
	{"dhcpv6", S, set_mode<&I::dhcpv6>},
	{"ndp", S, set_mode<&I::ndp>},
	{"router", L, set_router},
	{"dns", L, set_dns},
	{"dns_service", B, set_flag<&I::dns_service>},
	{"domain", L, set_domain},
	{"filter_class", S, set_string<&I::filter_class>},
	{"dhcpv4_forcereconf", B, set_flag<&I::dhcpv4_forcereconf>},
	{"dhcpv6_raw", S, set_raw},
	{"dhcpv6_assignall", B, set_flag<&I::dhcpv6_assignall>},
	{"dhcpv6_pd", B, set_flag<&I::dhcpv6_pd>},
	{"dhcpv6_na", B, set_flag<&I::dhcpv6_na>},
	{"ra_default", N, set_signed<int, &I::default_router>},
	{"ra_flags", L, set_ra_flags},
	{"ra_management", N, set_ra_management},
	{"ra_reachabletime", N, set_u32<&I::ra_reachabletime, 3600000>},
	{"ra_retranstime", N, set_u32<&I::ra_retranstime, 60000>},
	{"ra_hoplimit", N, set_u32<&I::ra_hoplimit, 255>},
	{"ra_mtu", N, set_u32<&I::ra_mtu>},
	{"ra_slaac", B, set_flag<&I::ra_slaac>},
	{"ra_offlink", B, set_flag<&I::ra_not_onlink>},
	{"ra_advrouter", B, set_flag<&I::ra_advrouter>},
	{"ra_mininterval", N, set_u32<&I::ra_mininterval>},
	{"ra_maxinterval", N, set_u32<&I::ra_maxinterval>},
	{"ra_lifetime", N, set_signed<int32_t, &I::ra_lifetime>},
	{"ra_useleasetime", B, set_flag<&I::ra_useleasetime>},
	{"ra_dns", B, set_flag<&I::ra_dns>},
	{"ra_preference", S, set_preference},
	{"pd_manager", S, set_string<&I::dhcpv6_pd_manager, 127>},
	{"pd_cer", S, set_pd_cer},
	{"ndproxy_routing", B, set_flag<&I::learn_routes>},
	{"ndproxy_slave", B, set_flag<&I::external>},
	{"prefix_filter", S, set_prefix_filter},
};
// Must equal the number of leading rows without a setter: config_parse_interface calls the setter
// of each later row without testing it for null.
constexpr std::size_t first_applied = 3;

// Finds a row by name, so that code reading the parsed table does not depend on row numbers. In a
// constant expression, a name missing from the table fails to compile.
constexpr std::size_t opt_index(std::string_view name)
{
	for (std::size_t i = 0; i < std::size(iface_options); ++i)
		if (name == iface_options[i].name)
			return i;
	throw "no such option";
}

// Derives the parse policy from iface_options, which keeps the two in the same order.
const auto iface_attrs = [] {
	std::array<tlvmsg_policy, std::size(iface_options)> p{};
	for (std::size_t i = 0; i < p.size(); ++i)
		p[i] = {iface_options[i].name, iface_options[i].type};
	return p;
}();
const cfg_blob_param_list interface_attr_list = {static_cast<int>(iface_attrs.size()), iface_attrs.data()};

void set_ra_management(cdhcpd_iface &i, tlv_attr *a, const option_context &c)
{
	// Looks only at the table being applied, so an `ra_flags` in the `dhcp` section does not hold
	// back an `ra_management` from the network data.
	if (c.tb[opt_index("ra_flags")] || c.tb[opt_index("ra_slaac")])
		return;
	// 0 announces other-config with SLAAC, 1 adds the managed flag, and 2 is like 1 without SLAAC.
	// Other numbers change nothing.
	switch (tlvmsg_get_u32(a)) {
	case 0:
		i.ra_flags = ND_RA_FLAG_OTHER;
		i.ra_slaac = true;
		break;
	case 1:
		i.ra_flags = ND_RA_FLAG_MANAGED | ND_RA_FLAG_OTHER;
		i.ra_slaac = true;
		break;
	case 2:
		i.ra_flags = ND_RA_FLAG_MANAGED | ND_RA_FLAG_OTHER;
		i.ra_slaac = false;
		break;
	default:
		break;
	}
}

} // namespace

void config_set_log_level(int level)
{
	config.log_level = level;
	vane::log_set_level(level);
}

void config_reset_iface(struct cdhcpd_iface *iface)
{
	// pd_manager and pd_cer stay until the daemon restarts.
	cdhcpd_iface_config fresh;
	fresh.dhcpv6_pd_manager = std::move(iface->dhcpv6_pd_manager);
	fresh.dhcpv6_pd_cer = iface->dhcpv6_pd_cer;
	// Assigns only the configuration base. The names, device index, addresses and the modules'
	// sockets and timers belong to the derived record and survive a reload.
	static_cast<cdhcpd_iface_config &>(*iface) = std::move(fresh);
}

void close_interface(struct cdhcpd_iface *iface)
{
	auto it = interfaces.find(iface->name);
	// Compares the pointer as well as the name, so a record that is not the one in the map is left
	// alone.
	if (it == interfaces.end() || it->second.get() != iface)
		return;
	// Takes ownership before the erase, so the record outlives its map entry and the modules can
	// still work on it while shutting down. The caller's pointer is invalid after the return.
	std::unique_ptr<cdhcpd_iface> rec = std::move(it->second);
	interfaces.erase(it);
	setup_modules(iface, false, false, false);
	config_reset_iface(iface);
	// rec goes out of scope: lists, names and the record are freed here.
}

// Finds or creates the interface, settles its device and index, then applies the options present
// in the table. A failure to find the device closes the interface, including one that was already
// running, and returns -1.
int config_parse_interface(void *data, size_t len, const char *name, bool overwrite)
{
	tlv_attr *tb[std::size(iface_options)];
	tlvmsg_parse(iface_attrs.data(), static_cast<int>(iface_attrs.size()), tb, data, static_cast<unsigned>(len));

	// An `interface` option wins over the section's own name.
	if (tb[opt_index("interface")])
		name = tlvmsg_get_string(tb[opt_index("interface")]);
	if (!name || !*name)
		return -1;

	cdhcpd_iface *iface;
	bool get_addrs = false;
	auto found = interfaces.find(name);
	if (found == interfaces.end()) {
		iface = new_interface(name);
		// A new interface has no values to protect, so the network daemon's data counts as its own
		// section here.
		overwrite = true;
		get_addrs = true;
	} else {
		iface = found->second.get();
	}

	if (overwrite || iface->ifname.empty()) {
		// Asked again for each `dhcp` section, as the device may have moved since the last reload.
		// IF_NAMESIZE includes the terminating zero, so with its Linux value of 16 a name of 15
		// characters fits and one of 16 does not.
		const char *ifname = cdhcpd_svc.get_ifname(name);
		// The device is the network daemon's: when its dump names none, the
		// interface has no device to serve.
		if (!ifname || !*ifname || std::strlen(ifname) >= IF_NAMESIZE) {
			close_interface(iface);
			return -1;
		}
		if (iface->ifname != ifname) {
			if (!iface->ifname.empty()) {
				// The modules' sockets are bound to the old device.
				setup_modules(iface, false, false, false);
			}
			iface->ifname = ifname;
			// The old index belongs to the old device; zero makes the block below look it up
			// again.
			iface->ifindex = 0;
		}
		if (iface->ifindex == 0) {
			iface->ifindex = static_cast<int>(cdhcpd_svc.ifindex(iface->ifname.c_str()));
			if (iface->ifindex == 0) {
				close_interface(iface);
				return -1;
			}
		}
	}

	// Read from the kernel only for a new interface. A result of zero or less leaves the list
	// empty, and an existing interface keeps the lists it has.
	if (get_addrs) {
		std::vector<ipaddr_entry> list;
		if (cdhcpd_svc.get_addrs(iface->ifindex, true, list) > 0)
			iface->addr6 = std::move(list);
		// The list may just have been moved from, so it is cleared before the second call.
		list.clear();
		if (cdhcpd_svc.get_addrs(iface->ifindex, false, list) > 0)
			iface->addr4 = std::move(list);
	}

	// Set only after the device was found; the last loop of cdhcpd_reload closes interfaces
	// without it.
	iface->inuse = true;
	option_context ctx{iface->name.c_str(), nullptr, tb, overwrite};
	for (std::size_t i = first_applied; i < std::size(iface_options); ++i) {
		if (!tb[i])
			continue;
		ctx.opt = iface_options[i].name;
		iface_options[i].set(*iface, tb[i], ctx);
	}
	return 0;
}

struct static_lease *config_find_lease_by_duid(const uint8_t *duid, uint16_t len)
{
	// The length is compared first, which keeps memcmp within both buffers. With len 0 the first
	// entry without a DUID matches and duid is not read.
	for (auto &[k, l] : leases)
		if (l->duid.size() == len && (len == 0 || !std::memcmp(l->duid.data(), duid, len)))
			return l.get();
	return nullptr;
}

// Several entries may share a MAC with different DUIDs; the first in key order, the one with the
// shortest DUID, is returned.
struct static_lease *config_find_lease_by_mac(const uint8_t *mac)
{
	for (auto &[k, l] : leases)
		if (!std::memcmp(l->mac, mac, 6))
			return l.get();
	return nullptr;
}

struct static_lease *config_find_lease_by_hostid(uint32_t hostid)
{
	for (auto &[k, l] : leases)
		if (l->hostid == hostid)
			return l.get();
	return nullptr;
}

// Fills a separate record and touches `leases` only at the end, so an entry refused halfway leaves
// the existing hosts as they were.
int set_lease_from_tlvmsg(struct tlv_attr *msg)
{
	tlv_attr *tb[LEASE_ATTR_MAX];
	if (tlvmsg_parse(lease_attrs, LEASE_ATTR_MAX, tb, tlv_data(msg), tlv_len(msg)) < 0)
		return -1;

	auto lease = std::make_unique<static_lease>();
	if (tb[LEASE_ATTR_DUID]) {
		const char *text = tlvmsg_get_string(tb[LEASE_ATTR_DUID]);
		// Room for every pair of digits the text can hold.
		std::vector<uint8_t> duid(std::strlen(text) / 2 + 1);
		int n = cdhcpd_unhexlify(duid.data(), duid.size(), text);
		if (n < 0)
			return -1;
		duid.resize(static_cast<size_t>(n));
		lease->duid = std::move(duid);
	}
	if (tb[LEASE_ATTR_MAC]) {
		// ether_aton returns a static buffer that its next call overwrites, hence the copy right
		// away.
		struct ether_addr *ea = ether_aton(tlvmsg_get_string(tb[LEASE_ATTR_MAC]));
		if (!ea)
			return -1;
		std::memcpy(lease->mac, ea->ether_addr_octet, 6);
	}
	if (tb[LEASE_ATTR_NAME]) {
		lease->hostname = tlvmsg_get_string(tb[LEASE_ATTR_NAME]);
		if (!cdhcpd_valid_hostname(lease->hostname.c_str()))
			return -1;
	}
	if (tb[LEASE_ATTR_IP]) {
		// Unlike the other fields, an unreadable address does not refuse the entry; it counts as
		// no address.
		if (inet_pton(AF_INET, tlvmsg_get_string(tb[LEASE_ATTR_IP]), &lease->ipaddr) != 1)
			lease->ipaddr.s_addr = INADDR_ANY;
	}
	if (tb[LEASE_ATTR_HOSTID]) {
		const char *text = tlvmsg_get_string(tb[LEASE_ATTR_HOSTID]);
		char *end;
		errno = 0;
		// Host ids are read as hex: "10" means 16. Values above 32 bits are refused.
		unsigned long id = std::strtoul(text, &end, 16);
		if (errno || id > UINT32_MAX)
			return -1;
		lease->hostid = static_cast<uint32_t>(id);
	} else {
		// Needs the address parsed above. The decimal digits of its last byte are read as hex, so
		// an address ending in .45 gives host id 0x45.
		lease->hostid = cdhcpd_hostid_from_ipv4(lease->ipaddr);
	}
	if (tb[LEASE_ATTR_LEASETIME]) {
		int64_t t = cdhcpd_parse_leasetime(tlvmsg_get_string(tb[LEASE_ATTR_LEASETIME]));
		if (t < 0)
			return -1;
		lease->leasetime = static_cast<uint32_t>(t);
	}

	static_lease_key key;
	key.duid = lease->duid;
	std::memcpy(key.mac.data(), lease->mac, 6);
	lease->version = lease_version;
	auto it = leases.find(key);
	if (it != leases.end()) {
		// Updated in place, not replaced, so pointers to this entry held elsewhere stay valid.
		// DUID and MAC need no copy, because they form the key and are equal.
		static_lease *old = it->second.get();
		old->hostname = lease->hostname;
		old->leasetime = lease->leasetime;
		old->ipaddr = lease->ipaddr;
		old->hostid = lease->hostid;
		old->version = lease_version;
	} else {
		leases.emplace(std::move(key), std::move(lease));
	}
	return 0;
}

namespace {

void flush_leases()
{
	for (auto it = leases.begin(); it != leases.end();) {
		if (it->second->version != lease_version) {
			// Reported before the erase, while the entry still exists, so that its bindings can
			// let go of it.
			cdhcpd_svc.lease_removed(it->second.get());
			it = leases.erase(it);
		} else {
			++it;
		}
	}
}

// Applies one section through the given parameter list into a fresh buffer.
template <class F>
void with_section_blob(cfg_section *s, const cfg_blob_param_list *pl, F f)
{
	// f runs only when the section was converted, and the buffer is freed right after it, so f
	// must copy what it wants to keep.
	tlv_buf b{};
	if (tlv_buf_init(&b, 0) == 0 && cfg_to_blob(&b, s, pl) == CFG_OK)
		f(tlv_buf_root(&b));
	tlv_buf_free(&b);
}

} // namespace

// Resets the interfaces, applies the `dhcp` package and then the network data, resolves the hybrid
// modes, and only then sets the modules up. The order matters, since each step reads what the ones
// before it left in the shared maps.
void cdhcpd_reload(void)
{
	cfg_context *ctx = cfg_alloc_context();
	if (!ctx)
		return;

	// Raised before the `host` sections are read, so entries they renew carry the new number.
	++lease_version;
	// Also clears inuse and master; an interface has to be parsed again in this reload to stay
	// open.
	for (auto &[name, iface] : interfaces)
		config_reset_iface(iface.get());

	cfg_package *pkg = nullptr;
	// If the package cannot be loaded, no host entry gets the new version, and flush_leases
	// removes them all.
	if (cfg_load(ctx, "dhcp", &pkg) == CFG_OK && pkg) {
		// The global section goes first, wherever it stands in the package: set_dhcpv4_mode and
		// set_start read main_dhcp and legacy.
		for (auto &s : pkg->sections)
			if (s->type == "cdhcpd")
				with_section_blob(s.get(), &cdhcpd_attr_list, [](tlv_attr *root) {
					tlv_attr *tb[CDHCPD_ATTR_MAX];
					tlvmsg_parse(cdhcpd_attrs, CDHCPD_ATTR_MAX, tb, tlv_data(root), tlv_len(root));
					set_config(tb);
				});
		for (auto &s : pkg->sections)
			if (s->type == "dhcp") {
				std::string name = s->name;
				with_section_blob(s.get(), &interface_attr_list, [&](tlv_attr *root) {
					config_parse_interface(tlv_data(root), tlv_len(root), name.c_str(), true);
				});
			}
		for (auto &s : pkg->sections)
			if (s->type == "host")
				with_section_blob(s.get(), &lease_attr_list,
						  [](tlv_attr *root) { set_lease_from_tlvmsg(root); });
	}

	if (!config.lease_file.empty()) {
		std::string dir = config.lease_file;
		auto slash = dir.rfind('/');
		// For /tmp/hosts/cdhcpd this creates /tmp/hosts. A file directly under the root, or
		// without a slash, needs no directory.
		if (slash != std::string::npos && slash > 0) {
			dir.resize(slash);
			mkdir_p(dir.c_str(), 0755);
		}
	}

	flush_leases();
	// Runs after the sections, so the network data can override them, and before the hybrid modes
	// are resolved, so modes it sets count too.
	cdhcpd_svc.apply_network(true);

	// Hybrid resolution: what the slaves ask for decides what a master does.
	bool any_dhcpv6_slave = false, any_ra_slave = false, any_ndp_slave = false;
	for (auto &[name, iface] : interfaces) {
		if (iface->master)
			continue;
		any_dhcpv6_slave |= iface->dhcpv6 == MODE_RELAY || iface->dhcpv6 == MODE_HYBRID;
		any_ra_slave |= iface->ra == MODE_RELAY || iface->ra == MODE_HYBRID;
		any_ndp_slave |= iface->ndp == MODE_RELAY || iface->ndp == MODE_HYBRID;
	}

	cdhcpd_iface *relay_master = nullptr;
	for (auto &[name, iface] : interfaces) {
		if (!iface->master)
			continue;
		// With a prefix of its own on the upstream interface the router can serve downstream
		// itself, so a hybrid master switches off; without one it relays.
		cdhcpd_mode hybrid_mode =
			cdhcpd_svc.has_prefix(iface->name.c_str(), iface->ifname.c_str()) ? MODE_DISABLED : MODE_RELAY;
		struct {
			cdhcpd_mode *m;
			bool slaves;
		} s[] = {
			{&iface->dhcpv6, any_dhcpv6_slave},
			{&iface->ra, any_ra_slave},
			{&iface->ndp, any_ndp_slave},
		};
		// Hybrid is settled first, because it may turn into relay, and relay without a slave
		// asking for it is then switched off.
		for (auto &x : s) {
			if (*x.m == MODE_HYBRID)
				*x.m = hybrid_mode;
			if (*x.m == MODE_RELAY && !x.slaves)
				*x.m = MODE_DISABLED;
		}
		// With several relaying masters the last in name order is the one the slaves are measured
		// against.
		if (iface->dhcpv6 == MODE_RELAY || iface->ra == MODE_RELAY || iface->ndp == MODE_RELAY)
			relay_master = iface.get();
	}

	for (auto it = interfaces.begin(); it != interfaces.end();) {
		cdhcpd_iface *iface = it->second.get();
		// Advanced before close_interface, which erases the current entry and would invalidate the
		// iterator.
		++it;
		if (!iface->inuse) {
			close_interface(iface);
			continue;
		}
		// Masters have no hybrid mode left here, so this concerns the slaves: they relay when the
		// master relays the same service, and otherwise serve. A hybrid `lan` thus serves DHCPv6
		// while `wan` has a prefix, and relays when a hybrid `wan` has none.
		if (iface->dhcpv6 == MODE_HYBRID)
			iface->dhcpv6 = relay_master && relay_master->dhcpv6 == MODE_RELAY ? MODE_RELAY : MODE_SERVER;
		if (iface->ra == MODE_HYBRID)
			iface->ra = relay_master && relay_master->ra == MODE_RELAY ? MODE_RELAY : MODE_SERVER;
		// NDP proxying has nothing to serve alone, so without a relaying master it is switched
		// off.
		if (iface->ndp == MODE_HYBRID)
			iface->ndp = relay_master && relay_master->ndp == MODE_RELAY ? MODE_RELAY : MODE_DISABLED;
		// Called on each reload for each open interface, changed or not, so the modules must
		// accept being enabled twice and disabled while already off.
		setup_modules(iface, iface->ra != MODE_DISABLED, iface->dhcpv6 != MODE_DISABLED,
			      iface->ndp != MODE_DISABLED);
	}

	if (pkg)
		cfg_unload(ctx, pkg);
	cfg_free_context(ctx);
}
