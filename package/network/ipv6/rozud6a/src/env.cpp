// The status script's environment: everything the lists hold, as text.
// Values are data only: names come expanded with every special character
// escaped, other wire bytes as hexadecimal.
#include "rozud6a.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <libvane/reader.h>
#include <libvane/text.h>

namespace {

// Turns the client state into NAME=value strings for the status script. script_environment is the
// entry point and picks a formatter for each list: addresses, timed entries, routes, names or
// plain hexadecimal. The softwire lists go through softwire_text, which splits nested options with
// sub_options and writes one space-terminated group of comma-separated fields per usable rule.
// Nothing here changes the state, and input that is cut short is dropped instead of being read
// past its end.
std::string addresses_text(std::span<const std::uint8_t> b)
{
	std::string out;
	for (std::size_t i = 0; i + 16 <= b.size(); i += 16) {
		in6_addr a;
		std::memcpy(&a, b.data() + i, 16);
		if (!out.empty())
			out.push_back(' ');
		out += addr_text(a);
	}
	return out;
}

// Writes address/length,preferred,valid for each entry, such as 2001:db8::/56,1800,3600. With
// prefixes set, an iaid other than 1 is added as a class in eight hex digits.
std::string entries_text(const entry_list &l, bool prefixes)
{
	std::string out;
	char buf[64];
	for (auto &e : l.entries) {
		if (!out.empty())
			out.push_back(' ');
		std::snprintf(buf, sizeof(buf), "/%d,%u,%u", e.length, e.preferred, e.valid);
		out += addr_text(e.target) + buf;
		if (prefixes && e.iaid != 1) {
			std::snprintf(buf, sizeof(buf), ",class=%08x", e.iaid);
			out += buf;
		}
		// For a prefix, priority holds the length of the excluded prefix and router its address.
		// It must be longer than the prefix itself: length 56 with priority 64 prints an exclusion
		// ending in /64, and priority 0 prints none.
		if (prefixes && e.priority > e.length && e.priority <= 128) {
			std::snprintf(buf, sizeof(buf), "/%d", e.priority);
			out += ",excluded=" + addr_text(e.router) + buf;
		}
	}
	return out;
}

std::string routes_text(const entry_list &l)
{
	std::string out;
	char buf[64];
	for (auto &e : l.entries) {
		if (!out.empty())
			out.push_back(' ');
		std::snprintf(buf, sizeof(buf), "/%d,", e.length);
		out += addr_text(e.target) + buf;
		// Without a router the field stays empty but its commas remain, so the lifetime and
		// priority keep their positions.
		if (!IN6_IS_ADDR_UNSPECIFIED(&e.router))
			out += addr_text(e.router);
		std::snprintf(buf, sizeof(buf), ",%u,%d", e.valid, e.priority);
		out += buf;
	}
	return out;
}

// Missing trailing bytes count as zero, so the four bytes 20 01 0d b8 become 2001:db8::, and
// anything after 16 bytes is ignored.
std::string prefix_text(std::span<const std::uint8_t> bytes)
{
	in6_addr a{};
	std::memcpy(&a, bytes.data(), std::min<std::size_t>(bytes.size(), 16));
	return addr_text(a);
}

// Reads four bytes without checking the size, so the caller must supply at least that many.
std::string ipv4_text(std::span<const std::uint8_t> b)
{
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, b.data(), buf, sizeof(buf));
	return buf;
}

// The data is a view into the list being parsed and must not outlive it.
struct sub_option {
	std::uint16_t code;
	std::span<const std::uint8_t> data;
};

std::vector<sub_option> sub_options(std::span<const std::uint8_t> b)
{
	std::vector<sub_option> out;
	vane::byte_reader r(b);
	// Four remaining bytes guarantee that both header reads succeed. An option whose length runs
	// past the end stops the walk, and those before it are kept.
	while (r.remaining() >= 4) {
		std::uint16_t code = *r.be16();
		std::uint16_t len = *r.be16();
		auto data = r.bytes(len);
		if (!data)
			break;
		out.push_back({code, *data});
	}
	return out;
}

std::string port_params(std::span<const std::uint8_t> subs)
{
	std::string out;
	char buf[80];
	for (auto &s : sub_options(subs)) {
		if (s.code != 93 || s.data.size() != 4)
			continue;
		unsigned psidlen = s.data[1];
		unsigned psid = static_cast<unsigned>(s.data[2] << 8 | s.data[3]);
		// The identifier is left-aligned in its 16 bits. With psidlen 6 and bytes b4 00, 0xb400 >>
		// 10 gives 45. A length of 0 or above 16 gives psid 0, while the length is still printed
		// as received.
		psid = psidlen >= 1 && psidlen <= 16 ? psid >> (16 - psidlen) : 0;
		std::snprintf(buf, sizeof(buf), "offset=%d,psidlen=%d,psid=%d,", s.data[0], psidlen, psid);
		out += buf;
	}
	return out;
}

// The IPv6 prefix of a rule (length byte, then its bytes); nullopt when it
// needs more than 16 bytes or exceeds the option.
std::optional<std::pair<unsigned, std::string>> rule_prefix6(vane::byte_reader &r)
{
	auto len = r.u8();
	// Rounded up to whole bytes, 56 bits need 7 and 128 need 16; 129 would need 17 and is refused.
	// On success the reader stands just after the prefix, where the rule's own options begin.
	if (!len || (*len + 7) / 8 > 16)
		return std::nullopt;
	auto p = r.bytes(static_cast<std::size_t>(*len + 7) / 8);
	if (!p)
		return std::nullopt;
	return std::make_pair(unsigned{*len}, prefix_text(*p));
}

} // namespace

std::string softwire_text(std::span<const std::uint8_t> data, const char *type)
{
	auto container = sub_options(data);
	bool lw = std::strcmp(type, "lw4o6") == 0, mape = std::strcmp(type, "map-e") == 0;
	std::string tail;
	char buf[160];
	// A first pass gathers the fields shared by all rules, so they reach every rule wherever they
	// stand in the container.
	for (auto &o : container) {
		if (o.code == 90 && o.data.size() == 16 && !(std::strcmp(type, "map-t") == 0))
			tail += "br=" + prefix_text(o.data) + ",";
		if (o.code == 91 && !mape && !lw && !o.data.empty()) {
			unsigned len = o.data[0];
			// The length byte itself is not part of the prefix, hence the minus one: a /64 needs 8
			// bytes after it, 9 in all.
			if (len <= 128 && (len + 7) / 8 <= o.data.size() - 1) {
				std::snprintf(buf, sizeof(buf), "/%u,", len);
				tail += "dmr=" + prefix_text(o.data.subspan(1, (len + 7) / 8)) + buf;
			}
		}
	}
	std::string out;
	for (auto &o : container) {
		vane::byte_reader r(o.data);
		// Three single bytes, four of IPv4 and the IPv6 prefix length make 8, so the unchecked
		// reads below cannot fail. A rule with a bad prefix is skipped without affecting the
		// others.
		if (!lw && o.code == 89 && o.data.size() >= 8) {
			std::uint8_t flags = *r.u8(), ealen = *r.u8(), p4len = *r.u8();
			auto v4 = *r.bytes(4);
			auto p6 = rule_prefix6(r);
			if (!p6)
				continue;
			if (flags & 1)
				out += "fmr,";
			std::snprintf(buf, sizeof(buf),
				      "type=%s,ealen=%d,prefix4len=%d,prefix6len=%u,ipv4prefix=", type, ealen, p4len,
				      p6->first);
			out += buf + ipv4_text(v4) + ",ipv6prefix=" + p6->second + ",";
			out += port_params(r.rest()) + tail + " ";
		} else if (lw && o.code == 92 && o.data.size() >= 5) {
			auto v4 = *r.bytes(4);
			auto p6 = rule_prefix6(r);
			if (!p6)
				continue;
			std::snprintf(buf, sizeof(buf), "type=%s,prefix4len=32,prefix6len=%u,ipv4prefix=", type,
				      p6->first);
			out += buf + ipv4_text(v4) + ",ipv6prefix=" + p6->second + ",";
			out += port_params(r.rest()) + tail + " ";
		}
	}
	return out;
}

// Most variables are present even when their value is empty; the softwire ones appear only when
// their list holds something.
std::vector<std::string> script_environment(const client_state &c)
{
	auto &l = c.lists;
	std::vector<std::string> env;
	env.push_back("SERVER=" + addresses_text(l.server_addr.bytes()));
	env.push_back("RDNSS=" + addresses_text(l.dns.bytes()));
	env.push_back("SNTP_IP=" + addresses_text(l.sntp.bytes()));
	env.push_back("NTP_IP=" + addresses_text(l.ntp_addr.bytes()));
	env.push_back("NTP_FQDN=" + names_text(l.ntp_names.bytes()));
	env.push_back("SIP_IP=" + addresses_text(l.sip_addr.bytes()));
	env.push_back("DOMAINS=" + names_text(l.search.bytes()));
	env.push_back("SIP_DOMAIN=" + names_text(l.sip_domains.bytes()));
	env.push_back("AFTR=" + names_text(l.aftr.bytes()));
	env.push_back("CER=" + addresses_text(l.cer.bytes()));
	if (!l.mape.empty())
		env.push_back("MAPE=" + softwire_text(l.mape.bytes(), "map-e"));
	if (!l.mapt.empty())
		env.push_back("MAPT=" + softwire_text(l.mapt.bytes(), "map-t"));
	if (!l.lw4o6.empty())
		env.push_back("LW4O6=" + softwire_text(l.lw4o6.bytes(), "lw4o6"));
	// A code received twice gives two entries with the same name.
	for (auto &o : sub_options(l.received.bytes()))
		env.push_back("OPTION_" + std::to_string(o.code) + "=" + vane::hex_encode(o.data));
	// Leased prefixes and addresses are shown only while bound; those from router advertisements
	// are always included.
	if (c.bound) {
		env.push_back("PREFIXES=" + entries_text(l.ia_pd, true));
		env.push_back("ADDRESSES=" + entries_text(l.ia_na, false));
	}
	env.push_back("RA_ADDRESSES=" + entries_text(l.ra_addresses, false));
	env.push_back("RA_ROUTES=" + routes_text(l.ra_routes));
	std::string dns, domains;
	for (auto &e : l.ra_dns.entries)
		dns += (dns.empty() ? "" : " ") + addr_text(e.target);
	// aux is copied in as it stands, so it must already be one line of text when it enters the
	// list.
	for (auto &e : l.ra_search.entries)
		domains += (domains.empty() ? "" : " ") + e.aux;
	env.push_back("RA_DNS=" + dns);
	env.push_back("RA_DOMAINS=" + domains);
	env.push_back("RA_HOPLIMIT=" + std::to_string(c.ra_hoplimit));
	env.push_back("RA_MTU=" + std::to_string(c.ra_mtu));
	env.push_back("RA_REACHABLE=" + std::to_string(c.ra_reachable));
	env.push_back("RA_RETRANSMIT=" + std::to_string(c.ra_retransmit));
	env.push_back("PASSTHRU=" + vane::hex_encode(l.passthru.bytes()));
	return env;
}
