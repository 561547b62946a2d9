// lock: holds a file lock for shell scripts.
//
//   lock [-s] [-n] FILE   take the lock (shared with -s; fail at once with -n
//                         when it is held) and keep it in a background
//                         process whose pid is written to FILE
//   lock -w FILE          wait until no one holds the lock
//   lock -u FILE          release it: end the process FILE names
//
// Exit status 0 on success, 1 on failure.
#include <libvane/unique_fd.h>
#include <exe_path.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace {

int usage()
{
	std::fprintf(stderr, "Usage: lock [-suwn] FILE\n"
			     "\t-s\tUse a shared lock\n"
			     "\t-u\tUnlock FILE\n"
			     "\t-w\tWait until FILE is unlocked\n"
			     "\t-n\tFail at once when FILE is locked\n");
	return 1;
}

extern "C" void on_end(int)
{
	_exit(0);
}

int do_unlock(const char *file)
{
	vane::unique_fd fd(open(file, O_RDONLY | O_CLOEXEC));
	if (!fd) {
		std::fprintf(stderr, "lock: cannot open %s: %s\n", file, std::strerror(errno));
		return 1;
	}
	char buf[16];
	ssize_t n = read(fd.get(), buf, sizeof buf - 1);
	if (n <= 0)
		return 1;
	buf[n] = '\0';
	char *end = nullptr;
	long pid = std::strtol(buf, &end, 10);
	if (pid <= 0 || pid > INT32_MAX || (*end != '\0' && *end != '\n'))
		return 1;
	// Only the holder this tool left behind is ended: a stale pid naming
	// some other process is left alone.
	std::string holder = "/proc/" + std::to_string(pid) + "/exe";
	if (rore::exe_path(holder) != rore::exe_path("/proc/self/exe"))
		return 0;
	kill(static_cast<pid_t>(pid), SIGTERM);
	return 0;
}

int do_lock(const char *file, bool shared, bool wait_only, bool try_only)
{
	vane::unique_fd fd(open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
	if (!fd) {
		std::fprintf(stderr, "lock: cannot open %s: %s\n", file, std::strerror(errno));
		return 1;
	}
	int op = (shared ? LOCK_SH : LOCK_EX) | (try_only ? LOCK_NB : 0);
	int rc;
	while ((rc = flock(fd.get(), op)) < 0 && errno == EINTR) {
	}
	if (rc < 0) {
		if (errno != EWOULDBLOCK)
			std::fprintf(stderr, "lock: cannot lock %s: %s\n", file, std::strerror(errno));
		return 1;
	}
	if (wait_only)
		return 0;
	std::fflush(nullptr);
	pid_t child = fork();
	if (child < 0) {
		std::fprintf(stderr, "lock: fork: %s\n", std::strerror(errno));
		return 1;
	}
	if (child == 0) {
		// The holder: detached from the caller's streams (a script reading
		// our output must not wait for it), until it is told to end.
		int null = open("/dev/null", O_RDWR);
		if (null >= 0) {
			for (int i = 0; i <= 2; i++)
				dup2(null, i);
			if (null > 2)
				close(null);
		}
		setsid();
		signal(SIGTERM, on_end);
		signal(SIGINT, on_end);
		signal(SIGHUP, on_end);
		for (;;)
			pause();
	}
	std::string pid = std::to_string(child) + "\n";
	if (ftruncate(fd.get(), 0) < 0 ||
	    pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
		std::fprintf(stderr, "lock: cannot write %s: %s\n", file, std::strerror(errno));
		kill(child, SIGTERM);
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	bool shared = false, unlock = false, wait_only = false, try_only = false;
	int opt;
	while ((opt = getopt(argc, argv, "suwn")) != -1) {
		switch (opt) {
		case 's':
			shared = true;
			break;
		case 'u':
			unlock = true;
			break;
		case 'w':
			wait_only = true;
			break;
		case 'n':
			try_only = true;
			break;
		default:
			return usage();
		}
	}
	if (optind + 1 != argc)
		return usage();
	const char *file = argv[optind];
	return unlock ? do_unlock(file) : do_lock(file, shared, wait_only, try_only);
}
