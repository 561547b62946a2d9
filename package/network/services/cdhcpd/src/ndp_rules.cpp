/*
 * Recognises neighbour solicitations and builds the packets sent in response, working on bytes
 * alone with no sockets or shared state. The filter runs in the kernel first, and the parser
 * repeats its tests before the fields are used.
 */
#include "ndp_rules.h"
#include "nd_options.h"

#include <cstring>

#include <libvane/reader.h>

// Offsets count from the IPv6 header: 6 is the next header, 40 the ICMPv6 type. A failed first
// test skips three instructions to the final drop, a failed second test skips one.
std::array<sock_filter, 6> ndp_filter()
{
	return {{
		BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 58, 0, 3),
		BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 40),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 135, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
		BPF_STMT(BPF_RET | BPF_K, 0),
	}};
}

std::optional<ndp_solicit> ndp_parse_solicit(std::span<const std::uint8_t> pkt)
{
	vane::byte_reader r(pkt);
	// 40 bytes of IPv6 header plus 24 of solicitation.
	if (pkt.size() < 64)
		return std::nullopt;
	ndp_solicit ns;
	r.skip(6);
	auto nh = r.u8();
	r.skip(1);
	r.copy(&ns.src, 16);
	r.copy(&ns.dst, 16);
	auto type = r.u8();
	r.skip(7);
	r.copy(&ns.target, 16);
	if (!r.ok() || *nh != 58 || *type != 135)
		return std::nullopt;
	if (IN6_IS_ADDR_LINKLOCAL(&ns.target) || IN6_IS_ADDR_LOOPBACK(&ns.target) || IN6_IS_ADDR_MULTICAST(&ns.target))
		return std::nullopt;
	ns.dad = IN6_IS_ADDR_UNSPECIFIED(&ns.src);
	return ns;
}

bool ndp_should_answer(const ndp_solicit &ns, bool proxy_entry_here)
{
	return !IN6_IS_ADDR_MULTICAST(&ns.dst) && IN6_IS_ADDR_LINKLOCAL(&ns.src) && proxy_entry_here;
}

std::array<std::uint8_t, 32> ndp_build_advert(const in6_addr &target, const std::array<std::uint8_t, 6> &mac)
{
	std::array<std::uint8_t, 32> na{};
	na[0] = 136;
	na[4] = nd_na_flag_solicited;
	std::memcpy(na.data() + 8, &target, 16);
	// Option length in units of 8 bytes: type, length and a 6-byte address fill bytes 24 to 31.
	na[24] = ND_OPT_TARGET_LINKADDR;
	na[25] = 1;
	std::memcpy(na.data() + 26, mac.data(), 6);
	return na;
}

std::array<std::uint8_t, 8> ndp_build_probe()
{
	return {128, 0, 0, 0, 0, 0, 0, 0};
}
