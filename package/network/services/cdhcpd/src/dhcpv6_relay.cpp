/*
 * Wraps client messages for the way to the master and takes the answers apart for the way back.
 * relay_forward_build stores the downstream ifindex as the interface id, and relay_reply_parse
 * reads the same four bytes back, so an answer names its own interface. relay_guard holds the
 * state that outlives a call: forwarded() records each key that accept() later looks up, so both
 * must see the same ifindex, peer and transaction. The caller passes in the clock.
 */
#include "dhcpv6_relay.h"

#include <cstring>

#include <libvane/reader.h>

#include "dhcpv6_wire.h"

using namespace dhcpv6;

std::optional<std::vector<std::uint8_t>> relay_forward_build(std::span<const std::uint8_t> msg, const in6_addr &src,
							     int ifindex, const in6_addr &link_addr)
{
	// The envelope adds 46 bytes: 34 of relay header, 8 for the interface id option and 4 for the
	// relay message option header. The limit keeps the whole datagram within 65535 bytes.
	if (msg.empty() || msg.size() > 0xffff - 46)
		return std::nullopt;
	std::uint8_t type = msg[0];
	if (type == ADVERTISE || type == REPLY || type == RECONFIGURE || type == RELAY_REPL)
		return std::nullopt;
	std::uint8_t hops = 0;
	if (type == RELAY_FORW) {
		// The length test comes first because a relay-forward shorter than its header has no
		// usable hop count. A message arriving with hop count 3 leaves with 4.
		if (msg.size() < relay_header_len || msg[1] >= relay_depth_max)
			return std::nullopt;
		hops = static_cast<std::uint8_t>(msg[1] + 1);
	}
	std::vector<std::uint8_t> out;
	vane::byte_writer w(out, 46 + msg.size());
	w.put_u8(RELAY_FORW);
	w.put_u8(hops);
	w.put_bytes(&link_addr, 16);
	w.put_bytes(&src, 16);
	w.put_be16(OPT_INTERFACE_ID);
	w.put_be16(4);
	w.put_be32(static_cast<std::uint32_t>(ifindex));
	w.put_be16(OPT_RELAY_MSG);
	w.put_be16(static_cast<std::uint16_t>(msg.size()));
	w.put_bytes(msg);
	if (!w.ok())
		return std::nullopt;
	return out;
}

std::optional<in6_addr> relay_address(const std::vector<ia_addr> &addrs, std::int64_t now)
{
	for (auto &a : addrs)
		if (a.preferred > now)
			return a.addr;
	// With no preferred address left, deprecated ones still serve; on equal valid times the
	// earlier entry wins, and expired ones are passed over.
	const ia_addr *best = nullptr;
	for (auto &a : addrs)
		if (a.valid > now && (!best || a.valid > best->valid))
			best = &a;
	if (!best)
		return std::nullopt;
	return best->addr;
}

std::optional<relay_reply> relay_reply_parse(std::span<const std::uint8_t> msg)
{
	if (msg.size() < relay_header_len || msg[0] != RELAY_REPL)
		return std::nullopt;
	relay_reply r;
	// The peer address follows type, hop count and the 16-byte link address, hence offset 18.
	std::memcpy(&r.peer, msg.data() + 18, 16);
	bool have_inner = false;
	for_each_option(msg.subspan(relay_header_len), [&](const option &o) {
		if (o.code == OPT_INTERFACE_ID && o.data.size() == 4) {
			r.ifindex = std::uint32_t(o.data[0]) << 24 | std::uint32_t(o.data[1]) << 16 |
				    std::uint32_t(o.data[2]) << 8 | o.data[3];
			r.has_ifindex = true;
		} else if (o.code == OPT_RELAY_MSG) {
			// This is a view into msg, so the caller's buffer must outlive the result.
			r.inner = o.data;
			have_inner = true;
		}
		return true;
	});
	if (!have_inner || !r.has_ifindex || r.inner.size() < 4)
		return std::nullopt;
	return r;
}

bool relay_rewrite_dns(std::vector<std::uint8_t> &inner, const std::vector<in6_addr> &dns)
{
	// A nested relay-reply passes unchanged, since its options do not start at byte 4.
	if (inner.size() < 4 || inner[0] == RELAY_REPL)
		return true;
	std::optional<option> servers;
	bool auth = false;
	for_each_option(std::span<const std::uint8_t>(inner).subspan(4), [&](const option &o) {
		if (o.code == OPT_DNS_SERVERS && o.data.size() >= 16 && !servers)
			servers = o;
		if (o.code == OPT_AUTH)
			auth = true;
		return true;
	});
	if (!servers)
		return true;
	// Rewriting would break the message's signature.
	if (auth || dns.empty())
		return false;
	// Option offsets count from byte 4, and another 4 bytes skip code and length: for an option at
	// offset 0 the addresses start at byte 8. Addresses are overwritten one for one, so no length
	// field changes.
	std::size_t at = 4 + servers->offset + 4;
	for (std::size_t k = 0; k + 16 <= servers->data.size(); k += 16) {
		auto &a = dns[std::min(k / 16, dns.size() - 1)];
		std::memcpy(inner.data() + at + k, &a, 16);
	}
	return true;
}

bool relay_guard::key::operator<(const key &o) const
{
	if (ifindex != o.ifindex)
		return ifindex < o.ifindex;
	if (int c = std::memcmp(&peer, &o.peer, 16))
		return c < 0;
	return xid < o.xid;
}

namespace {

// The transaction of a client message (relay-forwards have none: 0).
std::uint32_t xid_of(std::span<const std::uint8_t> m)
{
	// In relay messages these bytes hold the hop count and part of the link address, so they are
	// no transaction id.
	if (m.size() < 4 || m[0] == RELAY_FORW || m[0] == RELAY_REPL)
		return 0;
	return std::uint32_t(m[1]) << 16 | std::uint32_t(m[2]) << 8 | m[3];
}

// How long an answer to a forwarded message is waited for, and how long a
// server that answered stays trusted for unsolicited messages.
constexpr std::int64_t pending_secs = 120;
constexpr std::int64_t server_secs = 7 * 86400;

} // namespace

void relay_guard::forwarded(int ifindex, const in6_addr &peer, std::span<const std::uint8_t> msg, std::int64_t now)
{
	for (auto it = pending_.begin(); it != pending_.end();)
		it = it->second < now ? pending_.erase(it) : std::next(it);
	if (pending_.size() >= 4096)
		pending_.erase(pending_.begin());
	pending_[key{ifindex, peer, xid_of(msg)}] = now + pending_secs;
}

bool relay_guard::accept(const in6_addr &server, const relay_reply &r, std::int64_t now)
{
	std::vector<std::uint8_t> s(server.s6_addr, server.s6_addr + 16);
	// A match is not erased, so answers from several servers to one forwarded message pass until
	// its deadline.
	auto it = pending_.find(key{static_cast<int>(r.ifindex), r.peer, xid_of(r.inner)});
	if (it != pending_.end() && it->second >= now) {
		// When 64 servers are held, a new one is not remembered, though this answer still passes;
		// a known one has its term renewed.
		if (servers_.size() < 64 || servers_.count(s))
			servers_[s] = now + server_secs;
		return true;
	}
	auto sv = servers_.find(s);
	return sv != servers_.end() && sv->second >= now;
}
