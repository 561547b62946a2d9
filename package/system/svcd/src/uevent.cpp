// Kernel events: the uevent netlink socket (multicast group 1) and the rules
// of /etc/hotplug.json, which run the button scripts.
//
// The rules are an array of actions in the trigger language (trigger.cpp)
// over the event's variables, with one more condition, ["has", NAME...], and
// one action, ["button", "<path with %NAME% parts>"]: run that script with
// the event's variables in its environment. A "pressed" script that ends
// with a status from 1 to 120 arms a time-out of that many seconds; when the
// button is not released before, the script runs again with ACTION
// "timeout" and SEEN the seconds.
//
// Only datagrams with the credentials of root (the kernel, or a root tool)
// are taken; a substituted %NAME% must be a plain word, so that an event can
// never name a script outside the rule's directory.
#include "svcd.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include <libvane/evloop.h>

namespace svcd {
namespace {

json_ptr rules;
evloop_fd sock_fd;

struct button_run {
	evloop_process proc{};
	std::string button, action, path;
	std::vector<std::string> env;
};
std::list<button_run> runs;

struct button_timer {
	evloop_timeout t{};
	std::string button, path;
	std::vector<std::string> env; // of the "pressed" event
	int seconds = 0;
};
std::map<std::string, button_timer> timers;

void run_button(const std::string &path, std::vector<std::string> env, const std::string &button,
		const std::string &action);

void timer_fired(evloop_timeout *t)
{
	for (auto it = timers.begin(); it != timers.end(); ++it) {
		if (&it->second.t != t)
			continue;
		button_timer bt = std::move(it->second);
		timers.erase(it);
		std::vector<std::string> env;
		for (auto &e : bt.env)
			if (e.rfind("ACTION=", 0) != 0 && e.rfind("SEEN=", 0) != 0)
				env.push_back(e);
		env.push_back("ACTION=timeout");
		env.push_back("SEEN=" + std::to_string(bt.seconds));
		log_msg(severity::notice, "button %s held for %d s", bt.button.c_str(), bt.seconds);
		run_button(bt.path, std::move(env), bt.button, "timeout");
		return;
	}
}

void run_done(evloop_process *p, int status)
{
	for (auto it = runs.begin(); it != runs.end(); ++it) {
		if (&it->proc != p)
			continue;
		int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		log_msg(severity::info, "button %s %s: %s ended with %d", it->button.c_str(), it->action.c_str(),
			it->path.c_str(), code);
		if (it->action == "pressed" && code >= 1 && code <= 120) {
			button_timer &bt = timers[it->button];
			evloop_timeout_cancel(&bt.t);
			bt.button = it->button;
			bt.path = it->path;
			bt.env = it->env;
			bt.seconds = code;
			bt.t.cb = timer_fired;
			evloop_timeout_set(&bt.t, code * 1000);
		}
		runs.erase(it);
		return;
	}
}

void run_button(const std::string &path, std::vector<std::string> env, const std::string &button,
		const std::string &action)
{
	if (access(path.c_str(), R_OK) != 0) {
		log_msg(severity::info, "button %s: no %s", button.c_str(), path.c_str());
		return;
	}
	if (runs.size() >= 32) {
		log_msg(severity::warning, "button %s %s dropped: %zu scripts still run", button.c_str(),
			action.c_str(), runs.size());
		return;
	}
	env.push_back(default_path);
	pid_t pid = spawn({"/bin/sh", path}, &env);
	if (pid <= 0)
		return;
	button_run &r = runs.emplace_back();
	r.button = button;
	r.action = action;
	r.path = path;
	r.env = std::move(env);
	r.env.pop_back();
	r.proc.pid = pid;
	r.proc.cb = run_done;
	evloop_process_add(&r.proc);
}

bool plain_word(std::string_view v)
{
	if (v.empty() || v == "." || v == "..")
		return false;
	for (char c : v)
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
			return false;
	return true;
}

// "%NAME%" parts replaced by the event's values; false when one is missing
// or not a plain word.
bool expand(std::string_view tmpl, json_object *vars, std::string &out)
{
	out.clear();
	while (!tmpl.empty()) {
		auto a = tmpl.find('%');
		if (a == std::string_view::npos) {
			out += tmpl;
			break;
		}
		auto b = tmpl.find('%', a + 1);
		if (b == std::string_view::npos)
			return false;
		out += tmpl.substr(0, a);
		std::string name(tmpl.substr(a + 1, b - a - 1));
		json_object *v;
		if (!json_object_object_get_ex(vars, name.c_str(), &v) || !plain_word(json_object_get_string(v)))
			return false;
		out += json_object_get_string(v);
		tmpl.remove_prefix(b + 1);
	}
	return true;
}

void eval_rule(json_object *a, json_object *vars, const std::vector<std::string> &env, int depth)
{
	if (depth > 16 || !json_object_is_type(a, json_type_array) || json_object_array_length(a) == 0)
		return;
	size_t n = json_object_array_length(a);
	json_object *op = json_object_array_get_idx(a, 0);
	if (!json_object_is_type(op, json_type_string)) {
		for (size_t i = 0; i < n; i++)
			eval_rule(json_object_array_get_idx(a, i), vars, env, depth + 1);
		return;
	}
	const char *name = json_object_get_string(op);
	if (!std::strcmp(name, "if") && n >= 3) {
		if (trigger_cond(json_object_array_get_idx(a, 1), vars))
			eval_rule(json_object_array_get_idx(a, 2), vars, env, depth + 1);
		else if (n >= 4)
			eval_rule(json_object_array_get_idx(a, 3), vars, env, depth + 1);
		return;
	}
	if (!std::strcmp(name, "button") && n == 2) {
		json_object *b, *act;
		std::string path;
		if (!json_object_object_get_ex(vars, "BUTTON", &b) || !json_object_object_get_ex(vars, "ACTION", &act))
			return;
		if (!expand(json_object_get_string(json_object_array_get_idx(a, 1)), vars, path)) {
			log_msg(severity::warning, "button event with a name that is no plain word ignored");
			return;
		}
		std::string button = json_object_get_string(b), action = json_object_get_string(act);
		if (action == "released") {
			auto it = timers.find(button);
			if (it != timers.end()) {
				evloop_timeout_cancel(&it->second.t);
				timers.erase(it);
			}
		}
		run_button(path, env, button, action);
	}
}

// One datagram: "action@devpath", then NAME=value strings, NUL-separated.
void handle_event(std::string_view msg)
{
	if (msg.rfind("libudev", 0) == 0)
		return; // a device manager's own re-broadcast
	json_ptr vars(json_object_new_object());
	std::vector<std::string> env;
	bool first = true;
	while (!msg.empty()) {
		auto end = msg.find('\0');
		std::string_view s = msg.substr(0, end);
		msg.remove_prefix(end == std::string_view::npos ? msg.size() : end + 1);
		if (first) {
			first = false;
			if (s.find('@') == std::string_view::npos)
				return;
			continue;
		}
		std::string why;
		if (s.empty() || !hotplug_env_allowed(s, why))
			continue; // PATH and the like are ours to set
		auto eq = s.find('=');
		std::string key(s.substr(0, eq));
		json_object_object_add(
			vars.get(), key.c_str(),
			json_object_new_string_len(s.data() + eq + 1, static_cast<int>(s.size() - eq - 1)));
		env.emplace_back(s);
	}
	if (rules)
		eval_rule(rules.get(), vars.get(), env, 0);
}

void sock_readable(evloop_fd *fd, unsigned int)
{
	for (int i = 0; i < 64; i++) {
		char buf[8192];
		char cbuf[CMSG_SPACE(sizeof(ucred))];
		iovec iov{buf, sizeof(buf)};
		sockaddr_nl from{};
		msghdr mh{};
		mh.msg_name = &from;
		mh.msg_namelen = sizeof(from);
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		ssize_t n = recvmsg(fd->fd, &mh, MSG_DONTWAIT);
		if (n < 0) {
			if (errno == ENOBUFS) {
				log_msg(severity::warning, "kernel events were lost (receive buffer full)");
				continue;
			}
			return;
		}
		if (mh.msg_flags & MSG_TRUNC)
			continue;
		const ucred *cred = nullptr;
		for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
			if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
			    c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
				cred = reinterpret_cast<const ucred *>(CMSG_DATA(c));
		if (!cred || cred->uid != 0) {
			log_msg(severity::warning, "kernel event from uid %d ignored",
				cred ? static_cast<int>(cred->uid) : -1);
			continue;
		}
		handle_event(std::string_view(buf, static_cast<size_t>(n)));
	}
}

} // namespace

int uevent_init(const char *rules_path)
{
	std::ifstream f(rules_path);
	if (f) {
		std::stringstream ss;
		ss << f.rdbuf();
		json_object *o = json_tokener_parse(ss.str().c_str());
		if (!o || !json_object_is_type(o, json_type_array)) {
			log_msg(severity::err, "%s is not a JSON array of rules: no hotplug rules", rules_path);
			json_object_put(o);
		} else {
			rules.reset(o);
		}
	}
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
	if (fd < 0) {
		log_errno(severity::err, errno, "socket", "kernel events");
		return 0;
	}
	sockaddr_nl sa{};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = 1;
	int one = 1, size = 512 * 1024;
	setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
		log_errno(severity::err, errno, "bind", "kernel events");
		close(fd);
		return 0;
	}
	sock_fd.fd = fd;
	sock_fd.cb = sock_readable;
	evloop_fd_add(&sock_fd, EVLOOP_READ);
	return 0;
}

} // namespace svcd
