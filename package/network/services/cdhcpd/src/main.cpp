// cdhcpd: command line, start-up and the main loop.
#include "cdhcpd.h"
#include <libvane/log.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// SIGHUP reaches the loop through this pipe: sighup_handler writes a byte to end 1, the loop
// watches end 0 through reload_fd, and reload_cb does the reload.
int reload_pipe[2] = {-1, -1};
evloop_fd reload_fd{};

void print_usage(const char *app, FILE *out)
{
	std::fprintf(out,
		     "== %s Usage ==\n\n"
		     "  -h, --help   Print this help\n"
		     "  -l level     Specify log level 0..7 (default %d)\n",
		     app, config.log_level);
}

void sighup_handler(int)
{
	// The reload runs on the loop, never inside the handler.
	ssize_t r = write(reload_pipe[1], "", 1);
	(void)r;
}

void handle_signal(int)
{
	evloop_cancelled = true;
}

void reload_cb(evloop_fd *u, unsigned int)
{
	// One read takes up to 512 queued bytes, so five SIGHUPs that arrive before the loop wakes
	// lead to a single reload.
	char buf[512];
	if (read(u->fd, buf, sizeof(buf)) > 0)
		cdhcpd_reload();
}

unsigned ifindex_of(const char *ifname)
{
	return if_nametoindex(ifname);
}

} // namespace

void cdhcpd_use_daemon_services(void)
{
	// Filled by position, so the order here must follow the order of the members in the structure.
	cdhcpd_svc = {cbus_get_ifname,
		      cbus_has_prefix,
		      cbus_apply_network,
		      ifindex_of,
		      netlink_get_interface_addrs,
		      router_setup_interface,
		      dhcpv6_setup_interface,
		      ndp_setup_interface,
		      dhcpv6_ia_lease_removed};
}

void cdhcpd_run(void)
{
	// The signal handler must not hang on a full pipe, hence O_NONBLOCK. The pipe is made before
	// SIGHUP is hooked because the handler writes to it.
	if (pipe2(reload_pipe, O_NONBLOCK | O_CLOEXEC) < 0)
		return;
	reload_fd.fd = reload_pipe[0];
	reload_fd.cb = reload_cb;
	evloop_fd_add(&reload_fd, EVLOOP_READ);

	struct sigaction sa = {};
	sa.sa_handler = handle_signal;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	sa.sa_handler = sighup_handler;
	sigaction(SIGHUP, &sa, nullptr);

	// A failed attempt is repeated after a second. A handled signal cuts sleep short, so SIGTERM
	// ends the wait at once.
	while (cbus_init() < 0 && !evloop_cancelled)
		sleep(1);
	if (evloop_cancelled)
		return;

	cdhcpd_reload();
	evloop_run();
}

int main(int argc, char **argv)
{
	vane::log_open("cdhcpd", vane::log_to_syslog | vane::log_to_stderr);
	int opt;
	while ((opt = getopt(argc, argv, "hl:")) != -1) {
		switch (opt) {
		case 'h':
			print_usage(argv[0], stdout);
			return 0;
		case 'l':
			// The mask keeps the level in 0..7: `-l 9` gives 1, and text that is not a number
			// gives 0.
			config.log_level = std::atoi(optarg) & 0x7;
			std::fprintf(stderr, "Log level set to %d\n", config.log_level);
			break;
		default:
			print_usage(argv[0], stderr);
			return 1;
		}
	}
	vane::log_set_level(config.log_level);
	evloop_init();

	if (getuid() != 0) {
		vane::log_msg(vane::severity::err, "Must be run as root!");
		return 2;
	}

	cdhcpd_ioctl_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (cdhcpd_ioctl_sock < 0)
		return 4;
	cdhcpd_urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (cdhcpd_urandom_fd < 0)
		return 4;

	signal(SIGUSR1, SIG_IGN);

	if (netlink_init() < 0)
		return 4;

	// Opened only to learn whether the kernel offers IPv6 sockets; start-up ends here if it does
	// not.
	int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (probe < 0)
		return 4;
	close(probe);

	cdhcpd_use_daemon_services();
	if (router_init() || dhcpv6_init() || ndp_init())
		return 4;

	cdhcpd_run();
	return 0;
}
