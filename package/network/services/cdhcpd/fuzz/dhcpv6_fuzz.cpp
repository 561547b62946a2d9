// Whole datagrams into the DHCPv6 server and the relay parsers: nothing may
// read out of bounds, every reply must be built of whole options, and the
// lease file must keep one record per line.
#include <arpa/inet.h>

#include <cstring>
#include <cstdlib>

#include "dhcpv6_ia.h"
#include "dhcpv6_relay.h"
#include "dhcpv6_server.h"
#include "dhcpv6_wire.h"
#include "leasefile.h"

namespace {

std::int64_t fake_now = 1000;

// Walks the options from start, each with a two-byte code and a two-byte length, high byte first.
// A header or body that runs past the end of m fails, so the last option must end exactly where m
// ends.
bool exact(std::span<const std::uint8_t> m, std::size_t start)
{
	std::size_t i = start;
	while (i < m.size()) {
		if (i + 4 > m.size())
			return false;
		std::size_t code = std::size_t{m[i]} << 8 | m[i + 1], len = std::size_t{m[i + 2]} << 8 | m[i + 3];
		if (i + 4 + len > m.size())
			return false;
		auto body = m.subspan(i + 4, len);
		// The identity associations hold 12 bytes (IAID, T1, T2) before their own options, so the
		// nested walk starts behind them.
		if ((code == 3 || code == 25) && !exact(body, 12))
			return false;
		// A relayed message is a whole message: types 12 and 13 have a 34-byte relay header,
		// others a 4-byte one (type and transaction id).
		if (code == 9 && !body.empty() && !exact(body, body[0] >= 12 && body[0] <= 13 ? 34 : 4))
			return false;
		i += 4 + len;
	}
	return true;
}

ia_iface &setup()
{
	// Built on the first input only. Later inputs reuse the interface and its environment, so what
	// one input leaves behind is there for the next.
	static bool done = false;
	auto &ifs = dhcpv6_ia_interfaces();
	if (!done) {
		done = true;
		auto &env = dhcpv6_ia_environment();
		env.now = [] { return fake_now; };
		env.wallclock = [] { return std::int64_t{1700000000}; };
		// A constant fill instead of random bytes keeps runs repeatable.
		env.urandom = [](std::span<std::uint8_t> b) { std::memset(b.data(), 7, b.size()); };
		env.valid_hostname = [](const std::string &n) {
			if (n.empty() || n.front() == '-')
				return false;
			for (char ch : n) {
				auto c = static_cast<unsigned char>(ch);
				if (!isalnum(c) && c != '-' && c != '_')
					return false;
			}
			return true;
		};
		auto &i = ifs["lan"];
		i.name = "lan";
		i.ifname = "br-lan";
		i.server = true;
		i.first_domain = "lan";
		in6_addr a, b;
		inet_pton(AF_INET6, "2001:db8:1::1", &a);
		inet_pton(AF_INET6, "2001:db8:10::1", &b);
		i.addr6 = {{a, 64, 100000, 100000}, {b, 56, 100000, 100000}};
		dhcpv6_ia_setup_interface(i, true);
	}
	return ifs["lan"];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	auto &i = setup();
	if (size < 1)
		return 0;
	std::uint8_t ctl = data[0];
	std::span<const std::uint8_t> d(data + 1, size - 1);
	// Moves the clock on by 0 to 7 seconds; it does not go back between inputs.
	fake_now += ctl & 7;

	dhcpv6_rx rx;
	rx.data = d;
	rx.src.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "fe80::2", &rx.src.sin6_addr);
	inet_pton(AF_INET6, ctl & 0x80 ? "2001:db8:1::1" : "ff02::1:2", &rx.dst);
	if (auto tx = dhcpv6_server_handle(i, rx)) {
		auto &m = tx->data;
		if (!exact(m, m[0] == dhcpv6::RELAY_REPL ? 34 : 4))
			abort();
	}

	if (auto r = relay_reply_parse(d)) {
		std::vector<std::uint8_t> inner(r->inner.begin(), r->inner.end());
		in6_addr dns;
		inet_pton(AF_INET6, "fd00::1", &dns);
		relay_rewrite_dns(inner, {dns});
		// The DNS rewrite has to work in place: the message may change its bytes but not its
		// length.
		if (inner.size() != r->inner.size())
			abort();
	}
	in6_addr src;
	inet_pton(AF_INET6, "fe80::3", &src);
	// Wrapping adds a fixed 46 bytes, so a 100-byte datagram must give 146.
	if (auto f = relay_forward_build(d, src, 3, src))
		if (f->size() != d.size() + 46)
			abort();

	if (ctl & 0x40) {
		auto c = leasefile_render(dhcpv6_ia_interfaces(), fake_now, 1700000000);
		// Every line is a hosts line (address, tab, names) or a binding line.
		std::size_t pos = 0;
		while (pos < c.text.size()) {
			// The text must end with a newline too, as a last line without one aborts.
			auto nl = c.text.find('\n', pos);
			if (nl == std::string::npos)
				abort();
			std::string line = c.text.substr(pos, nl - pos);
			if (line.rfind("# ", 0) != 0 && line.find('\t') == std::string::npos)
				abort();
			for (char ch : line)
				if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t')
					abort();
			pos = nl + 1;
		}
	}
	if (ctl & 0x20)
		dhcpv6_ia_expire(fake_now);
	return 0;
}
