// webd: the device's HTTP(S) server. One process, one event loop: static
// files under the document root, CGI programs under the CGI prefix, and the
// JSON-RPC gateway to the message bus under the bus prefix.
//
// A connection (`client`) reads one request head at a time, picks a handler
// for it and feeds the handler the request body; the handler writes the
// response through the client's stream and calls client_done when it is
// complete. Keep-alive and pipelined requests follow in order.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libvane/bufstream.h>
#include <libvane/evloop.h>

struct cbus_context;
struct tls_context;

struct webd_config {
	std::vector<std::string> listen_http;
	std::vector<std::string> listen_https;
	std::string home = "/www";
	std::string cgi_prefix = "/cgi-bin";
	std::string cbus_prefix = "/cbus";
	std::string index_page = "index.html";
	std::string cert = "/etc/webd.crt";
	std::string key = "/etc/webd.key";
	std::string cbus_socket;   // empty: the bus's default
	int max_requests = 3;      // CGI programs running at once
	int max_connections = 100; // accepting pauses beyond this
	int script_timeout = 60;   // seconds a CGI program may run
	int network_timeout = 30;  // seconds for a request head, or between body pieces
	int http_keepalive = 20;   // seconds an idle connection is kept
	int cbus_timeout = 30;     // seconds a bus call through the gateway may take
	long cbus_max_body = 512 * 1024;
};

// Limits of a request head. A longer request line is answered 414, a longer
// header block or more header lines 431.
constexpr size_t max_request_line = 4096;
constexpr size_t max_header_bytes = 8192;
constexpr size_t max_header_lines = 64;

struct http_header {
	std::string name; // lower case
	std::string value;
};

struct http_request {
	std::string method;
	std::string uri;   // as sent (origin form)
	std::string path;  // percent-decoded, without the query
	std::string query; // after the '?', as sent
	int minor = 1;     // HTTP/1.<minor>
	std::vector<http_header> headers;
	long long content_length = -1; // -1: no body
	bool keep_alive = true;
	bool expect_continue = false;

	// The value of a header (a repeated one joined with ", "), or nullptr.
	const std::string *header(std::string_view name) const;
};

// Result of parsing a request head: 0 and the request, or an HTTP status to
// answer (400, 411, 414, 431, 501, 505) before closing the connection.
int http_parse_head(std::string_view head, http_request *req);

// Finds the end of a request head in `data`: the offset just past the empty
// line, 0 when it has not arrived yet, or an error status (414, 431) when the
// limits are already exceeded.
long http_head_end(std::string_view data, int *error);

// Normalises a decoded request path: "." and empty segments dropped, ".."
// removes the previous segment. false when ".." would climb above the root
// or the path holds a NUL or does not start with '/'.
bool http_normalize_path(std::string &path);

const char *http_reason(int status);
const char *mime_type(std::string_view path);
// RFC 7231 date text of t (GMT), and its parse (-1 when malformed).
std::string http_date(time_t t);
time_t http_parse_date(std::string_view text);

// A timer that knows its owner (for classes, where container_of is not
// allowed).
struct owned_timeout {
	evloop_timeout t{};
	void *owner = nullptr;
};

template <class T>
T *timer_owner(evloop_timeout *t)
{
	return static_cast<T *>(container_of(t, owned_timeout, t)->owner);
}

struct client;

// What serves one request. The client owns it until client_done or until
// the connection ends (then the destructor must stop what it started).
class handler {
      public:
	virtual ~handler() = default;
	// The client holds the handler now: it may answer or start its work.
	virtual void on_start() {}
	// Body bytes of the request (the client consumes what this returns).
	// Returning fewer bytes than offered holds the rest back (the client
	// stops reading) until the handler calls client_resume_body.
	virtual size_t on_body(std::string_view data) { return data.size(); }
	// The body is complete (also called at once for a request without one).
	virtual void on_body_end() {}
	// The client's output queue drained below its mark.
	virtual void on_writable() {}
	// The client closed its side once the request was whole. Most answers
	// are still sent (a client may close only its sending side); work that
	// lasts until the client is gone says so here and is ended with it.
	virtual bool ends_with_client() const { return false; }
};

struct webd;

struct client {
	webd *server = nullptr;
	std::unique_ptr<bufstream_fd> plain;
	std::unique_ptr<struct bufstream_tls> tls;
	bufstream *s = nullptr;
	int fd = -1;
	sockaddr_storage peer{}, local{};
	bool https = false;

	http_request req;
	std::unique_ptr<handler> h;
	std::vector<std::unique_ptr<handler>> retired; // finished, maybe on the stack
	std::string head;                              // response head waiting for its body
	long long deadline = 0;                        // monotonic ms
	long long body_left = 0;
	bool in_request = false; // a head has been parsed and not yet answered
	bool body_ended = false;
	bool body_held = false; // the handler took less than offered
	bool response_started = false;
	bool closing = false;      // close once the output is written
	bool lingering = false;    // output written and sending side shut: reading what is left
	bool dead = false;         // released at the next loop turn
	bool answering = false;    // inside the read path: no re-entry
	bool head_started = false; // part of the next head has arrived
	bool in_write = false;     // inside client_write
	owned_timeout timer;       // head / body / keep-alive deadline
	owned_timeout reaper;
	struct client *queue_next = nullptr; // waiting for a CGI slot

	std::string peer_addr() const;
	int peer_port() const;
	std::string local_addr() const;
	int local_port() const;
};

// Status line and headers of a response; adds Date and, for a connection
// that will close, "Connection: close". `extra` is CRLF-terminated lines.
void client_send_head(client *c, int status, const char *reason, std::string_view extra);
// Ends every connection at once (at shut-down).
void client_close_all(webd *w);
// A whole small response with a text body (the reason text when empty).
void client_send_error(client *c, int status, std::string_view extra = {}, std::string_view body = {});
void client_write(client *c, std::string_view data);
// Sends what is queued (a head waits for its body otherwise).
void client_flush(client *c);
// Bytes still queued towards the client.
int client_pending(const client *c);
// The response is complete: keep-alive goes on with the next request.
void client_done(client *c);
// The connection must end after this response.
void client_close_after(client *c);
void client_resume_body(client *c);
// Holds (true) or resumes reading the request body from the socket.

struct cgi_slot_waiter;

struct webd {
	webd_config cfg;
	std::vector<evloop_fd> listeners;
	std::vector<bool> listener_tls;
	tls_context *tls = nullptr;
	int connections = 0;
	std::unordered_map<client *, std::unique_ptr<client>> clients; // owns every connection
	bool accept_paused = false;
	cbus_context *bus = nullptr;
	unsigned bus_generation = 0; // counts connections made
	int cgi_running = 0;
	client *cgi_queue_head = nullptr, *cgi_queue_tail = nullptr;
	std::string home_real; // the document root as realpath() gives it
};

extern webd *the_server;

// Handlers.
std::unique_ptr<handler> file_handler(client *c);
// A CGI request for `script` (absolute file) with the script name and path
// info of the URL; started once a slot is free.
std::unique_ptr<handler> cgi_handler(client *c, std::string script, std::string script_name, std::string path_info);
std::unique_ptr<handler> cbus_handler(client *c);
// A CGI slot was released: start the next waiting request.
void cgi_slot_free(webd *w);
// Forgets a waiting client (it went away).
void cgi_queue_remove(webd *w, client *c);

// Bus connection of the gateway, made on first use and again after a loss.
cbus_context *webd_bus(webd *w);

// Configuration.
int webd_load_config(webd_config *cfg, const char *confdir, const char *section);
