// The `system` object (board identity, run-time figures, reboot) and the
// hotplug objects through which daemons that cannot run scripts deliver
// events to /etc/hotplug.d/<name>/.
#include "svcd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <ctime>

#include <libvane/evloop.h>
#include <libvane/text.h>

namespace svcd {
namespace {

// Shared by m_board and m_info. Each calls tlv_buf_init before adding fields and sends the reply
// before returning, so on the single-threaded loop one reply never mixes with another.
tlv_buf reply;

// An unreadable file and an empty one both give an empty string, which callers treat as "no
// value".
std::string read_file(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return {};
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// The first line, or up to the first NUL (device-tree strings).
std::string first_string(std::string s)
{
	// The explicit length 2 matters: built from the bare literal, the view would end at its
	// leading NUL and search for nothing. A device-tree list such as "a,b\0c,d\0" yields "a,b".
	auto end = s.find_first_of(std::string_view("\0\n", 2));
	if (end != std::string::npos)
		s.resize(end);
	return s;
}

// The release file holds NAME='value' lines (shell assignments with single
// quotes, '\'' for a quote inside).
std::map<std::string, std::string> read_release(const char *path)
{
	// A missing file gives an empty map, a line without a name before '=' is skipped, and a
	// repeated name keeps its last value.
	std::map<std::string, std::string> out;
	std::istringstream in(read_file(path));
	std::string line;
	while (std::getline(in, line)) {
		auto eq = line.find('=');
		if (eq == std::string::npos || eq == 0)
			continue;
		std::string key = line.substr(0, eq), val, rest = line.substr(eq + 1);
		// Quoted and bare pieces are joined as a shell would. For 'it'\''s' the first quoted piece
		// adds it, the backslash branch adds the quote, and the last piece adds s, giving it's. An
		// unclosed quote runs to the end of the line.
		for (size_t i = 0; i < rest.size(); i++) {
			char c = rest[i];
			if (c == '\'') {
				auto close = rest.find('\'', i + 1);
				if (close == std::string::npos)
					close = rest.size();
				val += rest.substr(i + 1, close - i - 1);
				i = close;
			} else if (c == '"') {
				auto close = rest.find('"', i + 1);
				if (close == std::string::npos)
					close = rest.size();
				val += rest.substr(i + 1, close - i - 1);
				i = close;
			} else if (c == '\\' && i + 1 < rest.size()) {
				val += rest[++i];
			} else if (c == ' ' || c == '\t' || c == '#') {
				// Reached outside quotes alone, so blanks and '#' inside a quoted value are kept.
				break;
			} else {
				val += c;
			}
		}
		out[key] = val;
	}
	return out;
}

// Prefers "system type", returned as soon as it is seen. Otherwise the first non-empty "model
// name" is used, since the file repeats it per processor. With neither key the result is empty and
// m_board leaves the field out.
std::string cpu_system()
{
	std::istringstream in(read_file("/proc/cpuinfo"));
	std::string line, model;
	while (std::getline(in, line)) {
		auto colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		// Cuts the blanks or tabs that pad the key before the colon, so "model name\t: X" compares
		// equal to "model name".
		std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
		std::string val = line.substr(colon + 1);
		val.erase(0, val.find_first_not_of(" \t"));
		if (key == "system type")
			return val;
		if (key == "model name" && model.empty())
			model = val;
	}
	return model;
}

// /tmp/sysinfo (written by pre-init) first, the device tree itself second.
std::string board_value(const char *sysinfo, const char *dt)
{
	std::string v = first_string(read_file(sysinfo));
	if (v.empty())
		v = first_string(read_file(dt));
	return v;
}

int m_board(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	utsname u{};
	uname(&u);
	tlv_buf_init(&reply, 0);
	tlvmsg_add_string(&reply, "kernel", u.release);
	tlvmsg_add_string(&reply, "hostname", u.nodename);
	std::string sys = cpu_system();
	if (!sys.empty())
		tlvmsg_add_string(&reply, "system", sys.c_str());
	std::string model = board_value("/tmp/sysinfo/model", "/proc/device-tree/model");
	if (!model.empty())
		tlvmsg_add_string(&reply, "model", model.c_str());
	std::string board = board_value("/tmp/sysinfo/board_name", "/proc/device-tree/compatible");
	if (!board.empty())
		tlvmsg_add_string(&reply, "board_name", board.c_str());
	const char *initramfs = std::getenv("INITRAMFS");
	// True when the variable is set, not empty and not exactly "0".
	tlvmsg_add_bool(&reply, "initramfs", initramfs && *initramfs && std::strcmp(initramfs, "0"));
	auto rel = read_release("/etc/corvane_release");
	void *r = tlvmsg_open_table(&reply, "release");
	static const char *const fields[][2] = {
		{"distribution", "DISTRIB_ID"},   {"version", "DISTRIB_RELEASE"},
		{"revision", "DISTRIB_REVISION"}, {"codename", "DISTRIB_CODENAME"},
		{"target", "DISTRIB_TARGET"},     {"description", "DISTRIB_DESCRIPTION"},
	};
	for (auto &f : fields) {
		// Absent release names are left out of the table; with no release file the table is still
		// sent, but empty.
		auto it = rel.find(f[1]);
		if (it != rel.end())
			tlvmsg_add_string(&reply, f[0], it->second.c_str());
	}
	tlv_nest_end(&reply, r);
	cbus_send_reply(ctx, req, tlv_buf_root(&reply));
	return CBUS_STATUS_OK;
}

// Expects text to begin with a newline, so that a key matches at the start of a line: "Cached"
// must not hit "SwapCached". Returns bytes, or 0 when the key is absent.
uint64_t meminfo(const std::string &text, const char *key)
{
	auto p = text.find(std::string("\n") + key + ":");
	if (p == std::string::npos)
		return 0;
	// The 2 skips the newline and the colon around the key. strtoull then passes the padding and
	// stops at " kB", so "MemAvailable:   2048 kB" gives 2048 * 1024 = 2097152.
	return std::strtoull(text.c_str() + p + std::strlen(key) + 2, nullptr, 10) * 1024;
}

int m_info(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	struct sysinfo si {};
	if (sysinfo(&si) < 0)
		return CBUS_STATUS_UNKNOWN_ERROR;
	// The added newline lets meminfo find a key on the very first line too.
	std::string mi = "\n" + read_file("/proc/meminfo");
	time_t now = time(nullptr);
	tm lt{};
	localtime_r(&now, &lt);
	tlv_buf_init(&reply, 0);
	// Seconds since the epoch shifted by the zone's offset, so the figure reads as local
	// wall-clock time; at UTC+1 it is 3600 ahead of now.
	tlvmsg_add_u32(&reply, "localtime", static_cast<uint32_t>(now + lt.tm_gmtoff));
	tlvmsg_add_u32(&reply, "uptime", static_cast<uint32_t>(si.uptime));
	void *l = tlvmsg_open_array(&reply, "load");
	// The kernel's fixed-point averages over 1, 5 and 15 minutes are passed on unscaled: a load of
	// 1.00 is sent as 65536.
	for (unsigned long v : si.loads)
		tlvmsg_add_u32(&reply, nullptr, static_cast<uint32_t>(v));
	tlv_nest_end(&reply, l);
	// sysinfo counts memory in units of mem_unit bytes; a zero unit is taken as 1 so the totals
	// don't become zero.
	uint64_t unit = si.mem_unit ? si.mem_unit : 1;
	void *m = tlvmsg_open_table(&reply, "memory");
	tlvmsg_add_u64(&reply, "total", si.totalram * unit);
	tlvmsg_add_u64(&reply, "free", si.freeram * unit);
	tlvmsg_add_u64(&reply, "shared", si.sharedram * unit);
	tlvmsg_add_u64(&reply, "buffered", si.bufferram * unit);
	// struct sysinfo has no field for available or cached memory, so these two come from
	// /proc/meminfo.
	tlvmsg_add_u64(&reply, "available", meminfo(mi, "MemAvailable"));
	tlvmsg_add_u64(&reply, "cached", meminfo(mi, "Cached"));
	tlv_nest_end(&reply, m);
	void *s = tlvmsg_open_table(&reply, "swap");
	tlvmsg_add_u64(&reply, "total", si.totalswap * unit);
	tlvmsg_add_u64(&reply, "free", si.freeswap * unit);
	tlv_nest_end(&reply, s);
	cbus_send_reply(ctx, req, tlv_buf_root(&reply));
	return CBUS_STATUS_OK;
}

// Must outlive m_reboot, because the loop uses it after the handler has returned.
evloop_timeout reboot_timer;

// A request during a running shut-down succeeds without arming the timer again.
int m_reboot(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *)
{
	if (rc_shutting_down())
		return CBUS_STATUS_OK;
	// Answer first; the shut-down starts on the next loop turn.
	reboot_timer.cb = [](evloop_timeout *) { rc_shutdown(); };
	evloop_timeout_set(&reboot_timer, 0);
	return CBUS_STATUS_OK;
}

const cbus_method system_methods[] = {
	CBUS_METHOD_NOARG("board", m_board),
	CBUS_METHOD_NOARG("info", m_info),
	CBUS_METHOD_NOARG("reboot", m_reboot),
};
cbus_object_type system_type = CBUS_OBJECT_TYPE("system", system_methods);
cbus_object system_obj;

// ---- hotplug ---------------------------------------------------------------

// The objects daemons call: the forwarder's lease script (dhcp, neigh, tftp)
// and the time client (ntp).
const char *const hotplug_names[] = {"dhcp", "neigh", "tftp", "ntp"};
// Counts the call whose script is running as well, since that entry stays at the front of the
// queue.
constexpr size_t hotplug_queue_max = 256;

struct hotplug_call {
	std::string name;
	std::vector<std::string> env;
};
// Calls run one at a time in order of arrival. The front entry belongs to the running script while
// hotplug_proc.pid is nonzero, and hotplug_done removes it.
std::deque<hotplug_call> hotplug_queue;
evloop_process hotplug_proc;

void hotplug_run_next();

// The exit status is ignored: a failed script doesn't hold up later calls. The pid has to be
// cleared first, as hotplug_run_next starts nothing while it is set.
void hotplug_done(evloop_process *, int)
{
	hotplug_proc.pid = 0;
	hotplug_queue.pop_front();
	hotplug_run_next();
}

void hotplug_run_next()
{
	// A successful spawn sets the pid and so ends the loop. A failed one drops its call and tries
	// the next; without that pop the same call would be retried endlessly.
	while (!hotplug_queue.empty() && !hotplug_proc.pid) {
		auto &c = hotplug_queue.front();
		pid_t pid = spawn({"/sbin/hotplug-call", c.name}, &c.env);
		if (pid <= 0) {
			hotplug_queue.pop_front();
			continue;
		}
		hotplug_proc.pid = pid;
		hotplug_proc.cb = hotplug_done;
		evloop_process_add(&hotplug_proc);
	}
}

const tlvmsg_policy hotplug_policy[] = {{"env", TLVMSG_TYPE_ARRAY}};

// Checks the whole call before queueing it, so one bad entry refuses the call and no script sees
// part of its environment. OK means the call was accepted, not that its script succeeded.
int m_hotplug_call(cbus_context *, cbus_object *obj, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	if (tlvmsg_parse(hotplug_policy, 1, tb, tlv_data(msg), tlv_len(msg)) < 0)
		return CBUS_STATUS_INVALID_ARGUMENT;
	// One handler serves each of the hotplug objects; the name decides the directory, so
	// "hotplug.dhcp" gives "dhcp".
	std::string name = obj->name + std::strlen("hotplug.");
	// Starting with default_path gives the script an explicit environment instead of svcd's own.
	// The filter refuses PATH from callers, so no later entry can compete with it.
	hotplug_call c{name, {default_path}};
	if (tb[0]) {
		tlv_attr *cur;
		size_t rem;
		tlvmsg_for_each_attr(cur, tb[0], rem)
		{
			if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING)
				return CBUS_STATUS_INVALID_ARGUMENT;
			std::string_view e = tlvmsg_get_string(cur);
			std::string why;
			if (!hotplug_env_allowed(e, why)) {
				log_msg(severity::warning, "hotplug.%s call refused: %s", name.c_str(), why.c_str());
				return CBUS_STATUS_INVALID_ARGUMENT;
			}
			c.env.emplace_back(e);
		}
	}
	// When the queue is full the new call is refused and those already waiting keep their places.
	if (hotplug_queue.size() >= hotplug_queue_max) {
		log_msg(severity::warning, "hotplug.%s call dropped: %zu calls waiting", name.c_str(),
			hotplug_queue.size());
		return CBUS_STATUS_UNKNOWN_ERROR;
	}
	hotplug_queue.push_back(std::move(c));
	hotplug_run_next();
	return CBUS_STATUS_OK;
}

const cbus_method hotplug_methods[] = {CBUS_METHOD("call", m_hotplug_call, hotplug_policy)};
cbus_object_type hotplug_type = CBUS_OBJECT_TYPE("hotplug", hotplug_methods);
// Owns the strings that the name pointers in hotplug_objs refer to, so it must stay unchanged once
// the objects are registered.
std::vector<std::string> hotplug_paths;
cbus_object hotplug_objs[std::size(hotplug_names)];

} // namespace

bool hotplug_env_allowed(std::string_view e, std::string &why)
{
	// The first '=' ends the name, so "A=b=c" sets A to "b=c". The value itself is not checked,
	// and may be empty.
	auto eq = e.find('=');
	if (eq == std::string_view::npos) {
		why = "'" + std::string(e) + "' is not NAME=value";
		return false;
	}
	std::string_view n = e.substr(0, eq);
	if (!vane::is_shell_name(n)) {
		why = "'" + std::string(n) + "' is not a variable name";
		return false;
	}
	// These change what the root scripts run or how the shell splits words.
	if (n == "PATH" || n == "IFS" || n.substr(0, 3) == "LD_") {
		why = "the caller may not set " + std::string(n);
		return false;
	}
	return true;
}

int system_init()
{
	system_obj.name = "system";
	system_obj.type = &system_type;
	system_obj.methods = system_methods;
	system_obj.n_methods = system_type.n_methods;
	return cbus_add_object(bus, &system_obj);
}

int hotplug_init()
{
	// Without the reserve, growing the vector could move the strings and leave earlier o.name
	// pointers dangling; short names like "hotplug.ntp" may be stored inside the string object
	// itself.
	hotplug_paths.reserve(std::size(hotplug_names));
	for (size_t i = 0; i < std::size(hotplug_names); i++) {
		hotplug_paths.push_back(std::string("hotplug.") + hotplug_names[i]);
		cbus_object &o = hotplug_objs[i];
		o.name = hotplug_paths.back().c_str();
		o.type = &hotplug_type;
		o.methods = hotplug_methods;
		o.n_methods = hotplug_type.n_methods;
		// The first failure ends the set-up and is returned; the remaining names are then not
		// registered.
		if (int ret = cbus_add_object(bus, &o))
			return ret;
	}
	return 0;
}

} // namespace svcd
