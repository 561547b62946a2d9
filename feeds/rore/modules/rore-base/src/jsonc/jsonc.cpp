// rore.jsonc: JSON parsing and printing over json-c for the web runtime.
//
// Lua errors are longjmps, so nothing here keeps a C++ object with a
// destructor alive across a Lua call. Every json-c object that exists while
// Lua may raise is reachable from a userdata whose __gc releases it.
#include <json-c/json.h>
#include <libvane/json_scan.h>
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr const char *parser_mt = "rore.jsonc.parser";
constexpr const char *holder_mt = "rore.jsonc.value";

// Nesting limit for both directions, so that everything stringify writes
// can be parsed again: tables nested deeper are refused, and so are texts.
constexpr int max_depth = 64;
// json-c keeps array indices in size_t, but nothing this large can be
// allocated; the sparse-array rule would otherwise loop for ever.
constexpr lua_Number max_array = 2147483647.0;

[[noreturn]] void out_of_memory(lua_State *L)
{
	luaL_error(L, "out of memory");
	__builtin_unreachable();
}

// ---- holder: one json_object owned by a Lua userdata ----

struct holder {
	json_object *obj;
};

int holder_gc(lua_State *L)
{
	auto *h = static_cast<holder *>(lua_touserdata(L, 1));
	json_object_put(h->obj);
	h->obj = nullptr;
	return 0;
}

holder *push_holder(lua_State *L)
{
	auto *h = static_cast<holder *>(lua_newuserdata(L, sizeof(holder)));
	h->obj = nullptr;
	luaL_getmetatable(L, holder_mt);
	lua_setmetatable(L, -2);
	return h;
}

// ---- Lua to JSON ----

struct to_json_ctx {
	lua_State *L;
	const void *path[max_depth]; // tables being converted, for cycles
	int depth = 0;
	// Set by stringify, whose tree is freed before the keys' strings can
	// be collected: string keys are then used in place.
	bool borrow_keys = false;
	bool number_keys = false; // of the table just scanned
};

// json-c takes ownership of child on success only.
void array_put(to_json_ctx &c, json_object *arr, std::size_t i, json_object *child)
{
	if (json_object_array_put_idx(arr, i, child) != 0) {
		json_object_put(child);
		out_of_memory(c.L);
	}
}

void object_put(to_json_ctx &c, json_object *obj, const char *key, json_object *child, unsigned opts)
{
	if (json_object_object_add_ex(obj, key, child, opts) != 0) {
		json_object_put(child);
		out_of_memory(c.L);
	}
}

// Fills container (already owned by its parent or a holder) from the table
// at idx.
void fill_table(to_json_ctx &c, json_object *container, bool is_array, lua_Number max_key, int idx, bool number_keys);

// Converts a value; a new container is returned empty and filled by the
// caller after it has been attached, so that every object is always owned.
// needs_fill is set for tables.
json_object *new_scalar_or_container(to_json_ctx &c, int idx, bool &needs_fill, bool &is_array, lua_Number &max_key)
{
	lua_State *L = c.L;
	needs_fill = false;
	json_object *o = nullptr;
	switch (lua_type(L, idx)) {
	case LUA_TBOOLEAN:
		o = json_object_new_boolean(lua_toboolean(L, idx));
		break;
	case LUA_TNUMBER: {
		lua_Number d = lua_tonumber(L, idx);
		if (!std::isfinite(d))
			return nullptr; // JSON has no NaN or infinity: null
		// Only a value inside the int64 range may be converted: anything
		// else (NaN, infinities, huge numbers) stays a double.
		if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d))
			o = json_object_new_int64(static_cast<std::int64_t>(d));
		else
			o = json_object_new_double(d);
		break;
	}
	case LUA_TSTRING: {
		std::size_t n;
		const char *s = lua_tolstring(L, idx, &n);
		if (n <= 0x7fffffff)
			o = json_object_new_string_len(s, static_cast<int>(n));
		break;
	}
	case LUA_TTABLE: {
		const void *p = lua_topointer(L, idx);
		for (int i = 0; i < c.depth; ++i)
			if (c.path[i] == p)
				return nullptr; // a cycle: null
		if (c.depth >= max_depth || !lua_checkstack(L, 6))
			luaL_error(L, "nesting too deep");
		// Positive whole-number keys only: an array up to the largest key.
		is_array = true;
		max_key = 0;
		c.number_keys = false;
		lua_Number count = 0;
		lua_pushnil(L);
		while (lua_next(L, idx) != 0) {
			lua_pop(L, 1);
			++count;
			if (lua_type(L, -1) == LUA_TNUMBER) {
				c.number_keys = true;
				lua_Number k = lua_tonumber(L, -1);
				if (k >= 1 && k == std::floor(k) && std::isfinite(k)) {
					if (k > max_key)
						max_key = k;
				} else {
					is_array = false;
				}
			} else {
				is_array = false;
			}
		}
		if (is_array && max_key > max_array)
			out_of_memory(L);
		o = is_array ? json_object_new_array_ext(static_cast<int>(count)) : json_object_new_object();
		needs_fill = true;
		break;
	}
	default:
		return nullptr; // nil, functions, userdata, threads: null
	}
	if (!o)
		out_of_memory(L);
	return o;
}

void put_child(to_json_ctx &c, json_object *container, bool parent_is_array, std::size_t i, const char *key,
	       unsigned key_opts, int idx)
{
	bool needs_fill, is_array;
	lua_Number max_key;
	json_object *child = new_scalar_or_container(c, idx, needs_fill, is_array, max_key);
	bool number_keys = c.number_keys;
	if (parent_is_array)
		array_put(c, container, i, child);
	else
		object_put(c, container, key, child, key_opts);
	if (needs_fill)
		fill_table(c, child, is_array, max_key, idx, number_keys);
}

void fill_table(to_json_ctx &c, json_object *container, bool is_array, lua_Number max_key, int idx, bool number_keys)
{
	lua_State *L = c.L;
	if (idx < 0)
		idx = lua_gettop(L) + idx + 1;
	c.path[c.depth++] = lua_topointer(L, idx);
	if (is_array) {
		auto n = static_cast<std::size_t>(max_key);
		for (std::size_t i = 0; i < n; ++i) {
			lua_rawgeti(L, idx, static_cast<int>(i + 1));
			if (lua_isnil(L, -1)) {
				array_put(c, container, i, nullptr);
			} else {
				put_child(c, container, true, i, nullptr, 0, lua_gettop(L));
			}
			lua_pop(L, 1);
		}
	} else {
		// Without number keys every key is a distinct string, so json-c
		// need not look for an existing one.
		unsigned opts = number_keys ? 0 : JSON_C_OBJECT_ADD_KEY_IS_NEW;
		if (c.borrow_keys)
			opts |= JSON_C_OBJECT_ADD_CONSTANT_KEY;
		lua_pushnil(L);
		while (lua_next(L, idx) != 0) {
			int kt = lua_type(L, -2);
			if (kt == LUA_TSTRING) {
				put_child(c, container, false, 0, lua_tostring(L, -2), opts, lua_gettop(L));
			} else if (kt == LUA_TNUMBER) {
				// Converting the key in place would confuse lua_next.
				lua_pushvalue(L, -2);
				const char *key = lua_tostring(L, -1);
				put_child(c, container, false, 0, key, 0, lua_gettop(L) - 1);
				lua_pop(L, 1);
			}
			lua_pop(L, 1);
		}
	}
	--c.depth;
}

// Converts the value at idx into h->obj.
void to_json(lua_State *L, int idx, holder *h, bool borrow_keys)
{
	to_json_ctx c{L, {}, 0, borrow_keys};
	bool needs_fill, is_array;
	lua_Number max_key;
	h->obj = new_scalar_or_container(c, idx, needs_fill, is_array, max_key);
	if (needs_fill)
		fill_table(c, h->obj, is_array, max_key, idx, c.number_keys);
}

void release(holder *h)
{
	json_object_put(h->obj);
	h->obj = nullptr;
}

// ---- JSON to Lua ----

void push_json(lua_State *L, json_object *o)
{
	if (!lua_checkstack(L, 4))
		luaL_error(L, "nesting too deep");
	switch (json_object_get_type(o)) {
	case json_type_null:
		lua_pushnil(L);
		break;
	case json_type_boolean:
		lua_pushboolean(L, json_object_get_boolean(o));
		break;
	case json_type_int: {
		// json-c clamps to INT64_MAX when it holds an unsigned value.
		std::int64_t v = json_object_get_int64(o);
		if (v == INT64_MAX)
			lua_pushnumber(L, static_cast<lua_Number>(json_object_get_uint64(o)));
		else
			lua_pushnumber(L, static_cast<lua_Number>(v));
		break;
	}
	case json_type_double:
		lua_pushnumber(L, json_object_get_double(o));
		break;
	case json_type_string:
		lua_pushlstring(L, json_object_get_string(o), static_cast<std::size_t>(json_object_get_string_len(o)));
		break;
	case json_type_array: {
		std::size_t n = json_object_array_length(o);
		lua_createtable(L, n > 0x7fffffff ? 0 : static_cast<int>(n), 0);
		for (std::size_t i = 0; i < n; ++i) {
			json_object *e = json_object_array_get_idx(o, i);
			if (!e)
				continue; // null leaves a hole
			push_json(L, e);
			lua_rawseti(L, -2, static_cast<int>(i + 1));
		}
		break;
	}
	case json_type_object: {
		lua_createtable(L, 0, json_object_object_length(o));
		json_object_object_foreach(o, key, val)
		{
			if (!val)
				continue;
			lua_pushstring(L, key);
			push_json(L, val);
			lua_rawset(L, -3);
		}
		break;
	}
	}
}

int print_flags(lua_State *L, int idx)
{
	return lua_toboolean(L, idx) ? (JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED) : JSON_C_TO_STRING_PLAIN;
}

int push_printed(lua_State *L, json_object *o, int flags)
{
	std::size_t n = 0;
	const char *s = json_object_to_json_string_length(o, flags, &n);
	if (!s)
		out_of_memory(L);
	lua_pushlstring(L, s, n);
	return 1;
}

// nil and json-c's description of a failed parse.
int push_feed_error(lua_State *L, json_tokener_error err)
{
	lua_pushnil(L);
	lua_pushstring(L, json_tokener_error_desc(err));
	return 2;
}

int push_message(lua_State *L, const char *msg)
{
	lua_pushnil(L);
	lua_pushstring(L, msg);
	return 2;
}

// json-c cuts an object key at an escaped NUL, which can merge two keys;
// the scanner, run over the same bytes, refuses such keys.
vane::json_scan new_scan()
{
	return vane::json_scan(false, vane::json_scan::int_range::any);
}

json_tokener *new_tokener()
{
	return json_tokener_new_ex(max_depth);
}

// ---- module functions ----

int l_parse(lua_State *L)
{
	std::size_t n;
	const char *s = luaL_checklstring(L, 1, &n);
	holder *h = push_holder(L);
	json_tokener *tok = new_tokener();
	if (!tok)
		out_of_memory(L);
	// Lua strings end in a NUL; handing it over tells the tokener the text
	// is complete, so a bare number or literal at the end is finished too.
	if (n >= 0x7fffffff) {
		json_tokener_free(tok);
		out_of_memory(L);
	}
	h->obj = json_tokener_parse_ex(tok, s, static_cast<int>(n + 1));
	json_tokener_error err = json_tokener_get_error(tok);
	json_tokener_free(tok);
	if (err != json_tokener_success)
		return push_feed_error(L, err == json_tokener_continue ? json_tokener_error_parse_eof : err);
	if (memmem(s, n, "\\u0000", 6)) {
		vane::json_scan scan = new_scan();
		if (scan.feed({s, n}) == vane::json_scan::result::bad) {
			release(h);
			return push_message(L, scan.error());
		}
	}
	push_json(L, h->obj);
	// Freed now rather than by the collector: a large tree released late
	// costs the allocator far more.
	release(h);
	return 1;
}

int l_stringify(lua_State *L)
{
	lua_settop(L, 2);
	holder *h = push_holder(L);
	// The tree borrows the table's string keys: it must not outlive this
	// call, so it is released before returning. Should pushing the text
	// fail, the collector frees it later; freeing does not read the keys.
	to_json(L, 1, h, true);
	push_printed(L, h->obj, print_flags(L, 2));
	release(h);
	return 1;
}

// ---- parser objects ----

struct parser {
	json_tokener *tok;
	json_object *obj;
	vane::json_scan scan; // over the current document's bytes
};

parser *check_parser(lua_State *L, int idx)
{
	return static_cast<parser *>(luaL_checkudata(L, idx, parser_mt));
}

int l_new(lua_State *L)
{
	auto *p = static_cast<parser *>(lua_newuserdata(L, sizeof(parser)));
	std::construct_at(p, parser{nullptr, nullptr, new_scan()});
	luaL_getmetatable(L, parser_mt);
	lua_setmetatable(L, -2);
	p->tok = new_tokener();
	if (!p->tok)
		out_of_memory(L);
	return 1;
}

int p_gc(lua_State *L)
{
	parser *p = check_parser(L, 1);
	if (p->tok)
		json_tokener_free(p->tok);
	json_object_put(p->obj);
	p->tok = nullptr;
	p->obj = nullptr;
	return 0;
}

enum class feed_result { done, more, failed };

// Feeds one chunk (or, with end, the end of data); on failure the tokener
// is reset so that the object can start over with a new document, and msg
// says why. A parsed null is complete too, though json-c returns no object
// for it: completion is the tokener's status.
feed_result feed(parser *p, const char *s, std::size_t n, const char *&msg, bool end = false)
{
	json_object *o = json_tokener_parse_ex(p->tok, s, static_cast<int>(n));
	json_tokener_error err = json_tokener_get_error(p->tok);
	msg = json_tokener_error_desc(err);
	if (!end && (err == json_tokener_success || err == json_tokener_continue)) {
		std::size_t used = err == json_tokener_success ? json_tokener_get_parse_end(p->tok) : n;
		if (p->scan.feed({s, used}) == vane::json_scan::result::bad) {
			msg = p->scan.error();
			json_object_put(o);
			err = json_tokener_error_parse_unexpected;
		}
	}
	if (err == json_tokener_success) {
		json_object_put(p->obj);
		p->obj = o;
		p->scan = new_scan();
		return feed_result::done;
	}
	if (err == json_tokener_continue)
		return feed_result::more;
	json_tokener_reset(p->tok);
	p->scan = new_scan();
	return feed_result::failed;
}

const char *check_chunk(lua_State *L, int idx, std::size_t &n)
{
	const char *s = luaL_checklstring(L, idx, &n);
	if (n > 0x7fffffff)
		out_of_memory(L);
	return s;
}

int p_parse(lua_State *L)
{
	parser *p = check_parser(L, 1);
	std::size_t n;
	const char *s = check_chunk(L, 2, n);
	const char *msg;
	switch (feed(p, s, n, msg)) {
	case feed_result::done:
		lua_pushboolean(L, 1);
		return 1;
	case feed_result::more:
		lua_pushboolean(L, 0);
		return 1;
	case feed_result::failed:
		break;
	}
	return push_message(L, msg);
}

int p_get(lua_State *L)
{
	parser *p = check_parser(L, 1);
	push_json(L, p->obj);
	return 1;
}

int p_set(lua_State *L)
{
	parser *p = check_parser(L, 1);
	lua_settop(L, 2);
	holder *h = push_holder(L);
	to_json(L, 2, h, false);
	json_object_put(p->obj);
	p->obj = h->obj;
	h->obj = nullptr;
	return 0;
}

int p_stringify(lua_State *L)
{
	parser *p = check_parser(L, 1);
	return push_printed(L, p->obj, print_flags(L, 2));
}

int p_tostring(lua_State *L)
{
	parser *p = check_parser(L, 1);
	return push_printed(L, p->obj, JSON_C_TO_STRING_PLAIN);
}

// The LTN12 sink; upvalues: the parser object and whether its value is
// complete.
int sink_call(lua_State *L)
{
	parser *p = check_parser(L, lua_upvalueindex(1));
	bool finished = lua_toboolean(L, lua_upvalueindex(2));
	const char *msg;
	if (lua_isnil(L, 1)) {
		if (finished) {
			lua_pushboolean(L, 1);
			return 1;
		}
		// End of data also ends a number or literal still open at the top
		// level, as it does for a whole text handed to parse.
		if (feed(p, "", 1, msg, true) == feed_result::done) {
			lua_pushboolean(L, 1);
			lua_replace(L, lua_upvalueindex(2));
			lua_pushboolean(L, 1);
			return 1;
		}
		json_tokener_reset(p->tok);
		p->scan = new_scan();
		lua_pushnil(L);
		lua_pushliteral(L, "Incomplete JSON data");
		return 2;
	}
	std::size_t n;
	const char *s = check_chunk(L, 1, n);
	if (finished) {
		if (n == 0) {
			lua_pushboolean(L, 1);
			return 1;
		}
		lua_pushnil(L);
		lua_pushliteral(L, "Unexpected data after complete JSON object");
		return 2;
	}
	switch (feed(p, s, n, msg)) {
	case feed_result::done:
		lua_pushboolean(L, 1);
		lua_replace(L, lua_upvalueindex(2));
		lua_pushnil(L);
		return 1;
	case feed_result::more:
		lua_pushboolean(L, 1);
		return 1;
	case feed_result::failed:
		break;
	}
	return push_message(L, msg);
}

int p_sink(lua_State *L)
{
	check_parser(L, 1);
	lua_settop(L, 1);
	lua_pushboolean(L, 0);
	lua_pushcclosure(L, sink_call, 2);
	return 1;
}

const luaL_Reg parser_methods[] = {
	{"parse", p_parse},         {"get", p_get},   {"set", p_set},
	{"stringify", p_stringify}, {"sink", p_sink}, {nullptr, nullptr},
};

const luaL_Reg module_funcs[] = {
	{"parse", l_parse},
	{"stringify", l_stringify},
	{"new", l_new},
	{nullptr, nullptr},
};

} // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_rore_jsonc(lua_State *L)
{
	luaL_newmetatable(L, holder_mt);
	lua_pushcfunction(L, holder_gc);
	lua_setfield(L, -2, "__gc");
	lua_pop(L, 1);

	luaL_newmetatable(L, parser_mt);
	lua_pushcfunction(L, p_gc);
	lua_setfield(L, -2, "__gc");
	lua_pushcfunction(L, p_tostring);
	lua_setfield(L, -2, "__tostring");
	lua_newtable(L);
	luaL_register(L, nullptr, parser_methods);
	lua_setfield(L, -2, "__index");
	lua_pop(L, 1);

	lua_newtable(L);
	luaL_register(L, nullptr, module_funcs);
	return 1;
}
