// Address and prefix assignment, the IA part of replies and binding life.
#include <gtest/gtest.h>

#include <array>

#include "dhcpv6_test_util.h"

using namespace t6;
using namespace dhcpv6;

namespace {

// The return value of the handler with the bytes it wrote; out is empty when len is zero or
// negative.
struct result {
	int len;
	bytes out;
};

// Runs one client message through the IA code and keeps the part of the buffer that was filled.
// src is the peer address, which becomes the gateway of routes to delegated prefixes.
result handle(ia_iface &i, const bytes &m, const char *src = "fe80::2")
{
	// A fixed 512 bytes is the space the reply may use.
	std::array<std::uint8_t, 512> buf{};
	int n = dhcpv6_ia_handle_IAs(buf, i, peer(src), m);
	return {n, n > 0 ? bytes(buf.begin(), buf.begin() + n) : bytes{}};
}

// The IA options of an IA part, each with its sub-options.
std::vector<found> ias(const bytes &part)
{
	return reply_options(part, 0);
}

// The binding list also holds a border entry that belongs to no client, so it is left out here.
// The pointers refer to entries of the interface, so tests call this again after bindings may have
// been freed.
std::vector<dhcpv6_assignment *> bindings(ia_iface &i)
{
	std::vector<dhcpv6_assignment *> out;
	for (auto &a : i.bindings)
		if (!a.is_border())
			out.push_back(&a);
	return out;
}

// The border is the last entry, and its assigned value is the end of the usable subnet ids: 16 for
// a /60, 256 for a /56.
std::uint32_t border(ia_iface &i)
{
	return i.bindings.back().assigned;
}

} // namespace

// The clock is g.now and moves only when the test changes it, so expiry needs no waiting.
TEST(dhcpv6_ia, na_host_id_from_duid_is_stable_across_expiry)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	auto r = handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	ASSERT_GT(r.len, 0);
	auto b = bindings(i);
	ASSERT_EQ(b.size(), 1u);
	std::uint32_t id = b[0]->assigned;
	// Without a static host entry the id comes from the range 0x100 to 0xffe.
	EXPECT_GE(id, 0x100u);
	EXPECT_LE(id, 0xffeu);
	auto ia = ias(r.out);
	ASSERT_EQ(ia.size(), 1u);
	EXPECT_EQ(ia[0].code, OPT_IA_NA);
	auto sub = ia_sub(ia[0].data);
	ASSERT_EQ(sub.size(), 1u);
	ASSERT_EQ(sub[0].code, OPT_IA_ADDR);
	in6_addr got;
	// The option data starts with the 16 byte address; the two lifetimes follow it.
	std::memcpy(&got, sub[0].data.data(), 16);
	char want[64];
	std::snprintf(want, sizeof(want), "2001:db8:1::%x", id);
	EXPECT_EQ(txt(got), want);
	EXPECT_TRUE(b[0]->flags & OAF_BOUND);
	std::string line = std::string("DHCPV6 REQUEST IA_NA from 00030001020000000001 on lan: ok ") + want + "/128 ";
	EXPECT_NE(std::find(g.logs.begin(), g.logs.end(), line), g.logs.end()) << (g.logs.empty() ? "" : g.logs.back());

	// After the binding expired, the same DUID gets the same id again.
	g.now += 8000;
	dhcpv6_ia_expire(g.now);
	EXPECT_TRUE(bindings(i).empty());
	// Interface addresses carry absolute end times. The clock has jumped 8000 s, so they are moved
	// ahead of it before the client asks again.
	for (auto &e : i.addr6)
		e.preferred = e.valid = static_cast<std::uint32_t>(g.now + 7200);
	handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	ASSERT_EQ(bindings(i).size(), 1u);
	EXPECT_EQ(bindings(i)[0]->assigned, id);
}

TEST(dhcpv6_ia, static_host_by_mac_gets_its_host_id)
{
	env_guard g;
	// The DUID from duid_ll(1) ends in the MAC address 02:00:00:00:00:01. That is how this host
	// entry is found, although the request names no MAC.
	g.add_host(0x123, {2, 0, 0, 0, 0, 1}, "printer");
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	auto r = handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	auto sub = ia_sub(ias(r.out).at(0).data);
	in6_addr got;
	std::memcpy(&got, sub.at(0).data.data(), 16);
	EXPECT_EQ(txt(got), "2001:db8:1::123");
	auto b = bindings(i);
	ASSERT_EQ(b.size(), 1u);
	EXPECT_TRUE(b[0]->flags & OAF_STATIC);
	EXPECT_EQ(b[0]->hostname, "printer");
}

// A /60 holds 16 subnets of /64 and a /62 takes four of them. The ids 4, 8 and 12 go to the first
// three clients; the next aligned block would start at the border, 16. The fourth client gets a
// /63 at id 2 instead, which is 0x10 + 2 = 0x12 in the address.
TEST(dhcpv6_ia, pd_first_fit_in_a_slash60_then_longer_retry)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:0:10::1", 60}});
	EXPECT_EQ(border(i), 16u);
	struct {
		std::uint8_t last;
		const char *want;
		int len;
	} cases[] = {
		{1, "2001:db8:0:14::", 62},
		{2, "2001:db8:0:18::", 62},
		{3, "2001:db8:0:1c::", 62},
		// The fifth /62 does not fit; the retry with /63 takes subnet id 2.
		{4, "2001:db8:0:12::", 63},
	};
	for (auto &c : cases) {
		auto r = handle(i, msg(REQUEST, {clientid(duid_ll(c.last)), ia_pd(1)}));
		auto sub = ia_sub(ias(r.out).at(0).data);
		ASSERT_EQ(sub.size(), 1u) << c.want;
		ASSERT_EQ(sub[0].code, OPT_IA_PREFIX);
		in6_addr p;
		// The prefix follows two 4 byte lifetimes and the length byte, so the length is at offset
		// 8 and the prefix at 9.
		std::memcpy(&p, sub[0].data.data() + 9, 16);
		EXPECT_EQ(txt(p), c.want);
		EXPECT_EQ(sub[0].data[8], c.len);
	}
	// Routes via the requesting peer, metric 1024, one per bound prefix.
	ASSERT_FALSE(g.routes.empty());
	EXPECT_EQ(g.routes.back().prefix, "2001:db8:0:12::");
	EXPECT_EQ(g.routes.back().len, 63);
	EXPECT_EQ(g.routes.back().gw, "fe80::2");
	EXPECT_EQ(g.routes.back().metric, 1024u);
	EXPECT_TRUE(g.routes.back().add);
}

// For a /62 two bits count, and 0xc & 3 is 0, so the hint for c falls back to the first fit at 4.
// For a length of 80 no bit is left and the first free /64 is id 1.
TEST(dhcpv6_ia, pd_prefix_hint_rules)
{
	struct {
		const char *hint;
		std::uint8_t len;
		const char *want;
	} cases[] = {
		// The low (64 - length) bits of the second word are the hint: zero
		// for an aligned /62, so the first fit decides.
		{"2001:db8:0:4::", 62, "2001:db8:0:4::"},
		{"2001:db8:0:c::", 62, "2001:db8:0:4::"},
		// A /63 hint with its low bit set names subnet id 1 exactly.
		{"2001:db8:0:1::", 63, "2001:db8:0:1::"},
		// Lengths above 64 are treated as 64.
		{"2001:db8::", 80, "2001:db8:0:1::"},
	};
	for (auto &c : cases) {
		// A new environment for each case keeps an earlier assignment from taking the id that the
		// next one expects.
		env_guard g;
		auto &i = g.iface("lan", {{"2001:db8::1", 56}});
		auto r = handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_pd(1, ia_prefix(c.hint, c.len))}));
		auto sub = ia_sub(ias(r.out).at(0).data);
		ASSERT_FALSE(sub.empty()) << c.hint;
		in6_addr p;
		std::memcpy(&p, sub[0].data.data() + 9, 16);
		EXPECT_EQ(txt(p), c.want) << c.hint << "/" << int(c.len);
	}
}

// The border is 2 to the power of (64 - prefix length), so going from /56 to /60 lowers it from
// 256 to 16.
TEST(dhcpv6_ia, border_follows_the_prefixes_and_moves_bindings)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8::1", 56}});
	EXPECT_EQ(border(i), 256u);
	// Place a /64 at subnet id 255 by its hint.
	handle(i, msg(REQUEST, {clientid(duid_ll(9)), ia_pd(1, ia_prefix("2001:db8:0:ff::", 64))}));
	// A /64 hint has no usable bits (0): first fit gives 1. Use the
	// binding directly to check the reassignment.
	auto b = bindings(i);
	ASSERT_EQ(b.size(), 1u);
	// 255 lies below the old border and above the new one, so the binding cannot stay where it is
	// and has to move to the first free id.
	b[0]->assigned = 255;
	// The function compares the old list with the current one, so the copy must be taken before
	// the change.
	auto old = i.addr6;
	i.addr6 = {{a6("2001:db8::1"), 60, static_cast<std::uint32_t>(g.now + 7200),
		    static_cast<std::uint32_t>(g.now + 7200)}};
	dhcpv6_ia_addr_list_changed(i, old);
	EXPECT_EQ(border(i), 16u);
	b = bindings(i);
	ASSERT_EQ(b.size(), 1u);
	EXPECT_EQ(b[0]->assigned, 1u);
	// No prefix shorter than /64 (or one of /32 and shorter): no room.
	for (int len : {64, 32, 20}) {
		old = i.addr6;
		i.addr6[0].prefix = static_cast<std::uint8_t>(len);
		dhcpv6_ia_addr_list_changed(i, old);
		EXPECT_EQ(border(i), 0u) << len;
	}
}

// T1 is half and T2 is 80 percent of the preferred lifetime: 1800 gives 900 and 1440. In the
// second case 4000000000 * 8 is far above 32 bits. An infinite lifetime is passed on as infinite.
TEST(dhcpv6_ia, t1_t2_from_the_preferred_lifetime)
{
	struct {
		std::uint32_t lease, pref, t1, t2;
	} cases[] = {
		{3600, 1800, 900, 1440},
		// 32-bit products would wrap here.
		{4000000000u, 4000000000u, 2000000000u, 3200000000u},
		{ia_infinite, ia_infinite, ia_infinite, ia_infinite},
	};
	for (auto &c : cases) {
		env_guard g;
		auto &i = g.iface("lan", {{"2001:db8:1::1", 64}}, 0);
		// Infinite address lifetimes do not shorten the result, so the lease settings alone decide
		// it.
		i.addr6[0].preferred = i.addr6[0].valid = ia_infinite;
		i.leasetime = c.lease;
		i.preferred_lifetime = c.pref;
		auto r = handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
		auto ia = ias(r.out).at(0).data;
		// The IA data is the IAID at offset 0, then T1 at 4 and T2 at 8.
		EXPECT_EQ(rd32(ia, 4), c.t1) << c.pref;
		EXPECT_EQ(rd32(ia, 8), c.t2) << c.pref;
	}
}

TEST(dhcpv6_ia, renew_returns_unknown_addresses_with_zero_lifetimes)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}, {"2001:db8:2::1", 64}});
	handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	// The second prefix becomes deprecated.
	i.addr6[1].preferred = static_cast<std::uint32_t>(g.now);
	std::uint32_t id = bindings(i)[0]->assigned;
	char old[64];
	std::snprintf(old, sizeof(old), "2001:db8:2::%x", id);
	// The client still names the address it had in the deprecated prefix. The reply lists the live
	// address first and then this one with both lifetimes zero, which tells the client to drop it.
	auto r = handle(i, msg(RENEW, {clientid(duid_ll(1)), ia_na(1, iaaddr(old, 100, 200))}));
	auto sub = ia_sub(ias(r.out).at(0).data);
	ASSERT_EQ(sub.size(), 2u);
	in6_addr a;
	std::memcpy(&a, sub[1].data.data(), 16);
	EXPECT_EQ(txt(a), old);
	// The preferred and the valid lifetime follow the address, at offsets 16 and 20.
	EXPECT_EQ(rd32(sub[1].data, 16), 0u);
	EXPECT_EQ(rd32(sub[1].data, 20), 0u);
	EXPECT_NE(rd32(sub[0].data, 16), 0u);
}

TEST(dhcpv6_ia, decline_blocks_the_host_id_for_an_hour)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	std::uint32_t id = bindings(i)[0]->assigned;
	auto r = handle(i, msg(DECLINE, {clientid(duid_ll(1)), ia_na(1)}));
	// Only the top-level status: code 0.
	auto top = reply_options(r.out, 0);
	ASSERT_EQ(top.size(), 1u);
	EXPECT_EQ(top[0].code, OPT_STATUS);
	auto b = bindings(i);
	ASSERT_EQ(b.size(), 1u);
	EXPECT_FALSE(b[0]->flags & OAF_BOUND);
	EXPECT_EQ(b[0]->valid_until, g.now + 3600);
	// The binding is kept to block the id, but its DUID is overwritten with ten zero bytes. The
	// client no longer matches it and so gets a second binding below.
	EXPECT_EQ(b[0]->duid, bytes(10, 0));
	// The same client asks again: the host id is not handed out twice.
	handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	b = bindings(i);
	ASSERT_EQ(b.size(), 2u);
	EXPECT_NE(b[0]->assigned, b[1]->assigned);
	// One second past the block time the declined entry goes, while the new binding of the client
	// lives on.
	g.now += 3601;
	dhcpv6_ia_expire(g.now);
	EXPECT_EQ(bindings(i).size(), 1u);
	(void)id;
}

// A client without a binding is told so inside the IA, while a successful release is answered at
// the top level with no IA at all.
TEST(dhcpv6_ia, status_cases)
{
	struct {
		const char *name;
		std::uint8_t type;
		bool bind_first;
		bool addresses;
		std::uint16_t want_ia_status; // 0xffff: no IA in the output
		int want_len_sign;            // -1 / 0 / 1
	} cases[] = {
		{"renew without binding", RENEW, false, true, STATUS_NOBINDING, 1},
		{"release without binding", RELEASE, false, true, STATUS_NOBINDING, 1},
		{"release with binding", RELEASE, true, true, 0xffff, 1},
		{"request, no addresses", REQUEST, false, false, STATUS_NOADDRSAVAIL, 1},
	};
	for (auto &c : cases) {
		env_guard g;
		auto &i = c.addresses ? g.iface("lan", {{"2001:db8:1::1", 64}}) : g.iface("lan", {});
		if (c.bind_first)
			handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
		auto r = handle(i, msg(c.type, {clientid(duid_ll(1)), ia_na(1)}));
		ASSERT_GT(r.len, 0) << c.name;
		auto top = reply_options(r.out, 0);
		bool have_ia = !top.empty() && top[0].code == OPT_IA_NA;
		if (c.want_ia_status == 0xffff) {
			EXPECT_FALSE(have_ia) << c.name;
			continue;
		}
		ASSERT_TRUE(have_ia) << c.name;
		// 12 bytes of IA header, 4 of option header and 2 of status code make 18, so the status
		// carries no text.
		EXPECT_EQ(top[0].data.size(), 18u) << c.name;
		auto sub = ia_sub(top[0].data);
		ASSERT_EQ(sub.size(), 1u);
		EXPECT_EQ(sub[0].code, OPT_STATUS);
		EXPECT_EQ(sub[0].data, (bytes{0, static_cast<std::uint8_t>(c.want_ia_status)})) << c.name;
	}
}

// CONFIRM answers with one status for the message as a whole, whereas a REQUEST reports the wrong
// link inside the IA that has it.
TEST(dhcpv6_ia, confirm_and_onlink)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_na(1)}));
	char mine[64];
	std::snprintf(mine, sizeof(mine), "2001:db8:1::%x", bindings(i)[0]->assigned);
	// On-link: status ok at the top.
	auto r = handle(i, msg(CONFIRM, {clientid(duid_ll(1)), ia_na(1, iaaddr(mine))}));
	auto top = reply_options(r.out, 0);
	ASSERT_EQ(top.size(), 1u);
	EXPECT_EQ(top[0].data, (bytes{0, 0}));
	// Another prefix: NotOnLink.
	r = handle(i, msg(CONFIRM, {clientid(duid_ll(1)), ia_na(1, iaaddr("2001:db8:9::5"))}));
	top = reply_options(r.out, 0);
	ASSERT_EQ(top.size(), 1u);
	EXPECT_EQ(top[0].data, (bytes{0, STATUS_NOTONLINK}));
	// No address in the IA: nothing to say.
	EXPECT_EQ(handle(i, msg(CONFIRM, {clientid(duid_ll(1)), ia_na(1)})).len, 0);
	// A REQUEST for a foreign address: NotOnLink in the IA, binding freed.
	r = handle(i, msg(REQUEST, {clientid(duid_ll(5)), ia_na(3, iaaddr("2001:db8:9::5"))}));
	auto sub = ia_sub(reply_options(r.out, 0).at(0).data);
	EXPECT_EQ(sub.at(0).data, (bytes{0, STATUS_NOTONLINK}));
	// The one binding left belongs to the first client; the failed request of the other leaves
	// none behind.
	EXPECT_EQ(bindings(i).size(), 1u);
}

// A missing, an empty and an overlong identifier give no reply. 130 bytes is the longest that is
// accepted and 131 is the first that is refused.
TEST(dhcpv6_ia, client_identifier_rules)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	EXPECT_EQ(handle(i, msg(REQUEST, {ia_na(1)})).len, 0);
	EXPECT_EQ(handle(i, msg(REQUEST, {clientid(bytes(131, 1)), ia_na(1)})).len, 0);
	EXPECT_EQ(handle(i, msg(REQUEST, {clientid({}), ia_na(1)})).len, 0);
	EXPECT_GT(handle(i, msg(REQUEST, {clientid(bytes(130, 1)), ia_na(1)})).len, 0);
	// Four requests leave one binding, so the refused ones stored nothing.
	EXPECT_TRUE(bindings(i).size() == 1);
}

// The data is a flags byte followed by DNS labels. Of "pc1.lan" only the first label becomes the
// host name. A name that breaks the host name rules is still stored but flagged, so the binding
// itself does not fail.
TEST(dhcpv6_ia, fqdn_hostname_and_broken_names)
{
	struct {
		bytes fqdn;
		std::string host;
		bool broken;
	} cases[] = {
		{{0, 3, 'p', 'c', '1', 3, 'l', 'a', 'n', 0}, "pc1", false},
		{{0, 4, '-', 'p', 'c', '1'}, "-pc1", true},
		{{0, 3, 'a', '\n', 'b'}, "a\nb", true},
	};
	for (auto &c : cases) {
		env_guard g;
		auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
		handle(i, msg(REQUEST, {clientid(duid_ll(1)), opt(OPT_FQDN, c.fqdn), ia_na(1)}));
		auto b = bindings(i);
		ASSERT_EQ(b.size(), 1u);
		EXPECT_EQ(b[0]->hostname, c.host);
		EXPECT_EQ(bool(b[0]->flags & OAF_BROKEN_HOSTNAME), c.broken) << c.host;
	}
}

// A plain SOLICIT reserves the address for 60 s as a tentative offer. With rapid commit there is
// no later REQUEST, so the binding must be bound at once.
TEST(dhcpv6_ia, solicit_tentative_and_rapid_commit_bound)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	handle(i, msg(SOLICIT, {clientid(duid_ll(1)), ia_na(1)}));
	auto b = bindings(i);
	ASSERT_EQ(b.size(), 1u);
	EXPECT_EQ(b[0]->flags & (OAF_TENTATIVE | OAF_BOUND), unsigned(OAF_TENTATIVE));
	EXPECT_EQ(b[0]->valid_until, g.now + 60);
	handle(i, msg(SOLICIT, {clientid(duid_ll(2)), opt(OPT_RAPID_COMMIT, {}), ia_na(1)}));
	b = bindings(i);
	ASSERT_EQ(b.size(), 2u);
	for (auto *a : b) {
		// Found by DUID, because the position in the list depends on the assigned id and not on
		// the order of arrival.
		if (a->duid == duid_ll(2)) {
			EXPECT_EQ(a->flags & (OAF_TENTATIVE | OAF_BOUND), unsigned(OAF_BOUND));
		}
	}
}

TEST(dhcpv6_ia, reconfigure_accept_delivers_the_key)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 56}});
	auto r = handle(i, msg(REQUEST, {clientid(duid_ll(1)), opt(OPT_RECONF_ACCEPT, {}), ia_na(1), ia_pd(2)}));
	auto top = reply_options(r.out, 0);
	// Reconfigure accept and the key come once, before the first IA.
	ASSERT_GE(top.size(), 3u);
	EXPECT_EQ(top[0].code, OPT_RECONF_ACCEPT);
	EXPECT_EQ(top[1].code, OPT_AUTH);
	// Protocol, algorithm, replay method, 8 bytes of replay counter, a type byte and the 16 byte
	// key make 28. The type is at offset 11 and the key starts at 12.
	ASSERT_EQ(top[1].data.size(), 28u);
	EXPECT_EQ(top[1].data[0], 3);
	EXPECT_EQ(top[1].data[1], 1);
	EXPECT_EQ(top[1].data[11], 1);
	auto b = bindings(i);
	ASSERT_FALSE(b.empty());
	EXPECT_TRUE(std::equal(b[0]->key.begin(), b[0]->key.end(), top[1].data.begin() + 12));
	// The request has two IAs, yet the key must not be repeated for the second.
	int n = 0;
	for (auto &o : top)
		n += o.code == OPT_AUTH;
	EXPECT_EQ(n, 1);
	EXPECT_TRUE(b[0]->accept_reconf);

	// A prefix change starts the Reconfigure of each delegated prefix.
	auto old = i.addr6;
	i.addr6.push_back({a6("2001:db8:5::1"), 56, static_cast<std::uint32_t>(g.now + 7200),
			   static_cast<std::uint32_t>(g.now + 7200)});
	dhcpv6_ia_addr_list_changed(i, old);
	// The change itself sends the first Reconfigure, before any tick.
	EXPECT_EQ(g.reconf_sent, 1);
	// Resend schedule: 2, 6, 14, 30, 62, 126, 254 s after the first.
	std::vector<std::int64_t> at;
	// The gaps double from 2 s up to 128 s, and their running sums are the expected times. Half
	// second ticks hit each of them, and going on to 600 s shows that nothing is sent after the
	// seventh resend.
	for (std::int64_t ms = g.now * 1000; ms <= g.now * 1000 + 600000; ms += 500) {
		int before = g.reconf_sent;
		dhcpv6_ia_reconf_tick(ms);
		if (g.reconf_sent != before)
			at.push_back((ms - g.now * 1000) / 1000);
	}
	EXPECT_EQ(at, (std::vector<std::int64_t>{2, 6, 14, 30, 62, 126, 254}));
}

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// A child process plays the prefix manager on a Unix socket. It saves the request to a file, so
// the parent can check both the text that was sent and the way the answer was used.
TEST(dhcpv6_ia, prefix_manager_protocol)
{
	char dir[] = "/tmp/dhcpv6-pdm-XXXXXX";
	// mkdtemp writes the real name over the X characters, so dir must be a writable array.
	ASSERT_TRUE(mkdtemp(dir));
	std::string path = std::string(dir) + "/pdm.sock", seen = std::string(dir) + "/request";
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sun{};
	sun.sun_family = AF_UNIX;
	std::strcpy(sun.sun_path, path.c_str());
	ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
	// Listening starts before the fork, so the parent can connect even if the child has not
	// reached accept yet.
	listen(l, 1);
	pid_t pid = fork();
	if (pid == 0) {
		int c = accept(l, nullptr, nullptr);
		std::string req;
		char b[256];
		// A stream may deliver the request in pieces; the blank line marks its end.
		while (req.find("\n\n") == std::string::npos) {
			ssize_t n = read(c, b, sizeof(b));
			if (n <= 0)
				_exit(1);
			req.append(b, static_cast<size_t>(n));
		}
		// The unnamed stream closes at the end of the statement, so the file is complete before
		// the parent gets an answer.
		std::ofstream(seen) << req;
		// One good line, one with preferred > valid (skipped), one malformed.
		const char ans[] = "2001:db8:99::/56,3600,7200\n2001:db8:98::/48,9000,100\nnonsense\n\n";
		// One byte less than the array leaves out the terminating zero.
		if (write(c, ans, sizeof(ans) - 1) < 0)
			_exit(1);
		// Keeps the connection open for a while after the answer, because exiting closes it.
		usleep(300000);
		_exit(0);
	}
	// The parent drops its copy of the listening socket; the child still holds its own.
	close(l);
	{
		env_guard g;
		auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
		i.pd_manager = path;
		auto r = handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_pd(0x2a)}));
		auto top = ias(r.out);
		ASSERT_EQ(top.size(), 1u);
		auto sub = ia_sub(top[0].data);
		ASSERT_EQ(sub.size(), 1u);
		ASSERT_EQ(sub[0].code, OPT_IA_PREFIX);
		EXPECT_EQ(rd32(sub[0].data, 0), 3600u);
		EXPECT_EQ(rd32(sub[0].data, 4), 7200u);
		EXPECT_EQ(sub[0].data[8], 56);
		in6_addr p;
		std::memcpy(&p, sub[0].data.data() + 9, 16);
		EXPECT_EQ(txt(p), "2001:db8:99::");
		std::stringstream want;
		// The request is the DUID and the IAID in hex, 0x2a as "2a", then the wanted prefix. The
		// client gave no hint, so it asks for ::/62 with zero lifetimes. A blank line ends it.
		want << "00030001020000000001,2a\n::/62,0,0\n\n";
		std::ifstream f(seen);
		std::stringstream got;
		got << f.rdbuf();
		EXPECT_EQ(got.str(), want.str());
		// The manager binding heads the list.
		EXPECT_TRUE(i.bindings.front().from_manager);
		// The valid lifetime from the manager, 7200, is stored as an absolute end time.
		EXPECT_EQ(i.bindings.front().valid_until, g.now + 7200);
	}
	int st;
	// Reaps the child, so no process is left over and the directory is no longer in use when it is
	// removed.
	waitpid(pid, &st, 0);
	std::filesystem::remove_all(dir);

	// No manager listening: the assignment fails with NoPrefixAvail.
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	i.pd_manager = "/nonexistent/pdm.sock";
	auto r = handle(i, msg(REQUEST, {clientid(duid_ll(1)), ia_pd(1)}));
	auto sub = ia_sub(ias(r.out).at(0).data);
	EXPECT_EQ(sub.at(0).data, (bytes{0, STATUS_NOPREFIXAVAIL}));
}

namespace {

// A DUID-LL whose last three bytes count clients, for thousands of them.
bytes duid_n(unsigned n)
{
	return {0,
		3,
		0,
		1,
		2,
		0,
		0,
		static_cast<std::uint8_t>(n >> 16),
		static_cast<std::uint8_t>(n >> 8),
		static_cast<std::uint8_t>(n)};
}

// Returns the first status code found in any IA. An IA without one counts as success, which is how
// a normal assignment looks.
std::uint16_t ia_status(const bytes &part)
{
	for (auto &ia : ias(part))
		for (auto &s : ia_sub(ia.data))
			if (s.code == OPT_STATUS && s.data.size() >= 2)
				return static_cast<std::uint16_t>(s.data[0] << 8 | s.data[1]);
	return STATUS_OK;
}

} // namespace

// The range 0x100 to 0xffe has 3839 ids, so 3000 clients fill more than three quarters of it and
// collisions are certain to be tested. A few clients may stay without an id, hence the limit of
// more than 2700.
TEST(dhcpv6_ia, thousands_of_clients_keep_their_bindings_and_host_ids)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	const unsigned n = 3000;
	std::map<unsigned, std::uint32_t> ids;
	for (unsigned c = 0; c < n; ++c) {
		auto r = handle(i, msg(REQUEST, {clientid(duid_n(c)), ia_na(1)}));
		ASSERT_GT(r.len, 0);
		if (ia_status(r.out) != STATUS_OK)
			continue; // the 100 tries of a few clients find no free id
		for (auto &a : i.bindings)
			if (a.duid == duid_n(c))
				ids[c] = a.assigned;
	}
	EXPECT_GT(ids.size(), n * 9 / 10);
	// Host ids are unique and the IA_NA bindings stay in ascending order.
	std::uint32_t last = 0;
	// IA_NA bindings come first in the list, so the walk can stop at the first entry of another
	// kind.
	std::size_t na = 0;
	for (auto &a : i.bindings) {
		if (!a.is_na())
			break;
		// Strictly greater proves both the order and that no id is used twice.
		EXPECT_GT(a.assigned, last);
		last = a.assigned;
		++na;
	}
	EXPECT_EQ(na, ids.size());
	// Asking again finds the same binding: nothing new, the same address.
	for (auto &[c, id] : ids) {
		// A sample of the clients is enough here; asking for each of them would only make the test
		// slower.
		if (c % 97)
			continue;
		auto r = handle(i, msg(RENEW, {clientid(duid_n(c)), ia_na(1)}));
		auto sub = ia_sub(ias(r.out).at(0).data);
		ASSERT_FALSE(sub.empty());
		ASSERT_EQ(sub[0].code, OPT_IA_ADDR);
		// The last 4 bytes of the address, at offset 12, hold the host id.
		EXPECT_EQ(rd32(sub[0].data, 12), id);
	}
	EXPECT_EQ(bindings(i).size(), ids.size());
	// A client whose binding expired gets its host id back.
	unsigned c0 = ids.begin()->first;
	// Ends this one binding without moving the clock, so the others keep their ids and the freed
	// one is not won by chance in an empty range.
	for (auto &a : i.bindings)
		if (a.duid == duid_n(c0))
			a.valid_until = g.now - 1;
	dhcpv6_ia_expire(g.now);
	handle(i, msg(REQUEST, {clientid(duid_n(c0)), ia_na(1)}));
	for (auto &a : i.bindings) {
		if (a.duid == duid_n(c0)) {
			EXPECT_EQ(a.assigned, ids[c0]);
		}
	}
}

TEST(dhcpv6_ia, solicit_flood_withdraws_the_oldest_offers_and_logs_once)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	// 200 more clients than offers may be pending, so the first ones must have been withdrawn by
	// the end and the last must remain.
	const unsigned flood = static_cast<unsigned>(ia_offers_max) + 200;
	for (unsigned c = 0; c < flood; ++c)
		handle(i, msg(SOLICIT, {clientid(duid_n(c)), ia_na(1)}));
	std::size_t offers = 0;
	bool first_kept = false, last_kept = false;
	for (auto &a : i.bindings) {
		offers += (a.flags & OAF_TENTATIVE) != 0;
		first_kept |= a.duid == duid_n(0);
		last_kept |= a.duid == duid_n(flood - 1);
	}
	EXPECT_EQ(offers, ia_offers_max);
	EXPECT_FALSE(first_kept);
	EXPECT_TRUE(last_kept);
	auto warn = std::count_if(g.logs.begin(), g.logs.end(), [](const std::string &l) {
		return l.find("pending DHCPv6 offers") != std::string::npos;
	});
	// There are 200 withdrawals but a single warning, so a flood cannot fill the log as well.
	EXPECT_EQ(warn, 1);

	// A real client still gets an offer and then its address.
	const bytes real{0, 3, 0, 1, 2, 0x99, 0, 0, 0, 1};
	// The table is full at this point, so this offer takes the place of the oldest one.
	auto r = handle(i, msg(SOLICIT, {clientid(real), ia_na(7)}));
	EXPECT_EQ(ia_status(r.out), STATUS_OK);
	r = handle(i, msg(REQUEST, {clientid(real), ia_na(7)}));
	EXPECT_EQ(ia_status(r.out), STATUS_OK);
	for (auto &a : i.bindings) {
		if (a.duid == real) {
			EXPECT_EQ(a.flags & (OAF_TENTATIVE | OAF_BOUND), unsigned(OAF_BOUND));
		}
	}
	// Requests of offered clients bind them; bound bindings are no offers.
	for (unsigned c = flood - 10; c < flood; ++c)
		EXPECT_EQ(ia_status(handle(i, msg(REQUEST, {clientid(duid_n(c)), ia_na(1)})).out), STATUS_OK);
	offers = 0;
	for (auto &a : i.bindings)
		offers += (a.flags & OAF_TENTATIVE) != 0;
	// The real client and the ten requests above turned 11 offers into bound bindings, and nothing
	// refilled their places.
	EXPECT_EQ(offers, ia_offers_max - 11);
}

// An offer is not part of the lease file, so its end needs no rewrite, while the end of a bound
// binding does.
TEST(dhcpv6_ia, freeing_a_bound_binding_rewrites_the_lease_file)
{
	struct {
		const char *name;
		std::uint8_t type;
		bool rewrite;
	} cases[] = {
		{"bound binding expires", REQUEST, true},
		{"offer expires", SOLICIT, false},
	};
	for (auto &c : cases) {
		env_guard g;
		int calls = 0;
		dhcpv6_ia_environment().statefile = [&] { ++calls; };
		auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
		handle(i, msg(c.type, {clientid(duid_ll(1)), ia_na(1)}));
		// Binding may already have called the hook, so the count restarts here and covers the
		// expiry alone.
		calls = 0;
		g.now += 50000;
		dhcpv6_ia_expire(g.now);
		EXPECT_TRUE(bindings(i).empty()) << c.name;
		EXPECT_EQ(calls > 0, c.rewrite) << c.name;
	}
}
