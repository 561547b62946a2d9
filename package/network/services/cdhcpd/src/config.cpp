// Configuration: the `dhcp` package, the network daemon's data tables, the
// static host entries, and the reload that turns them into set-up or closed
// interfaces.
#include "cdhcpd.h"
#include <libvane/log.h>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ether.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cfg/cfg.h>
#include <libvane/tlvmsg.h>
#include <libvane/utils.h>

namespace {

enum {
	IFACE_ATTR_INTERFACE,
	IFACE_ATTR_IFNAME,
	IFACE_ATTR_NETWORKID,
	IFACE_ATTR_DYNAMICDHCP,
	IFACE_ATTR_LEASETIME,
	IFACE_ATTR_PREFERRED_LIFETIME,
	IFACE_ATTR_START,
	IFACE_ATTR_LIMIT,
	IFACE_ATTR_MASTER,
	IFACE_ATTR_UPSTREAM,
	IFACE_ATTR_RA,
	IFACE_ATTR_DHCPV6,
	IFACE_ATTR_NDP,
	IFACE_ATTR_DHCPV4,
	IFACE_ATTR_ROUTER,
	IFACE_ATTR_DNS,
	IFACE_ATTR_DNS_SERVICE,
	IFACE_ATTR_DOMAIN,
	IFACE_ATTR_FILTER_CLASS,
	IFACE_ATTR_DHCPV4_FORCERECONF,
	IFACE_ATTR_DHCPV6_RAW,
	IFACE_ATTR_DHCPV6_ASSIGNALL,
	IFACE_ATTR_DHCPV6_PD,
	IFACE_ATTR_DHCPV6_NA,
	IFACE_ATTR_RA_DEFAULT,
	IFACE_ATTR_RA_MANAGEMENT,
	IFACE_ATTR_RA_FLAGS,
	IFACE_ATTR_RA_SLAAC,
	IFACE_ATTR_RA_OFFLINK,
	IFACE_ATTR_RA_PREFERENCE,
	IFACE_ATTR_RA_ADVROUTER,
	IFACE_ATTR_RA_MININTERVAL,
	IFACE_ATTR_RA_MAXINTERVAL,
	IFACE_ATTR_RA_LIFETIME,
	IFACE_ATTR_RA_USELEASETIME,
	IFACE_ATTR_RA_REACHABLETIME,
	IFACE_ATTR_RA_RETRANSTIME,
	IFACE_ATTR_RA_HOPLIMIT,
	IFACE_ATTR_RA_MTU,
	IFACE_ATTR_RA_DNS,
	IFACE_ATTR_PD_MANAGER,
	IFACE_ATTR_PD_CER,
	IFACE_ATTR_NDPROXY_ROUTING,
	IFACE_ATTR_NDPROXY_SLAVE,
	IFACE_ATTR_PREFIX_FILTER,
	IFACE_ATTR_MAX
};

const tlvmsg_policy iface_attrs[IFACE_ATTR_MAX] = {
	{"interface", TLVMSG_TYPE_STRING},
	{"ifname", TLVMSG_TYPE_STRING},
	{"networkid", TLVMSG_TYPE_STRING},
	{"dynamicdhcp", TLVMSG_TYPE_BOOL},
	{"leasetime", TLVMSG_TYPE_STRING},
	{"preferred_lifetime", TLVMSG_TYPE_STRING},
	{"start", TLVMSG_TYPE_INT32},
	{"limit", TLVMSG_TYPE_INT32},
	{"master", TLVMSG_TYPE_BOOL},
	{"upstream", TLVMSG_TYPE_ARRAY},
	{"ra", TLVMSG_TYPE_STRING},
	{"dhcpv6", TLVMSG_TYPE_STRING},
	{"ndp", TLVMSG_TYPE_STRING},
	{"dhcpv4", TLVMSG_TYPE_STRING},
	{"router", TLVMSG_TYPE_ARRAY},
	{"dns", TLVMSG_TYPE_ARRAY},
	{"dns_service", TLVMSG_TYPE_BOOL},
	{"domain", TLVMSG_TYPE_ARRAY},
	{"filter_class", TLVMSG_TYPE_STRING},
	{"dhcpv4_forcereconf", TLVMSG_TYPE_BOOL},
	{"dhcpv6_raw", TLVMSG_TYPE_STRING},
	{"dhcpv6_assignall", TLVMSG_TYPE_BOOL},
	{"dhcpv6_pd", TLVMSG_TYPE_BOOL},
	{"dhcpv6_na", TLVMSG_TYPE_BOOL},
	{"ra_default", TLVMSG_TYPE_INT32},
	{"ra_management", TLVMSG_TYPE_INT32},
	{"ra_flags", TLVMSG_TYPE_ARRAY},
	{"ra_slaac", TLVMSG_TYPE_BOOL},
	{"ra_offlink", TLVMSG_TYPE_BOOL},
	{"ra_preference", TLVMSG_TYPE_STRING},
	{"ra_advrouter", TLVMSG_TYPE_BOOL},
	{"ra_mininterval", TLVMSG_TYPE_INT32},
	{"ra_maxinterval", TLVMSG_TYPE_INT32},
	{"ra_lifetime", TLVMSG_TYPE_INT32},
	{"ra_useleasetime", TLVMSG_TYPE_BOOL},
	{"ra_reachabletime", TLVMSG_TYPE_INT32},
	{"ra_retranstime", TLVMSG_TYPE_INT32},
	{"ra_hoplimit", TLVMSG_TYPE_INT32},
	{"ra_mtu", TLVMSG_TYPE_INT32},
	{"ra_dns", TLVMSG_TYPE_BOOL},
	{"pd_manager", TLVMSG_TYPE_STRING},
	{"pd_cer", TLVMSG_TYPE_STRING},
	{"ndproxy_routing", TLVMSG_TYPE_BOOL},
	{"ndproxy_slave", TLVMSG_TYPE_BOOL},
	{"prefix_filter", TLVMSG_TYPE_STRING},
};
const cfg_blob_param_list interface_attr_list = {IFACE_ATTR_MAX, iface_attrs};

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

int lease_version = 0;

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
		if (!f(tlvmsg_get_string(cur)))
			break;
	}
}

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
		int level = static_cast<int>(tlvmsg_get_u32(tb[CDHCPD_ATTR_LOGLEVEL]) & 0x7);
		if (level != config.log_level)
			config_set_log_level(level);
	}
}

struct cdhcpd_iface *new_interface(const char *name)
{
	auto rec = std::make_unique<cdhcpd_iface>();
	rec->name = name;
	config_reset_iface(rec.get());
	cdhcpd_iface *iface = rec.get();
	interfaces.emplace(iface->name, std::move(rec));
	return iface;
}

} // namespace

void config_set_log_level(int level)
{
	config.log_level = level;
	vane::log_set_level(level);
}

void config_reset_iface(struct cdhcpd_iface *iface)
{
	iface->inuse = false;
	iface->ignore = true;
	iface->master = false;
	iface->external = false;
	iface->learn_routes = true;
	iface->always_rewrite_dns = false;
	iface->upstream.clear();
	iface->ra = iface->dhcpv6 = iface->ndp = iface->dhcpv4 = MODE_DISABLED;
	iface->no_dynamic_dhcp = false;
	iface->dhcpv4_leasetime = 43200;
	iface->preferred_lifetime = 43200;
	iface->dhcpv4_start = 100;
	iface->dhcpv4_end = 249;
	iface->dhcpv4_router.clear();
	iface->dhcpv4_dns.clear();
	iface->dns.clear();
	iface->dns_service = true;
	iface->search.clear();
	iface->filter_class.clear();
	iface->dhcpv4_forcereconf = false;
	iface->dhcpv6_raw.clear();
	iface->dhcpv6_assignall = true;
	iface->dhcpv6_pd = true;
	iface->dhcpv6_na = true;
	iface->default_router = 0;
	iface->ra_flags = 0x40;
	iface->ra_slaac = true;
	iface->ra_not_onlink = false;
	iface->ra_advrouter = false;
	iface->ra_useleasetime = false;
	iface->ra_dns = true;
	iface->route_preference = 0;
	iface->ra_maxinterval = 600;
	iface->ra_mininterval = 200;
	iface->ra_lifetime = -1;
	iface->ra_reachabletime = 0;
	iface->ra_retranstime = 0;
	iface->ra_hoplimit = 0;
	iface->ra_mtu = 0;
	iface->pio_filter_addr = in6_addr{};
	iface->pio_filter_length = 0;
	// pd_manager and pd_cer stay until the daemon restarts.
}

void close_interface(struct cdhcpd_iface *iface)
{
	auto it = interfaces.find(iface->name);
	if (it == interfaces.end() || it->second.get() != iface)
		return;
	std::unique_ptr<cdhcpd_iface> rec = std::move(it->second);
	interfaces.erase(it);
	router_setup_interface(iface, false);
	dhcpv6_setup_interface(iface, false);
	ndp_setup_interface(iface, false);
	config_reset_iface(iface);
	// rec goes out of scope: lists, names and the record are freed here.
}

int config_parse_interface(void *data, size_t len, const char *name, bool overwrite)
{
	tlv_attr *tb[IFACE_ATTR_MAX];
	tlvmsg_parse(iface_attrs, IFACE_ATTR_MAX, tb, data, static_cast<unsigned>(len));

	if (tb[IFACE_ATTR_INTERFACE])
		name = tlvmsg_get_string(tb[IFACE_ATTR_INTERFACE]);
	if (!name || !*name)
		return -1;

	cdhcpd_iface *iface;
	bool get_addrs = false;
	auto found = interfaces.find(name);
	if (found == interfaces.end()) {
		iface = new_interface(name);
		overwrite = true;
		get_addrs = true;
	} else {
		iface = found->second.get();
	}

	if (overwrite || iface->ifname.empty()) {
		const char *ifname = cbus_get_ifname(name);
		// The device is the network daemon's: when its dump names none, the
		// interface has no device to serve.
		if (!ifname || !*ifname || std::strlen(ifname) >= IF_NAMESIZE) {
			close_interface(iface);
			return -1;
		}
		if (iface->ifname != ifname) {
			if (!iface->ifname.empty()) {
				// The modules' sockets are bound to the old device.
				router_setup_interface(iface, false);
				dhcpv6_setup_interface(iface, false);
				ndp_setup_interface(iface, false);
			}
			iface->ifname = ifname;
			iface->ifindex = 0;
		}
		if (iface->ifindex == 0) {
			iface->ifindex = static_cast<int>(if_nametoindex(iface->ifname.c_str()));
			if (iface->ifindex == 0) {
				close_interface(iface);
				return -1;
			}
		}
	}

	if (get_addrs) {
		std::vector<ipaddr_entry> list;
		if (netlink_get_interface_addrs(iface->ifindex, true, list) > 0)
			iface->addr6 = std::move(list);
		list.clear();
		if (netlink_get_interface_addrs(iface->ifindex, false, list) > 0)
			iface->addr4 = std::move(list);
	}

	iface->inuse = true;
	const char *iname = iface->name.c_str();

	if (tb[IFACE_ATTR_DYNAMICDHCP])
		iface->no_dynamic_dhcp = !tlvmsg_get_bool(tb[IFACE_ATTR_DYNAMICDHCP]);

	struct {
		int attr;
		uint32_t *field;
		const char *opt;
	} times[] = {
		{IFACE_ATTR_LEASETIME, &iface->dhcpv4_leasetime, "leasetime"},
		{IFACE_ATTR_PREFERRED_LIFETIME, &iface->preferred_lifetime, "preferred_lifetime"},
	};
	for (auto &t : times) {
		if (!tb[t.attr])
			continue;
		int64_t v = cdhcpd_parse_leasetime(tlvmsg_get_string(tb[t.attr]));
		if (v < 0)
			vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'", t.opt,
				      iname);
		else
			*t.field = static_cast<uint32_t>(v);
	}

	if (tb[IFACE_ATTR_START]) {
		iface->dhcpv4_start = tlvmsg_get_u32(tb[IFACE_ATTR_START]);
		iface->dhcpv4_end = iface->dhcpv4_start + 149;
		if (config.main_dhcp && config.legacy)
			iface->dhcpv4 = MODE_SERVER;
	}
	if (tb[IFACE_ATTR_LIMIT])
		iface->dhcpv4_end = iface->dhcpv4_start + tlvmsg_get_u32(tb[IFACE_ATTR_LIMIT]) - 1;
	if (tb[IFACE_ATTR_MASTER])
		iface->master = tlvmsg_get_bool(tb[IFACE_ATTR_MASTER]);
	if (overwrite && tb[IFACE_ATTR_UPSTREAM]) {
		iface->upstream.clear();
		for_each_string(tb[IFACE_ATTR_UPSTREAM], [&](const char *s) {
			iface->upstream.emplace_back(s);
			return true;
		});
	}

	struct {
		int attr;
		cdhcpd_mode *field;
		const char *opt;
	} modes[] = {
		{IFACE_ATTR_RA, &iface->ra, "ra"},
		{IFACE_ATTR_DHCPV4, &iface->dhcpv4, "dhcpv4"},
		{IFACE_ATTR_DHCPV6, &iface->dhcpv6, "dhcpv6"},
		{IFACE_ATTR_NDP, &iface->ndp, "ndp"},
	};
	for (auto &m : modes) {
		if (!tb[m.attr])
			continue;
		int mode = parse_mode(tlvmsg_get_string(tb[m.attr]));
		if (mode < 0) {
			if (m.attr == IFACE_ATTR_DHCPV4)
				vane::log_msg(vane::severity::err, "Invalid %s mode configured for interface %s", m.opt,
					      iname);
			else
				vane::log_msg(vane::severity::err, "Invalid %s mode configured for interface '%s'",
					      m.opt, iname);
			continue;
		}
		if (m.attr == IFACE_ATTR_DHCPV4 && !config.main_dhcp)
			continue;
		*m.field = static_cast<cdhcpd_mode>(mode);
		if (mode != MODE_DISABLED)
			iface->ignore = false;
	}

	if (tb[IFACE_ATTR_ROUTER]) {
		for_each_string(tb[IFACE_ATTR_ROUTER], [&](const char *s) {
			struct in_addr a;
			if (inet_pton(AF_INET, s, &a) == 1)
				iface->dhcpv4_router.push_back(a);
			else
				vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'",
					      "router", iname);
			return true;
		});
	}

	if (tb[IFACE_ATTR_DNS]) {
		iface->always_rewrite_dns = true;
		for_each_string(tb[IFACE_ATTR_DNS], [&](const char *s) {
			struct in_addr a4;
			struct in6_addr a6;
			if (inet_pton(AF_INET, s, &a4) == 1 && a4.s_addr != INADDR_ANY)
				iface->dhcpv4_dns.push_back(a4);
			else if (inet_pton(AF_INET6, s, &a6) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&a6))
				iface->dns.push_back(a6);
			else
				vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'",
					      "dns", iname);
			return true;
		});
	}
	if (tb[IFACE_ATTR_DNS_SERVICE])
		iface->dns_service = tlvmsg_get_bool(tb[IFACE_ATTR_DNS_SERVICE]);

	if (tb[IFACE_ATTR_DOMAIN]) {
		for_each_string(tb[IFACE_ATTR_DOMAIN], [&](const char *s) {
			uint8_t buf[256];
			int n = cdhcpd_encode_domain(s, buf, sizeof(buf));
			if (n <= 0) {
				vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'",
					      "domain", iname);
				return true;
			}
			iface->search.insert(iface->search.end(), buf, buf + n);
			return true;
		});
	}

	if (tb[IFACE_ATTR_FILTER_CLASS])
		iface->filter_class = tlvmsg_get_string(tb[IFACE_ATTR_FILTER_CLASS]);
	if (tb[IFACE_ATTR_DHCPV4_FORCERECONF])
		iface->dhcpv4_forcereconf = tlvmsg_get_bool(tb[IFACE_ATTR_DHCPV4_FORCERECONF]);
	if (tb[IFACE_ATTR_DHCPV6_RAW]) {
		const char *hex = tlvmsg_get_string(tb[IFACE_ATTR_DHCPV6_RAW]);
		std::vector<uint8_t> raw(std::strlen(hex) / 2 + 1);
		int n = cdhcpd_unhexlify(raw.data(), raw.size(), hex);
		if (n > 0)
			raw.resize(static_cast<size_t>(n));
		else
			raw.clear();
		iface->dhcpv6_raw = std::move(raw);
	}
	if (tb[IFACE_ATTR_DHCPV6_ASSIGNALL])
		iface->dhcpv6_assignall = tlvmsg_get_bool(tb[IFACE_ATTR_DHCPV6_ASSIGNALL]);
	if (tb[IFACE_ATTR_DHCPV6_PD])
		iface->dhcpv6_pd = tlvmsg_get_bool(tb[IFACE_ATTR_DHCPV6_PD]);
	if (tb[IFACE_ATTR_DHCPV6_NA])
		iface->dhcpv6_na = tlvmsg_get_bool(tb[IFACE_ATTR_DHCPV6_NA]);
	if (tb[IFACE_ATTR_RA_DEFAULT])
		iface->default_router = static_cast<int>(tlvmsg_get_u32(tb[IFACE_ATTR_RA_DEFAULT]));

	if (tb[IFACE_ATTR_RA_FLAGS]) {
		iface->ra_flags = 0;
		for_each_string(tb[IFACE_ATTR_RA_FLAGS], [&](const char *s) {
			if (!std::strcmp(s, "managed-config"))
				iface->ra_flags |= 0x80;
			else if (!std::strcmp(s, "other-config"))
				iface->ra_flags |= 0x40;
			else if (!std::strcmp(s, "home-agent"))
				iface->ra_flags |= 0x20;
			else if (!std::strcmp(s, "none"))
				;
			else {
				vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'",
					      "ra_flags", iname);
				return false;
			}
			return true;
		});
	} else if (tb[IFACE_ATTR_RA_MANAGEMENT] && !tb[IFACE_ATTR_RA_SLAAC]) {
		switch (tlvmsg_get_u32(tb[IFACE_ATTR_RA_MANAGEMENT])) {
		case 0:
			iface->ra_flags = 0x40;
			iface->ra_slaac = true;
			break;
		case 1:
			iface->ra_flags = 0xc0;
			iface->ra_slaac = true;
			break;
		case 2:
			iface->ra_flags = 0xc0;
			iface->ra_slaac = false;
			break;
		default:
			break;
		}
	}

	struct {
		int attr;
		uint32_t *field;
		const char *opt;
		uint32_t max;
	} limited[] = {
		{IFACE_ATTR_RA_REACHABLETIME, &iface->ra_reachabletime, "ra_reachabletime", 3600000},
		{IFACE_ATTR_RA_RETRANSTIME, &iface->ra_retranstime, "ra_retranstime", 60000},
		{IFACE_ATTR_RA_HOPLIMIT, &iface->ra_hoplimit, "ra_hoplimit", 255},
	};
	for (auto &l : limited) {
		if (!tb[l.attr])
			continue;
		uint32_t v = tlvmsg_get_u32(tb[l.attr]);
		if (v > l.max)
			vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'", l.opt,
				      iname);
		else
			*l.field = v;
	}
	if (tb[IFACE_ATTR_RA_MTU])
		iface->ra_mtu = tlvmsg_get_u32(tb[IFACE_ATTR_RA_MTU]);
	if (tb[IFACE_ATTR_RA_SLAAC])
		iface->ra_slaac = tlvmsg_get_bool(tb[IFACE_ATTR_RA_SLAAC]);
	if (tb[IFACE_ATTR_RA_OFFLINK])
		iface->ra_not_onlink = tlvmsg_get_bool(tb[IFACE_ATTR_RA_OFFLINK]);
	if (tb[IFACE_ATTR_RA_ADVROUTER])
		iface->ra_advrouter = tlvmsg_get_bool(tb[IFACE_ATTR_RA_ADVROUTER]);
	if (tb[IFACE_ATTR_RA_MININTERVAL])
		iface->ra_mininterval = tlvmsg_get_u32(tb[IFACE_ATTR_RA_MININTERVAL]);
	if (tb[IFACE_ATTR_RA_MAXINTERVAL])
		iface->ra_maxinterval = tlvmsg_get_u32(tb[IFACE_ATTR_RA_MAXINTERVAL]);
	if (tb[IFACE_ATTR_RA_LIFETIME])
		iface->ra_lifetime = static_cast<int32_t>(tlvmsg_get_u32(tb[IFACE_ATTR_RA_LIFETIME]));
	if (tb[IFACE_ATTR_RA_USELEASETIME])
		iface->ra_useleasetime = tlvmsg_get_bool(tb[IFACE_ATTR_RA_USELEASETIME]);
	if (tb[IFACE_ATTR_RA_DNS])
		iface->ra_dns = tlvmsg_get_bool(tb[IFACE_ATTR_RA_DNS]);

	if (tb[IFACE_ATTR_RA_PREFERENCE]) {
		const char *p = tlvmsg_get_string(tb[IFACE_ATTR_RA_PREFERENCE]);
		if (!std::strcmp(p, "high"))
			iface->route_preference = 1;
		else if (!std::strcmp(p, "low"))
			iface->route_preference = -1;
		else if (!std::strcmp(p, "medium") || !std::strcmp(p, "default"))
			iface->route_preference = 0;
		else
			vane::log_msg(vane::severity::err, "Invalid %s mode configured for interface '%s'",
				      "ra_preference", iname);
	}

	if (tb[IFACE_ATTR_PD_MANAGER])
		iface->dhcpv6_pd_manager = std::string(tlvmsg_get_string(tb[IFACE_ATTR_PD_MANAGER])).substr(0, 127);
	if (tb[IFACE_ATTR_PD_CER]) {
		struct in6_addr a;
		if (inet_pton(AF_INET6, tlvmsg_get_string(tb[IFACE_ATTR_PD_CER]), &a) == 1)
			iface->dhcpv6_pd_cer = a;
		else
			vane::log_msg(vane::severity::err, "Invalid %s value configured for interface '%s'", "pd_cer",
				      iname);
	}
	if (tb[IFACE_ATTR_NDPROXY_ROUTING])
		iface->learn_routes = tlvmsg_get_bool(tb[IFACE_ATTR_NDPROXY_ROUTING]);
	if (tb[IFACE_ATTR_NDPROXY_SLAVE])
		iface->external = tlvmsg_get_bool(tb[IFACE_ATTR_NDPROXY_SLAVE]);

	if (tb[IFACE_ATTR_PREFIX_FILTER]) {
		std::string text = tlvmsg_get_string(tb[IFACE_ATTR_PREFIX_FILTER]);
		iface->pio_filter_addr = in6_addr{};
		iface->pio_filter_length = 0;
		auto slash = text.rfind('/');
		if (slash != std::string::npos) {
			const char *lenp = text.c_str() + slash + 1;
			char *end;
			errno = 0;
			unsigned long l = std::strtoul(lenp, &end, 0);
			std::string addr = text.substr(0, slash);
			struct in6_addr a;
			if (*lenp && !*end && !errno && l <= 128 && inet_pton(AF_INET6, addr.c_str(), &a) == 1) {
				iface->pio_filter_addr = a;
				iface->pio_filter_length = static_cast<uint8_t>(l);
			}
		}
	}
	return 0;
}

struct static_lease *config_find_lease_by_duid(const uint8_t *duid, uint16_t len)
{
	for (auto &[k, l] : leases)
		if (l->duid.size() == len && (len == 0 || !std::memcmp(l->duid.data(), duid, len)))
			return l.get();
	return nullptr;
}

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
		if (inet_pton(AF_INET, tlvmsg_get_string(tb[LEASE_ATTR_IP]), &lease->ipaddr) != 1)
			lease->ipaddr.s_addr = INADDR_ANY;
	}
	if (tb[LEASE_ATTR_HOSTID]) {
		const char *text = tlvmsg_get_string(tb[LEASE_ATTR_HOSTID]);
		char *end;
		errno = 0;
		unsigned long id = std::strtoul(text, &end, 16);
		if (errno || id > UINT32_MAX)
			return -1;
		lease->hostid = static_cast<uint32_t>(id);
	} else {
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
			dhcpv6_ia_lease_removed(it->second.get());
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
	tlv_buf b{};
	if (tlv_buf_init(&b, 0) == 0 && cfg_to_blob(&b, s, pl) == CFG_OK)
		f(tlv_buf_root(&b));
	tlv_buf_free(&b);
}

} // namespace

void cdhcpd_reload(void)
{
	cfg_context *ctx = cfg_alloc_context();
	if (!ctx)
		return;

	++lease_version;
	for (auto &[name, iface] : interfaces)
		config_reset_iface(iface.get());

	cfg_package *pkg = nullptr;
	if (cfg_load(ctx, "dhcp", &pkg) == CFG_OK && pkg) {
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
		if (slash != std::string::npos && slash > 0) {
			dir.resize(slash);
			mkdir_p(dir.c_str(), 0755);
		}
	}

	flush_leases();
	cbus_apply_network(true);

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
		cdhcpd_mode hybrid_mode =
			cbus_has_prefix(iface->name.c_str(), iface->ifname.c_str()) ? MODE_DISABLED : MODE_RELAY;
		struct {
			cdhcpd_mode *m;
			bool slaves;
		} s[] = {
			{&iface->dhcpv6, any_dhcpv6_slave},
			{&iface->ra, any_ra_slave},
			{&iface->ndp, any_ndp_slave},
		};
		for (auto &x : s) {
			if (*x.m == MODE_HYBRID)
				*x.m = hybrid_mode;
			if (*x.m == MODE_RELAY && !x.slaves)
				*x.m = MODE_DISABLED;
		}
		if (iface->dhcpv6 == MODE_RELAY || iface->ra == MODE_RELAY || iface->ndp == MODE_RELAY)
			relay_master = iface.get();
	}

	for (auto it = interfaces.begin(); it != interfaces.end();) {
		cdhcpd_iface *iface = it->second.get();
		++it;
		if (!iface->inuse) {
			close_interface(iface);
			continue;
		}
		if (iface->dhcpv6 == MODE_HYBRID)
			iface->dhcpv6 = relay_master && relay_master->dhcpv6 == MODE_RELAY ? MODE_RELAY : MODE_SERVER;
		if (iface->ra == MODE_HYBRID)
			iface->ra = relay_master && relay_master->ra == MODE_RELAY ? MODE_RELAY : MODE_SERVER;
		if (iface->ndp == MODE_HYBRID)
			iface->ndp = relay_master && relay_master->ndp == MODE_RELAY ? MODE_RELAY : MODE_DISABLED;
		router_setup_interface(iface, iface->ra != MODE_DISABLED);
		dhcpv6_setup_interface(iface, iface->dhcpv6 != MODE_DISABLED);
		ndp_setup_interface(iface, iface->ndp != MODE_DISABLED);
	}

	if (pkg)
		cfg_unload(ctx, pkg);
	cfg_free_context(ctx);
}
