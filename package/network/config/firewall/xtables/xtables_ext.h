// Building blocks of the tree's iptables extensions: an option entry and
// a target description with every field the extension leaves alone zeroed.
#pragma once

#include <xtables.h>

#include <cstddef>
#include <cstdint>

namespace xtables_ext {

inline xt_option_entry option(const char *name, xt_option_type type, unsigned int id)
{
	xt_option_entry e{};
	e.name = name;
	e.type = type;
	e.id = id;
	return e;
}

inline xt_option_entry option_end()
{
	return xt_option_entry{};
}

// XT_ALIGN without the kernel header's `typeof`, which some copies of that
// header spell in a way only GNU C++ takes.
constexpr std::size_t align(std::size_t size)
{
	constexpr std::size_t a = alignof(_xt_align);
	return (size + a - 1) & ~(a - 1);
}

// A target of revision 0 whose rule data is `size` bytes.
inline xtables_target target(const char *name, std::uint16_t family, std::size_t size)
{
	xtables_target t{};
	t.version = XTABLES_VERSION;
	t.name = name;
	t.family = family;
	t.size = align(size);
	t.userspacesize = align(size);
	return t;
}

} // namespace xtables_ext
