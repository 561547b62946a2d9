// cbusd internals: peers, objects, subscriptions, event listeners, calls in
// flight and the access rules, all owned by one cbusd_state.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "../wire.h"

struct cbusd_peer;

// One access file: who it applies to and what it grants.
struct cbusd_acl_file {
	std::string user;
	std::string group;
	std::vector<std::pair<std::string, std::vector<std::string>>> access; // object pattern -> methods
	std::vector<std::string> publish;
	std::vector<std::string> send; // event type patterns
};

struct cbusd_acl {
	std::vector<cbusd_acl_file> files;

	// Reads every *.json file of dir; bad files are reported and skipped.
	void load(const std::string &dir);
	bool may_call(const cbusd_peer &peer, std::string_view object, std::string_view method) const;
	bool may_publish(const cbusd_peer &peer, std::string_view object) const;
	bool may_send(const cbusd_peer &peer, std::string_view event) const;
};

struct cbusd_out_msg {
	std::vector<std::uint8_t> data;
	std::size_t off = 0;
	cbus_wire::unique_fd fd;
};

// Limits (PROTOCOL.md, "Limits"). Traffic queued for a peer is charged to
// the peer that caused it (a request's answers to the requester, a forwarded
// call and its answers to the caller, an event or notification to its
// sender). Once a queue holds more than queue_high bytes the charged peer is
// not read until the queue is back under queue_low.
constexpr std::size_t cbusd_queue_high = std::size_t{256} << 10;
constexpr std::size_t cbusd_queue_low = std::size_t{64} << 10;
// A peer that holds more than this unsent, or keeps another peer waiting for
// longer than stall_ms without draining its queue, is dropped.
constexpr std::size_t cbusd_max_queued = std::size_t{16} << 20;
constexpr int cbusd_stall_ms = 5000;
// Calls of one caller waiting for their answers; past it the caller is not
// read until one is answered.
constexpr unsigned cbusd_max_pending = 128;
// Per user other than root: connections, and bytes of unfinished messages
// held for all of them; and for all such users together.
constexpr unsigned cbusd_max_conns_per_uid = 32;
constexpr std::size_t cbusd_max_partial_per_uid = std::size_t{4} << 20;
constexpr std::size_t cbusd_max_partial = std::size_t{16} << 20;

// The loop's record of a peer's socket, with the way back to the peer.
struct cbusd_peer_fd {
	evloop_fd fd;
	cbusd_peer *peer;
};
struct cbusd_peer_timer {
	evloop_timeout t;
	cbusd_peer *peer;
};

struct cbusd_peer {
	std::uint32_t id = 0;
	cbusd_peer_fd io{};
	cbus_wire::msg_reader in;
	std::deque<cbusd_out_msg> out;
	std::size_t out_bytes = 0; // unsent bytes in out
	uid_t uid = 0;
	gid_t gid = 0;
	std::string user;
	std::string group;               // primary group name
	std::vector<std::string> groups; // every group of the user
	std::set<std::uint32_t> objects;
	std::set<std::uint32_t> types;
	// Backpressure: peers not read until our queue drains, and how many
	// reasons (full queues, too many pending calls) keep this one unread.
	std::vector<std::uint32_t> waiters;
	unsigned stalls = 0;
	unsigned pending = 0; // calls waiting for answers
	bool pending_stall = false;
	cbusd_peer_timer stall_timer{}; // armed while another peer waits on us
	std::size_t partial = 0;        // input buffer bytes charged to the uid
	bool dead = false;
	bool flush_queued = false; // listed in cbusd.to_flush
};

struct cbusd_objtype {
	std::uint32_t id = 0;
	std::uint32_t owner = 0;
	unsigned refs = 0;
	std::vector<std::uint8_t> signature; // the whole SIGNATURE attribute
};

struct cbusd_object {
	std::uint32_t id = 0;
	std::string path; // empty: anonymous
	std::uint32_t owner = 0;
	std::uint32_t type = 0;
	std::set<std::uint32_t> subscribers; // subscriber object ids
	std::set<std::uint32_t> targets;     // objects this one subscribes to
};

struct cbusd_listener {
	std::string pattern;
	std::uint32_t object;
};

// A forwarded call waiting for its owner's final status.
using cbusd_call_key = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>; // caller, seq, object

struct cbusd_state {
	std::unordered_map<std::uint32_t, std::unique_ptr<cbusd_peer>> peers;
	std::map<std::uint32_t, std::unique_ptr<cbusd_object>> objects;
	std::map<std::string, cbusd_object *, std::less<>> paths;
	std::unordered_map<std::uint32_t, std::unique_ptr<cbusd_objtype>> types;
	std::vector<cbusd_listener> listeners;
	std::map<cbusd_call_key, std::uint32_t> calls; // -> owner peer id
	std::vector<std::uint32_t> dead_peers;
	std::vector<std::uint32_t> to_flush; // peers with output queued this turn
	std::vector<std::uint32_t> to_read;  // peers whose buffer still holds messages
	evloop_timeout again{};
	cbusd_acl acl;
	std::mt19937 rng;
	evloop_fd listen_fd{};
	evloop_timeout reaper{};
	// Descriptor limit reached: the listener rests until a peer goes (or
	// the timer fires); the spare descriptor lets us refuse the waiting one.
	evloop_timeout listen_rest{};
	int spare_fd = -1;
	struct uid_use {
		unsigned conns = 0;
		std::size_t partial = 0;
	};
	std::unordered_map<uid_t, uid_use> uids; // users other than root
	std::size_t partial = 0;                 // all of theirs together
	std::size_t freed = 0;                   // big buffers released since the last trim
	std::vector<std::uint8_t> scratch;
};

extern cbusd_state cbusd;

// Accepts one connection from the listening socket.
void cbusd_accept(evloop_fd *u, unsigned int events);
// Queues a built message for peer, charged to `charge` (nullptr: the
// daemon's own traffic); a peer whose queue is past the limit is dropped.
void cbusd_send(cbusd_peer &peer, std::vector<std::uint8_t> msg, cbus_wire::unique_fd fd = {},
		cbusd_peer *charge = nullptr);
// A call of caller has been answered (or will never be).
void cbusd_call_done(std::uint32_t caller);
// Counts a call of p as pending; p is not read while it has too many.
void cbusd_call_started(cbusd_peer &p);
// Writes what this turn queued for every peer (one sendmsg per peer where
// possible); called at the end of every loop callback.
void cbusd_flush_all();
// Marks the peer dead; its resources are released from the loop shortly after.
void cbusd_drop_peer(cbusd_peer &peer);
cbusd_peer *cbusd_find_peer(std::uint32_t id);
// A fresh random id (>= CBUS_RESERVED_IDS) not used by `used`.
template <class Map>
std::uint32_t cbusd_new_id(const Map &used)
{
	for (;;) {
		std::uint32_t id = static_cast<std::uint32_t>(cbusd.rng());
		if (id >= CBUS_RESERVED_IDS && !used.contains(id))
			return id;
	}
}

// Message handling (bus.cpp).
void cbusd_handle_msg(cbusd_peer &peer, const cbus_msghdr &hdr, cbus_wire::attr_table &tb, cbus_wire::unique_fd fd);
void cbusd_remove_peer_state(cbusd_peer &peer);
void cbusd_send_event(std::uint32_t sender, std::string_view type, const tlv_attr *data);
