/*
 * Implements the server side of a TLS bufstream by putting OpenSSL between the stream's plain-text
 * buffers and a socket watched by the event loop. Socket events, the kick timer and poll all lead
 * to on_event, which finishes the handshake, then flushes queued output, reads records and reports
 * changes of eof or write_error. Either TLS direction can need the socket readable or writable, so
 * tls_stream_state records what each one waits for and update_watch turns that into the watched
 * events. The rest loads the server context and makes a self-signed key and certificate.
 */
#include <tlsstream/tlsstream.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

struct tls_context {
	SSL_CTX *ssl_ctx;
};

struct tls_stream_state {
	SSL *ssl = nullptr;
	bool handshake_done = false;
	bool failed = false;
	// What the last SSL_write and SSL_read that could not go on wait for:
	// EVLOOP_READ or EVLOOP_WRITE, 0 when nothing.
	unsigned int write_waits = 0;
	unsigned int read_waits = 0;
	// Runs the read path without a socket event, for records OpenSSL already
	// holds when reading resumes.
	evloop_timeout kick{};
	bufstream_tls *owner = nullptr;
};

namespace {

// Reports the oldest queued OpenSSL error and drops the rest, so they cannot be taken for the
// cause of a later failure.
std::string ssl_error_text(const char *what)
{
	std::string text = what;
	unsigned long e = ERR_get_error();
	if (e) {
		char buf[256];
		ERR_error_string_n(e, buf, sizeof(buf));
		text += ": ";
		text += buf;
	}
	ERR_clear_error();
	return text;
}

bufstream_tls *tls_stream(bufstream *s)
{
	return container_of(s, bufstream_tls, stream);
}

int used(const bufstream_buf &b)
{
	return b.end - b.start;
}

bool read_room(const bufstream *s)
{
	// With a limit of 4 and no buffer size set, reading pauses once 4 * 4096 = 16384 bytes are
	// unread. A limit of 0 or less means no limit.
	long lim = long(s->r_max_buffers) * (s->buffer_size > 0 ? s->buffer_size : 4096);
	return s->r_max_buffers <= 0 || used(s->r) < lim;
}

// Derives the watched events from the stream's state, so it has to run after each change to the
// buffers, flags or waits. Reading is not watched while the user blocks it or the buffer is full,
// which leaves further data in the socket.
void update_watch(bufstream_tls *st)
{
	bufstream *s = &st->stream;
	tls_stream_state *ts = st->state;
	if (st->fd.fd < 0 || s->cancelled)
		return;
	unsigned int flags = 0;
	if (ts->failed) {
		flags = 0;
	} else if (!ts->handshake_done) {
		flags = EVLOOP_READ | ts->read_waits;
	} else {
		if (!s->eof && !s->read_blocked && read_room(s))
			flags |= ts->read_waits ? ts->read_waits : EVLOOP_READ;
		if (!s->write_error && used(s->w) > 0)
			flags |= ts->write_waits ? ts->write_waits : EVLOOP_WRITE;
	}
	if (flags == (st->fd.flags & EVLOOP_EVENT_MASK) && st->fd.registered)
		return;
	if (flags)
		evloop_fd_add(&st->fd, flags);
	else
		evloop_fd_delete(&st->fd);
}

// Advances the handshake: 1 done, 0 waiting, -1 failed.
int handshake(bufstream_tls *st)
{
	tls_stream_state *ts = st->state;
	if (ts->handshake_done)
		return 1;
	// SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain
	// wait look like a failure. The same clearing comes before each SSL_read and SSL_write.
	ERR_clear_error();
	int r = SSL_do_handshake(ts->ssl);
	if (r == 1) {
		ts->handshake_done = true;
		ts->read_waits = 0;
		return 1;
	}
	switch (SSL_get_error(ts->ssl, r)) {
	case SSL_ERROR_WANT_READ:
		ts->read_waits = 0;
		return 0;
	case SSL_ERROR_WANT_WRITE:
		ts->read_waits = EVLOOP_WRITE;
		return 0;
	default:
		ERR_clear_error();
		ts->failed = true;
		return -1;
	}
}

// Returns the number of bytes taken, which may be less than len, 0 when the caller must keep the
// data and wait, or -1 once the session has failed. Data written before the handshake is complete
// drives the handshake instead.
int tls_write(bufstream *s, const char *buf, int len, bool)
{
	bufstream_tls *st = tls_stream(s);
	tls_stream_state *ts = st->state;
	if (ts->failed)
		return -1;
	int h = handshake(st);
	if (h <= 0) {
		update_watch(st);
		return h;
	}
	ERR_clear_error();
	int n = SSL_write(ts->ssl, buf, len);
	if (n > 0) {
		ts->write_waits = 0;
		return n;
	}
	switch (SSL_get_error(ts->ssl, n)) {
	case SSL_ERROR_WANT_WRITE:
		ts->write_waits = EVLOOP_WRITE;
		update_watch(st);
		return 0;
	case SSL_ERROR_WANT_READ:
		// TLS may have to receive before it can send; waiting for writability here would wake the
		// loop again and again without progress.
		ts->write_waits = EVLOOP_READ;
		update_watch(st);
		return 0;
	default:
		ERR_clear_error();
		ts->failed = true;
		return -1;
	}
}

// Reads until OpenSSL has no more, the buffer is full, or the stream ends or is blocked, then
// notifies once with the total.
void tls_read(bufstream_tls *st)
{
	bufstream *s = &st->stream;
	tls_stream_state *ts = st->state;
	int got = 0;
	ts->read_waits = 0;
	while (!s->eof && !s->read_blocked && !s->cancelled) {
		int room;
		char *p = bufstream_alloc_read(s, 4096, &room);
		if (!p)
			break;
		ERR_clear_error();
		int n = SSL_read(ts->ssl, p, room);
		if (n > 0) {
			s->r.end += n;
			got += n;
			continue;
		}
		int e = SSL_get_error(ts->ssl, n);
		if (e == SSL_ERROR_WANT_READ)
			break;
		if (e == SSL_ERROR_WANT_WRITE) {
			ts->read_waits = EVLOOP_WRITE;
			break;
		}
		// close_notify, a reset or a broken record: nothing more arrives.
		ERR_clear_error();
		s->eof = true;
		// close_notify ends only the peer's sending, so output may still go out. Any other error
		// fails the whole session.
		if (e != SSL_ERROR_ZERO_RETURN)
			ts->failed = true;
	}
	if (got && s->notify_read)
		s->notify_read(s, got);
}

void on_event(bufstream_tls *st, unsigned int events)
{
	bufstream *s = &st->stream;
	tls_stream_state *ts = st->state;
	// Remembered so that bufstream_state_change runs only when this event changed one of the
	// flags.
	bool was_eof = s->eof, was_err = s->write_error;
	if (!ts->handshake_done) {
		int h = handshake(st);
		if (h < 0) {
			s->eof = true;
			s->write_error = true;
			update_watch(st);
			bufstream_state_change(s);
			return;
		}
		if (h == 0) {
			update_watch(st);
			return;
		}
		// Output may have been queued, and the first records may have arrived, during the
		// handshake, so both directions are tried at once.
		events |= EVLOOP_READ | EVLOOP_WRITE;
	}
	if (used(s->w) > 0 && (events & (ts->write_waits ? ts->write_waits : EVLOOP_WRITE))) {
		bufstream_write_pending(s);
		if (s->write_error && !was_err)
			return; // reported; the user may have freed the stream
	}
	// A writable event counts too, because SSL_read may have been waiting for it.
	if (events & (EVLOOP_READ | EVLOOP_WRITE))
		tls_read(st);
	if (s->cancelled)
		return;
	if (ts->failed && !s->write_error) {
		s->write_error = true;
	}
	update_watch(st);
	if (s->eof != was_eof || s->write_error != was_err)
		bufstream_state_change(s);
}

void fd_cb(evloop_fd *u, unsigned int events)
{
	on_event(container_of(u, bufstream_tls, fd), events);
}

void kick_cb(evloop_timeout *t)
{
	tls_stream_state *ts = container_of(t, tls_stream_state, kick);
	on_event(ts->owner, EVLOOP_READ);
}

void tls_free(bufstream *s)
{
	bufstream_tls *st = tls_stream(s);
	// The watch and the timer go before the state they lead to is released. The state is null
	// after a failed init, and then nothing else needs releasing.
	evloop_fd_delete(&st->fd);
	if (!st->state)
		return;
	evloop_timeout_cancel(&st->state->kick);
	// OpenSSL forbids SSL_shutdown after a fatal error, and before the handshake is done there is
	// no session to close.
	if (st->state->handshake_done && !st->state->failed) {
		ERR_clear_error();
		SSL_shutdown(st->state->ssl); // one close_notify, best effort
	}
	SSL_free(st->state->ssl);
	ERR_clear_error();
	std::unique_ptr<tls_stream_state> owned(st->state);
	st->state = nullptr;
}

void tls_set_read_blocked(bufstream *s)
{
	bufstream_tls *st = tls_stream(s);
	update_watch(st);
	// Bytes OpenSSL has already decrypted raise no socket event, so without the zero timeout they
	// would lie unread until the peer sent more.
	if (!s->read_blocked && !s->eof && st->state->handshake_done && SSL_pending(st->state->ssl) > 0)
		evloop_timeout_set(&st->state->kick, 0);
}

bool tls_poll(bufstream *s)
{
	on_event(tls_stream(s), EVLOOP_READ | EVLOOP_WRITE);
	return !s->eof;
}

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};

// Writes through `write_pem` into a new file `path` with `mode`, replacing
// it by a rename only once complete.
template <class F>
int write_file(const char *path, mode_t mode, F write_pem, std::string *err)
{
	std::string tmp = std::string(path) + ".new";
	// A leftover from an interrupted run would make O_EXCL fail.
	unlink(tmp.c_str());
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
	if (fd < 0) {
		if (err)
			*err = tmp + ": " + strerror(errno);
		return -1;
	}
	// The umask may have cleared bits of the mode given to open; fchmod sets it exactly.
	fchmod(fd, mode);
	std::unique_ptr<FILE, file_closer> f(fdopen(fd, "w"));
	if (!f) {
		close(fd);
		unlink(tmp.c_str());
		if (err)
			*err = tmp + ": " + strerror(errno);
		return -1;
	}
	// The data must reach the disk before the rename, or a crash could leave an empty file under
	// the final name.
	bool ok = write_pem(f.get()) && fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
	f.reset();
	if (!ok || rename(tmp.c_str(), path) != 0) {
		if (err)
			*err = ok ? std::string(path) + ": " + strerror(errno) : ssl_error_text(path);
		unlink(tmp.c_str());
		return -1;
	}
	return 0;
}

} // namespace

tls_context *tls_context_server_new(const char *cert_file, const char *key_file, std::string *err)
{
	SSL_CTX *c = SSL_CTX_new(TLS_server_method());
	if (!c) {
		if (err)
			*err = ssl_error_text("SSL_CTX_new");
		return nullptr;
	}
	SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
	// Partial writes let SSL_write return after one record. The moving buffer mode allows a retry
	// from another address, as queued data need not stay where it was.
	SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
	if (SSL_CTX_use_certificate_chain_file(c, cert_file) != 1) {
		if (err)
			*err = ssl_error_text(cert_file);
		SSL_CTX_free(c);
		return nullptr;
	}
	// The certificate is loaded first because the check compares the key with it.
	if (SSL_CTX_use_PrivateKey_file(c, key_file, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(c) != 1) {
		if (err)
			*err = ssl_error_text(key_file);
		SSL_CTX_free(c);
		return nullptr;
	}
	// The handle belongs to the caller until tls_context_free.
	return std::make_unique<tls_context>(tls_context{c}).release();
}

void tls_context_free(tls_context *ctx)
{
	if (!ctx)
		return;
	std::unique_ptr<tls_context> owned(ctx);
	SSL_CTX_free(owned->ssl_ctx);
}

int tls_make_self_signed(const char *key_file, const char *cert_file, const char *common_name, std::string *err)
{
	struct stat st;
	// If either file is missing, both are made anew, since a new certificate needs its own key.
	if (stat(key_file, &st) == 0 && stat(cert_file, &st) == 0)
		return 0;
	EVP_PKEY *key = EVP_EC_gen("P-256");
	X509 *x = X509_new();
	bool ok = key && x;
	if (ok) {
		unsigned char serial[16];
		RAND_bytes(serial, sizeof(serial));
		// Keeps the serial below 2^127, so it fits 16 bytes in DER without an extra sign byte.
		serial[0] &= 0x7f;
		BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
		ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
		BN_free(bn);
	}
	if (ok) {
		// X.509 versions count from zero, so 2 means v3.
		X509_set_version(x, 2);
		// Starts an hour back, so a client whose clock is slightly behind does not see a
		// certificate from the future.
		X509_gmtime_adj(X509_getm_notBefore(x), -3600);
		X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
		X509_NAME *name = X509_get_subject_name(x);
		// Using the subject as issuer and signing with the certificate's own key makes it
		// self-signed. Signing comes last because the signature covers the other fields.
		ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
						reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0) &&
		     X509_set_issuer_name(x, name) && X509_set_pubkey(x, key) && X509_sign(x, key, EVP_sha256()) > 0;
	}
	int ret = -1;
	if (!ok) {
		if (err)
			*err = ssl_error_text("making the self-signed certificate");
	} else if (write_file(
			   key_file, 0600,
			   [&](FILE *f) {
				   return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
			   },
			   err) == 0 &&
		   write_file(
			   cert_file, 0644, [&](FILE *f) { return PEM_write_X509(f, x) == 1; }, err) == 0) {
		ret = 0;
	}
	X509_free(x);
	EVP_PKEY_free(key);
	return ret;
}

int bufstream_tls_init(bufstream_tls *st, tls_context *ctx, int fd)
{
	bufstream *s = &st->stream;
	s->r = bufstream_buf{};
	s->w = bufstream_buf{};
	bufstream_init(s);
	st->fd = evloop_fd{};
	st->fd.fd = fd;
	st->fd.cb = fd_cb;
	auto ts = std::make_unique<tls_stream_state>();
	ts->ssl = SSL_new(ctx->ssl_ctx);
	if (!ts->ssl || SSL_set_fd(ts->ssl, fd) != 1) {
		SSL_free(ts->ssl);
		ERR_clear_error();
		// Tells tls_free that there is no session to release.
		st->state = nullptr;
		return -1;
	}
	SSL_set_accept_state(ts->ssl);
	ts->owner = st;
	ts->kick.cb = kick_cb;
	// From here the stream owns the state, and tls_free deletes it.
	st->state = ts.release();
	s->write = tls_write;
	s->free = tls_free;
	s->set_read_blocked = tls_set_read_blocked;
	s->poll = tls_poll;
	update_watch(st);
	return 0;
}
