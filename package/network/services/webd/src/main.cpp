// webd [-c CONFDIR] [-s SOCKET]
//
// Reads the `main` section of the `webd` configuration package (from
// CONFDIR, default /etc/config), listens on every listen_http and
// listen_https address, and serves until SIGTERM or SIGINT. -s names the
// bus socket (default: the bus's own).
#include "webd.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <unistd.h>

#include <cbus/cbus.h>
#include <cfg/cfg.h>
#include <libvane/defer.h>
#include <libvane/log.h>
#include <libvane/netsock.h>
#include <tlsstream/tlsstream.h>

// Turns the configuration into a running server: options are read into the shared `webd` object,
// each listen address becomes a non-blocking socket recorded in its listener list, and the event
// loop then serves until it stops. The order in main matters: the configuration, document root and
// TLS context must be in place before listeners are opened, and these are all recorded before any
// is registered with the loop. The bus connection is made separately, on demand, and is replaced
// after a loss.
void webd_accept_setup(webd *w, int fd, bool tls);

namespace {

// Falls back to `def` for a missing or empty value silently, and for a bad one with a warning. The
// whole string must be a number, so "30s" is refused; an overflowing one is clamped by strtol and
// then fails the range check.
int to_int(const char *v, int def, int min, int max)
{
	if (!v || !*v)
		return def;
	char *end;
	long n = strtol(v, &end, 10);
	if (*end || n < min || n > max) {
		vane::log_msg(vane::severity::warning, "ignoring the value '%s' (not a number from %d to %d)", v, min,
			      max);
		return def;
	}
	return int(n);
}

// Splits "[addr]:port", "addr:port" or "port".
bool split_listen(const std::string &addr, std::string *host, std::string *port)
{
	if (!addr.empty() && addr.front() == '[') {
		// "[::1]:80" gives host "::1" and port "80"; "[::1]" alone is refused because a port must
		// follow the bracket.
		size_t close = addr.find(']');
		if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
			return false;
		*host = addr.substr(1, close - 1);
		*port = addr.substr(close + 2);
	} else {
		size_t colon = addr.rfind(':');
		if (colon == std::string::npos) {
			host->clear();
			*port = addr;
		} else {
			if (addr.find(':') != colon)
				return false; // a bare IPv6 address needs brackets
			*host = addr.substr(0, colon);
			*port = addr.substr(colon + 1);
		}
	}
	return !port->empty() && port->find_first_not_of("0123456789") == std::string::npos;
}

// Returns how many sockets were opened. A malformed or unavailable address is logged and skipped,
// so the others still serve.
int open_listeners(webd *w, const std::vector<std::string> &addrs, bool tls)
{
	int opened = 0;
	for (const auto &addr : addrs) {
		std::string host, port;
		if (!split_listen(addr, &host, &port)) {
			vane::log_msg(vane::severity::err, "listen address '%s' is malformed", addr.c_str());
			continue;
		}
		int type = NETSOCK_TCP | NETSOCK_SERVER | NETSOCK_NUMERIC | NETSOCK_NONBLOCK;
		// A colon left in the host can only come from the bracketed form, so it marks IPv6. An
		// empty host sets neither family flag and is passed as null.
		if (host.find(':') != std::string::npos)
			type |= NETSOCK_IPV6ONLY;
		else if (!host.empty())
			type |= NETSOCK_IPV4ONLY;
		int fd = netsock(type, host.empty() ? nullptr : host.c_str(), port.c_str());
		if (fd < 0) {
			vane::log_msg(vane::severity::err, "cannot listen on %s: %s", addr.c_str(), strerror(errno));
			continue;
		}
		webd_accept_setup(w, fd, tls);
		opened++;
	}
	return opened;
}

} // namespace

// Fills `c` over the values it already holds, so an absent or empty string option keeps its
// default. Returns -1 when the package or section cannot be loaded. The lookups must all come
// before the context is freed.
int webd_load_config(webd_config *c, const char *confdir, const char *section)
{
	cfg_context *ctx = cfg_alloc_context();
	if (confdir)
		cfg_set_confdir(ctx, confdir);
	cfg_package *pkg = nullptr;
	int ret = cfg_load(ctx, "webd", &pkg);
	if (ret != CFG_OK) {
		vane::log_msg(vane::severity::err, "%s",
			      cfg_error_message(ctx, ret, "cannot load the webd configuration").c_str());
		cfg_free_context(ctx);
		return -1;
	}
	cfg_section *s = cfg_lookup_section(pkg, section);
	if (!s) {
		vane::log_msg(vane::severity::err, "the webd configuration has no section '%s'", section);
		cfg_free_context(ctx);
		return -1;
	}
	auto str = [&](const char *name, std::string *out) {
		const char *v = cfg_lookup_option_string(s, name);
		if (v && *v)
			*out = v;
	};
	auto list = [&](const char *name, std::vector<std::string> *out) {
		cfg_option *o = cfg_lookup_option(s, name);
		if (!o)
			return;
		if (o->type == CFG_TYPE_LIST) {
			*out = o->list;
		} else {
			// A plain option may hold several addresses separated by blanks.
			std::string v = o->value;
			size_t pos = 0;
			while (pos < v.size()) {
				// With two blanks in "80  8080", the second search finds a blank at its own start
				// and adds nothing; the last search finds none, and substr takes the rest.
				size_t end = v.find_first_of(" \t", pos);
				if (end != pos)
					out->push_back(v.substr(pos, end - pos));
				if (end == std::string::npos)
					break;
				pos = end + 1;
			}
		}
	};
	list("listen_http", &c->listen_http);
	list("listen_https", &c->listen_https);
	str("home", &c->home);
	str("cgi_prefix", &c->cgi_prefix);
	str("cbus_prefix", &c->cbus_prefix);
	str("index_page", &c->index_page);
	str("cert", &c->cert);
	str("key", &c->key);
	// The current value doubles as the fallback: "0" is below the minimum, so max_requests stays
	// 3.
	c->max_requests = to_int(cfg_lookup_option_string(s, "max_requests"), c->max_requests, 1, 1000);
	c->max_connections = to_int(cfg_lookup_option_string(s, "max_connections"), c->max_connections, 1, 100000);
	c->script_timeout = to_int(cfg_lookup_option_string(s, "script_timeout"), c->script_timeout, 1, 86400);
	c->network_timeout = to_int(cfg_lookup_option_string(s, "network_timeout"), c->network_timeout, 1, 3600);
	c->http_keepalive = to_int(cfg_lookup_option_string(s, "http_keepalive"), c->http_keepalive, 1, 3600);
	c->cbus_timeout = to_int(cfg_lookup_option_string(s, "cbus_timeout"), c->cbus_timeout, 1, 3600);
	// Request dispatch expects a '/' right after the prefix, so "/cgi-bin/" has to become
	// "/cgi-bin" to match "/cgi-bin/x". A lone "/" is kept.
	while (c->cgi_prefix.size() > 1 && c->cgi_prefix.back() == '/')
		c->cgi_prefix.pop_back();
	while (c->cbus_prefix.size() > 1 && c->cbus_prefix.back() == '/')
		c->cbus_prefix.pop_back();
	while (c->home.size() > 1 && c->home.back() == '/')
		c->home.pop_back();
	cfg_free_context(ctx);
	return 0;
}

// Returns the open connection or tries to make one. A failed attempt leaves `bus` null, so the
// next call tries again.
cbus_context *webd_bus(webd *w)
{
	if (w->bus)
		return w->bus;
	w->bus = cbus_connect(w->cfg.cbus_socket.empty() ? nullptr : w->cfg.cbus_socket.c_str());
	if (!w->bus)
		return nullptr;
	w->bus_generation++;
	w->bus->connection_lost = [](cbus_context *ctx) {
		// Pending calls have completed with "Connection failed"; the next
		// request connects again.
		webd *ws = the_server;
		if (ws->bus == ctx) {
			// Cleared first so that the next webd_bus call reconnects. The context is released
			// later because this callback is still running on it.
			ws->bus = nullptr;
			evloop_fd_delete(&ctx->sock);
			vane::release_later(std::unique_ptr<cbus_context, decltype(&cbus_free)>(ctx, cbus_free));
		}
	};
	cbus_add_evloop(w->bus);
	return w->bus;
}

int main(int argc, char **argv)
{
	const char *confdir = nullptr;
	const char *socket_path = nullptr;
	int ch;
	while ((ch = getopt(argc, argv, "c:s:")) != -1) {
		switch (ch) {
		case 'c':
			confdir = optarg;
			break;
		case 's':
			socket_path = optarg;
			break;
		default:
			fprintf(stderr, "usage: %s [-c CONFDIR] [-s SOCKET]\n", argv[0]);
			return 2;
		}
	}
	vane::log_open("webd", vane::log_to_syslog | vane::log_to_stderr);
	// Writing to a connection the peer has closed must come back as an error, not end the process.
	signal(SIGPIPE, SIG_IGN);

	static webd w;
	// The accept and bus-loss callbacks find the server through this pointer, so it must be set
	// before the loop runs.
	the_server = &w;
	if (webd_load_config(&w.cfg, confdir, "main") != 0)
		return 1;
	if (socket_path)
		w.cfg.cbus_socket = socket_path;
	char real[PATH_MAX];
	if (!realpath(w.cfg.home.c_str(), real)) {
		vane::log_msg(vane::severity::err, "document root %s: %s", w.cfg.home.c_str(), strerror(errno));
		return 1;
	}
	w.home_real = real;

	if (!w.cfg.listen_https.empty()) {
		std::string err;
		// The array starts zeroed and gethostname gets one byte less, so even a truncated name
		// stays terminated.
		char host[256] = "";
		gethostname(host, sizeof(host) - 1);
		// Either failure leaves `w.tls` null: the HTTPS addresses are then not opened, while plain
		// HTTP still starts.
		if (tls_make_self_signed(w.cfg.key.c_str(), w.cfg.cert.c_str(), *host ? host : "corvane", &err) != 0)
			vane::log_msg(vane::severity::err, "cannot make the TLS key: %s", err.c_str());
		else if (!(w.tls = tls_context_server_new(w.cfg.cert.c_str(), w.cfg.key.c_str(), &err)))
			vane::log_msg(vane::severity::err, "TLS is off: %s", err.c_str());
	}
	if (evloop_init() != 0) {
		vane::log_msg(vane::severity::err, "cannot start the event loop: %s", strerror(errno));
		return 1;
	}
	w.listeners.reserve(w.cfg.listen_http.size() + w.cfg.listen_https.size());
	int n = open_listeners(&w, w.cfg.listen_http, false);
	if (w.tls)
		n += open_listeners(&w, w.cfg.listen_https, true);
	if (n == 0) {
		vane::log_msg(vane::severity::err, "no address to listen on");
		return 1;
	}
	// Registered only once the vector is complete, since growth could move the elements; accept_cb
	// also derives the listener's index from its address.
	for (auto &l : w.listeners)
		evloop_fd_add(&l, EVLOOP_READ);
	evloop_run();
	// Clients go before the listeners: freeing one can resume paused accepting, which adds the
	// listeners to the loop again. Their timers and TLS streams also need the loop and TLS context
	// that are torn down below.
	client_close_all(&w);
	for (auto &l : w.listeners) {
		evloop_fd_delete(&l);
		close(l.fd);
	}
	evloop_done();
	tls_context_free(w.tls);
	return 0;
}
