// Relay envelopes, hop counts, relay addresses, DNS rewriting and which
// relay replies are passed down.
#include <gtest/gtest.h>

#include "dhcpv6_relay.h"
#include "dhcpv6_test_util.h"

using namespace t6;
using namespace dhcpv6;

namespace {

// Builds a relay forward around inner. Growing the header to 34 bytes leaves both 16-byte
// addresses zero, since the callers here care about the hop count and the payload.
bytes relay_forw(std::uint8_t hops, const bytes &inner)
{
	bytes h{RELAY_FORW, hops};
	h.resize(34);
	return cat({h, opt(OPT_RELAY_MSG, inner)});
}

// The link address stays zero and the peer address fills bytes 18 to 33. Without with_iid the
// reply lacks the option that names the interface to send on.
bytes relay_repl(const char *peer_addr, std::uint32_t ifindex, const bytes &inner, bool with_iid = true)
{
	bytes h{RELAY_REPL, 0};
	h.resize(18);
	auto p = addr_bytes(peer_addr);
	h.insert(h.end(), p.begin(), p.end());
	return cat({h, with_iid ? opt(OPT_INTERFACE_ID, be32(ifindex)) : bytes{}, opt(OPT_RELAY_MSG, inner)});
}

// The parse result points into its input: a temporary input is refused.
template <class T>
concept parses_reply = requires(T &&m)
{
	// Forwarding keeps the value category of T: bytes & tests a named buffer and plain bytes a
	// temporary. The assertion below thus fails at compile time if an overload for temporaries
	// becomes usable.
	relay_reply_parse(std::forward<T>(m));
};
static_assert(parses_reply<bytes &> && !parses_reply<bytes>);

} // namespace

TEST(dhcpv6_relay, forward_rules)
{
	// hops is the hop count expected in the built envelope, or nullopt if the message must not be
	// forwarded. A client message starts at 0 and a relay forward gets its own count plus one, so
	// 31 becomes 32 while 32 is refused.
	struct {
		const char *name;
		bytes m;
		std::optional<std::uint8_t> hops;
	} cases[] = {
		{"solicit", msg(SOLICIT, {}), 0},
		{"unknown type 14", msg(14, {}), 0},
		{"type 200", msg(200, {}), 0},
		{"advertise", msg(ADVERTISE, {}), std::nullopt},
		{"reply", msg(REPLY, {}), std::nullopt},
		{"reconfigure", msg(RECONFIGURE, {}), std::nullopt},
		{"relay reply", relay_forw(0, msg(SOLICIT, {})), 1},
		{"hop 31", relay_forw(31, msg(SOLICIT, {})), 32},
		{"hop 32", relay_forw(32, msg(SOLICIT, {})), std::nullopt},
		{"short relay forward", bytes{RELAY_FORW, 0}, std::nullopt},
		{"empty", bytes{}, std::nullopt},
	};
	cases[6].m[0] = RELAY_FORW;
	auto src = a6("fe80::77"), link = a6("2001:db8:1::1");
	for (auto &c : cases) {
		auto f = relay_forward_build(c.m, src, 9, link);
		// Once this check has passed, an empty f means that the refusal was expected.
		ASSERT_EQ(f.has_value(), c.hops.has_value()) << c.name;
		if (!f)
			continue;
		EXPECT_EQ((*f)[0], RELAY_FORW);
		EXPECT_EQ((*f)[1], *c.hops) << c.name;
		EXPECT_EQ(bytes(f->begin() + 2, f->begin() + 18), addr_bytes("2001:db8:1::1"));
		EXPECT_EQ(bytes(f->begin() + 18, f->begin() + 34), addr_bytes("fe80::77"));
		auto o = reply_options(*f, 34);
		ASSERT_EQ(o.size(), 2u);
		EXPECT_EQ(o[0].code, OPT_INTERFACE_ID);
		EXPECT_EQ(o[0].data, be32(9));
		EXPECT_EQ(o[1].data, c.m);
		// 46 is the 34-byte header, 8 for the interface id option (4 + 4) and 4 for the header of
		// the relay message option.
		EXPECT_EQ(f->size(), 46 + c.m.size());
	}
}

TEST(dhcpv6_relay, relay_address_choice)
{
	std::int64_t now = 100;
	// The last two numbers are the ends of the preferred and the valid lifetime, on the same clock
	// as now. A preferred end of 50 lies before 100, which makes an address deprecated.
	std::vector<ia_addr> addrs = {
		{a6("2001:db8::1"), 64, 50, 500},  // deprecated, valid long
		{a6("2001:db8::2"), 64, 50, 300},  // deprecated
		{a6("2001:db8::3"), 64, 200, 400}, // preferred
	};
	EXPECT_EQ(txt(*relay_address(addrs, now)), "2001:db8::3");
	// With no preferred address left, the deprecated one that stays valid longest is taken: 500
	// beats 300.
	addrs.pop_back();
	EXPECT_EQ(txt(*relay_address(addrs, now)), "2001:db8::1");
	// Every valid end now lies before 100, so there is nothing left to choose.
	for (auto &a : addrs)
		a.valid = 90;
	EXPECT_FALSE(relay_address(addrs, now));
}

TEST(dhcpv6_relay, reply_parse_and_dns_rewrite)
{
	bytes inner = msg(REPLY, {opt(OPT_DNS_SERVERS, cat({addr_bytes("2001:db8::a"), addr_bytes("2001:db8::b"),
							    addr_bytes("2001:db8::c")}))});
	// The reply must outlive r: r->inner points into it.
	bytes repl = relay_repl("fe80::5", 3, inner);
	auto r = relay_reply_parse(repl);
	ASSERT_TRUE(r);
	EXPECT_EQ(txt(r->peer), "fe80::5");
	EXPECT_EQ(r->ifindex, 3u);
	// The short inner message has 2 bytes, less than the 4 of type and transaction id.
	bytes no_iid = relay_repl("fe80::5", 3, inner, false), short_inner = relay_repl("fe80::5", 3, bytes{REPLY, 0});
	EXPECT_FALSE(relay_reply_parse(no_iid));
	EXPECT_FALSE(relay_reply_parse(short_inner));
	auto fw = relay_repl("fe80::5", 3, inner);
	fw[0] = RELAY_FORW;
	EXPECT_FALSE(relay_reply_parse(fw));

	// r->inner is a view into repl. The rewrite changes its argument in place, so it gets a copy.
	bytes m(r->inner.begin(), r->inner.end());
	ASSERT_TRUE(relay_rewrite_dns(m, {a6("fd00::1"), a6("fd00::2")}));
	auto o = reply_options(m);
	// The option keeps its size: three old addresses and two new ones give the first, the second
	// and the second again. No length field in the message has to change.
	EXPECT_EQ(o[0].data, cat({addr_bytes("fd00::1"), addr_bytes("fd00::2"), addr_bytes("fd00::2")}));
	// Signed messages are not altered: dropped.
	bytes signed_m = msg(REPLY, {opt(OPT_DNS_SERVERS, addr_bytes("2001:db8::a")), opt(OPT_AUTH, bytes(28, 0))});
	EXPECT_FALSE(relay_rewrite_dns(signed_m, {a6("fd00::1")}));
	// m holds a DNS option and there is nothing to put into it, so the result is false. A message
	// without that option passes even with an empty list, as checked below.
	EXPECT_FALSE(relay_rewrite_dns(m, {}));
	bytes no_dns = msg(REPLY, {});
	EXPECT_TRUE(relay_rewrite_dns(no_dns, {}));
}

TEST(dhcpv6_relay, guard_passes_only_answers_and_known_servers)
{
	relay_guard g;
	auto client = a6("fe80::5");
	bytes sol = msg(SOLICIT, {});
	// Notes the request's interface, client and transaction, which the answers below are matched
	// against.
	g.forwarded(3, client, sol, 100);
	auto server = a6("2001:db8::547"), stranger = a6("2001:db8::666");
	bytes answer = msg(ADVERTISE, {}); // same transaction 12 34 56
	bytes other = answer;
	other[3] = 0x57;
	// The parsed replies point into their datagrams: keep those alive.
	bytes d_ok = relay_repl("fe80::5", 3, answer), d_if = relay_repl("fe80::5", 4, answer),
	      d_xid = relay_repl("fe80::5", 3, other);
	auto r_ok = *relay_reply_parse(d_ok);
	auto r_other_if = *relay_reply_parse(d_if);
	auto r_other_xid = *relay_reply_parse(d_xid);
	// These refusals come first, while no server is known, so the interface and the transaction id
	// alone decide.
	EXPECT_FALSE(g.accept(stranger, r_other_xid, 101));
	EXPECT_FALSE(g.accept(stranger, r_other_if, 101));
	EXPECT_TRUE(g.accept(server, r_ok, 101));
	// The server is known now: its unsolicited messages pass, a stranger's do not.
	bytes reconf = msg(RECONFIGURE, {});
	bytes d_reconf = relay_repl("fe80::5", 3, reconf);
	auto r_reconf = *relay_reply_parse(d_reconf);
	// At 5000 the request from time 100 has long expired, so the sender's address decides. The
	// message carries the same transaction id, which does not help the stranger.
	EXPECT_TRUE(g.accept(server, r_reconf, 5000));
	EXPECT_FALSE(g.accept(stranger, r_reconf, 5000));
	// Pending entries expire.
	g.forwarded(3, client, msg(REQUEST, {}), 200);
	// r_ok matches the new request in interface, client and transaction, so its age of 121 seconds
	// is what gets it refused.
	EXPECT_FALSE(g.accept(stranger, r_ok, 200 + 121));
}
