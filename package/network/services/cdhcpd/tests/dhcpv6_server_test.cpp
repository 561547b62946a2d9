// What the server answers to whole datagrams.
#include <gtest/gtest.h>

#include "dhcpv6_server.h"
#include "dhcpv6_test_util.h"

using namespace t6;
using namespace dhcpv6;

namespace {

// Hands one datagram to the server as if it came from a client's link-local address. The default
// destination is the multicast group for DHCPv6 servers and relay agents; tests of unicast
// handling pass another one.
std::optional<dhcpv6_tx> send(ia_iface &i, const bytes &d, const char *dst = "ff02::1:2")
{
	dhcpv6_rx rx;
	rx.data = d;
	rx.src = peer();
	rx.dst = a6(dst);
	return dhcpv6_server_handle(i, rx);
}

// Lists the option codes in the order they appear, so comparisons check the layout as well as the
// content.
std::vector<std::uint16_t> codes(const bytes &m)
{
	std::vector<std::uint16_t> out;
	for (auto &o : reply_options(m))
		out.push_back(o.code);
	return out;
}

// The expected server id is a DUID-LL built from the interface's MAC address, so it follows
// whatever env_guard sets there.
bytes serverid_of(const ia_iface &i)
{
	bytes s{0, 3, 0, 1};
	s.insert(s.end(), i.mac.begin(), i.mac.end());
	return s;
}

} // namespace

TEST(dhcpv6_server, reply_layout)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	i.dns = {a6("2001:db8::53")};
	i.search = *encode_name("lan");
	// A ready-made option with code 99, length 1 and value 7. The raw bytes carry their own header
	// and are expected after the IA at the end of the reply.
	i.raw = {0, 99, 0, 1, 7};
	auto tx = send(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	ASSERT_TRUE(tx);
	EXPECT_EQ(tx->data[0], REPLY);
	EXPECT_EQ((bytes{tx->data[1], tx->data[2], tx->data[3]}), (bytes{0x12, 0x34, 0x56}));
	EXPECT_EQ(codes(tx->data), (std::vector<std::uint16_t>{OPT_SERVERID, OPT_CLIENTID, OPT_SOL_MAX_RT,
							       OPT_DNS_SERVERS, OPT_DNS_DOMAIN, OPT_IA_NA, 99}));
	auto o = reply_options(tx->data);
	EXPECT_EQ(o[0].data, serverid_of(i));
	// The value is 60 as a 32-bit number in network byte order.
	EXPECT_EQ(o[2].data, be32(60));
	EXPECT_EQ(o[3].data, addr_bytes("2001:db8::53"));
}

TEST(dhcpv6_server, message_kinds)
{
	// The order of codes is significant. The case with the overrunning option claims 0x4000 bytes
	// of data that are not there: the options before it still count, and the IA it would have
	// started gets no answer. A client id of 0 or 131 bytes is treated like a missing one.
	struct {
		const char *name;
		bytes m;
		const char *dst;
		std::optional<std::uint8_t> type; // nullopt: no answer
		std::vector<std::uint16_t> codes;
	} cases[] = {
		{"solicit gets an advertise",
		 msg(SOLICIT, {clientid(duid_ll(1)), ia_na(1)}),
		 "ff02::1:2",
		 ADVERTISE,
		 {OPT_SERVERID, OPT_CLIENTID, OPT_SOL_MAX_RT, OPT_IA_NA}},
		{"rapid commit gets a reply",
		 msg(SOLICIT, {clientid(duid_ll(1)), opt(OPT_RAPID_COMMIT, {}), ia_na(1)}),
		 "ff02::1:2",
		 REPLY,
		 {OPT_SERVERID, OPT_CLIENTID, OPT_SOL_MAX_RT, OPT_RAPID_COMMIT, OPT_IA_NA}},
		{"information request",
		 msg(INFORMATION_REQUEST, {clientid(duid_ll(1))}),
		 "ff02::1:2",
		 REPLY,
		 {OPT_SERVERID, OPT_CLIENTID, OPT_INF_MAX_RT, OPT_INFO_REFRESH}},
		{"unicast request: use multicast",
		 msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}),
		 "2001:db8:1::1",
		 REPLY,
		 {OPT_SERVERID, OPT_CLIENTID, OPT_STATUS}},
		{"unicast solicit", msg(SOLICIT, {clientid(duid_ll(1)), ia_na(1)}), "2001:db8:1::1", std::nullopt, {}},
		{"unicast information request", msg(INFORMATION_REQUEST, {}), "2001:db8:1::1", std::nullopt, {}},
		{"short", bytes{SOLICIT, 0, 0}, "ff02::1:2", std::nullopt, {}},
		{"advertise is not for us", msg(ADVERTISE, {}), "ff02::1:2", std::nullopt, {}},
		{"relay reply is not for us", msg(RELAY_REPL, {}), "ff02::1:2", std::nullopt, {}},
		{"unknown type", msg(40, {}), "ff02::1:2", std::nullopt, {}},
		{"foreign server id",
		 msg(REQUEST, {clientid(duid_ll(1)), opt(OPT_SERVERID, {0, 3, 0, 1, 1, 1, 1, 1, 1, 1}), ia_na(1)}),
		 "ff02::1:2",
		 std::nullopt,
		 {}},
		{"rebind without client id", msg(REBIND, {ia_na(1)}), "ff02::1:2", std::nullopt, {}},
		{"confirm without client id", msg(CONFIRM, {ia_na(1)}), "ff02::1:2", std::nullopt, {}},
		{"request without client id: stateless parts",
		 msg(REQUEST, {ia_na(1)}),
		 "ff02::1:2",
		 REPLY,
		 {OPT_SERVERID, OPT_SOL_MAX_RT}},
		{"empty client id is not echoed",
		 msg(REQUEST, {clientid({}), ia_na(1)}),
		 "ff02::1:2",
		 REPLY,
		 {OPT_SERVERID, OPT_SOL_MAX_RT}},
		{"over-long client id is not echoed",
		 msg(REQUEST, {clientid(bytes(131, 7)), ia_na(1)}),
		 "ff02::1:2",
		 REPLY,
		 {OPT_SERVERID, OPT_SOL_MAX_RT}},
		{"overrunning option ends the walk",
		 cat({msg(REQUEST, {clientid(duid_ll(1))}), bytes{0, 3, 0x40, 0}}),
		 "ff02::1:2",
		 REPLY,
		 {OPT_SERVERID, OPT_CLIENTID, OPT_SOL_MAX_RT}},
		{"user class filtered",
		 msg(REQUEST,
		     {clientid(duid_ll(1)), opt(OPT_USER_CLASS, {0, 2, 'x', 'y', 0, 3, 'b', 'a', 'd'}), ia_na(1)}),
		 "ff02::1:2",
		 std::nullopt,
		 {}},
		{"other user class served",
		 msg(REQUEST, {clientid(duid_ll(1)), opt(OPT_USER_CLASS, {0, 3, 'b', 'a', 'x'}), ia_na(1)}),
		 "ff02::1:2",
		 REPLY,
		 {OPT_SERVERID, OPT_CLIENTID, OPT_SOL_MAX_RT, OPT_IA_NA}},
	};
	for (auto &c : cases) {
		// Each case gets a fresh environment, so a binding made by one message cannot influence
		// the answer to the next.
		env_guard g;
		auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
		// The user class option is a list of items, each with a 2-byte length. "xy" followed by
		// "bad" is filtered because one item matches; "bax" is served.
		i.filter_class = "bad";
		auto tx = send(i, c.m, c.dst);
		// An unanswered message leaves tx empty, so the case must end before tx is dereferenced.
		if (!c.type) {
			EXPECT_FALSE(tx) << c.name;
			continue;
		}
		ASSERT_TRUE(tx) << c.name;
		EXPECT_EQ(tx->data[0], *c.type) << c.name;
		EXPECT_EQ(codes(tx->data), c.codes) << c.name;
		if (std::string(c.name).find("use multicast") != std::string::npos) {
			// The status code fills 2 bytes and no text follows it.
			EXPECT_EQ(reply_options(tx->data).back().data, (bytes{0, STATUS_USEMULTICAST}));
		}
	}
}

TEST(dhcpv6_server, relayed_request_gets_a_relay_reply)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	bytes client = msg(SOLICIT, {clientid(duid_ll(1)), ia_na(1)});
	// The header is built by hand to 34 bytes: type, hop count, link address and peer address. It
	// is used again below, for the comparison and for the nested message.
	bytes h{RELAY_FORW, 0};
	auto la = addr_bytes("2001:db8:1::99"), pa = addr_bytes("fe80::5");
	h.insert(h.end(), la.begin(), la.end());
	h.insert(h.end(), pa.begin(), pa.end());
	bytes d = cat({h, opt(OPT_INTERFACE_ID, {0, 0, 0, 3}), opt(OPT_RELAY_MSG, client)});
	// Unicast to us is fine for relayed messages.
	auto tx = send(i, d, "2001:db8:1::1");
	ASSERT_TRUE(tx);
	ASSERT_TRUE(tx->relayed);
	EXPECT_EQ(tx->data[0], RELAY_REPL);
	// Compares from byte 1 on: hop count and both addresses come back as sent, and just the type
	// differs.
	EXPECT_TRUE(std::equal(h.begin() + 1, h.end(), tx->data.begin() + 1));
	auto o = reply_options(tx->data, 34);
	ASSERT_EQ(o.size(), 2u);
	EXPECT_EQ(o[0].code, OPT_INTERFACE_ID);
	EXPECT_EQ(o[1].code, OPT_RELAY_MSG);
	// The inner message is answered like a direct one: a solicit without rapid commit gets an
	// advertise.
	EXPECT_EQ(o[1].data[0], ADVERTISE);
	// 34 for the header, 8 for the echoed interface id option and 4 for the relay message header.
	// The sum leaves no room for further bytes.
	EXPECT_EQ(tx->data.size(), 34 + 8 + 4 + o[1].data.size());
	// The binding remembers its path for a later Reconfigure.
	for (auto &a : i.bindings) {
		// The list also holds border entries, which belong to no client and so have no path to
		// check.
		if (!a.is_border()) {
			EXPECT_FALSE(a.relay_path.empty());
		}
	}
	// Hop limits are the relay agents' business; nesting is bounded here.
	bytes deep = client;
	// Each round wraps the previous message once more. The 40 levels are beyond relay_depth_max,
	// so the datagram gets no answer even though the client message inside is valid.
	for (int n = 0; n < 40; ++n)
		deep = cat({h, opt(OPT_RELAY_MSG, deep)});
	EXPECT_FALSE(send(i, deep));
}
