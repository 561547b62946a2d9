// The one bounded reader and writer for wire data. Every parser of packets,
// TLV messages, flash headers and netlink attributes reads through
// byte_reader: a read that does not fit reports failure (std::nullopt) instead
// of reading past the end, and the failure is sticky, so a parser may read a
// whole header and check ok() once. byte_writer refuses to grow past its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

namespace vane {

// A range that owns its bytes and dies at the end of the full expression (a
// temporary vector, array or string). A parser whose result points into its
// input declares a deleted overload taking one,
//     template <vane::temporary_buffer R> relay_reply relay_reply_parse(R &&) = delete;
// so that `auto r = relay_reply_parse(build_packet());`, which would leave r
// pointing into freed memory, does not compile. Spans, string views and
// named buffers are not matched.
template <class R>
concept temporary_buffer = std::ranges::range<R> && !std::ranges::borrowed_range<R>;

class byte_reader {
      public:
	byte_reader() = default;
	explicit byte_reader(std::span<const std::uint8_t> data) : data_(data) {}
	// A reader keeps a view of its data: not over a temporary.
	template <temporary_buffer R>
	explicit byte_reader(R &&) = delete;
	byte_reader(const void *data, std::size_t len) : data_(static_cast<const std::uint8_t *>(data), data ? len : 0)
	{
	}

	std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
	std::size_t offset() const { return pos_; }
	bool empty() const { return remaining() == 0; }
	// false once any read did not fit.
	bool ok() const { return !failed_; }
	// The unread bytes (empty after a failure).
	std::span<const std::uint8_t> rest() const
	{
		return failed_ ? std::span<const std::uint8_t>{} : data_.subspan(pos_);
	}

	std::optional<std::uint8_t> u8()
	{
		auto b = take(1);
		if (!b)
			return std::nullopt;
		return (*b)[0];
	}
	std::optional<std::uint16_t> be16() { return be<std::uint16_t>(); }
	std::optional<std::uint32_t> be32() { return be<std::uint32_t>(); }
	std::optional<std::uint64_t> be64() { return be<std::uint64_t>(); }
	std::optional<std::uint16_t> le16() { return le<std::uint16_t>(); }
	std::optional<std::uint32_t> le32() { return le<std::uint32_t>(); }
	std::optional<std::uint64_t> le64() { return le<std::uint64_t>(); }

	// Looks at the next byte without consuming it (no failure when absent).
	std::optional<std::uint8_t> peek_u8() const
	{
		if (remaining() < 1)
			return std::nullopt;
		return data_[pos_];
	}

	// The next n bytes.
	std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) { return take(n); }
	// A reader over the next n bytes, for a nested structure.
	std::optional<byte_reader> sub(std::size_t n)
	{
		auto b = take(n);
		if (!b)
			return std::nullopt;
		return byte_reader(*b);
	}
	bool skip(std::size_t n) { return take(n).has_value(); }
	// Copies n bytes into out; false (and out untouched) when they are not there.
	bool copy(void *out, std::size_t n)
	{
		auto b = take(n);
		if (!b)
			return false;
		if (n)
			std::memcpy(out, b->data(), n);
		return true;
	}

      private:
	std::optional<std::span<const std::uint8_t>> take(std::size_t n)
	{
		if (failed_ || n > data_.size() - pos_) {
			failed_ = true;
			return std::nullopt;
		}
		auto r = data_.subspan(pos_, n);
		pos_ += n;
		return r;
	}
	template <class T>
	std::optional<T> be()
	{
		auto b = take(sizeof(T));
		if (!b)
			return std::nullopt;
		T v = 0;
		for (auto c : *b)
			v = static_cast<T>((v << 8) | c);
		return v;
	}
	template <class T>
	std::optional<T> le()
	{
		auto b = take(sizeof(T));
		if (!b)
			return std::nullopt;
		T v = 0;
		for (std::size_t i = sizeof(T); i-- > 0;)
			v = static_cast<T>((v << 8) | (*b)[i]);
		return v;
	}

	std::span<const std::uint8_t> data_;
	std::size_t pos_ = 0;
	bool failed_ = false;
};

// Writes into a caller buffer (fixed size) or appends to a vector (up to a
// hard limit). Once a write does not fit, nothing more is written and ok()
// stays false.
class byte_writer {
      public:
	explicit byte_writer(std::span<std::uint8_t> buf) : fixed_(buf), limit_(buf.size()) {}
	// Appends to `vec`, which may grow to at most `limit` bytes in total.
	byte_writer(std::vector<std::uint8_t> &vec, std::size_t limit)
	    : vec_(&vec), limit_(limit), base_(vec.size()), failed_(base_ > limit)
	{
	}

	bool ok() const { return !failed_; }
	// Bytes written so far by this writer.
	std::size_t size() const { return len_; }
	std::size_t room() const { return failed_ ? 0 : limit_ - base_ - len_; }
	// What was written (for the vector form: the bytes appended by this writer).
	std::span<std::uint8_t> written()
	{
		if (vec_)
			return std::span<std::uint8_t>(vec_->data() + base_, len_);
		return fixed_.first(len_);
	}

	bool put_u8(std::uint8_t v) { return put_int(v, 1); }
	bool put_be16(std::uint16_t v) { return put_int(v, 2); }
	bool put_be32(std::uint32_t v) { return put_int(v, 4); }
	bool put_be64(std::uint64_t v) { return put_int(v, 8); }
	bool put_bytes(std::span<const std::uint8_t> b)
	{
		auto p = grab(b.size());
		if (!p)
			return false;
		if (!b.empty())
			std::memcpy(p, b.data(), b.size());
		return true;
	}
	bool put_bytes(const void *data, std::size_t n)
	{
		return put_bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t *>(data), n));
	}
	bool put_zeros(std::size_t n)
	{
		auto p = grab(n);
		if (!p)
			return false;
		if (n)
			std::memset(p, 0, n);
		return true;
	}

	// Reserves n zero bytes to fill in later (a length written once the body is
	// known); returns their offset for put_be16_at/put_be32_at/at().
	std::optional<std::size_t> reserve_at(std::size_t n)
	{
		std::size_t off = len_;
		if (!put_zeros(n))
			return std::nullopt;
		return off;
	}
	bool put_u8_at(std::size_t off, std::uint8_t v) { return put_int_at(off, v, 1); }
	bool put_be16_at(std::size_t off, std::uint16_t v) { return put_int_at(off, v, 2); }
	bool put_be32_at(std::size_t off, std::uint32_t v) { return put_int_at(off, v, 4); }
	// Writable view of already written bytes [off, off+n), empty when out of range.
	std::span<std::uint8_t> at(std::size_t off, std::size_t n)
	{
		if (off > len_ || n > len_ - off)
			return {};
		return written().subspan(off, n);
	}

      private:
	std::uint8_t *grab(std::size_t n)
	{
		if (failed_ || n > limit_ - base_ - len_) {
			failed_ = true;
			return nullptr;
		}
		std::uint8_t *p;
		if (vec_) {
			vec_->resize(base_ + len_ + n);
			p = vec_->data() + base_ + len_;
		} else {
			p = fixed_.data() + len_;
		}
		len_ += n;
		return p;
	}
	bool put_int(std::uint64_t v, std::size_t n)
	{
		auto p = grab(n);
		if (!p)
			return false;
		for (std::size_t i = n; i-- > 0; v >>= 8)
			p[i] = static_cast<std::uint8_t>(v);
		return true;
	}
	bool put_int_at(std::size_t off, std::uint64_t v, std::size_t n)
	{
		auto s = at(off, n);
		if (s.size() != n)
			return false;
		for (std::size_t i = n; i-- > 0; v >>= 8)
			s[i] = static_cast<std::uint8_t>(v);
		return true;
	}

	std::span<std::uint8_t> fixed_;
	std::vector<std::uint8_t> *vec_ = nullptr;
	std::size_t limit_;
	std::size_t base_ = 0;
	bool failed_ = false;
	std::size_t len_ = 0;
};

} // namespace vane
