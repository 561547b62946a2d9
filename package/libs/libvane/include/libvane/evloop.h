// The event loop of a process: descriptors (epoll), one-shot millisecond
// timers on the monotonic clock, and child processes whose exit is reported
// through a callback (reaped on SIGCHLD). One loop per process, one thread.
//
// Every record is owned by the caller and must stay alive while registered.
// Any record may be deleted or cancelled from inside any callback, including
// its own.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/time.h>
#include <sys/types.h>
#include <libvane/list.h>

#define EVLOOP_READ         (1 << 0)
#define EVLOOP_WRITE        (1 << 1)
#define EVLOOP_EDGE_TRIGGER (1 << 2)
#define EVLOOP_BLOCKING     (1 << 3) // leave O_NONBLOCK alone (default: set it)
#define EVLOOP_EVENT_MASK   (EVLOOP_READ | EVLOOP_WRITE)
#define EVLOOP_ERROR_CB     (1 << 6) // call back on errors/hang-up even without READ

struct evloop_fd;
struct evloop_timeout;
struct evloop_process;

// `events` holds the EVLOOP_READ/EVLOOP_WRITE bits that are ready; it also
// carries EVLOOP_ERROR_CB when the record asked for error reports and the
// descriptor reported an error or hang-up. u->eof / u->error tell why.
typedef void (*evloop_fd_handler)(struct evloop_fd *u, unsigned int events);
typedef void (*evloop_timeout_handler)(struct evloop_timeout *t);
// `ret` is the wait status (use WIFEXITED/WEXITSTATUS...).
typedef void (*evloop_process_handler)(struct evloop_process *c, int ret);

struct evloop_fd {
	evloop_fd_handler cb;
	int fd;
	bool eof;        // peer hung up (EPOLLHUP/EPOLLRDHUP)
	bool error;      // EPOLLERR seen
	bool registered; // managed by the loop
	uint8_t flags;   // managed by the loop
};

struct evloop_timeout {
	struct list_head list;
	bool pending;
	evloop_timeout_handler cb;
	struct timeval time; // expiry, CLOCK_MONOTONIC
};

struct evloop_process {
	struct list_head list;
	bool pending;
	evloop_process_handler cb;
	pid_t pid;
};

// Set from a signal handler (SIGINT and SIGTERM by default) or by the program:
// the running loop returns at its next turn. evloop_init clears it.
extern volatile sig_atomic_t evloop_cancelled;

// Prepares the loop: epoll instance, wake-up pipe, SIGCHLD handler, and
// SIGINT/SIGTERM handlers setting evloop_cancelled (only where the program left
// those signals at their default). 0, or -1 with errno. Calling it again while
// initialised is a no-op returning 0.
int evloop_init(void);

// Releases the loop and restores the signal handlers it replaced. Pending
// timers and processes are dropped (their `pending` flags cleared);
// descriptor records should be deleted by their owners before.
void evloop_done(void);

// Runs until evloop_cancelled is set, evloop_end() is called, or `timeout` ms
// passed (-1: no limit). Returns 0, or -1 when the loop is not initialised.
// May be nested from inside a callback; evloop_end ends the innermost run.
int evloop_run_timeout(int timeout);
static inline int evloop_run(void)
{
	return evloop_run_timeout(-1);
}

// Makes the innermost running evloop_run return after the current callback.
void evloop_end(void);

// Watches u->fd with EVLOOP_* `flags` (calling it again changes the flags;
// flags without READ/WRITE delete). Unless EVLOOP_BLOCKING, the descriptor is
// made non-blocking. 0, or -1 with errno.
int evloop_fd_add(struct evloop_fd *u, unsigned int flags);
// Stops watching; the descriptor stays open. 0, or -1 when not registered.
int evloop_fd_delete(struct evloop_fd *u);

// (Re)arms the timer to fire once in `msecs` ms, replacing a pending expiry.
int evloop_timeout_set(struct evloop_timeout *t, int msecs);
// Queues the timer at t->time as already filled in; -1 when already pending.
int evloop_timeout_add(struct evloop_timeout *t);
// Disarms; -1 when it was not pending (no other effect).
int evloop_timeout_cancel(struct evloop_timeout *t);
// Milliseconds until expiry (0 when overdue), or -1 when not pending.
int evloop_timeout_remaining(struct evloop_timeout *t);

// Reports the exit of child c->pid through c->cb; the record is removed before
// the callback runs. -1 when already pending or the pid is not positive.
// The loop reaps every exited child (waitpid(-1)), so a program that waits
// for a child itself (system(), pclose()) must do so before the loop runs again.
int evloop_process_add(struct evloop_process *c);
// Forgets the child (it is still reaped, silently). -1 when not pending.
int evloop_process_delete(struct evloop_process *c);
