/*
 * Builds the authentication pieces of DHCPv6 Reconfigure. put_auth writes the one option layout
 * that both the key delivery (type 1) and the signed message (type 2) use, over a replay field
 * from reconf_replay. The client must hold the key from reconf_put_key_option before a message
 * that reconf_build signs with it can be verified.
 */
#include "reconf.h"

#include <libvane/md5.h>
#include <libvane/reader.h>

#include "dhcpv6_wire.h"

std::array<std::uint8_t, 8> reconf_replay(std::uint32_t wallclock, std::uint32_t counter)
{
	std::array<std::uint8_t, 8> r;
	for (unsigned i = 0; i < 4; ++i) {
		r[i] = static_cast<std::uint8_t>(wallclock >> (24 - 8 * i));
		r[4 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
	}
	return r;
}

namespace {

bool put_auth(vane::byte_writer &w, std::uint8_t type, const std::array<std::uint8_t, 16> &value,
	      const std::array<std::uint8_t, 8> &replay)
{
	w.put_be16(dhcpv6::OPT_AUTH);
	// The body is 3 + 8 + 1 + 16 = 28 bytes: three selector bytes, replay field, type, value.
	w.put_be16(28);
	w.put_u8(3); // reconfigure key protocol
	w.put_u8(1); // HMAC-MD5
	w.put_u8(0); // monotonically increasing replay detection
	w.put_bytes(replay.data(), replay.size());
	w.put_u8(type);
	return w.put_bytes(value.data(), value.size());
}

} // namespace

bool reconf_put_key_option(vane::byte_writer &w, const std::array<std::uint8_t, 16> &key,
			   const std::array<std::uint8_t, 8> &replay)
{
	return put_auth(w, 1, key, replay);
}

std::vector<std::uint8_t> reconf_build(const std::array<std::uint8_t, 6> &mac, const std::array<std::uint8_t, 16> &key,
				       std::span<const std::uint8_t> duid, const std::array<std::uint8_t, 8> &replay)
{
	std::vector<std::uint8_t> msg;
	vane::byte_writer w(msg, 4 + 14 + 5 + 32 + 4 + dhcpv6::duid_max);
	w.put_u8(dhcpv6::RECONFIGURE);
	w.put_zeros(3);
	w.put_be16(dhcpv6::OPT_SERVERID);
	w.put_be16(10);
	w.put_be16(3);
	w.put_be16(1);
	w.put_bytes(mac.data(), mac.size());
	w.put_be16(dhcpv6::OPT_RECONF_MSG);
	w.put_be16(1);
	w.put_u8(dhcpv6::RENEW);
	// Skips the option header, the selector bytes, the replay field and the type, so it must be
	// taken before put_auth moves the writer on.
	std::size_t digest_at = w.size() + 4 + 3 + 8 + 1;
	put_auth(w, 2, {}, replay);
	w.put_be16(dhcpv6::OPT_CLIENTID);
	w.put_be16(static_cast<std::uint16_t>(duid.size()));
	w.put_bytes(duid);
	// One check covers all the puts above; an oversized duid gives an empty vector.
	if (!w.ok())
		return {};
	auto digest = md5_hmac(key, msg);
	std::copy(digest.begin(), digest.end(), msg.begin() + static_cast<long>(digest_at));
	return msg;
}

long reconf_rearm_ms(int count)
{
	if (count < 1 || count > 7)
		return -1;
	return 2000L << count;
}
