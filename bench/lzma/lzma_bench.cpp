// The kernel's LZMA codec (140-lzma-codec.patch, built for the host) beside
// liblzma with the same settings (the JFFS2 compressor's: level 9, 8 KiB
// dictionary, lc 0, lp 0, pb 0, 273 fast bytes), page by page as JFFS2
// compresses: stream sizes and the time per 4 KiB page.
//   lzma_bench FILE...     the files' bytes cut into 4 KiB pages
#include <lzma.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <linux/lzma.h>
}

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

// Mean microseconds per item; n must not be 0, which main ensures by leaving early when there are
// no pages.
double us_since(clock_type::time_point t0, std::size_t n)
{
	return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / static_cast<double>(n);
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<bytes> pages;
	for (int i = 1; i < argc; i++) {
		std::ifstream f(argv[i], std::ios::binary);
		bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		// Only whole pages count: a 10000-byte file gives two pages, and its last 1808 bytes are
		// left out. Pages never span two files.
		for (std::size_t at = 0; at + 4096 <= all.size(); at += 4096)
			pages.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
					   all.begin() + static_cast<std::ptrdiff_t>(at + 4096));
	}
	if (pages.empty()) {
		std::fprintf(stderr, "usage: lzma_bench FILE... (at least 4 KiB)\n");
		return 1;
	}
	const lzma_encoder_settings s{9, 0x2000, 0, 0, 0, 273};
	lzma_encoder *enc = lzma_encoder_create(&s);
	std::uint8_t props[LZMA_PROPS_SIZE];
	// The decoder is created from the properties the encoder reports, so the two cannot disagree
	// on the settings.
	lzma_encoder_props(enc, props);
	lzma_decoder *dec = lzma_decoder_create(props);

	lzma_options_lzma opt;
	// The preset fills in every option, so it must come before the overrides below, which take
	// their values from s to keep both codecs on equal terms.
	lzma_lzma_preset(&opt, 9);
	opt.dict_size = s.dict_size;
	opt.lc = s.lc;
	opt.lp = s.lp;
	opt.pb = s.pb;
	opt.nice_len = s.fast_bytes;
	// The second entry ends the filter chain. The raw coder adds no container header, so the sizes
	// compare the compressed data itself.
	lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

	std::vector<bytes> ours(pages.size()), theirs(pages.size());
	std::size_t in_total = pages.size() * 4096, ours_total = 0, theirs_total = 0;
	auto t0 = clock_type::now();
	for (std::size_t i = 0; i < pages.size(); i++) {
		// Twice the page size leaves room for a page that grows when compressed.
		ours[i].resize(8192);
		// Goes in as the room available and comes back as the bytes produced.
		std::size_t len = ours[i].size();
		lzma_encoder_run(enc, pages[i].data(), 4096, ours[i].data(), &len);
		// The decoding loop below passes size() as the stream length, so the unused room has to be
		// cut off.
		ours[i].resize(len);
		ours_total += len;
	}
	double ours_enc = us_since(t0, pages.size());
	t0 = clock_type::now();
	for (std::size_t i = 0; i < pages.size(); i++) {
		theirs[i].resize(8192);
		// Here the length is a write position that liblzma advances, so it starts at 0 rather than
		// at the capacity.
		std::size_t len = 0;
		lzma_raw_buffer_encode(filters, nullptr, pages[i].data(), 4096, theirs[i].data(), &len,
				       theirs[i].size());
		theirs[i].resize(len);
		theirs_total += len;
	}
	double theirs_enc = us_since(t0, pages.size());

	bytes out(4096);
	int bad = 0;
	t0 = clock_type::now();
	// A nonzero result marks a failed page; one such page is enough for the warning and exit
	// status 1.
	for (std::size_t i = 0; i < pages.size(); i++)
		bad += lzma_decoder_run(dec, ours[i].data(), ours[i].size(), out.data(), out.size()) != 0;
	double ours_dec = us_since(t0, pages.size());
	t0 = clock_type::now();
	for (std::size_t i = 0; i < pages.size(); i++) {
		// liblzma moves both positions forward, so they start from 0 for each page.
		std::size_t in_pos = 0, out_pos = 0;
		lzma_raw_buffer_decode(filters, nullptr, theirs[i].data(), &in_pos, theirs[i].size(), out.data(),
				       &out_pos, out.size());
	}
	double theirs_dec = us_since(t0, pages.size());

	std::printf("%zu pages of 4 KiB (%zu bytes)\n", pages.size(), in_total);
	// The percentage is compressed size over input, so lower is better: 3000 bytes for two pages
	// is 36.6 %.
	std::printf("kernel codec: %zu bytes (%.1f %%), %.1f us/page to compress, %.1f us/page to decompress%s\n",
		    ours_total, 100.0 * static_cast<double>(ours_total) / static_cast<double>(in_total), ours_enc,
		    ours_dec, bad ? " (DECODE ERRORS)" : "");
	std::printf("liblzma:      %zu bytes (%.1f %%), %.1f us/page to compress, %.1f us/page to decompress\n",
		    theirs_total, 100.0 * static_cast<double>(theirs_total) / static_cast<double>(in_total), theirs_enc,
		    theirs_dec);
	lzma_encoder_destroy(enc);
	lzma_decoder_destroy(dec);
	return bad ? 1 : 0;
}
