// Start-up and shut-down. /etc/inittab's `sysinit` entries run at start-up
// and its `shutdown` entries on the way down, one at a time. An entry whose
// process is "/etc/init.d/rcS <S|K> <action>" runs every link of /etc/rc.d
// starting with that letter, in name order, one at a time, each with the
// action as its argument; any other process runs through /bin/sh -c.
#include "svcd.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <libvane/evloop.h>

namespace svcd {
namespace {

const char *const inittab_path = "/etc/inittab";
const char *const rc_dir = "/etc/rc.d";

bool shutting_down, shutdown_done;
evloop_process step_proc;
std::deque<std::vector<std::string>> steps;
void (*steps_done)();

void run_step();

void step_exited(evloop_process *, int status)
{
	step_proc.pid = 0;
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		log(5, "%s ended with status %d", steps.front()[0].c_str(),
		    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	steps.pop_front();
	run_step();
}

void run_step()
{
	while (!steps.empty()) {
		log(7, "running %s", steps.front()[0].c_str());
		pid_t pid = spawn(steps.front(), nullptr);
		if (pid > 0) {
			step_proc.pid = pid;
			step_proc.cb = step_exited;
			evloop_process_add(&step_proc);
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
			log(4, "%s: bad line '%s'", inittab_path, line.c_str());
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

void all_stopped()
{
	log(6, "all instances stopped");
	shutdown_done = true;
	evloop_end();
}

void shutdown_links_done()
{
	service_stop_all(all_stopped);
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

void rc_shutdown()
{
	if (shutting_down)
		return;
	shutting_down = true;
	progress("shutdown");
	bool busy = step_proc.pid != 0;
	// A boot script still running is asked to end; the rest are not started.
	if (busy) {
		kill(step_proc.pid, SIGTERM);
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
