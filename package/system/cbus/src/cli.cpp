// cbus: the bus from the command line. The exit status is the bus status of
// the command (0 on success).
#include <cbus/cbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>
#include <libvane/evloop.h>
#include <libvane/guards.h>
#include <libvane/log.h>
#include <libvane/tlvmsg.h>
#include <libvane/tlvmsg_json.h>

namespace {

// Stays null without -s, which makes cbus_connect use the default socket.
const char *sock_path;
int timeout_s = 30;
// Tells an explicit -t from the default of 30: listen and subscribe run without limit unless it
// was given, while call and wait_for use timeout_s either way.
bool timeout_given;
// Silences the messages for failed commands, bad message data and a failed connection, and makes
// the output compact. The exit status is the same with or without it.
bool simple;
// A command's arguments do not fit it: print the usage.
constexpr int bad_usage = -1;

using vane::json_ptr;
using msg_buf = vane::tlv_buffer;

// Returns the status for an invalid command, so main can pass the result straight on as the exit
// status.
int usage(const char *prog)
{
	std::fprintf(stderr,
		     "Usage: %s [<options>] <command> [arguments...]\n"
		     "Options:\n"
		     " -s <socket>:\t\tSet the bus socket to connect to\n"
		     " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		     " -S:\t\t\tUse simplified output (for scripts)\n"
		     "\n"
		     "Commands:\n"
		     " - list [-v] [<path>]\t\t\tList objects (-v: with their methods)\n"
		     " - call <path> <method> [<message>]\tCall an object method\n"
		     " - listen [<event>...]\t\t\tListen for events\n"
		     " - send <type> [<message>]\t\tSend an event\n"
		     " - subscribe <path> [<path>...]\t\tSubscribe to object notifications\n"
		     " - wait_for <object> [<object>...]\tWait until the objects exist\n"
		     "\n",
		     prog);
	return CBUS_STATUS_INVALID_COMMAND;
}

// Hands ret back unchanged, so a command can report and return in one statement.
int failed(int ret)
{
	if (!simple)
		vane::log_msg(vane::severity::err, "Command failed: %s", cbus_strerror(ret));
	return ret;
}

// Parses a JSON object argument into buf; false (reported) when it is not one.
bool parse_message(msg_buf &buf, const char *json)
{
	// No argument counts as success and leaves buf as it is, so the call or event carries no
	// fields.
	if (!json)
		return true;
	if (tlvmsg_add_json_from_string(buf, json))
		return true;
	if (!simple)
		vane::log_msg(vane::severity::err, "Failed to parse message data");
	return false;
}

void print_json(json_object *obj)
{
	// NOSLASHESCAPE keeps paths readable, as json-c would otherwise print "/" as "\/".
	int flags = simple ? JSON_C_TO_STRING_PLAIN : JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_PRETTY_TAB;
	std::printf("%s\n", json_object_to_json_string_ext(obj, flags | JSON_C_TO_STRING_NOSLASHESCAPE));
	// When stdout is a pipe it is fully buffered; without the flush a script reading listen or
	// subscribe would see messages late.
	std::fflush(stdout);
}

// Prints a message table as a JSON object.
void print_table(tlv_attr *msg)
{
	char *s = tlvmsg_format_json_indent(msg, true, simple ? -1 : 0);
	if (!s)
		return;
	std::printf("%s\n", s);
	std::fflush(stdout);
	std::free(s);
}

// Prints {"<name>": <message>}, as listen and subscribe show what arrives.
void print_named(const char *name, tlv_attr *msg)
{
	// Adding data passes its ownership to obj, so freeing obj through json_ptr releases both. A
	// missing message, or one that cannot be converted, is shown as an empty object.
	json_ptr obj(json_object_new_object());
	json_object *data = msg ? tlvmsg_to_json(msg, true) : nullptr;
	json_object_object_add(obj.get(), name, data ? data : json_object_new_object());
	print_json(obj.get());
}

// Integer widths are not told apart. Other numbers, including the -1 from list_cb, become
// "(unknown)".
const char *type_name(int type)
{
	switch (type) {
	case TLVMSG_TYPE_ARRAY:
		return "Array";
	case TLVMSG_TYPE_TABLE:
		return "Table";
	case TLVMSG_TYPE_STRING:
		return "String";
	case TLVMSG_TYPE_INT64:
	case TLVMSG_TYPE_INT32:
	case TLVMSG_TYPE_INT16:
		return "Integer";
	case TLVMSG_TYPE_BOOL:
		return "Boolean";
	case TLVMSG_TYPE_DOUBLE:
		return "Double";
	default:
		return "(unknown)";
	}
}

struct list_opts {
	bool verbose;
};

// Runs once per object found. Plain mode prints the path alone; verbose mode adds the id and one
// line per method.
void list_cb(cbus_context *, cbus_object_data *obj, void *priv)
{
	auto *o = static_cast<list_opts *>(priv);
	if (!o->verbose) {
		std::printf("%s\n", obj->path);
		return;
	}
	std::printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	tlv_attr *m;
	std::size_t rem;
	// Walks two levels: each attribute of the signature is a method, and each attribute inside it
	// is an argument whose value is a type number.
	tlv_for_each_attr(m, obj->signature, rem)
	{
		json_ptr args(json_object_new_object());
		tlv_attr *a;
		std::size_t rem2;
		tlvmsg_for_each_attr(a, m, rem2)
		{
			// Only an int32 holds a type number; -1 makes type_name answer "(unknown)" for
			// anything else.
			int t = tlvmsg_type(a) == TLVMSG_TYPE_INT32 ? static_cast<int>(tlvmsg_get_u32(a)) : -1;
			json_object_object_add(args.get(), tlvmsg_name(a), json_object_new_string(type_name(t)));
		}
		json_ptr name(json_object_new_string(tlvmsg_name(m)));
		// Prints, for example, "list":{"path":"String"}. Each returned string belongs to its json
		// object, so name and args are separate objects that both live until the line is printed.
		std::printf("\t%s:%s\n", json_object_to_json_string_ext(name.get(), JSON_C_TO_STRING_PLAIN),
			    json_object_to_json_string_ext(args.get(), JSON_C_TO_STRING_PLAIN));
	}
}

// args is a copy, so removing "-v" affects nothing outside. The flag counts only in first place:
// "list foo -v" leaves two arguments and gives the usage text.
int cmd_list(cbus_context *ctx, std::vector<const char *> args)
{
	list_opts o{false};
	if (!args.empty() && std::strcmp(args[0], "-v") == 0) {
		o.verbose = true;
		args.erase(args.begin());
	}
	if (args.size() > 1)
		return bad_usage;
	int ret = cbus_lookup(ctx, args.empty() ? nullptr : args[0], list_cb, &o);
	return ret ? failed(ret) : 0;
}

void call_data_cb(cbus_request *, int, tlv_attr *msg)
{
	print_table(msg);
}

// The message is parsed before the lookup, so bad JSON ends with status 2 without anything being
// asked of the bus.
int cmd_call(cbus_context *ctx, std::vector<const char *> args)
{
	if (args.size() < 2 || args.size() > 3)
		return bad_usage;
	msg_buf buf;
	if (!parse_message(buf, args.size() == 3 ? args[2] : nullptr))
		return CBUS_STATUS_INVALID_ARGUMENT;
	uint32_t id;
	int ret = cbus_lookup_id(ctx, args[0], &id);
	// id is set only when the lookup succeeded, so the call depends on that.
	if (!ret)
		ret = cbus_invoke(ctx, id, args[1], buf.root(), call_data_cb, nullptr, timeout_s * 1000);
	return ret ? failed(ret) : 0;
}

// Success means that the daemon has taken the event, not that anyone was listening.
int cmd_send(cbus_context *ctx, std::vector<const char *> args)
{
	if (args.empty() || args.size() > 2)
		return bad_usage;
	msg_buf buf;
	if (!parse_message(buf, args.size() == 2 ? args[1] : nullptr))
		return CBUS_STATUS_INVALID_ARGUMENT;
	int ret = cbus_send_event(ctx, args[0], buf.root());
	return ret ? failed(ret) : 0;
}

// Runs the loop until a signal, the -t time-out (when given), or done().
void run_loop()
{
	evloop_run_timeout(timeout_given ? timeout_s * 1000 : -1);
}

void listen_cb(cbus_context *, cbus_event_handler *, const char *type, tlv_attr *msg)
{
	print_named(type, msg);
}

int cmd_listen(cbus_context *ctx, std::vector<const char *> args)
{
	cbus_event_handler ev{};
	ev.cb = listen_cb;
	// A lone star is an empty prefix and so matches every event type.
	if (args.empty())
		args.push_back("*");
	// One handler serves all patterns, so listen_cb prints whatever matches any of them.
	for (const char *pattern : args) {
		int ret = cbus_register_event_handler(ctx, &ev, pattern);
		if (ret)
			return failed(ret);
	}
	run_loop();
	return 0;
}

int notify_cb(cbus_context *, cbus_object *, cbus_request_data *, const char *method, tlv_attr *msg)
{
	print_named(method, msg);
	return CBUS_STATUS_OK;
}

// With several paths, the first object to go ends the whole command, even if the others are still
// there.
void remove_cb(cbus_context *, cbus_subscriber *, uint32_t)
{
	// The object went away: nothing more will arrive from it.
	evloop_end();
}

int cmd_subscribe(cbus_context *ctx, std::vector<const char *> args)
{
	if (args.empty())
		return bad_usage;
	cbus_subscriber sub{};
	sub.cb = notify_cb;
	sub.remove_cb = remove_cb;
	// Creates the subscriber's own object, which must exist before cbus_subscribe can attach it to
	// others.
	int ret = cbus_register_subscriber(ctx, &sub);
	if (ret)
		return failed(ret);
	// Every path must resolve: the first one missing ends the command with its status before any
	// waiting starts.
	for (const char *path : args) {
		uint32_t id;
		ret = cbus_lookup_id(ctx, path, &id);
		if (!ret)
			ret = cbus_subscribe(ctx, &sub, id);
		if (ret)
			return failed(ret);
	}
	run_loop();
	return 0;
}

// Names not seen so far. Being a set, it counts a name given twice on the command line once.
struct wait_state {
	std::set<std::string> missing;
};
// Global because an event handler record has no private pointer through which wait_event_cb could
// reach it.
wait_state waiting;

void wait_event_cb(cbus_context *, cbus_event_handler *, const char *, tlv_attr *msg)
{
	static const tlvmsg_policy policy[] = {{"path", TLVMSG_TYPE_STRING}};
	tlv_attr *tb[1];
	// An event without a string "path" leaves the slot null and is ignored.
	tlvmsg_parse(policy, 1, tb, tlv_data(msg), tlv_len(msg));
	if (!tb[0])
		return;
	// Erasing a name nobody waits for does nothing, so events for other objects need no filter.
	waiting.missing.erase(tlvmsg_get_string(tb[0]));
	if (waiting.missing.empty())
		evloop_end();
}

void wait_lookup_cb(cbus_context *, cbus_object_data *obj, void *)
{
	waiting.missing.erase(obj->path);
}

// The lookup strikes off what exists already and events strike off the rest. For "wait_for a b"
// with only a present, the lookup removes a, and the later event for b empties the set and ends
// the loop.
int cmd_wait_for(cbus_context *ctx, std::vector<const char *> args)
{
	if (args.empty())
		return bad_usage;
	for (const char *a : args)
		waiting.missing.insert(a);
	cbus_event_handler ev{};
	ev.cb = wait_event_cb;
	// Listen first, then look: an object added in between is seen either way.
	int ret = cbus_register_event_handler(ctx, &ev, "cbus.object.add");
	if (ret)
		return failed(ret);
	ret = cbus_lookup(ctx, nullptr, wait_lookup_cb, nullptr);
	if (ret)
		return failed(ret);
	// Skipped when nothing is missing, since the loop could otherwise sit out the whole time-out
	// for an event that has already passed.
	if (!waiting.missing.empty())
		evloop_run_timeout(timeout_s * 1000);
	// The set decides, not the way the loop ended: a signal or a lost connection also gives status
	// 7 while names are missing.
	return waiting.missing.empty() ? 0 : failed(CBUS_STATUS_TIMEOUT);
}

struct command {
	std::string_view name;
	int (*fn)(cbus_context *, std::vector<const char *>);
	// Set for commands that wait for incoming messages; main then sets up the event loop and
	// watches the connection on it.
	bool loop;
};

const command commands[] = {
	{"list", cmd_list, false},    {"call", cmd_call, false},          {"send", cmd_send, false},
	{"listen", cmd_listen, true}, {"subscribe", cmd_subscribe, true}, {"wait_for", cmd_wait_for, true},
};

} // namespace

int main(int argc, char **argv)
{
	const char *prog = argv[0];
	int ch;
	vane::log_open(nullptr, vane::log_to_stderr); // the tool's messages carry no program name
	// The leading "+" stops option parsing at the command name, so the "-v" in "list -v" reaches
	// cmd_list.
	while ((ch = getopt(argc, argv, "+s:t:S")) != -1) {
		switch (ch) {
		case 's':
			sock_path = optarg;
			break;
		case 't': {
			char *end;
			long t = std::strtol(optarg, &end, 10);
			// Rejects trailing text such as "5s"; an empty string parses as 0 and fails too. The
			// upper limit keeps the later conversion to milliseconds, at most 86400000, within an
			// int.
			if (*end || t <= 0 || t > 86400) {
				vane::log_msg(vane::severity::err, "Invalid timeout: %s", optarg);
				return CBUS_STATUS_INVALID_ARGUMENT;
			}
			timeout_s = static_cast<int>(t);
			timeout_given = true;
			break;
		}
		case 'S':
			simple = true;
			break;
		default:
			return usage(prog);
		}
	}
	if (optind >= argc)
		return usage(prog);

	const command *cmd = nullptr;
	for (const command &c : commands)
		if (c.name == argv[optind])
			cmd = &c;
	if (!cmd)
		return usage(prog);

	if (cmd->loop)
		evloop_init();
	cbus_context *ctx = cbus_connect(sock_path);
	if (!ctx) {
		if (!simple)
			vane::log_msg(vane::severity::err, "Failed to connect to cbus");
		return CBUS_STATUS_CONNECTION_FAILED;
	}
	if (cmd->loop) {
		// Without this, a command waiting in the loop would not notice that the daemon has gone.
		ctx->connection_lost = [](cbus_context *) { evloop_end(); };
		cbus_add_evloop(ctx);
	}
	std::vector<const char *> args(argv + optind + 1, argv + argc);
	int ret = cmd->fn(ctx, args);
	// bad_usage is negative and so cannot be mistaken for a bus status. Arguments are checked
	// after connecting, so with the bus down even a malformed command exits with 10.
	if (ret == bad_usage)
		ret = usage(prog);
	// The context's socket may still be on the loop, so it is released before the loop is shut
	// down.
	cbus_free(ctx);
	if (cmd->loop)
		evloop_done();
	return ret;
}
