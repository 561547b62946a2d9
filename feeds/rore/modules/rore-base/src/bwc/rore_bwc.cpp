// rore-bwc: one minute of traffic, radio, connection and load history for
// the realtime graphs. Run as a client it wakes (or starts) the sampling
// daemon, a forked copy of itself, and prints a ring file as JSON array rows.
#include "ring.hpp"
#include "sample.hpp"

#include <libvane/log.h>
#include <libvane/unique_fd.h>
#include <exe_path.hpp>
#include <wlinfo.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

using vane::severity;

namespace {

constexpr const char *ring_dir = "/var/lib/rore-bwc/";
constexpr const char *pid_path = "/var/run/rore-bwc.pid";
// Held while a client looks for the daemon and starts one, and while the
// daemon decides to exit, so that two clients never start two daemons and
// no ping falls between an idle daemon's last look and its exit.
constexpr const char *lock_path = "/var/run/rore-bwc.lock";
constexpr const char *wlinfo_pattern = "/usr/lib/libwlinfo.so*";

constexpr std::size_t if_record_size = 40;
constexpr std::size_t radio_record_size = 8;
constexpr std::size_t conn_record_size = 16;
constexpr std::size_t load_record_size = 12;

template <std::size_t N>
class record {
      public:
	explicit record(std::uint32_t time) { put(0, time); }
	template <class T>
	void put(std::size_t off, T v)
	{
		static_assert(std::is_trivially_copyable_v<T>);
		std::memcpy(bytes_.data() + off, &v, sizeof v);
	}
	std::span<const std::uint8_t> bytes() const { return bytes_; }

      private:
	std::array<std::uint8_t, N> bytes_{};
};

template <class T>
T get(std::span<const std::uint8_t> rec, std::size_t off)
{
	T v;
	std::memcpy(&v, rec.data() + off, sizeof v);
	return v;
}

// ---- daemon --------------------------------------------------------------

volatile std::sig_atomic_t idle_left;
int idle_timeout = 10;

extern "C" void on_ping(int)
{
	idle_left = idle_timeout;
}

struct dl_closer {
	void operator()(void *h) const { dlclose(h); }
};

struct wlinfo_lib {
	std::unique_ptr<void, dl_closer> handle;
	const wlinfo_ops *(*backend)(const char *) = nullptr;
	void (*finish)() = nullptr;
};

wlinfo_lib load_wlinfo()
{
	wlinfo_lib lib;
	glob_t g{};
	if (glob(wlinfo_pattern, 0, nullptr, &g) == 0) {
		for (std::size_t i = 0; i < g.gl_pathc && !lib.handle; i++)
			lib.handle.reset(dlopen(g.gl_pathv[i], RTLD_LAZY));
	}
	globfree(&g);
	if (lib.handle) {
		lib.backend = reinterpret_cast<const wlinfo_ops *(*)(const char *)>(
			dlsym(lib.handle.get(), "wlinfo_backend"));
		lib.finish = reinterpret_cast<void (*)()>(dlsym(lib.handle.get(), "wlinfo_finish"));
	}
	return lib;
}

// The argument area of the process, rewritten to show the idle count.
struct proc_title {
	char *start = nullptr;
	std::size_t size = 0;

	proc_title(int argc, char **argv)
	{
		if (argc < 1 || !argv[0])
			return;
		start = argv[0];
		char *end = argv[0] + std::strlen(argv[0]) + 1;
		for (int i = 1; i < argc && argv[i] == end; i++)
			end = argv[i] + std::strlen(argv[i]) + 1;
		size = static_cast<std::size_t>(end - start);
	}
	void set(int left) const
	{
		if (size == 0)
			return;
		std::memset(start, 0, size);
		std::snprintf(start, size, "rore-bwc %d", left);
	}
};

bool read_small(const char *path, char *buf, std::size_t size, std::size_t &len)
{
	vane::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	ssize_t n = read(fd.get(), buf, size);
	if (n < 0)
		return false;
	len = static_cast<std::size_t>(n);
	return true;
}

void store(bwc::ring_file &ring, std::span<const std::uint8_t> rec)
{
	const std::string &path = ring.path();
	switch (ring.store(rec)) {
	case bwc::store_result::failed:
		vane::log_msg(severity::err, "Failed to init %s: %s", path.c_str(), std::strerror(errno));
		break;
	case bwc::store_result::restarted:
		vane::log_msg(severity::notice, "The clock went back by more than a minute: %s restarts at %u",
			      path.c_str(), bwc::record_time(rec));
		break;
	case bwc::store_result::reset:
		vane::log_msg(severity::warning, "%s had the wrong size and was emptied", path.c_str());
		break;
	default:
		break;
	}
}

constexpr const char *counter_names[4] = {"rx_bytes", "rx_packets", "tx_bytes", "tx_packets"};
// Counter files kept open across cycles at most (four per device), so that
// the daemon stays well within its descriptor limit on a box with many
// devices; beyond it counters are opened for each read.
constexpr std::size_t max_open_counters = 512;

// What the daemon keeps of a device between cycles: its counter files, open
// (a sysfs attribute read again from offset 0 gives the current value), and
// whether the wireless library was asked about it.
struct device_state {
	std::array<vane::unique_fd, 4> counters;
	// The device's rings, kept open and mapped.
	std::unique_ptr<bwc::ring_file> if_ring, radio_ring;
	bool probed = false;
	unsigned seen = 0;
};

struct sampler {
	wlinfo_lib wl;
	const wlinfo_ops *backend = nullptr;
	const char *conntrack_path;
	std::map<std::string, device_state, std::less<>> devs;
	std::size_t open_counters = 0;
	unsigned cycle_no = 0;
	bwc::ring_file conn_ring{std::string(ring_dir) + "connections"};
	bwc::ring_file load_ring{std::string(ring_dir) + "load"};

	void radio(const char *dev, device_state &st, std::uint32_t now)
	{
		if (!wl.backend)
			return;
		// A device is asked about once: one without a driver does not
		// become a radio under the same name.
		if (!backend && !st.probed) {
			st.probed = true;
			backend = wl.backend(dev);
		}
		if (!backend)
			return;
		int rate = 0, signal = 0, noise = 0;
		if (!backend->bitrate || backend->bitrate(dev, &rate) != 0)
			rate = 0;
		if (!backend->signal || backend->signal(dev, &signal) != 0)
			signal = 0;
		if (!backend->noise || backend->noise(dev, &noise) != 0)
			noise = 0;
		record<radio_record_size> r(now);
		// The field is 16 bits of kbit/s: a faster rate shows as the
		// largest value rather than wrapping to a small one.
		r.put(4, rate < 0       ? std::uint16_t{0}
			 : rate > 65535 ? std::uint16_t{65535}
					: static_cast<std::uint16_t>(rate));
		r.put(6, static_cast<std::uint8_t>(signal & 0xff));
		r.put(7, static_cast<std::uint8_t>(noise & 0xff));
		if (!st.radio_ring)
			st.radio_ring = std::make_unique<bwc::ring_file>(std::string(ring_dir) + "radio/" + dev);
		store(*st.radio_ring, r.bytes());
	}

	std::uint64_t counter(const std::string &dir, device_state &st, std::size_t i)
	{
		std::string path = dir + counter_names[i];
		char buf[32];
		vane::unique_fd &fd = st.counters[i];
		for (int attempt = 0; attempt < 2; attempt++) {
			if (!fd) {
				vane::unique_fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
				if (!f)
					return 0;
				if (open_counters >= max_open_counters) {
					ssize_t n = read(f.get(), buf, 31);
					return n > 0 ? bwc::parse_counter({buf, static_cast<std::size_t>(n)}) : 0;
				}
				fd = std::move(f);
				open_counters++;
			}
			ssize_t n = pread(fd.get(), buf, 31, 0);
			if (n >= 0)
				return bwc::parse_counter({buf, static_cast<std::size_t>(n)});
			// The device went and one of the same name may have come:
			// open the file again.
			fd.reset();
			open_counters--;
		}
		return 0;
	}

	void traffic(const char *dev, device_state &st, std::uint32_t now)
	{
		std::string dir = std::string("/sys/class/net/") + dev + "/statistics/";
		record<if_record_size> r(now);
		for (std::size_t i = 0; i < 4; i++)
			r.put(8 + 8 * i, counter(dir, st, i));
		if (!st.if_ring)
			st.if_ring = std::make_unique<bwc::ring_file>(std::string(ring_dir) + "if/" + dev);
		store(*st.if_ring, r.bytes());
	}

	void devices(std::uint32_t now)
	{
		std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/sys/class/net"), closedir);
		if (!d)
			return;
		cycle_no++;
		while (dirent *e = readdir(d.get())) {
			std::string_view name = e->d_name;
			if (name == "lo" || !bwc::valid_device_name(name))
				continue;
			auto it = devs.find(name);
			if (it == devs.end())
				it = devs.emplace(std::string(name), device_state{}).first;
			it->second.seen = cycle_no;
			radio(e->d_name, it->second, now);
			traffic(e->d_name, it->second, now);
		}
		// Devices that went: their files are closed.
		for (auto it = devs.begin(); it != devs.end();) {
			if (it->second.seen != cycle_no) {
				for (auto &fd : it->second.counters)
					if (fd)
						open_counters--;
				it = devs.erase(it);
			} else {
				++it;
			}
		}
	}

	void connections(std::uint32_t now)
	{
		vane::unique_fd fd(open(conntrack_path, O_RDONLY | O_CLOEXEC));
		if (!fd)
			return;
		bwc::conn_counter counter;
		char buf[8192];
		for (;;) {
			ssize_t n = read(fd.get(), buf, sizeof buf);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return;
			if (n == 0)
				break;
			counter.feed({buf, static_cast<std::size_t>(n)});
		}
		bwc::conn_counts c = counter.finish();
		record<conn_record_size> r(now);
		r.put(4, c.udp);
		r.put(8, c.tcp);
		r.put(12, c.other);
		store(conn_ring, r.bytes());
	}

	void load(std::uint32_t now)
	{
		char buf[128];
		std::size_t len = 0;
		if (!read_small("/proc/loadavg", buf, sizeof buf, len))
			return;
		auto l = bwc::parse_loadavg({buf, len});
		if (!l)
			return;
		record<load_record_size> r(now);
		r.put(4, (*l)[0]);
		r.put(6, (*l)[1]);
		r.put(8, (*l)[2]);
		store(load_ring, r.bytes());
	}

	void cycle()
	{
		auto now = static_cast<std::uint32_t>(std::time(nullptr));
		devices(now);
		connections(now);
		load(now);
	}
};

void sleep_until(timespec &next)
{
	next.tv_sec += 1;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
	}
}

// Whether the daemon should exit now: asked under the start lock, so that a
// client that pinged just before finds it still running, and one that comes
// after finds no pid file and starts a new daemon.
bool idle_exit()
{
	vane::unique_fd lock(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
	if (lock)
		while (flock(lock.get(), LOCK_EX) < 0 && errno == EINTR) {
		}
	if (idle_left >= 0)
		return false;
	unlink(pid_path);
	return true;
}

[[noreturn]] void run_daemon(int argc, char **argv, const char *conntrack_path, vane::unique_fd start_lock)
{
	if (chdir("/") < 0) {
		std::fprintf(stderr, "chdir(): %s\n", std::strerror(errno));
		_exit(1);
	}
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		for (int fd = 0; fd <= 2; fd++)
			if (null != fd)
				dup2(null, fd);
		if (null > 2)
			close(null);
	}
	vane::log_open("rore-bwc", vane::log_to_syslog);

	idle_left = idle_timeout;
	struct sigaction sa {};
	sa.sa_handler = on_ping;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);

	{
		vane::unique_fd pf(open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
		std::string pid = std::to_string(getpid());
		if (!pf || write(pf.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
			vane::log_msg(severity::err, "Failed to write pid file: %s", std::strerror(errno));
			_exit(1);
		}
	}
	// The pid file is there: other clients may look now.
	start_lock.reset();

	sampler s{load_wlinfo(), nullptr, conntrack_path, {}, 0, 0};
	proc_title title(argc, argv);
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	timespec next{};
	clock_gettime(CLOCK_MONOTONIC, &next);
	for (;;) {
		if (idle_left < 0 && idle_exit())
			break;
		title.set(idle_left);
		s.cycle();
		sleep_until(next);
		sigprocmask(SIG_BLOCK, &usr1, nullptr);
		idle_left = idle_left - 1;
		sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
	}
	if (s.wl.finish)
		s.wl.finish();
	s.wl.handle.reset();
	_exit(0);
}

// ---- client --------------------------------------------------------------

// The running daemon's pid, or 0: a pid file naming no process, or a
// process that is not this program, counts as none.
pid_t running_daemon()
{
	char buf[9];
	std::size_t len = 0;
	if (!read_small(pid_path, buf, 8, len))
		return 0;
	buf[len] = '\0';
	long pid = std::strtol(buf, nullptr, 10);
	if (pid <= 0 || pid > INT32_MAX)
		return 0;
	auto p = static_cast<pid_t>(pid);
	if (kill(p, 0) < 0)
		return 0;
	std::string self = rore::exe_path("/proc/self/exe");
	std::string other = rore::exe_path("/proc/" + std::to_string(p) + "/exe");
	if (self.empty() || self != other)
		return 0;
	return p;
}

// Makes sure a daemon runs: 0, or the client's exit status (with its message
// printed) when none can be reached or started.
int wake_daemon(int argc, char **argv)
{
	vane::unique_fd lock(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
	if (lock)
		while (flock(lock.get(), LOCK_EX) < 0 && errno == EINTR) {
		}
	if (pid_t pid = running_daemon()) {
		if (kill(pid, SIGUSR1) < 0) {
			std::fprintf(stderr, "Failed to send signal: %s\n", std::strerror(errno));
			return 2;
		}
		return 0;
	}
	const char *table =
		access("/proc/net/nf_conntrack", F_OK) == 0 ? "/proc/net/nf_conntrack" : "/proc/net/ip_conntrack";
	std::fflush(nullptr);
	pid_t child = fork();
	if (child < 0) {
		int err = errno;
		std::fprintf(stderr, "fork(): %s\n", std::strerror(err));
		std::fprintf(stderr, "Failed to ping daemon and unable to start it up: %s\n", std::strerror(err));
		return 1;
	}
	if (child == 0)
		run_daemon(argc, argv, table, std::move(lock));
	// The child holds the lock on until it has written its pid file.
	return 0;
}

int print_ring(const std::string &path, std::size_t record_size, char mode)
{
	bool ok = bwc::ring_read(path, record_size, [mode](std::span<const std::uint8_t> r, bool last) {
		const char *sep = last ? "" : ",";
		auto t = get<std::uint32_t>(r, 0);
		switch (mode) {
		case 'i':
			std::printf("[ %u, %llu, %llu, %llu, %llu ]%s\n", t,
				    static_cast<unsigned long long>(get<std::uint64_t>(r, 8)),
				    static_cast<unsigned long long>(get<std::uint64_t>(r, 16)),
				    static_cast<unsigned long long>(get<std::uint64_t>(r, 24)),
				    static_cast<unsigned long long>(get<std::uint64_t>(r, 32)), sep);
			break;
		case 'r':
			std::printf("[ %u, %u, %u, %u ]%s\n", t, unsigned{get<std::uint16_t>(r, 4)},
				    unsigned{get<std::uint8_t>(r, 6)}, unsigned{get<std::uint8_t>(r, 7)}, sep);
			break;
		case 'c':
			std::printf("[ %u, %u, %u, %u ]%s\n", t, get<std::uint32_t>(r, 4), get<std::uint32_t>(r, 8),
				    get<std::uint32_t>(r, 12), sep);
			break;
		default:
			std::printf("[ %u, %u, %u, %u ]%s\n", t, unsigned{get<std::uint16_t>(r, 4)},
				    unsigned{get<std::uint16_t>(r, 6)}, unsigned{get<std::uint16_t>(r, 8)}, sep);
			break;
		}
	});
	if (!ok) {
		std::fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), std::strerror(errno));
		return 1;
	}
	return 0;
}

int act(int argc, char **argv, char mode, const char *device)
{
	std::string path = ring_dir;
	std::size_t size = 0;
	switch (mode) {
	case 'i':
	case 'r':
		if (!bwc::valid_device_name(device)) {
			std::fprintf(stderr, "Invalid device name: %s\n", device);
			return 1;
		}
		path += mode == 'i' ? "if/" : "radio/";
		path += device;
		size = mode == 'i' ? if_record_size : radio_record_size;
		break;
	case 'c':
		path += "connections";
		size = conn_record_size;
		break;
	default:
		path += "load";
		size = load_record_size;
		break;
	}
	if (int rc = wake_daemon(argc, argv))
		return rc;
	return print_ring(path, size, mode);
}

} // namespace

int main(int argc, char **argv)
{
	const char *prog = argc > 0 && argv[0] ? argv[0] : "rore-bwc";
	int opt;
	while ((opt = getopt(argc, argv, "t:i:r:cl")) != -1) {
		switch (opt) {
		case 't':
			idle_timeout = std::atoi(optarg);
			break;
		case 'i':
		case 'r':
			return act(argc, argv, static_cast<char>(opt), optarg);
		case 'c':
		case 'l':
			return act(argc, argv, static_cast<char>(opt), nullptr);
		default:
			break;
		}
	}
	std::fprintf(stderr,
		     "Usage:\n\t%s [-t timeout] -i ifname\n\t%s [-t timeout] -r radiodev\n\t%s [-t timeout] -c\n\t%s "
		     "[-t timeout] -l\n",
		     prog, prog, prog, prog);
	return 1;
}
