// A queue of tasks of which at most max_running_tasks run at once. A task is
// started by its type's run(); it ends by calling runqueue_task_complete().
// Child-process tasks (runqueue_process) complete when the child exits. Tasks
// are started from a zero-length timer, never from inside runqueue_task_add.
#pragma once

#include <libvane/evloop.h>
#include <libvane/safe_list.h>

struct runqueue;
struct runqueue_task;

struct runqueue_task_type {
	const char *name;
	// Start the task; it must eventually call runqueue_task_complete().
	void (*run)(struct runqueue *q, struct runqueue_task *t);
	// Ask a running task to stop (for processes: send signal `type`). The
	// task still completes later; after cancel_timeout ms it is killed.
	void (*cancel)(struct runqueue *q, struct runqueue_task *t, int type);
	// Stop it now; runqueue_task_complete() follows right after.
	void (*kill)(struct runqueue *q, struct runqueue_task *t);
};

struct runqueue {
	struct safe_list tasks_active;
	struct safe_list tasks_inactive;
	struct evloop_timeout timeout; // deferred start of pending tasks
	int running_tasks;
	int max_running_tasks; // 0 = no limit
	bool stopped;
	bool empty;
	void (*empty_cb)(struct runqueue *q); // the queue ran dry (optional)
};

struct runqueue_task {
	struct safe_list list;
	const struct runqueue_task_type *type;
	struct runqueue *q;
	void (*complete)(struct runqueue *q, struct runqueue_task *t); // optional
	struct evloop_timeout timeout;
	int run_timeout;    // ms a task may run before it is cancelled; 0 = none
	int cancel_timeout; // ms from cancel to kill; 0 = 15000
	int cancel_type;    // signal sent on cancel by processes; 0 = SIGTERM
	bool queued;
	bool running;
	bool cancelled;
};

struct runqueue_process {
	struct runqueue_task task;
	struct evloop_process proc;
	int status; // the child's wait status, set before the task completes
};

// Prepares the lists and timer; max_running_tasks and empty_cb are left as
// the caller set them (zero the struct first).
void runqueue_init(struct runqueue *q);
// Cancels every running task and drops every pending one.
void runqueue_cancel(struct runqueue *q);
void runqueue_cancel_active(struct runqueue *q);
void runqueue_cancel_pending(struct runqueue *q);
// Kills every running task and drops every pending one.
void runqueue_kill(struct runqueue *q);
// Holds back new starts / allows them again.
void runqueue_stop(struct runqueue *q);
void runqueue_resume(struct runqueue *q);

// Queues a task at the end (at the front with _first); `running` true adds it
// as already running (counted against the limit).
void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running);
void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running);
// The task finished: removes it, calls its complete() and starts the next.
void runqueue_task_complete(struct runqueue_task *t);
// Pending: dropped (complete() is called). Running: type->cancel(type).
void runqueue_task_cancel(struct runqueue_task *t, int type);
void runqueue_task_kill(struct runqueue_task *t);

// Makes the task a child-process task for `pid` (call from run(), or on a
// task not yet queued to add it as running): it completes when the child
// exits, with p->status set.
void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid);
// Default cancel/kill for process tasks: signal the child.
void runqueue_process_cancel_cb(struct runqueue *q, struct runqueue_task *t, int type);
void runqueue_process_kill_cb(struct runqueue *q, struct runqueue_task *t);
