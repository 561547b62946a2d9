// Ring files of the bandwidth sampler: one minute of fixed-size records,
// oldest first, the newest always in the last slot.
//
// A record starts with its time (seconds since 1970, 32-bit, native byte
// order); a time of 0 marks an empty slot. Nothing here logs: callers get
// the failing errno and decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

namespace bwc {

inline constexpr std::size_t ring_length = 60;

// What ring_store did with a record.
enum class store_result {
	stored,    // appended as the newest record
	dropped,   // not later than the newest record (within one ring's span)
	restarted, // the clock went back by more than a ring's span: the ring
		   // was cleared and holds only this record
	reset,     // the file had the wrong size: it was rewritten empty, then
		   // the record stored
	failed,    // the file cannot be created, opened or mapped; errno set
};

// Stores `record` (its first 4 bytes the time) into the ring file at `path`,
// creating the file (60 empty records, mode 0600) and its parent directories
// (mode 0700) when missing. A record is appended only when its time is later
// than the newest stored one; a time more than 60 seconds before the newest
// one restarts the ring from it, so that a clock stepped back does not
// freeze the ring for the length of the step.
store_result ring_store(const std::string &path, std::span<const std::uint8_t> record);

// The same, keeping the file mapped between stores: each store checks that
// the same file is still there at its size (else it is opened again as
// ring_store would), so a kept ring costs one lstat and the shift.
class ring_file {
      public:
	explicit ring_file(std::string path);
	ring_file(const ring_file &) = delete;
	ring_file &operator=(const ring_file &) = delete;
	~ring_file();
	store_result store(std::span<const std::uint8_t> record);
	const std::string &path() const { return path_; }

      private:
	bool still_valid(std::size_t full) const;
	void unmap();
	std::string path_;
	std::uint8_t *map_ = nullptr;
	std::size_t size_ = 0;
	ino_t ino_ = 0;
	dev_t dev_ = 0;
};

// Calls `line(record, last)` for every non-empty slot of the ring file at
// `path`, oldest first; `last` is true for the file's final slot. A file
// shorter than a full ring shows only its whole records (its final whole
// record counting as the last slot); one longer shows its first 60. Returns
// false with errno set when the file cannot be opened or mapped.
template <class F>
bool ring_read(const std::string &path, std::size_t record_size, F &&line);

// The mapping-based reader behind ring_read: the ring's bytes, or an empty
// view when there is none (errno set). Valid while the ring_view lives.
class ring_view {
      public:
	ring_view(const std::string &path, std::size_t record_size);
	ring_view(const ring_view &) = delete;
	ring_view &operator=(const ring_view &) = delete;
	~ring_view();
	bool ok() const { return ok_; }
	std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t *>(map_), size_}; }

      private:
	void *map_ = nullptr;
	std::size_t size_ = 0;
	bool ok_ = false;
};

// The time field of a record.
std::uint32_t record_time(std::span<const std::uint8_t> record);

template <class F>
bool ring_read(const std::string &path, std::size_t record_size, F &&line)
{
	ring_view v(path, record_size);
	if (!v.ok())
		return false;
	auto b = v.bytes();
	std::size_t n = b.size() / record_size;
	for (std::size_t i = 0; i < n; i++) {
		auto rec = b.subspan(i * record_size, record_size);
		if (record_time(rec) != 0)
			line(rec, i + 1 == n);
	}
	return true;
}

} // namespace bwc
