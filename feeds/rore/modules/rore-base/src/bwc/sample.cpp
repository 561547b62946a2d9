/*
 * Turns kernel text into numbers by cutting it into fields and reading those in place. Connection
 * lines from both the whole-table loop and the piecewise counter go through the same line
 * classifier, so the two ways agree. The piecewise counter keeps the running counts and one
 * unfinished line between calls, so pieces must arrive in order and finish must follow the last
 * one.
 */
#include "sample.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace bwc {

namespace {

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next whitespace-separated field of `s` after `pos`, moving `pos` past it.
std::string_view next_field(std::string_view s, std::size_t &pos)
{
	while (pos < s.size() && is_space(s[pos]))
		pos++;
	std::size_t start = pos;
	while (pos < s.size() && !is_space(s[pos]))
		pos++;
	return s.substr(start, pos - start);
}

// A field the C library's "%d" would take whole: an optional sign, then digits.
bool is_number(std::string_view f)
{
	std::size_t i = 0;
	if (i < f.size() && (f[i] == '+' || f[i] == '-'))
		i++;
	// An empty field or a lone sign holds no digit.
	if (i == f.size())
		return false;
	for (; i < f.size(); i++)
		if (f[i] < '0' || f[i] > '9')
			return false;
	return true;
}

bool contains(std::string_view s, std::string_view what)
{
	return s.find(what) != std::string_view::npos;
}

void count_line(std::string_view line, conn_counts &c)
{
	if (contains(line, "TIME_WAIT"))
		return;
	if (contains(line, "src=127.0.0.1 ") && contains(line, "dst=127.0.0.1 "))
		return;
	if (contains(line, "src=::1 ") && contains(line, "dst=::1 "))
		return;
	std::size_t pos = 0;
	std::string_view first = next_field(line, pos);
	if (first.empty())
		return;
	std::string_view proto = first;
	std::string_view second = next_field(line, pos);
	// In "ipv4 2 tcp 6" the 2 selects the third field, tcp; in "tcp 6 117" the 6 selects 117,
	// which counts as other.
	if (is_number(second)) {
		std::string_view third = next_field(line, pos);
		if (third.empty())
			return;
		proto = third;
	}
	if (proto == "tcp")
		c.tcp++;
	else if (proto == "udp")
		c.udp++;
	else
		c.other++;
}

} // namespace

void conn_counter::feed(std::string_view piece)
{
	while (!piece.empty()) {
		std::size_t nl = piece.find('\n');
		if (nl == std::string_view::npos) {
			partial_.append(piece);
			return;
		}
		if (partial_.empty()) {
			count_line(piece.substr(0, nl), counts_);
		} else {
			// After "ab", the piece "c\nd" completes and counts "abc"; the "d" waits for the next
			// call.
			partial_.append(piece.substr(0, nl));
			count_line(partial_, counts_);
			partial_.clear();
		}
		piece.remove_prefix(nl + 1);
	}
}

conn_counts conn_counter::finish()
{
	if (!partial_.empty())
		count_line(partial_, counts_);
	partial_.clear();
	partial_.shrink_to_fit();
	return std::exchange(counts_, conn_counts{});
}

conn_counts count_connections(std::string_view table)
{
	conn_counts c;
	while (!table.empty()) {
		std::size_t nl = table.find('\n');
		std::string_view line = table.substr(0, nl);
		count_line(line, c);
		if (nl == std::string_view::npos)
			break;
		table.remove_prefix(nl + 1);
	}
	return c;
}

std::optional<std::array<std::uint16_t, 3>> parse_loadavg(std::string_view text)
{
	std::array<std::uint16_t, 3> out{};
	std::size_t pos = 0;
	for (auto &v : out) {
		std::string_view f = next_field(text, pos);
		double d = 0;
		auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
		// The negated test also refuses NaN, for which d >= 0 is false.
		if (ec != std::errc() || end == f.data() || !(d >= 0))
			return std::nullopt;
		// 0.57 * 100 falls just below 57 in binary, so plain truncation would give 56.
		double scaled = std::round(d * 100.0);
		// Held before the cast, since converting a double beyond 16 bits is undefined.
		v = scaled >= 65535.0 ? std::uint16_t{65535} : static_cast<std::uint16_t>(scaled);
	}
	return out;
}

std::uint64_t parse_counter(std::string_view text)
{
	text = text.substr(0, 31);
	std::uint64_t v = 0;
	// A value too large for 64 bits sets ec and gives 0.
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
	return ec == std::errc() ? v : 0;
}

bool valid_device_name(std::string_view name)
{
	return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

} // namespace bwc
