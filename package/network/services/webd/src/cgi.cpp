// CGI programs: the environment, the request body on standard input, the
// program's header block ("Status" sets the status line), the body passed
// on as it comes, the time limit, and at most max_requests at once (others
// wait for a slot).
#include "webd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <libvane/defer.h>
#include <libvane/log.h>

namespace {

// Runs one program per request and turns its output into an HTTP response. A request takes a slot
// and spawns at once, or waits in a first-in, first-out list that cgi_slot_free empties as
// programs exit. The request body flows from on_body into the in_ pipe; output flows from the out_
// pipe through on_output, which parses the header block with send_head and passes the rest to
// forward. Both directions stop reading when the other side is slow. The record in running
// outlives the handler, and only proc_exited removes it and gives the slot back.
constexpr int pipe_mark = 64 * 1024;
constexpr size_t max_cgi_head = 16 * 1024;

class cgi_job;

// The running program. It outlives its request when the client goes away
// first, so that its exit is still reaped and its slot released.
struct cgi_proc {
	// Embedded rather than pointed to, so that proc_exited can get from the event loop's pointer
	// back to this record.
	evloop_process proc{};
	webd *w = nullptr;
	// Null once the request is gone; proc_exited then only does the slot accounting.
	cgi_job *job = nullptr;
};

void proc_exited(evloop_process *p, int status);

// Every program still running, by its record.
std::unordered_map<cgi_proc *, std::unique_ptr<cgi_proc>> running;

// The request headers a CGI program sees, by header name.
const char *const passed_headers[][2] = {
	{"accept", "HTTP_ACCEPT"},
	{"accept-charset", "HTTP_ACCEPT_CHARSET"},
	{"accept-encoding", "HTTP_ACCEPT_ENCODING"},
	{"accept-language", "HTTP_ACCEPT_LANGUAGE"},
	{"authorization", "HTTP_AUTHORIZATION"},
	{"connection", "HTTP_CONNECTION"},
	{"cookie", "HTTP_COOKIE"},
	{"host", "HTTP_HOST"},
	{"origin", "HTTP_ORIGIN"},
	{"referer", "HTTP_REFERER"},
	{"user-agent", "HTTP_USER_AGENT"},
	{"x-http-method-override", "HTTP_X_HTTP_METHOD_OVERRIDE"},
};

class cgi_job : public handler {
      public:
	cgi_job(client *c, std::string script, std::string script_name, std::string path_info)
	    : c_(c), script_(std::move(script)), script_name_(std::move(script_name)), path_info_(std::move(path_info))
	{
		timer_.owner = this;
		timer_.t.cb = [](evloop_timeout *t) { timer_owner<cgi_job>(t)->on_timeout(); };
	}
	~cgi_job() override
	{
		evloop_timeout_cancel(&timer_.t);
		// A set proc_ means the exit has not been reported yet. Clearing job keeps proc_exited
		// from calling into this freed object, and the negative pid kills the program's whole
		// process group, children included.
		if (proc_) {
			proc_->job = nullptr;
			kill(-proc_->proc.pid, SIGKILL);
		}
		close_in();
		close_out();
	}

	// Starts the program now (a slot is free) or queues the request.
	void on_start() override
	{
		webd *w = c_->server;
		if (w->cgi_running < w->cfg.max_requests) {
			start();
			return;
		}
		// Appended at the tail through the client's own link, so requests start in the order they
		// came.
		c_->queue_next = nullptr;
		if (w->cgi_queue_tail)
			w->cgi_queue_tail->queue_next = c_;
		else
			w->cgi_queue_head = c_;
		w->cgi_queue_tail = c_;
		queued_ = true;
	}

	// Called from on_start or, for a queued request, from cgi_slot_free. The time limit counts
	// from here, so waiting in the queue does not use it up.
	void start()
	{
		queued_ = false;
		if (!spawn()) {
			// From now on on_body takes and drops whatever is left of the request body.
			failed_ = true;
			client_send_error(c_, 500);
			finish_request();
			return;
		}
		evloop_timeout_set(&timer_.t, c_->server->cfg.script_timeout * 1000);
		// on_body took nothing while the request was queued, so the held-back body has to be asked
		// for again.
		client_resume_body(c_);
		// The body may have ended while the request was queued, when on_body_end did nothing.
		// Without this the program would wait for end of input until the time limit.
		if (c_->body_ended)
			close_in_when_drained();
	}

	// Returns how many bytes were taken; 0 leaves the data with the client until
	// client_resume_body.
	size_t on_body(std::string_view data) override
	{
		if (queued_ || !in_ || failed_) {
			if (failed_ || (!queued_ && !in_))
				return data.size(); // nobody reads it any more: dropped
			return 0;
		}
		// Tested before the write, so the pending amount can pass the mark by one piece. The
		// notify_write callback set in spawn resumes the body once it is below the mark again.
		if (bufstream_pending(&in_->stream) >= pipe_mark)
			return 0;
		bufstream_write(&in_->stream, data.data(), int(data.size()), false);
		return data.size();
	}
	void on_body_end() override
	{
		if (!queued_)
			close_in_when_drained();
	}
	// A program nobody waits for any more is stopped, as a proxy would.
	bool ends_with_client() const override { return !done_; }
	void on_writable() override
	{
		// Reading stops at 128 KiB pending for the client (see on_output) and resumes only below
		// 64 KiB, so it does not switch on and off with each write.
		if (out_ && out_->stream.read_blocked && client_pending(c_) < pipe_mark)
			bufstream_set_read_blocked(&out_->stream, false);
	}

	void on_exit()
	{
		// proc_exited has already freed the record, so the pointer must not be used again.
		proc_ = nullptr;
		exited_ = true;
		// With out_ still open, output may be left in the pipe, and its end of file finishes the
		// response instead.
		if (!out_)
			end_of_output();
	}

      private:
	std::vector<std::string> environment()
	{
		const http_request &r = c_->req;
		webd *w = c_->server;
		std::vector<std::string> env;
		auto add = [&](const char *name, const std::string &value) {
			env.push_back(std::string(name) + "=" + value);
		};
		add("GATEWAY_INTERFACE", "CGI/1.1");
		add("SERVER_SOFTWARE", "webd");
		add("SCRIPT_NAME", script_name_);
		add("SCRIPT_FILENAME", script_);
		add("DOCUMENT_ROOT", w->cfg.home);
		add("QUERY_STRING", r.query);
		add("REQUEST_URI", r.uri);
		add("SERVER_PROTOCOL", r.minor == 0 ? "HTTP/1.0" : "HTTP/1.1");
		add("REQUEST_METHOD", r.method);
		if (!path_info_.empty())
			add("PATH_INFO", path_info_);
		if (c_->https)
			add("HTTPS", "on");
		// Some CGI interpreters refuse to run unless this is set.
		add("REDIRECT_STATUS", "200");
		std::string server_name = c_->local_addr();
		if (const std::string *host = r.header("host")) {
			std::string h = *host;
			// Strips the port: "[::1]:8080" gives "[::1]" and "box:8080" gives "box". With no
			// closing bracket, npos + 1 wraps to 0, h becomes empty and the local address stays.
			if (!h.empty() && h.front() == '[')
				h = h.substr(0, h.find(']') + 1);
			else if (h.find(':') != std::string::npos)
				h = h.substr(0, h.find(':'));
			if (!h.empty())
				server_name = h;
		}
		add("SERVER_NAME", server_name);
		add("SERVER_ADDR", c_->local_addr());
		add("SERVER_PORT", std::to_string(c_->local_port()));
		add("REMOTE_HOST", c_->peer_addr());
		add("REMOTE_ADDR", c_->peer_addr());
		add("REMOTE_PORT", std::to_string(c_->peer_port()));
		// No realm of this server protects a path, so REMOTE_USER and the
		// basic-authentication variables are never set: a client's
		// Auth-User or Auth-Pass header is dropped with the other headers.
		for (const auto &ph : passed_headers)
			if (const std::string *v = r.header(ph[0]))
				add(ph[1], *v);
		if (const std::string *ct = r.header("content-type"))
			add("CONTENT_TYPE", *ct);
		add("CONTENT_LENGTH", std::to_string(r.content_length > 0 ? r.content_length : 0));
		return env;
	}

	// Starts the program and sets proc_, out_ and, when there is a body, in_. On false the pipe
	// ends are closed again and no slot has been taken.
	bool spawn()
	{
		int out[2] = {-1, -1}, in[2] = {-1, -1};
		bool with_body = c_->req.content_length > 0;
		// Close-on-exec keeps these ends out of every program started; the dup2 copies on 0 and 1
		// do not carry the flag. A program that inherited the write end of its own input would
		// never see it end.
		if (pipe2(out, O_CLOEXEC) != 0)
			return false;
		if (with_body && pipe2(in, O_CLOEXEC) != 0) {
			close(out[0]);
			close(out[1]);
			return false;
		}
		std::vector<std::string> env = environment();
		// These pointers go into the strings of env, which must stay unchanged until posix_spawn
		// returns.
		std::vector<char *> envp;
		envp.reserve(env.size() + 1);
		for (auto &e : env)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		char *argv[] = {script_.data(), nullptr};
		// The program starts in its own directory: "/www/cgi-bin/x" gives "/www/cgi-bin", and "/x"
		// gives an empty string, hence "/".
		std::string dir = script_.substr(0, script_.rfind('/'));
		if (dir.empty())
			dir = "/";

		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		if (with_body)
			posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		else
			posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
		posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
		posix_spawnattr_t attr;
		posix_spawnattr_init(&attr);
		// Blocked and ignored signals survive exec, so the program gets an empty mask and default
		// actions instead of the server's.
		sigset_t none, all;
		sigemptyset(&none);
		sigfillset(&all);
		posix_spawnattr_setsigmask(&attr, &none);
		posix_spawnattr_setsigdefault(&attr, &all);
		// The new session makes the program leader of its own process group, which the kill calls
		// on -pid rely on.
		posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
		pid_t pid = -1;
		// The error is the return value, not errno.
		int err = posix_spawn(&pid, script_.c_str(), &fa, &attr, argv, envp.data());
		posix_spawn_file_actions_destroy(&fa);
		posix_spawnattr_destroy(&attr);
		// The server's copies of the program's ends must go: while out[1] is open here, out[0]
		// never reports end of file.
		close(out[1]);
		if (with_body)
			close(in[0]);
		if (err != 0) {
			vane::log_msg(vane::severity::err, "cannot run %s: %s", script_.c_str(), strerror(err));
			close(out[0]);
			if (with_body)
				close(in[1]);
			return false;
		}
		webd *w = c_->server;
		// Counted only after a successful start; proc_exited is the matching decrement.
		w->cgi_running++;
		auto owned = std::make_unique<cgi_proc>();
		proc_ = owned.get();
		running.emplace(proc_, std::move(owned));
		proc_->w = w;
		proc_->job = this;
		proc_->proc.pid = pid;
		proc_->proc.cb = proc_exited;
		evloop_process_add(&proc_->proc);

		out_ = std::make_unique<bufstream_fd>();
		out_->stream.priv = this;
		out_->stream.notify_read = [](bufstream *s, int) { static_cast<cgi_job *>(s->priv)->on_output(); };
		// End of file can come without new data, so it has to reach on_output by this way too.
		out_->stream.notify_state = [](bufstream *s) {
			if (s->eof)
				static_cast<cgi_job *>(s->priv)->on_output();
		};
		bufstream_fd_init(out_.get(), out[0]);
		if (with_body) {
			in_ = std::make_unique<bufstream_fd>();
			in_->stream.priv = this;
			in_->stream.notify_write = [](bufstream *s, int) {
				auto *j = static_cast<cgi_job *>(s->priv);
				if (bufstream_pending(s) < pipe_mark)
					client_resume_body(j->c_);
				if (bufstream_pending(s) == 0 && j->close_in_pending_)
					j->close_in();
			};
			in_->stream.notify_state = [](bufstream *s) {
				// The program closed its input: the rest of the body is dropped.
				if (s->write_error)
					static_cast<cgi_job *>(s->priv)->close_in_pending_ = true;
			};
			bufstream_fd_init(in_.get(), in[1]);
		}
		return true;
	}

	// Closing the pipe is how the program learns that the body is complete, so buffered bytes go
	// first. After a write error they can no longer be delivered, and it closes at once.
	void close_in_when_drained()
	{
		if (!in_)
			return;
		if (bufstream_pending(&in_->stream) == 0 || in_->stream.write_error)
			close_in();
		else
			close_in_pending_ = true;
	}

	// Moving in_ away leaves it null, so a second call does nothing and on_body drops later data.
	void close_in()
	{
		if (!in_)
			return;
		int fd = in_->fd.fd;
		bufstream_free(&in_->stream);
		close(fd);
		// Freed at the next turn: we may be inside its callback.
		vane::release_later(std::move(in_));
	}

	void close_out()
	{
		if (!out_)
			return;
		int fd = out_->fd.fd;
		bufstream_free(&out_->stream);
		close(fd);
		vane::release_later(std::move(out_));
	}

	void on_output()
	{
		if (!out_ || done_)
			return;
		bufstream *s = &out_->stream;
		int len = 0;
		char *p = bufstream_get_read_buf(s, &len);
		if (!head_done_) {
			std::string_view data(p ? p : "", size_t(len));
			// Either line ending is accepted and the earlier blank line wins, since the body may
			// hold the other form. "Status: 200\n\nabc" has end = 11, so head_len is 13 and the
			// body starts at "abc".
			size_t end = data.find("\n\n"), crlf = data.find("\r\n\r\n");
			size_t head_len = 0;
			if (crlf != std::string_view::npos && (end == std::string_view::npos || crlf < end))
				head_len = crlf + 4;
			else if (end != std::string_view::npos)
				head_len = end + 2;
			if (!head_len) {
				if (data.size() > max_cgi_head) {
					fail(502);
					return;
				}
				// End of file before a blank line: 500 if nothing was written, 502 for a
				// broken-off head. A full read buffer is also 502, because no more could be read
				// to complete it.
				if (s->eof)
					fail(data.empty() ? 500 : 502);
				else if (s->r_max_buffers * s->buffer_size <= len)
					fail(502);
				return;
			}
			// On false, fail may already have freed the stream behind s, so it must not be
			// touched.
			if (!send_head(data.substr(0, head_len)))
				return;
			// Only now, because the head passed to send_head is a view into this buffer. The
			// pointer and length are then fetched again for the body.
			bufstream_consume(s, int(head_len));
			p = bufstream_get_read_buf(s, &len);
		}
		if (p && len > 0) {
			forward(std::string_view(p, size_t(len)));
			bufstream_consume(s, len);
			if (done_ || c_->dead)
				return;
			if (client_pending(c_) >= pipe_mark * 2)
				bufstream_set_read_blocked(s, true);
		}
		if (s->eof)
			end_of_output();
		else if (!done_)
			client_flush(c_); // a head without body yet still goes out
	}

	bool send_head(std::string_view head)
	{
		int status = 200;
		std::string reason;
		std::string extra;
		bool have_location = false, have_status = false;
		while (!head.empty()) {
			size_t nl = head.find('\n');
			std::string_view line = head.substr(0, nl);
			head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
			if (!line.empty() && line.back() == '\r')
				line.remove_suffix(1);
			if (line.empty())
				break;
			size_t colon = line.find(':');
			// A line without a colon, or with an empty name, makes the whole response a 502.
			if (colon == std::string_view::npos || colon == 0) {
				fail(502);
				return false;
			}
			std::string name(line.substr(0, colon));
			std::string_view value = line.substr(colon + 1);
			while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
				value.remove_prefix(1);
			std::string lname = name;
			for (auto &ch : lname)
				ch = char(tolower(static_cast<unsigned char>(ch)));
			if (lname == "status") {
				char *endp;
				std::string v(value);
				long code = strtol(v.c_str(), &endp, 10);
				// Exactly three characters must be read as the number: "404 Not Found" gives 404
				// and the reason "Not Found", while "0404" is refused.
				if (code < 100 || code > 999 || (endp - v.c_str()) != 3) {
					fail(502);
					return false;
				}
				status = int(code);
				while (*endp == ' ')
					++endp;
				reason = endp;
				have_status = true;
				continue;
			}
			// The server decides on framing and connection reuse itself, so the program's own
			// values are dropped.
			if (lname == "connection" || lname == "transfer-encoding" || lname == "keep-alive")
				continue;
			if (lname == "content-length") {
				std::string v(value);
				// At most 15 digits, so stoll cannot overflow. The header is also passed on to the
				// client below.
				if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos ||
				    v.size() > 15) {
					fail(502);
					return false;
				}
				length_ = std::stoll(v);
			}
			if (lname == "location")
				have_location = true;
			extra += name;
			extra += ": ";
			extra += value;
			extra += "\r\n";
		}
		if (have_location && !have_status)
			status = 302;
		bool bodyless = c_->req.method == "HEAD" || status == 204 || status == 304 || status < 200;
		// The program's output is still read to its end, but forward throws it away.
		if (bodyless) {
			discard_ = true;
		} else if (length_ < 0) {
			// Without a length the end of the body must be marked: by chunks on a kept HTTP/1.1
			// connection, otherwise by closing it.
			if (c_->req.minor >= 1 && c_->req.keep_alive) {
				chunked_ = true;
				extra += "Transfer-Encoding: chunked\r\n";
			} else {
				c_->req.keep_alive = false;
			}
		}
		// From here on fail can no longer send an error page and cuts the connection instead.
		head_done_ = true;
		client_send_head(c_, status, reason.empty() ? nullptr : reason.c_str(), extra);
		return !c_->dead;
	}

	void forward(std::string_view data)
	{
		if (discard_)
			return;
		if (length_ >= 0) {
			// Bytes beyond the announced length are cut: with length_ 10, sent_ 8 and 5 new bytes,
			// 2 are written.
			if ((long long)data.size() > length_ - sent_)
				data = data.substr(0, size_t(length_ - sent_));
			sent_ += (long long)data.size();
			client_write(c_, data);
			return;
		}
		if (chunked_) {
			char size[24];
			// The size is in hexadecimal: 4096 bytes give "1000". on_output never passes an empty
			// piece, which would read as the final chunk.
			snprintf(size, sizeof(size), "%zx\r\n", data.size());
			client_write(c_, size);
			client_write(c_, data);
			client_write(c_, "\r\n");
			return;
		}
		client_write(c_, data);
	}

	void end_of_output()
	{
		if (done_)
			return;
		if (!head_done_) {
			fail(500);
			return;
		}
		done_ = true;
		close_out();
		evloop_timeout_cancel(&timer_.t);
		if (chunked_)
			client_write(c_, "0\r\n\r\n");
		if (length_ >= 0 && sent_ < length_)
			c_->req.keep_alive = false; // the program sent less than it said
		finish_request();
	}

	// Stops the program and gives up on the response. proc_ stays set until the exit is reported;
	// on_exit then finds done_ set and adds nothing.
	void fail(int status)
	{
		done_ = true;
		close_out();
		evloop_timeout_cancel(&timer_.t);
		if (proc_)
			kill(-proc_->proc.pid, SIGKILL);
		if (!head_done_) {
			// Unread body bytes would be taken for the next request, so the connection is kept
			// only if the body has ended.
			c_->req.keep_alive = c_->req.keep_alive && c_->body_ended;
			client_send_error(c_, status);
			finish_request();
		} else {
			client_close_after(c_);
		}
	}

	void finish_request()
	{
		if (c_->dead)
			return;
		if (!c_->body_ended)
			c_->req.keep_alive = false;
		client_done(c_);
	}

	void on_timeout()
	{
		vane::log_msg(vane::severity::warning, "%s ran longer than %d s: stopped", script_.c_str(),
			      c_->server->cfg.script_timeout);
		fail(504);
	}

	client *c_;
	std::string script_, script_name_, path_info_;
	std::unique_ptr<bufstream_fd> in_, out_;
	// Not owned: the record belongs to running. Null before the start and after the exit.
	cgi_proc *proc_ = nullptr;
	owned_timeout timer_;
	bool queued_ = false, failed_ = false, head_done_ = false, done_ = false, exited_ = false;
	bool chunked_ = false, discard_ = false;
	bool close_in_pending_ = false;
	// A length_ of -1 means the program gave no Content-Length.
	long long length_ = -1, sent_ = 0;

	friend void ::cgi_slot_free(webd *w);
};

void proc_exited(evloop_process *p, int)
{
	auto *cp = container_of(p, cgi_proc, proc);
	// Copied out first, because the erase frees the record that p points into.
	webd *w = cp->w;
	cgi_job *job = cp->job;
	running.erase(cp);
	w->cgi_running--;
	if (job)
		job->on_exit();
	cgi_slot_free(w);
}

} // namespace

std::unique_ptr<handler> cgi_handler(client *c, std::string script, std::string script_name, std::string path_info)
{
	return std::make_unique<cgi_job>(c, std::move(script), std::move(script_name), std::move(path_info));
}

void cgi_slot_free(webd *w)
{
	while (w->cgi_running < w->cfg.max_requests && w->cgi_queue_head) {
		client *c = w->cgi_queue_head;
		// Unlinked before the start, so the list is consistent whatever start does. A failed start
		// takes no slot, and the loop goes on to the next client.
		w->cgi_queue_head = c->queue_next;
		if (!w->cgi_queue_head)
			w->cgi_queue_tail = nullptr;
		c->queue_next = nullptr;
		if (auto *j = dynamic_cast<cgi_job *>(c->h.get()))
			j->start();
	}
}

// Takes a waiting client out of the list; one that is not in it changes nothing.
void cgi_queue_remove(webd *w, client *c)
{
	client **pp = &w->cgi_queue_head, *prev = nullptr;
	while (*pp) {
		if (*pp == c) {
			*pp = c->queue_next;
			// prev is null when c was the only entry, which leaves both ends null.
			if (w->cgi_queue_tail == c)
				w->cgi_queue_tail = prev;
			c->queue_next = nullptr;
			return;
		}
		prev = *pp;
		pp = &(*pp)->queue_next;
	}
}
