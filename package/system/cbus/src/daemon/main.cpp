// cbusd: the message bus daemon. One process, one event loop.
//   cbusd [-s <socket>] [-A <access dir>]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libvane/evloop.h>
#include <libvane/log.h>
#include <libvane/netsock.h>
#include <libvane/utils.h>

#include "cbusd.h"

namespace {

void usage(const char *prog)
{
	std::fprintf(stderr,
		     "Usage: %s [<options>]\n"
		     "Options:\n"
		     "  -s <socket>:\t\tListen on this socket (default: " CBUS_DEFAULT_SOCKET ")\n"
		     "  -A <path>:\t\tRead access files from this directory (default: /usr/share/acl.d)\n",
		     prog);
}

std::string parent_dir(const std::string &path)
{
	auto slash = path.rfind('/');
	if (slash == std::string::npos)
		return {};
	return path.substr(0, slash);
}

} // namespace

int main(int argc, char **argv)
{
	std::string sock_path = CBUS_DEFAULT_SOCKET;
	std::string acl_dir = "/usr/share/acl.d";
	int ch;
	while ((ch = getopt(argc, argv, "s:A:")) != -1) {
		switch (ch) {
		case 's':
			sock_path = optarg;
			break;
		case 'A':
			acl_dir = optarg;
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

	vane::log_open("cbusd", vane::log_to_syslog | vane::log_to_stderr);
	signal(SIGPIPE, SIG_IGN);
	// Message buffers from 64 KiB up get their own mappings, which go back
	// to the system when freed; a fixed threshold keeps glibc from moving it
	// up after the first free and keeping later bursts on the heap.
	mallopt(M_MMAP_THRESHOLD, 64 * 1024);
	mallopt(M_TRIM_THRESHOLD, 128 * 1024);
	// Kept for the moment descriptors run out (see out_of_descriptors).
	cbusd.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

	std::uint32_t seed[4];
	if (getrandom(seed, sizeof(seed), 0) != sizeof(seed)) {
		seed[0] = static_cast<std::uint32_t>(getpid());
		seed[1] = static_cast<std::uint32_t>(time(nullptr));
	}
	std::seed_seq seq(std::begin(seed), std::end(seed));
	cbusd.rng.seed(seq);
	cbusd.acl.load(acl_dir);

	std::string dir = parent_dir(sock_path);
	if (!dir.empty() && mkdir_p(dir.c_str(), 0755) < 0) {
		vane::log_errno(vane::severity::err, errno, "mkdir", "Cannot create %s", dir.c_str());
		return 1;
	}
	unlink(sock_path.c_str());
	mode_t old = umask(0111);
	int fd = netsock(NETSOCK_UNIX | NETSOCK_SERVER | NETSOCK_NONBLOCK, sock_path.c_str(), nullptr);
	umask(old);
	if (fd < 0) {
		vane::log_errno(vane::severity::err, errno, "listen", "Cannot listen on %s", sock_path.c_str());
		return 1;
	}

	if (evloop_init() < 0) {
		vane::log_errno(vane::severity::err, errno, "epoll_create", "Cannot set up the event loop");
		return 1;
	}
	cbusd.listen_fd.fd = fd;
	cbusd.listen_fd.cb = cbusd_accept;
	evloop_fd_add(&cbusd.listen_fd, EVLOOP_READ);
	evloop_run();
	evloop_done();

	unlink(sock_path.c_str());
	close(fd);
	return 0;
}
