// Helpers of the librorehttp tests: event transcripts, chunked feeding,
// running the oracle programs, temporary directories.
#pragma once

#include "rorehttp.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rh_test {

// What a parser reported: a readable transcript and the outcome.
struct transcript {
	std::string events; // e.g. "TUPLE NAME(a) VALUE(1)"; pieces of one kind merged
	bool ok = true;     // every parse call returned true
	std::string error;  // text of the last ERROR event
	bool operator==(const transcript &) const = default;
};

// Chunk sizes for feeding a body: the body is cut after each size in turn
// (the last chunk takes the rest).
using cuts = std::vector<std::size_t>;

struct mpart_policy {
	bool collect_headers = true; // answer to PART_INIT
	bool collect_data = true;    // answer to PART_BEGIN
	std::size_t limit = 0;       // 0: the default
};

transcript run_urldec(std::string_view body, bool collect, const cuts &sizes = {}, std::size_t limit = 0,
		      bool end = true);
transcript run_mpart(std::string_view content_type, std::string_view body, const mpart_policy &policy = {},
		     const cuts &sizes = {}, bool end = true);

// Bytes as a C-like escaped text: \r \n \t \\ \" and \xNN for the others.
std::string escape(std::string_view bytes);

// A form part as an application would see it after parsing.
struct form_part {
	std::string name, filename, data;
	bool has_filename = false;
	bool operator==(const form_part &) const = default;
};
// Parses a body into form parts the way the web runtime does (headers and
// text values collected, file data streamed); ok false on a parse error.
std::vector<form_part> form_parts(std::string_view content_type, std::string_view body, const cuts &sizes, bool &ok);

// Runs a shell command, returns its standard output; exit status through
// status when given.
std::string run(const std::string &command, int *status = nullptr);

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, std::string_view data);
std::vector<unsigned char> unhex(std::string_view hex);

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes away.
class temp_dir {
      public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	const std::filesystem::path &path() const { return path_; }

      private:
	std::filesystem::path path_;
};

} // namespace rh_test
