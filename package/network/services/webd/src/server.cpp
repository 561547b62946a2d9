// Connections: accepting, reading request heads, dispatching to handlers,
// keep-alive, deadlines and the answers to bad requests.
#include "webd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <tlsstream/tlsstream.h>

webd *the_server;

// Defined with the closing functions below.
static void discard_input(client *c);
static void client_linger(client *c);

namespace {

constexpr int write_mark = 64 * 1024; // handlers refill below this

void client_free(client *c);

void reaper_cb(evloop_timeout *t)
{
	client_free(timer_owner<client>(t));
}

// Releases the client at the next loop turn: callers up the stack may still
// hold it.
void client_kill(client *c)
{
	if (c->dead)
		return;
	c->dead = true;
	evloop_timeout_cancel(&c->timer.t);
	if (c->s)
		bufstream_set_read_blocked(c->s, true);
	evloop_timeout_set(&c->reaper.t, 0);
}

void resume_accept(webd *w);

void client_free(client *c)
{
	webd *w = c->server;
	evloop_timeout_cancel(&c->timer.t);
	evloop_timeout_cancel(&c->reaper.t);
	cgi_queue_remove(w, c);
	c->h.reset();
	c->retired.clear();
	if (c->s)
		bufstream_free(c->s);
	if (c->fd >= 0)
		close(c->fd);
	w->clients.erase(c);
	w->connections--;
	resume_accept(w);
}

long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Records the connection's next deadline. The timer is re-armed only when
// it would fire too late; firing early re-arms it for the rest, so a busy
// keep-alive connection does not touch the timer list per request.
void set_deadline(client *c, int seconds)
{
	long long now = now_ms(), when = now + seconds * 1000LL;
	c->deadline = when;
	int left = evloop_timeout_remaining(&c->timer.t);
	if (left < 0 || now + left > when)
		evloop_timeout_set(&c->timer.t, seconds * 1000);
}

void process_input(client *c);

void timer_cb(evloop_timeout *t)
{
	client *c = timer_owner<client>(t);
	if (c->dead)
		return;
	long long left = c->deadline - now_ms();
	if (left > 0) {
		evloop_timeout_set(&c->timer.t, int(left));
		return;
	}
	if (c->lingering) {
		client_kill(c);
		return;
	}
	int len = 0;
	bufstream_get_read_buf(c->s, &len);
	if (!c->in_request) {
		// Idle keep-alive ends quietly; a head that did not arrive in time is
		// a slow client.
		if (len > 0) {
			c->req = http_request{};
			c->req.keep_alive = false;
			client_send_error(c, 408);
			client_close_after(c);
			return;
		}
		client_kill(c);
		return;
	}
	if (!c->body_ended && !c->body_held) {
		if (!c->response_started) {
			c->h.reset();
			c->req.keep_alive = false;
			client_send_error(c, 408);
			client_close_after(c);
		} else {
			client_kill(c);
		}
		return;
	}
	// An answer the client stopped reading for the whole time-out.
	if (client_pending(c) > 0)
		client_kill(c);
}

// Hands buffered body bytes to the handler.
void feed_body(client *c)
{
	while (!c->dead && c->in_request && !c->body_ended && c->h) {
		if (c->body_left > 0) {
			int len = 0;
			char *p = bufstream_get_read_buf(c->s, &len);
			if (!p || len <= 0)
				return;
			size_t n = size_t(std::min<long long>(len, c->body_left));
			size_t took = c->h->on_body(std::string_view(p, n));
			if (c->dead || !c->h)
				return;
			bufstream_consume(c->s, int(took));
			c->body_left -= (long long)took;
			if (took < n) {
				c->body_held = true;
				bufstream_set_read_blocked(c->s, true);
				return;
			}
			set_deadline(c, c->server->cfg.network_timeout);
			continue;
		}
		c->body_ended = true;
		evloop_timeout_cancel(&c->timer.t);
		c->h->on_body_end();
		return;
	}
}

// Chooses the handler for a parsed request.
std::unique_ptr<handler> dispatch(client *c)
{
	webd_config &cfg = c->server->cfg;
	const std::string &path = c->req.path;
	auto under = [&](const std::string &prefix) {
		return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0 &&
		       (path.size() == prefix.size() || path[prefix.size()] == '/');
	};
	if (under(cfg.cbus_prefix))
		return cbus_handler(c);
	if (under(cfg.cgi_prefix)) {
		// The script is the first existing file along the path below the
		// prefix; the rest is the path info.
		std::string rel = path.substr(cfg.cgi_prefix.size());
		std::string script_name = cfg.cgi_prefix;
		size_t pos = 0;
		while (pos < rel.size()) {
			size_t next = rel.find('/', pos + 1);
			std::string seg = rel.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
			if (seg == "/")
				break;
			script_name += seg;
			std::string file = cfg.home + script_name;
			struct stat st;
			if (stat(file.c_str(), &st) != 0)
				break;
			if (S_ISREG(st.st_mode)) {
				if (!(st.st_mode & 0111) || access(file.c_str(), X_OK) != 0) {
					client_send_error(c, 403);
					return nullptr;
				}
				std::string path_info = next == std::string::npos ? std::string() : rel.substr(next);
				return cgi_handler(c, file, script_name, path_info);
			}
			if (!S_ISDIR(st.st_mode))
				break;
			pos = next == std::string::npos ? rel.size() : next;
		}
		client_send_error(c, 404);
		return nullptr;
	}
	return file_handler(c);
}

void start_request(client *c, long head_len)
{
	int len = 0;
	char *p = bufstream_get_read_buf(c->s, &len);
	std::string_view head(p, size_t(head_len));
	int status = http_parse_head(head, &c->req);
	bufstream_consume(c->s, int(head_len));
	c->in_request = true;
	c->body_ended = false;
	c->body_held = false;
	c->response_started = false;
	if (status) {
		c->req.keep_alive = false;
		client_send_error(c, status);
		client_close_after(c);
		return;
	}
	c->body_left = c->req.content_length > 0 ? c->req.content_length : 0;
	set_deadline(c, c->server->cfg.network_timeout);
	c->h = dispatch(c);
	if (c->dead)
		return;
	if (!c->h) {
		// Answered already (an error). A body that was sent is not read.
		if (c->body_left > 0)
			client_close_after(c);
		return;
	}
	c->h->on_start();
	if (c->dead || !c->in_request)
		return;
	// Asked for only once the handler takes the body (not before a 413).
	if (c->req.expect_continue && c->body_left > 0 && !c->response_started)
		client_write(c, "HTTP/1.1 100 Continue\r\n\r\n");
	feed_body(c);
}

void process_input(client *c)
{
	if (c->answering)
		return;
	c->answering = true;
	while (!c->dead && !c->closing) {
		if (c->in_request) {
			feed_body(c);
			break;
		}
		int len = 0;
		char *p = bufstream_get_read_buf(c->s, &len);
		if (!p) {
			if (c->s->eof)
				client_kill(c);
			break;
		}
		int err = 0;
		long end = http_head_end(std::string_view(p, size_t(len)), &err);
		if (err) {
			c->req = http_request{};
			c->req.keep_alive = false;
			c->in_request = true;
			client_send_error(c, err);
			client_close_after(c);
			break;
		}
		if (end == 0) {
			if (c->s->eof) {
				client_kill(c);
			} else if (!c->head_started) {
				// The head must be complete within the network time-out of
				// its first byte, however slowly it trickles in.
				c->head_started = true;
				set_deadline(c, c->server->cfg.network_timeout);
			}
			break;
		}
		c->head_started = false;
		start_request(c, end);
	}
	c->answering = false;
}

// Called first by every entry from the loop: no handler is on the stack.
void release_retired(client *c)
{
	if (!c->retired.empty())
		c->retired.clear();
}

void on_read(bufstream *s, int)
{
	client *c = static_cast<client *>(s->priv);
	release_retired(c);
	if (c->lingering)
		discard_input(c);
	else if (!c->dead)
		process_input(c);
}

void on_write(bufstream *s, int)
{
	client *c = static_cast<client *>(s->priv);
	if (c->dead)
		return;
	// The client reads: its answer may take as long as it keeps doing so.
	if (c->in_request)
		set_deadline(c, c->server->cfg.network_timeout);
	if (c->in_write)
		return;
	release_retired(c);
	if (c->closing) {
		if (client_pending(c) == 0 && !c->lingering)
			client_linger(c);
		return;
	}
	if (c->h && client_pending(c) < write_mark)
		c->h->on_writable();
}

void on_state(bufstream *s)
{
	client *c = static_cast<client *>(s->priv);
	if (c->dead)
		return;
	if (s->write_error) {
		client_kill(c);
		return;
	}
	if (c->lingering) {
		discard_input(c);
		return;
	}
	if (s->eof) {
		// A client may close its sending side after a complete request and
		// still read the answer.
		if (c->in_request && c->body_ended && !c->closing) {
			if (c->h && c->h->ends_with_client()) {
				client_kill(c);
				return;
			}
			c->req.keep_alive = false;
			return;
		}
		if (c->in_request && !c->body_ended) {
			client_kill(c);
			return;
		}
		process_input(c);
	}
}

void accept_cb(evloop_fd *u, unsigned int);

void resume_accept(webd *w)
{
	if (!w->accept_paused || w->connections >= w->cfg.max_connections)
		return;
	w->accept_paused = false;
	for (auto &l : w->listeners)
		evloop_fd_add(&l, EVLOOP_READ);
}

void accept_cb(evloop_fd *u, unsigned int)
{
	webd *w = the_server;
	size_t idx = size_t(u - w->listeners.data());
	for (;;) {
		if (w->connections >= w->cfg.max_connections) {
			w->accept_paused = true;
			for (auto &l : w->listeners)
				evloop_fd_delete(&l);
			return;
		}
		sockaddr_storage peer{};
		socklen_t plen = sizeof(peer);
		int fd = accept4(u->fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		// Answers are written whole: no segment waits for an ACK.
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		auto owned = std::make_unique<client>();
		client *c = owned.get();
		c->server = w;
		c->fd = fd;
		c->peer = peer;
		socklen_t llen = sizeof(c->local);
		getsockname(fd, reinterpret_cast<sockaddr *>(&c->local), &llen);
		c->timer.owner = c->reaper.owner = c;
		c->timer.t.cb = timer_cb;
		c->reaper.t.cb = reaper_cb;
		if (w->listener_tls[idx] && w->tls) {
			c->https = true;
			c->tls = std::make_unique<bufstream_tls>();
			c->tls->stream.r_max_buffers = 6;
			if (bufstream_tls_init(c->tls.get(), w->tls, fd) != 0) {
				close(fd);
				continue;
			}
			c->s = &c->tls->stream;
		} else {
			c->plain = std::make_unique<bufstream_fd>();
			c->plain->stream.r_max_buffers = 6;
			bufstream_fd_init(c->plain.get(), fd);
			c->s = &c->plain->stream;
		}
		c->s->priv = c;
		c->s->notify_read = on_read;
		c->s->notify_write = on_write;
		c->s->notify_state = on_state;
		w->clients.emplace(c, std::move(owned));
		w->connections++;
		set_deadline(c, w->cfg.network_timeout);
	}
}

std::string format_addr(const sockaddr_storage &ss)
{
	char buf[INET6_ADDRSTRLEN] = "";
	if (ss.ss_family == AF_INET) {
		inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, buf, sizeof(buf));
	} else if (ss.ss_family == AF_INET6) {
		const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(ss);
		if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
			inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], buf, sizeof(buf));
		else
			inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof(buf));
	}
	return buf;
}

int addr_port(const sockaddr_storage &ss)
{
	if (ss.ss_family == AF_INET)
		return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
	if (ss.ss_family == AF_INET6)
		return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
	return 0;
}

} // namespace

std::string client::peer_addr() const
{
	return format_addr(peer);
}
int client::peer_port() const
{
	return addr_port(peer);
}
std::string client::local_addr() const
{
	return format_addr(local);
}
int client::local_port() const
{
	return addr_port(local);
}

void client_write(client *c, std::string_view data)
{
	if (c->dead || data.empty())
		return;
	// The stream reports progress from inside the write; the writer is
	// already here, so the report must not call it again.
	c->in_write = true;
	if (!c->head.empty()) {
		c->head.append(data);
		bufstream_write(c->s, c->head.data(), int(c->head.size()), false);
		c->head.clear();
	} else {
		bufstream_write(c->s, data.data(), int(data.size()), false);
	}
	c->in_write = false;
	// Output left queued must drain within the time-out.
	if (!c->dead && bufstream_pending(c->s) > 0)
		set_deadline(c, c->server->cfg.network_timeout);
}

int client_pending(const client *c)
{
	return bufstream_pending(c->s) + int(c->head.size());
}

void client_send_head(client *c, int status, const char *reason, std::string_view extra)
{
	static time_t cached_t;
	static std::string cached_date;
	time_t now = time(nullptr);
	if (now != cached_t) {
		cached_t = now;
		cached_date = http_date(now);
	}
	std::string head = "HTTP/1.";
	head += c->req.minor == 0 ? '0' : '1';
	head += ' ';
	head += std::to_string(status);
	head += ' ';
	head += reason ? reason : http_reason(status);
	head += "\r\nDate: ";
	head += cached_date;
	head += "\r\n";
	head += extra;
	if (!c->req.keep_alive)
		head += "Connection: close\r\n";
	else if (c->req.minor == 0)
		head += "Connection: keep-alive\r\n";
	head += "\r\n";
	c->response_started = true;
	// Kept back: the body (or client_done) sends it in the same segment.
	c->head = std::move(head);
}

void client_flush(client *c)
{
	if (c->dead)
		return;
	c->in_write = true;
	if (!c->head.empty()) {
		bufstream_write(c->s, c->head.data(), int(c->head.size()), false);
		c->head.clear();
	} else {
		bufstream_write_pending(c->s);
	}
	c->in_write = false;
}

void client_close_all(webd *w)
{
	while (!w->clients.empty())
		client_free(w->clients.begin()->first);
}

void client_send_error(client *c, int status, std::string_view extra, std::string_view body)
{
	std::string text = body.empty() ? std::string(http_reason(status)) + "\n" : std::string(body);
	std::string hdr = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
	hdr += extra;
	if (status == 405 && extra.find("Allow:") == std::string_view::npos)
		hdr += "Allow: GET, HEAD\r\n";
	client_send_head(c, status, nullptr, hdr);
	if (c->req.method != "HEAD")
		client_write(c, text);
	if (!c->h)
		client_done(c);
}

// Reads and drops what the client still sends; its end of the stream ends
// the connection.
static void discard_input(client *c)
{
	int len = 0;
	while (!c->dead && bufstream_get_read_buf(c->s, &len) && len > 0)
		bufstream_consume(c->s, len);
	if (!c->dead && c->s->eof)
		client_kill(c);
}

// The answer is out. Closing now, with request bytes still unread, would
// make the kernel reset the connection, and a client still sending (an
// upload answered early) could lose the answer with it: the sending side
// is shut instead, and what the client still sends is read and dropped
// until it closes, for a few seconds at most.
static void client_linger(client *c)
{
	if (c->lingering) {
		client_kill(c);
		return;
	}
	c->lingering = true;
	if (::shutdown(c->fd, SHUT_WR) != 0) {
		client_kill(c);
		return;
	}
	set_deadline(c, std::min(c->server->cfg.network_timeout, 5));
	bufstream_set_read_blocked(c->s, false);
	discard_input(c);
}

void client_close_after(client *c)
{
	if (c->dead)
		return;
	client_flush(c);
	if (c->dead)
		return;
	c->closing = true;
	c->req.keep_alive = false;
	bufstream_set_read_blocked(c->s, true);
	set_deadline(c, c->server->cfg.network_timeout);
	if (client_pending(c) == 0)
		client_linger(c);
}

void client_done(client *c)
{
	if (c->dead)
		return;
	client_flush(c);
	if (c->dead)
		return;
	bool keep = c->req.keep_alive && !c->closing && (c->body_ended || c->body_left == 0) && !c->s->eof;
	// A body the handler did not read is discarded only when it is short.
	if (c->in_request && !c->body_ended && c->body_left > 0)
		keep = false;
	c->in_request = false;
	if (!keep) {
		client_close_after(c);
		return;
	}
	// The handler may be on the stack: it is released when the loop next
	// calls in on this connection.
	if (c->h)
		c->retired.push_back(std::move(c->h));
	c->req = http_request{};
	set_deadline(c, c->server->cfg.http_keepalive);
	if (c->body_held) {
		c->body_held = false;
		bufstream_set_read_blocked(c->s, false);
	}
	process_input(c);
}

void client_resume_body(client *c)
{
	if (c->dead || !c->body_held)
		return;
	c->body_held = false;
	bufstream_set_read_blocked(c->s, false);
	set_deadline(c, c->server->cfg.network_timeout);
	feed_body(c);
}

void webd_accept_setup(webd *w, int fd, bool tls)
{
	w->listeners.push_back(evloop_fd{});
	w->listener_tls.push_back(tls);
	w->listeners.back().fd = fd;
	w->listeners.back().cb = accept_cb;
}
