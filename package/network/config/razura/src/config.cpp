// Reading the `network` and `wireless` packages into a fresh value.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <cfg/cfg.h>

#include <libvane/log.h>
#include <libvane/utils.h>

#include "razura.h"

namespace razura {

namespace {

// Turns the configuration packages into a network_config value, so a failed load leaves the
// running state alone. config_load gathers device sections first, passes each interface and
// accepted alias through config_interface, and attaches routes last because they look up their
// interface by name. Bad values are logged, and those tied to an interface are also recorded in
// its errors, without ending the load. config_load_kept adds a saved copy and shipped defaults as
// fallbacks, and load_network logs the outcome when the main directory fails. parse_int and
// parse_prefix write their output only on success.
std::vector<std::string> split_words(std::string_view s)
{
	std::vector<std::string> out;
	std::size_t i = 0;
	while (i < s.size()) {
		while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n'))
			i++;
		std::size_t j = i;
		while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n')
			j++;
		if (j > i)
			out.emplace_back(s.substr(i, j - i));
		i = j;
	}
	return out;
}

// A list option, or a string option read as a space-separated list.
std::vector<std::string> words_of(const option_value *v)
{
	if (!v)
		return {};
	// List elements are split too, so a list of "eth0 eth1" and "eth2" gives three words. Words
	// are never empty, which lets callers look at the first character unchecked.
	if (v->is_list) {
		std::vector<std::string> out;
		for (auto &s : v->values)
			for (auto &w : split_words(s))
				out.push_back(w);
		return out;
	}
	return split_words(v->str());
}

const option_value *opt(const std::map<std::string, option_value> &m, const char *name)
{
	auto it = m.find(name);
	return it == m.end() ? nullptr : &it->second;
}

// The whole text has to be one decimal number: "12x", " 12" and "+12" all fail, as does overflow.
// On failure out keeps its value, so a caller's default survives a bad option.
bool parse_int(std::string_view s, int &out, int lo, int hi)
{
	int v = 0;
	auto r = std::from_chars(s.data(), s.data() + s.size(), v);
	if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi)
		return false;
	out = v;
	return true;
}

// Linux interface names hold at most 15 characters plus the terminating NUL. A slash, a colon,
// spaces and control characters are refused too.
bool valid_devname(std::string_view s)
{
	if (s.empty() || s.size() > 15 || s == "." || s == "..")
		return false;
	for (char c : s)
		if (c == '/' || c == ':' || c <= ' ' || c == 0x7f)
			return false;
	return true;
}

// Logs every problem but records each code once, so three bad addresses give three log lines and a
// single INVALID_ADDRESS. Parsing goes on afterwards, which lets one load report several mistakes.
void bad(iface_config &c, const char *code, const std::string &what)
{
	vane::log_msg(vane::severity::err, "Interface '%s': %s", c.name.c_str(), what.c_str());
	if (std::find(c.errors.begin(), c.errors.end(), code) == c.errors.end())
		c.errors.emplace_back(code);
}

// Brings both option kinds into one form: a plain option becomes a one-element vector, and is_list
// remembers the difference for words_of.
std::map<std::string, option_value> options_of(cfg_section *s)
{
	std::map<std::string, option_value> m;
	for (auto &o : s->options) {
		option_value v;
		v.is_list = o->type == CFG_TYPE_LIST;
		if (v.is_list)
			v.values = o->list;
		else
			v.values.push_back(o->value);
		m[o->name] = std::move(v);
	}
	return m;
}

// Static addresses, gateways and resolver settings of an interface.
void read_static(iface_config &c)
{
	auto &m = c.options;
	const option_value *netmask = opt(m, "netmask");
	for (auto &w : words_of(opt(m, "ipaddr"))) {
		ip_addr a;
		std::string text = w;
		if (text.find('/') == std::string::npos) {
			int len = 32;
			if (netmask) {
				len = netmask_to_prefix(netmask->str());
				if (len < 0) {
					bad(c, "INVALID_ADDRESS", "invalid netmask '" + netmask->str() + "'");
					continue;
				}
			}
			text += "/" + std::to_string(len);
		}
		if (!parse_prefix(AF_INET, text, a)) {
			bad(c, "INVALID_ADDRESS", "invalid ipaddr '" + w + "'");
			continue;
		}
		c.addrs.push_back(a);
	}
	for (auto &w : words_of(opt(m, "ip6addr"))) {
		ip_addr a;
		std::string text = w.find('/') == std::string::npos ? w + "/128" : w;
		if (!parse_prefix(AF_INET6, text, a)) {
			bad(c, "INVALID_ADDRESS", "invalid ip6addr '" + w + "'");
			continue;
		}
		c.addrs.push_back(a);
	}
	if (auto *g = opt(m, "gateway"); g && !g->str().empty()) {
		in_addr tmp;
		if (inet_pton(AF_INET, g->str().c_str(), &tmp) != 1)
			bad(c, "INVALID_ADDRESS", "invalid gateway '" + g->str() + "'");
		else
			c.routes.push_back({AF_INET, "0.0.0.0", 0, g->str(), c.metric, 0, {}});
	}
	if (auto *g = opt(m, "ip6gw"); g && !g->str().empty()) {
		in6_addr tmp;
		if (inet_pton(AF_INET6, g->str().c_str(), &tmp) != 1)
			bad(c, "INVALID_ADDRESS", "invalid ip6gw '" + g->str() + "'");
		else
			c.routes.push_back({AF_INET6, "::", 0, g->str(), c.metric, 0, {}});
	}
}

// Checks everything before the push_back at the end, so a route with any bad field is left out as
// a whole and its error goes to the interface it names.
void read_route(network_config &net, cfg_section *s, int family)
{
	auto m = options_of(s);
	auto *ifn = opt(m, "interface");
	iface_config *c = nullptr;
	if (ifn)
		for (auto &i : net.interfaces)
			if (i.name == ifn->str())
				c = &i;
	const char *what = family == AF_INET ? "route" : "route6";
	if (!c) {
		vane::log_msg(vane::severity::err, "%s section '%s': no such interface '%s'", what, s->name.c_str(),
		       ifn ? ifn->str().c_str() : "");
		return;
	}
	route_entry r;
	r.family = family;
	// The interface's metric is the default; the route's own metric option replaces it further
	// down.
	r.metric = c->metric;
	std::string target = opt(m, "target") ? opt(m, "target")->str() : "";
	if (family == AF_INET && target.find('/') == std::string::npos && !target.empty()) {
		int len = 32;
		if (auto *nm = opt(m, "netmask"))
			len = netmask_to_prefix(nm->str());
		target += "/" + std::to_string(len);
	}
	ip_addr t;
	if (!parse_prefix(family, target, t)) {
		bad(*c, "INVALID_ROUTE",
		    std::string(what) + " section '" + s->name + "': invalid target '" + target + "'");
		return;
	}
	t = network_of(t);
	r.target = t.address;
	r.mask = t.mask;
	if (auto *g = opt(m, "gateway")) {
		// Sixteen bytes are enough for either family. The binary form only proves that the text is
		// valid; the route keeps the gateway as written.
		unsigned char tmp[16];
		if (inet_pton(family, g->str().c_str(), tmp) != 1) {
			bad(*c, "INVALID_ROUTE",
			    std::string(what) + " section '" + s->name + "': invalid gateway '" + g->str() + "'");
			return;
		}
		r.nexthop = g->str();
	}
	if (auto *mt = opt(m, "metric"); mt && !parse_int(mt->str(), r.metric, 0, 0x7fffffff)) {
		bad(*c, "INVALID_ROUTE", std::string(what) + " section '" + s->name + "': invalid metric");
		return;
	}
	if (auto *tb = opt(m, "table")) {
		int t2 = 0;
		if (!parse_int(tb->str(), t2, 1, 0x7fffffff)) {
			bad(*c, "INVALID_ROUTE",
			    std::string(what) + " section '" + s->name + "': invalid table '" + tb->str() + "'");
			return;
		}
		// Table 254 is Linux's main routing table and is stored as 0; other numbers are kept as
		// given. Table names are refused by parse_int above.
		r.table = t2 == 254 ? 0 : static_cast<std::uint32_t>(t2);
	}
	c->routes.push_back(r);
}

} // namespace

// Accepts a length such as "24" as well as a dotted mask, and returns -1 for anything else,
// including masks with gaps.
int netmask_to_prefix(std::string_view mask)
{
	in_addr a;
	std::string m(mask);
	int len = 0;
	if (parse_int(m, len, 0, 32))
		return len;
	if (inet_pton(AF_INET, m.c_str(), &a) != 1)
		return -1;
	std::uint32_t v = ntohl(a.s_addr);
	len = 0;
	while (len < 32 && (v & (0x80000000u >> len)))
		len++;
	if (len < 32 && (v << len) != 0)
		return -1;
	return len;
}

// Returns the address with its host bits cleared and the prefix length unchanged. An address that
// does not parse is returned as it came.
ip_addr network_of(const ip_addr &a)
{
	unsigned char buf[16] = {};
	ip_addr n = a;
	if (inet_pton(a.family, a.address.c_str(), buf) != 1)
		return n;
	int bytes = a.family == AF_INET ? 4 : 16;
	for (int i = 0; i < bytes; i++) {
		int keep = a.mask - i * 8;
		if (keep >= 8)
			continue;
		buf[i] = static_cast<unsigned char>(keep <= 0 ? 0 : buf[i] & (0xff << (8 - keep)));
	}
	char txt[INET6_ADDRSTRLEN];
	inet_ntop(a.family, buf, txt, sizeof(txt));
	n.address = txt;
	return n;
}

// Without a slash the text means a single host, /32 or /128; callers that need an explicit length
// check for the slash themselves. Host bits are kept, so use network_of where a network is wanted.
bool parse_prefix(int family, std::string_view text, ip_addr &out)
{
	auto slash = text.find('/');
	std::string addr(text.substr(0, slash));
	int max = family == AF_INET ? 32 : 128;
	int len = max;
	if (slash != std::string_view::npos && !parse_int(text.substr(slash + 1), len, 0, max))
		return false;
	unsigned char buf[16];
	if (addr.empty() || inet_pton(family, addr.c_str(), buf) != 1)
		return false;
	// Printing the binary form back gives one spelling per address: "2001:DB8:0::1" is stored as
	// "2001:db8::1".
	char txt[INET6_ADDRSTRLEN];
	inet_ntop(family, buf, txt, sizeof(txt));
	out.family = family;
	out.address = txt;
	out.mask = len;
	return true;
}

// Builds an interface from its options, for config sections and for add_dynamic alike. It returns
// a value even when something is wrong, so callers have to look at errors. The metric must be read
// before read_static, and the bridge type before the device list.
iface_config config_interface(const std::string &name, std::map<std::string, option_value> options)
{
	iface_config c;
	c.name = name;
	c.options = std::move(options);
	auto &m = c.options;
	c.proto = opt(m, "proto") ? opt(m, "proto")->str() : "none";
	if (!cfg_valid_name(c.name) || c.name.size() > 15) {
		bad(c, "INVALID_NAME", "invalid interface name");
	}
	// Anything other than these four words means yes; without the option autostart keeps its
	// default.
	if (auto *a = opt(m, "auto"))
		c.autostart = a->str() != "0" && a->str() != "false" && a->str() != "no" && a->str() != "off";
	if (auto *t = opt(m, "type"))
		c.bridge = t->str() == "bridge";
	if (c.bridge) {
		auto *d = opt(m, "device");
		// The interface "lan" gets "br-lan". The prefix can push a long but valid interface name
		// past 15 characters, which the bridge name check below catches.
		c.bridge_name = d ? d->str() : "br-" + c.name;
	}
	if (auto *mt = opt(m, "metric"); mt && !parse_int(mt->str(), c.metric, 0, 0x7fffffff))
		bad(c, "INVALID_OPTION", "invalid metric '" + mt->str() + "'");
	// A plain interface may name its device with `device` (as add_dynamic
	// callers do); for a bridge that option is the bridge's name.
	const option_value *devices = opt(m, "ifname");
	const proto_handler *handler = proto_find(c.proto);
	if (!devices && !c.bridge && !(handler && handler->no_device))
		devices = opt(m, "device");
	for (auto &w : words_of(devices)) {
		// "@lan" refers to another interface and follows the rules for section names; other words
		// must be usable as device names. A bad word is dropped and the rest are kept.
		if (!(w[0] == '@' ? cfg_valid_name(std::string_view(w).substr(1)) : valid_devname(w))) {
			bad(c, "INVALID_DEVICE", "invalid device name '" + w + "'");
			continue;
		}
		c.ifnames.push_back(w);
	}
	if (c.bridge && !valid_devname(c.bridge_name))
		bad(c, "INVALID_NAME", "invalid bridge name '" + c.bridge_name + "'");
	if (c.proto == "static") {
		read_static(c);
		// Reported only if nothing else has gone wrong, so an address that was given but invalid
		// is not also called missing.
		if (c.addrs.empty() && c.errors.empty())
			bad(c, "NO_ADDRESS", "static interface without ipaddr or ip6addr");
	}
	for (auto &w : words_of(opt(m, "dns"))) {
		unsigned char tmp[16];
		// A colon decides the family, since IPv4 addresses contain none and IPv6 addresses always
		// do.
		if (inet_pton(w.find(':') != std::string::npos ? AF_INET6 : AF_INET, w.c_str(), tmp) != 1) {
			bad(c, "INVALID_ADDRESS", "invalid dns '" + w + "'");
			continue;
		}
		c.dns.push_back(w);
	}
	c.dns_search = words_of(opt(m, "dns_search"));
	if (auto *a = opt(m, "ip6assign"); a && !a->str().empty()) {
		if (!parse_int(a->str(), c.ip6assign, 0, 128))
			bad(c, "INVALID_OPTION", "invalid ip6assign '" + a->str() + "'");
	}
	if (auto *h = opt(m, "ip6hint"); h && !h->str().empty()) {
		std::string t = h->str();
		// The hint is hexadecimal with or without the prefix, so "0x10" and "10" both mean 16. The
		// largest value accepted is 0xfffffffe.
		if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
			t = t.substr(2);
		unsigned long long v = 0;
		auto r = std::from_chars(t.data(), t.data() + t.size(), v, 16);
		if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v >= 0xffffffffULL)
			bad(c, "INVALID_OPTION", "invalid ip6hint '" + h->str() + "'");
		else
			c.ip6hint = static_cast<long long>(v);
	}
	c.ip6class = words_of(opt(m, "ip6class"));
	if (c.proto == "static") {
		for (auto &w : words_of(opt(m, "ip6prefix"))) {
			ip_addr p;
			// The length has to be written out, because parse_prefix would otherwise take the
			// prefix as a single /128 address.
			if (w.find('/') == std::string::npos || !parse_prefix(AF_INET6, w, p)) {
				bad(c, "INVALID_ADDRESS", "invalid ip6prefix '" + w + "'");
				continue;
			}
			c.ip6prefix.push_back(network_of(p));
		}
	}
	return c;
}

std::optional<network_config> config_load(const std::string &confdir, std::string &err)
{
	std::unique_ptr<cfg_context, void (*)(cfg_context *)> ctx(cfg_alloc_context(), cfg_free_context);
	cfg_set_confdir(ctx.get(), confdir);
	cfg_package *pkg = nullptr;
	int r = cfg_load(ctx.get(), "network", &pkg);
	// Failing to load this package is the only error that ends the load; problems inside sections
	// are logged and passed over.
	if (r) {
		err = cfg_error_message(ctx.get(), r, "Failed to load the network configuration");
		return std::nullopt;
	}
	network_config net;
	for (auto &s : pkg->sections) {
		if (s->type != "globals")
			continue;
		const char *ula = cfg_lookup_option_string(s.get(), "ula_prefix");
		ip_addr p;
		if (!ula || !*ula)
			continue;
		// Needs an explicit length of at most 64, so fd00:1:2::/48 is accepted. If several globals
		// sections hold a valid prefix, the last one counts.
		if (!std::strchr(ula, '/') || !parse_prefix(AF_INET6, ula, p) || p.mask > 64)
			vane::log_msg(vane::severity::err, "globals: invalid ula_prefix '%s'", ula);
		else
			net.ula_prefix = network_of(p);
	}
	// Devices described on their own: a bridge and its ports under the
	// bridge's name, which interfaces then name in their `device` option.
	std::map<std::string, std::map<std::string, option_value>> devices;
	for (auto &s : pkg->sections) {
		if (s->type != "device")
			continue;
		auto m = options_of(s.get());
		auto *n = opt(m, "name");
		if (!n || !valid_devname(n->str())) {
			vane::log_msg(vane::severity::err, "device section '%s': missing or invalid name", s->name.c_str());
			continue;
		}
		devices[n->str()] = std::move(m);
	}
	for (auto &s : pkg->sections) {
		if (s->type != "interface")
			continue;
		auto m = options_of(s.get());
		// A handler that makes its own device reads `device` itself (a
		// modem's tty for ppp).
		auto *pr = opt(m, "proto");
		const proto_handler *h = pr ? proto_find(pr->str()) : nullptr;
		// An ifname option takes precedence over device, and device sections are then not
		// consulted.
		if (auto *d = opt(m, "device"); d && !opt(m, "ifname") && !(h && h->no_device)) {
			auto it = devices.find(d->str());
			if (it != devices.end() && opt(it->second, "type") &&
			    opt(it->second, "type")->str() == "bridge") {
				// Rewrites the interface into the older form that config_interface reads. With a
				// bridge br-lan whose ports are eth0 and eth1, "device br-lan" becomes type bridge
				// with ifname eth0 eth1, while device stays in place and supplies the bridge's
				// name.
				m["type"] = option_value{false, {"bridge"}};
				option_value ports;
				if (auto *p = opt(it->second, "ports"))
					ports = *p;
				ports.is_list = true;
				m["ifname"] = ports;
			} else {
				// d points into m, which is fine here because inserting into a std::map does not
				// move its existing elements.
				m["ifname"] = *d;
			}
		}
		net.interfaces.push_back(config_interface(s->name, std::move(m)));
	}
	// An `alias` section puts more addresses on its interface's device: an
	// interface of its own, named after the section, that follows the
	// parent as "@parent" interfaces do.
	for (auto &s : pkg->sections) {
		if (s->type != "alias")
			continue;
		auto m = options_of(s.get());
		auto *parent = opt(m, "interface");
		if (!parent || !cfg_valid_name(parent->str())) {
			vane::log_msg(vane::severity::err, "alias section '%s': missing or invalid interface", s->name.c_str());
			continue;
		}
		// Covers aliases added earlier in this loop as well, so an alias never repeats the name of
		// an interface already in the list.
		if (std::any_of(net.interfaces.begin(), net.interfaces.end(),
				[&](const iface_config &c) { return c.name == s->name; })) {
			vane::log_msg(vane::severity::err, "alias section '%s': an interface has that name", s->name.c_str());
			continue;
		}
		// Copied first because parent points at the very entry that the next line erases.
		std::string parent_name = parent->str();
		m.erase("interface");
		m["ifname"] = option_value{false, {"@" + parent_name}};
		// Without this the alias would get config_interface's default, "none", and its addresses
		// would not be read.
		if (!opt(m, "proto"))
			m["proto"] = option_value{false, {"static"}};
		net.interfaces.push_back(config_interface(s->name, std::move(m)));
	}
	// VLANs of a switch: this board has none to program (its one port is
	// the SoC's own MAC). Read and kept for the status, said once.
	for (auto &s : pkg->sections) {
		if (s->type != "switch_vlan")
			continue;
		auto m = options_of(s.get());
		switch_vlan v;
		v.section = s->name;
		v.device = opt(m, "device") ? opt(m, "device")->str() : "";
		v.vlan = opt(m, "vlan") ? opt(m, "vlan")->str() : "";
		v.vid = opt(m, "vid") ? opt(m, "vid")->str() : "";
		v.ports = opt(m, "ports") ? opt(m, "ports")->str() : "";
		net.switch_vlans.push_back(std::move(v));
	}
	// Runs after the interfaces and aliases are complete, so a route section may stand before the
	// interface it names, or name an alias.
	for (auto &s : pkg->sections) {
		if (s->type == "route")
			read_route(net, s.get(), AF_INET);
		else if (s->type == "route6")
			read_route(net, s.get(), AF_INET6);
	}

	// The radios are only reported; a missing package just means none.
	cfg_package *wl = nullptr;
	if (cfg_load(ctx.get(), "wireless", &wl) == 0) {
		for (auto &s : wl->sections) {
			if (s->type != "wifi-device")
				continue;
			radio_config rc;
			rc.name = s->name;
			// Only the first value of a list option is kept for a radio, whereas the wifi-iface
			// sections below join all values with spaces.
			for (auto &o : s->options)
				rc.options[o->name] = o->type == CFG_TYPE_LIST ? o->list.front() : o->value;
			net.radios.push_back(std::move(rc));
		}
		// A second pass, so that an interface section may precede its radio. One that names no
		// known radio is left out.
		for (auto &s : wl->sections) {
			if (s->type != "wifi-iface")
				continue;
			const char *dev = cfg_lookup_option_string(s.get(), "device");
			for (auto &rc : net.radios) {
				if (!dev || rc.name != dev)
					continue;
				radio_config::iface wi;
				wi.section = s->name;
				for (auto &o : s->options) {
					if (o->type == CFG_TYPE_LIST) {
						std::string joined;
						for (auto &v : o->list)
							joined += (joined.empty() ? "" : " ") + v;
						wi.options[o->name] = joined;
					} else {
						wi.options[o->name] = o->value;
					}
				}
				rc.interfaces.push_back(std::move(wi));
			}
		}
	}
	return net;
}

namespace {

// An empty file counts as read and gives an empty string; inserting no characters sets failbit on
// ss, but that state is not consulted.
bool read_whole(const std::string &path, std::string &out)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return false;
	std::ostringstream ss;
	ss << f.rdbuf();
	out = ss.str();
	return !f.bad();
}

// Copies one package file into dir (temporary name, then rename); a package
// that is not there is removed from dir too.
void keep_copy(const std::string &confdir, const std::string &dir, const char *pkg)
{
	std::string from = confdir + "/" + pkg, to = dir + "/" + pkg, text, old;
	if (!read_whole(from, text)) {
		unlink(to.c_str());
		return;
	}
	// An unchanged file is not rewritten. If there is no copy yet, read_whole fails and the copy
	// is written.
	if (read_whole(to, old) && old == text)
		return;
	std::string tmp = to + ".new";
	{
		std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
		f << text;
		// Flushing before the test brings out errors still hidden in the buffer, such as a full
		// disk, while the old copy is untouched. The enclosing block closes the file before the
		// rename.
		f.flush();
		if (!f) {
			vane::log_msg(vane::severity::warning, "Cannot keep a copy of the configuration in %s",
				      tmp.c_str());
			unlink(tmp.c_str());
			return;
		}
	}
	// Both names are in the same directory, so the rename swaps the file in one step and a reader
	// sees either the old text or the new.
	if (rename(tmp.c_str(), to.c_str()) < 0) {
		vane::log_errno(vane::severity::warning, errno, "rename", "Cannot keep a copy of %s", from.c_str());
		unlink(tmp.c_str());
	}
}

} // namespace

std::optional<network_config> config_load_kept(const std::string &confdir, const std::string &keepdir,
					       const std::string &defaultsdir, bool at_start, std::string &err,
					       std::string &used)
{
	auto cfg = config_load(confdir, err);
	if (cfg) {
		used = confdir;
		// Copies are made only after the load succeeded, so a network file that cannot be loaded
		// does not replace the last good one. An empty keepdir turns off both saving and falling
		// back to it.
		if (!keepdir.empty() && mkdir_p(keepdir.c_str(), 0700) == 0) {
			keep_copy(confdir, keepdir, "network");
			keep_copy(confdir, keepdir, "wireless");
		}
		return cfg;
	}
	// On a reload there is already a running configuration, which is better than an older copy, so
	// the fallbacks apply at start alone.
	if (!at_start)
		return std::nullopt;
	std::string ignored;
	if (!keepdir.empty() && access((keepdir + "/network").c_str(), R_OK) == 0) {
		// Errors from the fallbacks go to a separate string, so err still explains why the main
		// configuration failed.
		cfg = config_load(keepdir, ignored);
		if (cfg) {
			used = keepdir;
			return cfg;
		}
	}
	cfg = config_load(defaultsdir, ignored);
	if (cfg)
		used = defaultsdir;
	return cfg;
}

std::optional<network_config> load_network(bool at_start)
{
	std::string err, used;
	auto cfg = config_load_kept(rzd.confdir, rzd.keepdir, rzd.libdir + "/defaults", at_start, err, used);
	// Nothing is logged when confdir itself was loaded. The saved copy is tested first, so the
	// second branch can take any other directory to be the defaults.
	if (cfg && used == rzd.keepdir)
		vane::log_msg(vane::severity::err, "%s; using the last good configuration", err.c_str());
	else if (cfg && used != rzd.confdir)
		vane::log_msg(vane::severity::err, "%s; using the shipped defaults", err.c_str());
	else if (!cfg && at_start)
		vane::log_msg(vane::severity::err, "%s; no shipped defaults either, running without interfaces",
			      err.c_str());
	else if (!cfg)
		vane::log_msg(vane::severity::err, "%s; keeping the running configuration", err.c_str());
	return cfg;
}

} // namespace razura
