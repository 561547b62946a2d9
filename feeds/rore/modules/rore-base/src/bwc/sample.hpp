// The sampler's readings from kernel texts: the connection table, the load
// average and the device counters. Pure functions over the texts read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bwc {

struct conn_counts {
	std::uint32_t udp = 0, tcp = 0, other = 0;
};

// Counts the entries of a connection table (/proc/net/nf_conntrack or
// ip_conntrack layout), one per line however long the line: lines holding
// "TIME_WAIT" and those between two loopback addresses are skipped. The
// protocol is the third field when the second is a number, else the first.
conn_counts count_connections(std::string_view table);

// The same count over a table read in pieces of any size: a line split
// between pieces is counted once, whole.
class conn_counter {
      public:
	void feed(std::string_view piece);
	// The counts, the last line counted even without a line end; the
	// counter starts again afterwards.
	conn_counts finish();

      private:
	conn_counts counts_;
	std::string partial_;
};

// The three load averages of a /proc/loadavg text, each × 100 rounded to the
// nearest integer and held at 65535; nullopt when the text has fewer than
// three numbers.
std::optional<std::array<std::uint16_t, 3>> parse_loadavg(std::string_view text);

// A statistics counter file's decimal value (leading digits of its first 31
// characters); 0 when it holds none.
std::uint64_t parse_counter(std::string_view text);

// Whether a device name may name a ring file: not empty, no "/", not "." or
// "..".
bool valid_device_name(std::string_view name);

} // namespace bwc
