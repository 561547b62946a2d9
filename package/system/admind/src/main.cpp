// admind [-s socket] [-c confdir] [-S]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <libvane/log.h>

#include "admind.h"

using namespace admind;

namespace {

// Turns the command line into settings in P, connects to the bus and runs the event loop until it
// ends. Options are read before the connection is made, because the socket path comes from them.
// The loop must be set up before the bus is attached to it, and the bus must be connected before
// session_init and plugin_init publish their objects on it.
void usage(const char *prog)
{
	std::fprintf(stderr,
		     "Usage: %s [options]\n"
		     "Options:\n"
		     " -s <path>:\t\tBus socket\n"
		     " -c <dir>:\t\tConfiguration directory (default /etc/config)\n"
		     " -S:\t\t\tLog to stderr as well\n",
		     prog);
}

// Sessions live in this process only: they stay while the bus daemon
// restarts, and the library publishes the objects again once it is back.
void connection_lost(cbus_context *)
{
	vane::log_msg(vane::severity::err, "Lost the bus connection, reconnecting");
}

void reconnected(cbus_context *)
{
	vane::log_msg(vane::severity::notice, "Connected to the bus again");
}

} // namespace

int main(int argc, char **argv)
{
	bool to_stderr = false;
	int ch;
	while ((ch = getopt(argc, argv, "s:c:S")) != -1) {
		switch (ch) {
		case 's':
			P.socket = optarg;
			break;
		case 'c':
			P.confdir = optarg;
			break;
		case 'S':
			to_stderr = true;
			break;
		default:
			usage(argv[0]);
			return 1;
		}
	}
	if (optind != argc) {
		usage(argv[0]);
		return 1;
	}
	vane::log_open("admind", vane::log_to_syslog | (to_stderr ? unsigned{vane::log_to_stderr} : 0u));
	// Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
	// the process.
	signal(SIGPIPE, SIG_IGN);
	umask(077);

	if (evloop_init() < 0) {
		vane::log_msg(vane::severity::err, "Cannot set up the event loop: %s", std::strerror(errno));
		return 1;
	}
	bus = cbus_connect(P.socket.empty() ? nullptr : P.socket.c_str());
	if (!bus) {
		vane::log_msg(vane::severity::err, "Unable to connect to cbus: %s", std::strerror(errno));
		return 1;
	}
	bus->connection_lost = connection_lost;
	bus->reconnected = reconnected;
	cbus_add_evloop(bus);
	cbus_auto_reconnect(bus, 100);

	// Evaluation stops at the first step that fails, so later ones do not start.
	if (!session_init() || !cfg_init() || !file_init() || !wlinfo_init() || !plugin_init())
		return 1;
	evloop_run();

	// Objects are removed while the connection still exists.
	plugin_done();
	cfg_done();
	session_done();
	cbus_free(bus);
	bus = nullptr;
	evloop_done();
	return 0;
}
