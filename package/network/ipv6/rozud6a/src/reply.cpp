// What the client does with received DHCPv6 messages: validation, offers,
// server selection, reply and reconfigure handling, IA parsing. Every byte is
// read through vane::byte_reader; nothing here touches a socket.
#include "rozud6a.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <libvane/log.h>
#include <libvane/md5.h>
#include <libvane/reader.h>

namespace {

// DHCPv6 option codes as compared with wire_option::code, which be16 has already put into host
// order.
enum : std::uint16_t {
	OPT_CLIENTID = 1,
	OPT_SERVERID = 2,
	OPT_IA_NA = 3,
	OPT_IA_TA = 4,
	OPT_IAADDR = 5,
	OPT_PREF = 7,
	OPT_AUTH = 11,
	OPT_UNICAST = 12,
	OPT_STATUS = 13,
	OPT_RECONF_MSG = 19,
	OPT_RECONF_ACCEPT = 20,
	OPT_SIP_DOMAINS = 21,
	OPT_SIP_ADDRS = 22,
	OPT_DNS = 23,
	OPT_SEARCH = 24,
	OPT_IA_PD = 25,
	OPT_IAPREFIX = 26,
	OPT_SNTP = 31,
	OPT_REFRESH = 32,
	OPT_NTP = 56,
	OPT_AFTR = 64,
	OPT_PD_EXCLUDE = 67,
	OPT_SOL_MAX_RT = 82,
	OPT_INF_MAX_RT = 83,
	OPT_S46_MAPE = 94,
	OPT_S46_MAPT = 95,
	OPT_S46_LW = 96,
};

enum : std::uint16_t {
	STATUS_SUCCESS = 0,
	STATUS_UNSPEC = 1,
	STATUS_NOADDRS = 2,
	STATUS_NOBINDING = 3,
	STATUS_USEMULTICAST = 5,
	STATUS_NOPREFIX = 6,
};

// One option as views into the message buffer, valid no longer than that buffer. whole serves for
// comparing or storing an option together with its four-byte header.
struct wire_option {
	std::uint16_t code;
	std::span<const std::uint8_t> data;
	std::span<const std::uint8_t> whole; // header and data
};

// Calls f for every option of buf; false when an option does not fit (the
// walk stops there).
bool walk_options(std::span<const std::uint8_t> buf, const std::function<void(const wire_option &)> &f)
{
	vane::byte_reader r(buf);
	while (!r.empty()) {
		std::size_t start = r.offset();
		auto code = r.be16();
		auto len = r.be16();
		if (!code || !len)
			return false;
		auto data = r.bytes(*len);
		if (!data)
			return false;
		// Options ahead of a truncated one have already been handed to f when false is returned,
		// so a caller that must reject the message has to test the result.
		f({*code, *data, buf.subspan(start, 4 + *len)});
	}
	return true;
}

const char *status_name(std::uint16_t code)
{
	static const char *const names[] = {"Success",     "Unspecified Failure", "No Address Available", "No Binding",
					    "Not On Link", "Use Multicast",       "No Prefix Available"};
	return code < std::size(names) ? names[code] : "Unknown";
}

// The text comes from the server, so bytes outside printable ASCII are logged as '?'.
void log_status(const char *scope, std::uint16_t code, std::span<const std::uint8_t> msg)
{
	std::string text;
	if (!msg.empty()) {
		text = "(";
		for (auto c : msg)
			text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
		text += ")";
	}
	vane::log_msg(vane::severity::warning, "Server returned %s status '%s %s'", scope, status_name(code),
		      text.c_str());
}

bool is_multicast(const in6_addr &a)
{
	return a.s6_addr[0] == 0xFF;
}

// Yields 0 when fewer than four bytes follow off, which callers cannot tell from a real zero; they
// test the size first where it matters.
std::uint32_t be32_at(std::span<const std::uint8_t> b, std::size_t off)
{
	vane::byte_reader r(b);
	r.skip(off);
	return r.be32().value_or(0);
}

// The Status Code sub-option of an IA (after its 12-byte header), if any.
std::optional<std::pair<std::uint16_t, std::span<const std::uint8_t>>> ia_status(std::span<const std::uint8_t> ia)
{
	// ia must hold at least the 12 header bytes, or subspan is undefined; handle_reply turns
	// shorter IAs away beforehand. If there are several status options, the first counts.
	std::optional<std::pair<std::uint16_t, std::span<const std::uint8_t>>> st;
	walk_options(ia.subspan(12), [&](const wire_option &o) {
		if (o.code == OPT_STATUS && o.data.size() >= 2 && !st) {
			vane::byte_reader r(o.data);
			std::uint16_t c = r.be16().value_or(0);
			st = std::make_pair(c, r.rest());
		}
	});
	return st;
}

// Gives the T1 or T2 of one entry. A nonzero value from the IA is used as it is; zero leaves the
// choice to the client, which takes tenths of the preferred lifetime: 3600 gives 1800 for 5 and
// 2880 for 8. The product is formed in 64 bits because a large lifetime times 8 does not fit in
// 32.
std::uint32_t entry_t(std::uint32_t ia_t, std::uint32_t preferred, unsigned tenths)
{
	if (ia_t)
		return ia_t;
	if (preferred == lifetime_infinite)
		return lifetime_infinite;
	return static_cast<std::uint32_t>(std::uint64_t{preferred} * tenths / 10);
}

} // namespace

// Decides whether a message answers the exchange of the given type, without changing any state.
// The handlers below skip the 4-byte header unchecked and rely on this having passed.
bool response_valid(const received_msg &m, std::uint8_t type, std::uint32_t xid)
{
	vane::byte_reader r(m.data);
	auto mtype = r.u8();
	auto id = r.bytes(3);
	if (!mtype || !id || !m.have_pktinfo)
		return false;
	std::uint32_t rxid = std::uint32_t{(*id)[0]} << 16 | std::uint32_t{(*id)[1]} << 8 | (*id)[2];
	if (rxid != xid)
		return false;
	// A Solicit may be answered by a Reply directly (rapid commit). MSG_POLL stands for waiting
	// between exchanges, when only a Reconfigure is acceptable; all other types need a Reply.
	if (type == MSG_SOLICIT) {
		if (*mtype != MSG_ADVERTISE && *mtype != MSG_REPLY)
			return false;
	} else if (type == MSG_POLL) {
		if (*mtype != MSG_RECONFIGURE || !client.accept_reconfigure)
			return false;
	} else if (*mtype != MSG_REPLY) {
		return false;
	}

	auto &l = client.lists;
	// client_ok and server_ok start out false, so a message lacking either identifier is refused.
	bool bad = false, have_ia = false, client_ok = false, server_ok = false;
	bool auth_ok = false;
	int reconf_type = -1;
	std::size_t auth_offset = 0;
	std::span<const std::uint8_t> digest;
	auto body = m.data.subspan(4);
	bool fits = walk_options(body, [&](const wire_option &o) {
		switch (o.code) {
		case OPT_IA_NA:
		case OPT_IA_PD:
		case OPT_IA_TA:
			if (o.code != OPT_IA_TA && o.data.size() < 12)
				bad = true;
			have_ia = true;
			break;
		// These belong inside an IA; at the top level they make the message malformed.
		case OPT_IAADDR:
		case OPT_IAPREFIX:
		case OPT_PD_EXCLUDE:
			bad = true;
			break;
		case OPT_CLIENTID:
			// client_id and server_id are stored with their option header, so whole is compared,
			// not data.
			client_ok = o.whole.size() == l.client_id.size() &&
				    std::equal(o.whole.begin(), o.whole.end(), l.client_id.data.begin());
			break;
		case OPT_SERVERID:
			// While no server has been chosen, any Server Identifier will do.
			server_ok = l.server_id.empty() ||
				    (o.whole.size() == l.server_id.size() &&
				     std::equal(o.whole.begin(), o.whole.end(), l.server_id.data.begin()));
			break;
		case OPT_RECONF_MSG:
			if (o.data.size() == 1)
				reconf_type = o.data[0];
			break;
		case OPT_AUTH:
			// The 28 bytes are protocol, algorithm, RDM, 8 bytes of replay detection, the type at
			// index 11 and a 16-byte value from index 12. Type 2 marks a digest; the key itself
			// arrives as type 1 in handle_reply.
			if (o.data.size() == 28 && o.data[0] == 3 && o.data[1] == 1 && o.data[11] == 2) {
				// The digest's position within the whole message, which works because o.data is a
				// view into m.data.
				auth_offset = static_cast<std::size_t>(o.data.data() - m.data.data()) + 12;
				digest = o.data.subspan(12, 16);
			}
			break;
		default:
			break;
		}
	});
	if (!fits || bad || !client_ok || !server_ok)
		return false;
	if (type == MSG_INFOREQ && have_ia)
		return false;
	if (*mtype == MSG_RECONFIGURE) {
		if (reconf_type != MSG_RENEW && reconf_type != MSG_REBIND && reconf_type != MSG_INFOREQ)
			return false;
		if (reconf_type == MSG_INFOREQ && have_ia)
			return false;
		// A Reconfigure is only believed with the key this client was given.
		if (!client.have_reconf_key || digest.empty() || is_multicast(m.dst))
			return false;
		// The sender computed the digest over the whole message with the digest field zero, so the
		// same is done on a copy before comparing.
		std::vector<std::uint8_t> copy(m.data.begin(), m.data.end());
		std::memset(copy.data() + auth_offset, 0, 16);
		auto mac = md5_hmac(client.reconf_key, copy);
		auth_ok = std::equal(digest.begin(), digest.end(), mac.begin());
		if (!auth_ok)
			return false;
	}
	return true;
}

// Merges the addresses or prefixes of one IA into the matching lease list and returns how many
// entries entry_update reported as changed. handle_reply compares that number with the size of the
// lists.
int parse_ia(std::span<const std::uint8_t> ia, bool pd)
{
	vane::byte_reader r(ia);
	auto iaid = r.be32();
	auto t1 = r.be32();
	auto t2 = r.be32();
	if (!r.ok() || *t2 < *t1)
		return 0;
	const char *kind = pd ? "IA_PD" : "IA_NA";
	vane::log_msg(vane::severity::info, "%s %04x T1 %d T2 %d", kind, *iaid, static_cast<int>(*t1),
		      static_cast<int>(*t2));
	int changed = 0;
	auto &list = pd ? client.lists.ia_pd : client.lists.ia_na;
	walk_options(r.rest(), [&](const wire_option &o) {
		lease_entry e;
		vane::byte_reader s(o.data);
		if (pd && o.code == OPT_IAPREFIX && o.data.size() >= 25) {
			e.preferred = *s.be32();
			e.valid = *s.be32();
			e.length = *s.u8();
			s.copy(&e.target, 16);
			if (e.length > 128)
				return;
			// A prefix without an exclusion is fine. Once an exclusion is present, every early
			// return below leaves exclude_ok false and the whole prefix is dropped, since using it
			// would ignore the server's restriction.
			bool exclude_ok = true;
			walk_options(s.rest(), [&](const wire_option &x) {
				if (x.code != OPT_PD_EXCLUDE || x.data.size() < 2)
					return;
				exclude_ok = false;
				unsigned excl = std::min<unsigned>(x.data[0], 64);
				if (e.length < 32 || excl <= e.length)
					return;
				// Number of bytes holding the subnet id, rounded up. With length at least 32 and
				// excl at most 64 this is no more than 4.
				unsigned n = (excl - e.length - 1) / 8 + 1;
				if (x.data.size() < n + 1)
					return;
				std::uint64_t id = 0;
				for (unsigned i = 0; i < n; ++i)
					id = id << 8 | x.data[1 + i];
				// The id is left-aligned in its bytes, so the unused low bits are shifted out. For
				// a /60 with an excluded /64, n is 1 and the shift is 4: byte 0x50 becomes 5, and
				// the loop below writes 0101 into bits 60 to 63.
				id >>= n * 8 - (excl - e.length);
				// Place the subnet id in the bits between the two lengths.
				e.router = e.target;
				for (unsigned bit = e.length; bit < excl; ++bit) {
					bool set = (id >> (excl - 1 - bit)) & 1;
					auto &byte = e.router.s6_addr[bit / 8];
					std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
					byte = static_cast<std::uint8_t>(set ? byte | mask : byte & ~mask);
				}
				for (unsigned bit = excl; bit < 128; ++bit)
					e.router.s6_addr[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
				// For a delegated prefix, router and priority do not describe a route: they carry
				// the excluded prefix and its length.
				e.priority = static_cast<std::int16_t>(excl);
				exclude_ok = true;
			});
			if (!exclude_ok)
				return;
		} else if (!pd && o.code == OPT_IAADDR && o.data.size() >= 24) {
			s.copy(&e.target, 16);
			e.preferred = *s.be32();
			e.valid = *s.be32();
			e.length = 128;
		} else {
			return;
		}
		if (e.valid < e.preferred)
			return;
		e.t1 = entry_t(*t1, e.preferred, 5);
		e.t2 = entry_t(*t2, e.preferred, 8);
		// Can happen when only T1 was derived: preferred 7200 gives T1 3600, and a T2 of 2000 from
		// the server then pulls T1 down to 2000.
		if (e.t1 > e.t2)
			e.t1 = e.t2;
		e.iaid = *iaid;
		if (entry_update(list, e, 0, 0))
			++changed;
		if (pd)
			vane::log_msg(vane::severity::info, "%s/%d preferred %d valid %d", addr_text(e.target).c_str(),
				      e.length, static_cast<int>(e.preferred), static_cast<int>(e.valid));
		else
			vane::log_msg(vane::severity::info, "%s preferred %d valid %d", addr_text(e.target).c_str(),
				      static_cast<int>(e.preferred), static_cast<int>(e.valid));
	});
	return changed;
}

// Turns a message into a server_offer with a score and queues it. Returns 1 when the offer is good
// enough to stop collecting, otherwise -1. handle_rebind_reply uses it too, with a Reply, to
// record which server answered.
int handle_advertise(std::uint8_t orig, const received_msg &m, unsigned rc)
{
	auto &l = client.lists;
	server_offer o;
	int raw_pref = -1;
	bool has_address = false, has_prefix = false;
	int prefix_len = 0;
	walk_options(m.data.subspan(4), [&](const wire_option &op) {
		switch (op.code) {
		case OPT_IA_NA:
		case OPT_IA_PD: {
			bool pd = op.code == OPT_IA_PD;
			// Only a Solicit exchange fills the lease lists here, as a temporary place from which
			// the offer takes them; for a rebind they hold the leases in use and handle_reply
			// merges the new values.
			if (orig == MSG_SOLICIT && op.data.size() > 12 &&
			    (pd ? client.prefix_mode : client.addr_mode) != req_mode::none)
				parse_ia(op.data, pd);
			if (op.data.size() < 12)
				break;
			walk_options(op.data.subspan(12), [&](const wire_option &s) {
				if (pd && s.code == OPT_IAPREFIX && s.data.size() >= 25) {
					has_prefix = true;
					prefix_len = s.data[8];
				} else if (!pd && s.code == OPT_IAADDR && s.data.size() >= 24) {
					has_address = true;
				}
			});
			break;
		}
		case OPT_SERVERID:
			if (op.data.size() <= duid_max)
				o.duid.assign(op.data.begin(), op.data.end());
			break;
		case OPT_PREF:
			if (!op.data.empty()) {
				o.preference = op.data[0];
				raw_pref = op.data[0];
			}
			break;
		case OPT_RECONF_ACCEPT:
			o.wants_reconfigure = true;
			break;
		case OPT_SOL_MAX_RT:
		case OPT_INF_MAX_RT:
			if (op.data.size() == 4) {
				std::uint32_t v = be32_at(op.data, 0);
				if (v >= 60 && v <= 86400)
					(op.code == OPT_SOL_MAX_RT ? o.sol_max_rt : o.inf_max_rt) = v;
			}
			break;
		default:
			break;
		}
	});

	// The server lacks something the configuration insists on. Its retransmission limits are still
	// adopted, and leases just parsed from it are removed so that they do not mix with the next
	// server's.
	if ((client.addr_mode == req_mode::force && !has_address) ||
	    (client.prefix_mode == req_mode::force && !has_prefix)) {
		client.sol_mrt = o.sol_max_rt;
		client.inf_mrt = o.inf_max_rt;
		if (orig == MSG_SOLICIT) {
			l.ia_na.clear();
			l.ia_pd.clear();
		}
		return -1;
	}
	if (client.addr_mode != req_mode::none && !has_address) {
		o.no_address = true;
		o.preference = static_cast<std::int16_t>(o.preference - 1000);
	}
	// Prefixes weigh more than addresses, and a shorter prefix scores higher: preference 10 with a
	// /56 gives 10 + 2128 - 56 = 2082, with a /64 2074. A missing prefix costs 2000, a missing
	// address 1000.
	if (client.prefix_mode != req_mode::none)
		o.preference =
			static_cast<std::int16_t>(has_prefix ? o.preference + 2128 - prefix_len : o.preference - 2000);

	if (!o.duid.empty()) {
		o.ia_na = std::move(l.ia_na);
		o.ia_pd = std::move(l.ia_pd);
		l.ia_na.clear();
		l.ia_pd.clear();
		// Copied now because o is moved from in the next step.
		std::int16_t pref = o.preference;
		offers_add(l, std::move(o));
		// Preference 255 ends the collection at once only if the adjusted score is still positive:
		// without a wanted address and with no prefix requested, 255 - 1000 = -745 does not. From
		// the second attempt on (rc above 1), any usable offer will do.
		if (rc > 1 || (raw_pref == 255 && pref > 0))
			return 1;
	} else if (orig == MSG_SOLICIT) {
		l.ia_na.clear();
		l.ia_pd.clear();
	}
	return -1;
}

// Makes the front offer the current server and moves its leases into the lists. Returns -1 without
// offers, 1 if addresses or prefixes are wanted, 0 if only other configuration is, or the result
// of a new Solicit.
int promote_server()
{
	auto &l = client.lists;
	l.server_id.clear();
	l.ia_na.clear();
	l.ia_pd.clear();
	if (l.offers.empty())
		return -1;
	auto &first = l.offers.front();
	// Addresses were optional and the front offer has none, so the client stops asking for them
	// and solicits again.
	if (first.no_address && client.addr_mode == req_mode::try_) {
		client.addr_mode = req_mode::none;
		client.sol_mrt = first.sol_max_rt;
		client.inf_mrt = first.inf_max_rt;
		return dhcpv6_request(MSG_SOLICIT);
	}
	// Moved out before the erase, which invalidates the reference first.
	server_offer o = std::move(first);
	l.offers.erase(l.offers.begin());
	// Builds the option header in network order, so that server_id can be compared with a received
	// option as a whole. A 14-byte identifier gives 0, 2, 0, 14.
	std::uint8_t hdr[4] = {0, OPT_SERVERID, static_cast<std::uint8_t>(o.duid.size() >> 8),
			       static_cast<std::uint8_t>(o.duid.size())};
	l.server_id.add(hdr, 4);
	l.server_id.add(o.duid);
	client.accept_reconfigure = o.wants_reconfigure;
	l.ia_na = std::move(o.ia_na);
	l.ia_pd = std::move(o.ia_pd);
	client.sol_mrt = o.sol_max_rt;
	client.inf_mrt = o.inf_max_rt;
	return client.addr_mode != req_mode::none || client.prefix_mode != req_mode::none ? 1 : 0;
}

// Applies a Reply to the exchange orig; with a null m it only ages leases and timers. Unless a new
// request replaces the result, 1 means the reply was taken, 0 that it gave nothing usable or an
// error status, and -1 that some leases still await renewal.
int handle_reply(std::uint8_t orig, const received_msg *m)
{
	auto &l = client.lists;
	// Ages the leases to the present before new lifetimes are merged.
	lists_expire(l);
	std::int64_t now = now_s();
	std::int64_t since = client.last_reply_call < 0 ? 0 : now - client.last_reply_call;
	client.last_reply_call = now;

	if (!m) {
		// Reconfigure path: age the timers only.
		for (auto *t : {&client.t1, &client.t2, &client.t3})
			if (*t != lifetime_infinite)
				*t = std::max<std::int64_t>(0, *t - since);
		return 1;
	}

	// Leases from the offer were only proposals; what the Reply confirms is filled in afresh.
	if (orig == MSG_REQUEST && !client.bound) {
		l.ia_na.clear();
		l.ia_pd.clear();
	}
	// These hold the options of one message, so anything this server no longer sends disappears.
	for (auto *b : {&l.dns, &l.search, &l.sntp, &l.ntp_addr, &l.ntp_names, &l.sip_addr, &l.sip_domains, &l.aftr,
			&l.cer, &l.mapt, &l.mape, &l.lw4o6, &l.passthru, &l.received})
		b->clear();

	int result = 1;
	bool ended = false;
	std::uint32_t refresh = 86400;
	int updated = 0;
	vane::byte_reader r(m->data.subspan(4));
	// An option that does not fit ends the walk, but what came before it remains in effect.
	while (!r.empty() && !ended) {
		std::size_t start = r.offset();
		auto code = r.be16();
		auto len = r.be16();
		auto data_opt = r.bytes(len.value_or(0));
		if (!code || !len || !data_opt)
			break;
		auto data = *data_opt;
		auto whole = m->data.subspan(4 + start, 4 + *len);
		// passthru and taken are independent: an unknown option clears taken and goes into
		// received, and also into passthru unless the option table forbids it. Ignored or failed
		// IAs go into neither.
		bool passthru = true;
		bool taken = true;
		switch (*code) {
		case OPT_IA_NA:
		case OPT_IA_PD: {
			if (data.size() <= 12) {
				taken = false;
				break;
			}
			bool pd = *code == OPT_IA_PD;
			if ((pd ? client.prefix_mode : client.addr_mode) == req_mode::none ||
			    (!pd && be32_at(data, 0) != 1)) {
				passthru = false;
				break;
			}
			auto st = ia_status(data);
			if (st && st->first != STATUS_SUCCESS) {
				passthru = false;
				log_status(pd ? "IA_PD" : "IA_NA", st->first, st->second);
				// The server has forgotten the lease, so a new Request is made. The test of result
				// keeps a second IA with the same status from starting another.
				if (st->first == STATUS_NOBINDING && (orig == MSG_RENEW || orig == MSG_REBIND)) {
					if (result == 1)
						result = dhcpv6_request(MSG_REQUEST);
				} else {
					result = 0;
				}
				// The nested Request has succeeded, so the lists now reflect its Reply and the
				// rest of this older message must not be applied.
				if (result > 0)
					ended = true;
				break;
			}
			updated += parse_ia(data, pd);
			break;
		}
		case OPT_UNICAST:
			if (data.size() != 16) {
				taken = false;
				break;
			}
			if (!(client.client_options & CLIENT_IGNORE_UNICAST))
				std::memcpy(&client.server_unicast, data.data(), 16);
			break;
		case OPT_STATUS: {
			if (data.size() < 2) {
				taken = false;
				break;
			}
			std::uint16_t st = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
			if (st != STATUS_SUCCESS)
				log_status("message", st, data.subspan(2));
			if (st == STATUS_UNSPEC) {
				result = 0;
			} else if (st == STATUS_USEMULTICAST &&
				   (orig == MSG_REQUEST || orig == MSG_RENEW || orig == MSG_RELEASE)) {
				// Clearing the unicast address honours the server's demand to be reached by
				// multicast again.
				client.server_unicast = in6addr_any;
				result = 0;
			} else if ((st == STATUS_NOADDRS || st == STATUS_NOPREFIX) && orig == MSG_REQUEST) {
				result = 0;
			}
			break;
		}
		case OPT_DNS:
			if (data.size() % 16 == 0)
				l.dns.add(data);
			break;
		case OPT_SEARCH:
			l.search.add(data);
			break;
		case OPT_SNTP:
			if (data.size() % 16 == 0)
				l.sntp.add(data);
			break;
		case OPT_NTP:
			// NTP servers come as suboptions in the same code and length format: 1 and 2 are
			// unicast and multicast addresses, 3 is a name.
			walk_options(data, [&](const wire_option &s) {
				if ((s.code == 1 || s.code == 2) && s.data.size() == 16)
					l.ntp_addr.add(s.data);
				else if (s.code == 3 && !s.data.empty())
					l.ntp_names.add(s.data);
			});
			break;
		case OPT_SIP_ADDRS:
			if (data.size() == 16)
				l.sip_addr.add(data);
			break;
		case OPT_SIP_DOMAINS:
			l.sip_domains.add(data);
			break;
		case OPT_REFRESH:
			if (data.size() < 4) {
				taken = false;
				break;
			}
			refresh = be32_at(data, 0);
			break;
		case OPT_AUTH:
			// Same layout as the digest checked in response_valid, but type 1 delivers the key
			// with which later Reconfigure messages are verified.
			if (data.size() == 28 && data[0] == 3 && data[1] == 1 && data[11] == 1) {
				std::memcpy(client.reconf_key, data.data() + 12, 16);
				client.have_reconf_key = true;
			}
			break;
		case OPT_AFTR:
			if (data.size() < 4) {
				taken = false;
				break;
			}
			if (l.aftr.empty())
				l.aftr.add(data);
			break;
		case OPT_SOL_MAX_RT:
		case OPT_INF_MAX_RT: {
			if (data.size() != 4) {
				taken = false;
				break;
			}
			std::uint32_t v = be32_at(data, 0);
			if (v >= 60 && v <= 86400)
				(*code == OPT_SOL_MAX_RT ? client.sol_mrt : client.inf_mrt) = v;
			break;
		}
		case OPT_S46_MAPT:
			l.mapt.add(data);
			break;
		case OPT_S46_MAPE:
			if (l.mape.empty())
				l.mape.add(data);
			break;
		case OPT_S46_LW:
			l.lw4o6.add(data);
			break;
		default:
			taken = false;
			break;
		}
		if (!taken)
			l.received.add(whole);
		if (passthru) {
			auto *row = option_find(*code);
			if (!row || !(row->flags & OPT_NO_PASSTHRU))
				l.passthru.add(whole);
		}
	}

	if (ended || result != 1)
		return result;

	if (orig == MSG_INFOREQ) {
		if (!client.bound)
			l.offers.clear();
		// No leases are involved here, so T1 serves as the time to the next information request:
		// the server's refresh time, or 86400 seconds if it sent none.
		client.t1 = refresh;
		return 1;
	}

	// The timers cover all leases together: renewal follows the earliest T1 and T2, while T3 is
	// the latest expiry. Entries with T1 1800 and 900 and valid 3600 and 7200 give T1 900 and T3
	// 7200.
	std::int64_t t1 = lifetime_infinite, t2 = lifetime_infinite, t3 = 0;
	std::size_t total = 0;
	for (auto *list : {&l.ia_na, &l.ia_pd})
		for (auto &e : list->entries) {
			t1 = std::min<std::int64_t>(t1, e.t1);
			t2 = std::min<std::int64_t>(t2, e.t2);
			t3 = std::max<std::int64_t>(t3, e.valid);
			++total;
		}
	if (total == 0)
		return 0;
	client.t1 = t1;
	client.t2 = t2;
	client.t3 = t3;
	vane::log_msg(vane::severity::info, "T1 %llds, T2 %llds, T3 %llds", static_cast<long long>(t1),
		      static_cast<long long>(t2), static_cast<long long>(t3));

	if (orig == MSG_REQUEST) {
		if (!client.bound)
			l.offers.clear();
		l.server_addr.clear();
		l.server_addr.add(&m->src, 16);
		return 1;
	}
	// Fewer changed entries than stored ones means that some leases were not refreshed by this
	// Reply.
	bool partial = static_cast<std::size_t>(updated) < total;
	if (orig == MSG_RENEW) {
		// T1 is the minimum, so 0 means at least one lease is still due. If one of two was
		// renewed, the script is told about it and -1 is returned for the other.
		if (client.t1 == 0 && partial) {
			if (updated > 0)
				script_call("updated", 0, false);
			return -1;
		}
		return 1;
	}
	if (orig == MSG_REBIND) {
		l.server_addr.clear();
		l.server_addr.add(&m->src, 16);
		// Same as for a renewal, but T2 has to be due as well.
		if (client.t1 == 0 && client.t2 == 0 && partial) {
			if (updated > 0)
				script_call("updated", 0, false);
			return -1;
		}
		return 1;
	}
	return 1;
}

// Any server may answer a Rebind, so the sender is first made the current server. The leases in
// use travel along: handle_advertise moves them into the offer and promote_server moves those of
// the front offer back, after which handle_reply updates them.
int handle_rebind_reply(const received_msg &m)
{
	handle_advertise(MSG_REBIND, m, 0);
	if (promote_server() < 0)
		return -1;
	return handle_reply(MSG_REBIND, &m);
}

// Carries out a Reconfigure that response_valid has accepted. Returns the message type to send
// next, or -1 if none was named.
int handle_reconfigure(const received_msg &m)
{
	int type = -1;
	walk_options(m.data.subspan(4), [&](const wire_option &o) {
		if (o.code == OPT_RECONF_MSG && o.data.size() == 1)
			type = o.data[0];
	});
	if (type == MSG_RENEW || type == MSG_REBIND) {
		// A Rebind is due only when T2 has run out too, so both timers go to zero; a Renew needs
		// just T1.
		if (type == MSG_REBIND && client.t2 != lifetime_infinite)
			client.t2 = 0;
		if (client.t1 != lifetime_infinite)
			client.t1 = 0;
	} else if (type != MSG_INFOREQ) {
		return -1;
	}
	vane::log_msg(vane::severity::notice, "Need to respond with %s in reply to %s",
		      msg_name(static_cast<std::uint8_t>(type)), msg_name(MSG_RECONFIGURE));
	// Ages the leases and the remaining timers by the time since the last call; timers set to zero
	// above stay there because the result is clamped at 0.
	handle_reply(MSG_POLL, nullptr);
	return type;
}
