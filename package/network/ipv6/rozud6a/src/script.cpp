// The status script: one child at a time; a newer call ends the older one
// and, for a waiting resumable state, keeps its name.
#include "rozud6a.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Forks a child for each status that waits out the delay, ages its own copy of the lists and then
// executes the script, so the client is not held up. script_init must come first: it sets the path
// and installs the handler that clears script_pid once the child has ended.
std::string script_path;
std::string script_ifname;
volatile pid_t script_pid = 0;
std::int64_t script_time = 0;
char pending[16];

void sigchld(int)
{
	int saved = errno;
	pid_t p;
	while ((p = waitpid(-1, nullptr, WNOHANG)) > 0)
		if (p == script_pid)
			script_pid = 0;
	errno = saved;
}

void sleep_s(int s)
{
	timespec ts{s, 0};
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
	}
}

} // namespace

int script_init(const std::string &path, const std::string &ifname)
{
	script_path = path;
	script_ifname = ifname;
	struct sigaction sa {};
	sa.sa_handler = sigchld;
	sa.sa_flags = SA_NOCLDSTOP;
	return sigaction(SIGCHLD, &sa, nullptr);
}

void script_call(const char *status, int delay, bool resume)
{
	std::int64_t now = now_s();
	pid_t running = script_pid;
	if (running > 0) {
		kill(running, SIGTERM);
		// Time since the older call counts toward the delay: 5 s asked for 2 s later leaves 3 s.
		delay -= static_cast<int>(now - script_time);
		if (delay < 0)
			delay = 0;
		if (resume || !pending[0])
			std::snprintf(pending, sizeof(pending), "%s", status);
	} else {
		std::snprintf(pending, sizeof(pending), "%s", status);
	}

	pid_t pid = fork();
	if (pid < 0)
		return;
	if (pid > 0) {
		script_pid = pid;
		script_time = now;
		if (!resume)
			pending[0] = 0;
		return;
	}

	// The default action is restored before the mask is opened, so a SIGTERM from a newer call
	// ends this child even while it sleeps. The mask outlives exec, and the script would otherwise
	// start with the client's signals blocked.
	signal(SIGTERM, SIG_DFL);
	sigprocmask(SIG_SETMASK, &signals_waiting, nullptr);
	if (delay > 0) {
		sleep_s(delay);
		lists_expire(client.lists);
	}
	for (auto &v : script_environment(client)) {
		auto eq = v.find('=');
		setenv(v.substr(0, eq).c_str(), v.c_str() + eq + 1, 1);
	}
	execl(script_path.c_str(), script_path.c_str(), script_ifname.c_str(), pending, static_cast<char *>(nullptr));
	_exit(128);
}
