// rore.ip under allocation failure at every step of a chunk that uses the
// kernel queries and the address objects.
#include "lua_oom.hpp"

#include <gtest/gtest.h>

namespace {

const char *setup = R"(ip = require "rore.ip")";

const char *chunk = R"(
	local routes = ip.routes()
	local n = 0
	ip.routes({ family = 4 }, function(r) n = n + #tostring(r.dest) end)
	local neigh = ip.neighbors()
	local lo = ip.link("lo")
	local r = ip.route("127.0.0.1")
	local a = ip.new("10.0.0.1/8") + 1
	local s = tostring(a:network()) .. tostring(a:mask()) .. tostring(ip.MAC("02:00:00:00:00:01"):tolinklocal())
	assert(lo and r and #s > 0)
)";

TEST(rore_ip_oom, every_allocation_failure_is_an_error_and_leaks_nothing)
{
	lua_oom::pin_module(RORE_IP_MODULE);
	auto r = lua_oom::run_until_success(MODULE_CPATH, setup, chunk);
	EXPECT_GT(r.rounds, 10) << "the chunk allocates; its failures must have been tried";
	EXPECT_FALSE(r.bad_status);
	EXPECT_LT(r.heap_growth, 64 * 1024) << "last error: " << r.last_error;
}

} // namespace
