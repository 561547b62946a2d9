// rore.jsonc under allocation failure at every step of a chunk that parses,
// prints, and uses a parser object and its sink.
#include "lua_oom.hpp"

#include <gtest/gtest.h>

namespace {

const char *setup = R"(
	json = require "rore.jsonc"
	doc = '{"name":"lan","addrs":[{"ip":"192.168.1.1","mask":24},{"ip":"fd00::1","mask":64}],' ..
	      '"up":true,"mtu":1500,"load":[0.5,1e-3,-7,null],"note":"caf\\u00e9 \\"x\\"","deep":[[[[[1]]]]]}'
)";

const char *chunk = R"(
	local t = assert(json.parse(doc))
	local s = json.stringify(t) .. json.stringify(t, true)
	local p = json.new()
	p:parse(doc:sub(1, 20))
	p:parse(doc:sub(21))
	local u = p:get()
	p:set(u)
	local sink = json.new():sink()
	sink(doc)
	sink(nil)
	assert(#s > 0 and #tostring(p) > 0)
)";

TEST(rore_jsonc_oom, every_allocation_failure_is_an_error_and_leaks_nothing)
{
	lua_oom::pin_module(RORE_JSONC_MODULE);
	auto r = lua_oom::run_until_success(MODULE_CPATH, setup, chunk);
	EXPECT_GT(r.rounds, 10);
	EXPECT_FALSE(r.bad_status);
	EXPECT_LT(r.heap_growth, 64 * 1024) << "last error: " << r.last_error;
}

} // namespace
