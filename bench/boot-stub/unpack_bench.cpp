// Unpacks one kernel-sized LZMA-alone stream with the stub's decoder (built
// for the host) and with liblzma, several rounds each, in one run.
//   boot_stub_unpack_bench [FILE...]   payload: the files, cut to 20 MiB
// Without files the payload is the MIPS cross libraries of this machine.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "unpack.h"

namespace {

using bytes = std::vector<std::uint8_t>;
// Also the size at which gather stops opening further files.
constexpr std::size_t payload_size = 20u << 20;
constexpr int rounds = 5;

// Files are read whole and joined until the limit is reached, then the tail is cut. With files of
// 15 and 10 MiB the buffer grows to 25 MiB, a third file is not opened and 20 MiB remain. A file
// that cannot be opened adds nothing.
bytes gather(const std::vector<std::string> &files)
{
	bytes out;
	for (const auto &f : files) {
		std::ifstream in(f, std::ios::binary);
		out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		if (out.size() >= payload_size)
			break;
	}
	out.resize(std::min(out.size(), payload_size));
	return out;
}

std::vector<std::string> default_files()
{
	std::vector<std::string> files;
	for (const char *dir : {"/usr/mips-linux-gnu/lib", "/usr/lib/gcc-cross/mips-linux-gnu/12"})
		if (std::filesystem::is_directory(dir))
			for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
				if (e.is_regular_file() && !e.is_symlink())
					files.push_back(e.path().string());
	// Directory iteration has no fixed order, and gather keeps only the front of the list, so
	// sorting makes the payload the same from run to run.
	std::sort(files.begin(), files.end());
	return files;
}

bytes pack(const bytes &data)
{
	lzma_options_lzma opt{};
	lzma_lzma_preset(&opt, 9);
	opt.dict_size = 8u << 20;
	opt.lc = 1;
	opt.lp = 2;
	opt.pb = 2;
	lzma_stream s = LZMA_STREAM_INIT;
	if (lzma_alone_encoder(&s, &opt) != LZMA_OK)
		return {};
	// One lzma_code call has to take all the input and finish the stream, so the buffer leaves
	// room for data that does not shrink.
	bytes out(data.size() + data.size() / 2 + 4096);
	s.next_in = data.data();
	s.avail_in = data.size();
	s.next_out = out.data();
	s.avail_out = out.size();
	if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END)
		out.clear();
	out.resize(out.size() - s.avail_out);
	lzma_end(&s);
	// The 13-byte header is one property byte, four bytes of dictionary size and eight of unpacked
	// size. The encoder marks the size as unknown, so the real one is written here, lowest byte
	// first: 20 MiB (0x01400000) becomes 00 00 40 01 and four zero bytes.
	for (std::size_t i = 0; i < 8 && out.size() >= 13; ++i)
		out[5 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(data.size()) >> (8 * i));
	return out;
}

template <class F>
double seconds(F &&f)
{
	const auto t0 = std::chrono::steady_clock::now();
	f();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> files(argv + 1, argv + argc);
	if (files.empty())
		files = default_files();
	const bytes data = gather(files);
	if (data.empty()) {
		std::fprintf(stderr, "no payload\n");
		return 1;
	}
	const bytes stream = pack(data);
	if (stream.size() < 13) {
		std::fprintf(stderr, "packing failed\n");
		return 1;
	}
	std::printf("payload %zu bytes, stream %zu bytes (lc 1, lp 2, pb 2, 8 MiB)\n", data.size(), stream.size());

	bytes out(data.size());
	// Sized for lc 1 and lp 2, which must agree with the options in pack.
	std::vector<std::uint32_t> table(probability_cells(1, 2));
	bool ours_ok = true;
	auto run_ours = [&] {
		// 1024 is one half on LZMA's 11-bit probability scale. Decoding adapts the table, so each
		// round must start from a fresh one; the fill counts towards the time.
		std::fill(table.begin(), table.end(), 1024);
		decoder_properties p{1, 2, 2, table.data()};
		// The stub's decoder gets its properties from p, so the stream is passed without its
		// 13-byte header.
		ours_ok = unpack_lzma(p, stream.data() + 13, stream.size() - 13, out.data(), out.size()) && out == data;
	};
	bool theirs_ok = true;
	auto run_theirs = [&] {
		lzma_stream s = LZMA_STREAM_INIT;
		// The largest limit keeps liblzma from refusing the stream over memory use.
		theirs_ok = lzma_alone_decoder(&s, UINT64_MAX) == LZMA_OK;
		s.next_in = stream.data();
		s.avail_in = stream.size();
		s.next_out = out.data();
		s.avail_out = out.size();
		theirs_ok = theirs_ok && lzma_code(&s, LZMA_FINISH) == LZMA_STREAM_END && out == data;
		lzma_end(&s);
	};
	// Alternate the two so that a busy machine slows both alike; keep the best.
	double ours = 1e9, theirs = 1e9;
	for (int i = 0; i < rounds; ++i) {
		ours = std::min(ours, seconds(run_ours));
		theirs = std::min(theirs, seconds(run_theirs));
	}
	// Speeds count unpacked bytes: 20 MiB in 0.5 s prints as 40 MiB/s.
	const double mib = static_cast<double>(data.size()) / (1 << 20);
	std::printf("stub decoder: %.3f s, %.1f MiB/s%s\n", ours, mib / ours, ours_ok ? "" : " (WRONG OUTPUT)");
	std::printf("liblzma:      %.3f s, %.1f MiB/s%s\n", theirs, mib / theirs, theirs_ok ? "" : " (WRONG OUTPUT)");
	std::printf("ratio stub/liblzma: %.2fx (goal: at most 1.2x)\n", ours / theirs);
	return ours_ok && theirs_ok ? 0 : 1;
}
