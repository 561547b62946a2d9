// Bus benchmark: the same two workloads on cbus and on D-Bus (libdbus
// against a private dbus-daemon), so that one run compares them.
//   bench cbus-server <socket>            object "bench", method "ping" {v} -> {v}
//   bench cbus-calls <socket> <n>         n synchronous calls, prints calls/s
//   bench cbus-fanout <socket> <listeners> <events> [window]
//                                         window: events in flight (default 32)
//   bench dbus-server <address>           name org.corvane.Bench, method Ping(int32) -> int32
//   bench dbus-calls <address> <n>
//   bench dbus-fanout <address> <listeners> <events>
//   bench raw-relay <socket>              relays 64-byte messages between one
//                                         server and one client (the floor)
//   bench raw-server <socket>             answers every 64-byte message
//   bench raw-calls <socket> <n>          n round trips client -> relay ->
//                                         server -> relay -> client
#include <cbus/cbus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <dbus/dbus.h>
#include <libvane/evloop.h>
#include <libvane/tlvmsg.h>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
	return std::chrono::duration<double>(clock_type::now() - t).count();
}

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "bench: %s\n", what);
	std::exit(1);
}

// ---- cbus ----

cbus_context *cctx;
// Reply buffer shared by the ping calls, which restart it for each request.
tlv_buf cbuf;
const tlvmsg_policy ping_policy[] = {{"v", TLVMSG_TYPE_INT32}};

// Echoes "v" back to the caller. A request without it leaves tb[0] null and is answered with 0
// instead of an error.
int ping(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	tlvmsg_parse(ping_policy, 1, tb, tlv_data(msg), tlv_len(msg));
	tlv_buf_init(&cbuf, 0);
	tlvmsg_add_u32(&cbuf, "v", tb[0] ? tlvmsg_get_u32(tb[0]) : 0);
	cbus_send_reply(ctx, req, tlv_buf_root(&cbuf));
	return 0;
}

const cbus_method bench_methods[] = {CBUS_METHOD("ping", ping, ping_policy)};
cbus_object_type bench_type = CBUS_OBJECT_TYPE("bench", bench_methods);

// Registers the object and serves until the connection is lost. The object lives on this stack
// frame, which is enough because evloop_run does not return before serving is over.
int cbus_server(const char *sock)
{
	evloop_init();
	cctx = cbus_connect(sock);
	if (!cctx)
		die("cbus_connect");
	cbus_add_evloop(cctx);
	// Without this the loop would go on running after the daemon has gone away.
	cctx->connection_lost = [](cbus_context *) { evloop_end(); };
	cbus_object obj{};
	obj.name = "bench";
	obj.type = &bench_type;
	obj.methods = bench_methods;
	obj.n_methods = 1;
	if (cbus_add_object(cctx, &obj))
		die("cbus_add_object");
	// Printed only once the object is registered, so whoever starts the server can wait for this
	// line before calling. The flush matters because stdout is fully buffered when it is a pipe.
	std::printf("ready\n");
	std::fflush(stdout);
	evloop_run();
	return 0;
}

// Connecting and looking up the object happen before the clock starts, so the rate covers building
// the message and the round trip alone.
int cbus_calls(const char *sock, int n)
{
	cbus_context *c = cbus_connect(sock);
	if (!c)
		die("cbus_connect");
	uint32_t id;
	if (cbus_lookup_id(c, "bench", &id))
		die("no bench object");
	tlv_buf b{};
	auto t0 = clock_type::now();
	for (int i = 0; i < n; i++) {
		tlv_buf_init(&b, 0);
		tlvmsg_add_u32(&b, "v", static_cast<uint32_t>(i));
		// The reply's content is not looked at, hence the null handler; a nonzero result ends the
		// benchmark.
		if (cbus_invoke(c, id, "ping", tlv_buf_root(&b), nullptr, nullptr, 5000))
			die("call failed");
	}
	double s = seconds_since(t0);
	std::printf("cbus calls: %d in %.3f s = %.0f calls/s\n", n, s, n / s);
	tlv_buf_free(&b);
	cbus_free(c);
	return 0;
}

// State of one listener process for count_event. Each child sets these after the fork, so every
// listener counts in its own copy.
int events_wanted;
int events_seen;
int done_fd;

// Comparing for equality means the done byte is written once, at the last expected event, even if
// more events are delivered before the loop stops.
void count_event(cbus_context *, cbus_event_handler *, const char *, tlv_attr *)
{
	if (++events_seen == events_wanted) {
		if (write(done_fd, "x", 1) != 1)
			_exit(1);
		evloop_end();
	}
}

// Forks listeners; each writes one byte to `ready` once listening and one to
// `done` once it has seen every event.
template <class Listen>
void fork_listeners(int count, int ready_w, int done_w, Listen listen, std::vector<pid_t> &pids)
{
	for (int i = 0; i < count; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			listen(ready_w, done_w);
			// Unlike exit, _exit does not flush stdio buffers copied from the parent, so text
			// pending there is not printed again by each child.
			_exit(0);
		}
		pids.push_back(pid);
	}
}

// Each listener writes a single byte, so reading n bytes one at a time waits for n listeners, in
// whatever order they get there.
void wait_bytes(int fd, int n)
{
	char c;
	for (int i = 0; i < n; i++)
		if (read(fd, &c, 1) != 1)
			die("listener failed");
}

// Runs the same measurement for both buses. The pipes are made before the fork so that the
// children inherit them. The clock starts only when all listeners have reported ready, since
// events sent earlier could be missed, and stops when the last one reports done.
template <class Listen, class Send>
void fanout(const char *name, int listeners, int events, Listen listen, Send send)
{
	int ready[2], done[2];
	if (pipe(ready) || pipe(done))
		die("pipe");
	std::vector<pid_t> pids;
	fork_listeners(listeners, ready[1], done[1], listen, pids);
	wait_bytes(ready[0], listeners);
	auto t0 = clock_type::now();
	send(events);
	wait_bytes(done[0], listeners);
	double s = seconds_since(t0);
	// Reaps the children after the time is taken, so their teardown is not measured.
	for (pid_t p : pids)
		waitpid(p, nullptr, 0);
	// Both rates divide by the time up to the last delivery: 1000 events to 10 listeners in 0.5 s
	// give 2000 events/s and 20000 deliveries/s.
	std::printf("%s fan-out: %d events to %d listeners in %.3f s = %.0f events/s sent, %.0f deliveries/s\n", name,
		    events, listeners, s, events / s, double(events) * listeners / s);
}

// The sender keeps up to `window` events in flight, each confirmed by the
// daemon (the D-Bus sender below does not wait for its daemon at all);
// window 1 is cbus_send_event's one at a time.
int send_window = 32;
// Progress of the event sender: `next` is the sequence number to send next, `in_flight` the number
// of sends not yet confirmed. Each element of `reqs` is one slot of the window and is used again
// for event after event.
struct sender {
	cbus_context *c;
	int next = 0, total = 0, in_flight = 0;
	std::vector<cbus_request> reqs;
	tlv_buf b{};
};
// The completion callback is a plain function pointer and can capture nothing, so it reaches the
// sender through this pointer.
sender *snd;

void send_next(cbus_request *req);

// Sends one event on the given request slot, as {id: "bench.tick", data: {seq: n}}. Its completion
// leads to send_next, which calls back here while events remain.
void start_send(cbus_request *req)
{
	tlv_buf_init(&snd->b, 0);
	tlvmsg_add_string(&snd->b, "id", "bench.tick");
	void *t = tlvmsg_open_table(&snd->b, "data");
	tlvmsg_add_u32(&snd->b, "seq", static_cast<uint32_t>(snd->next++));
	tlv_nest_end(&snd->b, t);
	if (cbus_invoke_async(snd->c, CBUS_SYSTEM_OBJECT_EVENT, "send", tlv_buf_root(&snd->b), req))
		die("send event");
	req->complete_cb = [](cbus_request *r, int ret) {
		if (ret)
			die("send event");
		// The slot that just finished carries the next event, which keeps the window full until
		// the events run out.
		send_next(r);
	};
	snd->in_flight++;
}

// With a window of 2 and 3 events, 0 and 1 start at once. The first completion starts 2, the
// second finds nothing to send but one still in flight, and the third brings the count to 0 and
// ends the loop.
void send_next(cbus_request *req)
{
	snd->in_flight--;
	if (snd->next < snd->total)
		start_send(req);
	else if (snd->in_flight == 0)
		evloop_end();
}

void send_events(const char *sock, int n)
{
	evloop_init();
	sender s;
	snd = &s;
	s.c = cbus_connect(sock);
	if (!s.c)
		die("cbus_connect");
	cbus_add_evloop(s.c);
	s.total = n;
	// Sized once, before any send: the library is handed pointers to the elements, and a later
	// resize could move them.
	s.reqs.resize(static_cast<std::size_t>(send_window));
	// Fills the window. With 10 events and a window of 32 only 10 slots are started.
	for (auto &r : s.reqs)
		if (s.next < n)
			start_send(&r);
	evloop_run();
	tlv_buf_free(&s.b);
	cbus_free(s.c);
	evloop_done();
}

int cbus_fanout(const char *sock, int listeners, int events)
{
	fanout(
		"cbus", listeners, events,
		[&](int ready_w, int done_w) {
			// The loop and the connection are set up in the child, after the fork, so no two
			// listeners share a socket.
			evloop_init();
			cbus_context *c = cbus_connect(sock);
			if (!c)
				_exit(1);
			cbus_add_evloop(c);
			cbus_event_handler ev{};
			ev.cb = count_event;
			// Set before the handler is registered, so that the first event already finds the
			// target count and the descriptor.
			events_wanted = events;
			done_fd = done_w;
			if (cbus_register_event_handler(c, &ev, "bench.*"))
				_exit(1);
			// Written after registration; this byte is what lets the parent start sending.
			if (write(ready_w, "r", 1) != 1)
				_exit(1);
			evloop_run();
		},
		[&](int n) { send_events(sock, n); });
	return 0;
}

// ---- D-Bus ----

DBusConnection *dbus_open(const char *address, const char *name)
{
	DBusError err;
	dbus_error_init(&err);
	DBusConnection *c = dbus_connection_open_private(address, &err);
	if (!c || !dbus_bus_register(c, &err))
		die(err.message ? err.message : "dbus connect");
	// DO_NOT_QUEUE makes the request fail at once if another process owns the name, so a second
	// server stops here instead of waiting unnoticed.
	if (name &&
	    dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
		die("dbus name");
	return c;
}

int dbus_server(const char *address)
{
	DBusConnection *c = dbus_open(address, "org.corvane.Bench");
	std::printf("ready\n");
	std::fflush(stdout);
	// Blocks until there is traffic and returns false once the connection is closed, which ends
	// the server.
	while (dbus_connection_read_write(c, -1)) {
		// One read can bring in several messages. All are taken before blocking again, or a queued
		// call could wait for unrelated traffic.
		while (DBusMessage *m = dbus_connection_pop_message(c)) {
			if (dbus_message_is_method_call(m, "org.corvane.Bench", "Ping")) {
				// Stays 0, and is sent back as such, if the call carries no int32.
				dbus_int32_t v = 0;
				dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
				DBusMessage *r = dbus_message_new_method_return(m);
				dbus_message_append_args(r, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
				// Does not block; whatever is not written yet goes out during the next read_write.
				dbus_connection_send(c, r, nullptr);
				dbus_message_unref(r);
			}
			dbus_message_unref(m);
		}
	}
	return 0;
}

int dbus_calls(const char *address, int n)
{
	DBusConnection *c = dbus_open(address, nullptr);
	auto t0 = clock_type::now();
	for (int i = 0; i < n; i++) {
		DBusMessage *m =
			dbus_message_new_method_call("org.corvane.Bench", "/bench", "org.corvane.Bench", "Ping");
		dbus_int32_t v = i;
		dbus_message_append_args(m, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
		// Returns null on an error reply as well as after 5 seconds without an answer.
		DBusMessage *r = dbus_connection_send_with_reply_and_block(c, m, 5000, nullptr);
		if (!r)
			die("dbus call failed");
		dbus_message_unref(r);
		dbus_message_unref(m);
	}
	double s = seconds_since(t0);
	std::printf("dbus calls: %d in %.3f s = %.0f calls/s\n", n, s, n / s);
	dbus_connection_close(c);
	return 0;
}

int dbus_fanout(const char *address, int listeners, int events)
{
	fanout(
		"dbus", listeners, events,
		[&](int ready_w, int done_w) {
			DBusConnection *c = dbus_open(address, nullptr);
			DBusError err;
			dbus_error_init(&err);
			// Given an error argument, this call waits for the daemon's answer, so the rule is in
			// force before the ready byte is written.
			dbus_bus_add_match(c, "type='signal',interface='org.corvane.Bench'", &err);
			if (dbus_error_is_set(&err) || write(ready_w, "r", 1) != 1)
				_exit(1);
			int seen = 0;
			while (seen < events && dbus_connection_read_write(c, -1)) {
				while (DBusMessage *m = dbus_connection_pop_message(c)) {
					// The bus also sends messages of its own, such as NameAcquired; these are
					// released without being counted.
					if (dbus_message_is_signal(m, "org.corvane.Bench", "Tick"))
						seen++;
					dbus_message_unref(m);
				}
			}
			if (write(done_w, "x", 1) != 1)
				_exit(1);
		},
		[&](int n) {
			DBusConnection *c = dbus_open(address, nullptr);
			for (int i = 0; i < n; i++) {
				DBusMessage *m = dbus_message_new_signal("/bench", "org.corvane.Bench", "Tick");
				dbus_uint32_t v = static_cast<dbus_uint32_t>(i);
				dbus_message_append_args(m, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
				dbus_connection_send(c, m, nullptr);
				dbus_message_unref(m);
				// Like cbus_send_event, wait until the message has left.
				dbus_connection_flush(c);
			}
			dbus_connection_close(c);
		});
	return 0;
}

// ---- raw relay over Unix stream sockets ----

constexpr std::size_t raw_len = 64;

// The first byte on a new connection tells the relay which side this is: 'S' for the server, 'C'
// for a client. The address is zeroed and one byte is held back from the copy, so the path stays
// NUL-terminated.
int raw_connect(const char *path, char role)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	std::strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || write(fd, &role, 1) != 1)
		die("raw connect");
	return fd;
}

// A stream socket keeps no message boundaries, so 64 bytes may arrive as 40 and then 24. Returns
// false on end of file or error, even if part of the message was read.
bool full_read(int fd, char *buf, std::size_t len)
{
	for (std::size_t got = 0; got < len;) {
		ssize_t n = read(fd, buf + got, len - got);
		if (n <= 0)
			return false;
		got += static_cast<std::size_t>(n);
	}
	return true;
}

// Counterpart of full_read: continues after a short write until everything is out.
bool full_write(int fd, const char *buf, std::size_t len)
{
	for (std::size_t put = 0; put < len;) {
		ssize_t n = write(fd, buf + put, len - put);
		if (n <= 0)
			return false;
		put += static_cast<std::size_t>(n);
	}
	return true;
}

// One event loop (epoll, like the daemons'), two peers: what one sends is
// written to the other as it comes.
int raw_relay(const char *path)
{
	int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	std::strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
	// A socket file left by an earlier run would make bind fail.
	unlink(path);
	if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || listen(lfd, 8) < 0)
		die("raw relay listen");
	std::printf("ready\n");
	std::fflush(stdout);
	int ep = epoll_create1(0);
	epoll_event ev{};
	ev.events = EPOLLIN;
	ev.data.fd = lfd;
	epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
	int server = -1, client = -1;
	char buf[65536];
	for (;;) {
		epoll_event got[8];
		int n = epoll_wait(ep, got, 8, -1);
		for (int i = 0; i < n; i++) {
			int fd = got[i].data.fd;
			if (fd == lfd) {
				// The role byte is read right here, since raw_connect writes it directly after
				// connecting. Only then is the peer put in its slot and watched.
				int c = accept(lfd, nullptr, nullptr);
				char role;
				if (c < 0 || read(c, &role, 1) != 1)
					continue;
				(role == 'S' ? server : client) = c;
				ev.data.fd = c;
				epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
				continue;
			}
			// Passes on whatever has arrived, without regard to the 64-byte size; the endpoints
			// put messages together again with full_read.
			ssize_t r = read(fd, buf, sizeof(buf));
			// A peer that has gone frees its slot. Data for an empty slot is dropped, and a new
			// connection with the same role can take it.
			if (r <= 0) {
				epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
				close(fd);
				(fd == server ? server : client) = -1;
				continue;
			}
			int to = fd == server ? client : server;
			if (to >= 0)
				full_write(to, buf, static_cast<std::size_t>(r));
		}
	}
}

int raw_server(const char *path)
{
	int fd = raw_connect(path, 'S');
	std::printf("ready\n");
	std::fflush(stdout);
	char buf[raw_len];
	while (full_read(fd, buf, raw_len) && full_write(fd, buf, raw_len)) {
	}
	return 0;
}

// One message is outstanding at a time, and each round trip crosses four socket hops: client to
// relay, relay to server, and the same way back.
int raw_calls(const char *path, int n)
{
	int fd = raw_connect(path, 'C');
	char buf[raw_len] = {};
	auto t0 = clock_type::now();
	for (int i = 0; i < n; i++) {
		std::memcpy(buf, &i, sizeof(i));
		if (!full_write(fd, buf, raw_len) || !full_read(fd, buf, raw_len))
			die("raw round trip");
	}
	double s = seconds_since(t0);
	std::printf("raw relay: %d in %.3f s = %.0f round trips/s\n", n, s, n / s);
	close(fd);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		die("usage: bench <mode> <socket|address> [args]");
	std::string mode = argv[1];
	// Missing numbers become 0.
	int a = argc > 3 ? std::atoi(argv[3]) : 0;
	int b = argc > 4 ? std::atoi(argv[4]) : 0;
	if (mode == "cbus-server")
		return cbus_server(argv[2]);
	if (mode == "cbus-calls")
		return cbus_calls(argv[2], a);
	if (mode == "cbus-fanout") {
		// A window of 0 would leave no request slots, so no completion would ever end the sender's
		// loop.
		if (argc > 5)
			send_window = std::max(1, std::atoi(argv[5]));
		return cbus_fanout(argv[2], a, b);
	}
	if (mode == "dbus-server")
		return dbus_server(argv[2]);
	if (mode == "dbus-calls")
		return dbus_calls(argv[2], a);
	if (mode == "dbus-fanout")
		return dbus_fanout(argv[2], a, b);
	if (mode == "raw-relay")
		return raw_relay(argv[2]);
	if (mode == "raw-server")
		return raw_server(argv[2]);
	if (mode == "raw-calls")
		return raw_calls(argv[2], a);
	die("unknown mode");
}
