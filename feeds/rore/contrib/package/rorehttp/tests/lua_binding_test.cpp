// The Lua binding inside an interpreter whose allocator (and the library's)
// fails at a chosen allocation: every run ends in a result or a Lua error,
// never a crash, and nothing leaks (checked by the sanitizer build).
#include "internal.h"
#include "rorehttp.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

extern "C" int luaopen_rorehttp(lua_State *L) noexcept;

namespace {

// Shared by the interpreter's allocator and the library's, so one index k runs through the
// allocations of both in the order they happen. Once it reaches 0 it stays there and every later
// request is refused.
long left = -1; // allocations before the failure; -1: no failure
long failures = 0;

bool may_allocate()
{
	if (left == 0) {
		failures++;
		return false;
	}
	if (left > 0)
		left--;
	return true;
}

void *lua_alloc(void *, void *p, std::size_t old_size, std::size_t new_size)
{
	// Lua's allocator contract: a new size of 0 means free and return null.
	if (new_size == 0) {
		std::free(p);
		return nullptr;
	}
	// Lua relies on shrinking a block to succeed, so only new or growing blocks are counted and
	// refused.
	if (new_size > old_size && !may_allocate())
		return nullptr;
	return std::realloc(p, new_size);
}

void *library_realloc(void *p, std::size_t n) noexcept
{
	return may_allocate() ? std::realloc(p, n) : nullptr;
}

// The body goes in as pieces of 5 bytes to split tokens. The last parser checks that an error
// raised in a callback comes out of parse as a Lua error with its text kept.
const char *const script = R"(
local h = require "rorehttp"
local out = {}
out[#out + 1] = h.urlencode("a b&c", h.ENCODE_FULL)
out[#out + 1] = h.urldecode("%41%42")
out[#out + 1] = h.header_attribute('form-data; name="x"', "name")
local p = assert(h.multipart_parser("multipart/form-data; boundary=b", function(ev, data, len)
	out[#out + 1] = ev .. (data or "") .. len
	return true
end))
local body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b--\r\n"
for i = 1, #body, 5 do assert(p:parse(body:sub(i, i + 4))) end
assert(p:parse())
local u = assert(h.urlencoded_parser(function(ev, data) out[#out + 1] = data or "-" return true end))
assert(u:parse("a=1&b=2"))
assert(u:parse())
local r = h.multipart_parser("multipart/form-data; boundary=b", function() error("boom") end)
local ok, err = pcall(r.parse, r, "--b")
assert(not ok and err:find("boom"))
return table.concat(out, ",")
)";

struct run_result {
	int status;
	std::string text;
};

run_result run_script(long fail_after)
{
	lua_State *L = lua_newstate(lua_alloc, nullptr);
	if (!L)
		return {LUA_ERRMEM, ""};
	luaL_openlibs(L);
	lua_getglobal(L, "package");
	lua_getfield(L, -1, "preload");
	// Registered in package.preload so that require finds the linked-in module without searching
	// for a file.
	lua_pushcfunction(L, luaopen_rorehttp);
	lua_setfield(L, -2, "rorehttp");
	lua_settop(L, 0);
	if (luaL_loadstring(L, script) != 0) {
		ADD_FAILURE() << lua_tostring(L, -1);
		lua_close(L);
		return {-1, ""};
	}
	// The limit starts only here: opening the libraries and compiling the script are set-up, and a
	// failure there would not exercise the binding.
	left = fail_after;
	failures = 0;
	int status = lua_pcall(L, 0, 1, 0);
	left = -1;
	// The text is copied before lua_close, which frees the string it comes from.
	run_result r{status, lua_isstring(L, -1) ? lua_tostring(L, -1) : ""};
	lua_close(L);
	return r;
}

TEST(RorehttpLuaBinding, AllocationFailuresAnywhere)
{
	rorehttp::heap_realloc = library_realloc;
	// Multipart entries are event number, data and length run together: "5value5" is event 5 with
	// the 5 bytes "value", and "10" is event 1 with no data and length 0. In the urlencoded part
	// "-" marks an event without data, the start of a pair.
	const std::string expected = "a%20b%26c,AB,x,0b1,10,2Content-Disposition19,3form-data; name=\"a\"19,40,"
				     "5value5,60,7b1,80,-,a,1,-,b,2";
	run_result clean = run_script(-1);
	ASSERT_EQ(clean.status, 0) << clean.text;
	EXPECT_EQ(clean.text, expected);
	long k = 0;
	for (; k < 20000; k++) {
		run_result r = run_script(k);
		if (failures == 0) {
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.text, expected);
			break;
		}
		// A refused allocation need not end in an error, but a script that completes must have
		// produced the whole output.
		if (r.status == 0) {
			EXPECT_EQ(r.text, expected) << "allocation " << k << " failed unnoticed";
		}
	}
	EXPECT_LT(k, 20000);
	// Guards against allocator hooks that are not in use, with which the loop would stop at k = 0
	// and prove nothing.
	EXPECT_GT(k, 100);
	rorehttp::heap_realloc = [](void *p, std::size_t n) noexcept { return std::realloc(p, n); };
}

} // namespace
