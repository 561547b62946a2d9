// Fuzzes the package-file and delta-file parsers. Whatever parses must
// export to text that parses back to the same package, and replaying parsed
// delta records must never fail on a well-formed package.
#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace cfg_internal;

namespace {

std::string describe(const cfg_package *p)
{
	std::string r;
	for (auto &s : p->sections) {
		r += s->type + '\1' + (s->anonymous ? "" : s->name) + '\2';
		for (auto &o : s->options) {
			r += o->name + '\3';
			if (o->type == CFG_TYPE_STRING)
				r += o->value + '\4';
			else
				for (auto &v : o->list)
					r += v + '\5';
		}
	}
	return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
	cfg_context ctx;
	switch (data[0] % 3) {
	case 0:
	case 1: {
		bool strict = data[0] % 3 == 0;
		std::vector<std::unique_ptr<cfg_package>> pkgs;
		if (parse_packages(&ctx, text, "fuzz", data[0] & 0x80 ? nullptr : "p", strict, pkgs) != CFG_OK)
			return 0;
		for (auto &p : pkgs) {
			std::string out = cfg_export(p.get(), false);
			std::vector<std::unique_ptr<cfg_package>> again;
			if (parse_packages(&ctx, out, "export", "p", true, again) != CFG_OK)
				abort();
			if (describe(again[0].get()) != describe(p.get()))
				abort();
		}
		break;
	}
	case 2: {
		std::vector<cfg_delta> list;
		size_t good = deltas_complete_length(text);
		if (good > text.size())
			abort();
		if (parse_deltas(&ctx, text, "fuzz", list) != CFG_OK)
			return 0;
		// Cutting the tail a writer would cut keeps every parsed record.
		std::vector<cfg_delta> head;
		if (parse_deltas(&ctx, text.substr(0, good), "head", head) != CFG_OK || head.size() != list.size())
			abort();
		std::string round;
		for (auto &d : list)
			round += cfg_format_delta(d, "") + "\n";
		std::vector<cfg_delta> again;
		if (parse_deltas(&ctx, round, "again", again) != CFG_OK || again.size() != list.size())
			abort();
		for (size_t i = 0; i < list.size(); i++)
			if (cfg_format_delta(again[i], "") != cfg_format_delta(list[i], ""))
				abort();
		std::vector<std::unique_ptr<cfg_package>> pkgs;
		parse_packages(&ctx, "config t a\n option o v\n list l x\nconfig u\n", "base", "p", true, pkgs);
		for (auto &d : list)
			apply_delta(pkgs[0].get(), d);
		cfg_export(pkgs[0].get(), true);
		break;
	}
	}
	return 0;
}
