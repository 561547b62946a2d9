/*
 * Runs queued tasks from the event loop. Adding, completing and resuming arm the queue's zero
 * timeout; start_next then moves tasks from the inactive to the active list and calls their run
 * hook, so they do not start inside the caller. A task leaves the queue through
 * runqueue_task_complete, whether it finished, was cancelled or was killed. The process functions
 * tie a task to a child process whose exit completes it.
 */
#include <libvane/runqueue.h>

#include <csignal>

namespace {

constexpr int default_cancel_timeout = 15000;

runqueue_task *task_of(safe_list *l)
{
	return container_of(l, runqueue_task, list);
}

void schedule(runqueue *q)
{
	evloop_timeout_set(&q->timeout, 0);
}

// Serves two deadlines in turn: the first expiry cancels, the next one kills. With run_timeout
// 5000 and no cancel_timeout, the cancel comes after 5000 and the kill 15000 later.
void task_timeout_cb(evloop_timeout *timeout)
{
	runqueue_task *t = container_of(timeout, runqueue_task, timeout);
	if (t->cancelled)
		runqueue_task_kill(t);
	else
		runqueue_task_cancel(t, t->cancel_type);
}

void start(runqueue *q, runqueue_task *t)
{
	t->running = true;
	q->running_tasks++;
	t->timeout.cb = task_timeout_cb;
	if (t->run_timeout > 0)
		evloop_timeout_set(&t->timeout, t->run_timeout);
}

void start_next(evloop_timeout *timeout)
{
	runqueue *q = container_of(timeout, runqueue, timeout);
	// The conditions are read anew on each pass, as run may complete its task at once and free the
	// slot. A limit of 0 or less means no limit.
	while (!q->stopped && !safe_list_empty(&q->tasks_inactive) &&
	       (q->max_running_tasks <= 0 || q->running_tasks < q->max_running_tasks)) {
		runqueue_task *t = task_of(container_of(q->tasks_inactive.list.next, safe_list, list));
		safe_list_del(&t->list);
		safe_list_add(&t->list, &q->tasks_active);
		start(q, t);
		t->type->run(q, t);
	}
	bool empty = safe_list_empty(&q->tasks_active) && safe_list_empty(&q->tasks_inactive);
	// The flag makes empty_cb fire once per emptying; add clears it again.
	if (empty && !q->empty) {
		q->empty = true;
		if (q->empty_cb)
			q->empty_cb(q);
	}
}

void add(runqueue *q, runqueue_task *t, bool running, bool first)
{
	// A task that is already queued stays as it is, even if q is another queue.
	if (t->queued)
		return;
	t->q = q;
	t->queued = true;
	t->running = false;
	t->cancelled = false;
	t->timeout.cb = task_timeout_cb;
	safe_list *head = running ? &q->tasks_active : &q->tasks_inactive;
	if (first)
		safe_list_add_first(&t->list, head);
	else
		safe_list_add(&t->list, head);
	// A task added as running counts at once, whatever the limit or the stopped flag says.
	if (running)
		start(q, t);
	q->empty = false;
	schedule(q);
}

int cancel_cb(void *ctx, safe_list *l)
{
	runqueue_task_cancel(task_of(l), *static_cast<int *>(ctx));
	return 0;
}

int kill_cb(void *, safe_list *l)
{
	runqueue_task_kill(task_of(l));
	return 0;
}

void process_exit_cb(evloop_process *proc, int ret)
{
	runqueue_process *p = container_of(proc, runqueue_process, proc);
	// Stored before completion so that the complete callback can read it.
	p->status = ret;
	runqueue_task_complete(&p->task);
}

} // namespace

void runqueue_init(runqueue *q)
{
	INIT_SAFE_LIST(&q->tasks_active);
	INIT_SAFE_LIST(&q->tasks_inactive);
	q->timeout = evloop_timeout{};
	q->timeout.cb = start_next;
	q->running_tasks = 0;
	q->stopped = false;
	q->empty = true;
}

void runqueue_cancel_active(runqueue *q)
{
	int type = 0;
	safe_list_for_each(&q->tasks_active, cancel_cb, &type);
}

void runqueue_cancel_pending(runqueue *q)
{
	int type = 0;
	safe_list_for_each(&q->tasks_inactive, cancel_cb, &type);
}

void runqueue_cancel(runqueue *q)
{
	runqueue_cancel_pending(q);
	runqueue_cancel_active(q);
}

void runqueue_kill(runqueue *q)
{
	safe_list_for_each(&q->tasks_inactive, kill_cb, nullptr);
	safe_list_for_each(&q->tasks_active, kill_cb, nullptr);
	// Drops the pass that the completions above have armed.
	evloop_timeout_cancel(&q->timeout);
}

// Keeps start_next from starting more tasks; those already running go on.
void runqueue_stop(runqueue *q)
{
	q->stopped = true;
}

void runqueue_resume(runqueue *q)
{
	q->stopped = false;
	schedule(q);
}

void runqueue_task_add(runqueue *q, runqueue_task *t, bool running)
{
	add(q, t, running, false);
}

void runqueue_task_add_first(runqueue *q, runqueue_task *t, bool running)
{
	add(q, t, running, true);
}

void runqueue_task_complete(runqueue_task *t)
{
	if (!t->queued)
		return;
	runqueue *q = t->q;
	if (t->running)
		q->running_tasks--;
	evloop_timeout_cancel(&t->timeout);
	safe_list_del(&t->list);
	t->queued = t->running = t->cancelled = false;
	schedule(q);
	// Comes last, with the task off its list and its flags cleared, so the callback may add it
	// again.
	if (t->complete)
		t->complete(q, t);
}

void runqueue_task_cancel(runqueue_task *t, int type)
{
	if (!t->queued)
		return;
	// A task that never started has nothing to stop, so it is just completed.
	if (!t->running) {
		runqueue_task_complete(t);
		return;
	}
	if (t->cancelled)
		return;
	t->cancelled = true;
	if (!type)
		type = t->cancel_type ? t->cancel_type : SIGTERM;
	// Armed before the cancel hook, because the hook may complete the task, and completion has to
	// find the timeout set to remove it.
	evloop_timeout_set(&t->timeout, t->cancel_timeout > 0 ? t->cancel_timeout : default_cancel_timeout);
	if (t->type->cancel)
		t->type->cancel(t->q, t, type);
	else
		runqueue_task_kill(t);
}

void runqueue_task_kill(runqueue_task *t)
{
	if (!t->queued)
		return;
	if (t->running && t->type->kill)
		t->type->kill(t->q, t);
	// Does nothing if the kill hook has completed the task already; t must therefore still be
	// valid after the hook.
	runqueue_task_complete(t);
}

void runqueue_process_add(runqueue *q, runqueue_process *p, pid_t pid)
{
	p->proc.pid = pid;
	p->proc.cb = process_exit_cb;
	evloop_process_add(&p->proc);
	// When called from a run hook the task is already queued, so just the process watch is added.
	if (!p->task.queued)
		runqueue_task_add(q, &p->task, true);
}

void runqueue_process_cancel_cb(runqueue *, runqueue_task *t, int type)
{
	runqueue_process *p = container_of(t, runqueue_process, task);
	// Once the process is no longer watched, its pid may belong to another one.
	if (p->proc.pending)
		kill(p->proc.pid, type);
}

void runqueue_process_kill_cb(runqueue *, runqueue_task *t)
{
	runqueue_process *p = container_of(t, runqueue_process, task);
	if (!p->proc.pending)
		return;
	// The watch goes first, so that process_exit_cb does not run later for a task that
	// runqueue_task_kill completes itself.
	evloop_process_delete(&p->proc);
	kill(p->proc.pid, SIGKILL);
}
