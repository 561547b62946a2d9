/*
 * Turns one received DHCPv6 datagram into at most one reply. The relay layers come off first, so
 * that type checks and option parsing work on the client's own message; the reply is built for
 * that message and wrapped again at the end if it was relayed. Bindings change only through
 * dhcpv6_ia_handle_IAs, which runs after the filters have passed, so a message dropped by them
 * leaves the bindings alone. The remaining options come from the interface's configuration, with
 * fallbacks from the environment.
 */
#include "dhcpv6_server.h"

#include <algorithm>
#include <array>

#include <libvane/reader.h>

#include "dhcpv6_ia.h"
#include "dhcpv6_wire.h"

using namespace dhcpv6;

namespace {

// The option is a run of entries, each with a 16-bit length in front. An entry must equal cls in
// full, and one that claims more bytes than remain ends the search without a match.
bool user_class_matches(std::span<const std::uint8_t> data, const std::string &cls)
{
	vane::byte_reader r(data);
	while (r.remaining() >= 2) {
		auto len = r.be16();
		auto entry = r.bytes(*len);
		if (!entry)
			return false;
		if (entry->size() == cls.size() && std::equal(entry->begin(), entry->end(), cls.begin()))
			return true;
	}
	return false;
}

void put_option(vane::byte_writer &w, std::uint16_t code, std::span<const std::uint8_t> data)
{
	w.put_be16(code);
	w.put_be16(static_cast<std::uint16_t>(data.size()));
	w.put_bytes(data);
}

} // namespace

std::optional<dhcpv6_tx> dhcpv6_server_handle(ia_iface &iface, const dhcpv6_rx &rx)
{
	auto &env = dhcpv6_ia_environment();
	if (rx.data.size() < 4)
		return std::nullopt;

	// A link-layer DUID: type 3, hardware type 1, then the six MAC bytes. It changes with the
	// interface's MAC, and clients must echo it exactly.
	std::array<std::uint8_t, 10> serverid{0, 3, 0, 1};
	std::copy(iface.mac.begin(), iface.mac.end(), serverid.begin() + 4);

	auto chain = unwrap_relays(rx.data);
	if (!chain || chain->msg.size() < 4)
		return std::nullopt;
	auto msg = chain->msg;
	std::uint8_t type = msg[0];
	switch (type) {
	case SOLICIT:
	case REQUEST:
	case CONFIRM:
	case RENEW:
	case REBIND:
	case RELEASE:
	case DECLINE:
	case INFORMATION_REQUEST:
		break;
	default:
		return std::nullopt;
	}
	bool relayed = chain->relayed();
	bool multicast = IN6_IS_ADDR_MULTICAST(&rx.dst);
	// Relays may send by unicast, so only direct messages are held to this. The other direct
	// unicast types get the status reply below.
	if (!multicast && !relayed &&
	    (type == SOLICIT || type == CONFIRM || type == REBIND || type == INFORMATION_REQUEST))
		return std::nullopt;

	std::span<const std::uint8_t> clientid;
	bool echo_clientid = false, rapid = false, drop = false;
	for_each_option(msg.subspan(4), [&](const option &o) {
		switch (o.code) {
		case OPT_CLIENTID:
			// A DUID has 1 to 130 bytes; an empty one is no identifier.
			if (!o.data.empty() && o.data.size() <= duid_max) {
				clientid = o.data;
				echo_clientid = true;
			}
			break;
		case OPT_SERVERID:
			// A different server id means the client addressed another server. A message without
			// the option is not dropped here.
			if (o.data.size() != serverid.size() ||
			    !std::equal(o.data.begin(), o.data.end(), serverid.begin()))
				drop = true;
			break;
		case OPT_USER_CLASS:
			if (!iface.filter_class.empty() && user_class_matches(o.data, iface.filter_class))
				drop = true;
			break;
		case OPT_RAPID_COMMIT:
			if (type == SOLICIT)
				rapid = true;
			break;
		}
		// Returning false ends the walk at the first reason to drop.
		return !drop;
	});
	if (drop)
		return std::nullopt;

	std::vector<std::uint8_t> reply;
	vane::byte_writer w(reply, 4096);
	dhcpv6_tx tx;
	tx.relayed = relayed;

	// This answer goes out before any IA is handled, so a unicast RELEASE, for example, frees
	// nothing.
	if (!multicast && !relayed) { // REQUEST, RENEW, RELEASE, DECLINE sent unicast
		w.put_u8(REPLY);
		w.put_bytes(msg.subspan(1, 3));
		put_option(w, OPT_SERVERID, serverid);
		if (echo_clientid)
			put_option(w, OPT_CLIENTID, clientid);
		w.put_be16(OPT_STATUS);
		w.put_be16(2);
		w.put_be16(STATUS_USEMULTICAST);
		tx.data = std::move(reply);
		return tx;
	}

	std::array<std::uint8_t, 512> iabuf;
	int ialen = 0;
	if (type != INFORMATION_REQUEST) {
		ialen = dhcpv6_ia_handle_IAs(iabuf, iface, rx.src, msg, relayed ? &*chain : nullptr);
		// Zero means no IA options were added. CONFIRM and REBIND then stay unanswered, while a
		// SOLICIT still gets its ADVERTISE with the other options.
		if (ialen < 0 || (ialen == 0 && (type == CONFIRM || type == REBIND)))
			return std::nullopt;
	}

	tx.advertise = type == SOLICIT && !rapid;
	w.put_u8(tx.advertise ? ADVERTISE : REPLY);
	w.put_bytes(msg.subspan(1, 3));
	put_option(w, OPT_SERVERID, serverid);
	if (echo_clientid)
		put_option(w, OPT_CLIENTID, clientid);
	w.put_be16(type == INFORMATION_REQUEST ? OPT_INF_MAX_RT : OPT_SOL_MAX_RT);
	w.put_be16(4);
	w.put_be32(60);
	if (rapid) {
		w.put_be16(OPT_RAPID_COMMIT);
		w.put_be16(0);
	}
	// Working on a copy keeps the fallback address out of the interface's configuration.
	std::vector<in6_addr> dns = iface.dns;
	if (dns.empty() && env.dns_addr)
		if (auto a = env.dns_addr(iface))
			dns.push_back(*a);
	if (!dns.empty()) {
		w.put_be16(OPT_DNS_SERVERS);
		w.put_be16(static_cast<std::uint16_t>(16 * dns.size()));
		for (auto &a : dns)
			w.put_bytes(&a, 16);
	}
	std::vector<std::uint8_t> search = iface.search;
	if (search.empty() && env.resolver_domain) {
		auto d = env.resolver_domain();
		// A name that cannot be encoded leaves search empty, and the option is omitted.
		if (!d.empty())
			if (auto enc = encode_name(d))
				search = *enc;
	}
	if (!search.empty())
		put_option(w, OPT_DNS_DOMAIN, search);
	if (type == INFORMATION_REQUEST) {
		w.put_be16(OPT_INFO_REFRESH);
		w.put_be16(4);
		w.put_be32(600);
	} else {
		w.put_bytes(iabuf.data(), static_cast<std::size_t>(ialen));
	}
	// No code or length is added here, so raw has to hold complete options already.
	w.put_bytes(iface.raw);
	// A failed write means no reply at all rather than a truncated one.
	if (!w.ok())
		return std::nullopt;
	if (relayed) {
		tx.data = wrap_relay_reply(*chain, reply);
		if (tx.data.empty())
			return std::nullopt;
	} else {
		tx.data = std::move(reply);
	}
	return tx;
}
