// cdhcpd: the IPv6 address server (router advertisements, DHCPv6, NDP
// proxy) on the downstream interfaces of the router.
//
// This header is the contract between the core (main, config, interface,
// netlink, bus) and the protocol modules (router, dhcpv6, ndp). Everything
// runs on the one event loop thread. Functions return 0 or -1 unless said
// otherwise. Times are seconds of the monotonic clock; 0xFFFFFFFF stands for
// an infinite lifetime.
//
// The state: the global settings (`config`), the interfaces by logical name
// (`interfaces`, each a cdhcpd_iface: what the last reload set, its device
// and addresses, each module's sockets) and the static hosts (`leases`).
// What the configuration core needs of the bus, the kernel and the modules
// goes through cdhcpd_svc; the DHCPv6 bindings are the binding module's own
// (dhcpv6_ia.h, with its dhcpv6_ia_env).
#pragma once

#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libvane/evloop.h>
#include <libvane/tlv.h>

// A lifetime without end.
constexpr uint32_t cdhcpd_infinite = 0xFFFFFFFFu;

enum cdhcpd_mode {
	MODE_DISABLED = 0,
	MODE_SERVER = 1,
	MODE_RELAY = 2,
	MODE_HYBRID = 3,
};

// One address of an interface (36 bytes). In the interface lists the
// lifetimes are absolute monotonic times.
struct ipaddr_entry {
	union {
		struct in6_addr in6;
		struct in_addr in;
	} addr;
	uint8_t prefix;
	uint32_t preferred;
	uint32_t valid;
	uint8_t dprefix; // length of the covering unreachable route (router)
	struct in_addr broadcast;
};
static_assert(sizeof(ipaddr_entry) == 36);

struct cdhcpd_iface;

// The source of a received datagram, by its family.
union cdhcpd_sockaddr {
	struct sockaddr sa;
	struct sockaddr_in6 in6;
	struct sockaddr_in in;
	struct sockaddr_ll ll;
	struct sockaddr_nl nl;
};

// A datagram that passed the core's checks.
struct cdhcpd_dgram {
	const cdhcpd_sockaddr &src;
	std::span<const uint8_t> data;
	struct cdhcpd_iface *iface;  // the receiving interface; nullptr for netlink
	const struct in6_addr *dest; // IPv6 destination (packet info); nullptr when unknown
};

// A socket of a protocol module on the event loop. evloop must stay the
// first member: the loop hands the record back as an evloop_fd.
struct cdhcpd_event {
	struct evloop_fd evloop;
	void (*handle_dgram)(const cdhcpd_dgram &d);
	// A pending socket error (the loop flagged one).
	void (*handle_error)(struct cdhcpd_event *e, int error);
	// Reads the socket itself instead of the core's receive loop.
	void (*recv_msgs)(struct cdhcpd_event *e);
};

// A one-shot timer that knows its interface; t stays the first member.
struct cdhcpd_iface_timer {
	struct evloop_timeout t;
	struct cdhcpd_iface *iface;
};

// What a reload sets on an interface: the modes, flags and options of its
// `dhcp` section and the network daemon's data. Every reload starts again
// from these defaults (config_reset_iface), except for pd_manager and
// pd_cer, which keep their value until the daemon restarts.
struct cdhcpd_iface_config {
	cdhcpd_mode ra = MODE_DISABLED;
	cdhcpd_mode dhcpv6 = MODE_DISABLED;
	cdhcpd_mode ndp = MODE_DISABLED;
	cdhcpd_mode dhcpv4 = MODE_DISABLED;

	bool inuse = false;       // seen by the current reload
	bool ignore = true;       // no mode but `disabled` configured
	bool master = false;      // upstream interface for relaying
	bool external = false;    // ndproxy_slave
	bool learn_routes = true; // ndproxy_routing
	bool always_rewrite_dns = false;
	std::vector<std::string> upstream;

	bool no_dynamic_dhcp = false;
	uint32_t dhcpv4_leasetime = 43200; // `leasetime`
	uint32_t preferred_lifetime = 43200;
	uint32_t dhcpv4_start = 100;
	uint32_t dhcpv4_end = 249;
	std::vector<struct in_addr> dhcpv4_router;
	std::vector<struct in_addr> dhcpv4_dns;
	std::vector<struct in6_addr> dns;
	bool dns_service = true;
	std::vector<uint8_t> search; // DNS wire format, names back to back
	std::string filter_class;
	bool dhcpv4_forcereconf = false;
	std::vector<uint8_t> dhcpv6_raw;
	bool dhcpv6_assignall = true;
	bool dhcpv6_pd = true;
	bool dhcpv6_na = true;
	int default_router = 0;  // ra_default
	uint8_t ra_flags = 0x40; // other-config
	bool ra_slaac = true;
	bool ra_not_onlink = false;
	bool ra_advrouter = false;
	bool ra_useleasetime = false;
	bool ra_dns = true;
	int route_preference = 0; // 1 high, 0 medium, -1 low
	uint32_t ra_maxinterval = 600;
	uint32_t ra_mininterval = 200;
	int32_t ra_lifetime = -1;
	uint32_t ra_reachabletime = 0;
	uint32_t ra_retranstime = 0;
	uint32_t ra_hoplimit = 0;
	uint32_t ra_mtu = 0;
	std::string dhcpv6_pd_manager;      // kept across reloads
	struct in6_addr dhcpv6_pd_cer = {}; // kept across reloads
	struct in6_addr pio_filter_addr = {};
	uint8_t pio_filter_length = 0;
};

// One logical interface: its device and addresses, what the reload set,
// and each module's sockets and timers.
struct cdhcpd_iface : cdhcpd_iface_config {
	std::string name;   // logical interface (the key of `interfaces`)
	std::string ifname; // Linux device, from the network daemon's dump
	int ifindex = 0;

	std::vector<ipaddr_entry> addr6; // global IPv6 addresses, sorted
	std::vector<ipaddr_entry> addr4; // global IPv4 addresses, sorted

	// Router module state.
	cdhcpd_event router_event{{nullptr, -1, false, false, false, 0}, nullptr, nullptr, nullptr};
	cdhcpd_iface_timer timer_rs{};
	bool ra_active = false; // timer active; inactive = shut down
	uint32_t ra_sent = 0;
	int64_t ra_last_mcast = -1;   // monotonic ms when an RA last went to ff02::1 (-1: never)
	int ra_conf_fd[2] = {-1, -1}; // hop_limit and mtu of the device, kept open

	// DHCPv6 module state: its UDP socket (the bindings are the module's own).
	cdhcpd_event dhcpv6_event{{nullptr, -1, false, false, false, 0}, nullptr, nullptr, nullptr};

	// NDP module state: packet socket and ICMPv6 send socket.
	cdhcpd_event ndp_event{{nullptr, -1, false, false, false, 0}, nullptr, nullptr, nullptr};
	int ndp_ping_fd = -1;

	cdhcpd_iface();
	cdhcpd_iface(const cdhcpd_iface &) = delete;
	cdhcpd_iface &operator=(const cdhcpd_iface &) = delete;
};

// The global settings (sections of type `cdhcpd`).
struct cdhcpd_config {
	bool legacy = false;
	bool main_dhcp = false;
	std::string lease_trigger;
	std::string lease_file;
	int log_level = 4; // warning: messages above it are masked
};
extern cdhcpd_config config;

// Interfaces by logical name, byte-wise order.
using cdhcpd_iface_tree = std::map<std::string, std::unique_ptr<cdhcpd_iface>>;
extern cdhcpd_iface_tree interfaces;

// A static host entry (`host` section or `add_lease`).
struct static_lease {
	struct in_addr ipaddr = {};
	uint32_t hostid = 0;
	uint8_t mac[6] = {};
	std::vector<uint8_t> duid;
	uint32_t leasetime = 0; // 0: the interface's
	std::string hostname;
	int version = 0; // the reload that last added it
	static_lease() = default;
	static_lease(const static_lease &) = delete;
	static_lease &operator=(const static_lease &) = delete;
};
// Ordered by DUID length, DUID bytes, then MAC.
struct static_lease_key {
	std::vector<uint8_t> duid;
	std::array<uint8_t, 6> mac;
	bool operator<(const static_lease_key &o) const;
};
extern std::map<static_lease_key, std::unique_ptr<static_lease>> leases;

// Network events (netlink).
// Network events from netlink, raised for each interface they concern.
enum netevents {
	IFINDEX_CHANGED,
	ADDR4_ADDED,
	ADDR4_REMOVED,
	ADDR4_LIST_CHANGED,
	ADDR6_ADDED,
	ADDR6_REMOVED,
	ADDR6_LIST_CHANGED,
	ROUTE6_ADDED,
	ROUTE6_REMOVED,
	NEIGH6_ADDED,
	NEIGH6_REMOVED,
};

struct netevent_handler_info {
	struct cdhcpd_iface *iface;
	union {
		struct {
			union {
				struct in_addr in;
				struct in6_addr in6;
			} dst;
			uint8_t dst_len;
			union {
				struct in_addr in;
				struct in6_addr in6;
			} gateway;
		} rt;
		struct {
			union {
				struct in_addr in;
				struct in6_addr in6;
			} dst;
			uint16_t state;
			uint8_t flags;
		} neigh;
		struct {
			const ipaddr_entry *addrs; // the old list
			size_t len;
		} addrs_old;
		union {
			struct in_addr in;
			struct in6_addr in6;
		} addr;
	};
};

struct netevent_handler {
	void (*cb)(enum netevents event, struct netevent_handler_info *info);
};

// What the configuration core (config.cpp) uses of the bus, the kernel and
// the protocol modules, in one place: main wires the daemon's own
// functions in before the first reload, a test puts stand-ins there.
struct cdhcpd_services {
	// The network daemon's dump (bus.cpp).
	const char *(*get_ifname)(const char *name);
	bool (*has_prefix)(const char *name, const char *ifname);
	void (*apply_network)(bool enable);
	// The kernel: a device's index (0 when unknown) and its address lists.
	unsigned (*ifindex)(const char *ifname);
	ssize_t (*get_addrs)(int ifindex, bool v6, std::vector<ipaddr_entry> &addrs);
	// The modules' set-up of an interface, in the order router, DHCPv6, NDP.
	int (*setup_router)(struct cdhcpd_iface *iface, bool enable);
	int (*setup_dhcpv6)(struct cdhcpd_iface *iface, bool enable);
	int (*setup_ndp)(struct cdhcpd_iface *iface, bool enable);
	// A static host entry goes away.
	void (*lease_removed)(struct static_lease *lease);
};
extern cdhcpd_services cdhcpd_svc;
// The daemon's own functions (main.cpp).
void cdhcpd_use_daemon_services(void);

// --- core services (main.cpp, interface.cpp) ---
int cdhcpd_register(struct cdhcpd_event *event);
int cdhcpd_deregister(struct cdhcpd_event *event);
ssize_t cdhcpd_send(int socket, struct sockaddr_in6 *dest, struct iovec *iov, size_t iov_len,
		    const struct cdhcpd_iface *iface);
int cdhcpd_get_interface_config(const char *ifname, const char *what);
int cdhcpd_get_mac(const struct cdhcpd_iface *iface, uint8_t mac[6]);
struct cdhcpd_iface *cdhcpd_get_interface_by_index(int ifindex);
int cdhcpd_get_interface_dns_addr(const struct cdhcpd_iface *iface, struct in6_addr *addr);
int cdhcpd_urandom(void *data, size_t len);
uint32_t cdhcpd_time(void);
// Milliseconds of the monotonic clock, for limits finer than a second.
int64_t cdhcpd_time_ms(void);
void cdhcpd_reload(void);
void cdhcpd_run(void);

// --- pure helpers (util.cpp) ---
int cdhcpd_bmemcmp(const void *av, const void *bv, size_t bits);
void cdhcpd_bmemcpy(void *av, const void *bv, size_t bits);
void cdhcpd_hexlify(char *dst, const uint8_t *src, size_t len);
int cdhcpd_unhexlify(uint8_t *dst, size_t len, const char *src);
const char *cdhcpd_print_mac(const uint8_t *mac, size_t len);
bool cdhcpd_valid_hostname(const char *name);
// Lease-time text to seconds; -1 when invalid.
int64_t cdhcpd_parse_leasetime(const char *text);
// The host id derived from an IPv4 address's last byte (192.168.1.123 -> 0x123).
uint32_t cdhcpd_hostid_from_ipv4(struct in_addr a);
// Encodes a domain (trailing dot dropped) as a DNS name in wire format, at
// most 256 bytes; -1 when it cannot be encoded.
int cdhcpd_encode_domain(const char *domain, uint8_t *out, size_t outlen);

// --- configuration (config.cpp) ---
void config_reset_iface(struct cdhcpd_iface *iface);
int config_parse_interface(void *data, size_t len, const char *name, bool overwrite);
struct static_lease *config_find_lease_by_duid(const uint8_t *duid, uint16_t len);
struct static_lease *config_find_lease_by_mac(const uint8_t *mac);
struct static_lease *config_find_lease_by_hostid(uint32_t hostid);
int set_lease_from_tlvmsg(struct tlv_attr *msg);
// Closes an interface: modules shut down, record removed and freed.
void close_interface(struct cdhcpd_iface *iface);
// Applies the `cdhcpd` section options from a tlvmsg table.
void config_set_log_level(int level);

// --- netlink (netlink.cpp) ---
int netlink_init(void);
int netlink_add_netevent_handler(struct netevent_handler *hdlr);
ssize_t netlink_get_interface_addrs(int ifindex, bool v6, std::vector<ipaddr_entry> &addrs);
int netlink_get_interface_proxy_neigh(int ifindex, const struct in6_addr *addr);
int netlink_setup_proxy_neigh(const struct in6_addr *addr, int ifindex, bool add);
int netlink_setup_route(const struct in6_addr *addr, int prefixlen, int ifindex, const struct in6_addr *gw,
			uint32_t metric, bool add);
int netlink_dump_neigh_table(bool proxy);
// Raised for every IPv6 route message and every lost event; while events
// flow, an unchanged value means the kernel's IPv6 routes are unchanged.
// Negative once the event socket has stopped.
long netlink_route_generation(void);
int netlink_dump_addr_table(bool v6);
// Sorts an address list and turns relative lifetimes into absolute ones.
void netlink_finish_addrs(std::vector<ipaddr_entry> &addrs, bool v6, uint32_t now);
// True when the new IPv6 (or IPv4) list differs in a way the modules care about.
bool netlink_addrs_changed(std::span<const ipaddr_entry> old_list, std::span<const ipaddr_entry> new_list, bool v6,
			   uint32_t now);

// --- bus (bus.cpp) ---
int cbus_init(void);
const char *cbus_get_ifname(const char *name);
bool cbus_has_prefix(const char *name, const char *ifname);
void cbus_apply_network(bool enable);

// --- protocol modules ---
int router_init(void);
int router_setup_interface(struct cdhcpd_iface *iface, bool enable);
int dhcpv6_init(void);
int dhcpv6_setup_interface(struct cdhcpd_iface *iface, bool enable);
// Adds the `leases` array entries of one interface to an `ipv6leases` reply;
// after_each runs after every entry (it may send the buffer and start anew).
void dhcpv6_ia_add_leases(struct tlv_buf *b, struct cdhcpd_iface *iface, const std::function<void()> &after_each);
// A static host entry goes away: its bindings are detached.
void dhcpv6_ia_lease_removed(struct static_lease *lease);
int ndp_init(void);
int ndp_setup_interface(struct cdhcpd_iface *iface, bool enable);

// Shared descriptors opened at start (main.cpp).
extern int cdhcpd_ioctl_sock;
extern int cdhcpd_urandom_fd;
