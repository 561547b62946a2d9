// The bus client library: connection, requests and their answers, published
// objects and the dispatch of incoming calls, notifications and events.
#include <cbus/cbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libvane/log.h>
#include <libvane/netsock.h>
#include <libvane/tlvmsg.h>

#include "wire.h"

using cbus_wire::attr_table;
using cbus_wire::msg_builder;
using cbus_wire::unique_fd;

namespace {

// Speaks the bus protocol for a client over one socket. A request is built in a shared buffer,
// sent whole and then queued until answers with its sequence number come in. Answers are matched
// as soon as they are read, on the event loop or inside a synchronous wait, while calls and
// notifications read during a wait go to a backlog that runs when no wait is active. A lost
// connection first marks the context dead and fails the queued requests later, outside the call
// that noticed it. With reconnection on, a timer connects again and replays the recorded
// registrations.
constexpr int connect_timeout_ms = 5000;
// How long a send may wait for the daemon to drain the socket.
constexpr int send_timeout_ms = 30000;

// A call or notification set aside during a synchronous wait. It owns its bytes, because an
// attribute table only points into them; process_backlog parses the body again when its turn
// comes.
struct queued_msg {
	cbus_msghdr hdr;
	std::vector<std::uint8_t> body;
	unique_fd fd;
};

// A timer of the context, with the way back to it.
struct ctx_timer {
	evloop_timeout t;
	cbus_context *ctx;
};

} // namespace

// The private half of a context. It must not move once set up, since the head of the request list
// and the timers are linked by address. Objects, subscribers and handlers are bare pointers to the
// caller's memory and have to outlive their registration.
struct cbus_context_state {
	cbus_wire::msg_reader in;
	list_head requests;
	std::map<std::uint32_t, cbus_object *> objects;
	std::unordered_map<std::uint32_t, cbus_subscriber *> subscribers;
	std::unordered_map<std::uint32_t, cbus_event_handler *> event_handlers;
	std::deque<queued_msg> backlog;
	ctx_timer backlog_timer{};
	ctx_timer lost_timer{};
	// Scratch space for the message being built. The next message built overwrites it, so whatever
	// has to wait is copied to batch.
	std::vector<std::uint8_t> out;
	std::vector<std::uint8_t> spare; // message buffer kept for the next one
	// Replies of the call being dispatched, sent with its final status in
	// one write.
	const cbus_request_data *batch_req = nullptr;
	std::vector<std::uint8_t> batch;
	// The number of wait_for calls on the stack. Above zero, incoming calls go to the backlog, and
	// a lost connection is left for the wait to report instead of lost_timer.
	int stack_depth = 0;
	// Set by connection_lost and cleared by reconnect_timer_cb. It is separate from lost_reported
	// because a loss is noticed first and reported later.
	bool dead = false;
	bool lost_reported = false;

	// What this context registered, published or (while the connection is
	// down) waiting to be; the maps above hold the ids of the published ones.
	std::vector<cbus_object *> reg_objects;
	std::vector<cbus_subscriber *> reg_subscribers;
	// Each handler with its patterns; a handler has one object id on the bus for all of them.
	std::vector<std::pair<cbus_event_handler *, std::vector<std::string>>> reg_handlers;
	// Subscriptions, by (subscriber, target id), with the target's path.
	std::map<std::pair<cbus_subscriber *, std::uint32_t>, std::string> subscriptions;
	std::unordered_map<std::uint32_t, std::string> known_paths; // seen in lookups
	// Automatic reconnection (cbus_auto_reconnect); retry_ms 0: off.
	std::string path;
	int retry_ms = 0;
	ctx_timer reconnect_timer{};
	int rcvtimeo_ms = 0; // the socket's SO_RCVTIMEO (0: none)
};

namespace {

cbus_context_state &st(cbus_context *ctx)
{
	return *ctx->state;
}

long long now_ms()
{
	using namespace std::chrono;
	// The steady clock keeps deadlines in place when the system time is changed.
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void complete(cbus_request *req, int status)
{
	// Unlinked before the callback runs, so the callback may start the request again or release
	// it; this function does not touch req after that. status_msg is what ends the loop in
	// wait_for.
	list_del(&req->list);
	req->status_code = status;
	req->status_msg = true;
	if (req->complete_cb)
		req->complete_cb(req, status);
}

// The daemon's ids died with the connection: everything registered waits
// to be published again.
void forget_ids(cbus_context_state &s)
{
	// Only the ids and the maps keyed by them go. The reg_ lists and the subscriptions stay, as
	// replay works from them and takes an id of 0 to mean "still to be published".
	for (cbus_object *o : s.reg_objects) {
		o->id = 0;
		o->has_subscribers = false;
	}
	for (cbus_subscriber *sb : s.reg_subscribers)
		sb->obj.id = 0;
	for (auto &h : s.reg_handlers)
		h.first->obj.id = 0;
	s.objects.clear();
	s.subscribers.clear();
	s.event_handlers.clear();
	s.known_paths.clear();
}

// Fails every request in flight with "Connection failed" and reports the loss once.
void fail_all(cbus_context *ctx)
{
	auto &s = st(ctx);
	// The head is fetched anew on each turn because a callback may abort other requests. One that
	// it starts on the dead connection fails in send_msg and is not queued, so the list does run
	// empty.
	while (!list_empty(&s.requests))
		complete(list_first_entry(&s.requests, cbus_request, list), CBUS_STATUS_CONNECTION_FAILED);
	if (!s.lost_reported) {
		// Set before the callback, so a nested fail_all does not report the same loss twice.
		// retry_ms is read after the callback, which can therefore still turn reconnection on, and
		// the ids are cleared only then, so the callback still sees the old ones.
		s.lost_reported = true;
		if (ctx->connection_lost)
			ctx->connection_lost(ctx);
		if (s.retry_ms && s.dead) {
			forget_ids(s);
			evloop_timeout_set(&s.reconnect_timer.t, s.retry_ms);
		}
	}
}

void lost_timer_cb(evloop_timeout *t)
{
	fail_all(container_of(t, ctx_timer, t)->ctx);
}

void connection_lost(cbus_context *ctx)
{
	auto &s = st(ctx);
	// The first call does the work and later ones return here. The descriptor is taken off the
	// loop before it is closed, because the system may hand out the same number again.
	if (s.dead)
		return;
	s.dead = true;
	if (ctx->sock.registered)
		evloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	// Calls still waiting here came over the closed socket, and their answers could no longer
	// reach the callers.
	s.backlog.clear();
	// Callers learn about it from the loop or from the wait they are in, never
	// from inside the call that noticed it.
	if (s.stack_depth == 0)
		evloop_timeout_set(&s.lost_timer.t, 0);
}

// Writes a whole message, waiting for room when the socket is full.
int send_msg(cbus_context *ctx, std::span<const std::uint8_t> msg, int fd)
{
	auto &s = st(ctx);
	// Taken over first, so that the descriptor is closed on the early return for a dead connection
	// too.
	unique_fd owned(fd);
	if (s.dead)
		return CBUS_STATUS_CONNECTION_FAILED;
	std::size_t off = 0;
	// A short write leaves the rest for the next turn: if the socket takes 65536 of 100000 bytes,
	// the other 34464 follow. Stopping midway would leave a torn message in the stream, so an
	// error, or 30 seconds without room, ends the connection. That limit holds for each wait, not
	// for the whole message.
	while (off < msg.size()) {
		ssize_t n = cbus_wire::send_some(ctx->sock.fd, msg.subspan(off), owned.get());
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				pollfd p{ctx->sock.fd, POLLOUT, 0};
				if (poll(&p, 1, send_timeout_ms) > 0 && !(p.revents & (POLLERR | POLLHUP)))
					continue;
			}
			connection_lost(ctx);
			return CBUS_STATUS_CONNECTION_FAILED;
		}
		// The kernel took the descriptor with the first bytes.
		owned.reset();
		off += static_cast<std::size_t>(n);
	}
	return CBUS_STATUS_OK;
}

int send_built(cbus_context *ctx, msg_builder &b, int fd = -1)
{
	// The descriptor belongs to this function from the call on. It is closed here when the message
	// cannot be finished and otherwise passes to send_msg, so callers must not close it after a
	// failure.
	if (!b.finish()) {
		if (fd >= 0)
			close(fd);
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	return send_msg(ctx, st(ctx).out, fd);
}

// Sets up req, queues it and sends what `build` adds after the header.
template <class F>
int start_request(cbus_context *ctx, cbus_request *req, int type, std::uint32_t peer, F build, int fd = -1)
{
	*req = cbus_request{};
	INIT_LIST_HEAD(&req->list);
	req->ctx = ctx;
	req->type = static_cast<std::uint8_t>(type);
	req->peer = peer;
	req->seq = ++ctx->request_seq;
	msg_builder b(st(ctx).out);
	b.start(type, req->seq, 0);
	build(b);
	int ret = send_built(ctx, b, fd);
	if (ret) {
		// The request stays out of the list with status_msg false. cbus_complete_request then
		// returns this code at once instead of waiting for an answer that cannot come.
		req->status_code = ret;
		return ret;
	}
	// Queueing after the send is early enough: sending reads nothing from the socket, so the
	// answer cannot have been handled yet.
	list_add_tail(&req->list, &st(ctx).requests);
	return CBUS_STATUS_OK;
}

// Sends the replies held back for the call being dispatched.
void flush_batch(cbus_context *ctx)
{
	auto &s = st(ctx);
	// Cleared even when nothing is held, so that later replies go straight to the socket.
	s.batch_req = nullptr;
	if (s.batch.empty())
		return;
	send_msg(ctx, s.batch, -1);
	s.batch.clear();
}

void send_status(cbus_context *ctx, cbus_request_data &req, int status)
{
	auto &s = st(ctx);
	msg_builder b(s.out);
	b.start(CBUS_MSG_STATUS, req.seq, req.peer);
	b.put_u32(CBUS_ATTR_STATUS, static_cast<std::uint32_t>(status));
	b.put_u32(CBUS_ATTR_OBJID, req.object);
	// Moved out of the request, so that the descriptor is neither sent nor closed a second time.
	int fd = req.reply_fd;
	req.reply_fd = -1;
	// For the call being dispatched, the held replies and the status leave in one write. In the
	// other cases the held replies go first, which keeps them ahead of the status; flush_batch
	// sends s.batch and leaves the status just built in s.out alone.
	if (s.batch_req == &req && fd < 0 && b.finish()) {
		s.batch.insert(s.batch.end(), s.out.begin(), s.out.end());
		flush_batch(ctx);
		return;
	}
	// A descriptor travels alone with its message.
	flush_batch(ctx);
	send_built(ctx, b, fd);
}

bool policy_ok(const cbus_method &m, const tlv_attr *msg)
{
	if (!m.policy || !msg)
		return true;
	tlv_attr *pos;
	std::size_t rem;
	tlv_for_each_attr(pos, msg, rem)
	{
		const char *name = tlvmsg_name(pos);
		// Only a field that the policy names and that has another type turns the call down. If the
		// policy lists "port" as an integer, a string "port" fails, while an extra "host" or a
		// missing "port" passes.
		for (int i = 0; i < m.n_policy; i++) {
			if (!m.policy[i].name || std::strcmp(m.policy[i].name, name) != 0)
				continue;
			if (m.policy[i].type != TLVMSG_TYPE_UNSPEC && tlvmsg_type(pos) != m.policy[i].type)
				return false;
		}
	}
	return true;
}

void dispatch_invoke(cbus_context *ctx, const cbus_msghdr &hdr, attr_table &tb, unique_fd fd)
{
	auto &s = st(ctx);
	if (!tb[CBUS_ATTR_OBJID] || !tb[CBUS_ATTR_METHOD])
		return;
	cbus_request_data req{};
	req.object = tlv_get_u32(tb[CBUS_ATTR_OBJID]);
	req.peer = hdr.peer;
	req.seq = hdr.seq;
	req.no_reply = tb[CBUS_ATTR_NO_REPLY] && tlv_get_u8(tb[CBUS_ATTR_NO_REPLY]);
	// Lent to the handler: one that keeps the descriptor has to set req.fd to -1, because whatever
	// is still there after the handler returns is closed below.
	req.fd = fd.release();
	req.reply_fd = -1;
	req.user = tb[CBUS_ATTR_USER] ? tlv_get_string(tb[CBUS_ATTR_USER]) : nullptr;
	req.group = tb[CBUS_ATTR_GROUP] ? tlv_get_string(tb[CBUS_ATTR_GROUP]) : nullptr;
	const char *method = tlv_get_string(tb[CBUS_ATTR_METHOD]);
	tlv_attr *msg = tb[CBUS_ATTR_DATA];

	int ret;
	// Replies are held only for the request at this address, which lies in this stack frame. Each
	// way out below therefore has to clear batch_req.
	s.batch_req = req.no_reply ? nullptr : &req;
	if (auto sub = s.subscribers.find(req.object); sub != s.subscribers.end()) {
		cbus_subscriber *sb = sub->second;
		ret = sb->cb ? sb->cb(ctx, &sb->obj, &req, method, msg) : CBUS_STATUS_OK;
	} else if (auto ev = s.event_handlers.find(req.object); ev != s.event_handlers.end()) {
		cbus_event_handler *h = ev->second;
		h->user = req.user;
		h->group = req.group;
		if (h->cb)
			h->cb(ctx, h, method, msg);
		// The handler is written to after its callback has run, so the callback must not free it.
		// The names point into the message and are valid only during the callback.
		h->user = h->group = nullptr;
		ret = CBUS_STATUS_OK;
	} else if (auto o = s.objects.find(req.object); o != s.objects.end()) {
		cbus_object *obj = o->second;
		const cbus_method *m = nullptr;
		for (int i = 0; i < obj->n_methods; i++)
			if (std::strcmp(obj->methods[i].name, method) == 0) {
				m = &obj->methods[i];
				break;
			}
		if (!m)
			ret = CBUS_STATUS_METHOD_NOT_FOUND;
		else if (!policy_ok(*m, msg))
			ret = CBUS_STATUS_INVALID_ARGUMENT;
		else
			ret = m->handler(ctx, obj, &req, method, msg);
	} else {
		ret = CBUS_STATUS_NOT_FOUND;
	}
	if (req.fd >= 0)
		close(req.fd);
	req.user = req.group = nullptr;
	// The status comes later, from the copy that cbus_defer_request made. Replies given before the
	// deferral are sent now, as no status will follow from here to carry them.
	if (req.deferred) {
		flush_batch(ctx);
		return;
	}
	// With no_reply set or the connection gone there is nobody to answer, so held replies and the
	// reply descriptor are discarded.
	if (req.no_reply || s.dead) {
		s.batch_req = nullptr;
		s.batch.clear();
		if (req.reply_fd >= 0)
			close(req.reply_fd);
		return;
	}
	send_status(ctx, req, ret);
}

cbus_request *find_request(cbus_context *ctx, const cbus_msghdr &hdr, const attr_table &tb)
{
	auto &s = st(ctx);
	cbus_request *req;
	list_for_each_entry(req, &s.requests, list)
	{
		if (req->seq != hdr.seq)
			continue;
		// An answer to a call must also name the called object, whose id start_request stored in
		// req->peer. A matching sequence number alone is not enough.
		if (req->type == CBUS_MSG_INVOKE &&
		    (!tb[CBUS_ATTR_OBJID] || tlv_get_u32(tb[CBUS_ATTR_OBJID]) != req->peer))
			continue;
		return req;
	}
	return nullptr;
}

void handle_answer(cbus_context *ctx, const cbus_msghdr &hdr, attr_table &tb, tlv_attr *root, unique_fd fd)
{
	cbus_request *req = find_request(ctx, hdr, tb);
	if (!req)
		return;
	if (hdr.type == CBUS_MSG_DATA) {
		// raw_data_cb gets the whole message, which the daemon's own answers need because their
		// ids lie outside the data attribute; data_cb gets the payload alone. Data leaves the
		// request in flight, so several such messages may come before the status that completes
		// it.
		if (req->raw_data_cb)
			req->raw_data_cb(req, CBUS_MSG_DATA, root);
		if (req->data_cb && tb[CBUS_ATTR_DATA])
			req->data_cb(req, CBUS_MSG_DATA, tb[CBUS_ATTR_DATA]);
		return;
	}
	if (fd && req->fd_cb)
		req->fd_cb(req, fd.release());
	int status =
		tb[CBUS_ATTR_STATUS] ? static_cast<int>(tlv_get_u32(tb[CBUS_ATTR_STATUS])) : CBUS_STATUS_UNKNOWN_ERROR;
	// A code outside the known range is reported as an unknown error, just like an answer without
	// a status.
	if (status < 0 || status > CBUS_STATUS_LAST)
		status = CBUS_STATUS_UNKNOWN_ERROR;
	complete(req, status);
}

// Incoming traffic that is not an answer: calls, notifications, subscription news.
void handle_other(cbus_context *ctx, const cbus_msghdr &hdr, attr_table &tb, unique_fd fd)
{
	auto &s = st(ctx);
	switch (hdr.type) {
	case CBUS_MSG_INVOKE:
		dispatch_invoke(ctx, hdr, tb, std::move(fd));
		break;
	case CBUS_MSG_NOTIFY:
		if (tb[CBUS_ATTR_OBJID] && tb[CBUS_ATTR_ACTIVE]) {
			auto o = s.objects.find(tlv_get_u32(tb[CBUS_ATTR_OBJID]));
			if (o == s.objects.end())
				break;
			// Updated before the callback, which can then read the new state from the object.
			o->second->has_subscribers = tlv_get_u8(tb[CBUS_ATTR_ACTIVE]) != 0;
			if (o->second->subscribe_cb)
				o->second->subscribe_cb(ctx, o->second);
		}
		break;
	case CBUS_MSG_UNSUBSCRIBE:
		if (tb[CBUS_ATTR_OBJID] && tb[CBUS_ATTR_TARGET]) {
			auto sub = s.subscribers.find(tlv_get_u32(tb[CBUS_ATTR_OBJID]));
			if (sub == s.subscribers.end())
				break;
			std::uint32_t target = tlv_get_u32(tb[CBUS_ATTR_TARGET]);
			// Erased before the callback, so that a subscription to the same target made from
			// within it keeps its own record.
			s.subscriptions.erase({sub->second, target});
			if (sub->second->remove_cb)
				sub->second->remove_cb(ctx, sub->second, target);
		}
		break;
	default:
		break;
	}
}

void process_backlog(cbus_context *ctx)
{
	auto &s = st(ctx);
	// Tested again before each message, because a handler can lose the connection. The message
	// leaves the queue before its handler runs, so a nested call of this function continues with
	// the next one.
	while (!s.backlog.empty() && s.stack_depth == 0 && !s.dead) {
		queued_msg m = std::move(s.backlog.front());
		s.backlog.pop_front();
		attr_table tb;
		if (cbus_wire::parse_attrs(reinterpret_cast<tlv_attr *>(m.body.data()), tb, false))
			handle_other(ctx, m.hdr, tb, std::move(m.fd));
	}
}

void backlog_timer_cb(evloop_timeout *t)
{
	process_backlog(container_of(t, ctx_timer, t)->ctx);
}

// Reads and handles whatever has arrived (with block, waiting for it first:
// see msg_reader::read). false once the connection is gone.
bool read_messages(cbus_context *ctx, bool block = false)
{
	auto &s = st(ctx);
	while (!s.dead) {
		// Only the first read may block. The later ones collect what is already there, and the
		// first incomplete message ends the loop.
		bool wait = block;
		block = false;
		switch (s.in.read(ctx->sock.fd, wait)) {
		case cbus_wire::msg_reader::incomplete:
			return true;
		case cbus_wire::msg_reader::closed:
		case cbus_wire::msg_reader::garbage:
			connection_lost(ctx);
			return false;
		case cbus_wire::msg_reader::complete:
			break;
		}
		// Handlers may wait for answers and so read on this connection
		// themselves: take the message out of the reader first.
		cbus_msghdr hdr = s.in.header();
		unique_fd fd = s.in.take_fd();
		// The reader gets the spare buffer in exchange for the body. While a handler runs, spare
		// has been given away, so a nested read cannot write into the message being handled.
		// Bodies with a capacity above 65536 bytes are not kept, so one large message does not
		// hold on to its memory.
		std::vector<std::uint8_t> body = s.in.take_body(std::move(s.spare));
		auto *root = reinterpret_cast<tlv_attr *>(body.data());
		attr_table tb;
		if (!cbus_wire::parse_attrs(root, tb, false)) {
			connection_lost(ctx);
			return false;
		}
		// Answers bypass the backlog even when older calls are waiting in it. A synchronous wait
		// ends only when its answer is handled, so queueing answers would stall it.
		if (hdr.type == CBUS_MSG_STATUS || hdr.type == CBUS_MSG_DATA) {
			handle_answer(ctx, hdr, tb, root, std::move(fd));
		} else if (hdr.type == CBUS_MSG_HELLO) {
			// Only expected once, in cbus_connect.
		} else if (s.stack_depth > 0 || !s.backlog.empty()) {
			// Inside a synchronous wait: keep it for when the wait is over,
			// in arrival order.
			s.backlog.push_back({hdr, std::move(body), std::move(fd)});
			continue;
		} else {
			handle_other(ctx, hdr, tb, std::move(fd));
		}
		if (body.capacity() <= 65536)
			s.spare = std::move(body);
	}
	return false;
}

void sock_cb(evloop_fd *u, unsigned int)
{
	cbus_context *ctx = container_of(u, cbus_context, sock);
	// Older messages go first. The second pass further down handles calls that were set aside when
	// a handler run by read_messages waited for an answer of its own.
	process_backlog(ctx);
	if (!read_messages(ctx)) {
		// The loss is reported right here, so the timer that would report it on the next turn is
		// not needed.
		evloop_timeout_cancel(&st(ctx).lost_timer.t);
		fail_all(ctx);
		return;
	}
	process_backlog(ctx);
}

// Bounds the blocking read of a wait by ms (-1: none). The socket keeps the
// value, so it is set only when a wait needs another one; a wait may last
// up to 10 ms past its deadline.
void set_receive_timeout(cbus_context *ctx, int ms)
{
	auto &s = st(ctx);
	// SO_RCVTIMEO takes 0 as no limit, hence at least 1 ms for a bounded wait. A value up to 10 ms
	// too long is left in place to save system calls: with 5000 set, a wait counting down keeps it
	// until 4990 and sets it again at 4989.
	int want = ms < 0 ? 0 : std::max(ms, 1);
	if (s.rcvtimeo_ms == want || (want && s.rcvtimeo_ms >= want && s.rcvtimeo_ms <= want + 10))
		return;
	timeval tv{want / 1000, (want % 1000) * 1000};
	if (setsockopt(ctx->sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0)
		s.rcvtimeo_ms = want;
}

// Handles traffic until req has its final status or the time is up.
int wait_for(cbus_context *ctx, cbus_request *req, int timeout_ms)
{
	auto &s = st(ctx);
	// A timeout of 0 or less gives no deadline, so the wait lasts until the status comes or the
	// connection is lost.
	long long deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
	s.stack_depth++;
	int ret = CBUS_STATUS_OK;
	while (!req->status_msg) {
		if (s.dead) {
			ret = CBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		int wait = -1;
		if (deadline) {
			long long left = deadline - now_ms();
			if (left <= 0) {
				ret = CBUS_STATUS_TIMEOUT;
				break;
			}
			wait = static_cast<int>(left);
		}
		// The socket stays in blocking mode unless someone else put it on the
		// loop without EVLOOP_BLOCKING: then wait with poll.
		if (!ctx->sock.registered || (ctx->sock.flags & EVLOOP_BLOCKING)) {
			// The time left is worked out again on each turn, because other traffic can end a read
			// long before the wanted answer is there.
			set_receive_timeout(ctx, wait);
			read_messages(ctx, true);
			continue;
		}
		pollfd p{ctx->sock.fd, POLLIN, 0};
		int n = poll(&p, 1, wait);
		if (n < 0 && errno != EINTR) {
			connection_lost(ctx);
			continue;
		}
		if (n > 0)
			read_messages(ctx);
	}
	s.stack_depth--;
	// fail_all completes this request as well, since it is still queued. Requests of outer waits
	// are completed too, and their loops then end through status_msg.
	if (ret == CBUS_STATUS_CONNECTION_FAILED) {
		evloop_timeout_cancel(&s.lost_timer.t);
		fail_all(ctx);
	} else if (ret == CBUS_STATUS_TIMEOUT) {
		// A request that timed out must leave the list: cbus_invoke and others keep it on their
		// stack, and a late answer would write into a frame that is gone. Once unlinked,
		// handle_answer finds no match and drops the answer.
		list_del(&req->list);
		req->status_code = ret;
	} else {
		ret = req->status_code;
	}
	// The backlog runs from the loop and not from here, so handlers do not start in the middle of
	// the code that made the synchronous call.
	if (s.stack_depth == 0 && !s.backlog.empty() && ctx->sock.registered)
		evloop_timeout_set(&s.backlog_timer.t, 0);
	return ret;
}

// A request to the daemon itself, waited for.
template <class F>
int daemon_request(cbus_context *ctx, int type, F build, cbus_data_handler_t raw_cb = nullptr, void *priv = nullptr)
{
	cbus_request req;
	int ret = start_request(ctx, &req, type, 0, build);
	if (ret)
		return ret;
	// Set after start_request, which resets the whole request. No data can be missed, because the
	// answer is read only in the wait below.
	req.raw_data_cb = raw_cb;
	req.priv = priv;
	return wait_for(ctx, &req, send_timeout_ms);
}

void add_signature(tlv_buf *buf, const cbus_method *methods, int n)
{
	for (int i = 0; i < n; i++) {
		// Each method becomes a table under its own name, with the policy's field names mapped to
		// type numbers. A method without a policy gives an empty table.
		void *m = tlvmsg_open_table(buf, methods[i].name);
		for (int j = 0; j < methods[i].n_policy; j++)
			if (methods[i].policy[j].name)
				tlvmsg_add_u32(buf, methods[i].policy[j].name,
					       static_cast<std::uint32_t>(methods[i].policy[j].type));
		tlv_nest_end(buf, m);
	}
}

struct add_result {
	std::uint32_t id = 0;
	std::uint32_t type = 0;
};

void add_object_cb(cbus_request *req, int, tlv_attr *root)
{
	attr_table tb;
	if (!cbus_wire::parse_attrs(root, tb, false))
		return;
	auto *r = static_cast<add_result *>(req->priv);
	if (tb[CBUS_ATTR_OBJID])
		r->id = tlv_get_u32(tb[CBUS_ATTR_OBJID]);
	if (tb[CBUS_ATTR_OBJTYPE])
		r->type = tlv_get_u32(tb[CBUS_ATTR_OBJTYPE]);
}

// Publishes an object with an optional path and method table.
int add_object(cbus_context *ctx, const char *path, const cbus_method *methods, int n, std::uint32_t &id,
	       std::uint32_t &type)
{
	// Zeroed so that it can be freed below even when there are no methods. It has to last only
	// until the message is built, which happens before the wait starts.
	tlv_buf sig{};
	if (n > 0) {
		tlv_buf_init(&sig, 0);
		add_signature(&sig, methods, n);
	}
	add_result r;
	int ret = daemon_request(
		ctx, CBUS_MSG_ADD_OBJECT,
		[&](msg_builder &b) {
			if (path)
				b.put_string(CBUS_ATTR_OBJPATH, path);
			if (n > 0)
				b.put_table(CBUS_ATTR_SIGNATURE, tlv_buf_root(&sig));
		},
		add_object_cb, &r);
	tlv_buf_free(&sig);
	if (ret)
		return ret;
	// A success without an id would leave an object that nothing can address, so it counts as an
	// error.
	if (!r.id)
		return CBUS_STATUS_UNKNOWN_ERROR;
	id = r.id;
	type = r.type;
	return CBUS_STATUS_OK;
}

int remove_object(cbus_context *ctx, std::uint32_t id)
{
	return daemon_request(ctx, CBUS_MSG_REMOVE_OBJECT, [&](msg_builder &b) { b.put_u32(CBUS_ATTR_OBJID, id); });
}

struct lookup_ctx {
	cbus_context *ctx;
	cbus_lookup_handler_t cb;
	void *priv;
};

void lookup_data_cb(cbus_request *req, int, tlv_attr *root)
{
	attr_table tb;
	auto *l = static_cast<lookup_ctx *>(req->priv);
	if (!cbus_wire::parse_attrs(root, tb, false) || !tb[CBUS_ATTR_OBJPATH] || !tb[CBUS_ATTR_OBJID])
		return;
	// The path and the signature point into the message being handled. A callback that wants them
	// later has to copy them.
	cbus_object_data obj{};
	obj.id = tlv_get_u32(tb[CBUS_ATTR_OBJID]);
	obj.type_id = tb[CBUS_ATTR_OBJTYPE] ? tlv_get_u32(tb[CBUS_ATTR_OBJTYPE]) : 0;
	obj.path = tlv_get_string(tb[CBUS_ATTR_OBJPATH]);
	obj.signature = tb[CBUS_ATTR_SIGNATURE];
	obj.subscribers = tb[CBUS_ATTR_SUBSCRIBERS] ? tlv_get_u32(tb[CBUS_ATTR_SUBSCRIBERS]) : 0;
	// Subscriptions are replayed by path after a reconnect.
	auto &s = st(l->ctx);
	if (s.retry_ms) {
		// The cache is emptied before it would pass 256 entries. A path forgotten this way costs
		// path_of a full lookup but is not lost.
		if (s.known_paths.size() >= 256)
			s.known_paths.clear();
		s.known_paths[obj.id] = obj.path;
	}
	if (l->cb)
		l->cb(l->ctx, &obj, l->priv);
}

} // namespace

const char *cbus_strerror(int error)
{
	// Indexed by status code, so the order has to match the codes, and a new code needs its text
	// at the same position.
	static const char *const texts[] = {
		"Success",           "Invalid command",   "Invalid argument",
		"Method not found",  "Not found",         "No response",
		"Permission denied", "Request timed out", "Operation not supported",
		"Unknown error",     "Connection failed",
	};
	if (error < 0 || error > CBUS_STATUS_LAST)
		return texts[CBUS_STATUS_UNKNOWN_ERROR];
	return texts[error];
}

namespace {

void reconnect_timer_cb(evloop_timeout *t);

// Connects and waits for the daemon's greeting, which tells our peer id.
// The descriptor, or -1 (errno set).
int open_connection(const char *path, cbus_wire::msg_reader &in, std::uint32_t &id)
{
	// The socket stays in blocking mode: every read and write but the wait
	// for an answer passes MSG_DONTWAIT.
	int fd = netsock(NETSOCK_UNIX | NETSOCK_TCP, path, nullptr);
	if (fd < 0)
		return -1;
	// One deadline covers the whole greeting, however many pieces it comes in. Any complete
	// message other than the greeting, or a closed connection, ends the attempt at once.
	long long deadline = now_ms() + connect_timeout_ms;
	for (;;) {
		auto r = in.read(fd);
		if (r == cbus_wire::msg_reader::complete && in.header().type == CBUS_MSG_HELLO) {
			id = in.header().peer;
			// The same reader goes on to serve the connection, so the greeting has to be taken out
			// of it first.
			in.consume();
			return fd;
		}
		long long left = deadline - now_ms();
		if (r != cbus_wire::msg_reader::incomplete || left <= 0)
			break;
		pollfd p{fd, POLLIN, 0};
		poll(&p, 1, static_cast<int>(left));
	}
	close(fd);
	// Set after close, which may change errno itself.
	errno = ECONNREFUSED;
	return -1;
}

} // namespace

cbus_context *cbus_connect(const char *path)
{
	if (!path)
		path = CBUS_DEFAULT_SOCKET;
	// Both halves stay owned here until the greeting has arrived, so a failed connection frees
	// them. The timers can hold the plain pointer because release keeps the address.
	auto ctx = std::make_unique<cbus_context>();
	*ctx = cbus_context{};
	auto state = std::make_unique<cbus_context_state>();
	INIT_LIST_HEAD(&state->requests);
	state->backlog_timer = {{}, ctx.get()};
	state->backlog_timer.t.cb = backlog_timer_cb;
	state->lost_timer = {{}, ctx.get()};
	state->lost_timer.t.cb = lost_timer_cb;
	state->reconnect_timer = {{}, ctx.get()};
	state->reconnect_timer.t.cb = reconnect_timer_cb;
	INIT_LIST_HEAD(&state->backlog_timer.t.list);
	INIT_LIST_HEAD(&state->lost_timer.t.list);
	INIT_LIST_HEAD(&state->reconnect_timer.t.list);
	state->path = path;
	int fd = open_connection(path, state->in, ctx->local_id);
	if (fd < 0)
		return nullptr;
	ctx->state = state.release();
	// The socket is not put on the loop here. Synchronous requests work without that, since
	// wait_for reads the socket itself.
	ctx->sock.fd = fd;
	ctx->sock.cb = sock_cb;
	return ctx.release();
}

void cbus_free(cbus_context *ctx)
{
	if (!ctx)
		return;
	std::unique_ptr<cbus_context> owner(ctx);
	std::unique_ptr<cbus_context_state> state(ctx->state);
	// The timers are part of the state, so they have to leave the loop before it is freed.
	evloop_timeout_cancel(&state->backlog_timer.t);
	evloop_timeout_cancel(&state->lost_timer.t);
	evloop_timeout_cancel(&state->reconnect_timer.t);
	if (ctx->sock.registered)
		evloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	// The requests belong to the callers and are only unlinked, so none keeps pointing at the
	// freed list head. Their completion callbacks do not run.
	while (!list_empty(&state->requests))
		list_del(state->requests.next);
}

namespace {

template <class T>
void record(std::vector<T *> &list, T *item)
{
	if (std::find(list.begin(), list.end(), item) == list.end())
		list.push_back(item);
}

template <class T>
bool forget(std::vector<T *> &list, T *item)
{
	auto it = std::find(list.begin(), list.end(), item);
	if (it == list.end())
		return false;
	list.erase(it);
	return true;
}

// The connection is down (or went down during the call) and comes back by
// itself: registrations wait for it.
bool waits_for_reconnect(cbus_context *ctx, int ret)
{
	auto &s = st(ctx);
	return s.retry_ms && (s.dead || ret == CBUS_STATUS_CONNECTION_FAILED);
}

int publish(cbus_context *ctx, cbus_object *obj)
{
	std::uint32_t id, type;
	int ret = add_object(ctx, obj->name, obj->methods, obj->n_methods, id, type);
	if (ret)
		return ret;
	// Changed only after success; a refused object keeps the values it had.
	obj->id = id;
	obj->has_subscribers = false;
	if (obj->type)
		obj->type->id = type;
	st(ctx).objects[id] = obj;
	return CBUS_STATUS_OK;
}

int create_subscriber(cbus_context *ctx, cbus_subscriber *sb)
{
	std::uint32_t id, type;
	// An object with neither path nor methods: its id is just the address that notifications are
	// sent to, and dispatch_invoke finds the subscriber by it.
	int ret = add_object(ctx, nullptr, nullptr, 0, id, type);
	if (ret)
		return ret;
	sb->obj.id = id;
	st(ctx).subscribers[id] = sb;
	return CBUS_STATUS_OK;
}

int create_handler(cbus_context *ctx, cbus_event_handler *ev)
{
	std::uint32_t id, type;
	int ret = add_object(ctx, nullptr, nullptr, 0, id, type);
	if (ret)
		return ret;
	ev->obj.id = id;
	st(ctx).event_handlers[id] = ev;
	return CBUS_STATUS_OK;
}

int register_pattern(cbus_context *ctx, cbus_event_handler *ev, const char *pattern)
{
	tlv_buf buf{};
	tlv_buf_init(&buf, 0);
	// The handler must have its id already, as the pattern is tied to that object.
	tlvmsg_add_u32(&buf, "object", ev->obj.id);
	tlvmsg_add_string(&buf, "pattern", pattern);
	int ret = cbus_invoke(ctx, CBUS_SYSTEM_OBJECT_EVENT, "register", tlv_buf_root(&buf), nullptr, nullptr,
			      send_timeout_ms);
	tlv_buf_free(&buf);
	return ret;
}

void record_pattern(cbus_context_state &s, cbus_event_handler *ev, const char *pattern)
{
	auto it = std::find_if(s.reg_handlers.begin(), s.reg_handlers.end(),
			       [&](const auto &h) { return h.first == ev; });
	if (it == s.reg_handlers.end()) {
		s.reg_handlers.push_back({ev, {}});
		it = s.reg_handlers.end() - 1;
	}
	if (std::find(it->second.begin(), it->second.end(), pattern) == it->second.end())
		it->second.emplace_back(pattern);
}

int subscribe(cbus_context *ctx, cbus_subscriber *sb, std::uint32_t id)
{
	return daemon_request(ctx, CBUS_MSG_SUBSCRIBE, [&](msg_builder &b) {
		b.put_u32(CBUS_ATTR_OBJID, sb->obj.id);
		b.put_u32(CBUS_ATTR_TARGET, id);
	});
}

// The path of another peer's object, for replaying a subscription to it.
std::string path_of(cbus_context *ctx, std::uint32_t id)
{
	auto &s = st(ctx);
	if (auto it = s.known_paths.find(id); it != s.known_paths.end())
		return it->second;
	// Without a cached path every object is listed and the one with this id picked out. The result
	// stays empty when none matches, and cbus_subscribe then records nothing to replay.
	std::pair<std::uint32_t, std::string> found{id, {}};
	cbus_lookup(
		ctx, nullptr,
		[](cbus_context *, cbus_object_data *o, void *p) {
			auto *f = static_cast<std::pair<std::uint32_t, std::string> *>(p);
			if (o->id == f->first)
				f->second = o->path;
		},
		&found);
	return found.second;
}

// Registers everything again on a fresh connection; false when it was lost
// again on the way (the next attempt starts over).
bool replay(cbus_context *ctx)
{
	auto &s = st(ctx);
	auto lost = [](int ret) { return ret == CBUS_STATUS_CONNECTION_FAILED; };
	for (std::size_t i = 0; i < s.reg_objects.size();) {
		cbus_object *o = s.reg_objects[i];
		// An object that already has an id was published on this connection and is skipped.
		int ret = o->id ? CBUS_STATUS_OK : publish(ctx, o);
		if (lost(ret))
			return false;
		if (ret) {
			vane::log_msg(vane::severity::err, "Cannot publish %s again: %s",
				      o->name ? o->name : "an object", cbus_strerror(ret));
			// A refused object leaves the list, so later reconnections do not try it again. The
			// index stays put because the next object moves into its place.
			s.reg_objects.erase(s.reg_objects.begin() + static_cast<std::ptrdiff_t>(i));
			continue;
		}
		i++;
	}
	for (cbus_subscriber *sb : s.reg_subscribers)
		if (!sb->obj.id && lost(create_subscriber(ctx, sb)))
			return false;
	for (auto &[ev, patterns] : s.reg_handlers) {
		if (ev->obj.id)
			continue;
		if (lost(create_handler(ctx, ev)))
			return false;
		for (const std::string &p : patterns)
			if (lost(register_pattern(ctx, ev, p.c_str())))
				return false;
	}
	// Taken out of the state, so that entries can be stored under their new ids without this loop
	// meeting them again.
	auto subs = std::move(s.subscriptions);
	s.subscriptions.clear();
	for (auto it = subs.begin(); it != subs.end(); ++it) {
		auto [sb, old_id] = it->first;
		if (std::find(s.reg_subscribers.begin(), s.reg_subscribers.end(), sb) == s.reg_subscribers.end())
			continue;
		std::uint32_t id;
		int ret = cbus_lookup_id(ctx, it->second.c_str(), &id);
		if (ret == CBUS_STATUS_OK)
			ret = subscribe(ctx, sb, id);
		if (lost(ret)) {
			// Kept for the next attempt, with the ids they had.
			s.subscriptions.insert(it, subs.end());
			return false;
		}
		// Ids change with the connection: a subscription kept as 7 for a path that now resolves to
		// 12 is stored under 12. If the path is gone or the subscription is refused, remove_cb
		// gets 7, the id the subscriber knows.
		if (ret == CBUS_STATUS_OK)
			s.subscriptions[{sb, id}] = it->second;
		else if (sb->remove_cb)
			sb->remove_cb(ctx, sb, old_id);
	}
	return true;
}

void reconnect_timer_cb(evloop_timeout *t)
{
	cbus_context *ctx = container_of(t, ctx_timer, t)->ctx;
	auto &s = st(ctx);
	// Half a message from the old connection would corrupt the reading of the new one.
	s.in = {};
	std::uint32_t id;
	int fd = open_connection(s.path.c_str(), s.in, id);
	if (fd < 0) {
		evloop_timeout_set(t, s.retry_ms);
		return;
	}
	ctx->sock.fd = fd;
	ctx->local_id = id;
	// A new socket starts without a receive timeout, so the remembered value must not suppress
	// setting one.
	s.rcvtimeo_ms = 0;
	// Cleared before the replay, because send_msg refuses to send on a dead context.
	s.dead = false;
	s.lost_reported = false;
	s.backlog.clear();
	s.batch.clear();
	s.batch_req = nullptr;
	// EVLOOP_BLOCKING lets wait_for use its blocking read on this socket instead of poll.
	evloop_fd_add(&ctx->sock, EVLOOP_BLOCKING | EVLOOP_READ);
	// If the connection fails during the replay, fail_all starts the retry timer again, so nothing
	// has to be set here.
	if (replay(ctx) && ctx->reconnected)
		ctx->reconnected(ctx);
}

} // namespace

void cbus_auto_reconnect(cbus_context *ctx, int retry_ms)
{
	// Values of 0 or less become 100 ms. Objects, subscribers and handlers are recorded with or
	// without this setting, but subscriptions only while it is on, so it has to come before
	// cbus_subscribe.
	st(ctx).retry_ms = retry_ms > 0 ? retry_ms : 100;
}

int cbus_add_object(cbus_context *ctx, cbus_object *obj)
{
	if (!obj->methods && obj->type) {
		obj->methods = obj->type->methods;
		obj->n_methods = obj->type->n_methods;
	}
	auto &s = st(ctx);
	int ret = s.dead ? CBUS_STATUS_CONNECTION_FAILED : publish(ctx, obj);
	// While reconnection is on, success can also mean that the object is only recorded. Its id is
	// then 0 until replay publishes it.
	if (ret && waits_for_reconnect(ctx, ret)) {
		obj->id = 0;
		ret = CBUS_STATUS_OK;
	}
	if (ret == CBUS_STATUS_OK)
		record(s.reg_objects, obj);
	return ret;
}

int cbus_remove_object(cbus_context *ctx, cbus_object *obj)
{
	auto &s = st(ctx);
	// Removed from the record first, so that a loss during the request does not bring the object
	// back. If the daemon refuses the removal, it is recorded again below.
	bool known = forget(s.reg_objects, obj);
	if (!obj->id || !s.objects.contains(obj->id)) {
		obj->id = 0;
		return known ? CBUS_STATUS_OK : CBUS_STATUS_INVALID_ARGUMENT;
	}
	int ret = remove_object(ctx, obj->id);
	if (ret && ret != CBUS_STATUS_CONNECTION_FAILED) {
		record(s.reg_objects, obj);
		return ret;
	}
	// Gone with the connection, if not before.
	s.objects.erase(obj->id);
	obj->id = 0;
	obj->has_subscribers = false;
	return waits_for_reconnect(ctx, ret) ? CBUS_STATUS_OK : ret;
}

int cbus_lookup(cbus_context *ctx, const char *path, cbus_lookup_handler_t cb, void *priv)
{
	lookup_ctx l{ctx, cb, priv};
	return daemon_request(
		ctx, CBUS_MSG_LOOKUP,
		[&](msg_builder &b) {
			if (path)
				b.put_string(CBUS_ATTR_OBJPATH, path);
		},
		lookup_data_cb, &l);
}

int cbus_lookup_id(cbus_context *ctx, const char *path, uint32_t *id)
{
	// A trailing "*" is turned down because the callback keeps only one id: if several objects
	// answered, the last would win.
	if (!path || !*path || path[std::strlen(path) - 1] == '*')
		return CBUS_STATUS_INVALID_ARGUMENT;
	uint32_t found = 0;
	int ret = cbus_lookup(
		ctx, path,
		[](cbus_context *, cbus_object_data *obj, void *priv) { *static_cast<uint32_t *>(priv) = obj->id; },
		&found);
	if (ret)
		return ret;
	// Ids in use are not 0, so 0 means that no object answered.
	if (!found)
		return CBUS_STATUS_NOT_FOUND;
	*id = found;
	return CBUS_STATUS_OK;
}

int cbus_invoke_async_fd(cbus_context *ctx, uint32_t obj, const char *method, tlv_attr *msg, cbus_request *req, int fd)
{
	// The descriptor is consumed on failure too, as in send_built, so callers never have to close
	// it themselves.
	if (!method) {
		if (fd >= 0)
			close(fd);
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	return start_request(
		ctx, req, CBUS_MSG_INVOKE, obj,
		[&](msg_builder &b) {
			b.put_u32(CBUS_ATTR_OBJID, obj);
			b.put_string(CBUS_ATTR_METHOD, method);
			b.put_table(CBUS_ATTR_DATA, msg);
		},
		fd);
}

int cbus_invoke_async(cbus_context *ctx, uint32_t obj, const char *method, tlv_attr *msg, cbus_request *req)
{
	return cbus_invoke_async_fd(ctx, obj, method, msg, req, -1);
}

void cbus_complete_request_async(cbus_context *ctx, cbus_request *req)
{
	(void)ctx;
	(void)req;
	// Requests are matched from the moment they are sent; the loop runs their
	// callbacks as answers arrive.
}

namespace {
// A zeroed request that was never started is not in flight either.
bool in_flight(const cbus_request *req)
{
	// Both a null link and a node linked to itself count as not queued.
	return req->list.next && !list_empty(&req->list);
}
} // namespace

int cbus_complete_request(cbus_context *ctx, cbus_request *req, int timeout_ms)
{
	if (req->status_msg)
		return req->status_code;
	// A request that never got into the list returns its send error, or an invalid argument if it
	// was never started. Waiting for it would have no end without a timeout.
	if (!in_flight(req))
		return req->status_code ? req->status_code : CBUS_STATUS_INVALID_ARGUMENT;
	return wait_for(ctx, req, timeout_ms);
}

void cbus_abort_request(cbus_context *ctx, cbus_request *req)
{
	(void)ctx;
	// The daemon is not told. Answers that still arrive find no request and are dropped.
	if (in_flight(req))
		list_del(&req->list);
	req->complete_cb = nullptr;
	req->data_cb = nullptr;
	req->raw_data_cb = nullptr;
	req->fd_cb = nullptr;
}

int cbus_invoke(cbus_context *ctx, uint32_t obj, const char *method, tlv_attr *msg, cbus_data_handler_t data_cb,
		void *priv, int timeout_ms)
{
	cbus_request req;
	int ret = cbus_invoke_async(ctx, obj, method, msg, &req);
	if (ret)
		return ret;
	req.data_cb = data_cb;
	req.priv = priv;
	return wait_for(ctx, &req, timeout_ms);
}

int cbus_send_reply(cbus_context *ctx, cbus_request_data *req, tlv_attr *msg)
{
	if (req->no_reply)
		return CBUS_STATUS_OK;
	auto &s = st(ctx);
	msg_builder b(s.out);
	b.start(CBUS_MSG_DATA, req->seq, req->peer);
	b.put_u32(CBUS_ATTR_OBJID, req->object);
	b.put_table(CBUS_ATTR_DATA, msg);
	// Replies made while the call is dispatched are collected up to 65536 bytes. With 60000 held,
	// one of 6000 would make 66000, so the 60000 are sent first and the new reply starts the next
	// batch. Replies to a deferred call are sent at once.
	if (s.batch_req == req && !req->deferred) {
		if (!b.finish())
			return CBUS_STATUS_INVALID_ARGUMENT;
		if (s.dead)
			return CBUS_STATUS_CONNECTION_FAILED;
		// Keep the batch bounded: send what is held once it grows big.
		if (s.batch.size() + s.out.size() > 65536)
			send_msg(ctx, std::exchange(s.batch, {}), -1);
		s.batch.insert(s.batch.end(), s.out.begin(), s.out.end());
		return CBUS_STATUS_OK;
	}
	return send_built(ctx, b);
}

void cbus_request_set_fd(cbus_context *ctx, cbus_request_data *req, int fd)
{
	(void)ctx;
	// The request owns the descriptor until the final status carries it, so an earlier one that is
	// replaced has to be closed.
	if (req->reply_fd >= 0)
		close(req->reply_fd);
	req->reply_fd = fd;
}

void cbus_defer_request(cbus_context *ctx, cbus_request_data *req, cbus_request_data *new_req)
{
	(void)ctx;
	*new_req = *req;
	new_req->fd = -1; // the handler keeps what it took from req->fd
	new_req->user = new_req->group = nullptr;
	// The reply descriptor has moved to the copy. Clearing it here leaves one owner, and the flag
	// keeps dispatch_invoke from sending a status as well.
	req->deferred = true;
	req->reply_fd = -1;
}

void cbus_complete_deferred_request(cbus_context *ctx, cbus_request_data *req, int ret)
{
	req->deferred = false;
	if (req->no_reply) {
		if (req->reply_fd >= 0)
			close(req->reply_fd);
		req->reply_fd = -1;
		return;
	}
	send_status(ctx, *req, ret);
}

int cbus_register_subscriber(cbus_context *ctx, cbus_subscriber *s)
{
	auto &state = st(ctx);
	int ret = state.dead ? CBUS_STATUS_CONNECTION_FAILED : create_subscriber(ctx, s);
	if (ret && waits_for_reconnect(ctx, ret)) {
		s->obj.id = 0;
		ret = CBUS_STATUS_OK;
	}
	if (ret == CBUS_STATUS_OK)
		record(state.reg_subscribers, s);
	return ret;
}

int cbus_unregister_subscriber(cbus_context *ctx, cbus_subscriber *s)
{
	auto &state = st(ctx);
	bool known = forget(state.reg_subscribers, s);
	std::erase_if(state.subscriptions, [&](const auto &e) { return e.first.first == s; });
	if (!state.subscribers.contains(s->obj.id)) {
		s->obj.id = 0;
		return known ? CBUS_STATUS_OK : CBUS_STATUS_INVALID_ARGUMENT;
	}
	// Removed from the map before the daemon is asked, unlike in cbus_remove_object. The
	// subscriber is therefore gone locally even if the request fails, and notifications still in
	// the backlog no longer reach it.
	state.subscribers.erase(s->obj.id);
	int ret = remove_object(ctx, s->obj.id);
	s->obj.id = 0;
	return waits_for_reconnect(ctx, ret) ? CBUS_STATUS_OK : ret;
}

int cbus_subscribe(cbus_context *ctx, cbus_subscriber *s, uint32_t id)
{
	int ret = subscribe(ctx, s, id);
	// Recorded by path, because the id means nothing on the next connection. An object without a
	// path cannot be found again and is not replayed.
	if (ret == CBUS_STATUS_OK && st(ctx).retry_ms) {
		std::string path = path_of(ctx, id);
		if (!path.empty())
			st(ctx).subscriptions[{s, id}] = path;
	}
	return ret;
}

int cbus_unsubscribe(cbus_context *ctx, cbus_subscriber *s, uint32_t id)
{
	// Erased before the request, so a connection lost during it does not revive the subscription.
	st(ctx).subscriptions.erase({s, id});
	return daemon_request(ctx, CBUS_MSG_UNSUBSCRIBE, [&](msg_builder &b) {
		b.put_u32(CBUS_ATTR_OBJID, s->obj.id);
		b.put_u32(CBUS_ATTR_TARGET, id);
	});
}

int cbus_notify(cbus_context *ctx, cbus_object *obj, const char *type, tlv_attr *msg, int timeout_ms)
{
	if (!type || !obj->id)
		return CBUS_STATUS_INVALID_ARGUMENT;
	auto build = [&](msg_builder &b) {
		b.put_u32(CBUS_ATTR_OBJID, obj->id);
		b.put_string(CBUS_ATTR_METHOD, type);
		b.put_table(CBUS_ATTR_DATA, msg);
		if (timeout_ms < 0)
			b.put_u8(CBUS_ATTR_NO_REPLY, 1);
	};
	// A negative timeout sends the notification without queueing a request, so success only means
	// that it was written to the socket. A timeout of 0 does wait, and without a limit.
	if (timeout_ms < 0) {
		msg_builder b(st(ctx).out);
		b.start(CBUS_MSG_NOTIFY, ++ctx->request_seq, 0);
		build(b);
		return send_built(ctx, b);
	}
	cbus_request req;
	int ret = start_request(ctx, &req, CBUS_MSG_NOTIFY, 0, build);
	if (ret)
		return ret;
	return wait_for(ctx, &req, timeout_ms);
}

int cbus_register_event_handler(cbus_context *ctx, cbus_event_handler *ev, const char *pattern)
{
	if (!pattern || !*pattern)
		return CBUS_STATUS_INVALID_ARGUMENT;
	auto &s = st(ctx);
	bool created = false;
	int ret = s.dead ? CBUS_STATUS_CONNECTION_FAILED : CBUS_STATUS_OK;
	// The object is created for the handler's first pattern and shared by later ones; created
	// remembers whether this call has to undo it.
	if (!ret && (!ev->obj.id || !s.event_handlers.contains(ev->obj.id))) {
		ret = create_handler(ctx, ev);
		created = ret == CBUS_STATUS_OK;
	}
	if (!ret)
		ret = register_pattern(ctx, ev, pattern);
	if (ret && waits_for_reconnect(ctx, ret)) {
		// An id of 0 makes replay create the handler and register all its patterns again,
		// including this one.
		ev->obj.id = 0;
		ret = CBUS_STATUS_OK;
	} else if (ret && created) {
		// Only an object created by this call is taken back. A handler that already had patterns
		// keeps its object when a further one is refused.
		s.event_handlers.erase(ev->obj.id);
		remove_object(ctx, ev->obj.id);
		ev->obj.id = 0;
	}
	if (ret == CBUS_STATUS_OK)
		record_pattern(s, ev, pattern);
	return ret;
}

int cbus_unregister_event_handler(cbus_context *ctx, cbus_event_handler *ev)
{
	auto &s = st(ctx);
	auto it = std::find_if(s.reg_handlers.begin(), s.reg_handlers.end(),
			       [&](const auto &h) { return h.first == ev; });
	bool known = it != s.reg_handlers.end();
	if (known)
		s.reg_handlers.erase(it);
	if (!ev->obj.id || !s.event_handlers.contains(ev->obj.id)) {
		ev->obj.id = 0;
		return known ? CBUS_STATUS_OK : CBUS_STATUS_INVALID_ARGUMENT;
	}
	s.event_handlers.erase(ev->obj.id);
	int ret = remove_object(ctx, ev->obj.id);
	ev->obj.id = 0;
	return waits_for_reconnect(ctx, ret) ? CBUS_STATUS_OK : ret;
}

int cbus_send_event(cbus_context *ctx, const char *id, tlv_attr *data)
{
	if (!id || !*id)
		return CBUS_STATUS_INVALID_ARGUMENT;
	tlv_buf buf{};
	tlv_buf_init(&buf, 0);
	tlvmsg_add_string(&buf, "id", id);
	// The fields are copied one by one into a table of this message. Without data the table is
	// still sent, but empty.
	void *t = tlvmsg_open_table(&buf, "data");
	if (data) {
		tlv_attr *pos;
		std::size_t rem;
		tlv_for_each_attr(pos, data, rem) tlv_put_raw(&buf, pos);
	}
	tlv_nest_end(&buf, t);
	int ret = cbus_invoke(ctx, CBUS_SYSTEM_OBJECT_EVENT, "send", tlv_buf_root(&buf), nullptr, nullptr,
			      send_timeout_ms);
	tlv_buf_free(&buf);
	return ret;
}
