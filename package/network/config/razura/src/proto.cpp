// Shell protocol handlers: finding them, running their setup and teardown,
// and what they report back through `notify_proto`.
//
// A handler file <dir>/proto/<name>.sh is run as
//   sh <file> <proto> dump
//   sh <file> <proto> setup|teardown <interface> <options as JSON> <device>
// and reports over the bus with the functions of <dir>/razura-proto.sh.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <json-c/json.h>
#include <libvane/log.h>
#include <libvane/tlvmsg.h>

#include "razura.h"

namespace razura {

namespace {

// Runs shell protocol handlers as child processes and turns what they report into interface state.
// proto_scan_handlers fills rzd.handlers; proto_start looks a protocol up there and forks its
// script. Results come back on two paths: proto_notify parses bus reports and hands them to the
// iface_proto functions, while script_done and command_done react when a child exits. An interface
// has at most one script and one handler-started program at a time, tracked by script_running and
// command_running, and these flags with the interface state decide what an exit or a report leads
// to.
enum proto_action {
	PROTO_UPDATE = 0,
	PROTO_RUN_COMMAND = 1,
	PROTO_KILL_COMMAND = 2,
	PROTO_ERROR = 3,
	PROTO_BLOCK_RESTART = 4,
	PROTO_SET_AVAILABLE = 5,
	// No action has the number 6, so a report carrying it is answered as an invalid argument.
	PROTO_SETUP_FAILED = 7,
};

// A list option becomes a JSON array even with one value; any other option becomes a string, empty
// when it has no value. Numbers and booleans stay text.
std::string options_json(const interface &i)
{
	json_object *o = json_object_new_object();
	for (auto &[k, v] : i.config.options) {
		if (v.is_list) {
			json_object *a = json_object_new_array();
			for (auto &s : v.values)
				json_object_array_add(a, json_object_new_string(s.c_str()));
			// Adding hands the reference over to o, so the single put at the end frees the whole
			// tree.
			json_object_object_add(o, k.c_str(), a);
		} else {
			json_object_object_add(o, k.c_str(), json_object_new_string(v.str().c_str()));
		}
	}
	// The returned text belongs to o, so it is copied before o is released.
	std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
	json_object_put(o);
	return s;
}

// Runs in a forked child before exec. Only stdin is replaced; stdout and stderr stay as they are,
// which lets the dump run keep its pipe on stdout.
void child_stdio()
{
	int fd = open("/dev/null", O_RDWR);
	if (fd >= 0) {
		dup2(fd, 0);
		// When stdin was closed, open may itself return 0, and closing that would undo the
		// redirection.
		if (fd > 2)
			close(fd);
	}
}

// The script's exit matters mainly when it fails or when a down came in meanwhile. A setup that
// exits with 0 changes nothing here: the interface comes up through its reports.
void script_done(evloop_process *p, int status)
{
	// The event loop passes only the embedded proc, so step back to the enclosing iface_process to
	// reach its owner, which must be set before the process is started.
	auto *ip = reinterpret_cast<iface_process *>(reinterpret_cast<char *>(p) - offsetof(iface_process, proc));
	interface &i = *ip->owner;
	// Cleared before anything else because proto_start below refuses to run while a script is
	// marked as running.
	i.script_running = false;
	std::string action = std::move(i.script_action);
	i.script_action.clear();
	if (action == "teardown") {
		iface_teardown_done(i);
		return;
	}
	if (action == "renew" && i.state != iface_state::teardown)
		return; // its outcome arrives as reports, like a setup's
	if (i.state == iface_state::teardown) {
		// The setup was cut short by a down; run the teardown now.
		if (!proto_start(i, "teardown"))
			iface_teardown_done(i);
		return;
	}
	if (i.state == iface_state::setup && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
		// A death by signal is shown the way shells do it, as 128 plus the signal: SIGTERM (15)
		// gives 143.
		vane::log_msg(vane::severity::err, "Interface '%s': the '%s' handler's setup failed (status %d)", i.name.c_str(),
		       i.config.proto.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
		if (std::find(i.errors.begin(), i.errors.end(), "SETUP_FAILED") == i.errors.end())
			i.errors.emplace_back("SETUP_FAILED");
		iface_proto_setup_failed(i);
	}
}

// The handler's program is expected to run for as long as the interface is in use, so its end
// during setup or up counts as a failure, even with status 0.
void command_done(evloop_process *p, int status)
{
	auto *ip = reinterpret_cast<iface_process *>(reinterpret_cast<char *>(p) - offsetof(iface_process, proc));
	interface &i = *ip->owner;
	i.command_running = false;
	// A down was held back until this program ended, so its exit completes the teardown whatever
	// the status.
	if (i.wait_command) {
		iface_teardown_done(i);
		return;
	}
	if (i.state == iface_state::setup || i.state == iface_state::up) {
		vane::log_msg(vane::severity::warning, "Interface '%s': the '%s' handler's program ended (status %d)", i.name.c_str(),
		       i.config.proto.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
		iface_proto_setup_failed(i);
	}
}

// A missing array gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> string_array(tlv_attr *a)
{
	std::vector<std::string> out;
	if (!a)
		return out;
	tlv_attr *cur;
	std::size_t rem;
	tlvmsg_for_each_attr(cur, a, rem) if (tlvmsg_type(cur) == TLVMSG_TYPE_STRING)
		out.emplace_back(tlvmsg_get_string(cur));
	return out;
}

// Integer fields may arrive as any integer type (the shell sends int32).
bool get_int(tlv_attr *a, long long &out)
{
	if (!a)
		return false;
	switch (tlvmsg_type(a)) {
	case TLVMSG_TYPE_INT8:
	case TLVMSG_TYPE_INT16:
	case TLVMSG_TYPE_INT32:
	case TLVMSG_TYPE_INT64:
		out = tlvmsg_cast_s64(a);
		return true;
	case TLVMSG_TYPE_STRING: {
		char *end = nullptr;
		const char *s = tlvmsg_get_string(a);
		out = strtoll(s, &end, 10);
		return *s && end && !*end;
	}
	default:
		return false;
	}
}

// Missing or unreadable counts as false; any number except 0 is true, also as text such as "1".
bool get_bool(tlv_attr *a)
{
	long long v = 0;
	return a && get_int(a, v) && v != 0;
}

// Missing, negative or unreadable values and those from 4294967295 up become 0xffffffff, which
// means forever.
std::uint32_t lifetime(tlv_attr *a)
{
	long long v;
	if (!get_int(a, v) || v < 0 || v >= 0xffffffffLL)
		return 0xffffffffu;
	return static_cast<std::uint32_t>(v);
}

// {ipaddr|address, mask, preferred, valid} entries; bad ones are logged and skipped.
bool parse_addrs(interface &i, tlv_attr *arr, int family, std::vector<ip_addr> &out)
{
	static const tlvmsg_policy pol[] = {
		{"ipaddr", TLVMSG_TYPE_STRING},    {"address", TLVMSG_TYPE_STRING}, {"mask", TLVMSG_TYPE_UNSPEC},
		{"preferred", TLVMSG_TYPE_UNSPEC}, {"valid", TLVMSG_TYPE_UNSPEC},
	};
	if (!arr)
		return true;
	tlv_attr *cur;
	std::size_t rem;
	tlvmsg_for_each_attr(cur, arr, rem)
	{
		if (tlvmsg_type(cur) != TLVMSG_TYPE_TABLE)
			continue;
		tlv_attr *tb[5] = {};
		tlvmsg_parse(pol, 5, tb, tlvmsg_data(cur), tlvmsg_data_len(cur));
		const char *addr = tb[0] ? tlvmsg_get_string(tb[0]) : tb[1] ? tlvmsg_get_string(tb[1]) : "";
		// Without a mask the entry is a single host address.
		long long mask = family == AF_INET ? 32 : 128;
		if (tb[2]) {
			if (tlvmsg_type(tb[2]) == TLVMSG_TYPE_STRING && family == AF_INET &&
			    strchr(tlvmsg_get_string(tb[2]), '.'))
				mask = netmask_to_prefix(tlvmsg_get_string(tb[2]));
			else if (!get_int(tb[2], mask))
				mask = -1;
		}
		ip_addr a;
		std::string text = std::string(addr) + "/" + std::to_string(mask);
		if (mask < 0 || !parse_prefix(family, text, a)) {
			vane::log_msg(vane::severity::err, "Interface '%s': handler reported a bad address '%s'", i.name.c_str(),
			       text.c_str());
			continue;
		}
		a.preferred = lifetime(tb[3]);
		a.valid = lifetime(tb[4]);
		// An address that never expires is also never deprecated, whatever preferred said:
		// preferred 3600 without valid is stored as forever for both.
		if (a.valid == 0xffffffffu)
			a.preferred = 0xffffffffu;
		out.push_back(a);
	}
	return true;
}

// Reads the entries like parse_addrs and appends the good ones to out. A bad target, mask or
// gateway drops that route alone.
void parse_routes(interface &i, tlv_attr *arr, int family, std::vector<route_entry> &out)
{
	static const tlvmsg_policy pol[] = {
		{"target", TLVMSG_TYPE_STRING}, {"netmask", TLVMSG_TYPE_UNSPEC}, {"gateway", TLVMSG_TYPE_STRING},
		{"metric", TLVMSG_TYPE_UNSPEC}, {"source", TLVMSG_TYPE_STRING},  {"table", TLVMSG_TYPE_UNSPEC},
	};
	if (!arr)
		return;
	tlv_attr *cur;
	std::size_t rem;
	tlvmsg_for_each_attr(cur, arr, rem)
	{
		if (tlvmsg_type(cur) != TLVMSG_TYPE_TABLE)
			continue;
		tlv_attr *tb[6] = {};
		tlvmsg_parse(pol, 6, tb, tlvmsg_data(cur), tlvmsg_data_len(cur));
		long long mask = family == AF_INET ? 32 : 128;
		if (tb[1]) {
			if (tlvmsg_type(tb[1]) == TLVMSG_TYPE_STRING && family == AF_INET &&
			    strchr(tlvmsg_get_string(tb[1]), '.'))
				mask = netmask_to_prefix(tlvmsg_get_string(tb[1]));
			else if (!get_int(tb[1], mask))
				mask = -1;
		}
		ip_addr t;
		std::string text = std::string(tb[0] ? tlvmsg_get_string(tb[0]) : "") + "/" + std::to_string(mask);
		if (mask < 0 || !parse_prefix(family, text, t)) {
			vane::log_msg(vane::severity::err, "Interface '%s': handler reported a bad route '%s'", i.name.c_str(),
			       text.c_str());
			continue;
		}
		t = network_of(t);
		route_entry r;
		r.family = family;
		r.target = t.address;
		r.mask = t.mask;
		if (tb[2]) {
			ip_addr g;
			if (!parse_prefix(family, tlvmsg_get_string(tb[2]), g)) {
				vane::log_msg(vane::severity::err, "Interface '%s': handler reported a bad gateway '%s'", i.name.c_str(),
				       tlvmsg_get_string(tb[2]));
				// The whole route is dropped, since without its nexthop it would be installed as
				// on-link.
				continue;
			}
			// An unspecified gateway means on-link.
			if (g.address != "0.0.0.0" && g.address != "::")
				r.nexthop = g.address;
		}
		long long v = 0;
		// A missing, negative or too large metric falls back to the one configured for the
		// interface.
		r.metric = get_int(tb[3], v) && v >= 0 && v <= 0x7fffffff ? static_cast<int>(v) : i.config.metric;
		if (tb[4]) {
			ip_addr s;
			// A source of length 0 matches every address, so it is left out as no restriction.
			if (parse_prefix(family, tlvmsg_get_string(tb[4]), s) && s.mask != 0)
				r.source = s.address + "/" + std::to_string(s.mask);
		}
		// 254 is the number of Linux's main table, which route_entry writes as 0, so it is left at
		// the default.
		if (get_int(tb[5], v) && v > 0 && v != 254 && v <= 0x7fffffff)
			r.table = static_cast<std::uint32_t>(v);
		out.push_back(r);
	}
}

// Starts the long-running program a handler asked for. argv goes to execvp unchanged, found
// through PATH, with no shell in between. Success only means the fork worked: a failed exec shows
// up later in command_done as status 127.
int run_command(interface &i, tlv_attr *cmd, tlv_attr *env)
{
	std::vector<std::string> argv = string_array(cmd);
	if (argv.empty())
		return CBUS_STATUS_INVALID_ARGUMENT;
	if (i.command_running) {
		vane::log_msg(vane::severity::err, "Interface '%s': handler started a second program", i.name.c_str());
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	std::vector<std::string> envs = string_array(env);
	pid_t pid = fork();
	if (pid < 0)
		return CBUS_STATUS_UNKNOWN_ERROR;
	if (pid == 0) {
		child_stdio();
		// The program's event script reports through the same bus.
		setenv("RAZURA_DIR", rzd.libdir.c_str(), 1);
		if (!rzd.socket.empty())
			setenv("CBUS_SOCKET", rzd.socket.c_str(), 1);
		for (auto &e : envs) {
			// Split at the first '=', so "A=b=c" sets A to "b=c". Entries without '=' or with an
			// empty name are ignored.
			auto eq = e.find('=');
			if (eq != std::string::npos && eq > 0)
				setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
		}
		std::vector<char *> args;
		for (auto &a : argv)
			args.push_back(a.data());
		args.push_back(nullptr);
		execvp(args[0], args.data());
		// _exit leaves without running the exit handlers or flushing the stdio buffers inherited
		// from the daemon.
		_exit(127);
	}
	i.command.proc.pid = pid;
	i.command.proc.cb = command_done;
	evloop_process_add(&i.command.proc);
	i.command_running = true;
	return 0;
}

} // namespace

// Rebuilds the handler list by running each script in turn and waiting for it, so the caller
// blocks until all have answered. Pointers obtained from proto_find before are invalid afterwards.
void proto_scan_handlers()
{
	rzd.handlers.clear();
	std::string dir = rzd.libdir + "/proto";
	std::vector<std::string> files;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n.size() > 3 && n.compare(n.size() - 3, 3, ".sh") == 0)
				files.push_back(dir + "/" + n);
		}
		closedir(d);
	}
	// readdir has no fixed order; sorting makes it predictable which file wins when two offer the
	// same protocol.
	std::sort(files.begin(), files.end());
	for (auto &f : files) {
		// The file name is ours (read from our own directory); still, it
		// reaches sh as one argument, never through a shell command line.
		int pfd[2];
		if (pipe(pfd) < 0)
			continue;
		pid_t pid = fork();
		if (pid == 0) {
			dup2(pfd[1], 1);
			close(pfd[0]);
			close(pfd[1]);
			child_stdio();
			setenv("RAZURA_DIR", rzd.libdir.c_str(), 1);
			execl("/bin/sh", "sh", f.c_str(), "", "dump", static_cast<char *>(nullptr));
			_exit(127);
		}
		// The parent must close its write end, or read would never see the end of the output.
		close(pfd[1]);
		std::string out;
		char buf[512];
		ssize_t n;
		// Read to the end before waiting: a child with more output than the pipe holds would block
		// and never exit.
		while ((n = read(pfd[0], buf, sizeof(buf))) > 0)
			out.append(buf, static_cast<std::size_t>(n));
		close(pfd[0]);
		int st = 0;
		if (pid > 0)
			waitpid(pid, &st, 0);
		// One line per protocol: "<name> <no_device 0|1>".
		std::size_t pos = 0;
		while (pos < out.size()) {
			auto nl = out.find('\n', pos);
			std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
			pos = nl == std::string::npos ? out.size() : nl + 1;
			auto sp = line.find(' ');
			std::string name = line.substr(0, sp);
			// static and none cannot be taken over by a script, and a name already in the list
			// keeps its first handler.
			if (name.empty() || name == "static" || name == "none" || proto_find(name))
				continue;
			// "foo 1" gives foo with no_device set; "foo 0" or a bare "foo" leaves it false.
			rzd.handlers.push_back({name, f, sp != std::string::npos && line.substr(sp + 1) == "1"});
		}
	}
}

// The pointer leads into rzd.handlers, so use it at once and do not keep it across a scan.
const proto_handler *proto_find(std::string_view name)
{
	for (auto &h : rzd.handlers)
		if (h.name == name)
			return &h;
	return nullptr;
}

// Returns once the child is forked; script_done gets the outcome. False means nothing was started
// (no such handler, a script still running, or fork failed), so no callback will follow and the
// caller must move the interface on itself.
bool proto_start(interface &i, const char *action)
{
	const proto_handler *h = proto_find(i.config.proto);
	if (!h || i.script_running)
		return false;
	std::string opts = options_json(i);
	pid_t pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0) {
		child_stdio();
		setenv("RAZURA_DIR", rzd.libdir.c_str(), 1);
		if (!rzd.socket.empty())
			setenv("CBUS_SOCKET", rzd.socket.c_str(), 1);
		// The options travel as one argument, so spaces and quotes in them need no escaping.
		execl("/bin/sh", "sh", h->script.c_str(), h->name.c_str(), action, i.name.c_str(), opts.c_str(),
		      i.device.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	i.script.proc.pid = pid;
	i.script.proc.cb = script_done;
	evloop_process_add(&i.script.proc);
	i.script_running = true;
	// script_done reads this to tell a teardown or renew from a setup.
	i.script_action = action;
	return true;
}

// Does nothing when no program runs. After other signals the program still counts as running until
// command_done sees it exit.
void proto_kill_command(interface &i, int sig)
{
	if (i.command_running)
		kill(i.command.proc.pid, sig);
	// After SIGKILL the process is taken off the event loop, so command_done will not run for it;
	// the flag is cleared here instead, and a new program may be started right away.
	if (sig == SIGKILL && i.command_running) {
		evloop_process_delete(&i.command.proc);
		i.command_running = false;
	}
}

// Handles one report and returns the bus status for it. Updates and program starts are accepted
// only during setup or up, so a late report cannot put addresses back on an interface that is
// going down.
int proto_notify(interface &i, tlv_attr *msg)
{
	enum {
		A_ACTION,
		A_LINK,
		A_IFNAME,
		A_IPADDR,
		A_IP6ADDR,
		A_ROUTES,
		A_ROUTES6,
		A_DNS,
		A_SEARCH,
		A_PREFIX,
		A_DATA,
		A_KEEP,
		A_CMD,
		A_ENV,
		A_SIGNAL,
		A_ERROR,
		A_MAX
	};
	// Entries must stay in the order of the enum above, since tb is indexed by it. UNSPEC fields
	// accept several types and are checked by get_int or get_bool.
	static const tlvmsg_policy pol[A_MAX] = {
		{"action", TLVMSG_TYPE_UNSPEC},   {"link-up", TLVMSG_TYPE_UNSPEC}, {"ifname", TLVMSG_TYPE_STRING},
		{"ipaddr", TLVMSG_TYPE_ARRAY},    {"ip6addr", TLVMSG_TYPE_ARRAY},  {"routes", TLVMSG_TYPE_ARRAY},
		{"routes6", TLVMSG_TYPE_ARRAY},   {"dns", TLVMSG_TYPE_ARRAY},      {"dns_search", TLVMSG_TYPE_ARRAY},
		{"ip6prefix", TLVMSG_TYPE_ARRAY}, {"data", TLVMSG_TYPE_TABLE},     {"keep", TLVMSG_TYPE_UNSPEC},
		{"command", TLVMSG_TYPE_ARRAY},   {"env", TLVMSG_TYPE_ARRAY},      {"signal", TLVMSG_TYPE_UNSPEC},
		{"error", TLVMSG_TYPE_ARRAY},
	};
	tlv_attr *tb[A_MAX] = {};
	if (tlvmsg_parse(pol, A_MAX, tb, tlv_data(msg), tlv_len(msg)) < 0)
		return CBUS_STATUS_INVALID_ARGUMENT;
	long long action = -1;
	if (!get_int(tb[A_ACTION], action))
		return CBUS_STATUS_INVALID_ARGUMENT;
	switch (action) {
	case PROTO_UPDATE: {
		if (i.state != iface_state::setup && i.state != iface_state::up)
			return CBUS_STATUS_PERMISSION_DENIED;
		bool keep = get_bool(tb[A_KEEP]);
		std::vector<ip_addr> addrs, prefixes;
		std::vector<route_entry> routes;
		parse_addrs(i, tb[A_IPADDR], AF_INET, addrs);
		parse_addrs(i, tb[A_IP6ADDR], AF_INET6, addrs);
		parse_addrs(i, tb[A_PREFIX], AF_INET6, prefixes);
		parse_routes(i, tb[A_ROUTES], AF_INET, routes);
		parse_routes(i, tb[A_ROUTES6], AF_INET6, routes);
		// Without keep the report replaces everything reported before; with keep it adds to it.
		if (!keep) {
			i.addrs.clear();
			i.routes.clear();
			i.dns.clear();
			i.dns_search.clear();
			i.prefixes.clear();
			i.data.clear();
		}
		for (auto &a : addrs)
			if (std::find(i.addrs.begin(), i.addrs.end(), a) == i.addrs.end())
				i.addrs.push_back(a);
		for (auto &r : routes)
			if (std::find(i.routes.begin(), i.routes.end(), r) == i.routes.end())
				i.routes.push_back(r);
		for (auto &p : prefixes)
			i.prefixes.push_back(network_of(p));
		for (auto &d : string_array(tb[A_DNS])) {
			ip_addr tmp;
			// tmp only checks that the text is an IPv4 or IPv6 address; the list keeps the text as
			// reported.
			if ((parse_prefix(AF_INET, d, tmp) || parse_prefix(AF_INET6, d, tmp)) &&
			    std::find(i.dns.begin(), i.dns.end(), d) == i.dns.end())
				i.dns.push_back(d);
		}
		for (auto &d : string_array(tb[A_SEARCH]))
			i.dns_search.push_back(d);
		if (tb[A_DATA]) {
			auto *p = reinterpret_cast<const std::uint8_t *>(tb[A_DATA]);
			// The whole attribute is copied, header and padding included, so data remains a
			// complete field that can outlive the message.
			i.data.assign(p, p + tlv_pad_len(tb[A_DATA]));
		}
		std::string ifname = tb[A_IFNAME] ? tlvmsg_get_string(tb[A_IFNAME]) : "";
		// A "*" is treated like a report without a device name.
		if (ifname == "*")
			ifname.clear();
		// Called last, when the interface's lists are complete. A report that says nothing about
		// the link counts as link up.
		iface_proto_update(i, tb[A_LINK] ? get_bool(tb[A_LINK]) : true, ifname);
		return 0;
	}
	case PROTO_RUN_COMMAND:
		if (i.state != iface_state::setup && i.state != iface_state::up)
			return CBUS_STATUS_PERMISSION_DENIED;
		return run_command(i, tb[A_CMD], tb[A_ENV]);
	case PROTO_KILL_COMMAND: {
		long long sig = SIGTERM;
		// Names are matched without the SIG prefix and in capitals. Anything else must be a number
		// from 1 to 64, also as text, so "TERM" and "15" do the same; without a signal field
		// SIGTERM is sent.
		static const std::pair<const char *, int> names[] = {
			{"HUP", SIGHUP},   {"INT", SIGINT},   {"KILL", SIGKILL},
			{"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM},
		};
		bool named = false;
		if (tb[A_SIGNAL] && tlvmsg_type(tb[A_SIGNAL]) == TLVMSG_TYPE_STRING) {
			for (auto &[n, v] : names) {
				if (std::strcmp(tlvmsg_get_string(tb[A_SIGNAL]), n) == 0) {
					sig = v;
					named = true;
				}
			}
		}
		if (tb[A_SIGNAL] && !named && (!get_int(tb[A_SIGNAL], sig) || sig <= 0 || sig >= 65))
			return CBUS_STATUS_INVALID_ARGUMENT;
		proto_kill_command(i, static_cast<int>(sig));
		return 0;
	}
	case PROTO_ERROR:
		for (auto &e : string_array(tb[A_ERROR])) {
			vane::log_msg(vane::severity::err, "Interface '%s': handler reported error %s", i.name.c_str(), e.c_str());
			// Each error is logged every time but listed once, so a handler that keeps retrying
			// does not make the list grow.
			if (std::find(i.errors.begin(), i.errors.end(), e) == i.errors.end())
				i.errors.push_back(e);
		}
		return 0;
	// Accepted without any effect, so handlers that send them do not get an error back.
	case PROTO_BLOCK_RESTART:
	case PROTO_SET_AVAILABLE:
		return 0;
	case PROTO_SETUP_FAILED:
		// Ignored in other states, where there is no setup left to fail.
		if (i.state == iface_state::setup || i.state == iface_state::up)
			iface_proto_setup_failed(i);
		return 0;
	default:
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
}

} // namespace razura
