// Whole received messages into the client: validation and the handler of
// the transaction the first byte picks (Advertise, Reply to Request, Renew,
// Rebind or Information-request, Reconfigure), the router-advertisement
// parser over the same bytes, and the script environment built from what
// was learned. Nothing may read out of bounds, no list may pass 1024 bytes,
// and every variable must be one line of text.
#include "rozud6a.h"

#include <cstdlib>
#include <cstring>

// The transaction engine and the status script are not part of this target.
int dhcpv6_request(std::uint8_t)
{
	return -1;
}
void script_call(const char *, int, bool) {}

namespace {

const std::uint8_t duid_option[] = {0, 1, 0, 10, 0, 3, 0, 1, 2, 0, 0, 0, 0, 1};
const std::uint8_t server_option[] = {0, 2, 0, 10, 0, 3, 0, 1, 2, 0, 0x5e, 0, 0x53, 1};
const std::uint8_t types[] = {MSG_SOLICIT, MSG_REQUEST, MSG_RENEW,   MSG_REBIND,
			      MSG_INFOREQ, MSG_POLL,    MSG_RELEASE, MSG_REQUEST};

void check_lists(const client_state &c)
{
	auto &l = c.lists;
	for (auto *b :
	     {&l.client_id, &l.server_id, &l.server_addr, &l.req_opts,  &l.dns,      &l.search,      &l.pd_requests,
	      &l.received,  &l.sntp,      &l.ntp_addr,    &l.ntp_names, &l.sip_addr, &l.sip_domains, &l.aftr,
	      &l.sent_opts, &l.cer,       &l.mapt,        &l.mape,      &l.lw4o6,    &l.passthru})
		if (b->size() > list_max)
			abort();
	for (auto *e : {&l.ia_na, &l.ia_pd, &l.ra_routes, &l.ra_addresses, &l.ra_dns, &l.ra_search})
		if (e->bytes() > list_max)
			abort();
	for (auto &e : l.ia_pd.entries)
		if (e.priority && (e.priority <= e.length || e.priority > 64))
			abort();
	if (c.sol_mrt != 120 && (c.sol_mrt < 60 || c.sol_mrt > 86400))
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 2)
		return 0;
	std::uint8_t ctl = data[0];
	std::span<const std::uint8_t> msg(data + 1, size - 1);

	client = client_state{};
	client.lists.client_id.add(duid_option, sizeof(duid_option));
	if (ctl & 0x80)
		client.lists.server_id.add(server_option, sizeof(server_option));
	client.addr_mode = static_cast<req_mode>(ctl & 3 ? (ctl & 3) - 1 : 1);
	client.prefix_mode = static_cast<req_mode>((ctl >> 2) & 1 ? 1 : 0);
	client.bound = ctl & 0x08;
	client.accept_reconfigure = true;
	client.have_reconf_key = true;
	std::memset(client.reconf_key, 0x40, sizeof(client.reconf_key));
	client.t1 = 1000;
	client.t2 = 2000;
	client.t3 = 4000;

	std::uint8_t type = types[(ctl >> 4) & 7];
	received_msg m;
	m.data = msg;
	m.have_pktinfo = true;
	m.src.s6_addr[0] = 0xfe;
	m.src.s6_addr[1] = 0x80;
	m.src.s6_addr[15] = 1;
	m.dst = m.src;
	std::uint32_t xid = msg.size() >= 4 ? std::uint32_t{msg[1]} << 16 | std::uint32_t{msg[2]} << 8 | msg[3] : 0;
	if (type == MSG_POLL)
		xid = 0;
	if (response_valid(m, type, xid)) {
		switch (type) {
		case MSG_SOLICIT:
			handle_advertise(MSG_SOLICIT, m, ctl & 0x40 ? 2 : 1);
			promote_server();
			break;
		case MSG_REBIND:
			handle_rebind_reply(m);
			break;
		case MSG_POLL:
			handle_reconfigure(m);
			break;
		case MSG_RELEASE:
			break;
		default:
			handle_reply(type, &m);
			break;
		}
	}
	check_lists(client);

	bool changed = false;
	ra_parse(msg, m.src, 255, changed);
	check_lists(client);

	client.bound = true;
	for (auto &v : script_environment(client)) {
		if (v.find('=') == std::string::npos)
			abort();
		for (char ch : v)
			if (ch == '\n' || ch == 0)
				abort();
	}
	return 0;
}
