// razura [-c confdir] [-s socket] [-l libdir] [-h hotplug command] [-r resolver file] [-S]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <libvane/log.h>

#include "razura.h"

namespace razura {

} // namespace razura

using namespace razura;

namespace {

// Parses the options, prepares logging, netlink, handlers, event loop and bus, then applies the
// network configuration and runs the loop until it ends. The order of the setup matters, because
// applying the configuration already uses the bus, the hotplug queue and the handlers. Afterwards
// the interfaces are stopped and the rest is released.
evloop_fd link_events;

void link_events_cb(evloop_fd *, unsigned int)
{
	// The events read here reach iface_link_event, which main registers with events_open.
	system::events_read();
}

void usage(const char *prog)
{
	std::fprintf(stderr,
		     "Usage: %s [options]\n"
		     "Options:\n"
		     " -c <dir>:\t\tConfiguration directory (default /etc/config)\n"
		     " -s <path>:\t\tBus socket\n"
		     " -l <dir>:\t\tHandler directory (default /lib/razura)\n"
		     " -h <path>:\t\tHotplug command (default /sbin/hotplug-call)\n"
		     " -r <path>:\t\tResolver file (default /tmp/resolv.conf.d/resolv.conf.auto)\n"
		     " -S:\t\t\tLog to stderr as well\n",
		     prog);
}

// The bus went away (its daemon restarts): the interfaces keep running, and
// the library publishes the objects again once the bus is back.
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
	while ((ch = getopt(argc, argv, "c:s:l:h:r:S")) != -1) {
		switch (ch) {
		case 'c':
			rzd.confdir = optarg;
			break;
		case 's':
			rzd.socket = optarg;
			break;
		case 'l':
			rzd.libdir = optarg;
			break;
		case 'h':
			rzd.hotplug_cmd = optarg;
			break;
		case 'r':
			rzd.resolv_path = optarg;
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
	vane::log_open("razura", to_stderr ? vane::log_to_syslog | vane::log_to_stderr : vane::log_to_syslog);
	// A write to a bus socket whose other end has closed then returns an error instead of ending
	// the daemon.
	signal(SIGPIPE, SIG_IGN);

	if (!system::init()) {
		vane::log_msg(vane::severity::err, "Cannot open the routing netlink socket");
		return 1;
	}
	// Handlers are found before the loop owns SIGCHLD.
	proto_scan_handlers();

	if (evloop_init() < 0) {
		vane::log_errno(vane::severity::err, errno, "evloop_init", "Cannot set up the event loop");
		return 1;
	}
	// One slot makes the hotplug scripts run one after another, in the order of the events.
	rzd.hotplug.max_running_tasks = 1;
	runqueue_init(&rzd.hotplug);

	rzd.bus = cbus_connect(rzd.socket.empty() ? nullptr : rzd.socket.c_str());
	if (!rzd.bus) {
		vane::log_errno(vane::severity::err, errno, "cbus_connect", "Unable to connect to cbus");
		return 1;
	}
	rzd.bus->connection_lost = connection_lost;
	rzd.bus->reconnected = reconnected;

	link_events.fd = system::events_open(iface_link_event);
	if (link_events.fd < 0) {
		// Not fatal: interfaces still work, but do not follow devices that vanish or appear.
		vane::log_msg(vane::severity::warning, "Cannot watch link changes: link events will not be announced");
	} else {
		link_events.cb = link_events_cb;
		evloop_fd_add(&link_events, EVLOOP_READ);
	}
	cbus_add_evloop(rzd.bus);
	cbus_auto_reconnect(rzd.bus, 100);
	// Has to precede iface_apply_config, which adds each interface to the bus.
	if (!bus_init())
		return 1;

	auto cfg = load_network(true);
	if (!cfg)
		cfg = network_config{}; // a reload may bring a readable file
	iface_apply_config(std::move(*cfg));
	// Writes the resolver file even when no interface came up.
	write_resolv_conf();

	evloop_run();

	if (link_events.registered)
		evloop_fd_delete(&link_events);
	// Runs while the bus and netlink are still open, as it removes addresses, routes and bridges.
	iface_stop_all();
	runqueue_kill(&rzd.hotplug);
	cbus_free(rzd.bus);
	rzd.bus = nullptr;
	evloop_done();
	system::done();
	return 0;
}
