// Reading interfaces from the `network` package: addresses, masks, routes
// and the errors that keep one interface down without touching the others.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "razura.h"

using namespace razura;

namespace {

// Builds the value of a plain `option` line; false marks it as not a list. Lists are written out
// in the tables as option_value{true, ...}.
option_value str(const char *s)
{
	return option_value{false, {s}};
}

// A private directory for one test, removed with its contents when the test ends, also when an
// ASSERT returns early.
struct tmp_dir {
	std::filesystem::path path;
	tmp_dir()
	{
		// mkdtemp() writes the generated name over the X characters, so this has to be a writable
		// array and not a pointer to a literal.
		char tmpl[] = "/tmp/razura-test.XXXXXX";
		path = mkdtemp(tmpl);
	}
	~tmp_dir() { std::filesystem::remove_all(path); }
	// The temporary stream is closed at the end of the statement, so the text is on disk before
	// the next line loads it. Writing the same name again replaces the old text.
	void write(const char *name, const char *text) const { std::ofstream(path / name) << text; }
};

} // namespace

TEST(RazuraConfig, NetmaskToPrefix)
{
	struct {
		const char *mask;
		int len;
	} cases[] = {
		{"255.255.255.0", 24},
		{"255.255.255.255", 32},
		{"0.0.0.0", 0},
		{"255.255.254.0", 23},
		{"255.0.255.0", -1},
		{"255.255.255.1", -1},
		{"24", 24},
		{"33", -1},
		{"", -1},
		{"garbage", -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(netmask_to_prefix(c.mask), c.len) << c.mask;
}

// parse_prefix() keeps the host bits and network_of() clears them. In the /61 row the fourth group
// keeps 61 - 48 = 13 bits, so its value 2, which lies in the low three, becomes 0. A bare address
// is a single host, addresses come back in normalised lower-case form, and text of the other
// family is refused.
TEST(RazuraConfig, PrefixAndNetwork)
{
	struct {
		int family;
		const char *text;
		bool ok;
		const char *addr;
		int mask;
		const char *net;
	} cases[] = {
		{AF_INET, "192.168.1.77/24", true, "192.168.1.77", 24, "192.168.1.0"},
		{AF_INET, "10.1.2.3", true, "10.1.2.3", 32, "10.1.2.3"},
		{AF_INET, "10.1.2.3/0", true, "10.1.2.3", 0, "0.0.0.0"},
		{AF_INET, "10.1.2.3/33", false, "", 0, ""},
		{AF_INET, "300.1.2.3/8", false, "", 0, ""},
		{AF_INET, "10.1.2.3/", false, "", 0, ""},
		{AF_INET, "/8", false, "", 0, ""},
		{AF_INET6, "2001:DB8::1/64", true, "2001:db8::1", 64, "2001:db8::"},
		{AF_INET6, "2001:db8:1:2:3:4:5:6/61", true, "2001:db8:1:2:3:4:5:6", 61, "2001:db8:1::"},
		{AF_INET6, "2001:db8::1/129", false, "", 0, ""},
		{AF_INET6, "10.0.0.1/8", false, "", 0, ""},
	};
	for (auto &c : cases) {
		ip_addr a;
		// ASSERT ends the test at a wrong verdict, because the fields compared below mean
		// something just after a successful parse.
		ASSERT_EQ(parse_prefix(c.family, c.text, a), c.ok) << c.text;
		if (!c.ok)
			continue;
		EXPECT_EQ(a.address, c.addr) << c.text;
		EXPECT_EQ(a.mask, c.mask) << c.text;
		EXPECT_EQ(network_of(a).address, c.net) << c.text;
	}
}

// config_interface() returns an interface even for bad input: the usable parts are kept and each
// problem adds a code to errors. A rejected address gives INVALID_ADDRESS alone, without
// NO_ADDRESS on top. A string with blanks is split like a list, and an address without a length
// becomes /32 or /128 unless a netmask is given.
TEST(RazuraConfig, StaticInterfaces)
{
	struct {
		const char *what;
		std::map<std::string, option_value> opts;
		std::vector<std::string> addrs; // "addr/len"
		std::vector<std::string> errors;
	} cases[] = {
		{"address and netmask",
		 {{"proto", str("static")}, {"ipaddr", str("192.168.1.1")}, {"netmask", str("255.255.255.0")}},
		 {"192.168.1.1/24"},
		 {}},
		{"address in prefix form",
		 {{"proto", str("static")}, {"ipaddr", str("10.0.0.1/8")}},
		 {"10.0.0.1/8"},
		 {}},
		{"bare address is a host",
		 {{"proto", str("static")}, {"ipaddr", str("10.0.0.1")}},
		 {"10.0.0.1/32"},
		 {}},
		{"list of addresses and IPv6",
		 {{"proto", str("static")},
		  {"ipaddr", option_value{true, {"10.0.0.1/24", "10.0.1.1/24"}}},
		  {"ip6addr", str("fd00::1/64 fd00:1::1")}},
		 {"10.0.0.1/24", "10.0.1.1/24", "fd00::1/64", "fd00:1::1/128"},
		 {}},
		{"bad address", {{"proto", str("static")}, {"ipaddr", str("300.1.1.1")}}, {}, {"INVALID_ADDRESS"}},
		{"bad netmask",
		 {{"proto", str("static")}, {"ipaddr", str("10.0.0.1")}, {"netmask", str("255.0.255.0")}},
		 {},
		 {"INVALID_ADDRESS"}},
		{"one bad address keeps the good one",
		 {{"proto", str("static")}, {"ipaddr", str("10.0.0.1/24 10.0.0.999/24")}},
		 {"10.0.0.1/24"},
		 {"INVALID_ADDRESS"}},
		{"no address", {{"proto", str("static")}}, {}, {"NO_ADDRESS"}},
		{"bad gateway",
		 {{"proto", str("static")}, {"ipaddr", str("10.0.0.1/24")}, {"gateway", str("10.0.0")}},
		 {"10.0.0.1/24"},
		 {"INVALID_ADDRESS"}},
		{"bad device name", {{"proto", str("dhcp")}, {"ifname", str("a/b")}}, {}, {"INVALID_DEVICE"}},
		{"bad metric", {{"proto", str("dhcp")}, {"metric", str("-1")}}, {}, {"INVALID_OPTION"}},
		{"bad dns", {{"proto", str("dhcp")}, {"dns", str("8.8.8.8 nope")}}, {}, {"INVALID_ADDRESS"}},
		{"dhcp needs no address", {{"proto", str("dhcp")}, {"ifname", str("eth1")}}, {}, {}},
	};
	for (auto &c : cases) {
		iface_config ic = config_interface("wan", c.opts);
		std::vector<std::string> got;
		// Turning the addresses back into text lets one comparison check their number, order and
		// prefix lengths.
		for (auto &a : ic.addrs)
			got.push_back(a.address + "/" + std::to_string(a.mask));
		EXPECT_EQ(got, c.addrs) << c.what;
		EXPECT_EQ(ic.errors, c.errors) << c.what;
	}
}

// Loads a whole configuration, to check what single options cannot show: how sections refer to
// each other across the network and wireless packages.
TEST(RazuraConfig, Package)
{
	tmp_dir d;
	d.write("network", R"(config interface 'lan'
	option type 'bridge'
	option ifname 'eth0 eth1'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'
	option gateway '192.168.1.254'
	option metric '10'
	list dns '192.168.1.53'

config interface 'wan'
	option proto 'dhcp'
	option ifname 'eth2'
	option auto '0'

config device
	option name 'br-guest'
	option type 'bridge'
	list ports 'eth5'
	list ports 'eth6'

config interface 'guest'
	option device 'br-guest'
	option proto 'static'
	option ipaddr '10.10.0.1/24'

config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config route
	option interface 'lan'
	option target '10.9.8.7'
	option netmask '255.255.0.0'
	option gateway '192.168.1.2'
	option table '100'

config route
	option interface 'nosuch'
	option target '10.0.0.0/8'

config route6
	option interface 'lan'
	option target '2001:db8::/32'
	option gateway 'fe80::1'
	option metric '7'
)");
	d.write("wireless", R"(config wifi-device 'radio0'
	option channel '6'
	option country 'DE'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option network 'lan'
	option mode 'ap'
	option ssid 'Corvane'
)");
	std::string err;
	auto net = config_load(d.path.string(), err);
	// The pointer-like result is dereferenced from here on, so a failed load has to end the test.
	ASSERT_TRUE(net) << err;
	// Interfaces keep file order, which the indices below rely on. Device and route sections add
	// none of their own.
	ASSERT_EQ(net->interfaces.size(), 4u);
	auto &lan = net->interfaces[0];
	EXPECT_EQ(lan.name, "lan");
	EXPECT_TRUE(lan.bridge);
	EXPECT_EQ(lan.ifnames, (std::vector<std::string>{"eth0", "eth1"}));
	EXPECT_EQ(lan.metric, 10);
	EXPECT_EQ(lan.dns, std::vector<std::string>{"192.168.1.53"});
	// The fourth route section names an interface that does not exist. It is dropped without
	// failing the load and without leaving an error on lan.
	ASSERT_EQ(lan.routes.size(), 3u);
	// The gateway's default route, then the route sections in file order;
	// a route target's host bits are cleared and table 254 is the main one.
	EXPECT_EQ(lan.routes[0], (route_entry{AF_INET, "0.0.0.0", 0, "192.168.1.254", 10, 0, {}}));
	EXPECT_EQ(lan.routes[1], (route_entry{AF_INET, "10.9.0.0", 16, "192.168.1.2", 10, 100, {}}));
	EXPECT_EQ(lan.routes[2], (route_entry{AF_INET6, "2001:db8::", 32, "fe80::1", 7, 0, {}}));
	EXPECT_TRUE(lan.errors.empty());
	// With no device named, the bridge is called "br-" plus the interface name.
	EXPECT_EQ(lan.bridge_name, "br-lan");
	auto &wan = net->interfaces[1];
	EXPECT_FALSE(wan.autostart);
	EXPECT_EQ(wan.proto, "dhcp");
	// A bridge of its own `device` section, named by the interface.
	auto &guest = net->interfaces[2];
	EXPECT_TRUE(guest.bridge);
	EXPECT_EQ(guest.bridge_name, "br-guest");
	EXPECT_EQ(guest.ifnames, (std::vector<std::string>{"eth5", "eth6"}));
	EXPECT_TRUE(guest.errors.empty());
	auto &lo = net->interfaces[3];
	EXPECT_FALSE(lo.bridge);
	// A device that has no bridge section of its own becomes the single member in ifnames.
	EXPECT_EQ(lo.ifnames, std::vector<std::string>{"lo"});
	ASSERT_EQ(lo.addrs.size(), 1u);
	EXPECT_EQ(lo.addrs[0].mask, 8);
	ASSERT_EQ(net->radios.size(), 1u);
	EXPECT_EQ(net->radios[0].options.at("channel"), "6");
	// A wifi-iface is attached to the radio that its `device` option names, and keeps its section
	// name.
	ASSERT_EQ(net->radios[0].interfaces.size(), 1u);
	EXPECT_EQ(net->radios[0].interfaces[0].section, "default_radio0");
	EXPECT_EQ(net->radios[0].interfaces[0].options.at("ssid"), "Corvane");
}

// Covers two failures: first the directory is empty, then the package has an unclosed quote. Each
// has to leave a message that tells the user what went wrong.
TEST(RazuraConfig, UnreadablePackage)
{
	tmp_dir d;
	std::string err;
	EXPECT_FALSE(config_load(d.path.string(), err));
	EXPECT_NE(err.find("network"), std::string::npos) << err;
	d.write("network", "config interface 'lan'\n\toption proto 'static\n");
	// Cleared so that the text checked next can come from the second load alone.
	err.clear();
	EXPECT_FALSE(config_load(d.path.string(), err));
	EXPECT_NE(err.find("Parse error"), std::string::npos) << err;
}

// A file that does not parse never takes the network away: at start the last
// good copy (a restart) or the shipped defaults (a boot) stand in, and a
// reload keeps what runs.
TEST(RazuraConfig, LastGoodConfiguration)
{
	// conf holds the live package, keep is the parent of the last good copy, and defaults plays
	// the shipped configuration.
	tmp_dir conf, keep, defaults;
	const char *good = "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '10.1.2.3/24'\n";
	// The closing quote after static is left out, which makes the package unparsable.
	const char *broken = "config interface 'lan'\n\toption proto 'static\n";
	defaults.write("network", "config interface 'dflt'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1/24'\n");
	// Puts a blank after each name, hence "lan " in the table. It dereferences the configuration,
	// so it is called after ASSERT_TRUE.
	auto names = [](const std::optional<network_config> &c) {
		std::string out;
		for (auto &i : c->interfaces)
			out += i.name + " ";
		return out;
	};
	auto load = [&](bool at_start, std::string &used) {
		std::string err;
		auto c = config_load_kept(conf.path, keep.path / "kept", defaults.path, at_start, err, used);
		// When anything but the live directory was used, including nothing at all, err still has
		// to name the package that failed.
		if (used != conf.path.string()) {
			EXPECT_NE(err.find("network"), std::string::npos) << err;
		}
		return c;
	};
	std::string used;
	// The rows depend on their order, since all of them share the three directories. The first
	// finds no kept copy and falls back to the defaults; the third creates one, which the fourth
	// and the last then use.
	struct {
		const char *label;
		const char *file; // nullptr: as before
		bool at_start;
		const char *want; // nullptr: nothing
		std::string used;
	} cases[] = {
		{"boot with a typo: the shipped defaults", broken, true, "dflt ", defaults.path},
		{"reload with a typo: keep what runs", nullptr, false, nullptr, ""},
		{"a good file is read and kept", good, false, "lan ", conf.path},
		{"restart with a typo: the last good one", broken, true, "lan ", keep.path / "kept"},
		{"reload with a typo after a good one", nullptr, false, nullptr, ""},
		{"a missing file counts as unreadable", "", true, "lan ", keep.path / "kept"},
	};
	for (auto &c : cases) {
		// Non-empty text replaces the package, a non-null but empty text deletes it, and nullptr
		// leaves what the row before put there.
		if (c.file && *c.file)
			conf.write("network", c.file);
		else if (c.file)
			std::filesystem::remove(conf.path / "network");
		// Stops a path left over from the previous row from passing the comparison.
		used.clear();
		auto cfg = load(c.at_start, used);
		if (!c.want) {
			EXPECT_FALSE(cfg) << c.label;
			continue;
		}
		ASSERT_TRUE(cfg) << c.label;
		EXPECT_EQ(names(cfg), c.want) << c.label;
		EXPECT_EQ(used, c.used) << c.label;
	}
	// The kept copy is the good file, byte for byte, and private.
	std::ifstream f(keep.path / "kept" / "network");
	std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_EQ(kept, good);
	// Masking with perms::all leaves the plain permission bits, which must be exactly 0700.
	EXPECT_EQ(std::filesystem::status(keep.path / "kept").permissions() & std::filesystem::perms::all,
		  std::filesystem::perms::owner_all);
}

// Sub-prefixes: the ID goes into the bits right after the delegated mask;
// IDs that do not fit and lengths outside the prefix give nothing.
TEST(RazuraPrefix, SubPrefix)
{
	// The rows hold references to these two, so they have to outlive the table.
	ip_addr p56{AF_INET6, "2001:db8:0:a00::", 56};
	ip_addr ula{AF_INET6, "fd12:3456:789a::", 48};
	// Going from /56 to /60 leaves 4 bits, so IDs 0 to 15 fit and 16 does not. The ID is shifted
	// by 64 - 60 = 4: ID 1 turns 0xa00 into 0xa10, ID 15 into 0xaf0. From /48 to /60, ID 5 becomes
	// 0x50. A length equal to the prefix allows ID 0, and a shorter one gives nothing.
	struct {
		const ip_addr &from;
		int len;
		std::uint64_t id;
		const char *want; // nullptr: none
	} cases[] = {
		{p56, 60, 0, "2001:db8:0:a00::"},   {p56, 60, 1, "2001:db8:0:a10::"},
		{p56, 60, 15, "2001:db8:0:af0::"},  {p56, 60, 16, nullptr},
		{p56, 64, 255, "2001:db8:0:aff::"}, {p56, 56, 0, "2001:db8:0:a00::"},
		{p56, 48, 0, nullptr},              {ula, 60, 0x5, "fd12:3456:789a:50::"},
		{ula, 64, 0x1234, "fd12:3456:789a:1234::"},
	};
	for (auto &c : cases) {
		auto got = prefix_sub(c.from, c.len, c.id);
		if (!c.want) {
			EXPECT_FALSE(got) << c.from.address << " " << c.len << " " << c.id;
			continue;
		}
		ASSERT_TRUE(got) << c.from.address << " " << c.len << " " << c.id;
		EXPECT_EQ(got->address, c.want);
		EXPECT_EQ(got->mask, c.len);
	}
}

// The options that control prefix delegation: the hint accepts a 0x prefix, and ip6prefix drops
// the host bits, so the trailing 5 disappears.
TEST(RazuraPrefix, Options)
{
	auto c = config_interface("lan", {{"proto", str("static")}, {"ipaddr", str("10.0.0.1/24")},
					  {"ip6assign", str("60")}, {"ip6hint", str("0x1f")},
					  {"ip6class", option_value{true, {"wan6", "local"}}},
					  {"ip6prefix", str("2001:db8:1:2::5/64")}});
	EXPECT_TRUE(c.errors.empty());
	EXPECT_EQ(c.ip6assign, 60);
	EXPECT_EQ(c.ip6hint, 0x1f);
	EXPECT_EQ(c.ip6class, (std::vector<std::string>{"wan6", "local"}));
	ASSERT_EQ(c.ip6prefix.size(), 1u);
	EXPECT_EQ(c.ip6prefix[0].address, "2001:db8:1:2::");
	// An IPv6 address has 128 bits, so 129 is out of range.
	for (const char *bad : {"129", "x"}) {
		auto b = config_interface("lan", {{"ip6assign", str(bad)}});
		EXPECT_FALSE(b.errors.empty()) << bad;
	}
	// Read as hexadecimal, 100000000 is 2^32, one more than 32 bits can hold.
	for (const char *bad : {"0xg", "100000000", ""}) {
		auto b = config_interface("lan", {{"ip6hint", str(bad)}});
		EXPECT_EQ(b.errors.empty(), *bad == 0) << bad;
	}
}
