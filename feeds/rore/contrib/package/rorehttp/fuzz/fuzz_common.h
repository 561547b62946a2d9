// Shared by the two fuzzers: a transcript of events that is the same
// however the input is cut into chunks (consecutive pieces merged), and a
// chunking drawn from the input itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rh_fuzz {

struct transcript {
	std::vector<std::pair<int, std::string>> events;
	std::string error;
	bool ok = true;

	void add(int event, const char *data, std::size_t length, bool piece, int error_event)
	{
		std::string d(data ? data : "", data ? length : 0);
		if (event == error_event) {
			error = d;
			events.emplace_back(event, "");
			return;
		}
		if (piece && !events.empty() && events.back().first == event) {
			events.back().second += d;
			return;
		}
		events.emplace_back(event, data ? "=" + d : "");
	}
};

// Chunk sizes from a seed: mostly small, sometimes empty or large.
inline std::vector<std::size_t> chunking(std::uint32_t seed, std::size_t total)
{
	std::vector<std::size_t> sizes;
	std::uint32_t x = seed * 2654435761u + 1;
	for (std::size_t sum = 0; sum < total;) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		std::size_t n = (x >> 8) % 8 == 0 ? (x >> 12) % 300 : (x >> 12) % 9;
		sizes.push_back(n);
		sum += n;
	}
	return sizes;
}

// Feeds data in the given chunks, each in its own exactly sized buffer.
template <typename Parse>
bool feed(const std::uint8_t *data, std::size_t size, const std::vector<std::size_t> &sizes, Parse parse)
{
	std::size_t at = 0;
	for (std::size_t n : sizes) {
		n = n < size - at ? n : size - at;
		std::vector<char> chunk(data + at, data + at + n);
		if (!parse(chunk.empty() ? "" : chunk.data(), n))
			return false;
		at += n;
	}
	if (at < size) {
		std::vector<char> chunk(data + at, data + size);
		if (!parse(chunk.data(), chunk.size()))
			return false;
	}
	return parse(nullptr, 0);
}

inline void check(bool condition)
{
	if (!condition)
		__builtin_trap();
}

} // namespace rh_fuzz
