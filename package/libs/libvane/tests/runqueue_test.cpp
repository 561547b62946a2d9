/*
 * Checks the run queue with real child processes driven by the event loop. A job's run callback
 * forks a child and registers its pid, and the complete callback updates global counters when the
 * job ends or is cancelled. Each test calls evloop_init and then reset, which clears the shared
 * queue and counters. An empty queue ends the loop, so the 5000 ms timeouts are only upper bounds.
 */
#include <gtest/gtest.h>
#include <libvane/runqueue.h>

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct job {
	// Must stay the first member, because the callbacks cast the task pointer straight back to a
	// job.
	runqueue_process proc{};
	int id = 0;
	int sleep_ms = 0;
	bool done = false;
};

runqueue q;
int running_now, running_max, completed, empties;
std::vector<int> start_order;

void job_run(runqueue *queue, runqueue_task *t)
{
	auto *j = reinterpret_cast<job *>(t); // the task is the first member
	start_order.push_back(j->id);
	running_now++;
	running_max = std::max(running_max, running_now);
	int ms = j->sleep_ms;
	pid_t pid = fork();
	if (pid == 0) {
		// A forked child inherits ignored signals, so the default action is restored to let
		// SIGTERM end it.
		signal(SIGTERM, SIG_DFL);
		usleep(useconds_t(ms) * 1000);
		// _exit skips the parent's exit handlers and buffered output. The id as exit code lets the
		// test match each status to its job.
		_exit(j->id);
	}
	runqueue_process_add(queue, &j->proc, pid);
}

void job_complete(runqueue *, runqueue_task *t)
{
	auto *j = reinterpret_cast<job *>(t);
	j->done = true;
	running_now--;
	completed++;
}

const runqueue_task_type job_type = {"job", job_run, runqueue_process_cancel_cb, runqueue_process_kill_cb};

void reset(int max)
{
	// Wiping the queue comes first, since it would also clear the limit and the callback.
	q = runqueue{};
	q.max_running_tasks = max;
	q.empty_cb = [](runqueue *) {
		empties++;
		evloop_end();
	};
	runqueue_init(&q);
	running_now = running_max = completed = empties = 0;
	start_order.clear();
}

} // namespace

TEST(vane_runqueue, never_runs_more_than_the_limit_and_keeps_order)
{
	ASSERT_EQ(evloop_init(), 0);
	reset(2);
	// Sized once and never grown: the queue keeps pointers to the tasks inside these elements.
	std::vector<job> jobs(6);
	for (int i = 0; i < 6; i++) {
		jobs[size_t(i)].id = i + 1;
		jobs[size_t(i)].sleep_ms = 20;
		jobs[size_t(i)].proc.task.type = &job_type;
		jobs[size_t(i)].proc.task.complete = job_complete;
		runqueue_task_add(&q, &jobs[size_t(i)].proc.task, false);
	}
	EXPECT_TRUE(start_order.empty()) << "tasks start from the loop, not from add";
	evloop_run_timeout(5000);
	EXPECT_EQ(completed, 6);
	EXPECT_EQ(running_max, 2);
	EXPECT_EQ(empties, 1);
	EXPECT_EQ(start_order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
	for (auto &j : jobs) {
		EXPECT_TRUE(WIFEXITED(j.proc.status));
		EXPECT_EQ(WEXITSTATUS(j.proc.status), j.id);
	}
	evloop_done();
}

TEST(vane_runqueue, cancel_signals_running_children_and_drops_pending_ones)
{
	ASSERT_EQ(evloop_init(), 0);
	reset(1);
	std::vector<job> jobs(3);
	for (int i = 0; i < 3; i++) {
		jobs[size_t(i)].id = i + 1;
		jobs[size_t(i)].sleep_ms = 10000;
		jobs[size_t(i)].proc.task.type = &job_type;
		jobs[size_t(i)].proc.task.complete = job_complete;
		runqueue_task_add(&q, &jobs[size_t(i)].proc.task, false);
	}
	static evloop_timeout later{};
	later = evloop_timeout{};
	// The lambda captures nothing and reaches the queue through the global q.
	later.cb = [](evloop_timeout *) { runqueue_cancel(&q); };
	evloop_timeout_set(&later, 30);
	auto t0 = std::chrono::steady_clock::now();
	evloop_run_timeout(5000);
	// Job 1 would sleep 10 seconds, so finishing within 3 shows that the cancel ended it and not
	// its own exit. Jobs 2 and 3 never start, yet they are completed as well.
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
	EXPECT_EQ(start_order, (std::vector<int>{1}));
	EXPECT_EQ(completed, 3);
	EXPECT_TRUE(WIFSIGNALED(jobs[0].proc.status));
	EXPECT_EQ(WTERMSIG(jobs[0].proc.status), SIGTERM);
	evloop_done();
}

TEST(vane_runqueue, run_timeout_cancels_and_kills_a_task_that_ignores_it)
{
	ASSERT_EQ(evloop_init(), 0);
	// A limit of 0 does not keep the task from starting.
	reset(0);
	static const runqueue_task_type stubborn = {"stubborn",
						    [](runqueue *queue, runqueue_task *t) {
							    auto *j = reinterpret_cast<job *>(t);
							    pid_t pid = fork();
							    if (pid == 0) {
								    signal(SIGTERM, SIG_IGN);
								    for (;;)
									    pause();
							    }
							    start_order.push_back(j->id);
							    runqueue_process_add(queue, &j->proc, pid);
						    },
						    runqueue_process_cancel_cb, runqueue_process_kill_cb};
	job j;
	j.id = 9;
	j.proc.task.type = &stubborn;
	j.proc.task.complete = job_complete;
	// After 30 ms the run timeout cancels the task with SIGTERM, which the child ignores; 30 ms
	// later the cancel timeout kills it.
	j.proc.task.run_timeout = 30;
	j.proc.task.cancel_timeout = 30;
	runqueue_task_add(&q, &j.proc.task, false);
	evloop_run_timeout(5000);
	EXPECT_EQ(completed, 1);
	EXPECT_FALSE(j.proc.proc.pending);
	evloop_run_timeout(100); // reap the killed child
	// -1 means no child is left at all, while 0 would mean that one is still running.
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	evloop_done();
}
