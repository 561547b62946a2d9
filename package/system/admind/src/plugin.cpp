// Exec plug-ins: every executable file of <plugin_dir> publishes the bus
// object of its own file name. The protocol (README.md, "Exec plug-ins"):
//   <plugin> list          prints one JSON object: method name -> object of
//                          argument name -> example value (its JSON type
//                          gives the argument's type)
//   <plugin> call <method> reads the arguments as one JSON object on
//                          standard input and prints the reply as one JSON
//                          object; exit status 0 answers 0, 1 to 10 answer
//                          that bus status (the output is then ignored),
//                          anything else 9.
// Calls run in child processes, at most PLUGIN_TIMEOUT_MS each (then 7).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>

#include <json-c/json.h>
#include <libvane/log.h>
#include <libvane/tlvmsg_json.h>

#include "admind.h"
#include "child.h"

namespace admind {

namespace {

// Publishes executables as bus objects and forwards their method calls to child processes. At
// start-up plugin_init collects the files, and load_plugin asks each for its methods, builds the
// bus tables and adds the object. A call later enters m_call, which defers the request and starts
// a child; the child's callback completes the request and retires the job. All of this needs the
// event loop and the bus connection to be up.
constexpr int PLUGIN_TIMEOUT_MS = 30 * 1000;
constexpr int LIST_TIMEOUT_MS = 5 * 1000;
constexpr size_t MAX_REPLY = 900 * 1024;

// Owns what its bus object refers to by raw pointer, so its address and its containers must not
// change once the object is published.
struct plugin {
	std::string path;
	std::string name;
	// A list never moves its elements. In a growing vector, short strings stored inline would move
	// and leave the c_str() pointers dangling.
	std::list<std::string> strings; // names the policies and methods point to
	std::vector<std::vector<tlvmsg_policy>> policies;
	std::vector<cbus_method> methods;
	cbus_object_type type{};
	cbus_object obj{};
	bool published = false;
};
std::list<std::unique_ptr<plugin>> plugins;

struct call_job {
	child_run run;
	cbus_request_data req{};
};
// A job sits in jobs while its child runs and in finished once its request is answered.
std::list<std::unique_ptr<call_job>> jobs, finished;
evloop_timeout reaper;

const std::vector<std::string> plugin_env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// The example value 5 declares an INT32 argument and 5.0 a DOUBLE; null falls to the default and
// leaves the type open.
enum tlvmsg_type type_of(json_object *v)
{
	switch (json_object_get_type(v)) {
	case json_type_boolean:
		return TLVMSG_TYPE_BOOL;
	case json_type_int:
		return TLVMSG_TYPE_INT32;
	case json_type_double:
		return TLVMSG_TYPE_DOUBLE;
	case json_type_string:
		return TLVMSG_TYPE_STRING;
	case json_type_array:
		return TLVMSG_TYPE_ARRAY;
	case json_type_object:
		return TLVMSG_TYPE_TABLE;
	default:
		return TLVMSG_TYPE_UNSPEC;
	}
}

plugin *plugin_of(cbus_object *obj)
{
	for (auto &p : plugins)
		if (&p->obj == obj)
			return p.get();
	return nullptr;
}

// Called from within the job's own callback, where destroying the job would destroy the child_run
// still executing. The splice moves the node without invalidating the iterator, and the zero timer
// frees it from the event loop.
void release_later(std::list<std::unique_ptr<call_job>>::iterator it)
{
	finished.splice(finished.end(), jobs, it);
	reaper.cb = [](evloop_timeout *) { finished.clear(); };
	evloop_timeout_set(&reaper, 0);
}

// Returning 0 does not finish the call: the request stays open until the callback completes it.
int m_call(cbus_context *ctx, cbus_object *obj, cbus_request_data *req, const char *method, tlv_attr *msg)
{
	plugin *p = plugin_of(obj);
	if (!p)
		return CBUS_STATUS_NOT_FOUND;
	char *args = msg ? tlvmsg_format_json(msg, true) : nullptr;
	std::string input = args ? args : "{}";
	std::free(args);
	jobs.push_back(std::make_unique<call_job>());
	// List iterators survive insertions and removals of other jobs, so the callback can capture
	// this one by value.
	auto it = std::prev(jobs.end());
	call_job *job = it->get();
	cbus_defer_request(ctx, req, &job->req);
	std::string name = p->name;
	bool started = job->run.start(
		{p->path, "call", method}, plugin_env, input + "\n", PLUGIN_TIMEOUT_MS, MAX_REPLY,
		[it, name](child_result &r) {
			call_job *j = it->get();
			int status = 0;
			// The time-out is tested first, so the exit code counts only for a child that ended in
			// time.
			if (r.timed_out) {
				vane::log_msg(vane::severity::warning, "Plug-in %s did not answer in time",
					      name.c_str());
				status = CBUS_STATUS_TIMEOUT;
			} else if (r.code != 0) {
				status = r.code <= CBUS_STATUS_LAST ? r.code : CBUS_STATUS_UNKNOWN_ERROR;
			} else if (r.truncated) {
				status = CBUS_STATUS_UNKNOWN_ERROR;
			} else if (r.out.find_first_not_of(" \t\r\n") != std::string::npos) {
				// Output of nothing but white space skips this branch, and the call succeeds with
				// status 0 and no reply data.
				msg_buf b;
				if (tlvmsg_add_json_from_string(&b.b, r.out.c_str()))
					cbus_send_reply(bus, &j->req, b.root());
				else {
					vane::log_msg(vane::severity::warning, "Plug-in %s answered no JSON object",
						      name.c_str());
					status = CBUS_STATUS_UNKNOWN_ERROR;
				}
			}
			cbus_complete_deferred_request(bus, &j->req, status);
			release_later(it);
		});
	// No callback will answer a child that did not start, so the request is completed here.
	if (!started) {
		cbus_complete_deferred_request(ctx, &job->req, CBUS_STATUS_UNKNOWN_ERROR);
		jobs.erase(it);
	}
	return 0;
}

// Runs `<plugin> list` to completion on a nested turn of the loop.
std::optional<std::string> list_output(const std::string &path)
{
	child_run run;
	std::optional<std::string> out;
	bool done = false;
	if (!run.start({path, "list"}, plugin_env, "", LIST_TIMEOUT_MS, MAX_REPLY, [&](child_result &r) {
		    if (!r.timed_out && r.code == 0 && !r.truncated)
			    out = r.out;
		    done = true;
		    evloop_end();
	    }))
		return std::nullopt;
	// The wait of 6000 ms outlasts the child's own limit of 5000 ms, so the child's time-out is
	// reported first. If the loop is cancelled before that, out is still empty.
	while (!done && !evloop_cancelled)
		evloop_run_timeout(LIST_TIMEOUT_MS + 1000);
	return out;
}

bool load_plugin(const std::string &dir, const std::string &file)
{
	auto p = std::make_unique<plugin>();
	p->path = dir + "/" + file;
	p->name = file;
	auto out = list_output(p->path);
	json_object *sig = out ? json_tokener_parse(out->c_str()) : nullptr;
	if (!sig || !json_object_is_type(sig, json_type_object)) {
		vane::log_msg(vane::severity::warning, "Plug-in %s: no method list", p->path.c_str());
		// json_object_put accepts null, so this covers failed parses as well as wrong types.
		json_object_put(sig);
		return false;
	}
	json_object_object_foreach(sig, method, args)
	{
		std::vector<tlvmsg_policy> pol;
		if (json_object_is_type(args, json_type_object)) {
			json_object_object_foreach(args, arg, example)
			{
				// The key belongs to sig, which is released below, so it has to be copied.
				p->strings.emplace_back(arg);
				pol.push_back({p->strings.back().c_str(), type_of(example)});
			}
		}
		p->strings.emplace_back(method);
		p->policies.push_back(std::move(pol));
		p->methods.push_back({p->strings.back().c_str(), m_call, nullptr, 0});
	}
	json_object_put(sig);
	// Both vectors grew in step, so index i is the same method in each. For {"status": {}, "set":
	// {"level": 3}}, status gets a null policy and count 0, and set gets one INT32 policy.
	for (size_t i = 0; i < p->methods.size(); i++) {
		p->methods[i].policy = p->policies[i].empty() ? nullptr : p->policies[i].data();
		p->methods[i].n_policy = static_cast<int>(p->policies[i].size());
	}
	p->type = {p->name.c_str(), 0, p->methods.data(), static_cast<int>(p->methods.size())};
	p->obj = {p->name.c_str(), 0, &p->type, nullptr, false, p->methods.data(), static_cast<int>(p->methods.size())};
	if (int err = cbus_add_object(bus, &p->obj); err != 0) {
		vane::log_msg(vane::severity::warning, "Plug-in %s: cannot publish %s: %s", p->path.c_str(),
			      p->name.c_str(), cbus_strerror(err));
		return false;
	}
	p->published = true;
	// Moving the unique_ptr leaves the plugin itself in place, so the registered address of obj
	// stays valid.
	plugins.push_back(std::move(p));
	return true;
}

} // namespace

bool plugin_init()
{
	DIR *d = opendir(P.plugin_dir.c_str());
	// A directory that cannot be opened means no plug-ins, not a failed start.
	if (!d)
		return true;
	std::vector<std::string> files;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string path = P.plugin_dir + "/" + e->d_name;
		struct stat sb;
		if (stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(path.c_str(), X_OK) == 0)
			files.emplace_back(e->d_name);
	}
	closedir(d);
	// readdir gives no fixed order; sorting makes the publishing order repeatable.
	std::sort(files.begin(), files.end());
	for (auto &f : files)
		load_plugin(P.plugin_dir, f);
	return true;
}

void plugin_done()
{
	jobs.clear();
	finished.clear();
	evloop_timeout_cancel(&reaper);
	for (auto &p : plugins)
		if (p->published)
			cbus_remove_object(bus, &p->obj);
	plugins.clear();
}

} // namespace admind
