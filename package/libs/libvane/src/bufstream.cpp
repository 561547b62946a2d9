/*
 * Buffers input and output for a stream whose transport is supplied through function pointers, and
 * provides one such transport for file descriptors. Written data is queued in w and passed on by
 * flush until the transport would block; incoming data collects in r until the user consumes it.
 * For descriptors, fd_update_watch derives the wanted events from the stream's state, so it has to
 * run after changes to the buffers or flags. A full read buffer stops the read watch, and
 * bufstream_consume starts it again.
 */
#include <libvane/bufstream.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int default_buffer_size = 4096;
constexpr int default_r_max_buffers = 8;

int used(const bufstream_buf &b)
{
	return b.end - b.start;
}

int buffer_size(const bufstream *s)
{
	return s->buffer_size > 0 ? s->buffer_size : default_buffer_size;
}

// Largest number of bytes the buffer may hold; 0 = unlimited.
long limit(const bufstream *s, int max_buffers)
{
	// The defaults of 8 buffers with 4096 bytes each give 32768. The multiplication is done in
	// long so that it does not overflow an int first.
	return max_buffers > 0 ? long(max_buffers) * buffer_size(s) : 0;
}

// Makes room for `n` more bytes at the end of b, compacting first.
bool reserve(bufstream_buf &b, int n, int step)
{
	// Moving the unread bytes to the front may free enough space without growing. The regions can
	// overlap, hence memmove, and pointers into the buffer are stale afterwards.
	if (b.start > 0 && b.size - b.end < n) {
		memmove(b.data, b.data + b.start, size_t(used(b)));
		b.end -= b.start;
		b.start = 0;
	}
	if (b.size - b.end >= n)
		return true;
	long want = long(b.end) + n;
	// Rounds up to a whole number of steps: with end at 4000, 200 more bytes and a step of 4096,
	// 4200 becomes 8192.
	want = (want + step - 1) / step * step;
	if (want > 0x7fffffff)
		return false;
	// The result goes into a separate variable so that the old block is kept when realloc fails.
	char *p = static_cast<char *>(realloc(b.data, size_t(want)));
	if (!p)
		return false;
	b.data = p;
	b.size = int(want);
	return true;
}

void drop(bufstream_buf &b)
{
	free(b.data);
	b = bufstream_buf{};
}

// Hands queued bytes to the variant until it would block. A failure sets
// write_error; the caller reports the state change last, since the user may
// release the stream from notify_state.
int flush(bufstream *s)
{
	int total = 0;
	while (!s->write_error && used(s->w) > 0 && s->write) {
		int n = s->write(s, s->w.data + s->w.start, used(s->w), false);
		if (n < 0) {
			s->write_error = true;
			// After a failed write the queued bytes can no longer be delivered, so they are
			// discarded.
			drop(s->w);
			break;
		}
		if (n == 0)
			break;
		s->w.start += n;
		total += n;
		if (s->w.start == s->w.end)
			s->w.start = s->w.end = 0;
	}
	// Bytes accepted before a failure are still reported, as one total for all rounds.
	if (total)
		bufstream_written(s, total);
	return total;
}

// --- descriptor variant ---

bufstream_fd *fd_stream(bufstream *s)
{
	return container_of(s, bufstream_fd, stream);
}

void fd_update_watch(bufstream_fd *sf)
{
	bufstream *s = &sf->stream;
	if (sf->fd.fd < 0 || s->cancelled)
		return;
	unsigned int flags = 0;
	if (!s->eof && !s->read_blocked) {
		long lim = limit(s, s->r_max_buffers);
		if (!lim || used(s->r) < lim)
			flags |= EVLOOP_READ;
	}
	// Write readiness is watched only while something is queued; an idle writable descriptor would
	// otherwise wake the loop without pause.
	if (!s->write_error && used(s->w) > 0)
		flags |= EVLOOP_WRITE;
	if (flags == sf->fd.flags && sf->fd.registered)
		return;
	if (flags)
		evloop_fd_add(&sf->fd, flags);
	else
		evloop_fd_delete(&sf->fd);
}

int fd_write(bufstream *s, const char *buf, int len, bool)
{
	bufstream_fd *sf = fd_stream(s);
	for (;;) {
		// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Descriptors
		// that are not sockets fail with ENOTSOCK and go through write instead.
		ssize_t n = send(sf->fd.fd, buf, size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && errno == ENOTSOCK)
			n = write(sf->fd.fd, buf, size_t(len));
		if (n >= 0)
			return int(n);
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		return -1;
	}
}

void fd_read(bufstream_fd *sf)
{
	bufstream *s = &sf->stream;
	int got = 0;
	while (!s->eof && !s->read_blocked && !s->cancelled) {
		int room;
		// Null means that the read limit is reached or memory ran out; either way the unread data
		// waits in the descriptor.
		char *p = bufstream_alloc_read(s, buffer_size(s), &room);
		if (!p)
			break;
		ssize_t n = read(sf->fd.fd, p, size_t(room));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			// A reset or other failure: nothing more will arrive.
			s->eof = true;
			break;
		}
		if (n == 0) {
			s->eof = true;
			break;
		}
		// Advances the buffer directly instead of calling bufstream_fill_read, so that notify_read
		// runs once with the total after the loop.
		s->r.end += int(n);
		got += int(n);
		// A short read drained the descriptor for now; the level-triggered
		// watch reports anything that arrives later, so no read is spent
		// on EAGAIN.
		if (n < room)
			break;
	}
	if (got && s->notify_read)
		s->notify_read(s, got);
}

void fd_cb(evloop_fd *u, unsigned int events)
{
	bufstream_fd *sf = container_of(u, bufstream_fd, fd);
	bufstream *s = &sf->stream;
	// Remembering the old flags limits the state report to changes made during this event.
	bool was_eof = s->eof, was_err = s->write_error;
	if (events & EVLOOP_WRITE)
		flush(s);
	if (events & EVLOOP_READ)
		fd_read(sf);
	// A callback may have called bufstream_free, and then the watch must not be set up again.
	if (s->cancelled)
		return;
	// eof comes only from read() returning 0, so data the peer sent before
	// closing is never lost while the read limit holds reading back.
	fd_update_watch(sf);
	if (s->eof != was_eof || s->write_error != was_err)
		bufstream_state_change(s);
}

void fd_free(bufstream *s)
{
	// Only the watch is removed; the descriptor is not closed here. It should still be open at
	// this point, because epoll needs it to drop the registration.
	bufstream_fd *sf = fd_stream(s);
	evloop_fd_delete(&sf->fd);
}

void fd_set_read_blocked(bufstream *s)
{
	fd_update_watch(fd_stream(s));
}

bool fd_poll(bufstream *s)
{
	bufstream_fd *sf = fd_stream(s);
	// Acts as if both events had arrived, which lets a caller move data without running the loop.
	fd_cb(&sf->fd, EVLOOP_READ | EVLOOP_WRITE);
	return !s->eof;
}

} // namespace

void bufstream_init(bufstream *s)
{
	drop(s->r);
	drop(s->w);
	s->eof = s->write_error = s->read_blocked = s->eof_write_done = s->cancelled = false;
	// Only an exact zero selects the default here.
	if (!s->r_max_buffers)
		s->r_max_buffers = default_r_max_buffers;
	if (s->buffer_size <= 0)
		s->buffer_size = default_buffer_size;
}

void bufstream_free(bufstream *s)
{
	// Set first, so that nothing called from here on renews the watch.
	s->cancelled = true;
	if (s->free)
		s->free(s);
	drop(s->r);
	drop(s->w);
}

void bufstream_fd_init(bufstream_fd *sf, int fd)
{
	bufstream *s = &sf->stream;
	// bufstream_init frees what the buffers point to, so they are cleared beforehand.
	s->r = bufstream_buf{};
	s->w = bufstream_buf{};
	bufstream_init(s);
	s->write = fd_write;
	s->free = fd_free;
	s->set_read_blocked = fd_set_read_blocked;
	s->poll = fd_poll;
	sf->fd = evloop_fd{};
	sf->fd.fd = fd;
	sf->fd.cb = fd_cb;
	// Starts watching for input at once. This needs evloop_init to have run, since evloop_fd_add
	// refuses to work without an epoll descriptor.
	fd_update_watch(sf);
}

int bufstream_write(bufstream *s, const void *data, int len, bool more)
{
	if (s->write_error)
		return -1;
	if (len <= 0)
		return 0;
	long lim = limit(s, s->w_max_buffers);
	// Takes only what still fits, so the return value can be less than asked: with a limit of 8192
	// and 8000 bytes queued, 500 bytes are cut to 192.
	if (lim && used(s->w) + long(len) > lim)
		len = int(lim - used(s->w) > 0 ? lim - used(s->w) : 0);
	if (len && !reserve(s->w, len, buffer_size(s)))
		return -1;
	if (len) {
		memcpy(s->w.data + s->w.end, data, size_t(len));
		s->w.end += len;
	}
	if (!more)
		flush(s);
	// The write function identifies the descriptor variant. For other streams fd_stream would
	// compute a pointer to a structure that does not exist.
	if (s->write == fd_write)
		fd_update_watch(fd_stream(s));
	if (s->write_error) {
		bufstream_state_change(s);
		return -1;
	}
	return len;
}

int bufstream_vprintf(bufstream *s, const char *format, va_list arg)
{
	va_list copy;
	// The first formatting pass uses up its argument list, and arg is needed again when the text
	// does not fit.
	va_copy(copy, arg);
	char small[256];
	int n = vsnprintf(small, sizeof(small), format, copy);
	va_end(copy);
	if (n < 0)
		return -1;
	// The count leaves out the terminating NUL, so 255 characters still fit and 256 go to the
	// heap.
	if (size_t(n) < sizeof(small))
		return bufstream_write(s, small, n, false);
	char *big = static_cast<char *>(malloc(size_t(n) + 1));
	if (!big)
		return -1;
	vsnprintf(big, size_t(n) + 1, format, arg);
	int ret = bufstream_write(s, big, n, false);
	free(big);
	return ret;
}

int bufstream_printf(bufstream *s, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int ret = bufstream_vprintf(s, format, ap);
	va_end(ap);
	return ret;
}

int bufstream_write_pending(bufstream *s)
{
	bool was_err = s->write_error;
	int n = flush(s);
	if (s->write == fd_write)
		fd_update_watch(fd_stream(s));
	if (s->write_error && !was_err)
		bufstream_state_change(s);
	return n;
}

int bufstream_pending(const bufstream *s)
{
	return used(s->w);
}

char *bufstream_get_read_buf(bufstream *s, int *len)
{
	int n = used(s->r);
	if (len)
		*len = n;
	return n > 0 ? s->r.data + s->r.start : nullptr;
}

void bufstream_consume(bufstream *s, int len)
{
	if (len <= 0)
		return;
	if (len > used(s->r))
		len = used(s->r);
	s->r.start += len;
	// Starting again at the front once everything is read saves a later move.
	if (s->r.start == s->r.end)
		s->r.start = s->r.end = 0;
	if (s->set_read_blocked)
		s->set_read_blocked(s); // may resume reading held back by the limit
}

void bufstream_set_read_blocked(bufstream *s, bool blocked)
{
	s->read_blocked = blocked;
	if (s->set_read_blocked)
		s->set_read_blocked(s);
}

// Returns space at the end of the read buffer and stores its size in len. The size can exceed min,
// or fall below it near the limit: with 30000 of 32768 bytes used, a request for 4096 yields 2768.
// The bytes count as received only after bufstream_fill_read.
char *bufstream_alloc_read(bufstream *s, int min, int *len)
{
	long lim = limit(s, s->r_max_buffers);
	int want = min > 0 ? min : buffer_size(s);
	if (lim) {
		long room = lim - used(s->r);
		if (room <= 0)
			return nullptr;
		if (want > room)
			want = int(room);
	}
	if (!reserve(s->r, want, buffer_size(s)))
		return nullptr;
	int avail = s->r.size - s->r.end;
	// Rounding in reserve can leave more free space than the limit allows, so the reported size is
	// cut as well.
	if (lim && avail > lim - used(s->r))
		avail = int(lim - used(s->r));
	*len = avail;
	return s->r.data + s->r.end;
}

void bufstream_fill_read(bufstream *s, int len)
{
	if (len <= 0)
		return;
	s->r.end += len;
	if (s->notify_read)
		s->notify_read(s, len);
}

void bufstream_state_change(bufstream *s)
{
	if (s->notify_state)
		s->notify_state(s);
}

void bufstream_written(bufstream *s, int len)
{
	if (s->notify_write)
		s->notify_write(s, len);
}
