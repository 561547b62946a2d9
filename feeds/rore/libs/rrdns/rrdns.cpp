// network.rrdns: the RPC daemon's exec plug-in for bulk reverse lookups.
//   network.rrdns list
//   network.rrdns call lookup   < {"addrs": [...], "timeout": ms, "limit": n,
//                                  "server": "addr", "port": n}
// Answers {address: host name} for the addresses resolved within the time
// limit (at most `limit` addresses; unparsable addresses are skipped).
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <ares.h>
#include <json-c/json.h>

namespace {

// Reads a JSON object from standard input, sends one reverse DNS query per usable address over a
// single c-ares channel and prints the names found as one JSON object. main owns the parsed
// arguments and do_lookup borrows them; host_cb fills the shared name map while do_lookup polls
// the sockets. The exit status is 0 after a lookup, even one without names, 2 for bad input, 3 for
// wrong usage and 9 when the resolver cannot start.
constexpr int DEFAULT_TIMEOUT_MS = 250;
constexpr int DEFAULT_LIMIT = 1000;
constexpr int MAX_LIMIT = 10000;
constexpr int MAX_TIMEOUT_MS = 60000;

struct lookup {
	std::string addr;
	std::map<std::string, std::string> *names;
};

// A failed query stores nothing, so its address is simply absent from the answer. The name is
// copied because c-ares frees the hostent once the callback returns.
void host_cb(void *arg, int status, int, hostent *h)
{
	auto *l = static_cast<lookup *>(arg);
	if (status == ARES_SUCCESS && h && h->h_name)
		(*l->names)[l->addr] = h->h_name;
}

// The monotonic clock keeps the deadline unaffected by changes of the system time.
long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A missing or non-integer member gives the default, while an integer out of range is clamped: a
// limit of 50000 becomes 10000, a timeout of 0 becomes 1.
int member_int(json_object *o, const char *name, int def, int lo, int hi)
{
	json_object *v;
	if (!json_object_object_get_ex(o, name, &v) || !json_object_is_type(v, json_type_int))
		return def;
	int64_t n = json_object_get_int64(v);
	return n < lo ? lo : n > hi ? hi : static_cast<int>(n);
}

int do_lookup(json_object *args)
{
	json_object *addrs = nullptr;
	if (!json_object_object_get_ex(args, "addrs", &addrs) || !json_object_is_type(addrs, json_type_array))
		return 2;
	int timeout = member_int(args, "timeout", DEFAULT_TIMEOUT_MS, 1, MAX_TIMEOUT_MS);
	int limit = member_int(args, "limit", DEFAULT_LIMIT, 0, MAX_LIMIT);
	json_object *server = nullptr;
	json_object_object_get_ex(args, "server", &server);
	int port = member_int(args, "port", 53, 1, 65535);

	if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
		return 9;
	ares_channel ch;
	ares_options opts{};
	opts.timeout = timeout;
	opts.tries = 1;
	if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
		return 9;
	// Without a server, or with an empty one, the channel keeps the system's configured name
	// servers.
	if (server && json_object_is_type(server, json_type_string) && *json_object_get_string(server)) {
		std::string s = json_object_get_string(server);
		in6_addr a6;
		// The brackets keep the colons of an IPv6 address apart from the one before the port.
		std::string csv =
			(inet_pton(AF_INET6, s.c_str(), &a6) == 1 ? "[" + s + "]" : s) + ":" + std::to_string(port);
		if (ares_set_servers_ports_csv(ch, csv.c_str()) != ARES_SUCCESS) {
			ares_destroy(ch);
			return 2;
		}
	}

	std::map<std::string, std::string> names;
	std::vector<lookup> lookups;
	lookups.reserve(json_object_array_length(addrs));
	// The limit counts strings, parsable or not, so an unparsable one still uses up a place;
	// entries of other types do not.
	for (size_t i = 0; i < json_object_array_length(addrs) && static_cast<int>(lookups.size()) < limit; i++) {
		json_object *e = json_object_array_get_idx(addrs, i);
		if (!json_object_is_type(e, json_type_string))
			continue;
		lookups.push_back({json_object_get_string(e), &names});
	}
	// Queries start only after the vector is complete, because each holds a pointer to its element
	// and growth could move it. A callback may already run inside ares_gethostbyaddr, for instance
	// on an answer from the hosts file.
	for (auto &l : lookups) {
		in_addr a4;
		in6_addr a6;
		if (inet_pton(AF_INET, l.addr.c_str(), &a4) == 1)
			ares_gethostbyaddr(ch, &a4, sizeof(a4), AF_INET, host_cb, &l);
		else if (inet_pton(AF_INET6, l.addr.c_str(), &a6) == 1)
			ares_gethostbyaddr(ch, &a6, sizeof(a6), AF_INET6, host_cb, &l);
	}

	// The whole batch gets the time limit once.
	long long deadline = now_ms() + timeout;
	for (;;) {
		ares_socket_t socks[ARES_GETSOCK_MAXNUM];
		int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
		std::vector<pollfd> pfds;
		for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
			short ev = 0;
			if (ARES_GETSOCK_READABLE(bits, i))
				ev |= POLLIN;
			if (ARES_GETSOCK_WRITABLE(bits, i))
				ev |= POLLOUT;
			if (ev)
				pfds.push_back({socks[i], ev, 0});
		}
		// No socket to watch means that no query is waiting for an answer any more.
		if (pfds.empty())
			break;
		long long left = deadline - now_ms();
		if (left <= 0)
			break;
		int n = poll(pfds.data(), pfds.size(), static_cast<int>(left));
		if (n < 0)
			break;
		// Nothing arrived in time: the call without sockets lets c-ares expire its own overdue
		// queries.
		if (n == 0) {
			ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
			continue;
		}
		// Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
		// notices the failure.
		for (auto &p : pfds)
			ares_process_fd(ch, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
					(p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
	}
	// Queries still open are cancelled; their callbacks report failure.
	ares_destroy(ch);
	ares_library_cleanup();

	json_object *out = json_object_new_object();
	// The object takes over each new string, so the one put below frees them all, along with the
	// printed text.
	for (auto &[addr, name] : names)
		json_object_object_add(out, addr.c_str(), json_object_new_string(name.c_str()));
	std::puts(json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN));
	json_object_put(out);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
		// These values repeat the defaults used in do_lookup and have to be changed together with
		// them.
		std::puts(R"({"lookup":{"addrs":[],"timeout":250,"limit":1000,"server":"","port":53}})");
		return 0;
	}
	if (argc != 3 || std::strcmp(argv[1], "call") != 0 || std::strcmp(argv[2], "lookup") != 0) {
		std::fprintf(stderr, "usage: %s list | call lookup\n", argv[0]);
		return 3;
	}
	std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
	json_object *args = json_tokener_parse(input.c_str());
	if (!args || !json_object_is_type(args, json_type_object)) {
		json_object_put(args);
		return 2;
	}
	int rc = do_lookup(args);
	json_object_put(args);
	return rc;
}
