// A buffered, non-blocking byte stream on the event loop. The generic part
// keeps one read and one write buffer; a variant (the descriptor stream here,
// the TLS stream elsewhere) moves bytes between those buffers and its
// transport through the operation fields.
#pragma once

#include <cstdarg>
#include <libvane/evloop.h>

struct bufstream;

struct bufstream_buf {
	char *data;
	int start; // first unread byte
	int end;   // one past the last byte
	int size;  // allocated bytes
};

struct bufstream {
	struct bufstream_buf r, w;

	// Callbacks for the user of the stream (any may be nullptr). notify_state
	// comes last in its event, so the user may free the stream there;
	// notify_read may call bufstream_free but must keep the memory alive.
	void (*notify_read)(struct bufstream *s, int bytes_new); // data arrived
	void (*notify_write)(struct bufstream *s, int bytes);    // bytes left the buffer
	void (*notify_state)(struct bufstream *s);               // eof or write_error changed

	// Operations of the variant.
	int (*write)(struct bufstream *s, const char *buf, int len,
		     bool more); // bytes taken, 0 = would block, -1 = error
	void (*free)(struct bufstream *s);
	void (*set_read_blocked)(struct bufstream *s);
	bool (*poll)(struct bufstream *s);

	bool eof;         // the peer closed its side: no more data will arrive
	bool write_error; // the transport failed; queued data is dropped
	bool read_blocked;
	bool eof_write_done; // the variant shut down its writing side
	bool cancelled;

	// Limits, in units of buffer_size bytes; 0 = no limit. Reading stops while
	// the read buffer holds r_max_buffers * buffer_size unread bytes (default
	// 8 * 4096: a reader that waits for a whole larger message before
	// consuming must raise it); writes beyond w_max_buffers * buffer_size are
	// refused (default: no limit).
	int r_max_buffers;
	int w_max_buffers;
	int buffer_size; // default 4096
	void *priv;      // for the user
};

struct bufstream_fd {
	struct bufstream stream;
	struct evloop_fd fd;
};

// Resets the generic part (buffers emptied and freed; unset limits get their
// defaults) keeping the callbacks already set. Zero the struct before first use.
void bufstream_init(struct bufstream *s);
// Drops the buffers and calls the variant's free (removing it from the loop).
// The descriptor is the caller's to close.
void bufstream_free(struct bufstream *s);

// Wraps a connected descriptor; set the notify callbacks before or after.
// The descriptor is made non-blocking and watched for reading.
void bufstream_fd_init(struct bufstream_fd *sf, int fd);

// Queues `len` bytes and, unless `more` says further data follows, tries to
// send now. Returns the number of bytes accepted (fewer than len once the
// write limit is reached), or -1 after a write error.
int bufstream_write(struct bufstream *s, const void *data, int len, bool more);
int bufstream_printf(struct bufstream *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
int bufstream_vprintf(struct bufstream *s, const char *format, va_list arg) __attribute__((format(printf, 2, 0)));
// Sends queued data now, as far as the transport takes it; returns bytes sent.
int bufstream_write_pending(struct bufstream *s);
// Bytes still queued for writing.
int bufstream_pending(const struct bufstream *s);

// The contiguous unread data and its length; nullptr and 0 when empty.
char *bufstream_get_read_buf(struct bufstream *s, int *len);
// Discards up to `len` unread bytes (may resume reading stopped by the limit).
void bufstream_consume(struct bufstream *s, int len);
// Stops (true) or resumes (false) reading from the transport.
void bufstream_set_read_blocked(struct bufstream *s, bool blocked);

// For variants: room for at least `min` (>0) new bytes at the end of the read
// buffer, honouring the read limit. Returns the area and sets *len to its size,
// or nullptr when the limit is reached or memory is short.
char *bufstream_alloc_read(struct bufstream *s, int min, int *len);
// For variants: `len` bytes were stored in the area; calls notify_read.
void bufstream_fill_read(struct bufstream *s, int len);
// For variants: eof or write_error changed; calls notify_state.
void bufstream_state_change(struct bufstream *s);
// For variants: `len` queued bytes were sent; calls notify_write.
void bufstream_written(struct bufstream *s, int len);
