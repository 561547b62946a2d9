/*
 * Runs an event loop on epoll that serves descriptors, timers and child processes. A pass of
 * evloop_run_timeout fires due timers, reaps exited children, then sleeps in epoll_wait and
 * dispatches what it reports. The signal handlers merely set a flag and write to a pipe the loop
 * watches, which ends the sleep. Runs may nest: evloop_end stops the innermost one,
 * evloop_cancelled all of them. The state is shared at file scope without locks, and evloop_init
 * must come before descriptors are added or the loop is run.
 */
#include <libvane/evloop.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

volatile sig_atomic_t evloop_cancelled;

namespace {

constexpr int max_events = 32;

// The descriptor events being delivered by each running (possibly nested)
// evloop_run; a deleted record is struck out of every one of them.
struct batch {
	epoll_event *ev;
	int n;
	batch *prev;
};

int epfd = -1;
int wake_pipe[2] = {-1, -1};
evloop_fd wake_fd;
LIST_HEAD(timeouts);
LIST_HEAD(processes);
batch *batches;
bool *end_flag; // evloop_end target: the innermost run's flag
volatile sig_atomic_t sigchld_seen;

// Remembers the previous action of a signal; replaced tells evloop_done whether there is anything
// to restore.
struct saved_signal {
	int sig;
	bool replaced;
	struct sigaction old;
};
saved_signal saved[] = {{SIGINT, false, {}}, {SIGTERM, false, {}}, {SIGCHLD, false, {}}};

void wake()
{
	// A handler can interrupt code that is about to look at errno, so the value is put back. A
	// write that fails because the pipe is full does no harm, as the bytes already in it wake the
	// loop.
	int saved_errno = errno;
	if (wake_pipe[1] >= 0) {
		[[maybe_unused]] ssize_t r = write(wake_pipe[1], "w", 1);
	}
	errno = saved_errno;
}

void on_cancel_signal(int)
{
	evloop_cancelled = 1;
	wake();
}

void on_sigchld(int)
{
	sigchld_seen = 1;
	wake();
}

void drain_wake(evloop_fd *u, unsigned int)
{
	char buf[64];
	// Reads until the non-blocking pipe is empty; leftover bytes would make epoll report it again
	// at once.
	while (read(u->fd, buf, sizeof(buf)) > 0) {
	}
}

timeval now_tv()
{
	timespec ts;
	// The monotonic clock keeps timers unaffected by changes to the wall clock.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return timeval{ts.tv_sec, ts.tv_nsec / 1000};
}

int64_t usec(const timeval &tv)
{
	return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool later(const timeval &a, const timeval &b)
{
	return usec(a) > usec(b);
}

void install(saved_signal &s, void (*handler)(int), bool only_if_default)
{
	struct sigaction cur;
	sigaction(s.sig, nullptr, &cur);
	// A handler the program has set itself, or an ignored signal, is left alone.
	if (only_if_default && cur.sa_handler != SIG_DFL)
		return;
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	// Without SA_RESTART a cancel signal interrupts blocking calls with EINTR. SIGCHLD restarts
	// them where possible and is not raised for children that merely stop.
	sa.sa_flags = s.sig == SIGCHLD ? (SA_RESTART | SA_NOCLDSTOP) : 0;
	if (sigaction(s.sig, &sa, &s.old) == 0)
		s.replaced = true;
}

void process_timeouts()
{
	// The time is taken once, so a timer that falls due after this instant waits for the next
	// pass, even if callbacks here run long.
	timeval now = now_tv();
	while (!list_empty(&timeouts) && !evloop_cancelled && !*end_flag) {
		evloop_timeout *t = list_first_entry(&timeouts, evloop_timeout, list);
		if (later(t->time, now))
			break;
		// Taken off the list before the callback, which may then arm the timer again or release
		// it; t is not touched afterwards.
		evloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

void reap_children()
{
	// Cleared before the loop so that a child exiting meanwhile sets it again. One signal can
	// stand for several exits, hence the loop until waitpid finds no more.
	sigchld_seen = 0;
	for (;;) {
		int status;
		// Collects any child of the process. The status of one that is not registered is dropped.
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;
		if (pid <= 0)
			break;
		evloop_process *p;
		list_for_each_entry(p, &processes, list)
		{
			if (p->pid != pid)
				continue;
			// The record leaves the list first because its callback may add it again or free it,
			// which is also why the walk stops after the match.
			evloop_process_delete(p);
			if (p->cb)
				p->cb(p, status);
			break;
		}
	}
}

// Milliseconds epoll may sleep: until the next timer (rounded up so timers
// never fire early), capped by the run's deadline; -1 = forever.
int next_wait(int64_t deadline_us)
{
	int64_t now = usec(now_tv());
	int64_t until = -1;
	if (!list_empty(&timeouts))
		until = usec(list_first_entry(&timeouts, evloop_timeout, list)->time);
	if (deadline_us >= 0 && (until < 0 || deadline_us < until))
		until = deadline_us;
	if (until < 0)
		return -1;
	// With 1500 microseconds left this gives 2 ms; 1 ms would wake too early.
	int64_t ms = (until - now + 999) / 1000;
	if (ms < 0)
		return 0;
	return ms > 0x7fffffff ? 0x7fffffff : int(ms);
}

void dispatch(evloop_fd *u, uint32_t ev)
{
	unsigned int events = 0;
	if (ev & EPOLLIN)
		events |= EVLOOP_READ;
	if (ev & EPOLLOUT)
		events |= EVLOOP_WRITE;
	if (ev & (EPOLLHUP | EPOLLRDHUP))
		u->eof = true;
	if (ev & EPOLLERR)
		u->error = true;
	// epoll reports hang-ups and errors even when nobody asked for them, so they are passed on as
	// the events being watched.
	if (ev & (EPOLLHUP | EPOLLERR)) {
		// Let the reader or writer see the failure through its own call.
		events |= u->flags & EVLOOP_EVENT_MASK;
	}
	if ((ev & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) && (u->flags & EVLOOP_ERROR_CB))
		events |= EVLOOP_ERROR_CB;
	if (events && u->cb)
		u->cb(u, events);
}

} // namespace

int evloop_init(void)
{
	if (epfd >= 0)
		return 0;
	epfd = epoll_create1(EPOLL_CLOEXEC);
	if (epfd < 0)
		return -1;
	if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
		close(epfd);
		epfd = -1;
		return -1;
	}
	evloop_cancelled = 0;
	sigchld_seen = 0;
	wake_fd = evloop_fd{};
	wake_fd.fd = wake_pipe[0];
	wake_fd.cb = drain_wake;
	if (evloop_fd_add(&wake_fd, EVLOOP_READ) < 0) {
		// The cleanup makes system calls of its own that could overwrite the cause of the failure.
		int err = errno;
		evloop_done();
		errno = err;
		return -1;
	}
	install(saved[0], on_cancel_signal, true);
	install(saved[1], on_cancel_signal, true);
	install(saved[2], on_sigchld, false);
	return 0;
}

void evloop_done(void)
{
	// The old handlers come back before the pipe is closed, so wake does not write to a descriptor
	// number that is gone or reused.
	for (auto &s : saved) {
		if (s.replaced)
			sigaction(s.sig, &s.old, nullptr);
		s.replaced = false;
	}
	if (wake_fd.registered)
		evloop_fd_delete(&wake_fd);
	// Pending timers and processes are only unlinked; their callbacks do not run.
	while (!list_empty(&timeouts))
		evloop_timeout_cancel(list_first_entry(&timeouts, evloop_timeout, list));
	while (!list_empty(&processes))
		evloop_process_delete(list_first_entry(&processes, evloop_process, list));
	for (int &fd : wake_pipe) {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	if (epfd >= 0)
		close(epfd);
	epfd = -1;
}

int evloop_run_timeout(int timeout)
{
	if (epfd < 0)
		return -1;
	int64_t deadline = timeout >= 0 ? usec(now_tv()) + int64_t(timeout) * 1000 : -1;
	bool ended = false;
	// Kept on the stack and restored at the end, so that evloop_end in a nested run leaves the
	// outer one going.
	bool *outer_end = end_flag;
	end_flag = &ended;

	while (!evloop_cancelled && !ended) {
		process_timeouts();
		// Any callback may have ended or cancelled the run, hence the same check after each stage.
		if (evloop_cancelled || ended)
			break;
		if (sigchld_seen)
			reap_children();
		if (evloop_cancelled || ended)
			break;
		if (deadline >= 0 && usec(now_tv()) >= deadline)
			break;

		epoll_event ev[max_events];
		int n = epoll_wait(epfd, ev, max_events, next_wait(deadline));
		if (n < 0) {
			// A signal arrived; going round again lets the loop look at the flags its handler set.
			if (errno == EINTR)
				continue;
			break;
		}
		batch b{ev, n, batches};
		batches = &b;
		for (int i = 0; i < n && !evloop_cancelled && !ended; i++) {
			auto *u = static_cast<evloop_fd *>(ev[i].data.ptr);
			// Null marks a record that an earlier callback deleted and may already have freed.
			if (!u)
				continue;
			ev[i].data.ptr = nullptr;
			dispatch(u, ev[i].events);
		}
		batches = b.prev;
	}
	end_flag = outer_end;
	return 0;
}

void evloop_end(void)
{
	if (end_flag)
		*end_flag = true;
}

int evloop_fd_add(evloop_fd *u, unsigned int flags)
{
	// With neither reading nor writing requested the call becomes a removal, which returns -1 if
	// nothing was registered.
	if (!(flags & EVLOOP_EVENT_MASK))
		return evloop_fd_delete(u);
	if (epfd < 0) {
		errno = EBADF;
		return -1;
	}
	// Descriptors are switched to non-blocking mode unless the caller passes EVLOOP_BLOCKING.
	if (!(flags & EVLOOP_BLOCKING)) {
		int fl = fcntl(u->fd, F_GETFL);
		if (fl < 0 || (!(fl & O_NONBLOCK) && fcntl(u->fd, F_SETFL, fl | O_NONBLOCK) < 0))
			return -1;
	}
	epoll_event ev = {};
	if (flags & EVLOOP_READ)
		ev.events |= EPOLLIN | EPOLLRDHUP;
	if (flags & EVLOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & EVLOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	ev.data.ptr = u;
	if (epoll_ctl(epfd, u->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, u->fd, &ev) < 0)
		return -1;
	// Changing an existing watch keeps eof and error; only a new registration clears them.
	if (!u->registered) {
		u->eof = false;
		u->error = false;
	}
	u->registered = true;
	u->flags = uint8_t(flags);
	return 0;
}

int evloop_fd_delete(evloop_fd *u)
{
	// Done even for an unregistered record, since events already fetched may still point to it.
	for (batch *b = batches; b; b = b->prev)
		for (int i = 0; i < b->n; i++)
			if (b->ev[i].data.ptr == u)
				b->ev[i].data.ptr = nullptr;
	if (!u->registered)
		return -1;
	u->registered = false;
	u->flags = 0;
	if (epfd >= 0)
		epoll_ctl(epfd, EPOLL_CTL_DEL, u->fd, nullptr);
	return 0;
}

int evloop_timeout_add(evloop_timeout *t)
{
	if (t->pending)
		return -1;
	// After every timer due at the same time or earlier: equal times fire in
	// the order they were added.
	list_head *before = &timeouts;
	evloop_timeout *cur;
	list_for_each_entry(cur, &timeouts, list)
	{
		if (later(cur->time, t->time)) {
			before = &cur->list;
			break;
		}
	}
	// If no later timer was found, before is the list head, and adding ahead of it appends at the
	// end.
	list_add_tail(&t->list, before);
	t->pending = true;
	return 0;
}

// Arms the timer relative to now, replacing an earlier setting. Negative delays count as 0, and
// the callback still runs from the loop, not from here.
int evloop_timeout_set(evloop_timeout *t, int msecs)
{
	if (t->pending)
		evloop_timeout_cancel(t);
	if (msecs < 0)
		msecs = 0;
	timeval now = now_tv();
	int64_t at = usec(now) + int64_t(msecs) * 1000;
	t->time.tv_sec = time_t(at / 1000000);
	t->time.tv_usec = suseconds_t(at % 1000000);
	return evloop_timeout_add(t);
}

int evloop_timeout_cancel(evloop_timeout *t)
{
	if (!t->pending)
		return -1;
	list_del(&t->list);
	t->pending = false;
	return 0;
}

int evloop_timeout_remaining(evloop_timeout *t)
{
	if (!t->pending)
		return -1;
	// Rounds down, unlike next_wait, so 1500 microseconds are reported as 1 ms.
	int64_t ms = (usec(t->time) - usec(now_tv())) / 1000;
	if (ms < 0)
		return 0;
	return ms > 0x7fffffff ? 0x7fffffff : int(ms);
}

int evloop_process_add(evloop_process *c)
{
	if (c->pending || c->pid <= 0)
		return -1;
	list_add_tail(&c->list, &processes);
	c->pending = true;
	return 0;
}

int evloop_process_delete(evloop_process *c)
{
	// Ends only the notification; the child keeps running and is still reaped when it exits.
	if (!c->pending)
		return -1;
	list_del(&c->list);
	c->pending = false;
	return 0;
}
