// rozud6a: the DHCPv6 and router-advertisement client of one interface.
//
// Everything the client learns lives in the byte lists of `client_lists`
// (each capped at 1024 bytes; an addition that does not fit is dropped and
// the list stays as it was). The client configures nothing itself: every
// change is reported by running the status script (script.cpp) with the
// lists in its environment (env.cpp).
//
// Modules: lists.cpp (lists, lease entries, aging), options.cpp (option
// table, -x values), reply.cpp (validation and handling of received
// messages: no I/O), dhcpv6.cpp (socket, transaction engine, message
// building), ra.cpp (router advertisements and link events), env.cpp and
// script.cpp (status script), main.cpp (command line and client cycle).
#pragma once

#include <netinet/in.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t list_max = 1024;
constexpr std::uint32_t lifetime_infinite = 0xFFFFFFFF;
constexpr std::size_t duid_max = 130;

// ---- lists ----------------------------------------------------------------

// A list of raw bytes (addresses, wire-format names, complete options).
struct byte_list {
	std::vector<std::uint8_t> data;

	bool add(std::span<const std::uint8_t> b);
	bool add(const void *p, std::size_t n)
	{
		return add(std::span<const std::uint8_t>(static_cast<const std::uint8_t *>(p), n));
	}
	void clear() { data.clear(); }
	bool empty() const { return data.empty(); }
	std::size_t size() const { return data.size(); }
	std::span<const std::uint8_t> bytes() const { return data; }
};

// One address, prefix, route, DNS server or search domain.
struct lease_entry {
	in6_addr router{};       // RA source; for a delegated prefix: the excluded prefix
	std::uint8_t length = 0; // prefix length (128 for addresses, DNS servers)
	in6_addr target{};
	std::int16_t priority = 0; // route metric; delegated prefix: excluded length
	std::uint32_t valid = 0, preferred = 0;
	std::uint32_t t1 = 0, t2 = 0;
	std::uint32_t iaid = 0; // numeric value of the IAID (sent big-endian)
	std::string aux;        // a domain name (ra search entries)

	// The record's stored size: fixed part plus aux padded to 4 bytes.
	std::size_t stored_size() const { return 56 + ((aux.size() + 3) & ~std::size_t{3}); }
	bool same(const lease_entry &o) const;
};

struct entry_list {
	std::vector<lease_entry> entries;

	std::size_t bytes() const;
	bool add(const lease_entry &e);
	void clear() { entries.clear(); }
	bool empty() const { return entries.empty(); }
	std::size_t size() const { return entries.size(); }
};

// An answer to a Solicit, kept in `offers` best first.
struct server_offer {
	bool no_address = false;
	bool wants_reconfigure = false;
	std::int16_t preference = 0;
	std::vector<std::uint8_t> duid; // at most duid_max bytes
	std::uint32_t sol_max_rt = 120, inf_max_rt = 120;
	entry_list ia_na, ia_pd;

	// What the offer counts against the 1024 bytes of its list.
	static constexpr std::size_t stored_size = 148;
};

struct client_lists {
	byte_list client_id; // complete Client Identifier option
	byte_list server_id; // complete Server Identifier option
	std::vector<server_offer> offers;
	byte_list server_addr; // 16-byte addresses
	byte_list req_opts;    // 16-bit codes, network order
	byte_list dns, search;
	entry_list ia_na, ia_pd;
	byte_list pd_requests; // {IAID be32, prefix length be16}
	byte_list received;    // complete options
	byte_list sntp, ntp_addr, ntp_names, sip_addr, sip_domains;
	entry_list ra_routes, ra_addresses, ra_dns, ra_search;
	byte_list aftr, sent_opts, cer, mapt, mape, lw4o6, passthru;
};

// Searches for the same entry; a valid lifetime of 0 removes it. Returns true
// when the list changed (see lists.cpp for the hold-off and the floor).
bool entry_update(entry_list &l, lease_entry e, std::uint32_t safe, std::uint32_t holdoff);
// Subtracts the seconds since the last aging from every lifetime of the RA
// and IA lists and removes what expired.
void lists_expire(client_lists &s);
// Drops `elapsed` seconds from a lifetime (infinite stays).
std::uint32_t lifetime_age(std::uint32_t v, std::int64_t elapsed);
bool offers_add(client_lists &s, server_offer &&o);

// ---- option table ---------------------------------------------------------

enum : std::uint16_t {
	OPT_TYPE_MASK = 0x0F,
	OPT_HEX = 0,
	OPT_IP6 = 1,
	OPT_STR = 2,
	OPT_DNS_STR = 3,
	OPT_USER_CLASS = 4,
	OPT_ARRAY = 0x10,
	OPT_INTERNAL = 0x20,
	OPT_NO_PASSTHRU = 0x40,
	OPT_ORO = 0x80,
	OPT_ORO_STATEFUL = 0x100,
	OPT_ORO_STATELESS = 0x200,
	OPT_ORO_SOLICIT = 0x400,
};

struct option_row {
	std::uint16_t code;
	std::uint16_t flags;
	const char *name;
};

const option_row *option_find(std::uint16_t code);
const option_row *option_find(std::string_view name);
// Whether a requested option code goes into the Option Request of `msg`.
bool option_requested_in(std::uint16_t code, std::uint8_t msg);
// Parses "-x" text ("option:value") into a complete option; nullopt when the
// option is unknown, refused (internal) or the value does not parse.
std::optional<std::vector<std::uint8_t>> option_from_text(std::string_view text);
// Value of an option of the given type flags (hex, address, string, name,
// user class); nullopt when it does not parse or is empty.
std::optional<std::vector<std::uint8_t>> option_value(std::string_view value, std::uint16_t flags);
// Pairs of hex digits; other characters between pairs are skipped.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Expands one uncompressed wire-format name starting at the reader's
// position into text (special characters escaped); nullopt on a truncated
// name, a compression pointer or an over-long name.
std::optional<std::string> name_expand(std::span<const std::uint8_t> buf, std::size_t &pos);
// All names of a list joined with spaces (malformed rest skipped).
std::string names_text(std::span<const std::uint8_t> buf);

// ---- process-wide state ---------------------------------------------------

enum class req_mode { none = 0, try_ = 1, force = 2 };

enum client_option_bits : unsigned {
	CLIENT_STRICT_OPTIONS = 1,
	CLIENT_SEND_FQDN = 2,
	CLIENT_ACCEPT_RECONFIGURE = 4,
	CLIENT_IGNORE_UNICAST = 8,
};

enum msg_code : std::uint8_t {
	MSG_POLL = 0,
	MSG_SOLICIT = 1,
	MSG_ADVERTISE = 2,
	MSG_REQUEST = 3,
	MSG_RENEW = 5,
	MSG_REBIND = 6,
	MSG_REPLY = 7,
	MSG_RELEASE = 8,
	MSG_DECLINE = 9,
	MSG_RECONFIGURE = 10,
	MSG_INFOREQ = 11,
};

struct client_state {
	client_lists lists;
	req_mode addr_mode = req_mode::try_;
	req_mode prefix_mode = req_mode::none;
	unsigned client_options = CLIENT_SEND_FQDN | CLIENT_ACCEPT_RECONFIGURE;
	std::int64_t t1 = 0, t2 = 0, t3 = 0;
	in6_addr server_unicast{};
	std::uint8_t reconf_key[16]{};
	bool have_reconf_key = false;
	bool accept_reconfigure = false; // the chosen server's
	int slaac_wait = 0;
	int sync_delay = 10;
	bool release_on_stop = true;
	int ra_hoplimit = 0, ra_mtu = 0, ra_reachable = 0, ra_retransmit = 0;
	in6_addr iface_id{};
	bool bound = false;
	bool ra_announced = false;
	std::uint32_t sol_mrt = 120, inf_mrt = 120;
	std::string ifname;
	unsigned ifindex = 0;
	std::int64_t last_reply_call = -1; // monotonic s of the last reply handling
};

extern client_state client;

extern volatile sig_atomic_t signal_terminate, signal_restart, signal_renew, signal_io, signal_rs;

// The signals the client handles stay blocked except while it waits for
// a datagram (ppoll with `signals_waiting`), so that a signal can never
// arrive between the check of its flag and the wait.
extern sigset_t signals_waiting;
// Blocks the handled signals; signals_waiting gets the mask to wait with.
void signals_block();

// Monotonic time.
std::int64_t now_ms();
std::int64_t now_s();
// Random bytes from /dev/urandom (opened at start-up into urandom_fd).
extern int urandom_fd;
void random_bytes(void *p, std::size_t n);
// x ms within +-x/10.
std::int64_t jitter(std::int64_t x);

// One received datagram and its IPv6 ancillary data.
struct datagram {
	std::size_t len = 0;
	in6_addr src{};
	in6_addr dst{};
	bool have_pktinfo = false;
	int hoplimit = -1;
};
// recvmsg into buf; false when nothing was received (errno tells why).
bool recv_datagram(int fd, std::span<std::uint8_t> buf, int flags, datagram &d);

const char *msg_name(std::uint8_t type);
std::string addr_text(const in6_addr &a);

// ---- replies (reply.cpp, no I/O) ------------------------------------------

struct received_msg {
	std::span<const std::uint8_t> data; // the whole message
	in6_addr src{};
	in6_addr dst{};
	bool have_pktinfo = false;
};

// Whether `m` answers the current transaction of type `type` with id `xid`.
bool response_valid(const received_msg &m, std::uint8_t type, std::uint32_t xid);
// The profile handlers: result positive success, 0 failure, negative ignore.
int handle_advertise(std::uint8_t orig, const received_msg &m, unsigned rc);
int handle_reply(std::uint8_t orig, const received_msg *m);
int handle_rebind_reply(const received_msg &m);
int handle_reconfigure(const received_msg &m);
// Server selection: promotes the best offer.
int promote_server();
// IA parsing into ia_na / ia_pd; returns the number of changed entries.
int parse_ia(std::span<const std::uint8_t> ia, bool pd);

// Provided by the transaction engine (dhcpv6.cpp) and the script module.
int dhcpv6_request(std::uint8_t type);
void script_call(const char *status, int delay, bool resume);

// ---- DHCPv6 (dhcpv6.cpp) --------------------------------------------------

int dhcpv6_init(const std::string &ifname, unsigned options, std::uint32_t sol_timeout);
// Builds the message of `type` into `out`.
void dhcpv6_build(std::vector<std::uint8_t> &out, std::uint8_t type, std::uint32_t xid, std::uint16_t elapsed_cs);
// The reconfigure wait and the transaction it asks for.
int dhcpv6_poll_reconfigure();

// ---- router advertisements (ra.cpp) ---------------------------------------

struct ra_options {
	bool rdnss_capped = true;
	int holdoff = 3;
};

int ra_init(const std::string &ifname, const in6_addr *ifid, const ra_options &o);
// Processes every queued advertisement; true when something changed.
bool ra_process();
// Reads pending link events; true on a carrier change.
bool ra_link_check();
// Sends the next Router Solicitation when one is due.
void ra_solicit_due();
// One received advertisement (no I/O): true when it was accepted; `changed`
// is set when it changed something.
bool ra_parse(std::span<const std::uint8_t> pkt, const in6_addr &src, int hoplimit, bool &changed);
void ra_set_point_to_point(bool p2p);
// Points the sockets' SIGIO at this process again (after daemonizing).
void ra_reown();

// ---- status script (env.cpp, script.cpp) ----------------------------------

// The script's variables ("NAME=value"), in order, as of now.
std::vector<std::string> script_environment(const client_state &c);
std::string softwire_text(std::span<const std::uint8_t> data, const char *type);
int script_init(const std::string &path, const std::string &ifname);

// Runs signal processing: router advertisements, link events, ra-updated.
// True when the renew, restart or terminate flag is set.
bool process_signals();
