// Lua 5.1 binding of librorehttp: require "rorehttp".
//
// Lua reports errors by longjmp. Nothing here may be unwound that way with a
// C++ object or a heap block alive, so every call that can raise while we
// own something (string creation, the user's callback) runs under
// lua_pcall, and its error is re-raised once the library has returned and
// nothing is owned any more. The library itself never throws; every entry
// point here is noexcept, so no exception can reach Lua's C frames either.
#include "rorehttp.h"

#include "internal.h"

#include <lua.hpp>

namespace {

// Registry keys (their addresses) of the two protected helpers below.
char push_text_key;
char call_event_key;

struct text_span {
	const char *data;
	std::size_t length;
};

// lua_pcall'd: pushes the text described by the light userdata argument.
int push_text(lua_State *L) noexcept
{
	const auto *t = static_cast<const text_span *>(lua_touserdata(L, 1));
	lua_pushlstring(L, t->data, t->length);
	return 1;
}

struct event_call {
	int event;
	const char *data;
	std::size_t length;
};

// lua_pcall'd with (event light userdata, callback): calls
// callback(event, data or nil, length) and returns its answer.
int call_event(lua_State *L) noexcept
{
	const auto *e = static_cast<const event_call *>(lua_touserdata(L, 1));
	lua_pushvalue(L, 2);
	lua_pushinteger(L, e->event);
	if (e->data)
		lua_pushlstring(L, e->data, e->length);
	else
		lua_pushnil(L);
	lua_pushinteger(L, static_cast<lua_Integer>(e->length));
	lua_call(L, 3, 1);
	return 1;
}

void push_helper(lua_State *L, char *key) noexcept
{
	lua_pushlightuserdata(L, key);
	lua_rawget(L, LUA_REGISTRYINDEX);
}

// Pushes a library result (or nil) and frees it, on every path.
int return_text(lua_State *L, char *text, std::size_t length) noexcept
{
	if (!text) {
		lua_pushnil(L);
		return 1;
	}
	push_helper(L, &push_text_key);
	text_span t{text, length};
	lua_pushlightuserdata(L, &t);
	int status = lua_pcall(L, 1, 1, 0);
	std::free(text);
	if (status != 0)
		return lua_error(L);
	return 1;
}

using codec_fn = char *(*)(const char *, std::size_t, std::size_t *, int);

// urlencode/urldecode(text [, flags]): nothing for nil, else the result.
int code_text(lua_State *L, codec_fn code) noexcept
{
	if (lua_isnoneornil(L, 1))
		return 0;
	std::size_t n = 0;
	const char *text = luaL_checklstring(L, 1, &n);
	int flags = static_cast<int>(luaL_optinteger(L, 2, 0));
	std::size_t out = 0;
	char *result = code(text, n, &out, flags);
	return return_text(L, result, out);
}

int l_urlencode(lua_State *L) noexcept
{
	return code_text(L, lh_urlencode);
}

int l_urldecode(lua_State *L) noexcept
{
	return code_text(L, lh_urldecode);
}

int l_header_attribute(lua_State *L) noexcept
{
	if (lua_isnoneornil(L, 1))
		return 0;
	std::size_t n = 0;
	const char *text = luaL_checklstring(L, 1, &n);
	const char *name = luaL_optstring(L, 2, nullptr);
	std::size_t out = 0;
	char *result = lh_header_attribute(text, n, name, &out);
	return return_text(L, result, out);
}

// The Lua parser object: a full userdata whose environment table holds the
// callback at [1].
struct lua_parser {
	void *parser; // lh_urldec or lh_mpart; null once collected
	lua_State *L; // the thread inside parse(), for the callbacks
	bool has_callback;
	bool busy;   // inside parse(): the callback must not re-enter
	bool raise;  // the callback raised; its error is on L's stack
	bool failed; // the callback raised once: the parser is unusable
};

bool on_event(lua_parser *u, int event, const char *data, std::size_t length) noexcept
{
	if (!u->has_callback || u->failed)
		return false;
	lua_State *L = u->L;
	push_helper(L, &call_event_key);
	event_call e{event, data, length};
	lua_pushlightuserdata(L, &e);
	lua_getfenv(L, 1); // parse()'s self
	lua_rawgeti(L, -1, 1);
	lua_remove(L, -2);
	if (lua_pcall(L, 2, 1, 0) != 0) {
		// Leave the error on the stack; parse() raises it after the
		// library call has returned.
		u->failed = true;
		u->raise = true;
		return false;
	}
	bool answer = lua_toboolean(L, -1);
	lua_pop(L, 1);
	return answer;
}

bool urldec_event(lh_urldec *, int event, const char *data, std::size_t length, void *context) noexcept
{
	return on_event(static_cast<lua_parser *>(context), event, data, length);
}

bool mpart_event(lh_mpart *, int event, const char *data, std::size_t length, void *context) noexcept
{
	return on_event(static_cast<lua_parser *>(context), event, data, length);
}

struct urlencoded_kind {
	static constexpr const char *metatable = "rorehttp.urlencoded";
	static bool parse(void *p, const char *d, std::size_t n) noexcept
	{
		return lh_urldec_parse(static_cast<lh_urldec *>(p), d, n);
	}
	static void free(void *p) noexcept { lh_urldec_free(static_cast<lh_urldec *>(p)); }
};

struct multipart_kind {
	static constexpr const char *metatable = "rorehttp.multipart";
	static bool parse(void *p, const char *d, std::size_t n) noexcept
	{
		return lh_mpart_parse(static_cast<lh_mpart *>(p), d, n);
	}
	static void free(void *p) noexcept { lh_mpart_free(static_cast<lh_mpart *>(p)); }
};

template <typename Kind>
int l_parse(lua_State *L) noexcept
{
	auto *u = static_cast<lua_parser *>(luaL_checkudata(L, 1, Kind::metatable));
	std::size_t n = 0;
	const char *chunk = luaL_optlstring(L, 2, nullptr, &n);
	if (u->busy)
		return luaL_error(L, "parse called from the parser's own callback");
	if (!u->parser || u->failed) {
		lua_pushboolean(L, 0);
		return 1;
	}
	lua_settop(L, 2);
	luaL_checkstack(L, 8, "parser callback");
	u->L = L;
	u->busy = true;
	bool ok = Kind::parse(u->parser, chunk, n);
	u->busy = false;
	u->L = nullptr;
	if (u->raise) {
		u->raise = false;
		return lua_error(L);
	}
	lua_pushboolean(L, ok);
	return 1;
}

template <typename Kind>
int l_gc(lua_State *L) noexcept
{
	auto *u = static_cast<lua_parser *>(luaL_checkudata(L, 1, Kind::metatable));
	if (u->parser) {
		Kind::free(u->parser);
		u->parser = nullptr;
	}
	return 0;
}

// Pushes a new parser object without its native parser yet; raising here
// is harmless since nothing is owned so far.
template <typename Kind>
lua_parser *new_object(lua_State *L, int callback_index) noexcept
{
	bool has_callback = lua_isfunction(L, callback_index);
	auto *u = static_cast<lua_parser *>(lua_newuserdata(L, sizeof(lua_parser)));
	*u = lua_parser{nullptr, nullptr, has_callback, false, false, false};
	luaL_getmetatable(L, Kind::metatable);
	lua_setmetatable(L, -2);
	lua_createtable(L, 1, 0);
	if (has_callback) {
		lua_pushvalue(L, callback_index);
		lua_rawseti(L, -2, 1);
	}
	lua_setfenv(L, -2);
	return u;
}

int out_of_memory(lua_State *L) noexcept
{
	lua_pushnil(L);
	lua_pushliteral(L, "Out of memory");
	return 2;
}

int l_urlencoded_parser(lua_State *L) noexcept
{
	lua_Integer limit = luaL_optinteger(L, 2, 0);
	lua_parser *u = new_object<urlencoded_kind>(L, 1);
	lh_urldec *p = lh_urldec_new(nullptr);
	if (!p)
		return out_of_memory(L);
	u->parser = p;
	lh_urldec_set_callback(p, urldec_event, u);
	if (limit > 0)
		lh_urldec_set_size_limit(p, static_cast<std::size_t>(limit));
	return 1;
}

int l_multipart_parser(lua_State *L) noexcept
{
	const char *content_type = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
	lua_Integer limit = luaL_optinteger(L, 3, 0);
	if (!content_type || !rorehttp::usable_content_type(content_type)) {
		lua_pushnil(L);
		lua_pushliteral(L, "Invalid boundary value");
		return 2;
	}
	lua_parser *u = new_object<multipart_kind>(L, 2);
	lh_mpart *p = lh_mpart_new(nullptr);
	if (!p)
		return out_of_memory(L);
	u->parser = p;
	lh_mpart_set_callback(p, mpart_event, u);
	if (limit > 0)
		lh_mpart_set_size_limit(p, static_cast<std::size_t>(limit));
	// The type was checked above, so a failure here is the allocation.
	if (!lh_mpart_parse_boundary(p, content_type, nullptr))
		return out_of_memory(L);
	return 1;
}

struct event_name {
	const char *name;
	int code;
};

template <typename Kind, std::size_t N>
void new_metatable(lua_State *L, const event_name (&events)[N]) noexcept
{
	luaL_newmetatable(L, Kind::metatable);
	lua_pushcfunction(L, l_gc<Kind>);
	lua_setfield(L, -2, "__gc");
	lua_createtable(L, 0, static_cast<int>(N) + 1);
	lua_pushcfunction(L, l_parse<Kind>);
	lua_setfield(L, -2, "parse");
	for (const event_name &e : events) {
		lua_pushinteger(L, e.code);
		lua_setfield(L, -2, e.name);
	}
	lua_setfield(L, -2, "__index");
	lua_pop(L, 1);
}

const event_name urlencoded_events[] = {
	{"TUPLE", LH_URLDEC_TUPLE}, {"NAME", LH_URLDEC_NAME},   {"VALUE", LH_URLDEC_VALUE},
	{"EOF", LH_URLDEC_EOF},     {"ERROR", LH_URLDEC_ERROR},
};

const event_name multipart_events[] = {
	{"BODY_BEGIN", LH_MPART_BODY_BEGIN},
	{"PART_INIT", LH_MPART_PART_INIT},
	{"HEADER_NAME", LH_MPART_HEADER_NAME},
	{"HEADER_VALUE", LH_MPART_HEADER_VALUE},
	{"PART_BEGIN", LH_MPART_PART_BEGIN},
	{"PART_DATA", LH_MPART_PART_DATA},
	{"PART_END", LH_MPART_PART_END},
	{"BODY_END", LH_MPART_BODY_END},
	{"EOF", LH_MPART_EOF},
	{"ERROR", LH_MPART_ERROR},
};

const luaL_Reg functions[] = {
	{"urlencode", l_urlencode},
	{"urldecode", l_urldecode},
	{"header_attribute", l_header_attribute},
	{"urlencoded_parser", l_urlencoded_parser},
	{"multipart_parser", l_multipart_parser},
	{nullptr, nullptr},
};

const event_name flags[] = {
	{"ENCODE_FULL", LH_ENCODE_FULL},
	{"ENCODE_IF_NEEDED", LH_ENCODE_IF_NEEDED},
	{"ENCODE_SPACE_PLUS", LH_ENCODE_SPACE_PLUS},
	{"DECODE_STRICT", LH_DECODE_STRICT},
	{"DECODE_IF_NEEDED", LH_DECODE_IF_NEEDED},
	{"DECODE_KEEP_PLUS", LH_DECODE_KEEP_PLUS},
	{"DECODE_PLUS", LH_DECODE_PLUS},
};

} // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_rorehttp(lua_State *L) noexcept
{
	lua_pushlightuserdata(L, &push_text_key);
	lua_pushcfunction(L, push_text);
	lua_rawset(L, LUA_REGISTRYINDEX);
	lua_pushlightuserdata(L, &call_event_key);
	lua_pushcfunction(L, call_event);
	lua_rawset(L, LUA_REGISTRYINDEX);

	new_metatable<urlencoded_kind>(L, urlencoded_events);
	new_metatable<multipart_kind>(L, multipart_events);

	luaL_register(L, "rorehttp", functions);
	for (const event_name &f : flags) {
		lua_pushinteger(L, f.code);
		lua_setfield(L, -2, f.name);
	}
	return 1;
}
