// Option walk, relay envelopes, names and DUIDs.
#include <gtest/gtest.h>

#include "dhcpv6_test_util.h"

using namespace t6;
using namespace dhcpv6;

TEST(dhcpv6_wire, option_walk_stops_at_code_zero_and_overruns)
{
	// In the case with code zero, that option is well formed and another one follows, yet neither
	// is reported. The overrunning option claims 9 bytes and has 1. In both cases the options in
	// front remain usable.
	struct {
		const char *name;
		bytes buf;
		std::vector<std::uint16_t> codes;
	} cases[] = {
		{"two options", cat({opt(1, {1, 2}), opt(2, {})}), {1, 2}},
		{"code zero ends", cat({opt(1, {1}), opt(0, {5}), opt(2, {})}), {1}},
		{"overrun ends", cat({opt(1, {1}), bytes{0, 2, 0, 9, 1}}), {1}},
		{"truncated header", cat({opt(1, {1}), bytes{0, 2, 0}}), {1}},
		{"empty", {}, {}},
	};
	for (auto &c : cases) {
		std::vector<std::uint16_t> got;
		for (auto &o : options(c.buf))
			got.push_back(o.code);
		EXPECT_EQ(got, c.codes) << c.name;
	}
}

namespace {

// Unlike a bare envelope this one has real addresses, and options can be placed on either side of
// the relay message, which decides whether they end up in the trailer.
bytes relay_forw(std::uint8_t hops, const bytes &inner, const bytes &before = {}, const bytes &after = {})
{
	bytes h{RELAY_FORW, hops};
	auto la = addr_bytes("2001:db8::1"), pa = addr_bytes("fe80::9");
	h.insert(h.end(), la.begin(), la.end());
	h.insert(h.end(), pa.begin(), pa.end());
	return cat({h, before, opt(OPT_RELAY_MSG, inner), after});
}

} // namespace

TEST(dhcpv6_wire, relay_unwrap_and_reply_wrap)
{
	bytes client = msg(SOLICIT, {clientid(duid_ll(1))});
	bytes iid = opt(OPT_INTERFACE_ID, {0, 0, 0, 4});
	// The inner relay puts its interface id in front of the message, the outer one behind it. Just
	// the latter follows the client message in the datagram, so it is the expected trailer.
	bytes d = relay_forw(1, relay_forw(0, client, iid), {}, opt(OPT_INTERFACE_ID, {9}));
	auto c = unwrap_relays(d);
	ASSERT_TRUE(c);
	EXPECT_EQ(c->hdr_offsets.size(), 2u);
	EXPECT_EQ(bytes(c->msg.begin(), c->msg.end()), client);
	EXPECT_EQ(bytes(c->trailer.begin(), c->trailer.end()), opt(OPT_INTERFACE_ID, {9}));

	bytes reply = msg(REPLY, {clientid(duid_ll(1)), opt(OPT_STATUS, {0, 0})});
	// The reply replaces the innermost message, so the datagram grows by the difference in size
	// and the length of each enclosing relay message option has to grow with it.
	auto w = wrap_relay_reply(*c, reply);
	// The same envelope with RELAY-REPL and grown lengths parses back.
	ASSERT_EQ(w.size(), d.size() + reply.size() - client.size());
	EXPECT_EQ(w[0], RELAY_REPL);
	// Both headers are turned back into relay forwards so that unwrap_relays can check the result.
	// hdr_offsets[1] is where the inner header starts.
	w[0] = RELAY_FORW;
	w[c->hdr_offsets[1]] = RELAY_FORW;
	auto back = unwrap_relays(w);
	ASSERT_TRUE(back);
	EXPECT_EQ(bytes(back->msg.begin(), back->msg.end()), reply);
	EXPECT_EQ(bytes(back->trailer.begin(), back->trailer.end()), opt(OPT_INTERFACE_ID, {9}));

	// Not relayed: the message is the whole datagram.
	auto plain = unwrap_relays(client);
	ASSERT_TRUE(plain);
	// A plain client message is accepted without any relay header, so callers use relayed() to
	// tell the two apart.
	EXPECT_FALSE(plain->relayed());
}

TEST(dhcpv6_wire, relay_unwrap_rejects)
{
	bytes client = msg(SOLICIT, {clientid(duid_ll(1))});
	bytes deep = client;
	// Builds exactly the permitted depth; the second case adds one more level to it.
	for (unsigned i = 0; i < relay_depth_max; ++i)
		deep = relay_forw(0, deep);
	bytes no_msg = relay_forw(0, client);
	// Byte 34 is the first after the header, and 35 is the low byte of the option code. The high
	// byte is already zero, so changing one byte is enough.
	no_msg[34 + 1] = OPT_INTERFACE_ID; // the relay message option becomes another option
	struct {
		const char *name;
		bytes datagram;
		bool ok;
	} cases[] = {
		{"32 levels are fine", deep, true},
		{"33 levels are not", relay_forw(0, deep), false},
		{"no relay message option", no_msg, false},
		{"short relay forward", bytes{RELAY_FORW, 0, 1, 2}, false},
		// Junk after the relay options (it would be echoed back).
		{"zeros after the relay options", cat({relay_forw(0, client), bytes{0, 0, 0, 0}}), false},
		{"a cut option after them", cat({relay_forw(0, client), bytes{0, 18, 0, 9, 1}}), false},
		{"an interface id after them", cat({relay_forw(0, client), opt(OPT_INTERFACE_ID, {1})}), true},
	};
	for (auto &c : cases)
		EXPECT_EQ(unwrap_relays(c.datagram).has_value(), c.ok) << c.name;
}

TEST(dhcpv6_wire, names)
{
	// Each label is preceded by its length and a zero byte ends the name, so 3 abc 2 de 0 reads
	// "abc.de". The root name is an empty string, which differs from nullopt for a malformed one.
	// Pointers that do not lead strictly backward are refused, which is what keeps the walk from
	// looping.
	struct {
		const char *name;
		bytes wire;
		std::optional<std::string> text;
	} cases[] = {
		{"plain", {3, 'a', 'b', 'c', 2, 'd', 'e', 0}, "abc.de"},
		{"root", {0}, ""},
		{"truncated label", {3, 'a', 'b'}, std::nullopt},
		{"no terminator", {1, 'a'}, std::nullopt},
		{"pointer to itself", {0xc0, 0}, std::nullopt},
		{"pointer loop", {1, 'a', 0xc0, 0}, std::nullopt},
		{"pointer forward", {0xc0, 2, 1, 'a', 0}, std::nullopt},
		{"reserved label type", {0x40, 'a', 0}, std::nullopt},
	};
	for (auto &c : cases)
		EXPECT_EQ(expand_name(c.wire), c.text) << c.name;
	// A backward pointer is followed.
	bytes b{1, 'x', 0, 1, 'y', 0xc0, 0};
	// Reading starts at offset 3 with the label "y". The pointer c0 00 then leads to offset 0,
	// where "x" and the terminator stand.
	EXPECT_EQ(expand_name(b, 3), "y.x");
	// Over 255 bytes of text.
	bytes longname;
	// Five labels of 60 characters make 300 even without dots. Each is within the limit of 63 for
	// one label, so the total length alone causes the refusal.
	for (int i = 0; i < 5; ++i) {
		longname.push_back(60);
		longname.insert(longname.end(), 60, 'a');
	}
	longname.push_back(0);
	EXPECT_EQ(expand_name(longname), std::nullopt);

	// A trailing dot adds no empty label. An empty label in the middle is refused, and so is one
	// of 64 characters, one over the limit.
	EXPECT_EQ(encode_name("lan."), (bytes{3, 'l', 'a', 'n', 0}));
	EXPECT_EQ(encode_name("a..b"), std::nullopt);
	EXPECT_EQ(encode_name(std::string(64, 'a')), std::nullopt);
}

TEST(dhcpv6_wire, fqdn_hostname_and_duid_mac)
{
	// The first byte holds the option's flags and the name starts after it. Just the first label
	// is returned, so "pc.lan" gives "pc".
	EXPECT_EQ(fqdn_hostname(bytes{0, 2, 'p', 'c', 3, 'l', 'a', 'n', 0}), "pc");
	// A partial name may end without its zero byte.
	EXPECT_EQ(fqdn_hostname(bytes{0, 2, 'p', 'c'}), "pc");
	EXPECT_EQ(fqdn_hostname(bytes{0}), std::nullopt);
	EXPECT_EQ(fqdn_hostname(bytes{0, 0xc0, 0}), std::nullopt);
	EXPECT_EQ(fqdn_hostname(bytes(256, 1)), std::nullopt);

	using mac = std::array<std::uint8_t, 6>;
	// duid_mac returns this value when it finds no MAC address.
	mac none{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	// In a DUID-LL the address starts at byte 4. The DUID-LLT below has a 4-byte time in between,
	// which moves it to byte 8. The two after that fail for a missing byte and for a type that
	// carries no link-layer address.
	EXPECT_EQ(duid_mac(duid_ll(7)), (mac{2, 0, 0, 0, 0, 7}));
	EXPECT_EQ(duid_mac(bytes{0, 1, 0, 1, 9, 9, 9, 9, 2, 0, 0, 0, 0, 8}), (mac{2, 0, 0, 0, 0, 8}));
	EXPECT_EQ(duid_mac(bytes{0, 3, 0, 1, 2, 0, 0, 0, 0}), none);
	EXPECT_EQ(duid_mac(bytes{0, 2, 0, 1, 2, 0, 0, 0, 0, 1}), none);
}

TEST(dhcpv6_wire, kept_relay_path_carries_a_later_message)
{
	// A Reconfigure for a relayed client goes back through its relays: the
	// path kept from its request wraps a message of another length.
	bytes client = msg(REQUEST, {clientid(duid_ll(1))});
	// The interface id sits in the inner envelope, so it survives just if the path keeps more than
	// the fixed headers.
	bytes d = relay_forw(0, relay_forw(0, client, opt(OPT_INTERFACE_ID, {0, 0, 0, 7})));
	auto c = unwrap_relays(d);
	ASSERT_TRUE(c);
	// The path must own its bytes. Overwriting the datagram below would show up in the wrapped
	// message if the path still pointed into it.
	auto path = keep_relay_path(*c);
	d.assign(d.size(), 0xee); // the datagram is gone
	bytes reconf =
		msg(RECONFIGURE, {opt(OPT_RECONF_MSG, {RENEW}), clientid(duid_ll(1)), opt(OPT_AUTH, bytes(28, 1))});
	auto w = wrap_relay_reply(path, reconf);
	ASSERT_FALSE(w.empty());
	EXPECT_EQ(w[0], RELAY_REPL);
	w[0] = RELAY_FORW;
	// The offsets of the kept path also hold in the new datagram, because what precedes the
	// message keeps its size.
	w[path.hdr_offsets[1]] = RELAY_FORW;
	auto back = unwrap_relays(w);
	ASSERT_TRUE(back);
	EXPECT_EQ(bytes(back->msg.begin(), back->msg.end()), reconf);
	// The inner relay's interface id is still there for the relay agent.
	auto inner_opts = options(std::span<const std::uint8_t>(w).subspan(path.hdr_offsets[1] + 34));
	ASSERT_FALSE(inner_opts.empty());
	EXPECT_EQ(inner_opts[0].code, OPT_INTERFACE_ID);
}
