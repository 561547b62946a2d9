// Test helpers: byte vectors from hex text and views of built messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <libvane/tlv.h>

namespace vane_test {

// "85 00 00 0c 'a'" style: hex bytes, or a quoted run of characters.
inline std::vector<uint8_t> hex(const std::string &text)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i < text.size();) {
		char c = text[i];
		if (c == ' ' || c == '\n' || c == '|') {
			i++;
		} else if (c == '\'') {
			size_t end = text.find('\'', i + 1);
			for (size_t j = i + 1; j < end; j++)
				out.push_back(uint8_t(text[j]));
			i = end + 1;
		} else {
			out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
			i += 2;
		}
	}
	return out;
}

inline std::vector<uint8_t> message(const tlv_buf &b)
{
	auto *p = static_cast<const uint8_t *>(b.buf);
	return std::vector<uint8_t>(p, p + tlv_buf_len(&b));
}

// Owns a heap tlv_buf for one test.
struct buf_guard {
	tlv_buf b{};
	explicit buf_guard(int id = 0) { tlv_buf_init(&b, id); }
	~buf_guard() { tlv_buf_free(&b); }
	buf_guard(const buf_guard &) = delete;
	buf_guard &operator=(const buf_guard &) = delete;
	tlv_attr *root() const { return tlv_buf_root(&b); }
};

} // namespace vane_test
