// lua_oom.hpp: drive a native Lua 5.1 module through every allocation
// failure of one chunk.
//
// run_until_success(cpath, setup, chunk) creates a fresh state per round,
// runs setup (a Lua chunk, allocations unlimited), then chunk with a budget
// of n allocations for n = 0, 1, 2, ... until chunk succeeds. Each round must
// end in success or a Lua error (never a crash), and the process's heap in
// use must not grow over the rounds: a C++ object whose destructor was
// skipped by Lua's longjmp, or a C object nobody frees, shows up there.
#pragma once

#include <lua.hpp>

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <string>

namespace lua_oom {

struct budget {
	long left = -1; // allocations still allowed; -1: no limit
	long failures = 0;
};

inline void *limited_alloc(void *ud, void *ptr, std::size_t osize, std::size_t nsize)
{
	auto *b = static_cast<budget *>(ud);
	if (nsize == 0) {
		std::free(ptr);
		return nullptr;
	}
	if (nsize > osize && b->left >= 0) {
		if (b->left == 0) {
			++b->failures;
			return nullptr;
		}
		--b->left;
	}
	return std::realloc(ptr, nsize);
}

struct result {
	long rounds = 0;          // rounds until the chunk succeeded (0: never)
	long heap_growth = 0;     // bytes in use after the rounds minus before
	std::string last_error;   // message of the last failed round
	bool bad_status = false;  // a round ended other than in success or error
};

// Keeps the module (and its libraries) loaded across rounds, so that their
// one-time initialisation does not count as growth.
inline void pin_module(const std::string &path)
{
	dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

inline int one_round(const std::string &cpath, const char *setup, const char *chunk, long allowed,
		     std::string &err)
{
	budget b;
	lua_State *L = lua_newstate(limited_alloc, &b);
	luaL_openlibs(L);
	lua_getglobal(L, "package");
	lua_pushstring(L, cpath.c_str());
	lua_setfield(L, -2, "cpath");
	lua_pop(L, 1);
	int status = luaL_dostring(L, setup);
	if (status == 0) {
		b.left = allowed;
		status = luaL_loadstring(L, chunk);
		if (status == 0)
			status = lua_pcall(L, 0, 0, 0);
		b.left = -1;
	}
	if (status != 0)
		err = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)";
	lua_close(L);
	return status;
}

inline long sweep(const std::string &cpath, const char *setup, const char *chunk, long max_rounds,
		  result &r)
{
	std::string err;
	for (long n = 0; n < max_rounds; ++n) {
		err.clear();
		int status = one_round(cpath, setup, chunk, n, err);
		if (status == 0)
			return n + 1;
		if (status != LUA_ERRRUN && status != LUA_ERRMEM)
			r.bad_status = true;
		r.last_error = err;
	}
	return 0;
}

inline result run_until_success(const std::string &cpath, const char *setup, const char *chunk,
				long max_rounds = 20000)
{
	result r;
	// The first sweep fills the allocator's and the loader's caches; only
	// the second is measured.
	sweep(cpath, setup, chunk, max_rounds, r);
	long before = static_cast<long>(mallinfo2().uordblks);
	r.rounds = sweep(cpath, setup, chunk, max_rounds, r);
	r.heap_growth = static_cast<long>(mallinfo2().uordblks) - before;
	return r;
}

} // namespace lua_oom
