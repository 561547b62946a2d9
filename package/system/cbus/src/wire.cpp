#include "wire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <libvane/tlvmsg.h>

namespace cbus_wire {

unique_fd &unique_fd::operator=(unique_fd &&o) noexcept
{
	if (this != &o)
		reset(o.release());
	return *this;
}

void unique_fd::reset(int fd)
{
	if (fd_ >= 0)
		close(fd_);
	fd_ = fd;
}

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
	if (len < sizeof(tlv_attr) || len > CBUS_MAX_MSGLEN - header_len)
		return false;
	hdr = {*version, *type, *seq, *peer};
	total = header_len + len;
	return true;
}

bool check_table(const tlv_attr *attr)
{
	tlv_attr *pos;
	std::size_t rem;
	tlv_for_each_attr(pos, attr, rem) {
		if (!tlvmsg_check_attr(pos, true))
			return false;
	}
	// Anything the loop could not walk is a truncated or bogus field.
	return rem == 0;
}

namespace {

enum class kind { u32, u8, string, table };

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
	tlv_for_each_attr(pos, root, rem) {
		unsigned id = tlv_id(pos);
		if (id == CBUS_ATTR_UNSPEC || id >= CBUS_ATTR_MAX || tb[id] || !check_attr(pos))
			return false;
		if (from_peer && (id == CBUS_ATTR_USER || id == CBUS_ATTR_GROUP))
			return false;
		tb[id] = pos;
	}
	return rem == 0;
}

bool msg_reader::recv_some(int sock, void *buf, std::size_t len, ssize_t &n)
{
	iovec iov{buf, len};
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
	msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	do
		n = recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return false;
	for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (std::size_t i = 0; i < count; i++) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			// One descriptor per message, and only with its first bytes.
			if (!fd_ && got_ < prefix_len && body_got_ == 0)
				fd_.reset(fd);
			else
				close(fd);
		}
	}
	return true;
}

msg_reader::result msg_reader::read(int sock)
{
	for (;;) {
		ssize_t n;
		if (got_ < prefix_len) {
			if (!recv_some(sock, prefix_.data() + got_, prefix_len - got_, n))
				return errno == EAGAIN || errno == EWOULDBLOCK ? incomplete : closed;
			if (n == 0)
				return closed;
			got_ += static_cast<std::size_t>(n);
			if (got_ < prefix_len)
				continue;
			std::size_t total;
			if (!parse_prefix(prefix_, hdr_, total))
				return garbage;
			body_.resize(total - header_len);
			std::memcpy(body_.data(), prefix_.data() + header_len, sizeof(tlv_attr));
			body_got_ = sizeof(tlv_attr);
		}
		if (body_got_ < body_.size()) {
			if (!recv_some(sock, body_.data() + body_got_, body_.size() - body_got_, n))
				return errno == EAGAIN || errno == EWOULDBLOCK ? incomplete : closed;
			if (n == 0)
				return closed;
			body_got_ += static_cast<std::size_t>(n);
			if (body_got_ < body_.size())
				continue;
		}
		return complete;
	}
}

std::vector<std::uint8_t> msg_reader::take_body()
{
	std::vector<std::uint8_t> b = std::move(body_);
	body_ = {};
	got_ = 0;
	body_got_ = 0;
	fd_.reset();
	return b;
}

void msg_reader::recycle(std::vector<std::uint8_t> &&b)
{
	if (got_ == 0 && body_.capacity() == 0 && b.capacity() <= 65536) {
		body_ = std::move(b);
		body_.clear();
	}
}

void msg_reader::reset()
{
	got_ = 0;
	body_got_ = 0;
	fd_.reset();
	// Keep a small buffer for the next message, but do not hold on to a big one.
	if (body_.capacity() > 65536)
		body_ = {};
	else
		body_.clear();
}

void msg_builder::start(int type, std::uint16_t seq, std::uint32_t peer)
{
	out_.clear();
	vane::byte_writer w(out_, CBUS_MAX_MSGLEN);
	w.put_u8(0);
	w.put_u8(static_cast<std::uint8_t>(type));
	w.put_be16(seq);
	w.put_be32(peer);
	w.put_be32(0); // root header, patched by finish()
	base_ = header_len;
	ok_ = w.ok();
}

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

void set_header_peer(std::span<std::uint8_t> msg, std::uint32_t peer)
{
	vane::byte_writer w(msg.subspan(4, 4));
	w.put_be32(peer);
}

bool pattern_match(std::string_view pattern, std::string_view name)
{
	if (!pattern.empty() && pattern.back() == '*') {
		pattern.remove_suffix(1);
		return name.substr(0, pattern.size()) == pattern;
	}
	return pattern == name;
}

} // namespace cbus_wire
