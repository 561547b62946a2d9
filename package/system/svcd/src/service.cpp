// The `service` object: services declared by init scripts, their instances
// (started, respawned within limits, restarted when their description or a
// watched file changes, stopped on removal), signals, and events.
#include "svcd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include <libvane/evloop.h>
#include <libvane/md5.h>
#include <libvane/text.h>
#include <libvane/tlvmsg_json.h>

// Keeps the table of services and their instances and moves each instance between running,
// stopping, waiting to respawn and removed. A declaration is checked as a whole, then
// instance_update starts, restarts or leaves alone each instance in it. Process exits and timers
// come back from the event loop through instance_exited and instance_timer, which decide on the
// next start. Stopping is asynchronous: halt and next record what is to happen once the process
// has ended, and a deleted service stays in the table until its last instance is gone. The bus
// methods share one reply buffer, so each one initialises it before filling it.
extern char **environ;

namespace svcd {
namespace {

// Respawn defaults: a run shorter than this many seconds is a crash ...
constexpr int respawn_threshold = 3600;
// ... restarted after this many seconds ...
constexpr int respawn_delay = 5;
// ... at most this many crashes in a row (0: no limit).
constexpr int respawn_retry = 5;
// From SIGTERM to SIGKILL when an instance is stopped.
constexpr int term_grace_ms = 5000;

struct instance_config {
	std::vector<std::string> command;
	std::vector<std::string> env; // NAME=value, in the order given
	std::vector<std::string> files;
	// Being part of the comparison below, these make a re-declaration with the same paths but
	// changed file contents count as a new description.
	std::vector<std::string> digests; // of files, taken when declared
	bool respawn = false;
	int threshold = respawn_threshold, delay = respawn_delay, retry = respawn_retry;
	int delay_ms = -1; // when set, replaces delay (the bus daemon's quick restart)
	// Kept as text so that the defaulted comparison covers it; the same keys in another order
	// therefore count as a change.
	std::string extra; // the rest of the description (jail, mdns ...), as JSON
	bool operator==(const instance_config &) const = default;
};

struct service;
struct instance;

// The event loop hands its callbacks a pointer to p, which they cast back to this record to reach
// owner. That works only while p is the first member; the same holds for t in timer_rec.
struct proc_rec {
	evloop_process p;
	instance *owner;
};
struct timer_rec {
	evloop_timeout t;
	instance *owner;
};

// Owned by the instances map of svc under the key name, which instance_remove uses to erase it. A
// pid of 0 means that no process is running.
struct instance {
	service *svc;
	std::string name;
	instance_config cfg;
	// A description to start with once the running process has ended.
	std::unique_ptr<instance_config> next;
	proc_rec proc{};
	timer_rec timer{}; // kill grace while running, respawn delay otherwise
	pid_t pid = 0;
	bool halt = false;     // remove once the process has ended
	bool stopping = false; // SIGTERM sent
	bool given_up = false;
	int crashes = 0;
	// Stays -1 until a first process has ended. Death by a signal is stored as 128 plus its
	// number, so SIGKILL (9) gives 137.
	int exit_code = -1;
	timespec started{};
	// The event loop holds pointers to the timer and process records inside this object, so both
	// must be unhooked before the memory goes.
	~instance()
	{
		evloop_timeout_cancel(&timer.t);
		evloop_process_delete(&proc.p);
	}
};

struct service {
	std::string name, script;
	// Held by pointer so that an instance never moves while the event loop refers to the records
	// inside it.
	std::map<std::string, std::unique_ptr<instance>> instances;
	json_ptr triggers, validate, data;
	bool deleted = false; // kept only until its instances have ended
};

std::map<std::string, std::unique_ptr<service>> services;
// Set while service_stop_all waits for instances to end; instance_destroyed calls it once and
// clears it.
void (*all_stopped_cb)();

void instance_start(instance *in);
void instance_exited(evloop_process *p, int status);
void instance_timer(evloop_timeout *t);

// A file that cannot be opened or read yields "-". A missing file thus equals itself from one
// declaration to the next, and its appearing later counts as a change.
std::string file_digest(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "-";
	md5_ctx ctx;
	md5_begin(&ctx);
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		md5_hash(buf, static_cast<size_t>(n), &ctx);
	close(fd);
	unsigned char d[16];
	md5_end(d, &ctx);
	return n < 0 ? "-" : vane::hex_encode(d);
}

// Takes a JSON integer or a decimal string from 0 to INT_MAX: 10 and "10" both give 10, while -1,
// "" and "10s" fail. On failure out keeps its value, so a caller's default survives.
bool to_uint(json_object *v, int &out)
{
	if (json_object_is_type(v, json_type_int)) {
		int64_t i = json_object_get_int64(v);
		if (i < 0 || i > INT_MAX)
			return false;
		out = static_cast<int>(i);
		return true;
	}
	if (json_object_is_type(v, json_type_string)) {
		const char *s = json_object_get_string(v);
		char *end;
		// strtol sets errno on overflow but does not clear it on success, so an old error would
		// otherwise look like a bad number.
		errno = 0;
		long l = std::strtol(s, &end, 10);
		if (!*s || *end || errno || l < 0 || l > INT_MAX)
			return false;
		out = static_cast<int>(l);
		return true;
	}
	return false;
}

// Numbers are accepted and stored as their text, so 80 becomes "80"; null, booleans and nested
// values are refused. After a failure out may already hold the elements before the bad one.
bool string_array(json_object *a, std::vector<std::string> &out)
{
	if (!json_object_is_type(a, json_type_array))
		return false;
	for (size_t i = 0; i < json_object_array_length(a); i++) {
		json_object *e = json_object_array_get_idx(a, i);
		if (json_object_is_type(e, json_type_string))
			out.emplace_back(json_object_get_string(e));
		else if (json_object_is_type(e, json_type_int) || json_object_is_type(e, json_type_double))
			out.emplace_back(json_object_get_string(e));
		else
			return false;
	}
	return true;
}

// One instance description from a `set`/`add` call.
bool parse_instance(json_object *o, instance_config &c, std::string &why)
{
	if (!json_object_is_type(o, json_type_object)) {
		why = "not an object";
		return false;
	}
	// Collects the keys not handled below, so that a change in one of them still restarts the
	// instance and a verbose list can show them.
	json_ptr extra(json_object_new_object());
	json_object_object_foreach(o, key, val)
	{
		std::string_view k = key;
		if (k == "command") {
			if (!string_array(val, c.command) || c.command.empty() || c.command[0].empty()) {
				why = "command must be a non-empty array of strings";
				return false;
			}
		} else if (k == "env") {
			if (!json_object_is_type(val, json_type_object)) {
				why = "env must be an object";
				return false;
			}
			json_object_object_foreach(val, ek, ev)
			{
				if (!vane::is_shell_name(ek) || json_object_is_type(ev, json_type_object) ||
				    json_object_is_type(ev, json_type_array)) {
					why = std::string("bad environment variable ") + ek;
					return false;
				}
				// A null value gives an empty variable and other scalars their text:
				// {"A":null,"B":1} becomes "A=" and "B=1". Each entry therefore contains an equals
				// sign, which list_service relies on when it splits them again.
				c.env.push_back(std::string(ek) + "=" + (ev ? json_object_get_string(ev) : ""));
			}
		} else if (k == "file") {
			if (!string_array(val, c.files)) {
				why = "file must be an array of paths";
				return false;
			}
			// The digests are taken here and compared when the instance is declared again; a
			// changed file has no effect on the running process before that.
			for (auto &f : c.files)
				c.digests.push_back(file_digest(f));
		} else if (k == "respawn") {
			c.respawn = true;
			if (!json_object_is_type(val, json_type_array) || json_object_array_length(val) > 3) {
				why = "respawn takes up to three numbers";
				return false;
			}
			// The array fills these in order and a shorter one leaves the rest at their defaults:
			// [10] means threshold 10, delay 5 and retry 5, and [] keeps all three defaults.
			int *fields[] = {&c.threshold, &c.delay, &c.retry};
			for (size_t i = 0; i < json_object_array_length(val); i++) {
				if (!to_uint(json_object_array_get_idx(val, i), *fields[i])) {
					why = "respawn values must be non-negative integers";
					return false;
				}
			}
		} else {
			// json_object_object_add takes over a reference, while val still belongs to the
			// message's own object, hence the extra json_object_get.
			json_object_object_add(extra.get(), key, json_object_get(val));
		}
	}
	if (c.command.empty()) {
		why = "no command";
		return false;
	}
	c.extra = json_object_to_json_string_ext(extra.get(), JSON_C_TO_STRING_PLAIN);
	return true;
}

// Called after an instance has left the map. It may free svc, so callers must not touch the
// service afterwards.
void instance_destroyed(service *svc)
{
	if (svc->deleted && svc->instances.empty())
		services.erase(svc->name);
	if (all_stopped_cb) {
		for (auto &[n, s] : services)
			if (!s->instances.empty())
				return;
		auto cb = all_stopped_cb;
		// Cleared before the call, so that the callback runs once and may itself begin another
		// stop without its new callback being wiped.
		all_stopped_cb = nullptr;
		cb();
	}
}

// Removes a stopped instance from its service (the pointer dies here).
void instance_remove(instance *in)
{
	// Read first, because the erase below frees the instance.
	service *svc = in->svc;
	svc->instances.erase(in->name);
	instance_destroyed(svc);
}

// Runs the command with this process's environment, overlaid by the configured one. A command that
// cannot be executed still gets a pid here: the child exits with 127, and instance_exited handles
// that like any other exit.
void instance_start(instance *in)
{
	// A start can come from a new declaration while a respawn is still pending; without this the
	// timer would later start a second process.
	evloop_timeout_cancel(&in->timer.t);
	std::vector<std::string> env;
	for (char **e = environ; *e; e++) {
		std::string_view v = *e;
		auto eq = v.find('=');
		bool replaced = false;
		// The comparison includes the equals sign, so only the whole name matches: for an
		// inherited "PATH=/bin" it compares the five characters "PATH=", and a configured
		// "PATHX=1" does not replace it.
		for (auto &o : in->cfg.env)
			if (eq != std::string_view::npos && o.compare(0, eq + 1, v.substr(0, eq + 1)) == 0)
				replaced = true;
		if (!replaced)
			env.emplace_back(v);
	}
	env.insert(env.end(), in->cfg.env.begin(), in->cfg.env.end());
	in->stopping = false;
	in->given_up = false;
	in->pid = spawn(in->cfg.command, &env);
	clock_gettime(CLOCK_MONOTONIC, &in->started);
	if (in->pid <= 0) {
		in->pid = 0;
		return;
	}
	in->proc.owner = in;
	in->proc.p.pid = in->pid;
	in->proc.p.cb = instance_exited;
	evloop_process_add(&in->proc.p);
	log_msg(severity::info, "started instance %s::%s (pid %d)", in->svc->name.c_str(), in->name.c_str(), in->pid);
}

// Asks the process to end; the exit handler decides what follows.
void instance_stop(instance *in)
{
	// With no process there will be no exit event, so the removal or the switch to the next
	// description happens right here. The instance may be gone when this returns.
	if (!in->pid) {
		evloop_timeout_cancel(&in->timer.t);
		if (in->halt)
			instance_remove(in);
		else if (in->next) {
			in->cfg = std::move(*in->next);
			in->next.reset();
			in->crashes = 0;
			instance_start(in);
		}
		return;
	}
	// The first SIGTERM and its grace period stand. A halt or next set since then is still
	// honoured, because the exit handler reads them when the process ends.
	if (in->stopping)
		return;
	in->stopping = true;
	kill(in->pid, SIGTERM);
	in->timer.owner = in;
	in->timer.t.cb = instance_timer;
	evloop_timeout_set(&in->timer.t, term_grace_ms);
}

// One timer serves two purposes and pid tells them apart: with a process running the stop grace
// has expired, without one the respawn delay is over.
void instance_timer(evloop_timeout *t)
{
	instance *in = reinterpret_cast<timer_rec *>(t)->owner;
	if (in->pid) {
		log_msg(severity::warning, "instance %s::%s did not stop, killing it", in->svc->name.c_str(),
			in->name.c_str());
		// spawn makes the child a session leader, so its pid also names its process group and the
		// negative pid reaches its children too. The second kill covers a child that has not got
		// as far as setsid yet.
		kill(-in->pid, SIGKILL);
		kill(in->pid, SIGKILL);
		return;
	}
	instance_start(in);
}

// The order of the checks matters: a pending removal wins over a new description, which wins over
// the respawn rules. A process that was stopped in order to be reconfigured thus restarts even
// without respawn.
void instance_exited(evloop_process *p, int status)
{
	instance *in = reinterpret_cast<proc_rec *>(p)->owner;
	// The grace timer must not outlive the process; with pid 0 instance_timer would take its
	// expiry for a respawn.
	evloop_timeout_cancel(&in->timer.t);
	in->pid = 0;
	in->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	bool stopped = in->stopping;
	in->stopping = false;
	if (in->halt) {
		instance_remove(in);
		return;
	}
	if (in->next) {
		in->cfg = std::move(*in->next);
		in->next.reset();
		in->crashes = 0;
		instance_start(in);
		return;
	}
	// The exit code plays no part here: with respawn set, a process that ends by itself with
	// status 0 is restarted as well.
	if (stopped || !in->cfg.respawn || rc_shutting_down()) {
		log_msg(severity::info, "instance %s::%s ended with %d", in->svc->name.c_str(), in->name.c_str(),
			in->exit_code);
		return;
	}
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// With the defaults, runs shorter than 3600 seconds raise the count to 1, 2 and so on up to 5,
	// each followed by a restart; the sixth makes 6 > 5 and the instance is given up. One longer
	// run sets the count back to 0.
	if (now.tv_sec - in->started.tv_sec < in->cfg.threshold)
		in->crashes++;
	else
		in->crashes = 0;
	if (in->cfg.retry > 0 && in->crashes > in->cfg.retry) {
		in->given_up = true;
		log_msg(severity::err, "instance %s::%s crashed %d times in a row, not restarting it",
			in->svc->name.c_str(), in->name.c_str(), in->crashes);
		return;
	}
	int ms = in->cfg.delay * 1000;
	// With the bus daemon's delay_ms of 100, the first three crashes in a row each wait 100 ms,
	// and from the fourth on the wait is 1000 ms.
	if (in->cfg.delay_ms >= 0)
		ms = in->crashes > 3 ? 1000 : in->cfg.delay_ms; // one that keeps failing: once a second
	log_msg(severity::notice, "instance %s::%s ended with %d, restarting in %d ms", in->svc->name.c_str(),
		in->name.c_str(), in->exit_code, ms);
	in->timer.owner = in;
	in->timer.t.cb = instance_timer;
	evloop_timeout_set(&in->timer.t, ms);
}

// Brings one declared instance to its new description.
void instance_update(service *svc, const std::string &name, instance_config &&c)
{
	auto it = svc->instances.find(name);
	if (it == svc->instances.end()) {
		auto in = std::make_unique<instance>();
		in->svc = svc;
		in->name = name;
		in->cfg = std::move(c);
		instance *raw = in.get();
		svc->instances.emplace(name, std::move(in));
		instance_start(raw);
		return;
	}
	instance *in = it->second.get();
	// Declaring an instance again while it is being removed cancels the removal, but its SIGTERM
	// is already out. The old process has to end first, even if the description is the same.
	bool was_halting = in->halt;
	in->halt = false;
	if (in->pid) {
		if (!was_halting && !in->stopping && in->cfg == c)
			return;
		if (in->stopping || !(in->cfg == c) || was_halting) {
			// Replaces any description still waiting, so of several changes made during one stop
			// the last one is started.
			in->next = std::make_unique<instance_config>(std::move(c));
			instance_stop(in);
		}
		return;
	}
	// A timer still armed without a process is a respawn delay. An unchanged description leaves it
	// and the crash count alone, while an instance that has ended for good or was given up starts
	// afresh.
	bool respawn_pending = evloop_timeout_remaining(&in->timer.t) >= 0;
	if (in->cfg == c && respawn_pending)
		return;
	in->cfg = std::move(c);
	in->crashes = 0;
	instance_start(in);
}

// Drops a waiting description so that nothing restarts. An instance without a process is freed
// before this returns, and a deleted service goes with its last one.
void instance_halt(instance *in)
{
	in->halt = true;
	in->next.reset();
	instance_stop(in);
}

void service_delete(service *svc)
{
	trigger_drop(svc->name);
	// Must be set before the instances are halted, since instance_destroyed erases only services
	// marked deleted.
	svc->deleted = true;
	svc->triggers.reset();
	svc->validate.reset();
	if (svc->instances.empty()) {
		services.erase(svc->name);
		return;
	}
	// Halting an instance that has no process erases it from the map at once, which would
	// invalidate an iterator over it; hence the separate list.
	std::vector<instance *> all;
	for (auto &[n, in] : svc->instances)
		all.push_back(in.get());
	for (instance *in : all)
		instance_halt(in); // may erase the service with its last instance
}

// ---- bus methods ------------------------------------------------------------

cbus_object service_obj;
cbus_event_handler iface_events;
tlv_buf reply;

// Without a message, or with one that does not convert, the result is an empty object, so the
// methods see missing arguments and need no null check.
json_ptr args_json(tlv_attr *msg)
{
	json_object *o = msg ? tlvmsg_to_json(msg, true) : nullptr;
	return json_ptr(o ? o : json_object_new_object());
}

// Returns a borrowed pointer that lives as long as o. Absent and wrongly typed both give null;
// do_set looks the key up again where it must tell the two apart.
json_object *member(json_object *o, const char *key, json_type type)
{
	json_object *v;
	if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, type))
		return nullptr;
	return v;
}

const char *member_string(json_object *o, const char *key)
{
	json_object *v = member(o, key, json_type_string);
	return v ? json_object_get_string(v) : nullptr;
}

// With replace, instances not declared are halted, and triggers or validate are cleared when
// omitted; without it they are kept. An omitted script or data is kept either way.
int do_set(json_object *a, bool replace)
{
	const char *name = member_string(a, "name");
	if (!name || !*name)
		return CBUS_STATUS_INVALID_ARGUMENT;
	json_object *v;
	json_object *insts = member(a, "instances", json_type_object);
	if (json_object_object_get_ex(a, "instances", &v) && !insts) {
		log_msg(severity::warning, "service %s: instances must be an object", name);
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	// Check everything first, so that a bad description changes nothing.
	std::vector<std::pair<std::string, instance_config>> declared;
	if (insts) {
		json_object_object_foreach(insts, iname, idesc)
		{
			instance_config c;
			std::string why;
			if (!*iname || !parse_instance(idesc, c, why)) {
				log_msg(severity::warning, "service %s: instance '%s': %s", name, iname, why.c_str());
				return CBUS_STATUS_INVALID_ARGUMENT;
			}
			declared.emplace_back(iname, std::move(c));
		}
	}
	json_object *triggers = member(a, "triggers", json_type_array);
	if (json_object_object_get_ex(a, "triggers", &v)) {
		std::string why;
		if (!triggers || !trigger_check(triggers, why)) {
			log_msg(severity::warning, "service %s: bad triggers: %s", name,
				triggers ? why.c_str() : "not an array");
			return CBUS_STATUS_INVALID_ARGUMENT;
		}
	}
	json_object *validate = member(a, "validate", json_type_array);
	if (json_object_object_get_ex(a, "validate", &v) && !validate)
		return CBUS_STATUS_INVALID_ARGUMENT;

	// Creates the entry for a new name, or finds the old one, which may be a deleted service whose
	// instances are still ending; clearing deleted below revives it.
	auto &slot = services[name];
	if (!slot) {
		slot = std::make_unique<service>();
		slot->name = name;
	}
	service *svc = slot.get();
	svc->deleted = false;
	if (const char *script = member_string(a, "script"))
		svc->script = script;
	// Commands already waiting for their quiet period stay: a reload that
	// re-declares the service must not swallow a change that came meanwhile.
	if (triggers || replace)
		svc->triggers.reset(triggers ? json_object_get(triggers) : nullptr);
	if (validate || replace)
		svc->validate.reset(validate ? json_object_get(validate) : nullptr);
	// The arguments are released when the method returns, so what the service keeps needs a
	// reference of its own.
	if (json_object *d = member(a, "data", json_type_object))
		svc->data.reset(json_object_get(d));
	if (replace) {
		// Collected first, because halting can erase from the map being walked. Since deleted was
		// cleared above, svc stays valid even if its last instance goes.
		std::vector<instance *> gone;
		for (auto &[n, in] : svc->instances) {
			bool keep = false;
			for (auto &d : declared)
				keep |= d.first == n;
			if (!keep && !in->halt)
				gone.push_back(in.get());
		}
		for (instance *in : gone)
			instance_halt(in);
	}
	for (auto &[n, c] : declared)
		instance_update(svc, n, std::move(c));
	return CBUS_STATUS_OK;
}

int m_set(cbus_context *, cbus_object *, cbus_request_data *, const char *method, tlv_attr *msg)
{
	auto a = args_json(msg);
	return do_set(a.get(), std::strcmp(method, "set") == 0);
}

// A deleted service that waits for its instances to end counts as absent for the methods that look
// it up here.
service *find_service(const char *name)
{
	auto it = services.find(name);
	return it == services.end() || it->second->deleted ? nullptr : it->second.get();
}

void add_string_array(const char *key, const std::vector<std::string> &v)
{
	void *c = tlvmsg_open_array(&reply, key);
	for (auto &s : v)
		tlvmsg_add_string(&reply, nullptr, s.c_str());
	tlv_nest_end(&reply, c);
}

void add_json(const char *key, json_object *o)
{
	if (o)
		tlvmsg_add_json_element(&reply, key, o);
}

// Appends one table to the shared reply, which the caller must have initialised. Instances on
// their way out are left out.
void list_service(service *svc, bool verbose)
{
	void *s = tlvmsg_open_table(&reply, svc->name.c_str());
	void *is = tlvmsg_open_table(&reply, "instances");
	for (auto &[n, in] : svc->instances) {
		if (in->halt)
			continue;
		void *i = tlvmsg_open_table(&reply, n.c_str());
		tlvmsg_add_bool(&reply, "running", in->pid != 0);
		if (in->pid)
			tlvmsg_add_u32(&reply, "pid", static_cast<uint32_t>(in->pid));
		add_string_array("command", in->cfg.command);
		if (!in->cfg.env.empty()) {
			void *e = tlvmsg_open_table(&reply, "env");
			for (auto &kv : in->cfg.env) {
				auto eq = kv.find('=');
				// Splits at the first equals sign, so "A=b=c" is shown as A with the value "b=c".
				tlvmsg_add_string(&reply, kv.substr(0, eq).c_str(), kv.c_str() + eq + 1);
			}
			tlv_nest_end(&reply, e);
		}
		if (!in->cfg.files.empty())
			add_string_array("file", in->cfg.files);
		if (in->cfg.respawn) {
			void *r = tlvmsg_open_table(&reply, "respawn");
			tlvmsg_add_u32(&reply, "threshold", static_cast<uint32_t>(in->cfg.threshold));
			tlvmsg_add_u32(&reply, "timeout", static_cast<uint32_t>(in->cfg.delay));
			tlvmsg_add_u32(&reply, "retry", static_cast<uint32_t>(in->cfg.retry));
			tlv_nest_end(&reply, r);
			tlvmsg_add_u32(&reply, "crashes", static_cast<uint32_t>(in->crashes));
		}
		if (in->given_up)
			tlvmsg_add_bool(&reply, "given_up", true);
		// Left out while a process runs and before the first exit, when exit_code is still -1.
		if (!in->pid && in->exit_code >= 0)
			tlvmsg_add_u32(&reply, "exit_code", static_cast<uint32_t>(in->exit_code));
		if (verbose && in->cfg.extra != "{}") {
			json_ptr extra(json_tokener_parse(in->cfg.extra.c_str()));
			if (extra) {
				json_object_object_foreach(extra.get(), k, v) add_json(k, v);
			}
		}
		tlv_nest_end(&reply, i);
	}
	tlv_nest_end(&reply, is);
	if (verbose) {
		add_json("triggers", svc->triggers.get());
		add_json("validate", svc->validate.get());
		add_json("data", svc->data.get());
	}
	tlv_nest_end(&reply, s);
}

int m_list(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	auto a = args_json(msg);
	const char *name = member_string(a.get(), "name");
	json_object *vb = member(a.get(), "verbose", json_type_boolean);
	bool verbose = vb && json_object_get_boolean(vb);
	tlv_buf_init(&reply, 0);
	if (name) {
		service *svc = find_service(name);
		if (!svc)
			return CBUS_STATUS_NOT_FOUND;
		list_service(svc, verbose);
	} else {
		for (auto &[n, svc] : services)
			if (!svc->deleted)
				list_service(svc.get(), verbose);
	}
	cbus_send_reply(ctx, req, tlv_buf_root(&reply));
	return CBUS_STATUS_OK;
}

int m_delete(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	auto a = args_json(msg);
	const char *name = member_string(a.get(), "name");
	if (!name)
		return CBUS_STATUS_INVALID_ARGUMENT;
	service *svc = find_service(name);
	if (!svc)
		return CBUS_STATUS_NOT_FOUND;
	const char *iname = member_string(a.get(), "instance");
	if (!iname) {
		service_delete(svc);
		return CBUS_STATUS_OK;
	}
	auto it = svc->instances.find(iname);
	if (it == svc->instances.end() || it->second->halt)
		return CBUS_STATUS_NOT_FOUND;
	instance_halt(it->second.get());
	return CBUS_STATUS_OK;
}

int m_signal(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	auto a = args_json(msg);
	const char *name = member_string(a.get(), "name");
	if (!name)
		return CBUS_STATUS_INVALID_ARGUMENT;
	// to_uint leaves this default alone when the argument is absent. The range check below also
	// refuses 0, which kill would treat as a mere existence test.
	int sig = SIGHUP;
	json_object *v;
	if (json_object_object_get_ex(a.get(), "signal", &v) && (!to_uint(v, sig) || sig < 1 || sig > 64))
		return CBUS_STATUS_INVALID_ARGUMENT;
	service *svc = find_service(name);
	if (!svc)
		return CBUS_STATUS_NOT_FOUND;
	const char *iname = member_string(a.get(), "instance");
	bool found = false;
	for (auto &[n, in] : svc->instances) {
		if (in->halt || (iname && n != iname))
			continue;
		found = true;
		if (in->pid)
			kill(in->pid, sig);
	}
	// Naming an unknown instance is an error, but signalling a whole service that has nothing
	// running succeeds.
	return iname && !found ? CBUS_STATUS_NOT_FOUND : CBUS_STATUS_OK;
}

int m_event(cbus_context *ctx, cbus_object *obj, cbus_request_data *, const char *, tlv_attr *msg)
{
	auto a = args_json(msg);
	const char *type = member_string(a.get(), "type");
	if (!type || !*type)
		return CBUS_STATUS_INVALID_ARGUMENT;
	// Missing or wrongly typed data is replaced by an empty object, so the triggers and the
	// notification get an object in every case.
	json_object *data = member(a.get(), "data", json_type_object);
	json_ptr empty;
	if (!data) {
		empty.reset(json_object_new_object());
		data = empty.get();
	}
	trigger_event(type, data);
	if (std::strcmp(type, "config.change") == 0) {
		tlv_buf_init(&reply, 0);
		tlvmsg_add_object(&reply, data);
		cbus_notify(ctx, obj, "config.change", tlv_buf_root(&reply), -1);
	}
	return CBUS_STATUS_OK;
}

// The registered validations, optionally only those of one package/type.
int m_validate(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	auto a = args_json(msg);
	const char *package = member_string(a.get(), "package");
	const char *type = member_string(a.get(), "type");
	const char *name = member_string(a.get(), "service");
	tlv_buf_init(&reply, 0);
	for (auto &[n, svc] : services) {
		if (svc->deleted || !svc->validate || (name && n != name))
			continue;
		// Opened at the first match, so a service without matching entries does not show up as an
		// empty array.
		void *c = nullptr;
		for (size_t i = 0; i < json_object_array_length(svc->validate.get()); i++) {
			json_object *e = json_object_array_get_idx(svc->validate.get(), i);
			const char *p = member_string(e, "package"), *t = member_string(e, "type");
			if ((package && (!p || std::strcmp(p, package))) || (type && (!t || std::strcmp(t, type))))
				continue;
			if (!c)
				c = tlvmsg_open_array(&reply, n.c_str());
			tlvmsg_add_json_element(&reply, nullptr, e);
		}
		if (c)
			tlv_nest_end(&reply, c);
	}
	cbus_send_reply(ctx, req, tlv_buf_root(&reply));
	return CBUS_STATUS_OK;
}

const tlvmsg_policy set_policy[] = {
	{"name", TLVMSG_TYPE_STRING},    {"script", TLVMSG_TYPE_STRING},  {"instances", TLVMSG_TYPE_TABLE},
	{"triggers", TLVMSG_TYPE_ARRAY}, {"validate", TLVMSG_TYPE_ARRAY}, {"data", TLVMSG_TYPE_TABLE},
};
const tlvmsg_policy list_policy[] = {{"name", TLVMSG_TYPE_STRING}, {"verbose", TLVMSG_TYPE_BOOL}};
const tlvmsg_policy delete_policy[] = {{"name", TLVMSG_TYPE_STRING}, {"instance", TLVMSG_TYPE_STRING}};
// The signal has no fixed type because to_uint accepts a number as well as a numeric string.
const tlvmsg_policy signal_policy[] = {
	{"name", TLVMSG_TYPE_STRING}, {"instance", TLVMSG_TYPE_STRING}, {"signal", TLVMSG_TYPE_UNSPEC}};
const tlvmsg_policy event_policy[] = {{"type", TLVMSG_TYPE_STRING}, {"data", TLVMSG_TYPE_TABLE}};
const tlvmsg_policy validate_policy[] = {
	{"package", TLVMSG_TYPE_STRING}, {"type", TLVMSG_TYPE_STRING}, {"service", TLVMSG_TYPE_STRING}};

const cbus_method service_methods[] = {
	CBUS_METHOD("set", m_set, set_policy),
	CBUS_METHOD("add", m_set, set_policy),
	CBUS_METHOD("list", m_list, list_policy),
	CBUS_METHOD("delete", m_delete, delete_policy),
	CBUS_METHOD("signal", m_signal, signal_policy),
	CBUS_METHOD("event", m_event, event_policy),
	CBUS_METHOD("validate", m_validate, validate_policy),
};
cbus_object_type service_type = CBUS_OBJECT_TYPE("service", service_methods);

void on_bus_event(cbus_context *, cbus_event_handler *ev, const char *type, tlv_attr *msg)
{
	// Interface events run root's triggers: only the network daemon's user,
	// root, may cause that (the bus names every event's sender).
	if (!ev->user || std::strcmp(ev->user, "root") != 0) {
		log_msg(severity::warning, "ignoring event %s from user %s", type, ev->user ? ev->user : "(unknown)");
		return;
	}
	auto data = args_json(msg);
	trigger_event(type, data.get());
}

} // namespace

void trigger_event(std::string_view type, json_object *data)
{
	for (auto &[n, svc] : services)
		if (!svc->deleted && svc->triggers)
			trigger_match(n, svc->triggers.get(), type, data);
}

// Deletes every service and calls done_cb once no instance is left: before returning if nothing
// was running, otherwise from the exit of the last one.
void service_stop_all(void (*done_cb)())
{
	// service_delete may erase entries, so the loop goes over copied names and looks each one up
	// again.
	std::vector<std::string> names;
	for (auto &[n, svc] : services)
		names.push_back(n);
	for (auto &n : names) {
		auto it = services.find(n);
		if (it != services.end() && !it->second->deleted)
			service_delete(it->second.get());
	}
	// Services already deleted may still have instances ending.
	for (auto &[n, svc] : services)
		if (!svc->instances.empty()) {
			all_stopped_cb = done_cb;
			return;
		}
	done_cb();
}

// Skips the grace period and changes no state; the exit handlers still clear each pid and remove
// halted instances.
void service_kill_all()
{
	for (auto &[n, svc] : services)
		for (auto &[in_name, in] : svc->instances)
			if (in->pid) {
				kill(-in->pid, SIGKILL);
				kill(in->pid, SIGKILL);
			}
}

// Runs before there is a bus connection, so it fills in the description directly instead of going
// through do_set.
void service_start_bus(const char *sock)
{
	auto &svc = services["cbus"];
	if (!svc) {
		svc = std::make_unique<service>();
		svc->name = "cbus";
	}
	instance_config c;
	c.command = {"/sbin/cbusd"};
	if (sock) {
		c.command.push_back("-s");
		c.command.push_back(sock);
	}
	// Every daemon reconnects by itself: bring the bus back at once, without
	// a limit, a little slower only while it keeps failing.
	c.respawn = true;
	c.threshold = 10;
	c.delay = 0;
	c.delay_ms = 100;
	c.retry = 0;
	// The same text parse_instance produces when there are no further keys, and the one
	// list_service tests for.
	c.extra = "{}";
	instance_update(svc.get(), "instance1", std::move(c));
}

// The global bus must be connected before this is called. A nonzero result means that the object
// or the interface event handler could not be registered.
int service_init()
{
	service_obj.name = "service";
	service_obj.type = &service_type;
	service_obj.methods = service_methods;
	service_obj.n_methods = service_type.n_methods;
	int ret = cbus_add_object(bus, &service_obj);
	if (ret)
		return ret;
	iface_events.cb = on_bus_event;
	return cbus_register_event_handler(bus, &iface_events, "interface.*");
}

} // namespace svcd
