/*
 * Queries the kernel over rtnetlink for one route, one link, or whole route and neighbour tables,
 * and converts replies into plain entries. Each public function fills a family header, wraps it in
 * a message and passes it to transact, which opens a socket for that request and routes replies
 * through libnl callbacks to a lambda calling the matching parser. Parsers share attribute policy
 * tables filled once at load. Results are 0 or a positive errno, and no exception leaves the
 * public functions.
 */
#include "rtnl.hpp"

#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace rore_ip {

namespace {

struct sock_free {
	void operator()(nl_sock *s) const noexcept { nl_socket_free(s); }
};
struct msg_free {
	void operator()(nl_msg *m) const noexcept { nlmsg_free(m); }
};
struct cb_free {
	void operator()(nl_cb *c) const noexcept { nl_cb_put(c); }
};
using sock_ptr = std::unique_ptr<nl_sock, sock_free>;
using msg_ptr = std::unique_ptr<nl_msg, msg_free>;
using cb_ptr = std::unique_ptr<nl_cb, cb_free>;

// libnl folds kernel errors into its own codes; the caller wants errno.
int to_errno(int nlerr) noexcept
{
	switch (nlerr < 0 ? -nlerr : nlerr) {
	case NLE_NOMEM:
		return ENOMEM;
	case NLE_AGAIN:
		return EAGAIN;
	case NLE_INTR:
		return EINTR;
	case NLE_BAD_SOCK:
		return EBADF;
	case NLE_NOACCESS:
		return EACCES;
	case NLE_PERM:
		return EPERM;
	case NLE_INVAL:
		return EINVAL;
	case NLE_RANGE:
		return ERANGE;
	case NLE_NODEV:
		return ENODEV;
	case NLE_OBJ_NOTFOUND:
		return ENOENT;
	case NLE_AF_NOSUPPORT:
		return EAFNOSUPPORT;
	case NLE_PROTO_MISMATCH:
		return EPROTONOSUPPORT;
	case NLE_NOADDR:
		return EADDRNOTAVAIL;
	case NLE_BUSY:
		return EBUSY;
	case NLE_MSG_TRUNC:
		return EMSGSIZE;
	case NLE_OPNOTSUPP:
		return EOPNOTSUPP;
	// Has to map to EINTR: dump recognises an interrupted dump by that value and starts over.
	case NLE_DUMP_INTR:
		return EINTR;
	default:
		return EIO;
	}
}

int open_socket(sock_ptr &sk) noexcept
{
	sk.reset(nl_socket_alloc());
	if (!sk)
		return ENOMEM;
	int r = nl_connect(sk.get(), NETLINK_ROUTE);
	if (r < 0)
		return errno != 0 ? errno : to_errno(r);
	// Replies are matched to requests by sequence number; acks are not
	// asked for, errors come back as NLMSG_ERROR anyway.
	nl_socket_disable_auto_ack(sk.get());
	// Lets libnl learn a message's size before reading it, so a large dump message is not cut off
	// by a fixed buffer.
	nl_socket_enable_msg_peek(sk.get());
	return 0;
}

template <class Handler>
struct recv_ctx {
	Handler *handle;
	bool single;
	int error = 0;
};

// Called from libnl's C code: must not throw. Handlers return false when
// memory ran out.
template <class Handler>
int on_valid(nl_msg *msg, void *arg) noexcept
{
	auto *ctx = static_cast<recv_ctx<Handler> *>(arg);
	// A false return means lack of memory, not an unusable message; handlers must return true for
	// messages they merely skip.
	if (!(*ctx->handle)(nlmsg_hdr(msg))) {
		ctx->error = ENOMEM;
		return NL_STOP;
	}
	// A lookup is done after one message, while a dump has to run on to its end marker.
	return ctx->single ? NL_STOP : NL_OK;
}

template <class Handler>
int on_error(sockaddr_nl *, nlmsgerr *e, void *arg) noexcept
{
	auto *ctx = static_cast<recv_ctx<Handler> *>(arg);
	// The kernel sends errno negated: -19 is stored as 19. Since transact reads 0 as no error, a
	// zero here is replaced by EIO.
	ctx->error = e->error < 0 ? -e->error : e->error;
	if (ctx->error == 0)
		ctx->error = EIO;
	return NL_STOP;
}

// Sends one request and feeds every reply message to handle(nlmsghdr *).
template <class Handler>
int transact(nl_msg *msg, bool single, Handler &&handle) noexcept
{
	using H = std::remove_reference_t<Handler>;
	// A fresh socket per request means replies left unread after an early stop are discarded with
	// it and cannot reach a later request. The message stays owned by the caller.
	sock_ptr sk;
	if (int e = open_socket(sk))
		return e;
	cb_ptr cb(nl_cb_alloc(NL_CB_DEFAULT));
	if (!cb)
		return ENOMEM;
	recv_ctx<H> ctx{&handle, single};
	nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid<H>, &ctx);
	nl_cb_err(cb.get(), NL_CB_CUSTOM, on_error<H>, &ctx);
	int r = nl_send_auto(sk.get(), msg);
	if (r < 0)
		return to_errno(r);
	r = nl_recvmsgs(sk.get(), cb.get());
	// Looked at before r: it holds the kernel's errno unfolded, and after an ENOMEM stop in
	// on_valid r shows no failure.
	if (ctx.error)
		return ctx.error;
	if (r < 0)
		return to_errno(r);
	return 0;
}

// The family header must be appended before any attribute, because the kernel expects attributes
// right behind it. Null means out of memory; a half-built message is freed by the reset.
msg_ptr new_request(int type, int flags, const void *hdr, std::size_t hdr_len) noexcept
{
	msg_ptr m(nlmsg_alloc_simple(type, flags));
	if (m && nlmsg_append(m.get(), const_cast<void *>(hdr), hdr_len, NLMSG_ALIGNTO) < 0)
		m.reset();
	return m;
}

// Anything but IPv4 becomes AF_INET6, so a MAC must not get here; l_route turns those away first.
int family_af(std::uint16_t family) noexcept
{
	return family == family_ipv4 ? AF_INET : AF_INET6;
}

std::uint16_t af_family(int af) noexcept
{
	return af == AF_INET ? family_ipv4 : af == AF_INET6 ? family_ipv6 : 0;
}

// An address attribute of exactly the family's size, or nothing.
std::optional<cidr> attr_addr(nlattr *a, std::uint16_t family, int bits) noexcept
{
	// The exact length test keeps the copy within the 16-byte array and drops link-layer addresses
	// that are not 6 bytes, such as the 4-byte ones of IPv4 tunnels.
	if (!a || static_cast<std::size_t>(nla_len(a)) != addr_len(family))
		return std::nullopt;
	cidr c;
	c.family = family;
	c.bits = static_cast<std::int16_t>(bits);
	std::memcpy(c.addr.data(), nla_data(a), addr_len(family));
	return c;
}

std::optional<std::uint32_t> attr_u32(nlattr *a) noexcept
{
	if (!a)
		return std::nullopt;
	return nla_get_u32(a);
}

// Zeroed entries impose no length check. That suffices for addresses, whose size attr_addr tests
// itself, and so for every neighbour attribute read here.
nla_policy route_policy[RTA_MAX + 1];
nla_policy neigh_policy[NDA_MAX + 1];
nla_policy link_policy[IFLA_MAX + 1];

struct policies {
	policies() noexcept
	{
		// The fixed-size reads in the parsers depend on these rules: nlmsg_parse rejects a message
		// whose attribute is too short for nla_get_u32 or for the cacheinfo copy. NLA_STRING
		// demands the terminating NUL that nla_get_string relies on.
		for (int t : {RTA_IIF, RTA_OIF, RTA_PRIORITY, RTA_TABLE})
			route_policy[t].type = NLA_U32;
		route_policy[RTA_CACHEINFO].minlen = sizeof(rta_cacheinfo);
		link_policy[IFLA_IFNAME].type = NLA_STRING;
		for (int t : {IFLA_MTU, IFLA_TXQLEN, IFLA_MASTER})
			link_policy[t].type = NLA_U32;
	}
} const policies_init;

// False means the message is not a usable IPv4 or IPv6 route; dump then skips it and route_get
// counts nothing found.
bool parse_route(nlmsghdr *nlh, route_entry &e) noexcept
{
	nlattr *tb[RTA_MAX + 1];
	if (nlh->nlmsg_type != RTM_NEWROUTE || nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, route_policy) < 0)
		return false;
	rtmsg rt;
	std::memcpy(&rt, nlmsg_data(nlh), sizeof rt);
	std::uint16_t f = af_family(rt.rtm_family);
	if (f == 0 || rt.rtm_dst_len > full_bits(f) || rt.rtm_src_len > full_bits(f))
		return false;
	e.family = f == family_ipv4 ? 4 : 6;
	e.type = rt.rtm_type;
	e.proto = rt.rtm_protocol;
	e.scope = rt.rtm_scope;
	// The header field has 8 bits, so a table such as 1000 fits only in the attribute, which
	// therefore takes precedence.
	e.table = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : rt.rtm_table;
	if (auto d = attr_addr(tb[RTA_DST], f, rt.rtm_dst_len)) {
		e.dest = *d;
	} else {
		// A default route carries no destination attribute. It becomes the all-zero address of its
		// family with length 0, so dest is set for every parsed route.
		e.dest = cidr{};
		e.dest.family = f;
		e.dest.bits = static_cast<std::int16_t>(rt.rtm_dst_len);
	}
	e.gw = attr_addr(tb[RTA_GATEWAY], f, full_bits(f));
	if (tb[RTA_SRC])
		e.from = attr_addr(tb[RTA_SRC], f, rt.rtm_src_len);
	e.src = attr_addr(tb[RTA_PREFSRC], f, full_bits(f));
	e.iif = tb[RTA_IIF] ? nla_get_u32(tb[RTA_IIF]) : 0;
	e.oif = tb[RTA_OIF] ? nla_get_u32(tb[RTA_OIF]) : 0;
	e.metric = attr_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_CACHEINFO]) {
		rta_cacheinfo ci;
		std::memcpy(&ci, nla_data(tb[RTA_CACHEINFO]), sizeof ci);
		// rta_expires counts clock ticks: 180000 at 100 per second is 1800 seconds, with fractions
		// cut off. 100 is assumed if sysconf gives no usable rate.
		long hz = sysconf(_SC_CLK_TCK);
		if (ci.rta_expires != 0)
			e.expires = ci.rta_expires / (hz > 0 ? hz : 100);
		if (ci.rta_error != 0)
			e.error = ci.rta_error;
	}
	return true;
}

bool parse_neigh(nlmsghdr *nlh, neigh_entry &e) noexcept
{
	nlattr *tb[NDA_MAX + 1];
	if (nlh->nlmsg_type != RTM_NEWNEIGH || nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, neigh_policy) < 0)
		return false;
	ndmsg nd;
	std::memcpy(&nd, nlmsg_data(nlh), sizeof nd);
	std::uint16_t f = af_family(nd.ndm_family);
	if (f == 0)
		return false;
	e.family = f == family_ipv4 ? 4 : 6;
	e.dev = static_cast<unsigned>(nd.ndm_ifindex);
	e.state = nd.ndm_state;
	e.flags = nd.ndm_flags;
	e.dest = attr_addr(tb[NDA_DST], f, full_bits(f));
	e.mac = attr_addr(tb[NDA_LLADDR], family_mac, 48);
	return true;
}

bool parse_link(nlmsghdr *nlh, link_info &l) noexcept
{
	nlattr *tb[IFLA_MAX + 1];
	if (nlh->nlmsg_type != RTM_NEWLINK || nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, link_policy) < 0)
		return false;
	ifinfomsg ifi;
	std::memcpy(&ifi, nlmsg_data(nlh), sizeof ifi);
	l.up = (ifi.ifi_flags & IFF_UP) != 0;
	l.type = ifi.ifi_type;
	if (tb[IFLA_IFNAME]) {
		// Assigning the name can allocate, and an exception leaving this noexcept function would
		// end the process.
		try {
			l.name = nla_get_string(tb[IFLA_IFNAME]);
		} catch (const std::bad_alloc &) {
			return false;
		}
	}
	l.mtu = attr_u32(tb[IFLA_MTU]);
	l.qlen = attr_u32(tb[IFLA_TXQLEN]);
	l.master = tb[IFLA_MASTER] ? nla_get_u32(tb[IFLA_MASTER]) : 0;
	l.mac = attr_addr(tb[IFLA_ADDRESS], family_mac, 48);
	return true;
}

// A dump that the kernel marks as interrupted (the table changed under it)
// is started again a few times before the partial result is taken.
template <class Entry, class Parse>
int dump(int type, const void *hdr, std::size_t hdr_len, std::vector<Entry> &out, Parse parse) noexcept
{
	int err = 0;
	for (int attempt = 0; attempt < 3; ++attempt) {
		// Drops what an interrupted attempt collected, so entries do not appear twice.
		out.clear();
		// Built anew each time because sending writes the sequence number and port of that
		// attempt's socket into the message.
		msg_ptr m = new_request(type, NLM_F_REQUEST | NLM_F_DUMP, hdr, hdr_len);
		if (!m)
			return ENOMEM;
		err = transact(m.get(), false, [&](nlmsghdr *nlh) noexcept {
			Entry e;
			// An entry that does not parse is passed over and the dump goes on; only a failed
			// push_back stops it.
			if (!parse(nlh, e))
				return true;
			try {
				out.push_back(std::move(e));
			} catch (const std::bad_alloc &) {
				return false;
			}
			return true;
		});
		if (err != EINTR)
			break;
	}
	return err;
}

} // namespace

int route_get(const cidr &dst, const cidr *src, route_entry &out) noexcept
{
	rtmsg rt{};
	rt.rtm_family = static_cast<unsigned char>(family_af(dst.family));
	// The lookup is for a single address, so the full length is sent, whatever prefix dst carries.
	rt.rtm_dst_len = static_cast<unsigned char>(full_bits(dst.family));
	rt.rtm_src_len = static_cast<unsigned char>(src ? full_bits(src->family) : 0);
	msg_ptr m = new_request(RTM_GETROUTE, NLM_F_REQUEST, &rt, sizeof rt);
	if (!m || nla_put(m.get(), RTA_DST, static_cast<int>(addr_len(dst.family)), dst.addr.data()) < 0 ||
	    (src && nla_put(m.get(), RTA_SRC, static_cast<int>(addr_len(src->family)), src->addr.data()) < 0))
		return ENOMEM;
	bool found = false;
	int err = transact(m.get(), true, [&](nlmsghdr *nlh) noexcept {
		found = parse_route(nlh, out) || found;
		return true;
	});
	// The kernel may answer without error yet send nothing parse_route accepts; out then holds no
	// valid route, so success must not be reported.
	if (err == 0 && !found)
		return ENOENT;
	return err;
}

int route_dump(int family, std::vector<route_entry> &out) noexcept
{
	rtmsg rt{};
	rt.rtm_family = static_cast<unsigned char>(family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC);
	return dump(RTM_GETROUTE, &rt, sizeof rt, out, parse_route);
}

int neigh_dump(int family, std::vector<neigh_entry> &out) noexcept
{
	ndmsg nd{};
	nd.ndm_family = static_cast<unsigned char>(family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC);
	if (int err = dump(RTM_GETNEIGH, &nd, sizeof nd, out, parse_neigh))
		return err;
	// Proxy entries live in a table of their own, which the kernel dumps
	// only when the request asks for it.
	std::vector<neigh_entry> proxies;
	nd.ndm_flags = NTF_PROXY;
	if (int err = dump(RTM_GETNEIGH, &nd, sizeof nd, proxies, parse_neigh))
		return err;
	try {
		for (auto &e : proxies) {
			// Sets the flag on each entry of the second dump, so the merged list still shows which
			// ones are proxies.
			e.flags |= NTF_PROXY;
			out.push_back(std::move(e));
		}
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	return 0;
}

int link_get(std::string_view name, link_info &out) noexcept
{
	// No interface can have a longer name; the kernel would refuse it too.
	if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string_view::npos)
		return ENODEV;
	// An embedded NUL had to be refused above, since the name would end there and "eth0\0x" would
	// look up eth0. The zeroed buffer supplies the terminator.
	char cname[IF_NAMESIZE] = {};
	std::memcpy(cname, name.data(), name.size());
	ifinfomsg ifi{};
	ifi.ifi_family = AF_UNSPEC;
	msg_ptr m = new_request(RTM_GETLINK, NLM_F_REQUEST, &ifi, sizeof ifi);
	if (!m || nla_put_string(m.get(), IFLA_IFNAME, cname) < 0)
		return ENOMEM;
	bool found = false;
	int err = transact(m.get(), true, [&](nlmsghdr *nlh) noexcept {
		found = parse_link(nlh, out) || found;
		return true;
	});
	if (err == 0 && !found)
		return ENODEV;
	return err;
}

} // namespace rore_ip
