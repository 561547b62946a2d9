// Building the messages the client sends.
#include "rozud6a.h"

#include <arpa/nameser.h>
#include <resolv.h>
#include <unistd.h>

#include <algorithm>

#include <libvane/reader.h>

namespace {

// Serializes a client message from the shared lists: header, elapsed time, requested options,
// identifiers and extra options, then the address and prefix associations. Lengths are worked out
// before each option is written because the writer only appends. The client ID, server ID and sent
// options are stored with their headers and copied as they are. Building a SOLICIT also empties
// the delegated prefix list, so it is not free of side effects.
void put_option_header(vane::byte_writer &w, std::uint16_t code, std::size_t len)
{
	w.put_be16(code);
	w.put_be16(static_cast<std::uint16_t>(len));
}

// The subnet-id bytes of an excluded prefix (bits between the delegated and
// the excluded length, left-aligned).
std::vector<std::uint8_t> exclude_bytes(const lease_entry &e)
{
	unsigned excl = static_cast<unsigned>(e.priority);
	unsigned n = (excl - e.length - 1) / 8 + 1;
	std::vector<std::uint8_t> out(n, 0);
	for (unsigned bit = e.length; bit < excl; ++bit) {
		bool set = e.router.s6_addr[bit / 8] & (0x80 >> (bit % 8));
		unsigned i = bit - e.length;
		if (set)
			out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
	}
	return out;
}

// In prefix entries, priority carries the excluded length and router the excluded prefix. The
// bound of 128 keeps exclude_bytes inside the 16 address bytes.
bool has_exclude(const lease_entry &e)
{
	return e.priority > e.length && e.priority <= 128;
}

} // namespace

void dhcpv6_build(std::vector<std::uint8_t> &out, std::uint8_t type, std::uint32_t xid, std::uint16_t elapsed_cs)
{
	auto &l = client.lists;
	out.clear();
	vane::byte_writer w(out, 65535);
	w.put_u8(type);
	// The transaction ID has 24 bits: 0x123456 goes out as 12, then 34 56.
	w.put_u8(static_cast<std::uint8_t>(xid >> 16));
	w.put_be16(static_cast<std::uint16_t>(xid));
	put_option_header(w, 8, 2);
	w.put_be16(elapsed_cs);

	std::vector<std::uint8_t> oro;
	for (std::size_t i = 0; i + 1 < l.req_opts.size(); i += 2) {
		std::uint16_t c = static_cast<std::uint16_t>(l.req_opts.data[i] << 8 | l.req_opts.data[i + 1]);
		if (option_requested_in(c, type)) {
			oro.push_back(l.req_opts.data[i]);
			oro.push_back(l.req_opts.data[i + 1]);
		}
	}
	put_option_header(w, 6, oro.size());
	w.put_bytes(oro);
	w.put_bytes(l.client_id.bytes());
	w.put_bytes(l.server_id.bytes());
	w.put_bytes(l.sent_opts.bytes());
	if ((type == MSG_SOLICIT || type == MSG_REQUEST) && (client.client_options & CLIENT_ACCEPT_RECONFIGURE))
		put_option_header(w, 20, 0);
	if (client.client_options & CLIENT_SEND_FQDN) {
		char host[256] = {};
		std::uint8_t name[256];
		int n = -1;
		if (gethostname(host, sizeof(host) - 1) == 0 && host[0])
			n = dn_comp(host, name, sizeof(name), nullptr, nullptr);
		// The name is sent only if the host name is set and could be encoded; otherwise the option
		// is left out whole.
		if (n > 0) {
			put_option_header(w, 39, 1 + static_cast<std::size_t>(n));
			w.put_u8(0);
			w.put_bytes(name, static_cast<std::size_t>(n));
		}
	}
	if (type == MSG_INFOREQ)
		return;

	// Only REQUEST repeats the lifetimes that are held; other messages send 0 and so state no
	// wish.
	bool current = type == MSG_REQUEST;
	if (client.addr_mode != req_mode::none && (type == MSG_SOLICIT || !l.ia_na.empty())) {
		// Each address takes 28 bytes, a 4-byte header plus 16 of address and two 4-byte
		// lifetimes; the 12 cover IAID, T1 and T2.
		put_option_header(w, 3, 12 + 28 * l.ia_na.size());
		w.put_be32(1);
		w.put_be32(0);
		w.put_be32(0);
		for (auto &e : l.ia_na.entries) {
			put_option_header(w, 5, 24);
			w.put_bytes(&e.target, 16);
			w.put_be32(current ? e.preferred : 0);
			w.put_be32(current ? e.valid : 0);
		}
	}
	if (type == MSG_SOLICIT) {
		l.ia_pd.clear();
		vane::byte_reader r(l.pd_requests.bytes());
		while (r.remaining() >= 6) {
			std::uint32_t iaid = *r.be32();
			std::uint16_t plen = *r.be16();
			// A length of 0 sends a bare IA_PD and leaves the choice to the server; otherwise a
			// prefix option of 4 + 25 bytes carries only the wanted length.
			put_option_header(w, 25, plen ? 12 + 29 : 12);
			w.put_be32(iaid);
			w.put_be32(0);
			w.put_be32(0);
			if (plen) {
				put_option_header(w, 26, 25);
				w.put_be32(0);
				w.put_be32(0);
				w.put_u8(static_cast<std::uint8_t>(plen));
				w.put_zeros(16);
			}
		}
		return;
	}
	// Prefixes sharing an IAID must go out inside one IA_PD, so the distinct IAIDs are gathered
	// first.
	std::vector<std::uint32_t> iaids;
	for (auto &e : l.ia_pd.entries)
		if (std::find(iaids.begin(), iaids.end(), e.iaid) == iaids.end())
			iaids.push_back(e.iaid);
	for (auto iaid : iaids) {
		// One prefix with a one-byte exclusion gives 12 + 29 + 5 + 1 = 47. This sum must match
		// what the loop below writes, or the receiver loses its place.
		std::size_t len = 12;
		for (auto &e : l.ia_pd.entries)
			if (e.iaid == iaid)
				len += 29 + (has_exclude(e) ? 5 + exclude_bytes(e).size() : 0);
		put_option_header(w, 25, len);
		w.put_be32(iaid);
		w.put_be32(0);
		w.put_be32(0);
		for (auto &e : l.ia_pd.entries) {
			if (e.iaid != iaid)
				continue;
			auto ex = has_exclude(e) ? exclude_bytes(e) : std::vector<std::uint8_t>{};
			put_option_header(w, 26, 25 + (has_exclude(e) ? 5 + ex.size() : 0));
			w.put_be32(current ? e.preferred : 0);
			w.put_be32(current ? e.valid : 0);
			w.put_u8(e.length);
			w.put_bytes(&e.target, 16);
			if (has_exclude(e)) {
				put_option_header(w, 67, 1 + ex.size());
				w.put_u8(static_cast<std::uint8_t>(e.priority));
				w.put_bytes(ex);
			}
		}
	}
}
