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

#include <cbus/cbus.h>
#include <libvane/reader.h>
#include <libvane/tlv.h>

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

// True when the payload of attr is a sequence of well-formed named fields.
bool check_table(const tlv_attr *attr);

// A descriptor owned by whoever holds it.
class unique_fd {
public:
	unique_fd() = default;
	explicit unique_fd(int fd) : fd_(fd) {}
	unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
	unique_fd &operator=(unique_fd &&o) noexcept;
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd() { reset(); }
	int get() const { return fd_; }
	int release()
	{
		int f = fd_;
		fd_ = -1;
		return f;
	}
	void reset(int fd = -1);
	explicit operator bool() const { return fd_ >= 0; }

private:
	int fd_ = -1;
};

// Reads messages from a non-blocking stream socket one at a time: the
// prefix first, then exactly the rest, so that a descriptor arriving with
// the prefix belongs to this message.
class msg_reader {
public:
	enum result { incomplete, complete, closed, garbage };

	// Reads until a message is complete or the socket would block.
	result read(int sock);
	const cbus_msghdr &header() const { return hdr_; }
	// The root attribute of the complete message (4-byte aligned).
	tlv_attr *root() { return reinterpret_cast<tlv_attr *>(body_.data()); }
	std::size_t root_len() const { return body_.size(); }
	// The descriptor that came with the message (ownership passes).
	unique_fd take_fd() { return std::move(fd_); }
	// Moves the complete message out (for queueing) and starts the next one.
	std::vector<std::uint8_t> take_body();
	// Hands a buffer from take_body back for reuse (when no new message started).
	void recycle(std::vector<std::uint8_t> &&b);
	void reset();

private:
	bool recv_some(int sock, void *buf, std::size_t len, ssize_t &n);

	std::array<std::uint8_t, prefix_len> prefix_{};
	std::size_t got_ = 0;
	std::vector<std::uint8_t> body_;
	std::size_t body_got_ = 0;
	cbus_msghdr hdr_{};
	unique_fd fd_;
};

// Builds one message (header and root attribute) in a vector.
class msg_builder {
public:
	explicit msg_builder(std::vector<std::uint8_t> &out) : out_(out) {}
	void start(int type, std::uint16_t seq, std::uint32_t peer);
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
ssize_t send_some(int sock, std::span<const std::uint8_t> data, int fd);

// Patches the peer id of a built or received message header.
void set_header_peer(std::span<std::uint8_t> msg, std::uint32_t peer);

// Event pattern match: exact, or a prefix ending in '*'.
bool pattern_match(std::string_view pattern, std::string_view name);

} // namespace cbus_wire
