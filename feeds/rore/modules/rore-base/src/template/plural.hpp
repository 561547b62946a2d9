// Plural-form formulas of catalog headers ("n != 1", "n%10==1 ? 0 : 1").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rore_tmpl {

// Evaluates `formula` for n with 32-bit integer arithmetic. A token that
// cannot continue the expression is discarded; an unknown character (also a
// lone & | =), an incomplete expression at the end, nesting of more than 99
// symbols and a division or remainder by zero give no result.
std::optional<std::int32_t> plural_eval(std::string_view formula, std::int32_t n);

// The index of the form for n under a header such as
// "nplurals=2; plural=(n != 1);"; without a usable formula (or a negative
// result) 1 when n != 1, else 0.
int plural_index(std::string_view header, std::int32_t n);

} // namespace rore_tmpl
