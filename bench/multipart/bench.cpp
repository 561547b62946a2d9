// Multipart parsing throughput and memory: reads a body file in fixed-size
// chunks and feeds them to the parser as the web runtime would (headers and
// text fields collected, file data streamed to a consumer that only sums it).
//   rorehttp_bench BODY CONTENT-TYPE [CHUNK]
// Prints the bytes parsed, the time spent inside the parser, the throughput
// and the process's Pss_Anon at the end.
#include "rorehttp.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct totals {
	unsigned long long data_bytes = 0;
	unsigned long long checksum = 0;
	unsigned parts = 0;
};

bool on_event(lh_mpart *, int event, const char *data, std::size_t length, void *context)
{
	auto *t = static_cast<totals *>(context);
	switch (event) {
	case LH_MPART_PART_INIT:
		t->parts++;
		return true;
	case LH_MPART_PART_BEGIN:
		return false;
	case LH_MPART_PART_DATA:
		t->data_bytes += length;
		for (std::size_t i = 0; i < length; i += 64)
			t->checksum += static_cast<unsigned char>(data[i]);
		return false;
	default:
		return false;
	}
}

long pss_anon_kib()
{
	std::ifstream in("/proc/self/smaps_rollup");
	for (std::string line; std::getline(in, line);)
		if (line.rfind("Pss_Anon:", 0) == 0)
			return std::strtol(line.c_str() + 9, nullptr, 10);
	return -1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: %s BODY CONTENT-TYPE [CHUNK]\n", argv[0]);
		return 2;
	}
	std::size_t chunk = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4096;
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		std::perror(argv[1]);
		return 1;
	}
	lh_mpart *p = lh_mpart_new(nullptr);
	if (!p || !lh_mpart_parse_boundary(p, argv[2], nullptr)) {
		std::fprintf(stderr, "bad content type\n");
		return 1;
	}
	totals t;
	lh_mpart_set_callback(p, on_event, &t);
	lh_mpart_set_size_limit(p, 102400);
	std::vector<char> buf(chunk);
	std::chrono::nanoseconds parsing{0};
	auto wall_start = std::chrono::steady_clock::now();
	unsigned long long total = 0;
	bool ok = true;
	for (;;) {
		ssize_t n = read(fd, buf.data(), buf.size());
		if (n < 0) {
			std::perror("read");
			return 1;
		}
		auto start = std::chrono::steady_clock::now();
		ok = n == 0 ? lh_mpart_parse(p, nullptr, 0)
			    : lh_mpart_parse(p, buf.data(), static_cast<std::size_t>(n));
		parsing += std::chrono::steady_clock::now() - start;
		if (!ok || n == 0)
			break;
		total += static_cast<unsigned long long>(n);
	}
	close(fd);
	lh_mpart_free(p);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
	double seconds = std::chrono::duration<double>(parsing).count();
	std::printf("rorehttp: %s, %llu bytes, %u parts, %llu data bytes, %.4f s in the parser, %.1f MiB/s, "
		    "%.4f s with the reads, Pss_Anon %ld KiB (checksum %llu)\n",
		    ok ? "ok" : "FAILED", total, t.parts, t.data_bytes, seconds,
		    static_cast<double>(total) / 1048576.0 / seconds, wall, pss_anon_kib(), t.checksum);
	return ok ? 0 : 1;
}
