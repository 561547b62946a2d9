// Framing shared by the daemon and the client library: reading whole
// messages off a socket (with the descriptor that travels with one),
// checking them, and building them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <sys/uio.h>

#include <cbus/cbus.h>
#include <libvane/reader.h>
#include <libvane/tlv.h>
#include <libvane/unique_fd.h>

namespace cbus_wire {

constexpr std::size_t header_len = 8;
// Header plus the root attribute's own header: what is read first.
constexpr std::size_t prefix_len = header_len + sizeof(tlv_attr);

using attr_table = std::array<tlv_attr *, CBUS_ATTR_MAX>;

// Checks the first prefix_len bytes of a message; total is the whole length.
bool parse_prefix(std::span<const std::uint8_t> prefix, cbus_msghdr &hdr, std::size_t &total);

// Checks every attribute of a complete root attribute and sorts them into tb
// by id. false for anything malformed: unknown or repeated ids, wrong sizes,
// unterminated strings, tables that are not well-formed tlvmsg fields, and
// (from_peer) the USER/GROUP attributes only the daemon may set.
bool parse_attrs(tlv_attr *root, attr_table &tb, bool from_peer);

// True when the payload of attr is a sequence of well-formed fields (an
// empty name is as valid as the JSON key "").
bool check_table(const tlv_attr *attr);

using vane::unique_fd;

// Reads messages from a non-blocking stream socket through one buffer.
//
// Descriptors: every message is written with its own sendmsg, and a
// descriptor rides on the first bytes of its message. The kernel ends a read
// right after the bytes that carried descriptors, so the descriptors of one
// read belong to the last message that starts inside the bytes of that read.
class msg_reader {
      public:
	enum result { incomplete, complete, closed, garbage };

	// Returns complete when a whole message is available (reading only when
	// the buffer holds none); incomplete when the socket has no more for now.
	// With block, on a socket in blocking mode, the first read waits for data
	// (at most the socket's SO_RCVTIMEO): one system call instead of a poll
	// and a read.
	result read(int sock, bool block = false);
	const cbus_msghdr &header() const { return hdr_; }
	// The root attribute of the complete message, valid until consume(),
	// take_body() or the next read().
	tlv_attr *root() { return reinterpret_cast<tlv_attr *>(buf_.data() + start_ + header_len); }
	// The descriptor that came with the message (ownership passes).
	unique_fd take_fd() { return std::move(fd_); }
	// Copies the complete message's root attribute out and consumes it;
	// `into` is reused when given.
	std::vector<std::uint8_t> take_body(std::vector<std::uint8_t> &&into = {});
	// Drops the complete message.
	void consume();
	// True when the buffer holds at least one more whole message after the
	// current one (so that read() returns it without touching the socket).
	bool has_buffered() const;
	// Bytes of memory the reader holds now. The buffer grows with what has
	// arrived (doubling, at most to the announced length), so announcing a
	// big message costs nothing until its bytes come.
	std::size_t held() const { return buf_.capacity(); }

      private:
	bool fill(int sock, result &r, bool block);

	struct pending_fd {
		std::size_t read_end; // buffer offset where the read that brought it ended
		unique_fd fd;
	};
	std::vector<std::uint8_t> buf_;
	std::size_t start_ = 0;   // first unconsumed byte
	std::size_t end_ = 0;     // end of received data
	std::size_t msg_len_ = 0; // length of the complete message at start_, 0 if none
	std::vector<pending_fd> fds_;
	// The last read emptied the socket: the next read() only looks at the
	// buffer, leaving the wait for more to the caller's poll.
	bool drained_ = false;
	cbus_msghdr hdr_{};
	unique_fd fd_;
};

// Builds one message (header and root attribute) in a vector.
class msg_builder {
      public:
	explicit msg_builder(std::vector<std::uint8_t> &out) : out_(out) {}
	// expect: about how many bytes of attributes will follow.
	void start(int type, std::uint16_t seq, std::uint32_t peer, std::size_t expect = 32);
	void put_u32(int id, std::uint32_t v);
	void put_u8(int id, std::uint8_t v);
	void put_string(int id, std::string_view s);
	// An attribute with the given payload bytes.
	void put_payload(int id, const void *data, std::size_t len);
	// A table attribute holding the fields of msg (a root or table attribute
	// whose payload is fields); an empty table for nullptr.
	void put_table(int id, const tlv_attr *msg);
	// A complete attribute copied as it is.
	void put_attr(const tlv_attr *attr);
	// Patches the root length; false when the message exceeds CBUS_MAX_MSGLEN.
	bool finish();

      private:
	std::vector<std::uint8_t> &out_;
	std::size_t base_ = 0;
	bool ok_ = true;
};

// Writes (part of) a message with one sendmsg, passing fd (if >= 0) along.
// Returns the bytes written, or -1 with errno (EAGAIN when it would block).
// A message carrying a descriptor must be alone in its sendmsg (see
// msg_reader); messages without one may share a call (send_vec).
ssize_t send_some(int sock, std::span<const std::uint8_t> data, int fd);
ssize_t send_vec(int sock, const iovec *iov, int count);

// Patches the peer id of a built or received message header.
void set_header_peer(std::span<std::uint8_t> msg, std::uint32_t peer);

// Event pattern match: exact, or a prefix ending in '*'.
bool pattern_match(std::string_view pattern, std::string_view name);

} // namespace cbus_wire
