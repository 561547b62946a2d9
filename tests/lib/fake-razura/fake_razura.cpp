// fake-razura: a stand-in for the network interface daemon's
// `network.interface` object, for tests of programs that follow it.
//
//   fake-razura [-s SOCKET] -f STATE.json
//
// STATE.json holds {"interface": [status tables...]} exactly as
// `network.interface dump` replies. The object answers `dump` {} with the
// file's content and `status` {"interface": name} with one table (4 when
// there is none). Whenever the file is replaced (checked every 100 ms; write
// a new file and rename it over the old one) the object sends one
// "interface.update" notification per listed interface, each with
// {"interface": name}; a member "notify" (array of names) in the file names
// the interfaces to notify instead. Prints "ready" on stdout once the object
// exists.
#include <sys/stat.h>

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
const char *state_path;
json_object *state;
struct stat last_st;
evloop_timeout poll_timer;
tlv_buf b;

json_object *interfaces()
{
	json_object *arr = nullptr;
	if (!state || !json_object_object_get_ex(state, "interface", &arr) ||
	    !json_object_is_type(arr, json_type_array))
		return nullptr;
	return arr;
}

bool load()
{
	std::ifstream in(state_path);
	if (!in)
		return false;
	std::stringstream ss;
	ss << in.rdbuf();
	json_object *obj = json_tokener_parse(ss.str().c_str());
	if (!obj || !json_object_is_type(obj, json_type_object)) {
		std::fprintf(stderr, "fake-razura: %s is not a JSON object\n", state_path);
		json_object_put(obj);
		return false;
	}
	json_object_put(state);
	state = obj;
	return true;
}

int do_dump(cbus_context *c, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	tlv_buf_init(&b, 0);
	json_object *arr = interfaces();
	if (arr)
		tlvmsg_add_json_element(&b, "interface", arr);
	else
		tlv_nest_end(&b, tlvmsg_open_array(&b, "interface"));
	cbus_send_reply(c, req, tlv_buf_root(&b));
	return 0;
}

const tlvmsg_policy status_policy[] = {{"interface", TLVMSG_TYPE_STRING}};

int do_status(cbus_context *c, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	tlvmsg_parse(status_policy, 1, tb, tlv_data(msg), tlv_len(msg));
	if (!tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	json_object *arr = interfaces();
	for (size_t i = 0; arr && i < json_object_array_length(arr); ++i) {
		json_object *e = json_object_array_get_idx(arr, i), *n;
		if (json_object_object_get_ex(e, "interface", &n) &&
		    !std::strcmp(json_object_get_string(n), tlvmsg_get_string(tb[0]))) {
			tlv_buf_init(&b, 0);
			tlvmsg_add_object(&b, e);
			cbus_send_reply(c, req, tlv_buf_root(&b));
			return 0;
		}
	}
	return CBUS_STATUS_NOT_FOUND;
}

const cbus_method methods[] = {
	CBUS_METHOD_NOARG("dump", do_dump),
	CBUS_METHOD("status", do_status, status_policy),
};
cbus_object_type obj_type = CBUS_OBJECT_TYPE("razura_iface", methods);
cbus_object obj = {"network.interface", 0, &obj_type, nullptr, false, methods, static_cast<int>(std::size(methods))};

void notify_all()
{
	json_object *arr = interfaces(), *only = nullptr;
	if (json_object_object_get_ex(state, "notify", &only) && json_object_is_type(only, json_type_array))
		arr = only;
	for (size_t i = 0; arr && i < json_object_array_length(arr); ++i) {
		json_object *n = json_object_array_get_idx(arr, i);
		if (arr != only && !json_object_object_get_ex(n, "interface", &n))
			continue;
		tlv_buf_init(&b, 0);
		tlvmsg_add_string(&b, "interface", json_object_get_string(n));
		cbus_notify(ctx, &obj, "interface.update", tlv_buf_root(&b), -1);
	}
}

void poll_file(evloop_timeout *t)
{
	struct stat st;
	if (stat(state_path, &st) == 0 &&
	    (st.st_ino != last_st.st_ino || st.st_mtim.tv_nsec != last_st.st_mtim.tv_nsec ||
	     st.st_mtim.tv_sec != last_st.st_mtim.tv_sec || st.st_size != last_st.st_size)) {
		last_st = st;
		if (load())
			notify_all();
	}
	evloop_timeout_set(t, 100);
}

} // namespace

int main(int argc, char **argv)
{
	const char *sock = nullptr;
	int ch;
	while ((ch = getopt(argc, argv, "s:f:")) != -1) {
		switch (ch) {
		case 's':
			sock = optarg;
			break;
		case 'f':
			state_path = optarg;
			break;
		default:
			std::fprintf(stderr, "usage: %s [-s socket] -f state.json\n", argv[0]);
			return 2;
		}
	}
	if (!state_path) {
		std::fprintf(stderr, "usage: %s [-s socket] -f state.json\n", argv[0]);
		return 2;
	}
	stat(state_path, &last_st);
	if (!load())
		return 1;
	evloop_init();
	ctx = cbus_connect(sock);
	if (!ctx) {
		std::perror("fake-razura: cbus_connect");
		return 1;
	}
	cbus_add_evloop(ctx);
	if (cbus_add_object(ctx, &obj) != 0) {
		std::fprintf(stderr, "fake-razura: cannot add network.interface\n");
		return 1;
	}
	poll_timer.cb = poll_file;
	evloop_timeout_set(&poll_timer, 100);
	std::printf("ready\n");
	std::fflush(stdout);
	evloop_run();
	cbus_free(ctx);
	return 0;
}
