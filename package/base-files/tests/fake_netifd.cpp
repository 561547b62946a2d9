// A stand-in for the network interface daemon's `network.interface` object:
// `dump` answers with the JSON object in a file (read anew on every call)
// and appends one line to a log, so a test can count the calls.
//   fake_netifd -s <socket> -f <dump.json> -l <log>   prints "ready"
#include <cbus/cbus.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <libvane/evloop.h>
#include <libvane/tlvmsg.h>
#include <libvane/tlvmsg_json.h>

namespace {

cbus_context *ctx;
std::string dump_file;
std::string log_file;

int dump(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	std::ofstream(log_file, std::ios::app) << "dump\n";
	std::ifstream in(dump_file);
	std::stringstream text;
	text << in.rdbuf();
	tlv_buf b{};
	tlv_buf_init(&b, 0);
	int ret = CBUS_STATUS_UNKNOWN_ERROR;
	if (in && tlvmsg_add_json_from_string(&b, text.str().c_str())) {
		cbus_send_reply(ctx, req, tlv_buf_root(&b));
		ret = CBUS_STATUS_OK;
	}
	tlv_buf_free(&b);
	return ret;
}

const cbus_method methods[] = {CBUS_METHOD_NOARG("dump", dump)};
cbus_object_type type = CBUS_OBJECT_TYPE("network.interface", methods);
cbus_object object;

} // namespace

int main(int argc, char **argv)
{
	const char *sock = nullptr;
	int ch;
	while ((ch = getopt(argc, argv, "s:f:l:")) != -1) {
		switch (ch) {
		case 's': sock = optarg; break;
		case 'f': dump_file = optarg; break;
		case 'l': log_file = optarg; break;
		default: return 2;
		}
	}
	if (dump_file.empty() || log_file.empty()) {
		std::fprintf(stderr, "usage: fake_netifd -s <socket> -f <dump.json> -l <log>\n");
		return 2;
	}
	evloop_init();
	ctx = cbus_connect(sock);
	if (!ctx) {
		std::perror("cbus_connect");
		return 1;
	}
	ctx->connection_lost = [](cbus_context *) { evloop_end(); };
	cbus_add_evloop(ctx);
	object.name = "network.interface";
	object.type = &type;
	object.methods = methods;
	object.n_methods = type.n_methods;
	if (cbus_add_object(ctx, &object)) {
		std::fprintf(stderr, "cannot publish network.interface\n");
		return 1;
	}
	std::printf("ready\n");
	std::fflush(stdout);
	evloop_run();
	cbus_free(ctx);
	return 0;
}
