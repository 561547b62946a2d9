// C++ objects owned by Lua userdata.
//
// Lua 5.1 raises errors with longjmp, which skips C++ destructors. Any
// object with a destructor that must live across Lua API calls is therefore
// placed in a userdata pushed on the stack: if an error unwinds the C
// function, the collector later runs the destructor through __gc.
#pragma once

#include <lua.hpp>

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

namespace rore_ip {

struct box_header {
	void (*destroy)(void *) noexcept;
	void *payload;
};

inline int box_gc(lua_State *L)
{
	auto *h = static_cast<box_header *>(lua_touserdata(L, 1));
	if (h && h->destroy) {
		h->destroy(h->payload);
		h->destroy = nullptr;
	}
	return 0;
}

// Pushes a userdata holding a default-constructed T and returns the T.
template <class T> T *push_box(lua_State *L)
{
	static_assert(std::is_nothrow_default_constructible_v<T>);
	static_assert(alignof(T) <= std::max(alignof(double), alignof(void *)));
	constexpr std::size_t off = (sizeof(box_header) + alignof(T) - 1) / alignof(T) * alignof(T);
	void *mem = lua_newuserdata(L, off + sizeof(T));
	auto *h = static_cast<box_header *>(mem);
	h->destroy = nullptr;
	h->payload = nullptr;
	if (luaL_newmetatable(L, "rore.native.box")) {
		lua_pushcfunction(L, box_gc);
		lua_setfield(L, -2, "__gc");
	}
	lua_setmetatable(L, -2);
	// Nothing below can raise: the object is constructed only once the
	// userdata is sure to destroy it.
	T *obj = new (static_cast<char *>(mem) + off) T();
	h->payload = obj;
	h->destroy = [](void *p) noexcept { static_cast<T *>(p)->~T(); };
	return obj;
}

} // namespace rore_ip
