// Triggers: a service describes, per event type, a condition on the event's
// data and the command to run, plus a quiet period. A matching event (re)arms
// the period; once it passed without a further match the command joins one
// shared queue that runs one trigger command at a time.
//
// Description: [<event type or prefix*>, <action>, <delay ms>], where an
// action is ["if", <cond>, <action>[, <else action>]], ["run_script", words...]
// or an array of actions; a condition is ["eq", <data key>, <value or array
// of values>], ["has", <data key>...], ["and", conds...], ["or", conds...] or
// ["not", <cond>].
#include "svcd.h"

#include <cstring>
#include <list>

#include <libvane/evloop.h>

namespace svcd {
namespace {

// A job is waiting while its quiet period runs, queued once that has passed, and running while its
// child lives. It is erased when the child ends.
enum class job_state { waiting, queued, running };

struct job {
	// The loop is given the addresses of timer and proc, and the callbacks find their job by
	// comparing them, so a job must not move while registered.
	evloop_timeout timer{};
	evloop_process proc{};
	std::string service;
	std::vector<std::string> argv;
	// Service and words, each word preceded by a NUL, so the words "a b" and "a", "b" give
	// different keys.
	std::string key;
	job_state state = job_state::waiting;
};

// A list keeps the other jobs' addresses valid when one is added or erased; a vector would not.
std::list<job> jobs;
// True while a job's child is running; run_next sets it and job_exited clears it.
bool running;

void run_next();

void job_exited(evloop_process *p, int status)
{
	for (auto it = jobs.begin(); it != jobs.end(); ++it) {
		if (&it->proc != p)
			continue;
		// Death by signal is reported the shell's way: SIGTERM, 15, gives 143.
		int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		log_msg(code ? severity::warning : severity::info, "trigger of %s: %s ended with %d",
			it->service.c_str(), it->argv[0].c_str(), code);
		jobs.erase(it);
		break;
	}
	running = false;
	run_next();
}

// Starts the first queued job in list order, which is the order of scheduling, not of falling due.
// If a 5000 ms job was scheduled before a 1000 ms one and both are queued when a command ends, the
// 5000 ms job goes first.
void run_next()
{
	if (running)
		return;
	for (auto &j : jobs) {
		if (j.state != job_state::queued)
			continue;
		log_msg(severity::info, "running trigger of %s: %s", j.service.c_str(), j.argv[0].c_str());
		pid_t pid = spawn(j.argv, nullptr);
		if (pid <= 0) {
			for (auto it = jobs.begin(); it != jobs.end(); ++it)
				if (&*it == &j) {
					jobs.erase(it);
					break;
				}
			// Erasing j ended the validity of the loop's iterator, so the search starts afresh and
			// this call returns.
			run_next();
			return;
		}
		j.state = job_state::running;
		j.proc.pid = pid;
		j.proc.cb = job_exited;
		evloop_process_add(&j.proc);
		running = true;
		return;
	}
}

void job_due(evloop_timeout *t)
{
	job *j = nullptr;
	for (auto &x : jobs)
		if (&x.timer == t)
			j = &x;
	if (!j)
		return;
	// The same command already waiting in the queue covers this one too.
	for (auto it = jobs.begin(); it != jobs.end(); ++it) {
		// A running job doesn't count as a duplicate: it may have read its data before this event,
		// so the command has to run once more afterwards.
		if (&*it != j && it->state == job_state::queued && it->key == j->key) {
			for (auto self = jobs.begin(); self != jobs.end(); ++self)
				if (&*self == j) {
					jobs.erase(self);
					break;
				}
			return;
		}
	}
	j->state = job_state::queued;
	run_next();
}

// A repeated match moves the deadline of the waiting job: with a delay of 2000 ms, matches at 0
// and 1500 give one run at 3500. If the same command is already queued or running, a new waiting
// job is made, and job_due settles duplicates.
void schedule(const std::string &service, std::vector<std::string> argv, int delay)
{
	std::string key = service;
	for (auto &a : argv) {
		key += '\0';
		key += a;
	}
	for (auto &j : jobs) {
		if (j.state == job_state::waiting && j.key == key) {
			evloop_timeout_set(&j.timer, delay);
			return;
		}
	}
	job &j = jobs.emplace_back();
	j.service = service;
	j.argv = std::move(argv);
	j.key = std::move(key);
	j.timer.cb = job_due;
	evloop_timeout_set(&j.timer, delay);
}

// Text form for comparing and for command words: the number 5 becomes "5", true becomes "true",
// and null becomes empty. An "eq" therefore matches the number 1 with the string "1".
std::string value_text(json_object *v)
{
	if (!v || json_object_is_type(v, json_type_null))
		return {};
	return json_object_get_string(v);
}

// Returns nullptr when the array doesn't begin with a string, which is how eval_action tells a
// list of actions from a single one. The text belongs to the JSON object.
const char *op_of(json_object *e)
{
	if (!json_object_is_type(e, json_type_array) || json_object_array_length(e) == 0)
		return nullptr;
	json_object *op = json_object_array_get_idx(e, 0);
	return json_object_is_type(op, json_type_string) ? json_object_get_string(op) : nullptr;
}

} // namespace

bool trigger_cond(json_object *c, json_object *data)
{
	const char *op = op_of(c);
	// Malformed or unknown conditions count as false, so a "not" around one is true.
	if (!op)
		return false;
	size_t n = json_object_array_length(c);
	if (!std::strcmp(op, "eq") && n == 3) {
		json_object *key = json_object_array_get_idx(c, 1), *want = json_object_array_get_idx(c, 2);
		json_object *have;
		// A missing key never matches, not even against an empty string, while a key present with
		// null does equal "".
		if (!json_object_is_type(key, json_type_string) ||
		    !json_object_object_get_ex(data, json_object_get_string(key), &have) ||
		    json_object_is_type(have, json_type_object) || json_object_is_type(have, json_type_array))
			return false;
		std::string h = value_text(have);
		// One equal element is enough; an empty array matches nothing.
		if (json_object_is_type(want, json_type_array)) {
			for (size_t i = 0; i < json_object_array_length(want); i++)
				if (value_text(json_object_array_get_idx(want, i)) == h)
					return true;
			return false;
		}
		return value_text(want) == h;
	}
	// Tests presence alone, so a key holding null counts. Each listed key must be there, and a
	// bare ["has"] is false.
	if (!std::strcmp(op, "has")) {
		for (size_t i = 1; i < n; i++) {
			json_object *key = json_object_array_get_idx(c, i);
			if (!json_object_is_type(key, json_type_string) ||
			    !json_object_object_get_ex(data, json_object_get_string(key), nullptr))
				return false;
		}
		return n > 1;
	}
	if (!std::strcmp(op, "and") || !std::strcmp(op, "or")) {
		// One loop serves both: it stops at the first operand that differs from all. For "or", all
		// is false, so the first true operand returns true. Without operands "and" is true and
		// "or" is false.
		bool all = op[0] == 'a';
		for (size_t i = 1; i < n; i++)
			if (trigger_cond(json_object_array_get_idx(c, i), data) != all)
				return !all;
		return all;
	}
	if (!std::strcmp(op, "not") && n == 2)
		return !trigger_cond(json_object_array_get_idx(c, 1), data);
	return false;
}

namespace {

// trigger_check doesn't look inside actions, so malformed ones are met here and do nothing. The
// depth limit bounds the recursion through nested lists and "if" branches.
void eval_action(const std::string &service, json_object *a, json_object *data, int delay, int depth)
{
	if (depth > 16 || !json_object_is_type(a, json_type_array) || json_object_array_length(a) == 0)
		return;
	size_t n = json_object_array_length(a);
	const char *op = op_of(a);
	if (!op) {
		for (size_t i = 0; i < n; i++)
			eval_action(service, json_object_array_get_idx(a, i), data, delay, depth + 1);
		return;
	}
	if (!std::strcmp(op, "if") && n >= 3) {
		if (trigger_cond(json_object_array_get_idx(a, 1), data))
			eval_action(service, json_object_array_get_idx(a, 2), data, delay, depth + 1);
		else if (n >= 4)
			eval_action(service, json_object_array_get_idx(a, 3), data, delay, depth + 1);
		return;
	}
	if (!std::strcmp(op, "run_script") && n >= 2) {
		std::vector<std::string> argv;
		for (size_t i = 1; i < n; i++)
			argv.push_back(value_text(json_object_array_get_idx(a, i)));
		// An empty first word is dropped here, so a scheduled job has a command name to run and
		// log.
		if (!argv[0].empty())
			schedule(service, std::move(argv), delay);
	}
}

bool type_matches(const char *pattern, std::string_view type)
{
	std::string_view p = pattern;
	// A star counts as a wildcard at the end alone: "net.*" matches "net.up", and "*" matches any
	// type. A type shorter than the prefix simply compares unequal.
	if (!p.empty() && p.back() == '*')
		return type.substr(0, p.size() - 1) == p.substr(0, p.size() - 1);
	return p == type;
}

} // namespace

// Checks the outer shape that trigger_match relies on without testing again. The triggers value
// itself must already be an array; why is set on failure alone.
bool trigger_check(json_object *triggers, std::string &why)
{
	for (size_t i = 0; i < json_object_array_length(triggers); i++) {
		json_object *t = json_object_array_get_idx(triggers, i);
		if (!json_object_is_type(t, json_type_array) || json_object_array_length(t) < 2 ||
		    json_object_array_length(t) > 3) {
			why = "a trigger is [type, action, delay]";
			return false;
		}
		if (!json_object_is_type(json_object_array_get_idx(t, 0), json_type_string)) {
			why = "a trigger's event type must be a string";
			return false;
		}
		if (!json_object_is_type(json_object_array_get_idx(t, 1), json_type_array)) {
			why = "a trigger's action must be an array";
			return false;
		}
		if (json_object_array_length(t) == 3) {
			json_object *d = json_object_array_get_idx(t, 2);
			// The upper bound, one hour, also keeps the value within int for the cast in
			// trigger_match.
			if (!json_object_is_type(d, json_type_int) || json_object_get_int64(d) < 0 ||
			    json_object_get_int64(d) > 3600000) {
				why = "a trigger's delay must be 0 to 3600000 ms";
				return false;
			}
		}
	}
	return true;
}

void trigger_match(const std::string &service, json_object *triggers, std::string_view type, json_object *data)
{
	// The search goes on after a match, so one event can set off several triggers of a service. An
	// omitted delay means 0, which still passes through the timer.
	for (size_t i = 0; i < json_object_array_length(triggers); i++) {
		json_object *t = json_object_array_get_idx(triggers, i);
		if (!type_matches(json_object_get_string(json_object_array_get_idx(t, 0)), type))
			continue;
		int delay = json_object_array_length(t) == 3
				    ? static_cast<int>(json_object_get_int64(json_object_array_get_idx(t, 2)))
				    : 0;
		eval_action(service, json_object_array_get_idx(t, 1), data, delay, 0);
	}
}

void trigger_drop(const std::string &service)
{
	for (auto it = jobs.begin(); it != jobs.end();) {
		// A running job stays until job_exited, since the loop still watches its child and that
		// callback is what clears running. For the others the timer is cancelled before the erase,
		// or the loop could be left with a pointer to freed memory.
		if (it->service == service && it->state != job_state::running) {
			evloop_timeout_cancel(&it->timer);
			it = jobs.erase(it);
		} else {
			++it;
		}
	}
}

} // namespace svcd
