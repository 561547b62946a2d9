// razura: the network interface rzd.
//
// It owns the devices, bridges, addresses and routes that the `network`
// package describes, brings its logical interfaces up through protocol
// handlers (the built-in static one, shell handlers under <dir>/proto),
// publishes their state on the bus and announces every change as a bus
// notification, a bus event and an `iface` hotplug call.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libvane/evloop.h>
#include <libvane/runqueue.h>
#include <libvane/tlv.h>
#include <cbus/cbus.h>

struct cfg_context;

namespace razura {

// One address as configured or as a handler reported it.
struct ip_addr {
	int family = 0; // AF_INET or AF_INET6
	std::string address;
	int mask = 0;
	std::uint32_t preferred = 0xffffffffu; // seconds; 0xffffffff = forever
	std::uint32_t valid = 0xffffffffu;
	bool operator==(const ip_addr &) const = default;
};

struct route_entry {
	int family = 0;
	std::string target; // network address text
	int mask = 0;
	std::string nexthop; // empty: on-link
	int metric = 0;
	std::uint32_t table = 0; // 0: the main table
	std::string source;      // "addr/len" source restriction, IPv6 only
	bool unreachable = false; // a reject route (no next hop, no device)
	bool operator==(const route_entry &) const = default;
};

// An option of a section: a string, or a list when `is_list`.
struct option_value {
	bool is_list = false;
	std::vector<std::string> values;
	std::string str() const { return values.empty() ? std::string() : values.front(); }
	bool operator==(const option_value &) const = default;
};

// What the configuration says about one logical interface. Everything a
// handler may need is kept in `options`; the fields below are what the
// daemon itself interprets.
struct iface_config {
	std::string name;
	std::string proto;
	std::vector<std::string> ifnames; // devices; "@name" makes an alias
	bool bridge = false;
	std::string bridge_name; // "br-<name>", or the name of its `device` section
	bool autostart = true;
	int metric = 0;
	std::vector<ip_addr> addrs;
	std::vector<route_entry> routes; // gateway and `route`/`route6` sections
	std::vector<std::string> dns;
	std::vector<std::string> dns_search;
	std::map<std::string, option_value> options;
	// Prefix assignment: the length of the part of every delegated prefix
	// this interface gets (-1: none), the sub-prefix ID to try first (-1:
	// none), the prefix classes allowed (empty: all), and for a static
	// interface the prefixes routed to it for distribution (`ip6prefix`).
	int ip6assign = -1;
	long long ip6hint = -1;
	std::vector<std::string> ip6class;
	std::vector<ip_addr> ip6prefix;
	// Problems found while reading: the interface is kept (so it shows in the
	// dump with its errors) but never brought up.
	std::vector<std::string> errors;
	bool dynamic = false;
	bool operator==(const iface_config &) const = default;
};

struct radio_config {
	std::string name;
	std::map<std::string, std::string> options;
	struct iface {
		std::string section;
		std::map<std::string, std::string> options;
	};
	std::vector<iface> interfaces;
};

// A `switch_vlan` section as written (no switch here to apply it to).
struct switch_vlan {
	std::string section, device, vlan, vid, ports;
};

struct network_config {
	std::vector<iface_config> interfaces;
	std::vector<radio_config> radios;
	std::vector<switch_vlan> switch_vlans;
	std::optional<ip_addr> ula_prefix; // `globals` `ula_prefix`
};

// One sub-prefix of a delegated prefix given to a downstream interface, with
// the interface's own address in it.
struct prefix_assignment {
	std::string iface;  // the downstream interface
	std::string dev;    // its device, where the address is
	ip_addr delegated;  // the prefix it is taken from (with its lifetimes)
	std::string cls;    // its class: the upstream interface's name, or "local"
	ip_addr assigned;   // the sub-prefix (address with host bits clear, mask)
	ip_addr local;      // the interface's address: sub-prefix ::1, same mask
	bool operator==(const prefix_assignment &) const = default;
};

// Reads the `network` (and, when present, `wireless`) package from confdir.
// Errors that concern one interface land in its `errors` and the log; a
// package that cannot be read at all gives nullopt with `err` set.
std::optional<network_config> config_load(const std::string &confdir, std::string &err);

// config_load with a fallback, so that a typo never takes the network away.
// A readable confdir is copied (network and wireless) into keepdir, the last
// good configuration. Otherwise `err` says why, and: at start the copy in
// keepdir is used (a restarted daemon), or without one the shipped defaults
// of defaultsdir (a boot); on a reload (at_start false) nullopt, so that the
// running configuration stays. `used` names what was read.
std::optional<network_config> config_load_kept(const std::string &confdir, const std::string &keepdir,
					       const std::string &defaultsdir, bool at_start, std::string &err,
					       std::string &used);

// One interface from its options (a section, or the arguments of add_dynamic).
iface_config config_interface(const std::string &name, std::map<std::string, option_value> options);

// Checks and converts text addresses; false when malformed.
bool parse_prefix(int family, std::string_view text, ip_addr &out);
// The address with its host bits cleared.
ip_addr network_of(const ip_addr &a);
// "255.255.255.0" -> 24; -1 for a mask that is not contiguous.
int netmask_to_prefix(std::string_view mask);

// Kernel side: devices, addresses and routes over rtnetlink.
namespace system {
bool init();
void done();
// A device appeared, changed (carrier, flags, master) or went away.
struct link_event {
	std::string dev;
	bool removed = false;
	bool carrier = false;
	int ifindex = 0;
	int master = 0; // ifindex of the bridge it is a port of, or 0
};
// Link changes of every device: the descriptor to watch, or -1.
using link_event_cb = void (*)(const link_event &ev);
int events_open(link_event_cb cb);
// Reads what is there and calls the callback once per changed device.
void events_read();
// ifindex, or 0 when there is no such device.
int ifindex(const std::string &dev);
bool bridge_create(const std::string &name, std::string &err);
bool device_delete(const std::string &name);
bool bridge_add_port(const std::string &bridge, const std::string &port, std::string &err);
bool link_set_up(const std::string &dev, bool up, std::string &err);
bool addr_add(const std::string &dev, const ip_addr &a, std::string &err);
bool addr_del(const std::string &dev, const ip_addr &a);
bool route_add(const std::string &dev, const route_entry &r, std::string &err);
bool route_del(const std::string &dev, const route_entry &r);
struct link_info {
	bool exists = false;
	bool up = false;
	bool carrier = false;
	int master = 0;
	int mtu = 0;
	std::string type;
	std::string macaddr;
	std::uint64_t rx_bytes = 0, tx_bytes = 0, rx_packets = 0, tx_packets = 0;
	std::vector<std::string> bridge_members;
};
link_info link_get(const std::string &dev);
} // namespace system

enum class iface_state { down, setup, up, teardown };

// A shell protocol handler found under <dir>/proto.
struct proto_handler {
	std::string name;
	std::string script;
	bool no_device = false;
};

struct interface;

// A child process owned by an interface (handler script or the command a
// handler asked for).
struct iface_process {
	evloop_process proc{};
	interface *owner = nullptr;
	bool is_command = false;
};

struct iface_timer {
	evloop_timeout t{};
	interface *owner = nullptr;
};

struct interface {
	std::string name;
	std::string obj_name;
	iface_config config;
	iface_state state = iface_state::down;
	bool want_up = false; // set by up, cleared by down
	std::time_t up_since = 0;
	std::string device;    // the configured main device (bridge or first ifname)
	std::string l3_device; // while up
	// Reported by the handler (or the static configuration).
	std::vector<ip_addr> addrs;
	std::vector<route_entry> routes;
	std::vector<std::string> dns;
	std::vector<std::string> dns_search;
	std::vector<ip_addr> prefixes;
	std::vector<std::uint8_t> data;  // a tlvmsg table field named "data", or empty
	std::vector<std::string> errors; // run-time errors (config ones are in config)
	// What is installed in the kernel right now, to remove it exactly.
	std::vector<ip_addr> applied_addrs;
	std::vector<route_entry> applied_routes;
	std::string applied_dev;
	// A reload that arrived while the handler was tearing down: applied
	// (or the interface removed) once the teardown has finished.
	std::optional<iface_config> next_config;
	bool remove_pending = false;
	// Down waits for the handler's program to end; it is killed when it
	// does not end in time.
	bool wait_command = false;
	bool carrier = false; // of the l3 device, as last announced
	iface_timer kill_timer;
	iface_process script;
	iface_process command;
	std::string script_action; // "setup" or "teardown" while script_running
	bool script_running = false;
	bool command_running = false;
	cbus_object obj{};
};

// The daemon's whole state. One instance, in main.
struct daemon_state {
	std::string confdir = "/etc/config";
	std::string libdir = "/lib/razura";
	std::string hotplug_cmd = "/sbin/hotplug-call";
	std::string resolv_path = "/tmp/resolv.conf.d/resolv.conf.auto";
	std::string keepdir = "/var/run/razura"; // the last good configuration
	std::string socket;
	cbus_context *bus = nullptr;      // reconnects by itself when the bus restarts
	std::vector<proto_handler> handlers;
	std::vector<std::unique_ptr<interface>> interfaces;
	std::vector<radio_config> radios;
	std::vector<switch_vlan> switch_vlans;
	std::optional<ip_addr> ula_prefix;
	std::vector<prefix_assignment> assignments; // as installed
	std::vector<route_entry> prefix_routes;      // unreachable routes on lo, as installed
	std::vector<std::string> bridges; // created by us, removed at exit
	runqueue hotplug{};
};

extern daemon_state rzd;

// Reads the configuration (config_load_kept with the daemon's directories):
// logs why a file that cannot be read was replaced, or, on a reload, kept.
std::optional<network_config> load_network(bool at_start);

// Interfaces (interface.cpp).
interface *iface_find(std::string_view name);
// Applies a freshly read configuration: adds, replaces and removes
// interfaces, then brings up those marked auto.
void iface_apply_config(network_config cfg);
interface *iface_add_dynamic(iface_config cfg);
void iface_set_up(interface &i);
void iface_set_down(interface &i);
// ifup of an interface that is up: the handler renews (a DHCP client asks
// again) without taking it down; a static one applies its configuration
// again; one that is down comes up.
void iface_renew(interface &i);
void iface_stop_all();
// Status table of one interface into the open table of buf.
void iface_dump_status(interface &i, tlv_buf *buf, bool with_name);
// The result of a handler's report (proto.cpp calls this).
void iface_proto_update(interface &i, bool link_up, const std::string &ifname);
void iface_proto_setup_failed(interface &i);
void iface_teardown_done(interface &i);
// Something about the interface changed: notification, event, hotplug.
void iface_announce(interface &i, const char *what);
void write_resolv_conf();
// A device appeared, changed or went away: carrier announcements, interfaces
// waiting for their device, bridge ports created after their bridge.
void iface_link_event(const system::link_event &ev);

// Prefix assignment (prefix.cpp). Computes what every interface with
// ip6assign gets from the delegated prefixes of the interfaces that are up
// (and the ULA prefix), installs the addresses and the unreachable routes of
// the delegated prefixes on lo, and withdraws what is gone (its address
// deprecated first when its interface stays up). Announces an update of each
// interface whose assignments changed, except `announcing` (the interface
// whose announcement is under way). Safe to call from announcements.
void prefix_update(interface *announcing = nullptr);
// Removes every address and route it installed (at exit).
void prefix_stop_all();
// A sub-prefix of `from` of length `len` with ID `id` (its bits right after
// from's mask); nullopt when len does not fit. Exposed for the tests.
std::optional<ip_addr> prefix_sub(const ip_addr &from, int len, std::uint64_t id);

// Shell handlers (proto.cpp).
void proto_scan_handlers();
const proto_handler *proto_find(std::string_view name);
bool proto_start(interface &i, const char *action);
void proto_kill_command(interface &i, int sig);
int proto_notify(interface &i, tlv_attr *msg);

// Bus objects (bus.cpp).
bool bus_init();
void bus_add_interface(interface &i);
void bus_remove_interface(interface &i);
void bus_notify(interface &i, const char *type);
void bus_event(const char *type, interface &i);

} // namespace razura
