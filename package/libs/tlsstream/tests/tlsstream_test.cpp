// The TLS stream against OpenSSL's own client in a second thread: the key
// making, the handshake, a large echo in both directions with the read
// limit holding reading back, and a failed handshake reported as eof.
#include <tlsstream/tlsstream.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace {

struct temp_dir {
	std::string path;
	temp_dir()
	{
		char t[] = "/tmp/tlsstream-test.XXXXXX";
		path = mkdtemp(t);
	}
	~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

struct echo {
	bufstream_tls st{};
	bool closed = false;
	bool writing = false;
	size_t echoed = 0;
};

void echo_read(bufstream *s, int)
{
	auto *e = static_cast<echo *>(s->priv);
	int len;
	char *p = bufstream_get_read_buf(s, &len);
	if (!p || e->writing)
		return;
	// Echo only while the write queue is short, so the read limit is exercised.
	if (bufstream_pending(s) > 256 * 1024)
		return;
	e->writing = true;
	bufstream_write(s, p, len, false);
	e->writing = false;
	e->echoed += size_t(len);
	bufstream_consume(s, len);
}

void echo_written(bufstream *s, int)
{
	if (bufstream_pending(s) < 64 * 1024)
		echo_read(s, 0);
}

void echo_state(bufstream *s)
{
	auto *e = static_cast<echo *>(s->priv);
	e->closed = true;
	evloop_end();
}

TEST(tlsstream, self_signed_key_and_echo)
{
	signal(SIGPIPE, SIG_IGN);
	temp_dir d;
	std::string key = d.path + "/k.pem", cert = d.path + "/c.pem", err;
	ASSERT_EQ(tls_make_self_signed(key.c_str(), cert.c_str(), "corvane", &err), 0) << err;
	struct stat ks;
	ASSERT_EQ(stat(key.c_str(), &ks), 0);
	EXPECT_EQ(ks.st_mode & 0777, 0600u);
	ino_t ino = ks.st_ino;
	ASSERT_EQ(tls_make_self_signed(key.c_str(), cert.c_str(), "corvane", &err), 0);
	ASSERT_EQ(stat(key.c_str(), &ks), 0);
	EXPECT_EQ(ks.st_ino, ino) << "an existing key is kept";

	tls_context *ctx = tls_context_server_new(cert.c_str(), key.c_str(), &err);
	ASSERT_NE(ctx, nullptr) << err;
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	ASSERT_EQ(evloop_init(), 0);
	echo e;
	e.st.stream.r_max_buffers = 4;
	ASSERT_EQ(bufstream_tls_init(&e.st, ctx, sv[0]), 0);
	e.st.stream.priv = &e;
	e.st.stream.notify_read = echo_read;
	e.st.stream.notify_write = echo_written;
	e.st.stream.notify_state = echo_state;

	const size_t total = 3 * 1024 * 1024;
	std::string sent(total, '\0'), got;
	for (size_t i = 0; i < total; ++i)
		sent[i] = char('a' + i % 23);
	bool client_ok = false;
	std::thread client([&] {
		SSL_CTX *c = SSL_CTX_new(TLS_client_method());
		SSL *ssl = SSL_new(c);
		SSL_set_fd(ssl, sv[1]);
		if (SSL_connect(ssl) == 1) {
			// One thread drives both directions without blocking, as an SSL
			// object must not be used by two threads at once.
			fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
			size_t off = 0;
			char buf[16384];
			while (got.size() < total) {
				if (off < total) {
					int n = SSL_write(ssl, sent.data() + off,
							  int(std::min<size_t>(total - off, 16384)));
					if (n > 0)
						off += size_t(n);
				}
				for (;;) {
					int n = SSL_read(ssl, buf, sizeof(buf));
					if (n <= 0)
						break;
					got.append(buf, size_t(n));
				}
				if (got.size() >= total)
					break;
				pollfd p{sv[1], short(POLLIN | (off < total ? POLLOUT : 0)), 0};
				if (poll(&p, 1, 5000) <= 0) {
					fprintf(stderr, "stuck: sent %zu got %zu\n", off, got.size());
					break;
				}
			}
			client_ok = true;
			SSL_shutdown(ssl);
		}
		SSL_free(ssl);
		SSL_CTX_free(c);
		shutdown(sv[1], SHUT_RDWR);
	});
	evloop_run_timeout(20000);
	client.join();
	EXPECT_TRUE(client_ok);
	EXPECT_TRUE(e.closed);
	EXPECT_EQ(got.size(), total);
	EXPECT_TRUE(got == sent);
	bufstream_free(&e.st.stream);
	close(sv[0]);
	close(sv[1]);

	// A client that speaks no TLS: the stream reports the end, nothing hangs.
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	echo bad;
	ASSERT_EQ(bufstream_tls_init(&bad.st, ctx, sv[0]), 0);
	bad.st.stream.priv = &bad;
	bad.st.stream.notify_read = echo_read;
	bad.st.stream.notify_state = echo_state;
	const char plain[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
	ASSERT_EQ(write(sv[1], plain, sizeof(plain) - 1), ssize_t(sizeof(plain) - 1));
	evloop_run_timeout(5000);
	EXPECT_TRUE(bad.closed);
	EXPECT_TRUE(bad.st.stream.eof);
	bufstream_free(&bad.st.stream);
	close(sv[0]);
	close(sv[1]);
	evloop_done();
	tls_context_free(ctx);
}

} // namespace
