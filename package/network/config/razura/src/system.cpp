// Devices, addresses and routes in the kernel, over one rtnetlink socket.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <memory>

#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/bridge.h>
#include <netlink/route/route.h>

#include "razura.h"

namespace razura::system {

namespace {

// Requests and notifications use separate sockets, so an unsolicited link message cannot turn up
// between a request on sock and its reply. init() opens sock, events_open() opens events and sets
// event_cb, and done() closes both. A null pointer means "not open"; get_link(), events_read() and
// done() test for it.
nl_sock *sock;
nl_sock *events;
link_event_cb event_cb;

// Called by nl_msg_parse() with the link object built from one message. arg points at the removed
// flag on event_msg()'s stack, which is valid because the call happens before nl_msg_parse()
// returns.
void event_obj(nl_object *o, void *arg)
{
	auto *l = reinterpret_cast<rtnl_link *>(o);
	const char *name = rtnl_link_get_name(l);
	// A link without a name, or an event with no callback set, is dropped.
	if (!name || !event_cb)
		return;
	link_event ev;
	ev.dev = name;
	ev.removed = *static_cast<bool *>(arg);
	ev.carrier = rtnl_link_get_carrier(l) != 0;
	ev.ifindex = rtnl_link_get_ifindex(l);
	ev.master = rtnl_link_get_master(l);
	event_cb(ev);
}

int event_msg(nl_msg *msg, void *)
{
	nlmsghdr *h = nlmsg_hdr(msg);
	auto type = h->nlmsg_type;
	// NL_OK makes libnl carry on with the next message, so unrelated types are passed over without
	// ending the read.
	if (type != RTM_NEWLINK && type != RTM_DELLINK)
		return NL_OK;
	// Bridges also report their ports' state as AF_BRIDGE link messages;
	// only the devices' own messages say a device came or went.
	if (!nlmsg_valid_hdr(h, sizeof(ifinfomsg)) ||
	    static_cast<const ifinfomsg *>(nlmsg_data(h))->ifi_family != AF_UNSPEC)
		return NL_OK;
	{
		bool removed = type == RTM_DELLINK;
		nl_msg_parse(msg, event_obj, &removed);
	}
	return NL_OK;
}

// These deleters drop one reference each: libnl objects are reference counted, and the smart
// pointer gives back the reference it was handed on every return path.
struct link_free {
	void operator()(rtnl_link *l) const { rtnl_link_put(l); }
};
struct addr_free {
	void operator()(rtnl_addr *a) const { rtnl_addr_put(a); }
};
struct route_free {
	void operator()(rtnl_route *r) const { rtnl_route_put(r); }
};
struct nladdr_free {
	void operator()(nl_addr *a) const { nl_addr_put(a); }
};
struct cache_free {
	void operator()(nl_cache *c) const { nl_cache_free(c); }
};
using link_ptr = std::unique_ptr<rtnl_link, link_free>;
using nladdr_ptr = std::unique_ptr<nl_addr, nladdr_free>;

// Asks the kernel afresh on each call; index 0 makes it look the link up by name. Null covers a
// closed socket, an unknown device and any netlink error alike, so callers cannot tell these
// apart.
link_ptr get_link(const std::string &dev)
{
	rtnl_link *l = nullptr;
	if (!sock || rtnl_link_get_kernel(sock, 0, dev.c_str(), &l) < 0)
		return nullptr;
	return link_ptr(l);
}

// Returns null when the text does not parse for this family. The prefix length comes from mask,
// which replaces whatever length parsing gave; the range of mask is not checked here.
nladdr_ptr make_addr(int family, const std::string &text, int mask)
{
	nl_addr *a = nullptr;
	if (nl_addr_parse(text.c_str(), family, &a) < 0)
		return nullptr;
	nl_addr_set_prefixlen(a, mask);
	return nladdr_ptr(a);
}

std::string nlerr(int r)
{
	return nl_geterror(r);
}

// Shared by route_add() and route_del(), so a deletion describes the route with the same table,
// metric, scope and next hop as the addition did. Null means the target did not parse or an
// allocation failed.
std::unique_ptr<rtnl_route, route_free> make_route(int ifidx, const route_entry &r)
{
	std::unique_ptr<rtnl_route, route_free> rt(rtnl_route_alloc());
	auto dst = make_addr(r.family, r.target, r.mask);
	if (!rt || !dst)
		return nullptr;
	rtnl_route_set_family(rt.get(), static_cast<std::uint8_t>(r.family));
	rtnl_route_set_dst(rt.get(), dst.get());
	// Table 0 stands for "not given" and becomes the main table.
	rtnl_route_set_table(rt.get(), r.table ? r.table : RT_TABLE_MAIN);
	rtnl_route_set_priority(rt.get(), static_cast<std::uint32_t>(r.metric));
	rtnl_route_set_protocol(rt.get(), RTPROT_STATIC);
	// An IPv4 route without a gateway reaches hosts on the link itself, hence link scope. With a
	// gateway, and for IPv6, the scope is universe.
	rtnl_route_set_scope(rt.get(), r.nexthop.empty() && r.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
	rtnl_route_set_type(rt.get(), r.unreachable ? RTN_UNREACHABLE : RTN_UNICAST);
	// This restricts the route to packets coming from a source prefix. It does not choose the
	// address that local packets are sent from.
	if (!r.source.empty()) {
		ip_addr src;
		if (parse_prefix(r.family, r.source, src)) {
			auto s = make_addr(r.family, src.address, src.mask);
			if (s)
				rtnl_route_set_src(rt.get(), s.get());
		}
	}
	if (r.unreachable)
		return rt; // no next hop and no device: the kernel answers "unreachable"
	rtnl_nexthop *nh = rtnl_route_nh_alloc();
	if (!nh)
		return nullptr;
	// The output device belongs to the next hop, so it is set even when there is no gateway.
	rtnl_route_nh_set_ifindex(nh, ifidx);
	if (!r.nexthop.empty()) {
		// A gateway is a single host, so it gets the full length of its family: 32 or 128 bits.
		auto gw = make_addr(r.family, r.nexthop, r.family == AF_INET ? 32 : 128);
		if (gw)
			rtnl_route_nh_set_gateway(nh, gw.get());
	}
	// The route owns nh from here on and frees it along with itself.
	rtnl_route_add_nexthop(rt.get(), nh);
	return rt;
}

} // namespace

// Has to succeed before the other functions can reach the kernel.
bool init()
{
	sock = nl_socket_alloc();
	if (!sock)
		return false;
	if (nl_connect(sock, NETLINK_ROUTE) < 0) {
		// Resetting the pointer keeps get_link() and done() from using the freed socket.
		nl_socket_free(sock);
		sock = nullptr;
		return false;
	}
	return true;
}

// Returns a descriptor for the caller to poll, or -1. When it becomes readable, events_read() has
// to be called, which runs event_msg() and through it the callback.
int events_open(link_event_cb cb)
{
	event_cb = cb;
	events = nl_socket_alloc();
	if (!events)
		return -1;
	// Notifications answer no request, so their sequence numbers would fail libnl's check.
	nl_socket_disable_seq_check(events);
	nl_socket_modify_cb(events, NL_CB_VALID, NL_CB_CUSTOM, event_msg, nullptr);
	// Non-blocking mode lets events_read() return at once when nothing is queued.
	if (nl_connect(events, NETLINK_ROUTE) < 0 || nl_socket_add_membership(events, RTNLGRP_LINK) < 0 ||
	    nl_socket_set_nonblocking(events) < 0) {
		nl_socket_free(events);
		events = nullptr;
		return -1;
	}
	// A burst of link changes must not be lost to a small buffer.
	nl_socket_set_buffer_size(events, 262144, 0);
	return nl_socket_get_fd(events);
}

void events_read()
{
	if (events)
		nl_recvmsgs_default(events);
}

// Clearing both pointers makes a second call harmless and lets init() run again.
void done()
{
	if (events)
		nl_socket_free(events);
	events = nullptr;
	if (sock)
		nl_socket_free(sock);
	sock = nullptr;
}

// Returns 0 when the lookup fails; the kernel numbers devices from 1, so 0 cannot be a real index.
int ifindex(const std::string &dev)
{
	auto l = get_link(dev);
	return l ? rtnl_link_get_ifindex(l.get()) : 0;
}

// An existing bridge of this name counts as success, so the call can be repeated. A device of
// another type is left alone and reported.
bool bridge_create(const std::string &name, std::string &err)
{
	if (auto l = get_link(name)) {
		const char *t = rtnl_link_get_type(l.get());
		// The type can be null, since plain hardware devices carry no link kind.
		if (t && std::string_view(t) == "bridge")
			return true;
		err = "device '" + name + "' exists and is not a bridge";
		return false;
	}
	int r = rtnl_link_bridge_add(sock, name.c_str());
	if (r < 0) {
		err = "cannot create bridge '" + name + "': " + nlerr(r);
		return false;
	}
	return true;
}

bool device_delete(const std::string &name)
{
	auto l = get_link(name);
	return l && rtnl_link_delete(sock, l.get()) >= 0;
}

bool bridge_add_port(const std::string &bridge, const std::string &port, std::string &err)
{
	int b = ifindex(bridge), p = ifindex(port);
	if (!p) {
		err = "device '" + port + "' not found";
		return false;
	}
	auto pl = get_link(port);
	// A port already in this bridge needs no request.
	if (pl && rtnl_link_get_master(pl.get()) == b)
		return true;
	int r = rtnl_link_enslave_ifindex(sock, b, p);
	if (r < 0) {
		err = "cannot add '" + port + "' to bridge '" + bridge + "': " + nlerr(r);
		return false;
	}
	return true;
}

bool link_set_up(const std::string &dev, bool up, std::string &err)
{
	auto old = get_link(dev);
	if (!old) {
		err = "device '" + dev + "' not found";
		return false;
	}
	// The change object holds just the IFF_UP bit; the device's other flags stay as they are.
	link_ptr change(rtnl_link_alloc());
	if (up)
		rtnl_link_set_flags(change.get(), IFF_UP);
	else
		rtnl_link_unset_flags(change.get(), IFF_UP);
	int r = rtnl_link_change(sock, old.get(), change.get(), 0);
	if (r < 0) {
		err = "cannot set '" + dev + "' " + (up ? "up" : "down") + ": " + nlerr(r);
		return false;
	}
	return true;
}

// Adds the address or refreshes one that is already there. err is filled in whenever the result is
// false.
bool addr_add(const std::string &dev, const ip_addr &a, std::string &err)
{
	int idx = ifindex(dev);
	if (!idx) {
		err = "device '" + dev + "' not found";
		return false;
	}
	std::unique_ptr<rtnl_addr, addr_free> ad(rtnl_addr_alloc());
	auto local = make_addr(a.family, a.address, a.mask);
	if (!ad || !local) {
		err = "invalid address " + a.address;
		return false;
	}
	rtnl_addr_set_ifindex(ad.get(), idx);
	rtnl_addr_set_family(ad.get(), a.family);
	rtnl_addr_set_local(ad.get(), local.get());
	rtnl_addr_set_prefixlen(ad.get(), a.mask);
	// A /31 or /32 has no broadcast address. For a /24, host is 0xffffffff >> 24 = 0xff, so the
	// last octet becomes 255; for a /8 it is 0xffffff and the last three do.
	if (a.family == AF_INET && a.mask < 31) {
		in_addr in;
		inet_pton(AF_INET, a.address.c_str(), &in);
		std::uint32_t host = a.mask ? (0xffffffffu >> a.mask) : 0xffffffffu;
		// The OR works on host byte order, hence the conversion there and back.
		in.s_addr = htonl(ntohl(in.s_addr) | host);
		char txt[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &in, txt, sizeof(txt));
		if (auto bc = make_addr(AF_INET, txt, 32))
			rtnl_addr_set_broadcast(ad.get(), bc.get());
	}
	// Skips duplicate address detection, so the address is usable at once instead of staying
	// tentative.
	if (a.family == AF_INET6)
		rtnl_addr_set_flags(ad.get(), IFA_F_NODAD);
	// 0xffffffff means "forever", which the kernel assumes when no lifetimes are sent. preferred
	// is therefore used just for addresses with a finite valid time.
	if (a.valid != 0xffffffffu) {
		rtnl_addr_set_valid_lifetime(ad.get(), a.valid);
		rtnl_addr_set_preferred_lifetime(ad.get(), a.preferred);
	}
	// NLM_F_REPLACE updates an address that is already present, for example with new lifetimes. An
	// "exists" answer still counts as success.
	int r = rtnl_addr_add(sock, ad.get(), NLM_F_REPLACE);
	if (r < 0 && r != -NLE_EXIST) {
		err = "cannot add address " + a.address + "/" + std::to_string(a.mask) + " to '" + dev +
		      "': " + nlerr(r);
		return false;
	}
	return true;
}

// Index, family, address and prefix length together pick the address, so mask must be the one it
// was added with.
bool addr_del(const std::string &dev, const ip_addr &a)
{
	int idx = ifindex(dev);
	std::unique_ptr<rtnl_addr, addr_free> ad(rtnl_addr_alloc());
	auto local = make_addr(a.family, a.address, a.mask);
	if (!idx || !ad || !local)
		return false;
	rtnl_addr_set_ifindex(ad.get(), idx);
	rtnl_addr_set_family(ad.get(), a.family);
	rtnl_addr_set_local(ad.get(), local.get());
	rtnl_addr_set_prefixlen(ad.get(), a.mask);
	return rtnl_addr_delete(sock, ad.get(), 0) >= 0;
}

bool route_add(const std::string &dev, const route_entry &r, std::string &err)
{
	int idx = ifindex(dev);
	if (!idx) {
		err = "device '" + dev + "' not found";
		return false;
	}
	auto rt = make_route(idx, r);
	if (!rt) {
		err = "invalid route " + r.target;
		return false;
	}
	// Create plus replace: a matching route is overwritten instead of causing an error.
	int ret = rtnl_route_add(sock, rt.get(), NLM_F_CREATE | NLM_F_REPLACE);
	if (ret < 0) {
		// NLE_FAILURE is libnl's catch-all code and says little to a user; for a route with a
		// gateway it is reported as an unreachable gateway.
		err = "cannot add route " + r.target + "/" + std::to_string(r.mask) +
		      (r.nexthop.empty() ? "" : " via " + r.nexthop) + " on '" + dev +
		      "': " + (ret == -NLE_FAILURE && !r.nexthop.empty() ? "gateway not reachable" : nlerr(ret));
		return false;
	}
	return true;
}

bool route_del(const std::string &dev, const route_entry &r)
{
	int idx = ifindex(dev);
	if (!idx)
		return false;
	auto rt = make_route(idx, r);
	return rt && rtnl_route_delete(sock, rt.get(), 0) >= 0;
}

// An unknown device gives a default-constructed link_info, since exists is set after the lookup
// has succeeded.
link_info link_get(const std::string &dev)
{
	link_info li;
	auto l = get_link(dev);
	if (!l)
		return li;
	li.exists = true;
	unsigned int flags = rtnl_link_get_flags(l.get());
	li.up = flags & IFF_UP;
	li.carrier = rtnl_link_get_carrier(l.get());
	li.master = rtnl_link_get_master(l.get());
	li.mtu = static_cast<int>(rtnl_link_get_mtu(l.get()));
	const char *t = rtnl_link_get_type(l.get());
	li.type = t ? t : "Network device";
	// The address still belongs to the link object, so it is not released here.
	if (nl_addr *mac = rtnl_link_get_addr(l.get())) {
		char buf[64];
		nl_addr2str(mac, buf, sizeof(buf));
		li.macaddr = buf;
	}
	li.rx_bytes = rtnl_link_get_stat(l.get(), RTNL_LINK_RX_BYTES);
	li.tx_bytes = rtnl_link_get_stat(l.get(), RTNL_LINK_TX_BYTES);
	li.rx_packets = rtnl_link_get_stat(l.get(), RTNL_LINK_RX_PACKETS);
	li.tx_packets = rtnl_link_get_stat(l.get(), RTNL_LINK_TX_PACKETS);
	if (li.type == "bridge") {
		// A bridge does not list its ports, so all links are fetched and those whose master is
		// this bridge's index are picked out.
		nl_cache *c = nullptr;
		if (rtnl_link_alloc_cache(sock, AF_UNSPEC, &c) >= 0) {
			// The cache owns the objects the loop walks over; they go away with it, so names have
			// to be taken inside this block.
			std::unique_ptr<nl_cache, cache_free> cache(c);
			int idx = rtnl_link_get_ifindex(l.get());
			for (nl_object *o = nl_cache_get_first(c); o; o = nl_cache_get_next(o)) {
				auto *m = reinterpret_cast<rtnl_link *>(o);
				if (rtnl_link_get_master(m) == idx)
					li.bridge_members.emplace_back(rtnl_link_get_name(m));
			}
		}
	}
	return li;
}

} // namespace razura::system
