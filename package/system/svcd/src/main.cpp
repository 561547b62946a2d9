// svcd [-s socket] [-d level]: the service supervisor (see svcd.h).
#include "svcd.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <libvane/evloop.h>
#include <libvane/log.h>

using vane::severity;

namespace svcd {

cbus_context *bus;
const char *const default_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

void progress(const char *stage)
{
	std::fprintf(stderr, "- %s -\n", stage);
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> *envp)
{
	if (argv.empty())
		return -1;
	std::vector<char *> args, env;
	for (auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	if (envp) {
		for (auto &e : *envp)
			env.push_back(const_cast<char *>(e.c_str()));
		env.push_back(nullptr);
	}
	pid_t pid = fork();
	if (pid < 0) {
		log_errno(severity::err, errno, "fork", "cannot start %s", argv[0].c_str());
		return -1;
	}
	if (pid == 0) {
		// The child gets the signal dispositions a fresh program expects.
		sigset_t all;
		sigemptyset(&all);
		sigprocmask(SIG_SETMASK, &all, nullptr);
		for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE})
			signal(s, SIG_DFL);
		setsid();
		int fd = open("/dev/null", O_RDONLY);
		if (fd >= 0) {
			dup2(fd, 0);
			if (fd > 2)
				close(fd);
		}
		if (envp)
			execve(args[0], args.data(), env.data());
		else
			execv(args[0], args.data());
		log_errno(severity::err, errno, "exec", "cannot run %s", args[0]);
		_exit(127);
	}
	return pid;
}

} // namespace svcd

namespace {

// 1: reboot, 2: power off.
volatile sig_atomic_t stop_requested;

void on_stop(int sig)
{
	stop_requested = sig == SIGTERM || sig == SIGINT ? 1 : 2;
	evloop_cancelled = 1;
}

// Test knob: SVCD_TEST_SHUTDOWN_MS="<term>,<kill>,<wait>" shortens the
// limits of the way down (see rc_set_shutdown_times) so that tests of it
// stay fast. Read once at start and not passed on to children.
void read_test_times()
{
	const char *v = std::getenv("SVCD_TEST_SHUTDOWN_MS");
	if (!v)
		return;
	long t[3];
	const char *p = v;
	for (int i = 0; i < 3; i++) {
		char *end;
		t[i] = std::strtol(p, &end, 10);
		if (end == p || t[i] < 0 || t[i] > 600000 || *end != (i < 2 ? ',' : '\0')) {
			vane::log_msg(severity::err,
				      "SVCD_TEST_SHUTDOWN_MS='%s' is not <term>,<kill>,<wait> in ms: ignored", v);
			unsetenv("SVCD_TEST_SHUTDOWN_MS");
			return;
		}
		p = end + 1;
	}
	svcd::rc_set_shutdown_times(static_cast<int>(t[0]), static_cast<int>(t[1]), static_cast<int>(t[2]));
	unsetenv("SVCD_TEST_SHUTDOWN_MS");
}

int usage(const char *prog)
{
	std::fprintf(stderr,
		     "Usage: %s [-s <socket>] [-d <level>]\n"
		     " -s <socket>\tbus socket (default " CBUS_DEFAULT_SOCKET ")\n"
		     " -d <level>\tlog messages up to this syslog level (0-7, default 5)\n",
		     prog);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	const char *sock = nullptr;
	int ch;
	vane::log_open("svcd", vane::log_to_stderr);
	vane::log_set_level(vane::severity::notice);
	while ((ch = getopt(argc, argv, "s:d:")) != -1) {
		switch (ch) {
		case 's':
			sock = optarg;
			break;
		case 'd': {
			char *end;
			long l = std::strtol(optarg, &end, 10);
			if (*end || l < 0 || l > 7)
				return usage(argv[0]);
			vane::log_set_level(static_cast<int>(l));
			break;
		}
		default:
			return usage(argv[0]);
		}
	}
	if (optind != argc)
		return usage(argv[0]);

	// Our own handlers first: the loop then leaves SIGTERM/SIGINT to us, and
	// a stop request becomes an orderly shut-down instead of an exit.
	struct sigaction sa {};
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	for (int sig : {SIGUSR1, SIGUSR2, SIGPWR})
		sigaction(sig, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
	signal(SIGHUP, SIG_IGN);

	read_test_times();
	if (evloop_init() < 0) {
		vane::log_errno(severity::crit, errno, "evloop_init", "cannot start the event loop");
		return 1;
	}
	// The bus: one already answering on the socket is used as it is (a test
	// or a tool started it); otherwise the bus daemon becomes the service
	// `cbus`, and may still be opening its socket when we first try.
	svcd::bus = cbus_connect(sock);
	if (!svcd::bus) {
		svcd::service_start_bus(sock);
		for (int i = 0; i < 100 && !(svcd::bus = cbus_connect(sock)); i++)
			usleep(50000);
	}
	if (!svcd::bus) {
		vane::log_msg(severity::crit, "cannot connect to the bus at %s", sock ? sock : CBUS_DEFAULT_SOCKET);
		return 1;
	}
	// A lost bus is no reason to stop the device: the bus daemon is restarted
	// (or comes back), and the connection with all our objects follows it.
	svcd::bus->connection_lost = [](cbus_context *) {
		vane::log_msg(severity::err, "lost the bus connection, reconnecting");
	};
	svcd::bus->reconnected = [](cbus_context *) { vane::log_msg(severity::notice, "connected to the bus again"); };
	cbus_add_evloop(svcd::bus);
	cbus_auto_reconnect(svcd::bus, 100);
	if (svcd::service_init() || svcd::system_init() || svcd::hotplug_init()) {
		vane::log_msg(severity::crit, "cannot publish the bus objects");
		return 1;
	}

	// Early: the hotplug rules and the kernel's events, before the boot scripts.
	svcd::uevent_init("/etc/hotplug.json");
	svcd::rc_boot();
	// The loop ends for a stop request (a signal), which starts the
	// shut-down, or when the shut-down (also one asked for over the bus) is
	// complete.
	while (!svcd::rc_shutdown_done()) {
		evloop_run();
		if (stop_requested) {
			bool power_off = stop_requested == 2;
			stop_requested = 0;
			evloop_cancelled = 0;
			svcd::rc_shutdown(power_off);
		}
	}
	cbus_free(svcd::bus);
	evloop_done();
	// As the device's first process the end is the machine's (or the PID
	// namespace's) reboot or power-off; anywhere else whoever started us
	// sees the exit.
	if (getpid() == 1) {
		sync();
		reboot(svcd::rc_power_off() ? RB_POWER_OFF : RB_AUTOBOOT);
		vane::log_errno(severity::crit, errno, "reboot", "cannot restart the system");
		return 1;
	}
	return 0;
}
