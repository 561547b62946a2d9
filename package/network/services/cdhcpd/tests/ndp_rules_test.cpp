// The solicitation filter and checks of the NDP proxy.
#include <gtest/gtest.h>

#include "dhcpv6_test_util.h"
#include "ndp_rules.h"

using namespace t6;

namespace {

// Runs the classic BPF program over a packet (the instructions it uses).
std::uint32_t run_filter(std::span<const sock_filter> prog, const bytes &pkt)
{
	// Emulates the kernel's socket filter verdict: the returned number is how many bytes to keep,
	// and 0 drops the packet. A load beyond the end of the packet therefore also ends in 0, as
	// does running off the end of the program.
	std::uint32_t acc = 0;
	for (std::size_t pc = 0; pc < prog.size(); ++pc) {
		auto &i = prog[pc];
		switch (i.code) {
		case BPF_LD | BPF_B | BPF_ABS:
			if (i.k >= pkt.size())
				return 0;
			acc = pkt[i.k];
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
			// Jump offsets count from the next instruction. The loop's own ++pc supplies that one
			// step, so an offset of 0 simply falls through.
			pc += acc == i.k ? i.jt : i.jf;
			break;
		case BPF_RET | BPF_K:
			return i.k;
		default:
			ADD_FAILURE() << "unexpected instruction " << i.code;
			return 0;
		}
	}
	return 0;
}

// Builds a 40-byte IPv6 header followed by 24 bytes of ICMPv6: an 8-byte head and the 16-byte
// target. That makes 64 bytes, so the default len keeps everything and 63 cuts the last target
// byte.
bytes packet(std::uint8_t nh, std::uint8_t icmp_type, const char *src, const char *dst, const char *target,
	     std::size_t len = 64)
{
	// Payload length and checksum stay zero, so no test here can depend on them.
	bytes p(40, 0);
	p[0] = 0x60;
	p[6] = nh;
	p[7] = 255;
	auto s = addr_bytes(src), d = addr_bytes(dst), t = addr_bytes(target);
	std::copy(s.begin(), s.end(), p.begin() + 8);
	std::copy(d.begin(), d.end(), p.begin() + 24);
	bytes icmp(24, 0);
	// The type lands at packet offset 40 and the target starts at offset 48.
	icmp[0] = icmp_type;
	std::copy(t.begin(), t.end(), icmp.begin() + 8);
	p.insert(p.end(), icmp.begin(), icmp.end());
	p.resize(len);
	return p;
}

} // namespace

TEST(ndp_rules, filter_accepts_only_solicitations)
{
	auto f = ndp_filter();
	struct {
		bytes pkt;
		bool pass;
	} cases[] = {
		{packet(58, 135, "fe80::1", "ff02::1:ff00:5", "2001:db8::5"), true},
		{packet(58, 136, "fe80::1", "ff02::1", "2001:db8::5"), false},
		{packet(58, 128, "fe80::1", "2001:db8::5", "::"), false},
		{packet(17, 135, "fe80::1", "ff02::1", "2001:db8::5"), false},
		// Behind a hop-by-hop header the type byte is elsewhere: not seen.
		{packet(0, 135, "::", "ff02::16", "::"), false},
	};
	for (auto &c : cases)
		EXPECT_EQ(run_filter(f, c.pkt) != 0, c.pass);
}

TEST(ndp_rules, solicitation_checks)
{
	struct {
		const char *name;
		bytes pkt;
		bool ok;
		bool dad;
	} cases[] = {
		{"global target", packet(58, 135, "fe80::1", "ff02::1:ff00:5", "2001:db8::5"), true, false},
		{"dad", packet(58, 135, "::", "ff02::1:ff00:5", "2001:db8::5"), true, true},
		{"short", packet(58, 135, "fe80::1", "ff02::1:ff00:5", "2001:db8::5", 63), false, false},
		{"link-local target", packet(58, 135, "fe80::1", "ff02::1:ff00:5", "fe80::5"), false, false},
		{"loopback target", packet(58, 135, "fe80::1", "ff02::1:ff00:5", "::1"), false, false},
		{"multicast target", packet(58, 135, "fe80::1", "ff02::1:ff00:5", "ff02::1"), false, false},
	};
	for (auto &c : cases) {
		auto ns = ndp_parse_solicit(c.pkt);
		ASSERT_EQ(ns.has_value(), c.ok) << c.name;
		// Rejected rows hold no value to look at; the accepted ones share one target.
		if (ns) {
			EXPECT_EQ(ns->dad, c.dad) << c.name;
			EXPECT_EQ(txt(ns->target), "2001:db8::5");
			// External interfaces pass only duplicate address detection.
			EXPECT_TRUE(ndp_relayed_from(false, *ns));
			EXPECT_EQ(ndp_relayed_from(true, *ns), c.dad);
		}
	}
}

TEST(ndp_rules, answers_and_states)
{
	// The three inputs differ in one respect each from uni: multi has a multicast destination,
	// global_src a source that is not link-local. Only uni combined with a true second argument
	// may be answered.
	auto uni = *ndp_parse_solicit(packet(58, 135, "fe80::1", "2001:db8::5", "2001:db8::5"));
	auto multi = *ndp_parse_solicit(packet(58, 135, "fe80::1", "ff02::1:ff00:5", "2001:db8::5"));
	auto global_src = *ndp_parse_solicit(packet(58, 135, "2001:db8::9", "2001:db8::5", "2001:db8::5"));
	EXPECT_TRUE(ndp_should_answer(uni, true));
	EXPECT_FALSE(ndp_should_answer(uni, false));
	EXPECT_FALSE(ndp_should_answer(multi, true));
	EXPECT_FALSE(ndp_should_answer(global_src, true));

	auto na = ndp_build_advert(a6("2001:db8::5"), {2, 1, 2, 3, 4, 5});
	// Type 136 with the solicited flag 0x40, then the target, then option 2 (target link-layer
	// address) whose length 1 counts units of eight bytes: 2 + 6 MAC bytes.
	bytes want =
		cat({bytes{136, 0, 0, 0, 0x40, 0, 0, 0}, addr_bytes("2001:db8::5"), bytes{2, 1, 2, 1, 2, 3, 4, 5}});
	EXPECT_EQ(bytes(na.begin(), na.end()), want);
	auto probe = ndp_build_probe();
	// An ICMPv6 echo request, type 128, with identifier and sequence left at zero.
	EXPECT_EQ(bytes(probe.begin(), probe.end()), (bytes{128, 0, 0, 0, 0, 0, 0, 0}));

	struct {
		std::uint16_t state;
		bool known;
	} states[] = {{0x01, false}, {0x02, true}, {0x04, true}, {0x08, true}, {0x10, true},
		      {0x20, false}, {0x40, true}, {0x80, true}, {0x00, false}};
	// Of the single bits up to 0x80, just 0x01 and 0x20 are not known states; zero is not one
	// either.
	for (auto &s : states)
		EXPECT_EQ(ndp_state_known(s.state), s.known) << s.state;
	EXPECT_TRUE(ndp_is_proxy_entry(0x08));
	EXPECT_FALSE(ndp_is_proxy_entry(0x80));
}
