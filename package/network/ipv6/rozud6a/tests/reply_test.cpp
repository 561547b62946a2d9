// Received messages: offers and their preference, server selection, reply
// handling (partial renewals, unusable options), IA parsing with prefix
// exclusion and the Prefix Exclude sent back, Reconfigure authentication.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <libvane/md5.h>

#include "stubs.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds DHCPv6 messages and router advertisements from small byte helpers, hands them straight to
// the handlers and checks the result and the global client. cat, be, opt and addr make the pieces,
// message and ra put headers in front of them, and rx wraps a message as a received one.
// Transactions and script runs that a handler asks for show up in stubs. Since client and stubs
// are global, SetUp resets both before each fixture test, and tests that loop over cases call it
// again for each row.
bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Writes the low n bytes of v, most significant first: be(3600, 2) gives 0e 10.
bytes be(std::uint64_t v, int n)
{
	bytes out;
	for (int i = n - 1; i >= 0; --i)
		out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
	return out;
}

// The length is taken from the data, so nested options get matching lengths at every level. For
// example, opt(82, be(60, 4)) is 00 52 00 04 00 00 00 3c.
bytes opt(std::uint16_t code, const bytes &data)
{
	return cat({be(code, 2), be(data.size(), 2), data});
}

bytes addr(const char *text)
{
	in6_addr a;
	inet_pton(AF_INET6, text, &a);
	return bytes(a.s6_addr, a.s6_addr + 16);
}

// These are link-layer DUIDs: type 3, hardware type 1, then a 6-byte address. The two servers
// differ only in the last byte.
const bytes client_duid = {0, 3, 0, 1, 2, 0, 0, 0, 0, 1};
const bytes server_a = {0, 3, 0, 1, 2, 0, 0, 0, 0, 0xa};
const bytes server_b = {0, 3, 0, 1, 2, 0, 0, 0, 0, 0xb};

// One IA Address (option 5) nested in an IA_NA with IAID 1. T1 and T2 belong to the IA and the
// lifetimes to the address, with preferred before valid as on the wire.
bytes ia_na(std::uint32_t t1, std::uint32_t t2, const char *a, std::uint32_t pref = 3000, std::uint32_t valid = 4000)
{
	return opt(3, cat({be(1, 4), be(t1, 4), be(t2, 4), opt(5, cat({addr(a), be(pref, 4), be(valid, 4)}))}));
}

// sub follows the 25 fixed bytes (4 + 4 + 1 + 16), the place for nested options such as Prefix
// Exclude.
bytes ia_prefix(const char *p, int len, const bytes &sub = {}, std::uint32_t pref = 3000, std::uint32_t valid = 4000)
{
	return opt(26, cat({be(pref, 4), be(valid, 4), be(static_cast<std::uint64_t>(len), 1), addr(p), sub}));
}

// The prefixes are already complete options and are appended unchanged, so a test can also pass
// one it encoded itself.
bytes ia_pd(std::uint32_t iaid, std::uint32_t t1, std::uint32_t t2, std::initializer_list<bytes> prefixes)
{
	bytes body = cat({be(iaid, 4), be(t1, 4), be(t2, 4)});
	for (auto &p : prefixes)
		body.insert(body.end(), p.begin(), p.end());
	return opt(25, body);
}

// The transaction id is fixed at 0x123456, and tests that check ids rely on it. Both identifier
// options come before the caller's options.
bytes message(std::uint8_t type, const bytes &server, std::initializer_list<bytes> options)
{
	bytes m = cat({{type, 0x12, 0x34, 0x56}, opt(1, client_duid), opt(2, server)});
	for (auto &o : options)
		m.insert(m.end(), o.begin(), o.end());
	return m;
}

// data is only a view of m, so m must outlive the result. A temporary passed within the same
// handler call is fine, as it lives until the full expression ends.
received_msg rx(const bytes &m)
{
	received_msg r;
	r.data = m;
	r.have_pktinfo = true;
	r.src = *reinterpret_cast<const in6_addr *>(addr("fe80::1").data());
	r.dst = *reinterpret_cast<const in6_addr *>(addr("fe80::2").data());
	return r;
}

int reply(std::uint8_t orig, const bytes &m)
{
	auto r = rx(m);
	return handle_reply(orig, &r);
}

class Rozud6aReply : public ::testing::Test {
      protected:
	// The client starts out knowing its own identifier and wanting both an address and a prefix
	// without insisting on either. Tests that need another mode change it afterwards.
	void SetUp() override
	{
		client = client_state{};
		client.lists.client_id.add(opt(1, client_duid));
		client.addr_mode = req_mode::try_;
		client.prefix_mode = req_mode::try_;
		stubs = stub_record{};
	}
};

// A result of 1 ends the collection of offers and -1 lets it go on. With rc 1, preference 255 is
// enough only if the offer also has the prefix the fixture asks for; with rc 2 even an Advertise
// without any lease ends it.
TEST_F(Rozud6aReply, Preference255EndsCollectionOnlyWhenStillPositive)
{
	struct {
		const char *name;
		bytes msg;
		unsigned rc;
		int want;
	} cases[] = {
		{"255 with address and prefix",
		 message(2, server_a,
			 {opt(7, {255}), ia_na(0, 0, "2001:db8::5"), ia_pd(1, 0, 0, {ia_prefix("2001:db8:50::", 56)})}),
		 1, 1},
		{"255 without the prefix asked for", message(2, server_a, {opt(7, {255}), ia_na(0, 0, "2001:db8::5")}),
		 1, -1},
		{"no preference, first Solicit", message(2, server_a, {ia_na(0, 0, "2001:db8::5")}), 1, -1},
		{"anything after the second Solicit", message(2, server_a, {}), 2, 1},
	};
	for (auto &c : cases) {
		// handle_advertise stores offers in the client, so one left by an earlier row could affect
		// the next result.
		SetUp();
		EXPECT_EQ(handle_advertise(MSG_SOLICIT, rx(c.msg), c.rc), c.want) << c.name;
	}
}

TEST_F(Rozud6aReply, OffersSortedByPreferenceAndReplacedBySameServer)
{
	handle_advertise(MSG_SOLICIT, rx(message(2, server_a, {opt(7, {10}), ia_na(0, 0, "2001:db8::a")})), 1);
	handle_advertise(MSG_SOLICIT, rx(message(2, server_b, {opt(7, {20}), ia_na(0, 0, "2001:db8::b")})), 1);
	// server_a answers a second time, now with preference 5. Three Advertises from two servers
	// must leave two offers, with server_b's 20 in front.
	handle_advertise(MSG_SOLICIT, rx(message(2, server_a, {opt(7, {5}), ia_na(0, 0, "2001:db8::c")})), 1);
	ASSERT_EQ(client.lists.offers.size(), 2u);
	EXPECT_EQ(client.lists.offers[0].duid, server_b);
	EXPECT_EQ(client.lists.offers[1].duid, server_a);
	EXPECT_EQ(promote_server(), 1);
	// The offer keeps the bare DUID, while server_id holds the complete option with its 4-byte
	// header.
	EXPECT_EQ(client.lists.server_id.data, opt(2, server_b));
	ASSERT_EQ(client.lists.ia_na.size(), 1u);
	EXPECT_EQ(addr_text(client.lists.ia_na.entries[0].target), "2001:db8::b");
}

TEST_F(Rozud6aReply, ForcedAddressWithoutOneDropsTheAdvertiseButKeepsSolMaxRt)
{
	client.addr_mode = req_mode::force;
	client.prefix_mode = req_mode::none;
	EXPECT_EQ(handle_advertise(MSG_SOLICIT, rx(message(2, server_a, {opt(82, be(3600, 4))})), 2), -1);
	EXPECT_TRUE(client.lists.offers.empty());
	// The default is 120, so 3600 can only have come from the Advertise that was turned down.
	EXPECT_EQ(client.sol_mrt, 3600u);
}

// The only offer has a prefix but no address. Promoting it switches addresses off and starts a new
// Solicit, which then asks for prefixes alone.
TEST_F(Rozud6aReply, NoAddressOfferWithTryFallsBackToPrefixesOnly)
{
	handle_advertise(MSG_SOLICIT, rx(message(2, server_a, {ia_pd(1, 0, 0, {ia_prefix("2001:db8:50::", 56)})})), 1);
	EXPECT_EQ(promote_server(), 1);
	EXPECT_EQ(client.addr_mode, req_mode::none);
	EXPECT_EQ(stubs.requests, std::vector<int>{MSG_SOLICIT});
}

TEST_F(Rozud6aReply, PartialRenewReportsUpdatedAndKeepsRenewing)
{
	client.bound = true;
	for (const char *p : {"2001:db8:50::", "2001:db8:60::"}) {
		lease_entry e;
		inet_pton(AF_INET6, p, &e.target);
		e.length = 56;
		e.valid = 4000;
		e.preferred = 3000;
		e.iaid = 1;
		client.lists.ia_pd.add(e); // T1 and T2 already run out
	}
	// Only one of the two held prefixes is answered. The script hears of the change at once, but
	// -1 keeps the Renew going for the other prefix.
	auto partial = message(7, server_a, {ia_pd(1, 0, 0, {ia_prefix("2001:db8:50::", 56)})});
	EXPECT_EQ(reply(MSG_RENEW, (partial)), -1);
	EXPECT_EQ(stubs.scripts, std::vector<std::string>{"updated"});

	// The second Reply brings the missing prefix with T1 1000 and T2 2000. That completes the
	// Renew, and the client takes over those timers.
	auto full = message(7, server_a, {ia_pd(1, 1000, 2000, {ia_prefix("2001:db8:60::", 56)})});
	EXPECT_EQ(reply(MSG_RENEW, (full)), 1);
	EXPECT_EQ(client.t1, 1000);
	EXPECT_EQ(client.t2, 2000);
}

TEST_F(Rozud6aReply, NoBindingInRenewRunsARequest)
{
	client.bound = true;
	// Status 3 (NoBinding) sits inside the IA and not at message level. The server does not know
	// the lease, so the Renew turns into a Request.
	auto m = message(7, server_a, {opt(3, cat({be(1, 4), be(0, 4), be(0, 4), opt(13, cat({be(3, 2)}))}))});
	EXPECT_EQ(reply(MSG_RENEW, (m)), 1);
	EXPECT_EQ(stubs.requests, std::vector<int>{MSG_REQUEST});
}

// One bad option must not spoil the whole Reply: the address is still accepted and the result is
// 1, while the settings checked below keep their initial values.
TEST_F(Rozud6aReply, UnusableOptionsChangeNothing)
{
	auto m =
		message(7, server_a,
			{
				ia_na(1000, 2000, "2001:db8::5"), opt(23, cat({addr("2001:db8::53"), {1}})), // 17 bytes
				opt(82, be(10, 4)), opt(83, be(100000, 4)),
				opt(11, cat({{3, 1, 0}, bytes(8, 0), {2}, bytes(16, 7)})), // not a key
				opt(22, cat({addr("2001:db8::1"), addr("2001:db8::2")})),
				opt(32, {1}), // refresh time too short: received
			});
	EXPECT_EQ(reply(MSG_REQUEST, (m)), 1);
	EXPECT_TRUE(client.lists.dns.empty());
	EXPECT_TRUE(client.lists.sip_addr.empty());
	EXPECT_EQ(client.sol_mrt, 120u);
	EXPECT_EQ(client.inf_mrt, 120u);
	EXPECT_FALSE(client.have_reconf_key);
	// received holds complete options, so the search includes the code and length: 00 20 00 01 01.
	auto short_refresh = opt(32, {1});
	auto &got = client.lists.received.data;
	EXPECT_NE(std::search(got.begin(), got.end(), short_refresh.begin(), short_refresh.end()), got.end());

	// The values 60 and 86400 are accepted, whereas 10 and 100000 above were refused.
	auto good = message(7, server_a, {ia_na(1000, 2000, "2001:db8::5"), opt(82, be(60, 4)), opt(83, be(86400, 4))});
	EXPECT_EQ(reply(MSG_REQUEST, (good)), 1);
	EXPECT_EQ(client.sol_mrt, 60u);
	EXPECT_EQ(client.inf_mrt, 86400u);
}

TEST_F(Rozud6aReply, T2BelowT1IgnoresTheIa)
{
	// T1 of 2000 lies after T2 of 1000, so the IA is dropped with its address. Nothing usable is
	// left and the Request fails.
	auto m = message(7, server_a, {ia_na(2000, 1000, "2001:db8::5")});
	EXPECT_EQ(reply(MSG_REQUEST, (m)), 0);
	EXPECT_TRUE(client.lists.ia_na.empty());
}

// Here the status stands at message level, and its effect depends on what was sent. Status 2
// (NoAddrsAvail) fails a Request but not a Renew, and status 5 (UseMulticast) fails a Request but
// not a Rebind.
TEST_F(Rozud6aReply, StatusCodes)
{
	struct {
		std::uint8_t orig;
		std::uint16_t status;
		int want;
	} cases[] = {
		{MSG_REQUEST, 1, 0}, {MSG_RENEW, 1, 0},   {MSG_REQUEST, 2, 0}, {MSG_RENEW, 2, 1},
		{MSG_REQUEST, 6, 0}, {MSG_REQUEST, 5, 0}, {MSG_REBIND, 5, 1},  {MSG_REQUEST, 0, 1},
	};
	for (auto &c : cases) {
		SetUp();
		// A client still sending Requests has no lease yet, whereas Renew and Rebind presuppose
		// one.
		client.bound = c.orig != MSG_REQUEST;
		inet_pton(AF_INET6, "2001:db8::1", &client.server_unicast);
		auto m = message(7, server_a, {ia_na(1000, 2000, "2001:db8::5"), opt(13, cat({be(c.status, 2)}))});
		EXPECT_EQ(reply(c.orig, (m)), c.want) << int(c.orig) << " status " << c.status;
		// UseMulticast in answer to a Request clears the server's unicast address. The other rows,
		// including the Rebind with the same status, must leave it alone.
		EXPECT_EQ(IN6_IS_ADDR_UNSPECIFIED(&client.server_unicast), c.status == 5 && c.orig != MSG_REBIND);
	}
}

// The bits between the prefix length and the excluded length are the subnet id. For a /64 out of a
// /56 that is 8 bits, so the byte 2a fills bits 57 to 64 and turns 2001:db8:50::/56 into
// 2001:db8:50:2a::/64.
TEST_F(Rozud6aReply, PrefixExcludeParsedAndSentBack)
{
	struct {
		const char *name;
		bytes exclude;
		bool kept;
		const char *excluded;
	} cases[] = {
		{"/64 out of a /56", opt(67, {64, 0x2a}), true, "2001:db8:50:2a::"},
		{"exclude not longer than the prefix", opt(67, {56, 0}), false, nullptr},
		{"subnet id bytes missing", opt(67, {72}), true, nullptr}, // under 2 bytes: no exclude at all
	};
	for (auto &c : cases) {
		SetUp();
		auto m = message(7, server_a, {ia_pd(1, 1000, 2000, {ia_prefix("2001:db8:50::", 56, c.exclude)})});
		reply(MSG_REQUEST, (m));
		ASSERT_EQ(client.lists.ia_pd.size(), c.kept ? 1u : 0u) << c.name;
		if (c.kept && c.excluded) {
			// For a delegated prefix, router holds the excluded prefix and priority its length.
			auto &e = client.lists.ia_pd.entries[0];
			EXPECT_EQ(addr_text(e.router), c.excluded) << c.name;
			EXPECT_EQ(e.priority, 64) << c.name;
		}
	}
	// A /48 needs two subnet-id bytes for a /64.
	SetUp();
	reply(MSG_REQUEST,
	      (message(7, server_a, {ia_pd(1, 1000, 2000, {ia_prefix("2001:db8::", 48, opt(67, {64, 1}))})})));
	EXPECT_TRUE(client.lists.ia_pd.empty());

	// Sent back in a Renew: the IA Prefix with zero lifetimes, then the
	// Prefix Exclude whose single subnet-id byte follows the length.
	SetUp();
	reply(MSG_REQUEST,
	      (message(7, server_a, {ia_pd(1, 1000, 2000, {ia_prefix("2001:db8:50::", 56, opt(67, {64, 0x2a}))})})));
	client.addr_mode = req_mode::none;
	bytes out;
	dhcpv6_build(out, MSG_RENEW, 0x123456, 0);
	// The wanted bytes are one whole IA_PD, so a match also proves the nested lengths. T1, T2 and
	// both lifetimes are zero here although the Reply carried 1000, 2000, 3000 and 4000.
	auto want = ia_pd(1, 0, 0, {ia_prefix("2001:db8:50::", 56, opt(67, {64, 0x2a}), 0, 0)});
	EXPECT_NE(std::search(out.begin(), out.end(), want.begin(), want.end()), out.end());
}

TEST_F(Rozud6aReply, SolicitCarriesPrefixRequestsInNetworkOrder)
{
	// One request record is a 4-byte IAID (7) and a 2-byte prefix length (60).
	client.lists.pd_requests.add(bytes{0, 0, 0, 7, 0, 60});
	client.lists.req_opts.add(bytes{0, 23, 0, 82, 0, 83});
	bytes out;
	dhcpv6_build(out, MSG_SOLICIT, 0xabcdef, 5);
	EXPECT_EQ(bytes(out.begin(), out.begin() + 4), (bytes{1, 0xab, 0xcd, 0xef}));
	// The length shrinks to the single byte of an IA Prefix. The 8 zero bytes before it are both
	// lifetimes, and the 16 after it are an unspecified prefix.
	auto pd = ia_pd(7, 0, 0, {opt(26, cat({be(0, 8), {60}, bytes(16, 0)}))});
	EXPECT_NE(std::search(out.begin(), out.end(), pd.begin(), pd.end()), out.end());
	// Code 83 was requested too, but it is left out of a Solicit, so the option holds only 23 and
	// 82.
	auto oro = opt(6, {0, 23, 0, 82});
	EXPECT_NE(std::search(out.begin(), out.end(), oro.begin(), oro.end()), out.end());
	// The fixture wants an address but holds none, so the IA_NA goes out without an IA Address in
	// it.
	auto na = opt(3, cat({be(1, 4), be(0, 4), be(0, 4)}));
	EXPECT_NE(std::search(out.begin(), out.end(), na.begin(), na.end()), out.end());
}

TEST_F(Rozud6aReply, ReconfigureNeedsTheKeyAndAUnicastDestination)
{
	client.accept_reconfigure = true;
	std::memset(client.reconf_key, 0x40, 16);
	auto body = message(10, server_a, {opt(19, {MSG_RENEW})});
	// A Reconfigure carries transaction id 0, so the fixed id set by message() is overwritten.
	body[1] = body[2] = body[3] = 0;
	// The digest is computed over the message with its own 16 bytes set to zero, so m is built
	// that way first. The authentication option must stay last, because the digest is then copied
	// over the final 16 bytes.
	auto m = cat({body, opt(11, cat({{3, 1, 0}, bytes(8, 0), {2}, bytes(16, 0)}))});
	auto mac = md5_hmac(client.reconf_key, m);
	auto signed_msg = m;
	std::memcpy(signed_msg.data() + signed_msg.size() - 16, mac.data(), 16);

	EXPECT_FALSE(response_valid(rx(signed_msg), MSG_POLL, 0)) << "no key received yet";
	client.have_reconf_key = true;
	EXPECT_TRUE(response_valid(rx(signed_msg), MSG_POLL, 0));
	auto wrong = signed_msg;
	// The last byte belongs to the digest, so flipping one bit there breaks the signature and
	// nothing else.
	wrong.back() ^= 1;
	EXPECT_FALSE(response_valid(rx(wrong), MSG_POLL, 0));
	auto multicast = rx(signed_msg);
	inet_pton(AF_INET6, "ff02::1", &multicast.dst);
	EXPECT_FALSE(response_valid(multicast, MSG_POLL, 0));
	client.accept_reconfigure = false;
	EXPECT_FALSE(response_valid(rx(signed_msg), MSG_POLL, 0));

	// Both timers start above zero to show which one changes. The Reconfigure asks for a Renew, so
	// T1 drops to 0 to make it due now, and T2 stays.
	client.t1 = 1000;
	client.t2 = 2000;
	EXPECT_EQ(handle_reconfigure(rx(signed_msg)), MSG_RENEW);
	EXPECT_EQ(client.t1, 0);
	EXPECT_EQ(client.t2, 2000);
}

// The same bytes are judged by the running transaction: an IA rules the Reply out for an
// Information-Request but not for a Request. An id that is off by one is refused as well.
TEST_F(Rozud6aReply, InformationRequestRefusesIas)
{
	auto m = message(7, server_a, {ia_na(0, 0, "2001:db8::5")});
	EXPECT_FALSE(response_valid(rx(m), MSG_INFOREQ, 0x123456));
	EXPECT_TRUE(response_valid(rx(m), MSG_REQUEST, 0x123456));
	EXPECT_FALSE(response_valid(rx(m), MSG_REQUEST, 0x123457));
}

TEST(Rozud6aEntries, UpdateHoldOffAndFloor)
{
	entry_list l;
	lease_entry e;
	inet_pton(AF_INET6, "2001:db8::", &e.target);
	e.length = 64;
	e.valid = 3600;
	e.preferred = 1800;
	EXPECT_TRUE(entry_update(l, e, 0, 3));
	// The lifetimes move by 2 s and 1 s, less than the hold-off of 3 s, so the entry counts as
	// unchanged.
	e.valid = 3602;
	e.preferred = 1801;
	EXPECT_FALSE(entry_update(l, e, 0, 3)) << "within the hold-off";
	// 100 is below both the stored 3600 and the floor of 7200, so the entry ends up with 7200.
	e.valid = 100;
	EXPECT_TRUE(entry_update(l, e, 7200, 3));
	EXPECT_EQ(l.entries[0].valid, 7200u) << "a lower lifetime under the floor takes the floor";
	e.valid = 0;
	EXPECT_TRUE(entry_update(l, e, 0, 0));
	EXPECT_TRUE(l.empty());
	// Without aux an entry counts 56 bytes, so 18 entries take 1008 of the 1024 and a nineteenth
	// would need 1064. Changing byte 7 gives each entry a different /64.
	for (int i = 0; i < 18; ++i) {
		e.valid = 100;
		e.target.s6_addr[7] = static_cast<std::uint8_t>(i);
		EXPECT_EQ(entry_update(l, e, 0, 0), i < 18) << i;
	}
	EXPECT_EQ(l.size(), 18u);
	e.target.s6_addr[7] = 99;
	EXPECT_FALSE(entry_update(l, e, 0, 0)) << "1024 bytes at the most";
	EXPECT_LE(l.bytes(), list_max);
}

} // namespace

namespace {

// The header is 16 bytes long: type 134, code, checksum, hop limit 64, flags, router lifetime,
// reachable time and retransmit time.
bytes ra(std::uint16_t lifetime, std::initializer_list<bytes> options, std::uint8_t flags = 0)
{
	bytes m = cat({{134, 0, 0, 0, 64, flags}, be(lifetime, 2), be(30000, 4), be(1000, 4)});
	for (auto &o : options)
		m.insert(m.end(), o.begin(), o.end());
	return m;
}

// The length byte counts units of 8 bytes including type and length, so the body must be 2 bytes
// short of a multiple of 8. The DNS server option below has 22 bytes, which gives 3.
bytes ra_opt(std::uint8_t type, const bytes &body)
{
	return cat({{type, static_cast<std::uint8_t>((body.size() + 2) / 8)}, body});
}

in6_addr in6(const char *text)
{
	in6_addr a;
	inet_pton(AF_INET6, text, &a);
	return a;
}

TEST(Rozud6aRa, AdvertisementsAcceptedAndCapped)
{
	client = client_state{};
	client.iface_id = in6("fe80::1234:56ff:fe78:9abc");
	auto router = in6("fe80::1");
	auto rdnss = ra_opt(25, cat({{0, 0}, be(600, 4), addr("2001:db8::53")}));
	auto dnssl = ra_opt(31, cat({{0, 0}, be(600, 4), {3, 'l', 'a', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
	// 0xc0 sets the on-link and autonomous flags, so this one option yields both a route and an
	// address. The address joins the /64 with the lower half of iface_id.
	auto prefix = ra_opt(3, cat({{64, 0xc0}, be(86400, 4), be(14400, 4), be(0, 4), addr("2001:db8:7::")}));
	auto rio_prefix = addr("2001:db8:77::");
	// Eight prefix bytes are enough for a /48, which makes the body 14 bytes and the option length
	// 2.
	rio_prefix.resize(8);
	auto rio = ra_opt(24, cat({{48, 0x18}, be(1200, 4), rio_prefix}));
	auto mtu = ra_opt(5, cat({{0, 0}, be(1400, 4)}));
	bool changed = false;
	ASSERT_TRUE(ra_parse(ra(300, {rdnss, dnssl, prefix, rio, mtu}, 0x08), router, 255, changed));
	EXPECT_TRUE(changed);
	auto env = script_environment(client);
	auto var = [&](const std::string &name) {
		for (auto &v : env)
			if (v.rfind(name + "=", 0) == 0)
				return v.substr(name.size() + 1);
		return std::string("<unset>");
	};
	EXPECT_EQ(var("RA_DNS"), "2001:db8::53");
	EXPECT_EQ(var("RA_DOMAINS"), "lan");
	EXPECT_EQ(var("RA_ADDRESSES"), "2001:db8:7:0:1234:56ff:fe78:9abc/64,14400,86400");
	// The metric follows the route preference: 0x08 in the header means high and gives 384, 0x18
	// in the route option means low and gives 640. The on-link prefix has no router and gets 256.
	EXPECT_EQ(var("RA_ROUTES"),
		  "::/0,fe80::1,300,384 2001:db8:7::/64,,86400,256 2001:db8:77::/48,fe80::1,1200,640");
	EXPECT_EQ(var("RA_MTU"), "1400");
	EXPECT_EQ(var("RA_HOPLIMIT"), "64");
	// RDNSS and DNSSL live no longer than the router does.
	EXPECT_EQ(client.lists.ra_dns.entries.at(0).valid, 300u);
	EXPECT_EQ(client.lists.ra_search.entries.at(0).valid, 300u);

	// ra_parse reports a change by setting the flag, so it has to be cleared before the second
	// call.
	changed = false;
	EXPECT_TRUE(ra_parse(ra(300, {rdnss, dnssl, prefix, rio, mtu}, 0x08), router, 255, changed));
	EXPECT_FALSE(changed) << "the same advertisement again changes nothing";

	// Each row breaks one condition. A hop limit of 255 shows that no router forwarded the packet,
	// and the source must be link-local.
	struct {
		const char *name;
		bytes pkt;
		in6_addr src;
		int hoplimit;
	} ignored[] = {
		{"hop limit 64", ra(300, {}), router, 64},
		{"global source", ra(300, {}), in6("2001:db8::1"), 255},
		{"option of length 0", ra(300, {{3, 0, 0, 0, 0, 0, 0, 0}}), router, 255},
		{"option past the end", ra(300, {{3, 4, 0, 0}}), router, 255},
		{"a solicitation", cat({{133, 0, 0, 0}, bytes(12, 0)}), router, 255},
	};
	for (auto &c : ignored)
		EXPECT_FALSE(ra_parse(c.pkt, c.src, c.hoplimit, changed)) << c.name;

	// 0x10 is the reserved preference. Only that option is skipped: the advertisement itself is
	// accepted and the three earlier routes stay.
	auto reserved = ra_opt(24, cat({{48, 0x10}, be(1200, 4), bytes(8, 0x20)}));
	EXPECT_TRUE(ra_parse(ra(300, {reserved}), router, 255, changed));
	EXPECT_EQ(client.lists.ra_routes.size(), 3u) << "a reserved route preference is ignored";
}

} // namespace
