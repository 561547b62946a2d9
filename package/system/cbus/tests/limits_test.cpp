// The daemon under hostile or broken peers: floods of calls, too many calls
// in flight, unfinished messages on many connections, running out of
// descriptors. The attacks run as the unprivileged user "nobody"; after each
// one the daemon still serves and gives its memory back.
#include "bus_fixture.h"

#include <cstdlib>

#include <fcntl.h>

using namespace cbus_test;

namespace {

// Under AddressSanitizer the daemon's memory is the sanitizer's (shadow,
// quarantine), under user-mode emulation (VANE_USER_EMULATION, the target
// build's tests) the emulator's (its translated code): their figures say
// nothing about the daemon's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

bool memory_measurable()
{
	return !sanitized && std::getenv("VANE_USER_EMULATION") == nullptr;
}

// Pss_Anon of pid is under kb (always true where it cannot be measured).
bool small(pid_t pid, long kb)
{
	return !memory_measurable() || pss_anon_kb(pid) < kb;
}

struct ctx_guard {
	cbus_context *c;
	~ctx_guard() { cbus_free(c); }
	operator cbus_context *() const { return c; }
};

// A pipe the parent closes to let a child go on (or end).
struct gate {
	int fd[2] = {-1, -1};
	gate() { EXPECT_EQ(pipe(fd), 0); }
	~gate()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	// In the child: waits until the parent opens the gate.
	void wait_open()
	{
		close(fd[1]);
		char c;
		while (read(fd[0], &c, 1) > 0) {
		}
	}
	void open_it()
	{
		close(fd[1]);
		fd[1] = -1;
	}
};

// A result sent from a child to the parent.
struct report {
	int fd[2] = {-1, -1};
	report() { EXPECT_EQ(pipe(fd), 0); }
	~report()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	void send(long v)
	{
		if (write(fd[1], &v, sizeof(v)) != sizeof(v))
			_exit(90);
	}
	long get()
	{
		long v = -1;
		pollfd p{fd[0], POLLIN, 0};
		if (poll(&p, 1, 10000) > 0 && read(fd[0], &v, sizeof(v)) != sizeof(v))
			v = -1;
		return v;
	}
};

std::vector<uint8_t> invoke_msg(uint32_t object, const char *method, uint16_t seq)
{
	std::vector<uint8_t> name(method, method + std::strlen(method) + 1);
	auto m = message(
		0, CBUS_MSG_INVOKE,
		cat({attr(CBUS_ATTR_OBJID, be32(object)), attr(CBUS_ATTR_METHOD, name), attr(CBUS_ATTR_DATA, {})}));
	m[2] = static_cast<uint8_t>(seq >> 8);
	m[3] = static_cast<uint8_t>(seq);
	return m;
}

// Writes as much of data as the socket takes within ms; the bytes taken.
std::size_t write_for(int fd, const std::vector<uint8_t> &data, int ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	std::size_t total = 0, off = 0;
	while (std::chrono::steady_clock::now() < end) {
		ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n < 0) {
			if (errno != EAGAIN)
				break;
			pollfd p{fd, POLLOUT, 0};
			poll(&p, 1, 10);
			continue;
		}
		total += static_cast<std::size_t>(n);
		off = (off + static_cast<std::size_t>(n)) % data.size();
	}
	return total;
}

} // namespace

// An unprivileged peer floods calls and never reads the answers, while the
// callee is stopped for a moment: the daemon stops reading the flooder
// (its writes block after a bounded amount), keeps the callee, and serves
// everybody else; its memory goes back once the flooder leaves.
TEST_F(cbus_bus, a_call_flood_holds_back_the_caller_not_the_callee)
{
	ctx_guard good{connect()};
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(good, "test", &id), 0);
	gate leave;
	report taken;
	std::vector<uint8_t> burst;
	for (uint16_t i = 0; i < 512; i++) {
		auto m = invoke_msg(id, "whoami", i);
		burst.insert(burst.end(), m.begin(), m.end());
	}
	kill(server.pid(), SIGSTOP);
	pid_t pid = as_nobody([&] {
		raw_peer p(sock);
		if (p.fd < 0)
			return 1;
		taken.send(static_cast<long>(write_for(p.fd, burst, 1500)));
		leave.wait_open();
		return 0;
	});
	ASSERT_GT(pid, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(700));
	kill(server.pid(), SIGCONT);
	long bytes = taken.get();
	// The socket buffers and the daemon's queue limit, not 1.5 s of writing.
	EXPECT_GT(bytes, 0);
	EXPECT_LT(bytes, 4l << 20);
	// The callee is still there and answers; the daemon stayed small.
	EXPECT_EQ(call(good, "test", "echo", "{}", nullptr, 1000), 0);
	EXPECT_TRUE(small(daemon.pid(), 4096)) << pss_anon_kb(daemon.pid());
	leave.open_it();
	EXPECT_EQ(child_status(pid), 0);
	EXPECT_TRUE(eventually([&] { return small(daemon.pid(), 1024); })) << pss_anon_kb(daemon.pid());
	EXPECT_EQ(call(good, "test", "hello", R"({"name":"again"})"), 0);
}

// A caller with many calls in flight that nobody answers is not read
// further until some are answered; then it is served again.
TEST_F(cbus_bus, calls_in_flight_per_caller_are_bounded)
{
	ctx_guard c{connect()};
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(c, "test", &id), 0);
	std::vector<cbus_request> reqs(200);
	for (auto &r : reqs)
		ASSERT_EQ(cbus_invoke_async(c, id, "hang", nullptr, &r), 0);
	// Past the bound the daemon does not read this connection any more.
	uint32_t found;
	EXPECT_TRUE(eventually([&] {
		std::vector<std::string> out;
		return cbus_invoke(c, id, "echo", nullptr, collect_cb, &out, 200) == CBUS_STATUS_TIMEOUT;
	}));
	// The callee goes: its calls end ("No response"), the caller is read again.
	server.stop();
	EXPECT_TRUE(eventually([&] { return cbus_lookup_id(c, "test", &found) == CBUS_STATUS_NOT_FOUND; }));
	for (auto &r : reqs)
		cbus_abort_request(c, &r);
}

// A caller held back for its calls in flight that hangs up is let go at
// once, not when its calls are answered.
TEST_F(cbus_bus, a_held_back_caller_that_hangs_up_is_released)
{
	ctx_guard good{connect()};
	uint32_t id;
	ASSERT_EQ(cbus_lookup_id(good, "test", &id), 0);
	int base_fds = count_fds(daemon.pid());
	{
		raw_peer p(sock);
		ASSERT_GE(p.fd, 0);
		std::vector<uint8_t> calls;
		for (uint16_t i = 0; i < 200; i++) {
			auto m = invoke_msg(id, "hang", i);
			calls.insert(calls.end(), m.begin(), m.end());
		}
		ASSERT_EQ(write(p.fd, calls.data(), calls.size()), static_cast<ssize_t>(calls.size()));
		EXPECT_TRUE(eventually([&] { return count_fds(daemon.pid()) == base_fds + 1; }));
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_TRUE(eventually([&] { return count_fds(daemon.pid()) == base_fds; })) << count_fds(daemon.pid());
	EXPECT_EQ(call(good, "test", "echo", "{}"), 0);
}

// 200 connections of one unprivileged user, each holding an unfinished
// message announced as 1 MiB: only a bounded number is kept, the bytes held
// for unfinished messages are bounded, and the memory is returned after.
TEST_F(cbus_bus, unfinished_messages_and_connections_per_user_are_bounded)
{
	ctx_guard good{connect()};
	gate leave;
	report open_conns;
	constexpr int conns = 200;
	pid_t pid = as_nobody([&] {
		std::vector<std::unique_ptr<raw_peer>> peers;
		std::vector<uint8_t> start = message(0, CBUS_MSG_PING, {}, CBUS_MAX_MSGLEN - 8);
		start.resize(900 * 1024, 0);
		for (int i = 0; i < conns; i++)
			peers.push_back(std::make_unique<raw_peer>(sock));
		// Feed every connection its unfinished message, round after round.
		std::vector<std::size_t> sent(conns);
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
		while (std::chrono::steady_clock::now() < end) {
			bool any = false;
			for (std::size_t i = 0; i < peers.size(); i++) {
				if (peers[i]->fd < 0 || sent[i] >= start.size())
					continue;
				ssize_t n = send(peers[i]->fd, start.data() + sent[i], start.size() - sent[i],
						 MSG_DONTWAIT | MSG_NOSIGNAL);
				if (n > 0) {
					sent[i] += static_cast<std::size_t>(n);
					any = true;
				}
			}
			if (!any)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		long alive = 0;
		for (auto &p : peers)
			if (p->fd >= 0 && !p->closed_by_daemon(1))
				alive++;
		open_conns.send(alive);
		leave.wait_open();
		return 0;
	});
	ASSERT_GT(pid, 0);
	long alive = open_conns.get();
	EXPECT_GE(alive, 0);
	EXPECT_LE(alive, 32);
	// Bounded while the attack lasts, and everybody else is served.
	EXPECT_TRUE(small(daemon.pid(), 8192)) << pss_anon_kb(daemon.pid());
	EXPECT_EQ(call(good, "test", "echo", "{}", nullptr, 1000), 0);
	leave.open_it();
	EXPECT_EQ(child_status(pid), 0);
	EXPECT_TRUE(eventually([&] { return small(daemon.pid(), 1024); })) << pss_anon_kb(daemon.pid());
	EXPECT_EQ(call(good, "test", "echo", "{}"), 0);
	// Fresh connections of that user are taken again.
	pid = as_nobody([&] {
		cbus_context *k = cbus_connect(sock.c_str());
		int ret = k ? 0 : 1;
		cbus_free(k);
		return ret;
	});
	EXPECT_EQ(child_status(pid), 0);
}

// Out of descriptors the daemon does not spin on its listener, refuses the
// waiting connections, and takes new ones once descriptors are free.
TEST_F(cbus_bus, out_of_descriptors_the_listener_rests)
{
	std::string sock2 = dir + "/run/small.sock";
	child small({"/usr/bin/prlimit", "--nofile=24:24", CBUSD_PATH, "-s", sock2, "-A", acl}, false);
	ASSERT_TRUE(eventually([&] {
		cbus_context *c = cbus_connect(sock2.c_str());
		cbus_free(c);
		return c != nullptr;
	}));
	// An unprivileged user opens more connections than the daemon has
	// descriptors for (but fewer than its per-user limit) and holds them.
	gate leave;
	report opened;
	pid_t pid = as_nobody([&] {
		std::vector<std::unique_ptr<raw_peer>> peers;
		for (int i = 0; i < 30; i++)
			peers.push_back(std::make_unique<raw_peer>(sock2));
		opened.send(static_cast<long>(peers.size()));
		leave.wait_open();
		return 0;
	});
	ASSERT_GT(pid, 0);
	EXPECT_EQ(opened.get(), 30);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	long before = cpu_ticks(small.pid());
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	long used = cpu_ticks(small.pid()) - before;
	EXPECT_LE(used, 10) << "ticks in one second";
	leave.open_it();
	EXPECT_EQ(child_status(pid), 0);
	EXPECT_TRUE(eventually([&] {
		cbus_context *c = cbus_connect(sock2.c_str());
		cbus_free(c);
		return c != nullptr;
	}));
}
