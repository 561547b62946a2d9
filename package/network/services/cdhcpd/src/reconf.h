// Reconfigure authentication (RFC 8415 reconfigure key protocol): the key
// delivered in the REPLY to a REQUEST and the RECONFIGURE message signed
// with HMAC-MD5 under that key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vane {
class byte_writer;
}

// Replay detection field: the wall-clock seconds, then the counter.
std::array<std::uint8_t, 8> reconf_replay(std::uint32_t wallclock, std::uint32_t counter);

// Authentication option delivering `key` (type 1); false when it does not fit.
bool reconf_put_key_option(vane::byte_writer &w, const std::array<std::uint8_t, 16> &key,
			   const std::array<std::uint8_t, 8> &replay);

// A RECONFIGURE asking for RENEW: server identifier from `mac`, reconfigure
// message option, authentication option (type 2, HMAC-MD5 over the whole
// message with the digest field zeroed), client identifier `duid`.
std::vector<std::uint8_t> reconf_build(const std::array<std::uint8_t, 6> &mac, const std::array<std::uint8_t, 16> &key,
				       std::span<const std::uint8_t> duid, const std::array<std::uint8_t, 8> &replay);

// The timer of a Reconfigure sequence: at start it is armed for 2000 ms;
// when it fires with `count` 1..7 the message is sent again and the timer
// re-armed for the returned ms (2000 * 2^count); any other count ends the
// sequence (-1). Messages thus go out at 0, 2, 6, 14, 30, 62, 126, 254 s.
long reconf_rearm_ms(int count);
