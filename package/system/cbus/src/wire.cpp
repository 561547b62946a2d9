/*
 * Turns the byte stream of a socket into whole, checked messages and builds messages for sending.
 * On the way in, fill() appends received bytes and descriptors to one buffer, read() uses
 * parse_prefix() to see whether a whole message has arrived, and parse_attrs() sorts its
 * attributes into a table by id. On the way out, msg_builder appends between start() and finish(),
 * and send_some() or send_vec() writes the bytes. The builder keeps a failure in ok_, so checking
 * finish() is enough.
 */
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <libvane/tlvmsg.h>

namespace cbus_wire {

// The outputs are written only on success. The root length counts its own 4-byte header, so a
// message without attributes has len 4 and total 12.
bool parse_prefix(std::span<const std::uint8_t> prefix, cbus_msghdr &hdr, std::size_t &total)
{
	vane::byte_reader r(prefix);
	auto version = r.u8();
	auto type = r.u8();
	auto seq = r.be16();
	auto peer = r.be32();
	auto attr = r.be32();
	if (!r.ok() || *version != 0 || *type > CBUS_MSG_LAST)
		return false;
	// The root is a plain attribute with id 0.
	if (*attr & (TLV_ATTR_EXTENDED | TLV_ATTR_ID_MASK))
		return false;
	std::size_t len = *attr & TLV_ATTR_LEN_MASK;
	// Whole attributes are padded to 4 bytes, which keeps every message in
	// a buffer aligned.
	if (len < sizeof(tlv_attr) || len > CBUS_MAX_MSGLEN - header_len || len % TLV_ATTR_ALIGN)
		return false;
	hdr = {*version, *type, *seq, *peer};
	total = header_len + len;
	return true;
}

bool check_table(const tlv_attr *attr)
{
	tlv_attr *pos;
	std::size_t rem;
	tlv_for_each_attr(pos, attr, rem)
	{
		if (!tlvmsg_check_attr(pos, false))
			return false;
	}
	// Anything the loop could not walk is a truncated or bogus field.
	return rem == 0;
}

namespace {

enum class kind { u32, u8, string, table };

// Ids not listed count as strings, so a new numeric or table attribute must be added here or its
// payload is checked as text.
constexpr kind attr_kind(int id)
{
	switch (id) {
	case CBUS_ATTR_STATUS:
	case CBUS_ATTR_OBJID:
	case CBUS_ATTR_OBJTYPE:
	case CBUS_ATTR_TARGET:
	case CBUS_ATTR_SUBSCRIBERS:
		return kind::u32;
	case CBUS_ATTR_ACTIVE:
	case CBUS_ATTR_NO_REPLY:
		return kind::u8;
	case CBUS_ATTR_SIGNATURE:
	case CBUS_ATTR_DATA:
		return kind::table;
	default:
		return kind::string;
	}
}

bool check_attr(const tlv_attr *a)
{
	if (tlv_is_extended(a))
		return false;
	unsigned len = tlv_len(a);
	switch (attr_kind(static_cast<int>(tlv_id(a)))) {
	case kind::u32:
		return len == 4;
	case kind::u8:
		return len == 1;
	case kind::string:
		// The first zero byte must be the last byte of the payload: 'a', 'b', 0 passes, while a
		// missing terminator or a zero in the middle fails.
		return tlv_check_type(tlv_data(a), len, TLV_ATTR_STRING) &&
		       std::memchr(tlv_data(a), 0, len) == static_cast<const char *>(tlv_data(a)) + len - 1;
	case kind::table:
		return check_table(a);
	}
	return false;
}

} // namespace

bool parse_attrs(tlv_attr *root, attr_table &tb, bool from_peer)
{
	tb.fill(nullptr);
	tlv_attr *pos;
	std::size_t rem;
	tlv_for_each_attr(pos, root, rem)
	{
		unsigned id = tlv_id(pos);
		if (id == CBUS_ATTR_UNSPEC || id >= CBUS_ATTR_MAX || tb[id] || !check_attr(pos))
			return false;
		if (from_peer && (id == CBUS_ATTR_USER || id == CBUS_ATTR_GROUP))
			return false;
		tb[id] = pos;
	}
	return rem == 0;
}

namespace {
// Bytes asked for per read while no bigger message is pending; also what an
// idle peer's buffer shrinks back to.
constexpr std::size_t read_chunk = 4096;
} // namespace

// Does one recvmsg into the free end of the buffer. On false, r tells whether the socket is merely
// empty or the stream is over.
bool msg_reader::fill(int sock, result &r, bool block)
{
	// Make room: move what is left to the front, then grow for the message
	// whose prefix is already here.
	if (start_ > 0) {
		std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
		// These are buffer offsets and must shift with the bytes. read() erased the entries that
		// ended inside earlier messages, so none lies below start_.
		for (auto &f : fds_)
			f.read_end -= start_;
		end_ -= start_;
		start_ = 0;
	}
	std::size_t want = read_chunk;
	cbus_msghdr h;
	std::size_t total;
	// With 4096 bytes held of a 100000-byte message, want becomes 8192 and keeps doubling as the
	// buffer fills, until total caps it at 100000.
	if (end_ >= prefix_len && parse_prefix(std::span(buf_.data(), prefix_len), h, total))
		want = std::max(want, std::min(total, std::max(buf_.size(), end_ * 2)));
	if (buf_.size() < want) {
		// Grow to exactly what is wanted: the memory held follows the bytes
		// received, not what a peer announces.
		std::vector<std::uint8_t> bigger;
		bigger.reserve(want);
		bigger.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
		bigger.resize(want);
		buf_.swap(bigger);
	} else if (buf_.size() > want && end_ <= want) {
		buf_.resize(want);
		buf_.shrink_to_fit();
	}

	iovec iov{buf_.data() + end_, buf_.size() - end_};
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	ssize_t n;
	do
		n = recvmsg(sock, &mh, (block ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC);
	while (n < 0 && errno == EINTR);
	if (n < 0) {
		r = errno == EAGAIN || errno == EWOULDBLOCK ? incomplete : closed;
		return false;
	}
	if (n == 0) {
		r = closed;
		return false;
	}
	std::size_t read_end = end_ + static_cast<std::size_t>(n);
	for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (std::size_t i = 0; i < count; i++) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			fds_.push_back({read_end, unique_fd(fd)});
		}
	}
	end_ = read_end;
	drained_ = iov.iov_len > static_cast<std::size_t>(n);
	return true;
}

// Drops the message returned by the previous call, then alternates between looking in the buffer
// and calling fill() until a message is whole, the input is invalid or the socket has no more.
msg_reader::result msg_reader::read(int sock, bool block)
{
	if (msg_len_)
		consume();
	for (;;) {
		std::size_t have = end_ - start_;
		if (have >= prefix_len) {
			std::size_t total;
			if (!parse_prefix(std::span(buf_.data() + start_, prefix_len), hdr_, total))
				return garbage;
			if (have >= total) {
				msg_len_ = total;
				// The descriptor of the last read that ended inside this message,
				// when no later message starts before that read's end.
				for (auto &f : fds_) {
					if (f.read_end > start_ && f.read_end <= start_ + total && f.fd) {
						if (fd_)
							return garbage; // one descriptor per message
						fd_ = std::move(f.fd);
					}
				}
				// Descriptors up to the end of this message are settled, and erasing an entry
				// closes one that was not moved out. Later entries belong to following messages.
				std::erase_if(fds_, [&](const pending_fd &f) { return f.read_end <= start_ + total; });
				return complete;
			}
		}
		// A read that did not fill the buffer emptied the socket: wait for the
		// loop to report more instead of asking again.
		if (drained_ && !block) {
			drained_ = false;
			return incomplete;
		}
		result r;
		bool wait = block;
		// Only the first read waits; the rest take what is there.
		block = false;
		drained_ = false;
		if (!fill(sock, r, wait))
			return r;
	}
}

// Closes the descriptor unless take_fd() moved it out before. Leftover bytes stay in place until
// fill() moves them; an empty buffer restarts at 0 and gives back memory above read_chunk.
void msg_reader::consume()
{
	start_ += msg_len_;
	msg_len_ = 0;
	fd_.reset();
	if (start_ == end_) {
		start_ = end_ = 0;
		if (buf_.size() > read_chunk) {
			buf_.resize(read_chunk);
			buf_.shrink_to_fit();
		}
	}
}

bool msg_reader::has_buffered() const
{
	std::size_t at = start_ + msg_len_;
	cbus_msghdr h;
	std::size_t total;
	return end_ - at >= prefix_len && parse_prefix(std::span(buf_.data() + at, prefix_len), h, total) &&
	       end_ - at >= total;
}

// Needs a complete message, since with msg_len_ at 0 the length would wrap. Call take_fd() first,
// because consume() drops the descriptor.
std::vector<std::uint8_t> msg_reader::take_body(std::vector<std::uint8_t> &&into)
{
	std::vector<std::uint8_t> b = std::move(into);
	const std::uint8_t *p = buf_.data() + start_ + header_len;
	b.assign(p, p + (msg_len_ - header_len));
	consume();
	return b;
}

void msg_builder::start(int type, std::uint16_t seq, std::uint32_t peer, std::size_t expect)
{
	out_.clear();
	// One allocation instead of a chain of them as the message grows.
	out_.reserve(prefix_len + expect);
	vane::byte_writer w(out_, CBUS_MAX_MSGLEN);
	w.put_u8(0);
	w.put_u8(static_cast<std::uint8_t>(type));
	w.put_be16(seq);
	w.put_be32(peer);
	w.put_be32(0); // root header, patched by finish()
	base_ = header_len;
	ok_ = w.ok();
}

// The length in the header excludes padding: a 1-byte payload gives raw 5 and 3 zero bytes, 8 in
// all. A raw beyond TLV_ATTR_LEN_MASK would spill into the id bits, so it fails the builder.
void msg_builder::put_payload(int id, const void *data, std::size_t len)
{
	if (!ok_)
		return;
	vane::byte_writer w(out_, CBUS_MAX_MSGLEN);
	std::size_t raw = sizeof(tlv_attr) + len;
	if (raw > TLV_ATTR_LEN_MASK) {
		ok_ = false;
		return;
	}
	w.put_be32((static_cast<std::uint32_t>(id) << TLV_ATTR_ID_SHIFT) | static_cast<std::uint32_t>(raw));
	w.put_bytes(data, len);
	w.put_zeros((TLV_ATTR_ALIGN - raw % TLV_ATTR_ALIGN) % TLV_ATTR_ALIGN);
	ok_ = w.ok();
}

void msg_builder::put_u32(int id, std::uint32_t v)
{
	std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
			     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
	put_payload(id, b, sizeof(b));
}

void msg_builder::put_u8(int id, std::uint8_t v)
{
	put_payload(id, &v, 1);
}

void msg_builder::put_string(int id, std::string_view s)
{
	if (!ok_)
		return;
	// The payload is the text and its terminator.
	std::size_t raw = sizeof(tlv_attr) + s.size() + 1;
	vane::byte_writer w(out_, CBUS_MAX_MSGLEN);
	if (raw > TLV_ATTR_LEN_MASK) {
		ok_ = false;
		return;
	}
	w.put_be32((static_cast<std::uint32_t>(id) << TLV_ATTR_ID_SHIFT) | static_cast<std::uint32_t>(raw));
	w.put_bytes(s.data(), s.size());
	// One terminator plus the padding: "x" has raw 6, so 3 zeros follow the text and the attribute
	// takes 8 bytes.
	w.put_zeros(1 + (TLV_ATTR_ALIGN - raw % TLV_ATTR_ALIGN) % TLV_ATTR_ALIGN);
	ok_ = w.ok();
}

void msg_builder::put_table(int id, const tlv_attr *msg)
{
	if (msg)
		put_payload(id, tlv_data(msg), tlv_len(msg));
	else
		put_payload(id, nullptr, 0);
}

void msg_builder::put_attr(const tlv_attr *attr)
{
	if (!ok_)
		return;
	vane::byte_writer w(out_, CBUS_MAX_MSGLEN);
	w.put_bytes(attr, tlv_raw_len(attr));
	w.put_zeros(tlv_pad_len(attr) - tlv_raw_len(attr));
	ok_ = w.ok();
}

bool msg_builder::finish()
{
	if (!ok_ || out_.size() > CBUS_MAX_MSGLEN)
		return false;
	std::uint32_t len = static_cast<std::uint32_t>(out_.size() - header_len);
	vane::byte_writer w(std::span<std::uint8_t>(out_.data() + header_len, 4));
	w.put_be32(len);
	return true;
}

// After a short write the caller sends the rest, passing fd only with the first piece so that it
// does not travel twice. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal.
ssize_t send_some(int sock, std::span<const std::uint8_t> data, int fd)
{
	iovec iov{const_cast<std::uint8_t *>(data.data()), data.size()};
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	if (fd >= 0) {
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
	}
	ssize_t n;
	do
		n = sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	return n;
}

ssize_t send_vec(int sock, const iovec *iov, int count)
{
	msghdr mh{};
	mh.msg_iov = const_cast<iovec *>(iov);
	mh.msg_iovlen = static_cast<std::size_t>(count);
	ssize_t n;
	do
		n = sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	return n;
}

// The peer id is at bytes 4 to 7, after version, type and the 2-byte seq, so msg must hold at
// least 8 bytes.
void set_header_peer(std::span<std::uint8_t> msg, std::uint32_t peer)
{
	vane::byte_writer w(msg.subspan(4, 4));
	w.put_be32(peer);
}

// "demo.*" matches "demo.one" but not "demonstration", and "*" matches every name. A name shorter
// than the prefix fails, because substr() stops at its end.
bool pattern_match(std::string_view pattern, std::string_view name)
{
	if (!pattern.empty() && pattern.back() == '*') {
		pattern.remove_suffix(1);
		return name.substr(0, pattern.size()) == pattern;
	}
	return pattern == name;
}

} // namespace cbus_wire
