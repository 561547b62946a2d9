// rore.template.parser under allocation failure at every step of a chunk
// that compiles templates (good and broken), translates from a catalog and
// escapes text.
#include "lua_oom.hpp"

#include <gtest/gtest.h>

namespace {

// The names are globals because the chunk is a separate piece of Lua and could not see locals. The
// directory macro must expand to a string literal, which is joined to the raw ones around it.
const char *setup = R"(
	parser = require "rore.template.parser"
	dir = ")" TMPL_CATALOG_DIR R"("
)";

// In a raw literal the backslash escapes reach Lua undecoded, and Lua turns them into bytes.
const char *chunk = R"(
	assert(parser.parse_string('a <%- x = 1 -%> b <%= x %> <%:Save|Menu%> <%+inc%><%# c %>'))
	local f, line, msg = parser.parse_string('<% if x then %> open')
	assert(f == nil and #msg > 0)
	assert(not parser.parse_string('<% x '))
	assert(parser.pcdata('a<b>"\192\128') and parser.striptags('<b>x</b> y') and parser.utf8('\237\160\128'))
	do
		assert(parser.load_catalog('de', dir))
		assert(parser.translate('Save') == 'Speichern')
		assert(parser.ntranslate(2, '1 file', '%d files') == '%d Dateien')
		assert(parser.parse_string('<%:Login%>'))
		local n = 0
		parser.get_translations(function(k, v) n = n + 1 end)
		assert(n > 0)
		parser.close_catalog('de')
	end
)";

TEST(rore_template_parser_oom, every_allocation_failure_is_an_error_and_leaks_nothing)
{
	lua_oom::pin_module(RORE_TEMPLATE_PARSER_MODULE);
	auto r = lua_oom::run_until_success(MODULE_CPATH, setup, chunk);
	// A run that succeeded at once would have tested no failure, so a minimum of rounds is
	// required.
	EXPECT_GT(r.rounds, 10);
	EXPECT_FALSE(r.bad_status);
	EXPECT_LT(r.heap_growth, 64 * 1024) << "last error: " << r.last_error;
}

} // namespace
