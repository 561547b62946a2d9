// DHCPv6 wire format: message and option constants, the option walk, the
// relay envelope and the client FQDN name. Everything here reads through
// vane::byte_reader and writes through vane::byte_writer; nothing keeps state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

#include <libvane/reader.h>

namespace dhcpv6 {

enum msg_type : std::uint8_t {
	SOLICIT = 1,
	ADVERTISE = 2,
	REQUEST = 3,
	CONFIRM = 4,
	RENEW = 5,
	REBIND = 6,
	REPLY = 7,
	RELEASE = 8,
	DECLINE = 9,
	RECONFIGURE = 10,
	INFORMATION_REQUEST = 11,
	RELAY_FORW = 12,
	RELAY_REPL = 13,
};

enum option_code : std::uint16_t {
	OPT_CLIENTID = 1,
	OPT_SERVERID = 2,
	OPT_IA_NA = 3,
	OPT_IA_ADDR = 5,
	OPT_ORO = 6,
	OPT_RELAY_MSG = 9,
	OPT_AUTH = 11,
	OPT_STATUS = 13,
	OPT_RAPID_COMMIT = 14,
	OPT_USER_CLASS = 15,
	OPT_INTERFACE_ID = 18,
	OPT_RECONF_MSG = 19,
	OPT_RECONF_ACCEPT = 20,
	OPT_DNS_SERVERS = 23,
	OPT_DNS_DOMAIN = 24,
	OPT_IA_PD = 25,
	OPT_IA_PREFIX = 26,
	OPT_INFO_REFRESH = 32,
	OPT_FQDN = 39,
	OPT_SOL_MAX_RT = 82,
	OPT_INF_MAX_RT = 83,
};

enum status_code : std::uint16_t {
	STATUS_OK = 0,
	STATUS_NOADDRSAVAIL = 2,
	STATUS_NOBINDING = 3,
	STATUS_NOTONLINK = 4,
	STATUS_USEMULTICAST = 5,
	STATUS_NOPREFIXAVAIL = 6,
};

constexpr std::uint16_t server_port = 547;
constexpr std::uint16_t client_port = 546;
constexpr std::size_t duid_max = 130;
// Relay header: type, hop count, link address, peer address.
constexpr std::size_t relay_header_len = 34;
// Deepest relay chain looked into: a hop count never exceeds 32, so a
// chain deeper than that is forged.
constexpr unsigned relay_depth_max = 32;

// Log word of a status code; UseMulticast is never logged.
const char *status_word(std::uint16_t code);
// Log word of a client message type ("SOLICIT" ... "DECLINE", else "UNKNOWN").
const char *msg_word(std::uint8_t type);

struct option {
	std::uint16_t code;
	std::span<const std::uint8_t> data;
	// Offset of the option header within the walked buffer.
	std::size_t offset;
};

// Walks the options of `buf`. An option code 0, or an option whose length
// overruns the buffer, ends the walk (everything before it counts). `f`
// returns false to stop early.
template <class F>
void for_each_option(std::span<const std::uint8_t> buf, F &&f);

// All options of `buf` (the same walk, collected).
std::vector<option> options(std::span<const std::uint8_t> buf);
template <vane::temporary_buffer R>
std::vector<option> options(R &&) = delete; // the options point into buf

// The relay chain of a datagram: the bytes of every RELAY-FORW header down
// to the innermost message, that message, and what follows the innermost
// relay message option (the trailing relay options).
struct relay_chain {
	std::span<const std::uint8_t> headers; // from the datagram start up to `msg`
	std::span<const std::uint8_t> msg;     // the innermost client message
	std::span<const std::uint8_t> trailer; // after the innermost relay message option
	// Offsets within `headers` of every relay header and of its relay
	// message option header, outermost first.
	std::vector<std::size_t> hdr_offsets;
	std::vector<std::size_t> relay_opt_offsets;
	bool relayed() const { return !hdr_offsets.empty(); }
};

// Unwraps the RELAY-FORW envelopes of a datagram. nullopt when a RELAY-FORW
// is shorter than its header, carries no relay message option, or the chain
// is deeper than relay_depth_max: such a message is not answered.
std::optional<relay_chain> unwrap_relays(std::span<const std::uint8_t> datagram);
template <vane::temporary_buffer R>
std::optional<relay_chain> unwrap_relays(R &&) = delete; // the chain points into the datagram

// A relay chain kept beyond the datagram (for a later Reconfigure).
struct relay_path {
	std::vector<std::uint8_t> headers, trailer;
	std::vector<std::size_t> hdr_offsets, relay_opt_offsets;
	std::size_t msg_len = 0;
	bool empty() const { return hdr_offsets.empty(); }
};
relay_path keep_relay_path(const relay_chain &chain);

// Builds the relay-reply envelope for `reply`: every relay header of the
// chain becomes RELAY-REPL and each relay message option grows by
// (reply length - client message length). Returns headers + reply +
// trailer, or nothing when a length would overflow.
std::vector<std::uint8_t> wrap_relay_reply(const relay_chain &chain, std::span<const std::uint8_t> reply);
std::vector<std::uint8_t> wrap_relay_reply(const relay_path &path, std::span<const std::uint8_t> reply);

// Expands a DNS name in wire format (labels, with compression pointers
// followed inside `buf` only) into dotted text. nullopt on a truncated
// name, a pointer loop, a pointer outside `buf`, or a name over 255 bytes.
std::optional<std::string> expand_name(std::span<const std::uint8_t> buf, std::size_t start = 0);

// Encodes dotted text (one trailing dot allowed) as a DNS name in wire
// format; nullopt when a label is empty or over 63 bytes or the name is
// over `max` bytes.
std::optional<std::vector<std::uint8_t>> encode_name(std::string_view name, std::size_t max = 256);

// The client's hostname from a client FQDN option's data (flags byte, then
// the name): the text before the first dot. nullopt when the option is not
// 2..255 bytes or the name does not expand.
std::optional<std::string> fqdn_hostname(std::span<const std::uint8_t> data);

// The MAC of a DUID: DUID-LLT (14 bytes, 00 01) bytes 8..13, DUID-LL
// (10 bytes, 00 03) bytes 4..9; otherwise ff:ff:ff:ff:ff:ff.
std::array<std::uint8_t, 6> duid_mac(std::span<const std::uint8_t> duid);

std::string hexlify(std::span<const std::uint8_t> data);

// ---- implementation of the template ----
} // namespace dhcpv6

template <class F>
void dhcpv6::for_each_option(std::span<const std::uint8_t> buf, F &&f)
{
	vane::byte_reader r(buf);
	while (r.remaining() >= 4) {
		std::size_t off = r.offset();
		auto code = r.be16();
		auto len = r.be16();
		if (!code || !len || *code == 0)
			return;
		auto data = r.bytes(*len);
		if (!data)
			return;
		if (!f(option{*code, *data, off}))
			return;
	}
}
