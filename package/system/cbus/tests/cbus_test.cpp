// The bus end to end: a real cbusd on a private socket, the test server as
// the callee, and this process as caller, listener and subscriber.
#include "bus_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>

#include <libvane/evloop.h>

using namespace cbus_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Runs the event loop until pred() holds or ms have passed.
template <class F>
bool run_until(F pred, int ms = 3000)
{
	// The loop runs in slices of 10 ms so that pred is looked at often, and once more after the
	// deadline. A pred that is always false makes this a plain wait during which callbacks still
	// run.
	auto end = steady_clock::now() + milliseconds(ms);
	while (!pred() && steady_clock::now() < end)
		evloop_run_timeout(10);
	return pred();
}

// Must be declared before the contexts of a test: locals are destroyed in reverse order, so the
// contexts are freed while the loop still exists.
struct loop_guard {
	loop_guard() { evloop_init(); }
	~loop_guard() { evloop_done(); }
};

// Owns a context and converts to the plain pointer the C calls take. It must not be copied, since
// each copy would free the same context.
struct ctx_guard {
	cbus_context *c;
	~ctx_guard() { cbus_free(c); }
	operator cbus_context *() const { return c; }
};

} // namespace

// The texts are indexed by status code, so their order is the numbering of the codes.
TEST(cbus_strerror, fixed_texts)
{
	const char *texts[] = {"Success",           "Invalid command",   "Invalid argument",
			       "Method not found",  "Not found",         "No response",
			       "Permission denied", "Request timed out", "Operation not supported",
			       "Unknown error",     "Connection failed"};
	for (int i = 0; i <= 10; i++)
		EXPECT_STREQ(cbus_strerror(i), texts[i]) << i;
	// 11 is the first code past the table and -1 lies before it; both fall back to the text of
	// code 9.
	EXPECT_STREQ(cbus_strerror(11), "Unknown error");
	EXPECT_STREQ(cbus_strerror(-1), "Unknown error");
}

TEST(cbus_connect, no_daemon_fails)
{
	// Zeroed first, so that a nonzero value afterwards was set by this call.
	errno = 0;
	EXPECT_EQ(cbus_connect("/nonexistent/cbus.sock"), nullptr);
	EXPECT_NE(errno, 0);
}

TEST_F(cbus_bus, calls_answer_status_and_replies)
{
	// Each row is one call on the object "test". Replies are compared as JSON text, so the order
	// of fields and of replies counts. In the echo row, 8589934592 is 2 to the 33rd and proves
	// that integers wider than 32 bits survive, and 0.25 has an exact binary form, so its text
	// comes back unchanged.
	struct tcase {
		const char *method;
		const char *args;
		int status;
		std::vector<std::string> replies;
	} cases[] = {
		{"hello", R"({"name":"World","count":3})", 0, {R"({"message":"Hello, World!","count":3})"}},
		// The policy says name is a string and count an int32.
		{"hello", R"({"name":5})", CBUS_STATUS_INVALID_ARGUMENT, {}},
		{"hello", R"({"name":"x","count":"3"})", CBUS_STATUS_INVALID_ARGUMENT, {}},
		{"hello", R"({"name":"x","count":true})", CBUS_STATUS_INVALID_ARGUMENT, {}},
		// Unknown arguments are the handler's business; the handler wants a name.
		{"hello", R"({"other":1})", CBUS_STATUS_INVALID_ARGUMENT, {}},
		{"nosuchmethod", "{}", CBUS_STATUS_METHOD_NOT_FOUND, {}},
		{"fail", R"({"code":6})", CBUS_STATUS_PERMISSION_DENIED, {}},
		{"fail", R"({"code":9})", CBUS_STATUS_UNKNOWN_ERROR, {}},
		{"multi", "{}", 0, {R"({"index":1})", R"({"index":2})", R"({"index":3})"}},
		{"echo",
		 R"({"a":[1,"two",{"b":false}],"n":-7,"big":8589934592,"d":0.25,"s":"x"})",
		 0,
		 {R"({"a":[1,"two",{"b":false}],"n":-7,"big":8589934592,"d":0.25,"s":"x"})"}},
		{"echo", "{}", 0, {"{}"}},
		// "" is a valid key like any other.
		{"echo", R"({"":1,"a":{"":2}})", 0, {R"({"":1,"a":{"":2}})"}},
		{"defer", R"({"ms":20})", 0, {R"({"deferred":true})"}},
	};
	// One connection serves the whole table, so a refused call must also leave it usable for the
	// next row.
	ctx_guard c{connect()};
	for (auto &t : cases) {
		std::vector<std::string> replies;
		EXPECT_EQ(call(c, "test", t.method, t.args, &replies), t.status) << t.method << " " << t.args;
		EXPECT_EQ(replies, t.replies) << t.method << " " << t.args;
	}
}

TEST_F(cbus_bus, unknown_objects_are_not_found)
{
	ctx_guard c{connect()};
	uint32_t id = 0;
	// Both ways to a missing object, by name and by id, must give the same status.
	EXPECT_EQ(cbus_lookup_id(c, "nosuchobject", &id), CBUS_STATUS_NOT_FOUND);
	EXPECT_EQ(cbus_invoke(c, 0x12345678, "x", nullptr, nullptr, nullptr, 1000), CBUS_STATUS_NOT_FOUND);
	// The reserved event object has only its own methods.
	EXPECT_EQ(cbus_invoke(c, CBUS_SYSTEM_OBJECT_EVENT, "x", nullptr, nullptr, nullptr, 1000),
		  CBUS_STATUS_METHOD_NOT_FOUND);
}

// Checks what a lookup reports and how patterns differ from exact names when nothing matches.
TEST_F(cbus_bus, lookup_lists_paths_and_signatures)
{
	ctx_guard c{connect()};
	EXPECT_EQ(call(c, "test", "add_extra", "{}"), 0);
	// The fixture's server publishes "system" and "test"; "test.extra" exists only because of the
	// call above. The comparison also fixes the order of the listing.
	EXPECT_EQ(objects(c), (std::vector<std::string>{"system", "test", "test.extra"}));

	struct found {
		std::vector<std::string> paths;
		std::string hello;
	} f;
	// Runs once for each object found. The signature is a table with one field per method, so the
	// loop looks for the field named "hello" and keeps its argument table as text.
	auto cb = [](cbus_context *, cbus_object_data *o, void *p) {
		auto *r = static_cast<found *>(p);
		r->paths.push_back(o->path);
		tlv_attr *m;
		size_t rem;
		tlv_for_each_attr(m, o->signature, rem) if (std::string(tlvmsg_name(m)) == "hello") r->hello =
			to_json(m);
	};
	EXPECT_EQ(cbus_lookup(c, "test*", cb, &f), 0);
	EXPECT_EQ(f.paths, (std::vector<std::string>{"test", "test.extra"}));
	// Argument types by number: 3 string, 5 int32.
	EXPECT_EQ(f.hello, R"({"name":3,"count":5})");
	// Emptied so that the paths of the previous lookup cannot hide an unexpected callback in the
	// next one.
	f = {};
	// A pattern that matches nothing is an empty success, while the exact name "tes" below is an
	// error, even though it is a prefix of "test".
	EXPECT_EQ(cbus_lookup(c, "nothing*", cb, &f), 0);
	EXPECT_TRUE(f.paths.empty());
	EXPECT_EQ(cbus_lookup(c, "tes", cb, &f), CBUS_STATUS_NOT_FOUND);
}

TEST_F(cbus_bus, duplicate_paths_are_refused)
{
	ctx_guard c{connect()};
	static const cbus_method methods[] = {CBUS_METHOD_NOARG(
		"x", [](cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *) { return 0; })};
	static cbus_object_type type = CBUS_OBJECT_TYPE("dup", methods);
	cbus_object obj{};
	// "test" is already published by the server on another connection, so the daemon has to refuse
	// it here.
	obj.name = "test";
	obj.type = &type;
	obj.methods = methods;
	obj.n_methods = 1;
	EXPECT_EQ(cbus_add_object(c, &obj), CBUS_STATUS_INVALID_ARGUMENT);
	// The same structure is used again under a free name: the refusal must not leave it marked as
	// added.
	obj.name = "mine";
	EXPECT_EQ(cbus_add_object(c, &obj), 0);
	EXPECT_NE(obj.id, 0u);
	EXPECT_EQ(cbus_remove_object(c, &obj), 0);
	// A second removal finds nothing to remove and must say so instead of succeeding quietly.
	EXPECT_EQ(cbus_remove_object(c, &obj), CBUS_STATUS_INVALID_ARGUMENT);
}

// A call that is never answered must end at its timeout, and the same connection must then carry a
// normal call.
TEST_F(cbus_bus, synchronous_call_times_out_and_connection_stays_usable)
{
	ctx_guard c{connect()};
	auto start = steady_clock::now();
	EXPECT_EQ(call(c, "test", "hang", "{}", nullptr, 200), CBUS_STATUS_TIMEOUT);
	auto took = steady_clock::now() - start;
	// The lower bound sits 10 ms under the 200 ms timeout to allow for clock rounding; the upper
	// one only catches a wait that ignores the timeout.
	EXPECT_GE(took, milliseconds(190));
	EXPECT_LT(took, milliseconds(2000));
	std::vector<std::string> r;
	EXPECT_EQ(call(c, "test", "hello", R"({"name":"again"})", &r), 0);
	EXPECT_EQ(r, std::vector<std::string>{R"({"message":"Hello, again!"})"});
}

namespace {
// Counts callbacks instead of setting flags, so that a second completion shows. The initial status
// of -1 is none of the codes 0 to 10 and means "not completed".
struct async_record {
	int completed = 0;
	int status = -1;
	int data = 0;
};
void async_data(cbus_request *req, int, tlv_attr *)
{
	static_cast<async_record *>(req->priv)->data++;
}
void async_done(cbus_request *req, int ret)
{
	auto *r = static_cast<async_record *>(req->priv);
	r->completed++;
	r->status = ret;
}
} // namespace

// The request is sent first, its callbacks are filled in next, and cbus_complete_request_async()
// hands it to the loop. The callbacks can be set after sending because nothing reads the socket
// until the loop runs.
TEST_F(cbus_bus, async_calls_complete_on_the_loop)
{
	loop_guard loop;
	ctx_guard c{connect()};
	cbus_add_evloop(c);
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	cbus_request req;
	async_record rec;
	ASSERT_EQ(cbus_invoke_async(c, id, "multi", nullptr, &req), 0);
	req.data_cb = async_data;
	req.complete_cb = async_done;
	req.priv = &rec;
	cbus_complete_request_async(c, &req);
	EXPECT_TRUE(run_until([&] { return rec.completed > 0; }));
	EXPECT_EQ(rec.completed, 1);
	EXPECT_EQ(rec.status, 0);
	// "multi" sends three replies, so data_cb runs three times for the single completion.
	EXPECT_EQ(rec.data, 3);
}

// Starts a call asynchronously but waits for it without a loop. The timeout must end only this
// request, as the echo afterwards shows.
TEST_F(cbus_bus, async_call_wait_times_out)
{
	ctx_guard c{connect()};
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	cbus_request req;
	ASSERT_EQ(cbus_invoke_async(c, id, "hang", nullptr, &req), 0);
	EXPECT_EQ(cbus_complete_request(c, &req, 100), CBUS_STATUS_TIMEOUT);
	EXPECT_EQ(call(c, "test", "echo", "{}"), 0);
}

// Aborts a call whose answer is still to come. A second call with the same delay, sent later,
// serves as a clock: when it completes, the answer to the first one has been due as well.
TEST_F(cbus_bus, aborted_call_never_calls_back)
{
	loop_guard loop;
	ctx_guard c{connect()};
	cbus_add_evloop(c);
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	// A deferred answer that arrives after the abort must be dropped.
	cbus_request slow, fast;
	async_record slow_rec, fast_rec;
	msg m(R"({"ms":100})");
	ASSERT_EQ(cbus_invoke_async(c, id, "defer", m.root(), &slow), 0);
	slow.data_cb = async_data;
	slow.complete_cb = async_done;
	slow.priv = &slow_rec;
	cbus_complete_request_async(c, &slow);
	// Aborted right after sending, with the callbacks already in place, so any late dispatch would
	// show up in slow_rec.
	cbus_abort_request(c, &slow);
	ASSERT_EQ(cbus_invoke_async(c, id, "defer", m.root(), &fast), 0);
	fast.complete_cb = async_done;
	fast.priv = &fast_rec;
	cbus_complete_request_async(c, &fast);
	EXPECT_TRUE(run_until([&] { return fast_rec.completed > 0; }));
	// Gives a straggling answer another 100 ms to arrive before the counters are checked.
	run_until([] { return false; }, 100);
	EXPECT_EQ(fast_rec.status, 0);
	EXPECT_EQ(slow_rec.completed, 0);
	EXPECT_EQ(slow_rec.data, 0);
	// Aborting again, a finished request or one never started does nothing.
	cbus_abort_request(c, &slow);
	cbus_abort_request(c, &fast);
	// Zeroed, because it is handed to the library without ever passing through
	// cbus_invoke_async().
	cbus_request never{};
	cbus_abort_request(c, &never);
	// Waiting for a request that was never sent must fail; the test leaves open with which status.
	EXPECT_NE(cbus_complete_request(c, &never, 10), 0);
}

namespace {
// The handler must stay the first member: log_event() gets a pointer to it and casts that back to
// the whole record.
struct event_log {
	cbus_event_handler ev{};
	std::vector<std::string> seen;
};
// Records an event as its type, a space and its JSON, for example: demo.one {"n":1}.
void log_event(cbus_context *, cbus_event_handler *ev, const char *type, tlv_attr *msg)
{
	auto *l = reinterpret_cast<event_log *>(ev);
	l->seen.push_back(std::string(type) + " " + to_json(msg));
}
} // namespace

// Three listeners with different patterns watch the same four events. "demo.*" stands for the
// prefix "demo.", so "demonstration" reaches only the listener of "*".
TEST_F(cbus_bus, events_reach_matching_listeners_once)
{
	loop_guard loop;
	ctx_guard a{connect()}, b{connect()}, all{connect()}, sender{connect()};
	for (cbus_context *c : {a.c, b.c, all.c})
		cbus_add_evloop(c);
	event_log la, lb, lall;
	for (event_log *l : {&la, &lb, &lall})
		l->ev.cb = log_event;
	ASSERT_EQ(cbus_register_event_handler(a, &la.ev, "demo.*"), 0);
	// One handler is registered for two patterns here, and both feed the same log.
	ASSERT_EQ(cbus_register_event_handler(b, &lb.ev, "demo.one"), 0);
	ASSERT_EQ(cbus_register_event_handler(b, &lb.ev, "other"), 0);
	// Overlapping patterns still deliver each event once.
	ASSERT_EQ(cbus_register_event_handler(all, &lall.ev, "*"), 0);
	ASSERT_EQ(cbus_register_event_handler(all, &lall.ev, "demo.*"), 0);
	// An empty pattern is refused, and the two registrations already made for this handler keep
	// working.
	EXPECT_EQ(cbus_register_event_handler(all, &lall.ev, ""), CBUS_STATUS_INVALID_ARGUMENT);

	for (const char *type : {"demo.one", "demo.two", "other", "demonstration"}) {
		msg m(R"({"n":1})");
		EXPECT_EQ(cbus_send_event(sender, type, m.root()), 0);
	}
	EXPECT_TRUE(run_until([&] { return lall.seen.size() >= 4 && la.seen.size() >= 2 && lb.seen.size() >= 2; }));
	// The wait above ends as soon as the expected numbers are reached. These 50 ms let a duplicate
	// or a wrongly matched event arrive before the logs are compared.
	run_until([] { return false; }, 50);
	EXPECT_EQ(la.seen, (std::vector<std::string>{R"(demo.one {"n":1})", R"(demo.two {"n":1})"}));
	EXPECT_EQ(lb.seen, (std::vector<std::string>{R"(demo.one {"n":1})", R"(other {"n":1})"}));
	EXPECT_EQ(lall.seen.size(), 4u);

	// After unregistering nothing more arrives.
	EXPECT_EQ(cbus_unregister_event_handler(a, &la.ev), 0);
	// A null message is a valid event without fields.
	EXPECT_EQ(cbus_send_event(sender, "demo.three", nullptr), 0);
	// The fifth event at the "*" listener shows that this one was sent out, which gives the
	// unchanged log of the unregistered handler its meaning.
	EXPECT_TRUE(run_until([&] { return lall.seen.size() == 5; }));
	EXPECT_EQ(la.seen.size(), 2u);
}

// The listener registers before the object appears, so it must see both announcements in order,
// with the same id and path.
TEST_F(cbus_bus, object_add_and_remove_are_announced)
{
	loop_guard loop;
	ctx_guard l{connect()}, c{connect()};
	cbus_add_evloop(l);
	event_log log;
	log.ev.cb = log_event;
	ASSERT_EQ(cbus_register_event_handler(l, &log.ev, "cbus.object.*"), 0);
	EXPECT_EQ(call(c, "test", "add_extra", "{}"), 0);
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test.extra", &id), 0);
	EXPECT_EQ(call(c, "test", "remove_extra", "{}"), 0);
	// Peers cannot fake the daemon's announcements.
	EXPECT_EQ(cbus_send_event(c, "cbus.object.add", msg(R"({"id":1,"path":"fake"})").root()),
		  CBUS_STATUS_PERMISSION_DENIED);
	EXPECT_TRUE(run_until([&] { return log.seen.size() >= 2; }));
	// The id travels as a signed 32-bit field and prints that way: an id of 0x80000001 would
	// appear as -2147483647.
	std::string fields = R"({"id":)" + std::to_string(static_cast<int32_t>(id)) + R"(,"path":"test.extra"})";
	EXPECT_EQ(log.seen, (std::vector<std::string>{"cbus.object.add " + fields, "cbus.object.remove " + fields}));
}

namespace {
// The subscriber must stay the first member, since both callbacks below cast the pointer they get
// back to this record.
struct sub_log {
	cbus_subscriber sub{};
	std::vector<std::string> seen;
	std::vector<uint32_t> removed;
};
// Receives the notification like a method call, with its type as the method name; the return value
// is the status given back to the notifier.
int log_notify(cbus_context *, cbus_object *obj, cbus_request_data *, const char *method, tlv_attr *msg)
{
	auto *l = reinterpret_cast<sub_log *>(obj);
	l->seen.push_back(std::string(method) + " " + to_json(msg));
	return 0;
}
void log_remove(cbus_context *, cbus_subscriber *s, uint32_t id)
{
	reinterpret_cast<sub_log *>(s)->removed.push_back(id);
}
} // namespace

// Follows one subscription through its life: none, active, notified, ended, and finally lost
// because the object itself goes away.
TEST_F(cbus_bus, subscribers_get_notifications_and_owner_sees_them)
{
	loop_guard loop;
	ctx_guard s{connect()}, c{connect()};
	cbus_add_evloop(s);
	sub_log log;
	log.sub.cb = log_notify;
	log.sub.remove_cb = log_remove;
	ASSERT_EQ(cbus_register_subscriber(s, &log.sub), 0);
	uint32_t test_id, extra_id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &test_id), 0);
	std::vector<std::string> r;
	EXPECT_EQ(call(c, "test", "subscribers", "{}", &r), 0);
	EXPECT_EQ(r.back(), R"({"active":false})");

	ASSERT_EQ(cbus_subscribe(s, &log.sub, test_id), 0);
	// The server learns of a new subscriber through a message of its own, which may come after
	// cbus_subscribe() has returned, so the state is polled. r is cleared each time because call()
	// appends to it.
	EXPECT_TRUE(eventually([&] {
		r.clear();
		return call(c, "test", "subscribers", "{}", &r) == 0 && r.back() == R"({"active":true})";
	}));
	EXPECT_EQ(call(c, "test", "notify", R"({"type":"ping"})"), 0);
	// The same delivery with "wait" set in the arguments; the subscriber must get both
	// notifications alike.
	EXPECT_EQ(call(c, "test", "notify", R"({"type":"pong","wait":true})"), 0);
	EXPECT_TRUE(run_until([&] { return log.seen.size() >= 2; }));
	EXPECT_EQ(log.seen, (std::vector<std::string>{R"(ping {"from":"server"})", R"(pong {"from":"server"})"}));

	ASSERT_EQ(cbus_unsubscribe(s, &log.sub, test_id), 0);
	EXPECT_TRUE(eventually([&] {
		r.clear();
		return call(c, "test", "subscribers", "{}", &r) == 0 && r.back() == R"({"active":false})";
	}));
	// Sent with no subscriber left. The check below that seen still holds two entries proves that
	// it was not delivered.
	EXPECT_EQ(call(c, "test", "notify", R"({"type":"after"})"), 0);

	// A subscribed object going away is reported to the subscriber.
	EXPECT_EQ(call(c, "test", "add_extra", "{}"), 0);
	ASSERT_EQ(cbus_lookup_id(c, "test.extra", &extra_id), 0);
	ASSERT_EQ(cbus_subscribe(s, &log.sub, extra_id), 0);
	EXPECT_EQ(call(c, "test", "remove_extra", "{}"), 0);
	// The removal is reported through the subscriber's own connection, so its loop has to run to
	// see it.
	EXPECT_TRUE(run_until([&] { return !log.removed.empty(); }));
	EXPECT_EQ(log.removed, std::vector<uint32_t>{extra_id});
	EXPECT_EQ(log.seen.size(), 2u);
	// The id belonged to the removed object and must not be usable any more.
	EXPECT_EQ(cbus_subscribe(s, &log.sub, extra_id), CBUS_STATUS_NOT_FOUND);
}

// Sends a descriptor with a call and receives another with its final status, then checks both by
// the text written into the pipes behind them.
TEST_F(cbus_bus, descriptors_travel_with_call_and_status)
{
	ctx_guard c{connect()};
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	cbus_request req;
	// p[1] belongs to the library from here on, so the test closes only the read end.
	ASSERT_EQ(cbus_invoke_async_fd(c, id, "fd", nullptr, &req, p[1]), 0);
	int got = -1;
	// Set after the call was sent but before anything waits for the answer, so the callback finds
	// its target.
	req.priv = &got;
	req.fd_cb = [](cbus_request *r, int fd) { *static_cast<int *>(r->priv) = fd; };
	EXPECT_EQ(cbus_complete_request(c, &req, 2000), 0);
	char buf[64] = {};
	// The library closed our copy of the write end once sent; the callee closed its own.
	EXPECT_EQ(read(p[0], buf, sizeof(buf) - 1), 6);
	EXPECT_STREQ(buf, "fd ok\n");
	close(p[0]);
	ASSERT_GE(got, 0);
	std::memset(buf, 0, sizeof(buf));
	// The descriptor handed to fd_cb belongs to the receiver, which is why the test closes got
	// itself.
	EXPECT_EQ(read(got, buf, sizeof(buf) - 1), 9);
	EXPECT_STREQ(buf, "reply fd\n");
	close(got);
	// Without a descriptor the method refuses.
	EXPECT_EQ(call(c, "test", "fd", "{}"), CBUS_STATUS_INVALID_ARGUMENT);
}

TEST_F(cbus_bus, descriptors_stay_with_their_message_among_others)
{
	// Calls with and without descriptors sent back to back, so that they
	// share reads and writes on the way; each descriptor must reach the call
	// it was sent with.
	ctx_guard c{connect()};
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	constexpr int rounds = 30;
	struct slot {
		cbus_request req;
		int pipe_r = -1;
		int reply_fd = -1;
		bool with_fd;
	};
	// Sized once and never grown: requests in flight and their priv pointers refer to the
	// elements, and a reallocation would move them.
	std::vector<slot> slots(rounds * 3);
	for (int i = 0; i < rounds * 3; i++) {
		slot &s = slots[static_cast<std::size_t>(i)];
		// Every third call carries a descriptor (1, 4, 7 and so on), so each one has calls without
		// a descriptor on both sides: 30 among 90.
		s.with_fd = i % 3 == 1;
		int fd = -1;
		if (s.with_fd) {
			int p[2];
			ASSERT_EQ(pipe(p), 0);
			s.pipe_r = p[0];
			fd = p[1];
		}
		ASSERT_EQ(cbus_invoke_async_fd(c, id, s.with_fd ? "fd" : "echo", nullptr, &s.req, fd), 0);
		s.req.priv = &s;
		s.req.fd_cb = [](cbus_request *r, int got) { static_cast<slot *>(r->priv)->reply_fd = got; };
	}
	for (auto &s : slots) {
		ASSERT_EQ(cbus_complete_request(c, &s.req, 3000), 0);
		if (!s.with_fd) {
			// A descriptor that slipped to a neighbouring message would show up here, on a call
			// that sent and expected none.
			EXPECT_EQ(s.reply_fd, -1);
			continue;
		}
		char buf[16] = {};
		// Reading the text from this slot's own pipe proves that the callee got this very
		// descriptor and not that of another call.
		EXPECT_EQ(read(s.pipe_r, buf, sizeof(buf) - 1), 6);
		EXPECT_STREQ(buf, "fd ok\n");
		EXPECT_GE(s.reply_fd, 0);
		close(s.pipe_r);
		if (s.reply_fd >= 0)
			close(s.reply_fd);
	}
}

// Lets the server exit in the middle of a call, five times, and compares the daemon's open
// descriptors each time so that even a leak of one per round shows.
TEST_F(cbus_bus, callee_dying_mid_call_answers_no_response_and_leaks_nothing)
{
	ctx_guard c{connect()};
	// Counted with the server connected, hence one less is expected below while it is gone.
	int base_fds = count_fds(daemon.pid());
	for (int round = 0; round < 5; round++) {
		EXPECT_EQ(call(c, "test", "die", "{}"), CBUS_STATUS_NO_DATA) << round;
		// Only reaps the process, which ends by itself. It also clears the stored pid, so starting
		// the next server does not signal an old one.
		server.wait();
		// Its objects went with it; the daemon still serves everybody else.
		EXPECT_TRUE(eventually([&] { return objects(c).empty(); })) << round;
		EXPECT_TRUE(eventually([&] { return count_fds(daemon.pid()) == base_fds - 1; })) << round;
		// Returns once the server has printed "ready", so the call below can rely on its objects.
		start_server();
		EXPECT_EQ(call(c, "test", "echo", "{}"), 0) << round;
	}
	EXPECT_EQ(objects(c), (std::vector<std::string>{"system", "test"}));
	EXPECT_EQ(count_fds(daemon.pid()), base_fds);
}

// The caller runs in a forked child that disappears with a subscription and an unanswered call;
// the daemon and the server must drop both without harm to others.
TEST_F(cbus_bus, caller_dying_mid_call_disturbs_nobody)
{
	ctx_guard c{connect()};
	int base_fds = count_fds(daemon.pid());
	pid_t pid = fork();
	if (pid == 0) {
		cbus_context *k = cbus_connect(sock.c_str());
		uint32_t id;
		cbus_request req;
		// A subscription and a call in flight, then gone.
		cbus_subscriber sub{};
		if (!k || cbus_lookup_id(k, "test", &id) || cbus_register_subscriber(k, &sub) ||
		    cbus_subscribe(k, &sub, id) || cbus_invoke_async(k, id, "defer", msg(R"({"ms":50})").root(), &req))
			_exit(1);
		// _exit() skips destructors, so the child neither frees the parent's context nor runs the
		// fixture's cleanup. The kernel closes its connection without any goodbye to the daemon.
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	std::vector<std::string> r;
	// The dead subscriber no longer counts, and the late answer went nowhere.
	EXPECT_TRUE(eventually([&] {
		r.clear();
		return call(c, "test", "subscribers", "{}", &r) == 0 && r.back() == R"({"active":false})";
	}));
	// The deferred answer is due after 50 ms, so at 80 ms it has been sent to a caller that no
	// longer exists.
	std::this_thread::sleep_for(milliseconds(80));
	EXPECT_EQ(call(c, "test", "echo", "{}"), 0);
	EXPECT_EQ(count_fds(daemon.pid()), base_fds);
}

// Stops the daemon while a call is waiting. The request must complete with an error and
// connection_lost must be called, instead of the caller waiting for ever.
TEST_F(cbus_bus, daemon_going_away_fails_calls_in_flight)
{
	loop_guard loop;
	ctx_guard c{connect()};
	cbus_add_evloop(c);
	bool lost = false;
	// connection_lost is a plain function pointer, so the lambda cannot capture; it reaches the
	// local flag through this static pointer.
	static bool *lost_flag;
	lost_flag = &lost;
	c.c->connection_lost = [](cbus_context *) { *lost_flag = true; };
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	cbus_request req;
	async_record rec;
	ASSERT_EQ(cbus_invoke_async(c, id, "hang", nullptr, &req), 0);
	req.complete_cb = async_done;
	req.priv = &rec;
	cbus_complete_request_async(c, &req);
	daemon.stop();
	EXPECT_TRUE(run_until([&] { return rec.completed > 0 && lost; }));
	EXPECT_EQ(rec.status, CBUS_STATUS_CONNECTION_FAILED);
	// A new call on the dead connection must fail in the same way, not run into its timeout.
	EXPECT_EQ(cbus_invoke(c, id, "echo", nullptr, nullptr, nullptr, 100), CBUS_STATUS_CONNECTION_FAILED);
}

// A child process becomes "nobody", tries everything in the table and sends the statuses back
// through a pipe, because expectations that fail in a forked child would not reach the test's
// result. "nosuchmethod" must be refused as not permitted, so that a peer without a grant does not
// learn which methods exist.
TEST_F(cbus_bus, unprivileged_peers_get_what_the_access_files_grant)
{
	struct tcase {
		const char *object;
		const char *method;
		int status;
	} cases[] = {
		{"system", "board", 0}, // shipped web runtime file
		{"system", "info", 0},
		{"system", "reboot", CBUS_STATUS_PERMISSION_DENIED},
		{"test", "whoami", 0},      // test file, exact method
		{"test", "subscribers", 0}, // test file, method prefix
		{"test", "hello", CBUS_STATUS_PERMISSION_DENIED},
		{"test", "nosuchmethod", CBUS_STATUS_PERMISSION_DENIED},
	};
	constexpr int n = sizeof(cases) / sizeof(cases[0]);
	passwd *pw = getpwnam("nobody");
	ASSERT_NE(pw, nullptr);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		// The order matters: supplementary groups and gid can only be changed while the process is
		// still root, so setuid() comes last. The exit codes 2, 3 and 4 tell which step failed.
		if (setgroups(0, nullptr) || setgid(pw->pw_gid) || setuid(pw->pw_uid))
			_exit(2);
		cbus_context *k = cbus_connect(sock.c_str());
		if (!k)
			_exit(3);
		// One status per row, then three more for the two named objects and the subscriber: 10 in
		// all with the 7 rows above.
		int results[n + 3];
		std::string who;
		for (int i = 0; i < n; i++) {
			uint32_t id;
			results[i] = cbus_lookup_id(k, cases[i].object, &id);
			if (!results[i])
				results[i] = cbus_invoke(k, id, cases[i].method, nullptr, nullptr, nullptr, 2000);
		}
		cbus_object obj{};
		obj.name = "foreign";
		// The test file lets this user publish "nobody.*" only, so "foreign" is refused and
		// "nobody.mine" accepted.
		results[n] = cbus_add_object(k, &obj);
		obj.name = "nobody.mine";
		results[n + 1] = cbus_add_object(k, &obj);
		// Anonymous objects (subscribers, listeners) need no grant.
		cbus_subscriber sub{};
		results[n + 2] = cbus_register_subscriber(k, &sub);
		if (write(p[1], results, sizeof(results)) != static_cast<ssize_t>(sizeof(results)))
			_exit(4);
		_exit(0);
	}
	// With the parent's copy of the write end closed, read() returns 0 if the child dies early
	// instead of blocking for ever.
	close(p[1]);
	int results[n + 3] = {};
	ssize_t got = read(p[0], results, sizeof(results));
	close(p[0]);
	int status;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	ASSERT_EQ(WEXITSTATUS(status), 0);
	ASSERT_EQ(got, static_cast<ssize_t>(sizeof(results)));
	for (int i = 0; i < n; i++)
		EXPECT_EQ(results[i], cases[i].status) << cases[i].object << "." << cases[i].method;
	EXPECT_EQ(results[n], CBUS_STATUS_PERMISSION_DENIED);
	EXPECT_EQ(results[n + 1], 0);
	EXPECT_EQ(results[n + 2], 0);
}

// The caller states no identity in its arguments, so what the server reports must come from the
// daemon. The expected names require the test to run as root.
TEST_F(cbus_bus, callee_learns_the_callers_identity)
{
	ctx_guard c{connect()};
	std::vector<std::string> r;
	EXPECT_EQ(call(c, "test", "whoami", "{}", &r), 0);
	EXPECT_EQ(r, std::vector<std::string>{R"({"user":"root","group":"root"})"});
}

// Each row breaks one rule of the framing, and the daemon must close that connection while another
// peer keeps working. The fourth argument of message() replaces the root header: 0x01000004 is id
// 1 with length 4, and 2 is shorter than the 4-byte header itself. The overrunning attribute
// announces 64 bytes where only its own 4 are present.
TEST_F(cbus_bus, garbage_and_oversized_messages_drop_only_that_peer)
{
	std::vector<uint8_t> str_x = {'x', 0};
	struct tcase {
		const char *what;
		std::vector<uint8_t> bytes;
	} cases[] = {
		{"version 1", message(1, CBUS_MSG_PING, {})},
		{"type 12", message(0, 12, {})},
		{"root with an id", message(0, CBUS_MSG_PING, {}, 0x01000004)},
		{"extended root", message(0, CBUS_MSG_PING, {}, 0x80000004)},
		{"root shorter than its header", message(0, CBUS_MSG_PING, {}, 2)},
		{"over 1 MiB announced", message(0, CBUS_MSG_PING, {}, 2 * 1024 * 1024)},
		{"unknown attribute 14", message(0, CBUS_MSG_LOOKUP, attr(14, {0, 0, 0, 0}))},
		{"attribute 0", message(0, CBUS_MSG_LOOKUP, attr(0, {}))},
		{"short OBJID", message(0, CBUS_MSG_INVOKE, attr(CBUS_ATTR_OBJID, {1, 2}))},
		{"unterminated path", message(0, CBUS_MSG_LOOKUP, attr(CBUS_ATTR_OBJPATH, {'a', 'b'}))},
		{"repeated attribute",
		 message(0, CBUS_MSG_LOOKUP, cat({attr(CBUS_ATTR_OBJPATH, str_x), attr(CBUS_ATTR_OBJPATH, str_x)}))},
		{"attribute overrunning the message", message(0, CBUS_MSG_LOOKUP, be32((2u << 24) | 64))},
		{"DATA that is not fields",
		 message(0, CBUS_MSG_INVOKE, attr(CBUS_ATTR_DATA, {1, 2, 3, 4, 5, 6, 7, 8}))},
		{"forged USER", message(0, CBUS_MSG_LOOKUP, attr(CBUS_ATTR_USER, str_x))},
		{"random bytes", std::vector<uint8_t>(64, 0xa5)},
	};
	ctx_guard good{connect()};
	int base_fds = count_fds(daemon.pid());
	for (auto &t : cases) {
		// A new connection for each row, because the previous one has been closed; the destructor
		// closes this side at the end of the round.
		raw_peer bad(sock);
		ASSERT_GE(bad.fd, 0);
		ASSERT_EQ(write(bad.fd, t.bytes.data(), t.bytes.size()), static_cast<ssize_t>(t.bytes.size()));
		EXPECT_TRUE(bad.closed_by_daemon()) << t.what;
		EXPECT_EQ(call(good, "test", "echo", "{}"), 0) << t.what;
	}
	EXPECT_TRUE(eventually([&] { return count_fds(daemon.pid()) == base_fds; }));

	// A well-formed message that is simply unexpected keeps the peer.
	raw_peer fine(sock);
	auto ping = message(0, CBUS_MSG_PING, {});
	ASSERT_EQ(write(fine.fd, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
	// closed_by_daemon() reads past the greeting and any answer, then takes 200 ms of silence on
	// an open connection as a no.
	EXPECT_FALSE(fine.closed_by_daemon(200));
}

TEST_F(cbus_bus, a_burst_of_requests_is_answered_in_full)
{
	// More requests in one write than the daemon serves per turn: the rest
	// must not wait for traffic that never comes.
	raw_peer p(sock);
	ASSERT_GE(p.fd, 0);
	// 300 pings of 12 bytes make 3600 bytes, which fits into one 4096-byte read. Requests left
	// over after a turn then sit in the daemon's buffer, where polling the socket cannot show
	// them.
	constexpr int count = 300;
	std::vector<uint8_t> burst;
	for (int i = 0; i < count; i++) {
		auto m = message(0, CBUS_MSG_PING, {});
		burst.insert(burst.end(), m.begin(), m.end());
	}
	ASSERT_EQ(write(p.fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
	// The greeting (12 bytes), then one 20-byte STATUS per ping.
	std::size_t want = 12 + count * 20, got = 0;
	char buf[4096];
	while (got < want) {
		pollfd pf{p.fd, POLLIN, 0};
		// Two seconds of silence end the loop, and the comparison below then shows how many bytes
		// are missing.
		if (poll(&pf, 1, 2000) <= 0)
			break;
		ssize_t n = read(p.fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	EXPECT_EQ(got, want);
}

TEST_F(cbus_bus, library_refuses_messages_over_the_limit)
{
	ctx_guard c{connect()};
	tlv_buf b{};
	tlv_buf_init(&b, 0);
	// The text alone is as long as a whole message may be, so the headers and the field name push
	// it over the limit.
	std::string big(CBUS_MAX_MSGLEN, 'x');
	ASSERT_EQ(tlvmsg_add_string(&b, "big", big.c_str()), 0);
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	EXPECT_EQ(cbus_invoke(c, id, "echo", tlv_buf_root(&b), nullptr, nullptr, 1000), CBUS_STATUS_INVALID_ARGUMENT);
	tlv_buf_free(&b);
	// Just under the limit goes through, reply and all.
	tlv_buf_init(&b, 0);
	// Leaves 4096 bytes for the headers and the other attributes, in the call as well as in the
	// reply.
	big.resize(CBUS_MAX_MSGLEN - 4096);
	ASSERT_EQ(tlvmsg_add_string(&b, "big", big.c_str()), 0);
	std::vector<std::string> r;
	EXPECT_EQ(cbus_invoke(c, id, "echo", tlv_buf_root(&b), collect_cb, &r, 5000), 0);
	ASSERT_EQ(r.size(), 1u);
	// The JSON around the text, {"big":""}, has 10 characters.
	EXPECT_EQ(r[0].size(), big.size() + 10);
	tlv_buf_free(&b);
}

// One peer stops reading while large events are sent to it. The daemon must give up on that peer
// alone, and neither the sender nor a bystander may notice.
TEST_F(cbus_bus, a_peer_that_never_reads_is_dropped_once_its_queue_is_full)
{
	ctx_guard good{connect()}, sender{connect()};
	// Counted before the stuck listener connects, so a return to this number means that exactly
	// its connection is gone.
	int base_fds = count_fds(daemon.pid());
	// The stuck listener registers and then never reads again.
	ctx_guard stuck{connect()};
	event_log l;
	l.ev.cb = log_event;
	ASSERT_EQ(cbus_register_event_handler(stuck, &l.ev, "flood.*"), 0);
	ASSERT_EQ(count_fds(daemon.pid()), base_fds + 1);

	std::string big = R"({"pad":")" + std::string(512 * 1024, 'x') + R"("})";
	msg m(big.c_str());
	// 48 events of half a MiB each: well past the daemon's queue limit.
	for (int i = 0; i < 48; i++)
		ASSERT_EQ(cbus_send_event(sender, "flood.big", m.root()), 0) << i;
	EXPECT_TRUE(eventually([&] { return count_fds(daemon.pid()) == base_fds; }));
	EXPECT_EQ(call(good, "test", "echo", "{}"), 0);
}

namespace {

struct reconnect_log {
	int lost = 0;
	int back = 0;
};
// The connection callbacks get only the context and cannot capture, so the running test publishes
// its record here.
reconnect_log *rlog;

// Sends its arguments back as the reply; the return value becomes the status of the call.
int mine_echo(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	cbus_send_reply(ctx, req, msg);
	return CBUS_STATUS_OK;
}
const cbus_method mine_methods[] = {CBUS_METHOD_NOARG("echo", mine_echo)};
cbus_object_type mine_type = CBUS_OBJECT_TYPE("mine", mine_methods);

// The subscriber must stay the first member, as both callbacks cast its address back to this
// record.
struct notes {
	cbus_subscriber sub{};
	std::vector<std::string> got;
	std::vector<uint32_t> removed;
};
int note_cb(cbus_context *, cbus_object *obj, cbus_request_data *, const char *type, tlv_attr *)
{
	// The callback gets the object embedded in the subscriber, so container_of steps out to the
	// subscriber first and the cast then reaches the record.
	reinterpret_cast<notes *>(container_of(obj, cbus_subscriber, obj))->got.push_back(type);
	return 0;
}
void note_removed(cbus_context *, cbus_subscriber *s, uint32_t id)
{
	reinterpret_cast<notes *>(s)->removed.push_back(id);
}

struct sender_log {
	cbus_event_handler ev{};
	std::vector<std::string> seen; // "type user"
};
// Notes the user along with the type, or "-" when the event names no sender.
void log_sender(cbus_context *, cbus_event_handler *ev, const char *type, tlv_attr *)
{
	auto *l = reinterpret_cast<sender_log *>(ev);
	l->seen.push_back(std::string(type) + " " + (ev->user ? ev->user : "-"));
}

} // namespace

// The daemon is killed and started again: a context with automatic
// reconnection publishes its objects again (also one added while the bus was
// away), listens with its patterns and is subscribed again, without the
// program doing anything but answering calls.
TEST_F(cbus_bus, auto_reconnect_replays_objects_handlers_and_subscriptions)
{
	loop_guard loop;
	reconnect_log log;
	rlog = &log;
	ctx_guard pub{connect()}, a{connect()};
	for (cbus_context *c : {pub.c, a.c}) {
		cbus_add_evloop(c);
		c->connection_lost = [](cbus_context *) { rlog->lost++; };
	}
	a.c->reconnected = [](cbus_context *) { rlog->back++; };
	// The publisher comes back first, so that the subscriber finds it.
	cbus_auto_reconnect(pub, 20);
	cbus_auto_reconnect(a, 300);
	cbus_object published{};
	published.name = "pub";
	published.type = &mine_type;
	ASSERT_EQ(cbus_add_object(pub, &published), 0);

	cbus_object mine{};
	mine.name = "mine";
	mine.type = &mine_type;
	ASSERT_EQ(cbus_add_object(a, &mine), 0);
	sender_log events;
	events.ev.cb = log_sender;
	ASSERT_EQ(cbus_register_event_handler(a, &events.ev, "demo.*"), 0);
	notes n;
	n.sub.cb = note_cb;
	n.sub.remove_cb = note_removed;
	ASSERT_EQ(cbus_register_subscriber(a, &n.sub), 0);
	uint32_t pub_id;
	ASSERT_EQ(cbus_lookup_id(a, "pub", &pub_id), 0);
	ASSERT_EQ(cbus_subscribe(a, &n.sub, pub_id), 0);

	// SIGKILL leaves the daemon no chance to say goodbye. wait() then reaps it and clears the pid,
	// so start_daemon() can assign a new child without signalling the old one.
	kill(daemon.pid(), SIGKILL);
	daemon.wait();
	// Both contexts must have noticed the loss before the next steps, or the new object would be
	// sent down the old connection.
	ASSERT_TRUE(run_until([&] { return log.lost == 2; }));
	// Added while the bus is away: recorded, published on the way back.
	cbus_object late{};
	late.name = "late";
	late.type = &mine_type;
	EXPECT_EQ(cbus_add_object(a, &late), 0);
	// An id of 0 marks an object that is recorded but not published yet; the id arrives with the
	// reconnection.
	EXPECT_EQ(late.id, 0u);
	uint32_t id;
	EXPECT_EQ(cbus_lookup_id(a, "mine", &id), CBUS_STATUS_CONNECTION_FAILED);

	start_daemon();
	// Only the context a reports its return. Its ids are checked right after, so the replay has to
	// be finished when the callback runs.
	ASSERT_TRUE(run_until([&] { return log.back == 1; }));
	EXPECT_NE(mine.id, 0u);
	EXPECT_NE(late.id, 0u);
	// Losing the bus must not look to the subscriber like the removal of the object it watches.
	EXPECT_TRUE(n.removed.empty());

	// Another peer sees them and reaches them.
	ctx_guard other{connect()};
	cbus_add_evloop(other);
	auto names = objects(other);
	for (const char *want : {"mine", "late", "pub"})
		EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
	// Asked for again, since the restarted daemon hands out ids of its own and the old one need
	// not hold.
	ASSERT_EQ(cbus_lookup_id(other, "pub", &pub_id), 0);
	EXPECT_EQ(cbus_send_event(other, "demo.back", nullptr), 0);
	EXPECT_EQ(cbus_notify(pub, &published, "after", nullptr, -1), 0);
	EXPECT_TRUE(run_until([&] { return !events.seen.empty() && !n.got.empty(); }));
	EXPECT_EQ(events.seen, std::vector<std::string>{"demo.back root"});
	EXPECT_EQ(n.got, std::vector<std::string>{"after"});
	// Calls reach the replayed object (this process's loop answers them).
	std::vector<std::string> r;
	cbus_request req;
	ASSERT_EQ(cbus_lookup_id(other, "mine", &id), 0);
	// The callee lives in this same process and answers from the loop, so a synchronous call would
	// wait for an answer that cannot be produced. The test sends the request and lets the loop run
	// until the status is there.
	ASSERT_EQ(cbus_invoke_async(other, id, "echo", nullptr, &req), 0);
	req.data_cb = collect_cb;
	req.priv = &r;
	EXPECT_TRUE(run_until([&] { return req.status_msg; }));
	EXPECT_EQ(req.status_code, 0);
	// log is a local of this test, so the global must not keep pointing at it.
	rlog = nullptr;
}

// Listeners learn who sent an event; sending needs a grant unless root.
TEST_F(cbus_bus, events_carry_their_sender_and_need_a_grant)
{
	loop_guard loop;
	ctx_guard l{connect()}, root_sender{connect()};
	cbus_add_evloop(l);
	sender_log events;
	events.ev.cb = log_sender;
	ASSERT_EQ(cbus_register_event_handler(l, &events.ev, "*"), 0);
	ASSERT_EQ(cbus_send_event(root_sender, "interface.up", nullptr), 0);
	// Runs in a forked child as "nobody" and reports through its exit status: 10 for no
	// connection, 1 for a wrong status, 0 when "interface.up" was denied and "nobody.ping"
	// allowed.
	pid_t pid = as_nobody([&] {
		cbus_context *k = cbus_connect(sock.c_str());
		if (!k)
			return 10;
		int denied = cbus_send_event(k, "interface.up", nullptr);
		int granted = cbus_send_event(k, "nobody.ping", nullptr);
		cbus_free(k);
		return denied == CBUS_STATUS_PERMISSION_DENIED && granted == 0 ? 0 : 1;
	});
	EXPECT_EQ(child_status(pid), 0);
	EXPECT_TRUE(run_until([&] { return events.seen.size() >= 2; }));
	// Leaves time for the denied event to turn up if it was passed on after all; it would then
	// appear as a second "interface.up".
	evloop_run_timeout(100);
	std::vector<std::string> want = {"interface.up root", "nobody.ping nobody"};
	// The daemon's own announcements (objects of the nobody peer) carry no sender.
	std::erase_if(events.seen, [](const std::string &s) { return s.starts_with("cbus."); });
	EXPECT_EQ(events.seen, want);
}
