// A bus peer for the tests: publishes `test` and `system` with methods that
// exercise replies, deferral, failures, descriptors, notifications, events
// and dying in the middle of a call.
//   cbus_test_server -s <socket>     prints "ready" once its objects exist
#include <cbus/cbus.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <unistd.h>

#include <libvane/evloop.h>
#include <libvane/tlvmsg.h>

namespace {

// Connects to the bus, publishes two objects and answers calls from the event loop until that loop
// ends. The method tables map call names to handlers, which usually rebuild the shared buffer b,
// send it as a reply and return a status. A handler that answers later parks the request in a list
// and returns, and a timer callback may finish it. The handlers use the global ctx, not their own
// context argument, so main must set it before it publishes anything.
cbus_context *ctx;
tlv_buf b;

// Pairs a request with its own timer. The timer's address is what identifies the entry in
// deferred_done, so an entry must not move while its timer is pending.
struct deferred {
	cbus_request_data req;
	evloop_timeout timer;
};
// A list, not a vector: growing a vector would move the timers whose addresses were given to the
// event loop.
std::list<deferred> waiting;
// Filled by hang and never emptied, so these requests stay open while the process lives.
std::list<cbus_request_data> hanging;

// Sends whatever b holds, so the handler must have initialised it and added its last field. The
// send result is ignored and the status is OK either way.
int reply_with(cbus_request_data *req)
{
	cbus_send_reply(ctx, req, tlv_buf_root(&b));
	return CBUS_STATUS_OK;
}

int echo(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_buf_init(&b, 0);
	tlv_attr *pos;
	size_t rem;
	// Copies the attributes raw, so fields need no policy and come back under the names and types
	// they arrived with.
	tlv_for_each_attr(pos, msg, rem) tlv_put_raw(&b, pos);
	return reply_with(req);
}

enum { HELLO_NAME, HELLO_COUNT };
const tlvmsg_policy hello_policy[] = {{"name", TLVMSG_TYPE_STRING}, {"count", TLVMSG_TYPE_INT32}};

int hello(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	// The parse result is not used. A null slot in tb stands for an absent field, which makes name
	// required and count optional.
	tlvmsg_parse(hello_policy, 2, tb, tlv_data(msg), tlv_len(msg));
	if (!tb[HELLO_NAME])
		return CBUS_STATUS_INVALID_ARGUMENT;
	tlv_buf_init(&b, 0);
	std::string text = std::string("Hello, ") + tlvmsg_get_string(tb[HELLO_NAME]) + "!";
	tlvmsg_add_string(&b, "message", text.c_str());
	if (tb[HELLO_COUNT])
		tlvmsg_add_u32(&b, "count", tlvmsg_get_u32(tb[HELLO_COUNT]));
	return reply_with(req);
}

const tlvmsg_policy ms_policy[] = {{"ms", TLVMSG_TYPE_INT32}};

void deferred_done(evloop_timeout *t)
{
	// The callback receives only the timer, so its address is the key to the request.
	for (auto it = waiting.begin(); it != waiting.end(); ++it) {
		if (&it->timer != t)
			continue;
		tlv_buf_init(&b, 0);
		tlvmsg_add_bool(&b, "deferred", true);
		// The data goes out before the call is completed. The erase comes last because it destroys
		// both the request and the timer t points to, and the return keeps the loop off the erased
		// iterator.
		cbus_send_reply(ctx, &it->req, tlv_buf_root(&b));
		cbus_complete_deferred_request(ctx, &it->req, CBUS_STATUS_OK);
		waiting.erase(it);
		return;
	}
}

int defer(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	tlvmsg_parse(ms_policy, 1, tb, tlv_data(msg), tlv_len(msg));
	// The entry is made first so that request and timer are set up in their final place. With ms =
	// 250 the timer is set to 250, without ms to 0.
	auto &d = waiting.emplace_back();
	cbus_defer_request(ctx, req, &d.req);
	d.timer.cb = deferred_done;
	evloop_timeout_set(&d.timer, tb[0] ? static_cast<int>(tlvmsg_get_u32(tb[0])) : 0);
	return CBUS_STATUS_OK;
}

int hang(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	// Deferred but never completed, so OK here does not finish the call; a caller can test its own
	// timeout with it.
	cbus_defer_request(ctx, req, &hanging.emplace_back());
	return CBUS_STATUS_OK;
}

int multi(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	for (unsigned i = 1; i <= 3; i++) {
		// Started afresh for each of the three replies, so they carry index 1, 2 and 3 alone and
		// do not pile up.
		tlv_buf_init(&b, 0);
		tlvmsg_add_u32(&b, "index", i);
		cbus_send_reply(ctx, req, tlv_buf_root(&b));
	}
	return CBUS_STATUS_OK;
}

const tlvmsg_policy code_policy[] = {{"code", TLVMSG_TYPE_INT32}};

int fail(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	tlvmsg_parse(code_policy, 1, tb, tlv_data(msg), tlv_len(msg));
	// The code becomes the method's status unchanged: 4 returns 4, and 0 counts as success.
	return tb[0] ? static_cast<int>(tlvmsg_get_u32(tb[0])) : CBUS_STATUS_UNKNOWN_ERROR;
}

int die(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *)
{
	// Ends the process at once, without destructors or cbus_free, so the caller loses its peer
	// while the call is open.
	_exit(3);
}

int fd_method(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	if (req->fd < 0)
		return CBUS_STATUS_INVALID_ARGUMENT;
	const char text[] = "fd ok\n";
	if (write(req->fd, text, sizeof(text) - 1) < 0)
		return CBUS_STATUS_UNKNOWN_ERROR;
	int p[2];
	if (pipe(p) < 0)
		return CBUS_STATUS_UNKNOWN_ERROR;
	const char back[] = "reply fd\n";
	if (write(p[1], back, sizeof(back) - 1) < 0)
		return CBUS_STATUS_UNKNOWN_ERROR;
	// The nine bytes fit in the pipe, so writing them before anyone reads does not block. With the
	// write end closed, the reader meets end of file after them.
	close(p[1]);
	cbus_request_set_fd(ctx, req, p[0]);
	return CBUS_STATUS_OK;
}

// Defined ahead of the handlers that refer to them; main fills them in before use.
cbus_object test_obj;
cbus_object extra_obj;

const tlvmsg_policy type_policy[] = {{"type", TLVMSG_TYPE_STRING}, {"wait", TLVMSG_TYPE_BOOL}};

int notify(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	tlvmsg_parse(type_policy, 2, tb, tlv_data(msg), tlv_len(msg));
	if (!tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	tlv_buf_init(&b, 0);
	tlvmsg_add_string(&b, "from", "server");
	// A true wait passes 1000 as the last argument, a false or absent one -1. The library's result
	// becomes the method's status.
	return cbus_notify(ctx, &test_obj, tlvmsg_get_string(tb[0]), tlv_buf_root(&b),
			   tb[1] && tlvmsg_get_bool(tb[1]) ? 1000 : -1);
}

int subscribers(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	tlv_buf_init(&b, 0);
	tlvmsg_add_bool(&b, "active", test_obj.has_subscribers);
	return reply_with(req);
}

const tlvmsg_policy id_policy[] = {{"id", TLVMSG_TYPE_STRING}};

int event(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	tlvmsg_parse(id_policy, 1, tb, tlv_data(msg), tlv_len(msg));
	if (!tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	tlv_buf_init(&b, 0);
	tlvmsg_add_string(&b, "from", "server");
	return cbus_send_event(ctx, tlvmsg_get_string(tb[0]), tlv_buf_root(&b));
}

int whoami(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	tlv_buf_init(&b, 0);
	// A missing name is sent as an empty string, so both fields are present in the reply.
	tlvmsg_add_string(&b, "user", req->user ? req->user : "");
	tlvmsg_add_string(&b, "group", req->group ? req->group : "");
	return reply_with(req);
}

int noop(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *)
{
	return CBUS_STATUS_OK;
}

const cbus_method extra_methods[] = {CBUS_METHOD_NOARG("noop", noop)};
cbus_object_type extra_type = CBUS_OBJECT_TYPE("test.extra", extra_methods);

int add_extra(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *)
{
	// main fills extra_obj but does not publish it, so it appears on the bus only through this
	// call.
	return cbus_add_object(ctx, &extra_obj);
}

int remove_extra(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *)
{
	return cbus_remove_object(ctx, &extra_obj);
}

// Each policy here is the array its handler parses with, and the handler indexes tb in the same
// order, so reordering a policy means changing its handler too.
const cbus_method test_methods[] = {
	CBUS_METHOD_NOARG("echo", echo),
	CBUS_METHOD("hello", hello, hello_policy),
	CBUS_METHOD("defer", defer, ms_policy),
	CBUS_METHOD_NOARG("hang", hang),
	CBUS_METHOD_NOARG("multi", multi),
	CBUS_METHOD("fail", fail, code_policy),
	CBUS_METHOD_NOARG("die", die),
	CBUS_METHOD_NOARG("fd", fd_method),
	CBUS_METHOD("notify", notify, type_policy),
	CBUS_METHOD_NOARG("subscribers", subscribers),
	CBUS_METHOD("event", event, id_policy),
	CBUS_METHOD_NOARG("whoami", whoami),
	CBUS_METHOD_NOARG("add_extra", add_extra),
	CBUS_METHOD_NOARG("remove_extra", remove_extra),
};
cbus_object_type test_type = CBUS_OBJECT_TYPE("test", test_methods);

int board(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	tlv_buf_init(&b, 0);
	tlvmsg_add_string(&b, "model", "Test Board");
	return reply_with(req);
}

// board and info share a handler, and reboot only returns OK.
const cbus_method system_methods[] = {
	CBUS_METHOD_NOARG("board", board),
	CBUS_METHOD_NOARG("info", board),
	CBUS_METHOD_NOARG("reboot", noop),
};
cbus_object_type system_type = CBUS_OBJECT_TYPE("system", system_methods);
cbus_object system_obj;

} // namespace

int main(int argc, char **argv)
{
	const char *sock = nullptr;
	int ch;
	while ((ch = getopt(argc, argv, "s:")) != -1)
		if (ch == 's')
			sock = optarg;
	evloop_init();
	ctx = cbus_connect(sock);
	if (!ctx) {
		std::perror("cbus_connect");
		return 1;
	}
	// Ending the loop lets main go on to free the context and exit when the bus goes away.
	ctx->connection_lost = [](cbus_context *) { evloop_end(); };
	cbus_add_evloop(ctx);
	test_obj.name = "test";
	test_obj.type = &test_type;
	test_obj.methods = test_methods;
	test_obj.n_methods = test_type.n_methods;
	extra_obj.name = "test.extra";
	extra_obj.type = &extra_type;
	extra_obj.methods = extra_methods;
	extra_obj.n_methods = extra_type.n_methods;
	system_obj.name = "system";
	system_obj.type = &system_type;
	system_obj.methods = system_methods;
	system_obj.n_methods = system_type.n_methods;
	if (cbus_add_object(ctx, &test_obj) || cbus_add_object(ctx, &system_obj)) {
		std::fprintf(stderr, "cannot publish objects\n");
		return 1;
	}
	// Printed after both objects exist. The flush matters because stdout is fully buffered on a
	// pipe, and a test waiting for this word would otherwise hang.
	std::printf("ready\n");
	std::fflush(stdout);
	evloop_run();
	cbus_free(ctx);
	tlv_buf_free(&b);
	return 0;
}
