// Start-up and shut-down. /etc/inittab's `sysinit` entries run at start-up
// and its `shutdown` entries on the way down, one at a time. An entry whose
// process is "/etc/init.d/rcS <S|K> <action>" runs every link of /etc/rc.d
// starting with that letter, in name order, one at a time, each with the
// action as its argument; any other process runs through /bin/sh -c.
#include "svcd.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include <libvane/evloop.h>

namespace svcd {
namespace {

const char *const inittab_path = "/etc/inittab";
const char *const rc_dir = "/etc/rc.d";

bool shutting_down, shutdown_done, power_off;
evloop_process step_proc;
// The time limits of the way down (ms); see rc_set_shutdown_times.
int step_term_ms = 15000, step_kill_ms = 10000, final_wait_ms = 1000;
// While shutting down: SIGTERM, then SIGKILL for a step that does not end.
evloop_timeout step_timer;
bool step_termed;
evloop_timeout final_timer;
int final_stage;
std::deque<std::vector<std::string>> steps;
void (*steps_done)();

void run_step();

void step_overdue(evloop_timeout *)
{
	if (!step_proc.pid)
		return;
	if (!step_termed) {
		log_msg(severity::warning, "%s still runs after %d ms, terminating it", steps.front()[0].c_str(),
			step_term_ms);
		step_termed = true;
		kill(step_proc.pid, SIGTERM);
		evloop_timeout_set(&step_timer, step_kill_ms);
		return;
	}
	log_msg(severity::warning, "%s did not end, killing it", steps.front()[0].c_str());
	kill(step_proc.pid, SIGKILL);
}

// Arms the limits of the step just started (shut-down only); `termed`: it
// has had its SIGTERM already.
void step_watch(bool termed)
{
	step_termed = termed;
	step_timer.cb = step_overdue;
	evloop_timeout_set(&step_timer, termed ? step_kill_ms : step_term_ms);
}

void step_exited(evloop_process *, int status)
{
	step_proc.pid = 0;
	evloop_timeout_cancel(&step_timer);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		log_msg(severity::notice, "%s ended with status %d", steps.front()[0].c_str(),
			WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	steps.pop_front();
	run_step();
}

void run_step()
{
	while (!steps.empty()) {
		log_msg(severity::debug, "running %s", steps.front()[0].c_str());
		pid_t pid = spawn(steps.front(), nullptr);
		if (pid > 0) {
			step_proc.pid = pid;
			step_proc.cb = step_exited;
			evloop_process_add(&step_proc);
			if (shutting_down)
				step_watch(false);
			return;
		}
		steps.pop_front();
	}
	if (auto cb = steps_done) {
		steps_done = nullptr;
		cb();
	}
}

// The links of /etc/rc.d that start with `letter`, in name order.
void add_links(char letter, const std::string &action)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(rc_dir)) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] == letter)
				names.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	for (auto &n : names) {
		std::string path = std::string(rc_dir) + "/" + n;
		if (access(path.c_str(), X_OK) == 0)
			steps.push_back({path, action});
	}
}

// Queues the entries of /etc/inittab with this action.
void add_inittab(const char *action, char default_letter, const char *default_arg)
{
	std::ifstream f(inittab_path);
	if (!f) {
		add_links(default_letter, default_arg);
		return;
	}
	std::string line;
	while (std::getline(f, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		// id:runlevels:action:process
		auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
		auto c = b == std::string::npos ? b : line.find(':', b + 1);
		if (c == std::string::npos) {
			log_msg(severity::warning, "%s: bad line '%s'", inittab_path, line.c_str());
			continue;
		}
		if (line.compare(b + 1, c - b - 1, action) != 0)
			continue;
		std::string process = line.substr(c + 1);
		std::istringstream words(process);
		std::string prog, letter, arg;
		words >> prog >> letter >> arg;
		if (prog == "/etc/init.d/rcS" && letter.size() == 1)
			add_links(letter[0], arg);
		else if (!process.empty())
			steps.push_back({"/bin/sh", "-c", process});
	}
}

void boot_done()
{
	progress("init complete");
}

// The ids of the processes this one descends from, up to the first process.
std::unordered_set<pid_t> ancestors()
{
	std::unordered_set<pid_t> up{1};
	for (pid_t p = getppid(); p > 1 && up.insert(p).second;) {
		std::ifstream f("/proc/" + std::to_string(p) + "/stat");
		std::string line;
		if (!std::getline(f, line))
			break;
		// pid (comm) state ppid ...: comm may hold anything, even ")".
		auto close = line.rfind(')');
		if (close == std::string::npos)
			break;
		std::istringstream rest(line.substr(close + 1));
		char state;
		rest >> state >> p;
		if (!rest)
			break;
	}
	return up;
}

bool same_pid_ns(const char *path, const struct stat &ours)
{
	struct stat st;
	return stat(path, &st) == 0 && st.st_ino == ours.st_ino && st.st_dev == ours.st_dev;
}

// Sends sig to every process of the device but this one. As process 1 that
// is everyone else in its PID namespace. Otherwise (a test device inside a
// PID namespace) it is every process of that namespace except this one and
// its ancestors, which keep the namespace alive; never anything of the
// machine's initial namespace, nor through a /proc that is not ours.
void signal_everyone(int sig)
{
	if (getpid() == 1) {
		kill(-1, sig);
		return;
	}
	// The kernel's fixed inode number of the initial PID namespace.
	constexpr ino_t init_pid_ns = 0xEFFFFFFCU;
	struct stat ours;
	if (stat("/proc/self/ns/pid", &ours) < 0 || ours.st_ino == init_pid_ns) {
		if (sig == SIGTERM)
			log_msg(severity::warning, "not in a PID namespace of its own: only the instances are stopped");
		return;
	}
	char self[32];
	ssize_t n = readlink("/proc/self", self, sizeof(self) - 1);
	if (n <= 0 || std::string(self, static_cast<size_t>(n)) != std::to_string(getpid())) {
		if (sig == SIGTERM)
			log_msg(severity::warning, "/proc is not this PID namespace's: only the instances are stopped");
		return;
	}
	auto keep = ancestors();
	keep.insert(getpid());
	DIR *d = opendir("/proc");
	if (!d)
		return;
	while (dirent *e = readdir(d)) {
		char *end;
		long pid = std::strtol(e->d_name, &end, 10);
		if (*end || pid <= 0 || keep.count(static_cast<pid_t>(pid)))
			continue;
		std::string ns = std::string("/proc/") + e->d_name + "/ns/pid";
		if (same_pid_ns(ns.c_str(), ours))
			kill(static_cast<pid_t>(pid), sig);
	}
	closedir(d);
}

void final_step(evloop_timeout *)
{
	if (final_stage == 0) {
		log_msg(severity::info, "killing the remaining processes");
		final_stage = 1;
		service_kill_all();
		signal_everyone(SIGKILL);
		evloop_timeout_set(&final_timer, final_wait_ms);
		return;
	}
	log_msg(severity::notice, power_off ? "powering off" : "rebooting");
	shutdown_done = true;
	evloop_end();
}

void shutdown_links_done()
{
	log_msg(severity::info, "terminating the remaining processes");
	service_stop_all([] {});
	signal_everyone(SIGTERM);
	final_stage = 0;
	final_timer.cb = final_step;
	evloop_timeout_set(&final_timer, final_wait_ms);
}

} // namespace

void rc_boot()
{
	progress("init");
	add_inittab("sysinit", 'S', "boot");
	steps_done = boot_done;
	run_step();
}

bool rc_shutdown_done()
{
	return shutdown_done;
}

bool rc_shutting_down()
{
	return shutting_down;
}

bool rc_power_off()
{
	return power_off;
}

void rc_set_shutdown_times(int term_ms, int kill_ms, int wait_ms)
{
	step_term_ms = term_ms;
	step_kill_ms = kill_ms;
	final_wait_ms = wait_ms;
}

void rc_shutdown(bool poweroff)
{
	if (shutting_down)
		return;
	shutting_down = true;
	power_off = poweroff;
	progress("shutdown");
	log_msg(severity::notice, poweroff ? "shutting down to power off" : "shutting down to reboot");
	bool busy = step_proc.pid != 0;
	// A boot script still running is asked to end (and killed should it
	// not); the rest are not started.
	if (busy) {
		kill(step_proc.pid, SIGTERM);
		step_watch(true);
		std::vector<std::string> current = steps.front();
		steps.clear();
		steps.push_back(std::move(current));
	} else {
		steps.clear();
	}
	add_inittab("shutdown", 'K', "shutdown");
	steps_done = shutdown_links_done;
	if (!busy)
		run_step();
}

} // namespace svcd
