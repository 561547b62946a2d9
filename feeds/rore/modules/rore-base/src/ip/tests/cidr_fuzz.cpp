// Address texts from anywhere: parsing must never misbehave, and what is
// printed must read back as the same address.
#include "cidr.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace rore_ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	auto c = parse_cidr(text);
	if (!c)
		return 0;
	char buf[format_max];
	std::size_t n = format(*c, buf);
	auto again = parse_cidr(std::string_view(buf, n));
	if (!again || again->family != c->family || again->bits != c->bits || again->scope != c->scope ||
	    std::memcmp(again->addr.data(), c->addr.data(), addr_len(c->family)) != 0)
		std::abort();
	// The prefix operations over whatever was read.
	cidr lo = min_host(*c), hi = max_host(*c);
	cidr net = network(*c, c->bits), last = last_addr(*c, c->bits);
	if (!contains(*c, lo) && c->bits < full_bits(c->family))
		std::abort();
	if (compare(net, last) > 0 || !contains(*c, hi))
		std::abort();
	cidr sum = *c;
	add(sum, hi);
	sub(sum, lo);
	(void)mapped4(*c);
	(void)to_mac(*c);
	(void)to_linklocal(*c);
	return 0;
}
