/*
 * Checks buffered streams over a socket pair, and the netsock helper over loopback TCP and Unix
 * sockets. In the stream tests one end is wrapped in a bufstream whose callbacks fill a session,
 * while the test uses the other end directly. Incoming data moves only while the event loop runs;
 * writes try the socket at once unless their last argument defers them. on_state ends the loop on
 * eof or a write error, so long timeouts are mostly upper bounds.
 */
#include <gtest/gtest.h>
#include <libvane/bufstream.h>
#include <libvane/netsock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct loop_guard {
	// Each stream test declares this guard first, so the loop is shut down last, after the sockets
	// are closed.
	loop_guard() { EXPECT_EQ(evloop_init(), 0); }
	~loop_guard() { evloop_done(); }
};

struct pair_guard {
	int fd[2] = {-1, -1};
	pair_guard() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~pair_guard()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	// The -1 keeps the destructor from closing the descriptor a second time, when its number might
	// already belong to another file.
	void close_peer()
	{
		close(fd[1]);
		fd[1] = -1;
	}
};

// The stream's priv points here, so a session has to outlive its stream; the tests call
// bufstream_free before it goes out of scope.
struct session {
	bufstream_fd sf{};
	std::string data;
	int max_seen = 0;
	int state_calls = 0;
	bool consume_all = true;
};

session *of(bufstream *s)
{
	return static_cast<session *>(s->priv);
}

// max_seen records the amount offered even when nothing is taken. With consume_all off the data
// stays in the stream, which is how a test fills it up to its read limit.
void on_read(bufstream *s, int)
{
	int len;
	char *p = bufstream_get_read_buf(s, &len);
	session *ss = of(s);
	ss->max_seen = std::max(ss->max_seen, len);
	if (p && ss->consume_all) {
		ss->data.append(p, size_t(len));
		bufstream_consume(s, len);
	}
}

void on_state(bufstream *s)
{
	of(s)->state_calls++;
	if (s->eof || s->write_error)
		evloop_end();
}

// Callbacks are in place before the descriptor is attached. Tests that change buffer sizes or
// limits do so before calling this.
void setup(session &ss, int fd)
{
	ss.sf.stream.notify_read = on_read;
	ss.sf.stream.notify_state = on_state;
	ss.sf.stream.priv = &ss;
	bufstream_fd_init(&ss.sf, fd);
}

// Blocks until n bytes have arrived, or returns less at end of file or on an error. Callers ask
// only for bytes they know are on the way.
std::string read_n(int fd, size_t n)
{
	std::string out;
	char buf[256];
	while (out.size() < n) {
		ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
		if (r <= 0)
			break;
		out.append(buf, size_t(r));
	}
	return out;
}

} // namespace

TEST(vane_bufstream, exchanges_lines_and_reports_the_peer_closing)
{
	loop_guard lg;
	pair_guard p;
	session ss;
	setup(ss, p.fd[0]);

	ASSERT_EQ(write(p.fd[1], "ping\n", 5), 5);
	evloop_run_timeout(200);
	EXPECT_EQ(ss.data, "ping\n");
	// The formatted line is 10 characters long, and nothing pending means it reached the socket
	// without a run of the loop.
	EXPECT_EQ(bufstream_printf(&ss.sf.stream, "pong %d %s\n", 1, "ok"), 10);
	EXPECT_EQ(bufstream_pending(&ss.sf.stream), 0);
	EXPECT_EQ(read_n(p.fd[1], 10), "pong 1 ok\n");

	// Data sent right before the close still arrives, then eof.
	ASSERT_EQ(write(p.fd[1], "bye", 3), 3);
	p.close_peer();
	evloop_run_timeout(2000);
	EXPECT_EQ(ss.data, "ping\nbye");
	EXPECT_TRUE(ss.sf.stream.eof);
	// The eof is reported once, although data and close were waiting together.
	EXPECT_EQ(ss.state_calls, 1);
	bufstream_free(&ss.sf.stream);
	EXPECT_FALSE(ss.sf.fd.registered);
}

TEST(vane_bufstream, read_limit_holds_back_without_losing_data)
{
	loop_guard lg;
	pair_guard p;
	session ss;
	// One buffer of 8 bytes is the whole read capacity, so the 20 bytes sent must pass through in
	// several rounds. eof may not show while 12 of them are still in the socket.
	ss.sf.stream.buffer_size = 8;
	ss.sf.stream.r_max_buffers = 1;
	ss.consume_all = false;
	setup(ss, p.fd[0]);

	std::string sent = "0123456789abcdefghij";
	ASSERT_EQ(write(p.fd[1], sent.data(), sent.size()), ssize_t(sent.size()));
	p.close_peer();
	evloop_run_timeout(100);
	int len;
	char *buf = bufstream_get_read_buf(&ss.sf.stream, &len);
	EXPECT_EQ(len, 8) << "reading stops at the limit";
	EXPECT_FALSE(ss.sf.stream.eof);
	ASSERT_NE(buf, nullptr);

	ss.consume_all = true;
	// Called by hand because the full buffer has stopped reading and no new data would trigger the
	// callback.
	on_read(&ss.sf.stream, 0); // take what is there; reading resumes
	evloop_run_timeout(2000);
	EXPECT_EQ(ss.data, sent);
	EXPECT_LE(ss.max_seen, 8);
	EXPECT_TRUE(ss.sf.stream.eof);
	bufstream_free(&ss.sf.stream);
}

TEST(vane_bufstream, write_limit_and_deferred_sending)
{
	loop_guard lg;
	pair_guard p;
	session ss;
	ss.sf.stream.buffer_size = 16;
	ss.sf.stream.w_max_buffers = 1;
	setup(ss, p.fd[0]);

	std::string big(100, 'x');
	// Only 16 of the 100 bytes fit into one 16-byte buffer, and the return value tells the caller
	// how many were taken. Being deferred, they wait there until bufstream_write_pending sends
	// them.
	EXPECT_EQ(bufstream_write(&ss.sf.stream, big.data(), int(big.size()), true), 16);
	EXPECT_EQ(bufstream_pending(&ss.sf.stream), 16);
	EXPECT_EQ(bufstream_write(&ss.sf.stream, "y", 1, true), 0) << "full";
	EXPECT_EQ(bufstream_write_pending(&ss.sf.stream), 16);
	EXPECT_EQ(bufstream_pending(&ss.sf.stream), 0);
	EXPECT_EQ(read_n(p.fd[1], 16), std::string(16, 'x'));
	bufstream_free(&ss.sf.stream);
}

TEST(vane_bufstream, writing_to_a_closed_peer_is_a_write_error_not_a_signal)
{
	loop_guard lg;
	pair_guard p;
	session ss;
	setup(ss, p.fd[0]);
	p.close_peer();
	// Such a write normally raises SIGPIPE, which would end the test program. Here it fails with
	// -1, and the state callback runs once.
	EXPECT_EQ(bufstream_write(&ss.sf.stream, "x", 1, false), -1);
	EXPECT_TRUE(ss.sf.stream.write_error);
	EXPECT_EQ(ss.state_calls, 1);
	EXPECT_EQ(bufstream_write(&ss.sf.stream, "x", 1, false), -1);
	bufstream_free(&ss.sf.stream);
}

TEST(vane_bufstream, large_transfer_through_a_slow_reader)
{
	loop_guard lg;
	pair_guard p;
	session ss;
	setup(ss, p.fd[0]);
	std::string big;
	for (int i = 0; i < 300000; i++)
		big += char('a' + i % 26);
	// No write limit is set, so all 300000 bytes are accepted and the part the socket cannot take
	// stays in the stream.
	EXPECT_EQ(bufstream_write(&ss.sf.stream, big.data(), int(big.size()), false), int(big.size()));
	EXPECT_GT(bufstream_pending(&ss.sf.stream), 0) << "more than the socket takes at once";
	pid_t child = fork();
	if (child == 0) {
		std::string got = read_n(p.fd[1], big.size());
		_exit(got == big ? 0 : 1);
	}
	// The child keeps its own copy of this end. With the parent's copy closed, the child is the
	// only reader left.
	close(p.fd[1]);
	p.fd[1] = -1;
	// At most 100 rounds of 20 ms, so a stalled transfer fails after about 2 seconds instead of
	// hanging.
	for (int i = 0; i < 100 && bufstream_pending(&ss.sf.stream) > 0; i++)
		evloop_run_timeout(20);
	EXPECT_EQ(bufstream_pending(&ss.sf.stream), 0);
	int status;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	bufstream_free(&ss.sf.stream);
}

TEST(vane_netsock, tcp_server_and_client_on_loopback)
{
	// Port 0 lets the kernel pick a free port, which getsockname then reveals for the client.
	int srv = netsock(NETSOCK_TCP | NETSOCK_SERVER | NETSOCK_IPV4ONLY | NETSOCK_NUMERIC, "127.0.0.1", "0");
	ASSERT_GE(srv, 0);
	sockaddr_in addr{};
	socklen_t alen = sizeof(addr);
	ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&addr), &alen), 0);
	std::string port = std::to_string(ntohs(addr.sin_port));
	EXPECT_TRUE(fcntl(srv, F_GETFD) & FD_CLOEXEC);

	int cli = netsock(NETSOCK_TCP | NETSOCK_NUMERIC, "127.0.0.1", port.c_str());
	ASSERT_GE(cli, 0);
	// The kernel completes the connection through the listen queue, so one thread can connect
	// first and accept afterwards.
	int acc = accept(srv, nullptr, nullptr);
	ASSERT_GE(acc, 0);
	ASSERT_EQ(write(cli, "abc", 3), 3);
	EXPECT_EQ(read_n(acc, 3), "abc");
	close(acc);
	close(cli);
	close(srv);

	// A name that cannot be resolved is reported through errno as EHOSTUNREACH.
	EXPECT_EQ(netsock(NETSOCK_TCP, "no such host.invalid", "1"), -1);
	EXPECT_EQ(errno, EHOSTUNREACH);
}

TEST(vane_netsock, unix_stream_and_datagram_sockets)
{
	char dir[] = "/tmp/vane-netsock-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/s";

	int srv = netsock(NETSOCK_UNIX | NETSOCK_SERVER, path.c_str(), nullptr);
	ASSERT_GE(srv, 0);
	int cli = netsock(NETSOCK_UNIX | NETSOCK_NONBLOCK, path.c_str(), nullptr);
	ASSERT_GE(cli, 0);
	EXPECT_TRUE(fcntl(cli, F_GETFL) & O_NONBLOCK);
	int acc = accept(srv, nullptr, nullptr);
	ASSERT_GE(acc, 0);
	close(acc);
	close(cli);
	close(srv);
	// Closing a Unix socket leaves its file in place, so a second bind to the same path fails.
	EXPECT_EQ(netsock(NETSOCK_UNIX | NETSOCK_SERVER, path.c_str(), nullptr), -1) << "stale file is not removed";
	EXPECT_EQ(errno, EADDRINUSE);
	unlink(path.c_str());

	std::string dpath = std::string(dir) + "/d";
	int dsrv = netsock(NETSOCK_UNIX | NETSOCK_UDP | NETSOCK_SERVER, dpath.c_str(), nullptr);
	ASSERT_GE(dsrv, 0);
	int type = 0;
	socklen_t tl = sizeof(type);
	getsockopt(dsrv, SOL_SOCKET, SO_TYPE, &type, &tl);
	EXPECT_EQ(type, SOCK_DGRAM);
	int dcli = netsock(NETSOCK_UNIX | NETSOCK_UDP, dpath.c_str(), nullptr);
	ASSERT_GE(dcli, 0);
	ASSERT_EQ(send(dcli, "dg", 2, 0), 2);
	char buf[4];
	EXPECT_EQ(recv(dsrv, buf, sizeof(buf), 0), 2);
	close(dcli);
	close(dsrv);
	unlink(dpath.c_str());
	// rmdir needs an empty directory, so both socket files are unlinked first.
	rmdir(dir);

	// A Unix socket address holds about 108 bytes of path on Linux; a longer path is refused
	// instead of being cut.
	std::string too_long(200, 'p');
	EXPECT_EQ(netsock(NETSOCK_UNIX, too_long.c_str(), nullptr), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
}
