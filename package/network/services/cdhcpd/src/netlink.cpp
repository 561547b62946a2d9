// The kernel's route netlink: address, route, link and neighbour events on
// one socket, synchronous requests (address dumps, proxy neighbours, routes)
// on another.
#include "cdhcpd.h"
#include <libvane/log.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Requests and events have separate sockets, so a synchronous request made inside an event handler
// does not read queued events while it waits for its own reply.
struct nl_sock *rtnl_socket; // requests
struct nl_sock *rtnl_event_sock;
struct nl_cb *event_cb;
cdhcpd_event rtnl_event{{nullptr, -1, false, false, false, 0}, nullptr, nullptr, nullptr};
int event_bufsize = 133120;
// Grows with IPv6 route events and overflows, so a caller holding an earlier value can tell that
// routes may have changed.
long route_generation = 0;
bool events_stopped = false;
std::vector<netevent_handler *> handlers; // called first to last

void call_netevent_handler_list(enum netevents event, netevent_handler_info *info)
{
	// The list is walked in place, so a callback must not add a handler: the insertion would
	// invalidate this iteration.
	for (auto *h : handlers)
		h->cb(event, info);
}

// Copies exactly `len` bytes of an attribute's payload; false when it is shorter.
bool nla_copy(const struct nlattr *a, void *dst, size_t len)
{
	// A null attribute counts as missing; a longer payload is accepted and cut to `len`.
	if (!a || static_cast<size_t>(nla_len(a)) < len)
		return false;
	std::memcpy(dst, nla_data(a), len);
	return true;
}

bool is_ll_or_mcast(const struct in6_addr &a)
{
	return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a);
}

// Every interface that has the index, as names: handlers may close records.
std::vector<std::string> ifaces_with_index(int ifindex)
{
	std::vector<std::string> names;
	for (auto &[name, iface] : interfaces)
		if (iface->ifindex == ifindex)
			names.push_back(name);
	return names;
}

// Finds a record again by name, since a callback may have removed it. A negative index skips the
// index test; otherwise a record whose index has changed meanwhile counts as gone.
cdhcpd_iface *lookup(const std::string &name, int ifindex)
{
	auto it = interfaces.find(name);
	if (it == interfaces.end() || (ifindex >= 0 && it->second->ifindex != ifindex))
		return nullptr;
	return it->second.get();
}

void handle_link(struct nlmsghdr *hdr)
{
	struct nlattr *tb[IFLA_MAX + 1];
	auto *ifi = static_cast<struct ifinfomsg *>(nlmsg_data(hdr));
	if (hdr->nlmsg_type != RTM_NEWLINK || nlmsg_parse(hdr, sizeof(*ifi), tb, IFLA_MAX, nullptr) < 0)
		return;
	if (ifi->ifi_family != AF_UNSPEC || !tb[IFLA_IFNAME])
		return;
	// One byte more than is ever copied, and zero-filled, so the name is terminated even if the
	// payload fills IF_NAMESIZE.
	char name[IF_NAMESIZE + 1] = {};
	std::memcpy(name, nla_data(tb[IFLA_IFNAME]),
		    std::min<size_t>(static_cast<size_t>(nla_len(tb[IFLA_IFNAME])), IF_NAMESIZE));
	std::vector<std::string> names;
	// Only records with a different index are collected, so further link messages about an
	// unchanged interface raise no event.
	for (auto &[n, iface] : interfaces)
		if (iface->ifname == name && iface->ifindex != ifi->ifi_index)
			names.push_back(n);
	for (auto &n : names) {
		cdhcpd_iface *iface = lookup(n, -1);
		if (!iface)
			continue;
		iface->ifindex = ifi->ifi_index;
		netevent_handler_info info{};
		info.iface = iface;
		call_netevent_handler_list(IFINDEX_CHANGED, &info);
	}
}

void handle_route(struct nlmsghdr *hdr)
{
	struct nlattr *tb[RTA_MAX + 1];
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(hdr));
	if (nlmsg_parse(hdr, sizeof(*rtm), tb, RTA_MAX, nullptr) < 0 || rtm->rtm_family != AF_INET6)
		return;
	// Counted before the interfaces are matched, so a route on an interface we do not manage moves
	// the generation too.
	++route_generation;
	netevent_handler_info info{};
	info.rt.dst_len = rtm->rtm_dst_len;
	// Both copies may fail without harm: a default route has no RTA_DST and an on-link route no
	// gateway, and the field then keeps its initial value.
	nla_copy(tb[RTA_DST], &info.rt.dst.in6, sizeof(info.rt.dst.in6));
	nla_copy(tb[RTA_GATEWAY], &info.rt.gateway.in6, sizeof(info.rt.gateway.in6));
	uint32_t oif = 0;
	// A route without an outgoing interface is reported to every interface, and lookup then gets
	// -1 so that no index is compared.
	bool has_oif = nla_copy(tb[RTA_OIF], &oif, sizeof(oif));
	netevents ev = hdr->nlmsg_type == RTM_NEWROUTE ? ROUTE6_ADDED : ROUTE6_REMOVED;
	std::vector<std::string> names;
	for (auto &[n, iface] : interfaces)
		if (!has_oif || iface->ifindex == static_cast<int>(oif))
			names.push_back(n);
	for (auto &n : names) {
		cdhcpd_iface *iface = lookup(n, has_oif ? static_cast<int>(oif) : -1);
		if (!iface)
			continue;
		info.iface = iface;
		call_netevent_handler_list(ev, &info);
	}
}

// Works in two stages. Handlers first get the single address event while the interface still holds
// its old list; then a fresh dump replaces the list, and a list event follows if the two differ.
void handle_addr(struct nlmsghdr *hdr)
{
	struct nlattr *tb[IFA_MAX + 1];
	auto *ifa = static_cast<struct ifaddrmsg *>(nlmsg_data(hdr));
	if (nlmsg_parse(hdr, sizeof(*ifa), tb, IFA_MAX, nullptr) < 0)
		return;
	bool v6 = ifa->ifa_family == AF_INET6;
	if (!v6 && ifa->ifa_family != AF_INET)
		return;
	bool add = hdr->nlmsg_type == RTM_NEWADDR;
	netevent_handler_info info{};
	char buf[INET6_ADDRSTRLEN];
	if (v6) {
		// A link-local or multicast address ends here, with neither an event nor a refresh of the
		// list.
		if (!nla_copy(tb[IFA_ADDRESS], &info.addr.in6, sizeof(info.addr.in6)) || is_ll_or_mcast(info.addr.in6))
			return;
		inet_ntop(AF_INET6, &info.addr.in6, buf, sizeof(buf));
	} else {
		// IFA_LOCAL is our own address; on a point-to-point link IFA_ADDRESS would be the peer's.
		if (!nla_copy(tb[IFA_LOCAL], &info.addr.in, sizeof(info.addr.in)))
			return;
		inet_ntop(AF_INET, &info.addr.in, buf, sizeof(buf));
	}
	int ifindex = static_cast<int>(ifa->ifa_index);
	auto names = ifaces_with_index(ifindex);
	if (names.empty())
		return;
	for (auto &n : names) {
		cdhcpd_iface *iface = lookup(n, ifindex);
		if (!iface)
			continue;
		vane::log_msg(vane::severity::debug, "Netlink %s %s on %s", add ? "newaddr" : "deladdr", buf,
			      iface->name.c_str());
		info.iface = iface;
		call_netevent_handler_list(
			v6 ? (add ? ADDR6_ADDED : ADDR6_REMOVED) : (add ? ADDR4_ADDED : ADDR4_REMOVED), &info);
	}

	std::vector<ipaddr_entry> fresh;
	if (netlink_get_interface_addrs(ifindex, v6, fresh) < 0)
		return;
	uint32_t now = cdhcpd_time();
	// The names are collected again because the handlers called above may have closed or
	// renumbered interfaces.
	for (auto &n : ifaces_with_index(ifindex)) {
		cdhcpd_iface *iface = lookup(n, ifindex);
		if (!iface)
			continue;
		// `old` owns the previous entries while handlers read them through addrs_old, and the
		// interface already holds the new ones. The pointers end with this iteration, so a handler
		// must copy what it wants to keep.
		std::vector<ipaddr_entry> old = std::move(v6 ? iface->addr6 : iface->addr4);
		(v6 ? iface->addr6 : iface->addr4) = fresh;
		if (netlink_addrs_changed(old, fresh, v6, now)) {
			netevent_handler_info li{};
			li.iface = iface;
			li.addrs_old.addrs = old.data();
			li.addrs_old.len = old.size();
			call_netevent_handler_list(v6 ? ADDR6_LIST_CHANGED : ADDR4_LIST_CHANGED, &li);
		}
	}
}

void handle_neigh(struct nlmsghdr *hdr)
{
	struct nlattr *tb[NDA_MAX + 1];
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(hdr));
	if (nlmsg_parse(hdr, sizeof(*ndm), tb, NDA_MAX, nullptr) < 0 || ndm->ndm_family != AF_INET6)
		return;
	netevent_handler_info info{};
	if (!nla_copy(tb[NDA_DST], &info.neigh.dst.in6, sizeof(info.neigh.dst.in6)) ||
	    is_ll_or_mcast(info.neigh.dst.in6))
		return;
	// State and flags are passed on unjudged; the handler has to tell proxy entries from real
	// neighbours and usable states from failed ones.
	info.neigh.state = ndm->ndm_state;
	info.neigh.flags = ndm->ndm_flags;
	bool add = hdr->nlmsg_type == RTM_NEWNEIGH;
	char buf[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &info.neigh.dst.in6, buf, sizeof(buf));
	for (auto &n : ifaces_with_index(ndm->ndm_ifindex)) {
		cdhcpd_iface *iface = lookup(n, ndm->ndm_ifindex);
		if (!iface)
			continue;
		vane::log_msg(vane::severity::debug, "Netlink %s %s on %s", add ? "newneigh" : "delneigh", buf,
			      iface->name.c_str());
		info.iface = iface;
		call_netevent_handler_list(add ? NEIGH6_ADDED : NEIGH6_REMOVED, &info);
	}
}

// Sees multicast notifications as well as the replies to dumps sent by send_dump_on_events, which
// is why a dump looks to the handlers like a series of additions.
int cb_rtnl_valid(struct nl_msg *msg, void *)
{
	struct nlmsghdr *hdr = nlmsg_hdr(msg);
	switch (hdr->nlmsg_type) {
	case RTM_NEWLINK:
		handle_link(hdr);
		break;
	case RTM_NEWROUTE:
	case RTM_DELROUTE:
		handle_route(hdr);
		break;
	case RTM_NEWADDR:
	case RTM_DELADDR:
		handle_addr(hdr);
		break;
	case RTM_NEWNEIGH:
	case RTM_DELNEIGH:
		handle_neigh(hdr);
		break;
	default:
		break;
	}
	return NL_OK;
}

void stop_events()
{
	// With the flag set, netlink_route_generation returns -1, so a frozen counter is not mistaken
	// for unchanged routes. Nothing here starts the events again.
	events_stopped = true;
	cdhcpd_deregister(&rtnl_event);
}

// Overflow: the kernel dropped events. A bigger buffer and a fresh address
// dump put the address lists right again.
void handle_overflow()
{
	++route_generation; // route events may be among the lost ones
	// Each overflow doubles the size, from 133120 to 266240 and so on; events stop once the size
	// can no longer be set.
	event_bufsize *= 2;
	if (nl_socket_set_buffer_size(rtnl_event_sock, event_bufsize, 0) < 0) {
		stop_events();
		return;
	}
	netlink_dump_addr_table(true);
}

// Reads until the socket is drained, which relies on the non-blocking mode set in netlink_init; a
// blocking socket would hold up the whole loop here.
void handle_rtnl_event(struct cdhcpd_event *)
{
	for (;;) {
		int ret = nl_recvmsgs_report(rtnl_event_sock, event_cb);
		if (ret > 0)
			continue;
		if (ret == 0 || ret == -NLE_AGAIN)
			return;
		// libnl turns ENOBUFS, the kernel's sign of a full receive buffer, into NLE_NOMEM. Reading
		// goes on afterwards because messages may still be queued.
		if (ret == -NLE_NOMEM) {
			handle_overflow();
			continue;
		}
		// Anything else (a bad message is skipped by libnl itself) leaves
		// the socket unusable.
		if (ret == -NLE_MSG_TRUNC || ret == -NLE_MSG_OVERFLOW)
			continue;
		stop_events();
		return;
	}
}

// The same overflow can show up as a pending socket error instead of a failed read, so both ways
// lead to handle_overflow.
void handle_rtnl_error(struct cdhcpd_event *, int error)
{
	if (error == ENOBUFS)
		handle_overflow();
	else if (error != 0)
		stop_events();
}

// Synchronous dump on the request socket; `each` sees every message.
struct dump_ctx {
	bool done = false;
	int error = 0;
	void (*each)(struct nlmsghdr *, void *) = nullptr;
	void *arg = nullptr;
};

int dump_valid(struct nl_msg *msg, void *arg)
{
	auto *d = static_cast<dump_ctx *>(arg);
	d->each(nlmsg_hdr(msg), d->arg);
	return NL_OK;
}

int dump_finish(struct nl_msg *, void *arg)
{
	static_cast<dump_ctx *>(arg)->done = true;
	return NL_STOP;
}

int dump_error(struct sockaddr_nl *, struct nlmsgerr *err, void *arg)
{
	auto *d = static_cast<dump_ctx *>(arg);
	// An error reply ends the dump without a finish message, so `done` must be set here too or
	// run_dump would go on waiting.
	d->error = err->error;
	d->done = true;
	return NL_STOP;
}

// Frees `msg` on every path, so callers must not use it again. Blocks until the finish or error
// message arrives and returns 0, or -1 if sending, receiving or the kernel fails. `each` may have
// run before a failure, so partial results must be discarded by the caller.
int run_dump(struct nl_msg *msg, void (*each)(struct nlmsghdr *, void *), void *arg)
{
	dump_ctx d;
	d.each = each;
	d.arg = arg;
	struct nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
	if (!cb) {
		nlmsg_free(msg);
		return -1;
	}
	nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, dump_valid, &d);
	nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, dump_finish, &d);
	nl_cb_err(cb, NL_CB_CUSTOM, dump_error, &d);
	int ret = nl_send_auto(rtnl_socket, msg);
	nlmsg_free(msg);
	while (ret >= 0 && !d.done)
		ret = nl_recvmsgs(rtnl_socket, cb);
	nl_cb_put(cb);
	if (ret < 0 || d.error)
		return -1;
	return 0;
}

struct addr_dump {
	int ifindex;
	bool v6;
	std::vector<ipaddr_entry> *list;
};

void addr_each(struct nlmsghdr *hdr, void *arg)
{
	auto *a = static_cast<addr_dump *>(arg);
	if (hdr->nlmsg_type != RTM_NEWADDR)
		return;
	struct nlattr *tb[IFA_MAX + 1];
	auto *ifa = static_cast<struct ifaddrmsg *>(nlmsg_data(hdr));
	if (nlmsg_parse(hdr, sizeof(*ifa), tb, IFA_MAX, nullptr) < 0)
		return;
	// Filtering is done per message, whatever the kernel was asked for. The scope test drops
	// link-local and host addresses, and index 0 stands for all interfaces.
	if (ifa->ifa_family != (a->v6 ? AF_INET6 : AF_INET) || ifa->ifa_scope != RT_SCOPE_UNIVERSE ||
	    (a->ifindex && ifa->ifa_index != static_cast<unsigned>(a->ifindex)))
		return;
	ipaddr_entry e{};
	e.prefix = ifa->ifa_prefixlen;
	if (a->v6) {
		if (!nla_copy(tb[IFA_ADDRESS], &e.addr.in6, sizeof(e.addr.in6)))
			return;
	} else {
		if (!nla_copy(tb[IFA_LOCAL], &e.addr.in, sizeof(e.addr.in)))
			return;
		nla_copy(tb[IFA_BROADCAST], &e.broadcast, sizeof(e.broadcast));
	}
	struct ifa_cacheinfo ci {};
	// These are seconds remaining, not points in time; netlink_finish_addrs converts them.
	if (nla_copy(tb[IFA_CACHEINFO], &ci, sizeof(ci))) {
		e.preferred = ci.ifa_prefered;
		e.valid = ci.ifa_valid;
	}
	// The header field has only 8 bits; IFA_FLAGS, when present, carries all 32 and replaces it.
	uint32_t flags = ifa->ifa_flags;
	nla_copy(tb[IFA_FLAGS], &flags, sizeof(flags));
	// A zero lifetime sorts a deprecated address behind the preferred ones and later makes it
	// compare as not preferred.
	if (flags & IFA_F_DEPRECATED)
		e.preferred = 0;
	a->list->push_back(e);
}

// Only sends the request. The replies come in on the event socket and are handled by
// cb_rtnl_valid, so nothing has been updated yet when this returns, and a failed send is not
// reported.
void send_dump_on_events(int type, int family, bool proxy)
{
	struct nl_msg *msg = nlmsg_alloc_simple(type, NLM_F_REQUEST | NLM_F_DUMP);
	if (!msg)
		return;
	if (type == RTM_GETNEIGH) {
		struct ndmsg ndm {};
		ndm.ndm_family = static_cast<uint8_t>(family);
		ndm.ndm_flags = proxy ? NTF_PROXY : 0;
		nlmsg_append(msg, &ndm, sizeof(ndm), 0);
	} else {
		struct ifaddrmsg ifa {};
		ifa.ifa_family = static_cast<uint8_t>(family);
		nlmsg_append(msg, &ifa, sizeof(ifa), 0);
	}
	nl_send_auto(rtnl_event_sock, msg);
	nlmsg_free(msg);
}

// Frees `msg` in any case. Returns 0 once the kernel confirms the change, or a negative libnl
// code, for instance when the entry to delete does not exist.
int send_and_ack(struct nl_msg *msg)
{
	int ret = nl_send_auto(rtnl_socket, msg);
	nlmsg_free(msg);
	if (ret < 0)
		return ret;
	return nl_wait_for_ack(rtnl_socket);
}

} // namespace

int netlink_init(void)
{
	rtnl_socket = nl_socket_alloc();
	if (!rtnl_socket || nl_connect(rtnl_socket, NETLINK_ROUTE) < 0) {
		vane::log_msg(vane::severity::err, "Unable to open nl socket: %s", std::strerror(errno));
		return -1;
	}
	rtnl_event_sock = nl_socket_alloc();
	event_cb = nl_cb_alloc(NL_CB_DEFAULT);
	// The order of the tests matters: nl_connect creates the descriptor that the buffer size, the
	// groups and the non-blocking mode are set on. The 0 ends the list of groups.
	if (!rtnl_event_sock || !event_cb || nl_connect(rtnl_event_sock, NETLINK_ROUTE) < 0 ||
	    nl_socket_set_buffer_size(rtnl_event_sock, event_bufsize, 0) < 0 ||
	    nl_socket_add_memberships(rtnl_event_sock, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV6_ROUTE,
				      RTNLGRP_NEIGH, RTNLGRP_LINK, 0) < 0 ||
	    nl_socket_set_nonblocking(rtnl_event_sock) < 0) {
		vane::log_msg(vane::severity::err, "Unable to open nl event socket: %s", std::strerror(errno));
		return -1;
	}
	// Notifications do not carry the sequence numbers of our requests, so the usual check would
	// reject them. event_cb is separate from the socket's own callbacks and therefore needs its
	// own check that accepts everything.
	nl_socket_disable_seq_check(rtnl_event_sock);
	nl_cb_set(event_cb, NL_CB_VALID, NL_CB_CUSTOM, cb_rtnl_valid, nullptr);
	nl_cb_set(
		event_cb, NL_CB_SEQ_CHECK, NL_CB_CUSTOM,
		[](struct nl_msg *, void *) { return static_cast<int>(NL_OK); }, nullptr);

	rtnl_event.evloop.fd = nl_socket_get_fd(rtnl_event_sock);
	rtnl_event.handle_dgram = nullptr;
	rtnl_event.handle_error = handle_rtnl_error;
	rtnl_event.recv_msgs = handle_rtnl_event;
	if (cdhcpd_register(&rtnl_event) < 0) {
		vane::log_msg(vane::severity::err, "Unable to open nl event socket: %s", std::strerror(errno));
		return -1;
	}
	return 0;
}

int netlink_add_netevent_handler(struct netevent_handler *hdlr)
{
	if (!hdlr || !hdlr->cb)
		return -1;
	// The newest handler runs first.
	handlers.insert(handlers.begin(), hdlr);
	return 0;
}

// Sorts the list, then turns remaining lifetimes into absolute times. The sort must come first:
// its fixed key of 1 for unique local addresses (fc00::/7) is on the scale of remaining seconds,
// placing them behind global addresses with longer preferred lifetimes but ahead of deprecated
// ones at 0.
void netlink_finish_addrs(std::vector<ipaddr_entry> &addrs, bool v6, uint32_t now)
{
	if (v6) {
		auto key = [](const ipaddr_entry &e) -> uint32_t {
			return (e.addr.in6.s6_addr[0] & 0xfe) == 0xfc ? 1 : e.preferred;
		};
		std::stable_sort(addrs.begin(), addrs.end(),
				 [&](const ipaddr_entry &a, const ipaddr_entry &b) { return key(a) > key(b); });
	} else {
		// IPv4 puts the longest prefix first and, among equals, the numerically highest address;
		// ntohl is needed to compare by value.
		std::stable_sort(addrs.begin(), addrs.end(), [](const ipaddr_entry &a, const ipaddr_entry &b) {
			if (a.prefix != b.prefix)
				return a.prefix > b.prefix;
			return ntohl(a.addr.in.s_addr) > ntohl(b.addr.in.s_addr);
		});
	}
	for (auto &e : addrs) {
		// At now = 1000, 3600 becomes 4600 and 0 becomes 1000, which is not later than now and so
		// reads as expired. Values from cdhcpd_infinite - now upwards stay as they are, so the sum
		// cannot wrap and an infinite lifetime stays infinite.
		if (e.preferred < cdhcpd_infinite - now)
			e.preferred += now;
		if (e.valid < cdhcpd_infinite - now)
			e.valid += now;
	}
}

// Compares position by position, so both lists must have been ordered by netlink_finish_addrs. For
// IPv6 a shortened lifetime is a change but a renewal is not: valid going from 5000 to 4900
// reports true, from 5000 to 5600 does not. A change between preferred and deprecated counts as
// well; for IPv4 only the addresses do.
bool netlink_addrs_changed(std::span<const ipaddr_entry> o, std::span<const ipaddr_entry> n, bool v6, uint32_t now)
{
	if (o.size() != n.size())
		return true;
	for (size_t i = 0; i < o.size(); ++i) {
		if (v6) {
			if (std::memcmp(&o[i].addr.in6, &n[i].addr.in6, sizeof(in6_addr)) != 0 ||
			    (o[i].preferred > now) != (n[i].preferred > now) || n[i].valid < o[i].valid ||
			    n[i].preferred < o[i].preferred)
				return true;
		} else if (o[i].addr.in.s_addr != n[i].addr.in.s_addr) {
			return true;
		}
	}
	return false;
}

// Returns the number of entries, which may be 0, or -1 on failure. A failed dump leaves the list
// empty, so no half-read result can be taken for the interface's addresses.
ssize_t netlink_get_interface_addrs(int ifindex, bool v6, std::vector<ipaddr_entry> &addrs)
{
	struct nl_msg *msg = nlmsg_alloc_simple(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
	if (!msg)
		return -1;
	struct ifaddrmsg ifa {};
	ifa.ifa_family = v6 ? AF_INET6 : AF_INET;
	ifa.ifa_index = static_cast<unsigned>(ifindex);
	nlmsg_append(msg, &ifa, sizeof(ifa), 0);
	addrs.clear();
	addr_dump a{ifindex, v6, &addrs};
	if (run_dump(msg, addr_each, &a) < 0) {
		addrs.clear();
		return -1;
	}
	netlink_finish_addrs(addrs, v6, cdhcpd_time());
	return static_cast<ssize_t>(addrs.size());
}

// Returns 1 if the entry exists, 0 if not and -1 if the dump fails, so the result must not be used
// as a plain truth value.
int netlink_get_interface_proxy_neigh(int ifindex, const struct in6_addr *addr)
{
	struct nl_msg *msg = nlmsg_alloc_simple(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
	if (!msg)
		return -1;
	struct ndmsg ndm {};
	ndm.ndm_family = AF_INET6;
	ndm.ndm_flags = NTF_PROXY;
	ndm.ndm_ifindex = ifindex;
	nlmsg_append(msg, &ndm, sizeof(ndm), 0);
	struct q {
		int ifindex;
		const in6_addr *addr;
		bool found;
	} query{ifindex, addr, false};
	int ret = run_dump(
		msg,
		[](struct nlmsghdr *hdr, void *arg) {
			auto *qq = static_cast<q *>(arg);
			if (hdr->nlmsg_type != RTM_NEWNEIGH)
				return;
			struct nlattr *tb[NDA_MAX + 1];
			auto *n = static_cast<struct ndmsg *>(nlmsg_data(hdr));
			// Index and flag are tested again on each reply, so the result does not depend on the
			// kernel narrowing the dump to the request.
			if (nlmsg_parse(hdr, sizeof(*n), tb, NDA_MAX, nullptr) < 0 || n->ndm_ifindex != qq->ifindex ||
			    !(n->ndm_flags & NTF_PROXY))
				return;
			struct in6_addr dst;
			if (nla_copy(tb[NDA_DST], &dst, sizeof(dst)) && !std::memcmp(&dst, qq->addr, sizeof(dst)))
				qq->found = true;
		},
		&query);
	if (ret < 0)
		return -1;
	return query.found ? 1 : 0;
}

int netlink_setup_proxy_neigh(const struct in6_addr *addr, int ifindex, bool add)
{
	// Create and replace together make adding an entry that already exists succeed, which matters
	// because neighbour dumps repeat additions.
	int flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
	struct nl_msg *msg = nlmsg_alloc_simple(add ? RTM_NEWNEIGH : RTM_DELNEIGH, flags);
	if (!msg)
		return -1;
	struct ndmsg ndm {};
	ndm.ndm_family = AF_INET6;
	ndm.ndm_flags = NTF_PROXY;
	ndm.ndm_ifindex = ifindex;
	nlmsg_append(msg, &ndm, sizeof(ndm), 0);
	nla_put(msg, NDA_DST, sizeof(*addr), addr);
	return send_and_ack(msg);
}

// The metric is part of a route's identity: routes to one destination with metrics 128 and 1024
// exist side by side, and a removal must name the metric used when adding. Returns 0 or a negative
// value.
int netlink_setup_route(const struct in6_addr *addr, int prefixlen, int ifindex, const struct in6_addr *gw,
			uint32_t metric, bool add)
{
	int flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
	struct nl_msg *msg = nlmsg_alloc_simple(add ? RTM_NEWROUTE : RTM_DELROUTE, flags);
	if (!msg)
		return -1;
	struct rtmsg rtm {};
	rtm.rtm_family = AF_INET6;
	rtm.rtm_dst_len = static_cast<uint8_t>(prefixlen);
	rtm.rtm_table = RT_TABLE_MAIN;
	// On removal the protocol and type stay unspecified, so the route is picked by destination,
	// interface, metric and, if given, gateway.
	rtm.rtm_protocol = add ? RTPROT_STATIC : RTPROT_UNSPEC;
	rtm.rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
	rtm.rtm_type = add ? RTN_UNICAST : RTN_UNSPEC;
	nlmsg_append(msg, &rtm, sizeof(rtm), 0);
	nla_put(msg, RTA_DST, sizeof(*addr), addr);
	uint32_t oif = static_cast<uint32_t>(ifindex);
	nla_put_u32(msg, RTA_OIF, oif);
	nla_put_u32(msg, RTA_PRIORITY, metric);
	if (gw)
		nla_put(msg, RTA_GATEWAY, sizeof(*gw), gw);
	return send_and_ack(msg);
}

long netlink_route_generation(void)
{
	return events_stopped ? -1 : route_generation;
}

// `proxy` selects the proxy entries instead of the ordinary neighbours. The 0 returned says
// nothing about success; results arrive as NEIGH6_ADDED events.
int netlink_dump_neigh_table(bool proxy)
{
	send_dump_on_events(RTM_GETNEIGH, AF_INET6, proxy);
	return 0;
}

int netlink_dump_addr_table(bool v6)
{
	send_dump_on_events(RTM_GETADDR, v6 ? AF_INET6 : AF_INET, false);
	return 0;
}
