#include <gtest/gtest.h>
#include <libvane/defer.h>
#include <libvane/evloop.h>

#include <chrono>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct loop_guard {
	loop_guard() { EXPECT_EQ(evloop_init(), 0); }
	~loop_guard() { evloop_done(); }
};

// Fork a child that runs `body` and exits; handlers the test process set
// up for the loop must not leak into it.
template <class F>
pid_t spawn(F body)
{
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGTERM, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		body();
		_exit(0);
	}
	return pid;
}

struct pipe_fd {
	int fds[2];
	pipe_fd() { EXPECT_EQ(pipe(fds), 0); }
	~pipe_fd()
	{
		close(fds[0]);
		close(fds[1]);
	}
};

} // namespace

TEST(vane_evloop, descriptor_callback_reads_and_ends_the_loop)
{
	loop_guard lg;
	pipe_fd p;
	static std::string got;
	got.clear();
	evloop_fd u{};
	u.fd = p.fds[0];
	u.cb = [](evloop_fd *fd, unsigned int events) {
		EXPECT_TRUE(events & EVLOOP_READ);
		char buf[16];
		ssize_t n = read(fd->fd, buf, sizeof(buf));
		if (n > 0)
			got.append(buf, size_t(n));
		if (got.size() >= 5)
			evloop_end();
	};
	ASSERT_EQ(evloop_fd_add(&u, EVLOOP_READ), 0);
	EXPECT_TRUE(fcntl(p.fds[0], F_GETFL) & O_NONBLOCK);
	ASSERT_EQ(write(p.fds[1], "hello", 5), 5);
	EXPECT_EQ(evloop_run_timeout(2000), 0);
	EXPECT_EQ(got, "hello");
	EXPECT_EQ(evloop_fd_delete(&u), 0);
	EXPECT_EQ(evloop_fd_delete(&u), -1);
	EXPECT_FALSE(evloop_cancelled);

	// Hang-up: the writer closes, the reader is told through eof.
	evloop_fd h{};
	h.fd = p.fds[0];
	h.cb = [](evloop_fd *fd, unsigned int events) {
		char buf[4];
		if (read(fd->fd, buf, sizeof(buf)) == 0 && fd->eof && (events & EVLOOP_ERROR_CB))
			evloop_end();
	};
	ASSERT_EQ(evloop_fd_add(&h, EVLOOP_READ | EVLOOP_ERROR_CB), 0);
	close(p.fds[1]);
	p.fds[1] = open("/dev/null", O_WRONLY);
	auto t0 = std::chrono::steady_clock::now();
	evloop_run_timeout(2000);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
	EXPECT_TRUE(h.eof);
	evloop_fd_delete(&h);
}

TEST(vane_evloop, record_deleted_by_an_earlier_callback_of_the_same_turn_is_not_called)
{
	loop_guard lg;
	pipe_fd a, b;
	static evloop_fd fa{}, fb{};
	static int calls;
	calls = 0;
	auto cb = [](evloop_fd *u, unsigned int) {
		calls++;
		evloop_fd_delete(u == &fa ? &fb : &fa); // strike the other one out
		evloop_fd_delete(u);
		evloop_end();
	};
	fa = evloop_fd{};
	fb = evloop_fd{};
	fa.fd = a.fds[0];
	fb.fd = b.fds[0];
	fa.cb = fb.cb = cb;
	ASSERT_EQ(evloop_fd_add(&fa, EVLOOP_READ), 0);
	ASSERT_EQ(evloop_fd_add(&fb, EVLOOP_READ), 0);
	ASSERT_EQ(write(a.fds[1], "x", 1), 1);
	ASSERT_EQ(write(b.fds[1], "x", 1), 1);
	evloop_run_timeout(500);
	evloop_run_timeout(50);
	EXPECT_EQ(calls, 1);
}

namespace {

std::vector<std::string> fired;
struct named_timer {
	evloop_timeout t{};
	std::string name;
};
named_timer timers[5];

void timer_cb(evloop_timeout *t)
{
	auto *nt = reinterpret_cast<named_timer *>(t); // t is the first member
	fired.push_back(nt->name);
	if (nt->name == "b") {
		evloop_timeout_cancel(&timers[2].t); // "c" never fires
		evloop_timeout_set(&timers[0].t, 5); // "a" moved later
	}
	if (nt->name == "e")
		evloop_end();
}

} // namespace

TEST(vane_evloop, timers_fire_in_order_and_may_be_cancelled_or_moved_from_callbacks)
{
	loop_guard lg;
	fired.clear();
	const char *names[] = {"a", "b", "c", "d", "e"};
	const int when[] = {10, 20, 30, 20, 60};
	for (int i = 0; i < 5; i++) {
		timers[i].name = names[i];
		timers[i].t = evloop_timeout{};
		timers[i].t.cb = timer_cb;
	}
	// "a" is re-armed before it expires: only the last expiry counts.
	evloop_timeout_set(&timers[0].t, 1);
	for (int i = 0; i < 5; i++)
		evloop_timeout_set(&timers[i].t, when[i]);
	EXPECT_GE(evloop_timeout_remaining(&timers[4].t), 55);
	EXPECT_LE(evloop_timeout_remaining(&timers[4].t), 60);

	auto t0 = std::chrono::steady_clock::now();
	evloop_run_timeout(3000);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	// "d" shares "b"'s time and fires after it; "a" fires again 5 ms after "b".
	EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "d", "a", "e"}));
	EXPECT_GE(ms, 60);
	EXPECT_LT(ms, 1000);
	EXPECT_EQ(evloop_timeout_remaining(&timers[2].t), -1);
	EXPECT_EQ(evloop_timeout_cancel(&timers[2].t), -1);
}

// An object released from inside its own callback lives until the callback
// and its callers have returned; what its destructor releases waits for the
// turn after.
struct released {
	std::vector<std::string> *log = nullptr;
	std::string name;
	std::unique_ptr<released> next; // handed over by the destructor
	~released()
	{
		log->push_back(name);
		vane::release_later(std::move(next));
	}
};

TEST(vane_evloop, release_later_drops_at_the_next_turn)
{
	loop_guard lg;
	static std::vector<std::string> log;
	log.clear();
	struct holder {
		evloop_timeout t{};
		std::unique_ptr<released> obj;
	};
	static holder h;
	h.obj = std::make_unique<released>();
	h.obj->log = &log;
	h.obj->name = "outer";
	h.obj->next = std::make_unique<released>();
	h.obj->next->log = &log;
	h.obj->next->name = "inner";
	h.t.cb = [](evloop_timeout *) {
		released *p = h.obj.get();
		vane::release_later(std::move(h.obj));
		// Still alive here, in the callback that released it.
		log.push_back("callback:" + p->name);
		vane::release_later(std::unique_ptr<released>()); // nothing: ignored
	};
	evloop_timeout_set(&h.t, 0);
	evloop_run_timeout(200);
	EXPECT_EQ(log, (std::vector<std::string>{"callback:outer", "outer", "inner"}));
}

TEST(vane_evloop, run_timeout_returns_when_time_is_up)
{
	loop_guard lg;
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(evloop_run_timeout(40), 0);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_GE(ms, 40);
	EXPECT_LT(ms, 500);
	evloop_done();
	EXPECT_EQ(evloop_run_timeout(10), -1) << "not initialised";
	evloop_init();
}

namespace {

struct child_rec {
	evloop_process p{};
	int status = -1;
};
child_rec kids[3];
int reported;

void child_cb(evloop_process *p, int ret)
{
	auto *k = reinterpret_cast<child_rec *>(p);
	k->status = ret;
	reported++;
	if (k == &kids[0])
		evloop_process_delete(&kids[2].p); // forgotten before it exits
	if (reported == 2)
		evloop_end();
}

} // namespace

TEST(vane_evloop, child_exit_is_reported_with_its_status)
{
	loop_guard lg;
	reported = 0;
	kids[0] = child_rec{};
	kids[1] = child_rec{};
	kids[2] = child_rec{};
	kids[0].p.pid = spawn([] { _exit(7); });
	kids[1].p.pid = spawn([] {
		usleep(30000);
		raise(SIGKILL);
	});
	kids[2].p.pid = spawn([] { usleep(60000); });
	for (auto &k : kids) {
		k.p.cb = child_cb;
		ASSERT_EQ(evloop_process_add(&k.p), 0);
	}
	EXPECT_EQ(evloop_process_add(&kids[0].p), -1) << "already pending";
	evloop_run_timeout(3000);
	evloop_run_timeout(150); // room for the forgotten child to exit
	ASSERT_EQ(reported, 2);
	EXPECT_TRUE(WIFEXITED(kids[0].status));
	EXPECT_EQ(WEXITSTATUS(kids[0].status), 7);
	EXPECT_TRUE(WIFSIGNALED(kids[1].status));
	EXPECT_EQ(WTERMSIG(kids[1].status), SIGKILL);
	EXPECT_EQ(kids[2].status, -1);
	EXPECT_FALSE(kids[0].p.pending);
	// Every child was reaped, the forgotten one too.
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
}

TEST(vane_evloop, a_signal_sets_cancelled_and_wakes_a_sleeping_loop)
{
	for (int sig : {SIGTERM, SIGINT}) {
		loop_guard lg;
		EXPECT_FALSE(evloop_cancelled);
		pid_t parent = getpid();
		pid_t child = spawn([parent, sig] {
			usleep(30000);
			kill(parent, sig);
		});
		auto t0 = std::chrono::steady_clock::now();
		evloop_run(); // no timer, no descriptor: only the signal can end it
		EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
		EXPECT_TRUE(evloop_cancelled) << sig;
		waitpid(child, nullptr, 0);
	}
	// evloop_done put the default handlers back.
	struct sigaction sa;
	sigaction(SIGTERM, nullptr, &sa);
	EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(vane_evloop, nested_run_ends_only_the_inner_loop)
{
	loop_guard lg;
	static evloop_timeout outer{}, inner{}, last{};
	static std::vector<std::string> steps;
	steps.clear();
	outer = inner = last = evloop_timeout{};
	inner.cb = [](evloop_timeout *) {
		steps.push_back("inner");
		evloop_end();
	};
	outer.cb = [](evloop_timeout *) {
		evloop_timeout_set(&inner, 5);
		evloop_run();
		steps.push_back("back in outer");
		evloop_timeout_set(&last, 5);
	};
	last.cb = [](evloop_timeout *) {
		steps.push_back("last");
		evloop_end();
	};
	evloop_timeout_set(&outer, 1);
	evloop_run_timeout(2000);
	EXPECT_EQ(steps, (std::vector<std::string>{"inner", "back in outer", "last"}));
}
