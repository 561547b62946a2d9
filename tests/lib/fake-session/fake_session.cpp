// fake-session: a stand-in for the RPC daemon's `session` object, for tests
// of programs that ask it for access rights, and an object `gwtest` to call.
//
//   fake-session [-s SOCKET] -f SESSIONS.json
//
// SESSIONS.json: {"<session id>": {"<scope>": {"<object pattern>":
// ["<function pattern>", ...]}}}; patterns are shell wildcards (fnmatch).
// `session` `access` {cbus_rpc_session, scope (default "cbus"), object,
// function} answers {"access": bool}, or 4 (not found) for a session the file
// does not hold. `gwtest` methods: `echo` (replies with its whole argument
// table), `status` {code} (answers that status, no data), `types` (a policy
// of every field type, for signature listings), `sleep` {ms} (answers after
// that long). Prints "ready" once both objects exist.
#include <fnmatch.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <cbus/cbus.h>
#include <json-c/json.h>
#include <libvane/evloop.h>
#include <libvane/tlvmsg.h>
#include <libvane/tlvmsg_json.h>

namespace {

cbus_context *ctx;
json_object *sessions;
tlv_buf b;

enum { A_SID, A_SCOPE, A_OBJECT, A_FUNCTION, A_MAX };
const tlvmsg_policy access_policy[A_MAX] = {
	{"cbus_rpc_session", TLVMSG_TYPE_STRING},
	{"scope", TLVMSG_TYPE_STRING},
	{"object", TLVMSG_TYPE_STRING},
	{"function", TLVMSG_TYPE_STRING},
};

bool granted(json_object *scope, const char *object, const char *function)
{
	bool ok = false;
	json_object_object_foreach(scope, pattern, fns)
	{
		if (fnmatch(pattern, object, 0) != 0 || !json_object_is_type(fns, json_type_array))
			continue;
		for (size_t i = 0; i < json_object_array_length(fns); ++i)
			if (fnmatch(json_object_get_string(json_object_array_get_idx(fns, i)), function, 0) == 0)
				ok = true;
	}
	return ok;
}

int do_access(cbus_context *c, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[A_MAX];
	tlvmsg_parse(access_policy, A_MAX, tb, tlv_data(msg), tlv_len(msg));
	if (!tb[A_SID])
		return CBUS_STATUS_INVALID_ARGUMENT;
	json_object *s;
	if (!json_object_object_get_ex(sessions, tlvmsg_get_string(tb[A_SID]), &s))
		return CBUS_STATUS_NOT_FOUND;
	tlv_buf_init(&b, 0);
	if (!tb[A_OBJECT] || !tb[A_FUNCTION]) {
		tlvmsg_add_object(&b, s);
	} else {
		const char *scope = tb[A_SCOPE] ? tlvmsg_get_string(tb[A_SCOPE]) : "cbus";
		json_object *sc;
		bool ok = json_object_object_get_ex(s, scope, &sc) &&
			  granted(sc, tlvmsg_get_string(tb[A_OBJECT]), tlvmsg_get_string(tb[A_FUNCTION]));
		tlvmsg_add_bool(&b, "access", ok);
	}
	cbus_send_reply(c, req, tlv_buf_root(&b));
	return 0;
}

int do_echo(cbus_context *c, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_buf_init(&b, 0);
	tlv_attr *a;
	size_t rem;
	tlv_for_each_attr(a, msg, rem) tlv_put_raw(&b, a);
	cbus_send_reply(c, req, tlv_buf_root(&b));
	return 0;
}

const tlvmsg_policy status_policy[] = {{"code", TLVMSG_TYPE_INT32}};

int do_status(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	tlvmsg_parse(status_policy, 1, tb, tlv_data(msg), tlv_len(msg));
	return tb[0] ? int(tlvmsg_get_u32(tb[0])) : 0;
}

const tlvmsg_policy types_policy[] = {
	{"a", TLVMSG_TYPE_ARRAY}, {"o", TLVMSG_TYPE_TABLE},  {"s", TLVMSG_TYPE_STRING}, {"n", TLVMSG_TYPE_INT32},
	{"b", TLVMSG_TYPE_BOOL},  {"d", TLVMSG_TYPE_DOUBLE}, {"l", TLVMSG_TYPE_INT64},
};

int do_types(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *)
{
	return 0;
}

struct sleeper {
	evloop_timeout t;
	cbus_request_data req;
};

const tlvmsg_policy sleep_policy[] = {{"ms", TLVMSG_TYPE_INT32}};

int do_sleep(cbus_context *c, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	tlvmsg_parse(sleep_policy, 1, tb, tlv_data(msg), tlv_len(msg));
	auto *s = new sleeper{};
	cbus_defer_request(c, req, &s->req);
	s->t.cb = [](evloop_timeout *t) {
		auto *sl = container_of(t, sleeper, t);
		cbus_complete_deferred_request(ctx, &sl->req, 0);
		delete sl;
	};
	evloop_timeout_set(&s->t, tb[0] ? int(tlvmsg_get_u32(tb[0])) : 1000);
	return 0;
}

const cbus_method session_methods[] = {CBUS_METHOD("access", do_access, access_policy)};
cbus_object_type session_type = CBUS_OBJECT_TYPE("session", session_methods);
cbus_object session_obj = {
	"session", 0, &session_type, nullptr, false, session_methods, int(std::size(session_methods))};

const cbus_method test_methods[] = {
	CBUS_METHOD_NOARG("echo", do_echo),
	CBUS_METHOD("status", do_status, status_policy),
	CBUS_METHOD("types", do_types, types_policy),
	CBUS_METHOD("sleep", do_sleep, sleep_policy),
};
cbus_object_type test_type = CBUS_OBJECT_TYPE("gwtest", test_methods);
cbus_object test_obj = {"gwtest", 0, &test_type, nullptr, false, test_methods, int(std::size(test_methods))};

} // namespace

int main(int argc, char **argv)
{
	const char *sock = nullptr, *file = nullptr;
	int ch;
	while ((ch = getopt(argc, argv, "s:f:")) != -1) {
		if (ch == 's')
			sock = optarg;
		else if (ch == 'f')
			file = optarg;
		else
			return 2;
	}
	if (!file) {
		std::fprintf(stderr, "usage: %s [-s SOCKET] -f SESSIONS.json\n", argv[0]);
		return 2;
	}
	std::ifstream in(file);
	std::stringstream ss;
	ss << in.rdbuf();
	sessions = json_tokener_parse(ss.str().c_str());
	if (!sessions || !json_object_is_type(sessions, json_type_object)) {
		std::fprintf(stderr, "fake-session: %s is not a JSON object\n", file);
		return 1;
	}
	evloop_init();
	ctx = cbus_connect(sock);
	if (!ctx) {
		std::perror("fake-session: cbus_connect");
		return 1;
	}
	cbus_add_evloop(ctx);
	if (cbus_add_object(ctx, &session_obj) || cbus_add_object(ctx, &test_obj)) {
		std::fprintf(stderr, "fake-session: cannot publish the objects\n");
		return 1;
	}
	std::printf("ready\n");
	std::fflush(stdout);
	evloop_run();
	cbus_free(ctx);
	evloop_done();
	return 0;
}
