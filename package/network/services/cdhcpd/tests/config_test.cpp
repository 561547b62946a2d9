// Option tables applied to interfaces and host entries, with the network
// daemon, the kernel and the modules replaced by stand-ins through
// cdhcpd_svc (the device is always "lo").
#include <gtest/gtest.h>

#include <libvane/log.h>

#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

#include <libvane/tlvmsg.h>

#include "cdhcpd.h"

// --- stand-ins for the bus, the kernel and the modules ---
static std::set<std::string> known = {"lan", "wan", "guest"};
static std::vector<std::string> setups;

// The initialisers are positional, so their order must match the members of cdhcpd_services. Names
// in the known set resolve to "lo" with index 1; other names get no device, which is how a missing
// interface is simulated.
static const cdhcpd_services stand_ins = {
	[](const char *name) -> const char * { return known.count(name) ? "lo" : nullptr; },
	[](const char *, const char *) { return false; },
	[](bool) {},
	[](const char *ifname) -> unsigned { return std::string(ifname) == "lo" ? 1 : 0; },
	[](int, bool, std::vector<ipaddr_entry> &) -> ssize_t { return 0; },
	[](struct cdhcpd_iface *i, bool e) {
		setups.push_back("ra " + i->name + (e ? " on" : " off"));
		return 0;
	},
	[](struct cdhcpd_iface *, bool) { return 0; },
	[](struct cdhcpd_iface *, bool) { return 0; },
	[](struct static_lease *) {},
};

namespace {

// One option: a string, a boolean, an integer or a list of strings.
struct opt {
	const char *name;
	// The kind decides which of the value fields below is sent; the others keep their defaults.
	enum { S, B, I, L } kind;
	std::string s;
	bool b = false;
	int32_t i = 0;
	std::vector<std::string> l;
};
opt S(const char *n, std::string v)
{
	return {n, opt::S, std::move(v), false, 0, {}};
}
opt B(const char *n, bool v)
{
	return {n, opt::B, {}, v, 0, {}};
}
opt I(const char *n, int32_t v)
{
	return {n, opt::I, {}, false, v, {}};
}
opt L(const char *n, std::vector<std::string> v)
{
	return {n, opt::L, {}, false, 0, std::move(v)};
}

// Turns a list of options into one message, in list order. The blob owns the buffer and frees it
// in its destructor, so what root() returns is usable only while the blob lives.
struct blob {
	tlv_buf b{};
	explicit blob(const std::vector<opt> &opts)
	{
		tlv_buf_init(&b, 0);
		for (auto &o : opts) {
			switch (o.kind) {
			case opt::S:
				tlvmsg_add_string(&b, o.name, o.s.c_str());
				break;
			case opt::B:
				tlvmsg_add_bool(&b, o.name, o.b);
				break;
			case opt::I:
				// The message carries integers unsigned; the cast keeps the bit pattern of a
				// negative value.
				tlvmsg_add_u32(&b, o.name, static_cast<uint32_t>(o.i));
				break;
			case opt::L: {
				// The array must stay open while its strings are added. They go in without a name,
				// and tlv_nest_end closes the array with the cookie from the open call.
				void *c = tlvmsg_open_array(&b, o.name);
				for (auto &s : o.l)
					tlvmsg_add_string(&b, nullptr, s.c_str());
				tlv_nest_end(&b, c);
				break;
			}
			}
		}
	}
	~blob() { tlv_buf_free(&b); }
	tlv_attr *root() { return tlv_buf_root(&b); }
};

class CdhcpdConfig : public ::testing::Test {
      protected:
	void SetUp() override
	{
		cdhcpd_svc = stand_ins;
		vane::log_set_level(vane::severity::debug);
		// The handler lambda captures nothing; it reaches the logged string through the priv
		// pointer and appends one line per message.
		vane::log_set_handler([](vane::severity, const char *text,
					 void *priv) { *static_cast<std::string *>(priv) += std::string(text) + "\n"; },
				      &logged);
		config = cdhcpd_config{};
	}
	void TearDown() override
	{
		// close_interface has to take the entry out of the map, or this loop would not end.
		// Starting from begin() each time avoids holding an iterator to a removed entry.
		while (!interfaces.empty())
			close_interface(interfaces.begin()->second.get());
		leases.clear();
		setups.clear();
	}
	// The handler points at the logged member, so it is removed before that member is destroyed.
	// TearDown runs earlier and can still log.
	~CdhcpdConfig() override { vane::log_set_handler(nullptr, nullptr); }
	std::string logged;
	// Applies the options to `name` and returns the interface (or nullptr)
	// and what was logged.
	cdhcpd_iface *apply(const char *name, const std::vector<opt> &opts, std::string *log = nullptr,
			    bool overwrite = true)
	{
		// Kept in a local variable because the parser reads straight from its buffer.
		blob bl(opts);
		// Cleared for each call, so a test sees the messages of its last apply and not those of
		// the setup before it.
		logged.clear();
		config_parse_interface(tlv_data(bl.root()), tlv_len(bl.root()), name, overwrite);
		if (log)
			*log = logged;
		// The lookup uses the name given to the call. Options that redirect to another logical
		// interface therefore yield nullptr here.
		auto it = interfaces.find(name);
		return it == interfaces.end() ? nullptr : it->second.get();
	}
};

// An empty option list shows the built-in values: 12 hours (43200 s) of lease, a pool of 150
// addresses from 100 to 249, and a minimum RA interval of 200 s, a third of the maximum. The
// interface is in use yet ignored, since no mode is enabled.
TEST_F(CdhcpdConfig, Defaults)
{
	cdhcpd_iface *i = apply("lan", {});
	ASSERT_TRUE(i);
	EXPECT_EQ(i->ifname, "lo");
	EXPECT_EQ(i->ifindex, 1);
	EXPECT_TRUE(i->ignore);
	EXPECT_TRUE(i->inuse);
	EXPECT_EQ(i->ra, MODE_DISABLED);
	EXPECT_EQ(i->dhcpv4_leasetime, 43200u);
	EXPECT_EQ(i->preferred_lifetime, 43200u);
	EXPECT_EQ(i->dhcpv4_start, 100u);
	EXPECT_EQ(i->dhcpv4_end, 249u);
	EXPECT_EQ(i->ra_flags, 0x40);
	EXPECT_TRUE(i->ra_slaac);
	EXPECT_TRUE(i->ra_dns);
	EXPECT_TRUE(i->dns_service);
	EXPECT_TRUE(i->learn_routes);
	EXPECT_EQ(i->ra_maxinterval, 600u);
	EXPECT_EQ(i->ra_mininterval, 200u);
	EXPECT_EQ(i->ra_lifetime, -1);
}

TEST_F(CdhcpdConfig, UnknownInterfaceLeavesNothing)
{
	EXPECT_EQ(apply("nowhere", {S("ra", "server")}), nullptr);
	EXPECT_TRUE(interfaces.empty());
	// The interface option names the logical interface.
	cdhcpd_iface *i = apply("section1", {S("interface", "guest")});
	// The entry is stored under "guest", so the lookup for "section1" finds nothing.
	EXPECT_EQ(i, nullptr);
	EXPECT_TRUE(interfaces.count("guest"));
}

// Short values are raised to 60 s without a message, while an unknown unit is logged and leaves
// the stored time alone: "5x" after "2h" still reads 7200.
TEST_F(CdhcpdConfig, LeaseTimes)
{
	struct {
		std::string v;
		uint32_t want;
		bool logged;
	} cases[] = {
		{"0", 60, false},   {"30", 60, false}, {"2h", 7200, false}, {"infinite", 4294967295u, false},
		{"5x", 7200, true},
	};
	apply("lan", {S("leasetime", "2h")});
	for (auto &c : cases) {
		std::string log;
		// Start from 2h each time: an invalid value keeps the one before.
		apply("lan", {S("leasetime", "2h")});
		cdhcpd_iface *i = apply("lan", {S("leasetime", c.v)}, &log);
		EXPECT_EQ(i->dhcpv4_leasetime, c.want) << c.v;
		// Comparing the search result with the flag checks both directions: a missing message
		// fails, and so does one for a valid value.
		EXPECT_EQ(log.find("Invalid leasetime value configured for interface 'lan'") != std::string::npos,
			  c.logged)
			<< c.v << ": " << log;
	}
}

TEST_F(CdhcpdConfig, Modes)
{
	std::string log;
	cdhcpd_iface *i = apply("lan", {S("ra", "server"), S("dhcpv6", "hybrid"), S("ndp", "relay")});
	EXPECT_EQ(i->ra, MODE_SERVER);
	EXPECT_EQ(i->dhcpv6, MODE_HYBRID);
	EXPECT_EQ(i->ndp, MODE_RELAY);
	EXPECT_FALSE(i->ignore);
	i = apply("lan", {S("ra", "bogus")}, &log);
	// The rejected value leaves the mode from the previous call in place.
	EXPECT_EQ(i->ra, MODE_SERVER);
	EXPECT_NE(log.find("Invalid ra mode configured for interface 'lan'"), std::string::npos) << log;
	// DHCPv4 modes are stored only when this daemon owns DHCPv4.
	i = apply("lan", {S("dhcpv4", "server")});
	// "server" is a valid mode, but main_dhcp is still false here, so the field stays disabled. A
	// wrong mode is reported all the same.
	EXPECT_EQ(i->dhcpv4, MODE_DISABLED);
	i = apply("lan", {S("dhcpv4", "wrong")}, &log);
	EXPECT_NE(log.find("Invalid dhcpv4 mode configured for interface lan"), std::string::npos) << log;
	config.main_dhcp = true;
	i = apply("lan", {S("dhcpv4", "server")});
	EXPECT_EQ(i->dhcpv4, MODE_SERVER);
	// legacy + maindhcp + start: a DHCPv4 server.
	config.legacy = true;
	// No dhcpv4 option is given; the start value alone turns the server on in this setup. The pool
	// end is inclusive: 10 + 20 - 1 = 29.
	i = apply("wan", {I("start", 10), I("limit", 20)});
	EXPECT_EQ(i->dhcpv4, MODE_SERVER);
	EXPECT_EQ(i->dhcpv4_start, 10u);
	EXPECT_EQ(i->dhcpv4_end, 29u);
}

// The flag bits are 0x80 managed, 0x40 other and 0x20 home agent. Parsing of the list stops at a
// bad word: in the first case "managed-config" is kept, "bogus" is logged and "other-config" is
// not reached, which leaves 0x80. The last two cases show that ra_management has no effect once
// ra_slaac or ra_flags is given.
TEST_F(CdhcpdConfig, RaFlags)
{
	struct {
		std::vector<opt> opts;
		uint8_t flags;
		bool slaac;
		bool logged;
	} cases[] = {
		{{L("ra_flags", {"managed-config", "bogus", "other-config"})}, 0x80, true, true},
		{{L("ra_flags", {"none"})}, 0x00, true, false},
		{{L("ra_flags", {"home-agent", "other-config"})}, 0x60, true, false},
		{{I("ra_management", 0)}, 0x40, true, false},
		{{I("ra_management", 1)}, 0xc0, true, false},
		{{I("ra_management", 2)}, 0xc0, false, false},
		{{I("ra_management", 7)}, 0x40, true, false},
		{{I("ra_management", 2), B("ra_slaac", true)}, 0x40, true, false},
		{{I("ra_management", 1), L("ra_flags", {"none"})}, 0x00, true, false},
	};
	for (auto &c : cases) {
		// Closes the interface by hand, so each case starts from the default flags and not from
		// those of the case before. The log handler stays installed.
		TearDown();
		std::string log;
		cdhcpd_iface *i = apply("lan", c.opts, &log);
		EXPECT_EQ(i->ra_flags, c.flags) << log;
		EXPECT_EQ(i->ra_slaac, c.slaac);
		EXPECT_EQ(log.find("Invalid ra_flags value configured for interface 'lan'") != std::string::npos,
			  c.logged)
			<< log;
	}
}

// Each limit is tried at its largest accepted value and one above it.
TEST_F(CdhcpdConfig, LimitedRaValues)
{
	struct {
		const char *opt;
		int32_t v;
		bool stored;
		// A pointer to member lets one loop check different fields of the interface.
		uint32_t cdhcpd_iface::*field;
	} cases[] = {
		{"ra_reachabletime", 3600000, true, &cdhcpd_iface::ra_reachabletime},
		{"ra_reachabletime", 3600001, false, &cdhcpd_iface::ra_reachabletime},
		{"ra_retranstime", 60000, true, &cdhcpd_iface::ra_retranstime},
		{"ra_retranstime", 60001, false, &cdhcpd_iface::ra_retranstime},
		{"ra_hoplimit", 255, true, &cdhcpd_iface::ra_hoplimit},
		{"ra_hoplimit", 256, false, &cdhcpd_iface::ra_hoplimit},
	};
	for (auto &c : cases) {
		TearDown();
		std::string log;
		// Storing 7 first makes a rejected value visible: the field must still hold 7 and not the
		// default or a clipped limit.
		apply("lan", {I(c.opt, 7)});
		cdhcpd_iface *i = apply("lan", {I(c.opt, c.v)}, &log);
		EXPECT_EQ(i->*c.field, c.stored ? static_cast<uint32_t>(c.v) : 7u) << c.opt << c.v;
		std::string msg = std::string("Invalid ") + c.opt + " value configured for interface 'lan'";
		EXPECT_EQ(log.find(msg) != std::string::npos, !c.stored) << log;
	}
}

// The interface is kept between cases, so a bad filter must also clear the one before it: "/129"
// follows an accepted "/48" and has to give length 0 and address "::". The length may be written
// in hex: 0x30 is 48.
TEST_F(CdhcpdConfig, PrefixFilter)
{
	struct {
		const char *text;
		uint8_t len;
		const char *addr;
	} cases[] = {
		{"2001:db8:5::/48", 48, "2001:db8:5::"},
		{"2001:db8::/129", 0, "::"},
		{"2001:db8::", 0, "::"},
		{"2001:db8::/0x30", 48, "2001:db8::"},
		{"nonsense/48", 0, "::"},
		{"2001:db8::/", 0, "::"},
		{"2001:db8::/64x", 0, "::"},
	};
	for (auto &c : cases) {
		cdhcpd_iface *i = apply("lan", {S("prefix_filter", c.text)});
		EXPECT_EQ(i->pio_filter_length, c.len) << c.text;
		char buf[INET6_ADDRSTRLEN];
		inet_ntop(AF_INET6, &i->pio_filter_addr, buf, sizeof(buf));
		EXPECT_STREQ(buf, c.addr) << c.text;
	}
}

TEST_F(CdhcpdConfig, ListsDnsDomainsRouters)
{
	std::string log;
	cdhcpd_iface *i = apply("lan",
				{L("dns", {"2001:db8::53", "192.0.2.53", "::", "0.0.0.0", "x"}),
				 L("domain", {"lan.", "example.org"}), L("router", {"192.0.2.1", "fe80::1"})},
				&log);
	// Of the five servers one IPv6 and one IPv4 address remain. The two unspecified addresses and
	// "x" are refused, which gives the three log lines counted below.
	ASSERT_EQ(i->dns.size(), 1u);
	ASSERT_EQ(i->dhcpv4_dns.size(), 1u);
	EXPECT_TRUE(i->always_rewrite_dns);
	// Routers are IPv4 here, so fe80::1 is refused and logged.
	EXPECT_EQ(i->dhcpv4_router.size(), 1u);
	// The domains are stored in DNS wire form, back to back: 5 bytes for "lan" and 13 for
	// "example.org". The explicit length 18 keeps the zero bytes in the string. The literal is
	// split after \x07 because the "e" of "example" would otherwise be read as another hex digit.
	EXPECT_EQ(std::string(i->search.begin(), i->search.end()), std::string("\x03lan\x00\x07"
									       "example\x03org\x00",
									       18));
	size_t n = 0;
	for (size_t p = 0; (p = log.find("Invalid dns value configured for interface 'lan'", p)) != std::string::npos;
	     ++p)
		++n;
	EXPECT_EQ(n, 3u) << log;
	EXPECT_NE(log.find("Invalid router value configured for interface 'lan'"), std::string::npos);
}

TEST_F(CdhcpdConfig, PdManagerAndCerSurviveReset)
{
	std::string long_path(200, 'p');
	cdhcpd_iface *i = apply("lan", {S("pd_manager", long_path), S("pd_cer", "2001:db8::1")});
	// The 200 character path is cut to 127.
	EXPECT_EQ(i->dhcpv6_pd_manager.size(), 127u);
	// A reset brings most fields back to defaults, but these two values must come through it
	// unchanged.
	config_reset_iface(i);
	EXPECT_EQ(i->dhcpv6_pd_manager.size(), 127u);
	char buf[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &i->dhcpv6_pd_cer, buf, sizeof(buf));
	EXPECT_STREQ(buf, "2001:db8::1");
	std::string log;
	apply("lan", {S("pd_cer", "nope")}, &log);
	EXPECT_NE(log.find("Invalid pd_cer value configured for interface 'lan'"), std::string::npos);
}

TEST_F(CdhcpdConfig, NetworkDataDoesNotOverwriteUpstream)
{
	cdhcpd_iface *i = apply("lan", {L("upstream", {"wan", "wan6"})});
	EXPECT_EQ(i->upstream, (std::vector<std::string>{"wan", "wan6"}));
	// With overwrite false an upstream list that is already set wins, while other options such as
	// ra are still applied.
	i = apply("lan", {L("upstream", {"other"}), S("ra", "server")}, nullptr, false);
	EXPECT_EQ(i->upstream, (std::vector<std::string>{"wan", "wan6"}));
	EXPECT_EQ(i->ra, MODE_SERVER);
}

// --- host entries ---

int add_host(const std::vector<opt> &opts)
{
	// A named blob keeps the buffer alive for the whole call.
	blob bl(opts);
	return set_lease_from_tlvmsg(bl.root());
}

// The accepted entries derive the host id from the last IPv4 octet (123 gives 0x123) or read it as
// hex. Nine hex digits exceed 32 bits and are refused, as is a label of 64 characters, one over
// the DNS limit. A bad IP address alone does not reject the entry.
TEST_F(CdhcpdConfig, HostEntries)
{
	struct {
		std::vector<opt> opts;
		int ret;
		uint32_t hostid;
	} cases[] = {
		{{S("ip", "192.168.1.123"), S("mac", "02:00:00:00:00:01")}, 0, 0x123},
		{{S("ip", "10.0.0.7"), S("mac", "02:00:00:00:00:02")}, 0, 0x7},
		{{S("hostid", "1a2b"), S("mac", "02:00:00:00:00:03")}, 0, 0x1a2b},
		{{S("hostid", "123456789"), S("mac", "02:00:00:00:00:04")}, -1, 0},
		{{S("name", "-bad"), S("mac", "02:00:00:00:00:05")}, -1, 0},
		{{S("name", std::string(64, 'a')), S("mac", "02:00:00:00:00:06")}, -1, 0},
		{{S("name", "good.lan."), S("mac", "02:00:00:00:00:07")}, 0, 0},
		{{S("mac", "not-a-mac")}, -1, 0},
		{{S("duid", "00:0g")}, -1, 0},
		{{S("leasetime", "5x"), S("mac", "02:00:00:00:00:08")}, -1, 0},
		{{S("ip", "nonsense"), S("mac", "02:00:00:00:00:09")}, 0, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(add_host(c.opts), c.ret);
		if (c.ret == 0) {
			static_lease *l = nullptr;
			// The loop ends with l at the last stored lease, so the assertion below proves that
			// the map is not empty.
			for (auto &[k, v] : leases)
				l = v.get(), (void)k;
			ASSERT_TRUE(l);
		}
	}
	uint8_t mac1[6] = {2, 0, 0, 0, 0, 1}, mac3[6] = {2, 0, 0, 0, 0, 3};
	ASSERT_TRUE(config_find_lease_by_mac(mac1));
	EXPECT_EQ(config_find_lease_by_mac(mac1)->hostid, 0x123u);
	EXPECT_EQ(config_find_lease_by_mac(mac3)->hostid, 0x1a2bu);
	// Both lookups must return the same object, not merely equal leases.
	EXPECT_EQ(config_find_lease_by_hostid(0x7), config_find_lease_by_mac((const uint8_t *)"\x02\0\0\0\0\x02"));
}

TEST_F(CdhcpdConfig, HostDuidKeepsEveryByte)
{
	// Four hex digits are two bytes: the whole DUID is kept.
	ASSERT_EQ(add_host({S("duid", "0001"), S("name", "a")}), 0);
	const uint8_t duid[] = {0x00, 0x01};
	static_lease *l = config_find_lease_by_duid(duid, 2);
	ASSERT_TRUE(l);
	EXPECT_EQ(l->hostname, "a");
	ASSERT_EQ(add_host({S("duid", "000300010200000000ff"), S("name", "b")}), 0);
	const uint8_t d2[] = {0, 3, 0, 1, 2, 0, 0, 0, 0, 0xff};
	EXPECT_TRUE(config_find_lease_by_duid(d2, 10));
	// The same DUID and MAC again replaces name and lease time.
	ASSERT_EQ(add_host({S("duid", "0001"), S("name", "c"), S("leasetime", "1h")}), 0);
	// Three calls leave two leases, because the third DUID equals the first.
	EXPECT_EQ(leases.size(), 2u);
	l = config_find_lease_by_duid(duid, 2);
	EXPECT_EQ(l->hostname, "c");
	EXPECT_EQ(l->leasetime, 3600u);
}

} // namespace
