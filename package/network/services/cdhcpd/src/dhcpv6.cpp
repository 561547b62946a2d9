// DHCPv6 server and relay on UDP 547: the sockets, the daemon's side of the
// binding module (interfaces, static hosts, routes, clocks), the timers,
// the lease file with its trigger, and the `ipv6leases` data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libvane/log.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>

#include <libvane/tlvmsg.h>

#include "cdhcpd.h"
#include "dhcpv6_ia.h"
#include "dhcpv6_relay.h"
#include "dhcpv6_server.h"
#include "dhcpv6_wire.h"
#include "leasefile.h"
#include "reconf.h"

namespace {

// These are the well-known DHCPv6 groups ff02::1:2 (relay agents and servers on the link) and
// ff05::1:3 (servers in the site). open_socket joins the first in both modes and the second in
// server mode; relay_forward sends to the second.
const struct in6_addr all_dhcp_relays = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}}};
const struct in6_addr all_dhcp_servers = {{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}}};

// The callbacks of these timers are filled in by dhcpv6_ia_init. The pending flag of the lease
// file timer doubles as the mark that a write is already planned.
evloop_timeout expiry_timer{};
evloop_timeout reconf_timer{};
evloop_timeout statefile_timer{};
// Links the two relay directions: relay_forward records what went upstream, and relay_reply_down
// passes a reply on only if it matches such a record.
relay_guard guard;

// Lease trigger children, reaped by the loop.
struct trigger_child {
	// The loop holds the address of this member and reap finds the child by it, so the object
	// lives on the heap and must not move while it is registered.
	evloop_process proc{};
};
std::list<std::unique_ptr<trigger_child>> children;

// Milliseconds on the monotonic clock, which setting the wall clock does not disturb: 12 s and
// 345,678,901 ns give 12345.
std::int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Host entries as the binding module sees them, refreshed at each lookup.
std::map<const static_lease *, ia_host> hosts;

// Returns a pointer into the map. Map nodes stay put when others are added, so it holds until
// dhcpv6_ia_lease_removed erases the entry. A null lease gives null, which lets the lookup hooks
// pass "not found" straight through.
const ia_host *host_view(const static_lease *l)
{
	if (!l)
		return nullptr;
	auto &h = hosts[l];
	h.key = l;
	h.hostid = l->hostid;
	h.leasetime = l->leasetime;
	h.hostname = l->hostname;
	return &h;
}

// Finds the daemon's interface by name at each use instead of keeping a pointer, so a removed
// interface shows up as null.
cdhcpd_iface *core_iface(const ia_iface &i)
{
	auto it = interfaces.find(i.name);
	return it == interfaces.end() ? nullptr : it->second.get();
}

std::vector<ia_addr> convert(std::span<const ipaddr_entry> list)
{
	std::vector<ia_addr> out;
	for (auto &e : list)
		out.push_back({e.addr.in6, e.prefix, e.preferred, e.valid});
	return out;
}

// Copies the daemon's settings into the binding module's own view. Later changes to the
// configuration have no effect there until this runs again from dhcpv6_setup_interface; the
// address list is also refreshed by netevent_cb.
void sync_iface(ia_iface &i, cdhcpd_iface *c)
{
	i.name = c->name;
	i.ifname = c->ifname;
	i.ifindex = c->ifindex;
	i.server = c->dhcpv6 == MODE_SERVER;
	cdhcpd_get_mac(c, i.mac.data());
	i.addr6 = convert(c->addr6);
	i.assignall = c->dhcpv6_assignall;
	i.pd = c->dhcpv6_pd;
	i.na = c->dhcpv6_na;
	i.dynamic = !c->no_dynamic_dhcp;
	i.leasetime = c->dhcpv4_leasetime;
	i.preferred_lifetime = c->preferred_lifetime;
	i.pd_manager = c->dhcpv6_pd_manager;
	i.filter = c->pio_filter_addr;
	i.filter_len = c->pio_filter_length;
	i.ra_flags = c->ra_flags;
	i.dns = c->dns;
	i.search = c->search;
	i.filter_class = c->filter_class;
	i.raw = c->dhcpv6_raw;
	// A search list from which no name can be expanded leaves the first domain empty.
	auto first = dhcpv6::expand_name(i.search);
	i.first_domain = first ? *first : "";
}

// Static host entries changed at a reload: copy names and lease times into
// their bindings; a changed host id sends the client through a new
// assignment.
void sync_hosts(ia_iface &i)
{
	for (auto it = i.bindings.begin(); it != i.bindings.end();) {
		// The successor is taken first because freeing the binding may remove it from the list and
		// invalidate the iterator.
		auto next = std::next(it);
		if (it->host) {
			// The binding carries the static_lease pointer itself and it is dereferenced here, so
			// a lease must outlive the bindings that refer to it.
			auto *l = static_cast<const static_lease *>(it->host);
			// The host id is compared for address bindings alone. If it changes from 0x10 to 0x20,
			// a binding still assigned 0x10 is freed, while a prefix binding of the same host
			// stays and takes the new name and lease time.
			if (it->is_na() && it->assigned != l->hostid) {
				dhcpv6_ia_free(i, it);
			} else {
				it->hostname = l->hostname;
				it->leasetime = l->leasetime;
			}
		}
		it = next;
	}
}

// Runs the module's reconfigure tick and plans the next one from its result: a delay in
// milliseconds, or a negative value when there is nothing to wait for. Call it after anything that
// may have queued a Reconfigure.
void arm_reconf()
{
	std::int64_t d = dhcpv6_ia_reconf_tick(now_ms());
	if (d >= 0)
		evloop_timeout_set(&reconf_timer, static_cast<int>(d));
	else
		evloop_timeout_cancel(&reconf_timer);
}

// Builds one Reconfigure for a binding and sends it to the peer address stored there. It gives up
// silently if the interface is gone, its socket is closed or the message cannot be built.
void send_reconf(ia_iface &i, dhcpv6_assignment &a)
{
	cdhcpd_iface *c = core_iface(i);
	if (!c || c->dhcpv6_event.evloop.fd < 0)
		return;
	auto &env = dhcpv6_ia_environment();
	// The counter is shared by all bindings and raised before each message, so two messages sent
	// within the same second still differ in their replay value.
	auto replay = reconf_replay(static_cast<std::uint32_t>(time(nullptr)), ++env.replay_counter);
	auto msg = reconf_build(i.mac, a.key, a.duid, replay);
	if (msg.empty())
		return;
	// A relayed client hears from us only through its relay agents.
	if (!a.relay_path.empty())
		msg = dhcpv6::wrap_relay_reply(a.relay_path, msg);
	if (msg.empty())
		return;
	struct iovec iov = {msg.data(), msg.size()};
	sockaddr_in6 dest = a.peer;
	cdhcpd_send(c->dhcpv6_event.evloop.fd, &dest, &iov, 1, c);
}

// Erasing the list entry frees the object that contains p, so p must not be used afterwards. The
// exit status is ignored.
void reap(evloop_process *p, int)
{
	children.remove_if([p](const std::unique_ptr<trigger_child> &c) { return &c->proc == p; });
}

// Writes the file and, if that started a trigger process, hands its pid to the loop for reaping. A
// result of zero or less leaves nothing to wait for.
void write_statefile()
{
	pid_t pid = leasefile_update(config.lease_file, config.lease_trigger, dhcpv6_ia_interfaces(), cdhcpd_time(),
				     time(nullptr));
	if (pid > 0) {
		auto c = std::make_unique<trigger_child>();
		c->proc.pid = pid;
		c->proc.cb = reap;
		evloop_process_add(&c->proc);
		children.push_back(std::move(c));
	}
}

// The lease file is rewritten in full. A change after a quiet spell is
// written before the loop waits again; under a stream of changes the
// writes are spaced at least 250 ms apart (each write whose hosts part
// changed also makes the DNS forwarder reload) and, with so many bindings
// that one write takes longer than 0.6 ms, far enough apart to take at most
// 0.25 % of the time (3,000 bindings here: about a second), but never more
// than 5 s, so that names reach the forwarder within seconds.
constexpr std::int64_t statefile_spacing_ms = 250, statefile_spacing_max_ms = 5000;
// Starting one spacing in the past makes the wait for the first request zero or negative, so the
// first write is not delayed.
std::int64_t statefile_written_ms = -statefile_spacing_ms;
std::int64_t statefile_cost_us = 0; // how long the last write took

std::int64_t now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Plans a write, folding all requests made before it into one. Example: the last write ended at
// 10,000 ms and took 2,500 us, so the spacing is 2,500 * 400 / 1000 = 1,000 ms; a request at
// 10,300 ms waits 700 ms. A cost of 625 us or less gives the 250 ms minimum, 12,500 us or more the
// 5 s maximum.
void request_statefile()
{
	if (statefile_timer.pending)
		return;
	std::int64_t spacing =
		std::clamp(statefile_cost_us * 400 / 1000, statefile_spacing_ms, statefile_spacing_max_ms);
	std::int64_t wait = statefile_written_ms + spacing - now_ms();
	evloop_timeout_set(&statefile_timer, wait > 0 ? static_cast<int>(wait) : 0);
}

// Reads the resolver configuration afresh at each call and returns the first search domain, or an
// empty string if there is none or initialisation fails. The name is copied before the state that
// holds it is closed.
std::string resolver_domain()
{
	struct __res_state st;
	std::memset(&st, 0, sizeof(st));
	if (res_ninit(&st) < 0)
		return "";
	std::string d = st.dnsrch[0] ? st.dnsrch[0] : "";
	res_nclose(&st);
	return d;
}

// Prefix-manager connections of bindings, on the loop.
struct manager_watch {
	// Must stay the first member: the loop hands back a pointer to it, which manager_readable
	// casts to the whole structure.
	evloop_fd fd{};
	std::string iface;
	// Not owned. The watch has to be removed before the binding is destroyed or moved, or this
	// pointer would dangle.
	dhcpv6_assignment *a = nullptr;
};
std::map<const dhcpv6_assignment *, std::unique_ptr<manager_watch>> manager_watches;

// Passes readable data on a binding's manager connection to the binding module, then asks for a
// lease file write since the binding may have changed.
void manager_readable(evloop_fd *u, unsigned int)
{
	auto *w = reinterpret_cast<manager_watch *>(u);
	auto &ifs = dhcpv6_ia_interfaces();
	auto it = ifs.find(w->iface);
	if (it == ifs.end())
		return;
	// May unwatch (and so free) w.
	dhcpv6_ia_manager_data(it->second, *w->a);
	request_statefile();
}

// Registers the binding's connection with the loop. The map owns the watch, keyed by the binding's
// address; the descriptor still belongs to the binding.
void watch_manager(ia_iface &i, dhcpv6_assignment &a)
{
	auto w = std::make_unique<manager_watch>();
	w->fd.fd = a.managed_fd;
	w->fd.cb = manager_readable;
	w->iface = i.name;
	w->a = &a;
	evloop_fd_add(&w->fd, EVLOOP_READ);
	manager_watches[&a] = std::move(w);
}

void unwatch_manager(dhcpv6_assignment &a)
{
	auto it = manager_watches.find(&a);
	if (it == manager_watches.end())
		return;
	// The loop must forget the watch before it is freed. The descriptor is not closed here, and a
	// binding without a watch is ignored above.
	evloop_fd_delete(&it->second->fd);
	manager_watches.erase(it);
}

// Expires old bindings and arms itself again, giving a pass about once a second.
void expire(evloop_timeout *t)
{
	dhcpv6_ia_expire(cdhcpd_time());
	evloop_timeout_set(t, 1000);
}

void reconf_fire(evloop_timeout *)
{
	arm_reconf();
}

// The const_cast is there because an iovec has no const form; the data is being sent, not filled
// in.
void send_to(cdhcpd_iface *iface, const sockaddr_in6 &to, std::span<const std::uint8_t> data)
{
	struct iovec iov = {const_cast<std::uint8_t *>(data.data()), data.size()};
	sockaddr_in6 dest = to;
	cdhcpd_send(iface->dhcpv6_event.evloop.fd, &dest, &iov, 1, iface);
}

// Hands the datagram to the server code and sends any answer back to the source address and port,
// so a relayed request is answered to its relay agent. The request is viewed in place, not copied.
// An interface without an entry in the binding module is ignored.
void handle_server(cdhcpd_iface *iface, const sockaddr_in6 &src, std::span<const std::uint8_t> data,
		   const in6_addr *dst)
{
	auto &ifs = dhcpv6_ia_interfaces();
	auto it = ifs.find(iface->name);
	if (it == ifs.end())
		return;
	dhcpv6_rx rx;
	rx.data = data;
	rx.src = src;
	if (dst)
		rx.dst = *dst;
	auto tx = dhcpv6_server_handle(it->second, rx);
	if (!tx)
		return;
	vane::log_msg(vane::severity::debug, "Sending a DHCPv6-%s on %s", tx->relayed ? "relay-reply" : "reply",
		      iface->name.c_str());
	send_to(iface, src, tx->data);
}

// Downstream to upstream.
void relay_forward(cdhcpd_iface *iface, const sockaddr_in6 &src, std::span<const std::uint8_t> data)
{
	vane::log_msg(vane::severity::debug, "Got a DHCPv6-request on %s", iface->name.c_str());
	auto now = cdhcpd_time();
	auto own = relay_address(convert(iface->addr6), now);
	bool sent = false;
	for (auto &[name, m] : interfaces) {
		if (!m->master || m->dhcpv6 != MODE_RELAY || m->dhcpv6_event.evloop.fd < 0)
			continue;
		// The link address tells the server which link the client is on. The downstream
		// interface's own address is preferred; without one, the address of the master being sent
		// through stands in, and a master with none is skipped.
		auto link = own ? own : relay_address(convert(m->addr6), now);
		if (!link)
			continue;
		auto fw = relay_forward_build(data, src.sin6_addr, iface->ifindex, *link);
		if (!fw)
			return;
		sockaddr_in6 to{};
		to.sin6_family = AF_INET6;
		to.sin6_port = htons(dhcpv6::server_port);
		to.sin6_addr = all_dhcp_servers;
		vane::log_msg(vane::severity::debug, "Sending a DHCPv6-relay-forward on %s", m->name.c_str());
		send_to(m.get(), to, *fw);
		sent = true;
	}
	// Recorded once, however many masters it went to, and not at all if none could take it.
	if (sent)
		guard.forwarded(iface->ifindex, src.sin6_addr, data, now);
}

// Upstream to downstream.
void relay_reply_down(cdhcpd_iface *, const sockaddr_in6 &src, std::span<const std::uint8_t> data)
{
	vane::log_msg(vane::severity::debug, "Got a DHCPv6-relay-reply");
	auto r = relay_reply_parse(data);
	if (!r)
		return;
	cdhcpd_iface *down = cdhcpd_get_interface_by_index(static_cast<int>(r->ifindex));
	if (!down || down->master || down->dhcpv6_event.evloop.fd < 0)
		return;
	if (!guard.accept(src.sin6_addr, *r, cdhcpd_time())) {
		char b[INET6_ADDRSTRLEN];
		inet_ntop(AF_INET6, &src.sin6_addr, b, sizeof(b));
		vane::log_msg(vane::severity::info,
			      "Ignoring a DHCPv6-relay-reply from %s that answers nothing relayed", b);
		return;
	}
	// Copied because the DNS rewrite below edits the message, while the parsed view is read-only.
	std::vector<std::uint8_t> inner(r->inner.begin(), r->inner.end());
	sockaddr_in6 to{};
	to.sin6_family = AF_INET6;
	to.sin6_addr = r->peer;
	to.sin6_port = htons(dhcpv6::client_port);
	// An inner relay-reply is meant for another relay agent, which listens on 547, and passes
	// unchanged. Anything else goes to the client on port 546, with its DNS servers rewritten if
	// so configured.
	if (inner[0] == dhcpv6::RELAY_REPL) {
		to.sin6_port = htons(dhcpv6::server_port);
	} else if (down->always_rewrite_dns) {
		std::vector<in6_addr> dns = down->dns;
		// Without configured servers, the interface's own DNS address is announced, if it has one.
		if (dns.empty()) {
			in6_addr a;
			if (cdhcpd_get_interface_dns_addr(down, &a) == 0)
				dns.push_back(a);
		}
		if (!relay_rewrite_dns(inner, dns))
			return;
	}
	vane::log_msg(vane::severity::debug, "Sending a DHCPv6-reply on %s", down->name.c_str());
	send_to(down, to, inner);
}

// Entry point for received datagrams. The mode picks server or relay, and in relay mode the master
// flag picks the direction: masters face upstream, the others face clients.
void handle_dhcpv6(const cdhcpd_dgram &dg)
{
	cdhcpd_iface *iface = dg.iface;
	if (!iface)
		return;
	const sockaddr_in6 &src = dg.src.in6;
	std::span<const std::uint8_t> d = dg.data;
	if (iface->dhcpv6 == MODE_SERVER) {
		handle_server(iface, src, d, dg.dest);
	} else if (iface->dhcpv6 == MODE_RELAY) {
		if (iface->master)
			relay_reply_down(iface, src, d);
		else
			relay_forward(iface, src, d);
	}
}

// Deregisters before closing, so the loop does not hold a descriptor number the system may reuse.
// The value -1 means "no socket" to the senders here and makes a second call harmless.
void close_socket(cdhcpd_iface *iface)
{
	if (iface->dhcpv6_event.evloop.fd < 0)
		return;
	cdhcpd_deregister(&iface->dhcpv6_event);
	close(iface->dhcpv6_event.evloop.fd);
	iface->dhcpv6_event.evloop.fd = -1;
}

bool setsock(int fd, int level, int opt, const void *val, socklen_t len, const char *what)
{
	if (setsockopt(fd, level, opt, val, len) == 0)
		return true;
	vane::log_msg(vane::severity::err, "setsockopt(%s): %s", what, std::strerror(errno));
	return false;
}

// Opens one socket per interface, all on port 547 and told apart by SO_BINDTODEVICE. The
// interface's event is filled in only when every step has worked; on failure the descriptor is
// closed and -1 returned.
int open_socket(cdhcpd_iface *iface)
{
	int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
	if (fd < 0) {
		vane::log_msg(vane::severity::err, "socket(AF_INET6): %s", std::strerror(errno));
		return -1;
	}
	int on = 1, hops = 32, off = 0;
	struct sockaddr_in6 bind_addr {};
	bind_addr.sin6_family = AF_INET6;
	bind_addr.sin6_port = htons(dhcpv6::server_port);
	// These are set before bind so that the sockets of several interfaces can share the port.
	// IPV6_RECVPKTINFO supplies the destination address that handle_server passes on, the 32 hops
	// let a relay-forward to the site group cross routers (the default is 1), and turning loopback
	// off keeps this host's own multicasts from coming back.
	if (!setsock(fd, SOL_SOCKET, SO_BINDTODEVICE, iface->ifname.c_str(),
		     static_cast<socklen_t>(iface->ifname.size()), "SO_BINDTODEVICE") ||
	    !setsock(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on), "IPV6_V6ONLY") ||
	    !setsock(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), "SO_REUSEADDR") ||
	    !setsock(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on), "IPV6_RECVPKTINFO") ||
	    !setsock(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops), "IPV6_MULTICAST_HOPS") ||
	    !setsock(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off), "IPV6_MULTICAST_LOOP")) {
		close(fd);
		return -1;
	}
	if (bind(fd, reinterpret_cast<sockaddr *>(&bind_addr), sizeof(bind_addr)) < 0) {
		vane::log_msg(vane::severity::err, "bind(): %s", std::strerror(errno));
		close(fd);
		return -1;
	}
	struct ipv6_mreq relays = {all_dhcp_relays, static_cast<unsigned>(iface->ifindex)};
	struct ipv6_mreq servers = {all_dhcp_servers, static_cast<unsigned>(iface->ifindex)};
	if (!setsock(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &relays, sizeof(relays), "IPV6_ADD_MEMBERSHIP") ||
	    (iface->dhcpv6 == MODE_SERVER &&
	     !setsock(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &servers, sizeof(servers), "IPV6_ADD_MEMBERSHIP"))) {
		close(fd);
		return -1;
	}
	iface->dhcpv6_event.evloop.fd = fd;
	iface->dhcpv6_event.handle_dgram = handle_dhcpv6;
	iface->dhcpv6_event.handle_error = nullptr;
	iface->dhcpv6_event.recv_msgs = nullptr;
	cdhcpd_register(&iface->dhcpv6_event);
	return 0;
}

// Carries an address change into the binding module for interfaces in server mode. Relay mode
// needs no such copy, as relay_forward reads the current addresses for each message.
void netevent_cb(enum netevents event, struct netevent_handler_info *info)
{
	if (event != ADDR6_LIST_CHANGED || !info->iface || info->iface->dhcpv6 != MODE_SERVER)
		return;
	auto &ifs = dhcpv6_ia_interfaces();
	auto it = ifs.find(info->iface->name);
	if (it == ifs.end())
		return;
	auto old = convert(std::span<const ipaddr_entry>(info->addrs_old.addrs, info->addrs_old.len));
	// The new list must be in place before the module is told, which receives the old one
	// separately for comparison.
	it->second.addr6 = convert(info->iface->addr6);
	dhcpv6_ia_addr_list_changed(it->second, old);
	arm_reconf();
}

netevent_handler dhcpv6_netevent{netevent_cb};

} // namespace

// Connects the binding module to the daemon by filling its table of hooks, then starts the expiry
// timer. The module can work on bindings only once these hooks are set, so this comes before any
// interface is set up.
int dhcpv6_ia_init(void)
{
	auto &env = dhcpv6_ia_environment();
	env.now = [] { return static_cast<std::int64_t>(cdhcpd_time()); };
	env.now_ms = now_ms;
	env.wallclock = [] { return static_cast<std::int64_t>(time(nullptr)); };
	env.urandom = [](std::span<std::uint8_t> b) { cdhcpd_urandom(b.data(), b.size()); };
	env.valid_hostname = [](const std::string &n) { return cdhcpd_valid_hostname(n.c_str()); };
	env.host_by_duid = [](std::span<const std::uint8_t> d) {
		return host_view(config_find_lease_by_duid(d.data(), static_cast<uint16_t>(d.size())));
	};
	env.host_by_mac = [](const std::array<std::uint8_t, 6> &m) {
		return host_view(config_find_lease_by_mac(m.data()));
	};
	env.host_by_hostid = [](std::uint32_t id) { return host_view(config_find_lease_by_hostid(id)); };
	env.route = [](const in6_addr &p, int len, int ifindex, const in6_addr &gw, std::uint32_t metric, bool add) {
		netlink_setup_route(&p, len, ifindex, &gw, metric, add);
	};
	// The text is passed as an argument, not as the format, so a percent sign in a client's host
	// name is printed as it is.
	env.log = [](vane::severity sev, const std::string &s) { vane::log_msg(sev, "%s", s.c_str()); };
	env.send_reconf = send_reconf;
	env.statefile = request_statefile;
	statefile_timer.cb = [](evloop_timeout *) {
		std::int64_t t0 = now_us();
		write_statefile();
		// Taken after the write, so the spacing runs from its end and a slow write does not use up
		// its own pause.
		statefile_written_ms = now_ms();
		statefile_cost_us = now_us() - t0;
	};
	env.watch_manager = watch_manager;
	env.unwatch_manager = unwatch_manager;
	env.dns_addr = [](ia_iface &i) -> std::optional<in6_addr> {
		cdhcpd_iface *c = core_iface(i);
		in6_addr a;
		if (c && cdhcpd_get_interface_dns_addr(c, &a) == 0)
			return a;
		return std::nullopt;
	};
	env.resolver_domain = resolver_domain;
	expiry_timer.cb = expire;
	reconf_timer.cb = reconf_fire;
	evloop_timeout_set(&expiry_timer, 1000);
	netlink_add_netevent_handler(&dhcpv6_netevent);
	return 0;
}

int dhcpv6_init(void)
{
	return dhcpv6_ia_init();
}

// Applies the configuration to one interface, at start and again on a reload. The socket is
// reopened each time, as the mode decides which groups it joins. Outside server mode any binding
// state is torn down and dropped.
int dhcpv6_setup_interface(struct cdhcpd_iface *iface, bool enable)
{
	enable = enable && iface->dhcpv6 != MODE_DISABLED;
	close_socket(iface);
	if (enable && open_socket(iface) < 0)
		return -1;
	auto &ifs = dhcpv6_ia_interfaces();
	bool server = enable && iface->dhcpv6 == MODE_SERVER;
	if (!server) {
		auto it = ifs.find(iface->name);
		if (it != ifs.end()) {
			// The module must shut the interface down while its entry still exists; erasing it
			// destroys the bindings.
			dhcpv6_ia_setup_interface(it->second, false);
			ifs.erase(it);
		}
		return 0;
	}
	// Creates the entry on first use and otherwise finds the existing one, so bindings survive a
	// reload. Settings are copied first, then host entries, before the module sets the interface
	// up with both.
	auto &i = ifs[iface->name];
	sync_iface(i, iface);
	sync_hosts(i);
	if (dhcpv6_ia_setup_interface(i, true) < 0) {
		vane::log_msg(vane::severity::warning, "Failed to alloc border on %s", iface->name.c_str());
		close_socket(iface);
		return -1;
	}
	return 0;
}

// The module lets go of the host first, then its view is erased. Pointers that host_view returned
// for this lease are invalid afterwards.
void dhcpv6_ia_lease_removed(struct static_lease *lease)
{
	dhcpv6_ia_host_removed(lease);
	hosts.erase(lease);
}

// Adds one table per live binding of the interface to the buffer and calls after_each when that
// table is closed, so the callback sees complete entries. Skipped bindings do not trigger it.
void dhcpv6_ia_add_leases(struct tlv_buf *b, struct cdhcpd_iface *iface, const std::function<void()> &after_each)
{
	auto &ifs = dhcpv6_ia_interfaces();
	auto it = ifs.find(iface->name);
	if (it == ifs.end())
		return;
	auto &i = it->second;
	std::int64_t now = cdhcpd_time();
	for (auto &a : i.bindings) {
		// A valid_until of 0 means no expiry. A binding that ends exactly now is still listed,
		// with 0 seconds left.
		if (a.is_border() || (a.valid_until && a.valid_until < now))
			continue;
		void *t = tlvmsg_open_table(b, nullptr);
		tlvmsg_add_string(b, "duid", dhcpv6::hexlify(a.duid).c_str());
		tlvmsg_add_u32(b, "iaid", a.iaid);
		tlvmsg_add_string(b, "hostname", a.hostname.c_str());
		tlvmsg_add_bool(b, "accept-reconf", a.accept_reconf);
		tlvmsg_add_u32(b, "assigned", a.assigned);
		void *f = tlvmsg_open_array(b, "flags");
		if (a.flags & OAF_BOUND)
			tlvmsg_add_string(b, nullptr, "bound");
		if (a.flags & OAF_STATIC)
			tlvmsg_add_string(b, nullptr, "static");
		tlv_nest_end(b, f);
		void *l = tlvmsg_open_array(b, a.is_na() ? "ipv6-addr" : "ipv6-prefix");
		dhcpv6_ia_enum_addrs(
			i, a, now, [&](const in6_addr &ad, int plen, std::uint32_t pref, std::uint32_t valid) {
				char buf[INET6_ADDRSTRLEN];
				inet_ntop(AF_INET6, &ad, buf, sizeof(buf));
				void *e = tlvmsg_open_table(b, nullptr);
				tlvmsg_add_string(b, "address", buf);
				tlvmsg_add_u32(b, "preferred-lifetime", pref);
				tlvmsg_add_u32(b, "valid-lifetime", valid);
				// A full address needs no length; a delegated /56 is reported with 56.
				if (plen != 128)
					tlvmsg_add_u32(b, "prefix-length", static_cast<std::uint32_t>(plen));
				tlv_nest_end(b, e);
			});
		tlv_nest_end(b, l);
		// Remaining seconds: with now at 1000, a valid_until of 4600 gives 3600. The check at the
		// top of the loop keeps the difference from going negative, and no expiry is shown as
		// 0xffffffff, DHCPv6's infinite lifetime.
		tlvmsg_add_u32(b, "valid",
			       a.valid_until ? static_cast<std::uint32_t>(a.valid_until - now) : 0xffffffffu);
		tlv_nest_end(b, t);
		after_each();
	}
}
