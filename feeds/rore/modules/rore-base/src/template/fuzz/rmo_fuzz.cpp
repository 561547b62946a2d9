// Catalog images from anywhere: opening, walking, looking up keys and plural
// forms must never read outside the image.
#include "keyhash.hpp"
#include "plural.hpp"
#include "rmo.hpp"

#include <cstdlib>
#include <vector>

using namespace rore_tmpl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// A copy of exactly the input, so that any read past it is caught.
	std::vector<std::uint8_t> image(data, data + size);
	auto a = rmo_archive::from_bytes(image);
	if (!a)
		return 0;
	if (a->count() > (size - 4) / 16)
		std::abort();
	auto inside = [&](std::string_view v) {
		const auto *p = reinterpret_cast<const std::uint8_t *>(v.data());
		return v.empty() || (p >= image.data() && p + v.size() <= image.data() + image.size());
	};
	for (std::size_t i = 0; i < a->count(); ++i) {
		rmo_entry e = a->entry(i);
		auto v = a->value(e);
		if (v && !inside(*v))
			std::abort();
		auto f = a->find(e.key_id);
		if (f && !inside(*f))
			std::abort();
	}
	for (std::int32_t n : {0, 1, 2, 5, 11, 21, 111, -1}) {
		std::string_view out;
		if (rmo_plural_lookup(a.get(), n, "1 file", "%d files", nullptr, out) == rmo_found && !inside(out) &&
		    out != "1 file" && out != "%d files")
			std::abort();
	}
	std::string_view ctx = "Menu";
	(void)rmo_lookup(a.get(), rmo_canon_hash("Save", &ctx, -1));
	// The image's bytes as a formula too.
	(void)plural_eval(std::string_view(reinterpret_cast<const char *>(data), size > 256 ? 256 : size), 7);
	return 0;
}
