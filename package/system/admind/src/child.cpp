/*
 * Forks a program with its three standard streams on pipes and lets event loop callbacks carry the
 * run to its end. The run finishes when the process has exited and both output pipes are closed,
 * in whatever order these come; each callback that can complete this ends in maybe_done, which
 * calls done once. A timeout closes the output pipes itself, so it only has to wait for the exit.
 * Since done may destroy the record, no callback touches it after maybe_done.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace admind {

// Dropping a run early kills a child still pending and takes every record out of the loop, which
// holds pointers into this object. done is not called.
child_run::~child_run()
{
	close_pipe(out_);
	close_pipe(err_);
	close_pipe(in_);
	evloop_timeout_cancel(&timer_.t);
	if (proc_.p.pending) {
		kill(proc_.p.pid, SIGKILL);
		evloop_process_delete(&proc_.p);
	}
}

bool child_run::start(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string input,
		      int timeout_ms, size_t max_output, done_fn done, line_fn on_line)
{
	int po[2], pe[2], pi[2];
	if (pipe2(po, O_CLOEXEC) < 0)
		return false;
	if (pipe2(pe, O_CLOEXEC) < 0) {
		close(po[0]);
		close(po[1]);
		return false;
	}
	if (pipe2(pi, O_CLOEXEC) < 0) {
		close(po[0]);
		close(po[1]);
		close(pe[0]);
		close(pe[1]);
		return false;
	}
	// Built before the fork, so the child allocates nothing. The pointers borrow from argv and
	// env, which outlive this call.
	std::vector<char *> av, ev;
	for (auto &a : argv)
		av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	for (auto &e : env)
		ev.push_back(const_cast<char *>(e.c_str()));
	ev.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0) {
		for (int fd : {po[0], po[1], pe[0], pe[1], pi[0], pi[1]})
			close(fd);
		return false;
	}
	if (pid == 0) {
		// Blocked and ignored signals survive execve, so the daemon's own settings are undone
		// here.
		sigset_t all;
		sigemptyset(&all);
		sigprocmask(SIG_SETMASK, &all, nullptr);
		for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD})
			signal(s, SIG_DFL);
		if (chdir("/") < 0)
			_exit(127);
		// The copies made by dup2 lack close-on-exec; the original pipe ends vanish at execve.
		dup2(pi[0], 0);
		dup2(po[1], 1);
		dup2(pe[1], 2);
		// Makes the child a group leader, which lets timeout_cb kill its descendants through the
		// negative pid.
		setsid();
		execve(av[0], av.data(), ev.data());
		_exit(127);
	}
	// While the parent held these write ends, the reads would never see end of file.
	close(po[1]);
	close(pe[1]);
	close(pi[0]);
	done_ = std::move(done);
	on_line_ = std::move(on_line);
	max_output_ = max_output;
	input_ = std::move(input);

	auto setup = [this](pipe_rec &p, int fd, std::string *buf, bool write) {
		p.fd.fd = fd;
		p.fd.cb = write ? write_cb : read_cb;
		p.owner = this;
		p.buf = buf;
		p.open = true;
		evloop_fd_add(&p.fd, write ? EVLOOP_WRITE : EVLOOP_READ);
	};
	setup(out_, po[0], &res_.out, false);
	setup(err_, pe[0], &res_.err, false);
	// Without input the write end closes at once and the program reads end of file.
	if (input_.empty()) {
		close(pi[1]);
	} else {
		setup(in_, pi[1], nullptr, true);
	}
	proc_.owner = this;
	proc_.p.pid = pid;
	proc_.p.cb = exit_cb;
	evloop_process_add(&proc_.p);
	timer_.owner = this;
	timer_.t.cb = timeout_cb;
	if (timeout_ms > 0)
		evloop_timeout_set(&timer_.t, timeout_ms);
	return true;
}

void child_run::close_pipe(pipe_rec &p)
{
	if (!p.open)
		return;
	// Leaves the loop before the close, as the descriptor number can be reused afterwards.
	evloop_fd_delete(&p.fd);
	close(p.fd.fd);
	p.open = false;
}

void child_run::feed_lines()
{
	std::string &b = res_.out;
	size_t nl;
	while ((nl = b.find('\n', line_off_)) != std::string::npos) {
		// Points into the buffer: valid only during the call.
		std::string_view line(b.data() + line_off_, nl - line_off_);
		line_off_ = nl + 1;
		if (!on_line_(line)) {
			on_line_ = nullptr;
			close_pipe(out_);
			if (proc_.p.pending)
				kill(proc_.p.pid, SIGKILL);
			break;
		}
	}
	// Consumed lines are erased in batches, not by moving the rest for each line.
	if (line_off_ > 4096) {
		b.erase(0, line_off_);
		line_off_ = 0;
	}
}

void child_run::read_cb(evloop_fd *u, unsigned int)
{
	auto *p = reinterpret_cast<pipe_rec *>(reinterpret_cast<char *>(u) - offsetof(pipe_rec, fd));
	child_run *self = p->owner;
	char buf[4096];
	for (;;) {
		ssize_t n = read(u->fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0) {
			self->close_pipe(*p);
			break;
		}
		// Bytes past the limit are read and dropped, so the program does not block on a full pipe.
		// With a limit of 262144 and 260000 held, a chunk of 4096 keeps 2144.
		size_t room = self->max_output_ > p->buf->size() ? self->max_output_ - p->buf->size() : 0;
		if (static_cast<size_t>(n) > room) {
			self->res_.truncated = true;
			n = static_cast<ssize_t>(room);
		}
		p->buf->append(buf, static_cast<size_t>(n));
		if (p == &self->out_ && self->on_line_)
			self->feed_lines();
		if (!p->open)
			break;
	}
	self->maybe_done();
}

void child_run::write_cb(evloop_fd *u, unsigned int)
{
	auto *p = reinterpret_cast<pipe_rec *>(reinterpret_cast<char *>(u) - offsetof(pipe_rec, fd));
	child_run *self = p->owner;
	while (self->input_off_ < self->input_.size()) {
		ssize_t n =
			write(u->fd, self->input_.data() + self->input_off_, self->input_.size() - self->input_off_);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0)
			break;
		self->input_off_ += static_cast<size_t>(n);
	}
	self->close_pipe(*p);
}

void child_run::exit_cb(evloop_process *pr, int status)
{
	child_run *self = reinterpret_cast<proc_rec *>(pr)->owner;
	self->exited_ = true;
	// SIGKILL, signal 9, gives 137.
	self->res_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	self->close_pipe(self->in_);
	self->maybe_done();
}

void child_run::timeout_cb(evloop_timeout *t)
{
	child_run *self = reinterpret_cast<timer_rec *>(t)->owner;
	self->res_.timed_out = true;
	if (self->proc_.p.pending)
		kill(-self->proc_.p.pid, SIGKILL);
	// Descendants may hold the pipes open: stop waiting for them.
	self->close_pipe(self->out_);
	self->close_pipe(self->err_);
	self->maybe_done();
}

void child_run::maybe_done()
{
	if (finished_ || !exited_ || out_.open || err_.open)
		return;
	finished_ = true;
	evloop_timeout_cancel(&timer_.t);
	if (on_line_ && line_off_ < res_.out.size()) {
		// A last line without its line feed.
		res_.out += '\n';
		feed_lines();
	}
	// Moved to the stack, so the function outlives a record it destroys.
	auto done = std::move(done_);
	done(res_); // may destroy this
}

} // namespace admind
