// rore.template.parser: the template compiler, the message catalogs, the
// plural forms and the escaping routines for the web runtime.
//
// Lua errors are longjmps, so no C++ object with a destructor lives on the
// C stack across a Lua call: the parser state sits in a userdata whose __gc
// releases it, and results are built in Lua buffers.
#include "compiler.hpp"
#include "escape.hpp"
#include "keyhash.hpp"
#include "lua_box.hpp"
#include "rmo.hpp"

#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

using namespace rore_tmpl;

// Adapts luaL_Buffer to the escaping routines.
struct lua_out {
	luaL_Buffer b;
	lua_out &operator+=(char c)
	{
		luaL_addchar(&b, c);
		return *this;
	}
	lua_out &operator+=(const char *s)
	{
		luaL_addstring(&b, s);
		return *this;
	}
	void append(std::string_view s) { luaL_addlstring(&b, s.data(), s.size()); }
};

std::string_view check_view(lua_State *L, int arg)
{
	std::size_t len = 0;
	const char *s = luaL_checklstring(L, arg, &len);
	return {s, len};
}

template <void (*fn)(lua_out &, std::string_view)>
int l_escape(lua_State *L)
{
	std::string_view text = check_view(L, 1);
	lua_out out;
	luaL_buffinit(L, &out.b);
	fn(out, text);
	luaL_pushresult(&out.b);
	return 1;
}

// ---- templates ----

struct reader_ctx {
	template_state *st;
	bool oom;
};

const char *reader(lua_State *, void *data, std::size_t *size)
{
	auto *ctx = static_cast<reader_ctx *>(data);
	std::string_view piece;
	try {
		if (!ctx->st->template_reader(piece)) {
			*size = 0;
			return nullptr;
		}
	} catch (const std::bad_alloc &) {
		// The loader must fail, not read a shortened chunk.
		ctx->oom = true;
		static const char mark = unterminated_mark;
		*size = 1;
		return &mark;
	}
	*size = piece.size();
	return piece.data();
}

// Compiles the state at the top of the stack (below it: nothing the caller
// needs); returns the results of parse.
int compile(lua_State *L, template_state *st)
{
	reader_ctx ctx{st, false};
	int rc = lua_load(L, reader, &ctx, st->name().c_str());
	if (ctx.oom || rc == LUA_ERRMEM)
		return luaL_error(L, "not enough memory");
	if (rc == 0)
		return 1;
	int line = 0;
	char msg[1024];
	std::size_t len = st->template_error(lua_tostring(L, -1), line, msg);
	lua_pushnil(L);
	lua_pushinteger(L, line);
	lua_pushlstring(L, msg, len);
	return 3;
}

int system_error(lua_State *L, int err)
{
	lua_pushnil(L);
	lua_pushinteger(L, err);
	lua_pushstring(L, std::strerror(err));
	return 3;
}

int l_parse(lua_State *L)
{
	const char *path = luaL_checkstring(L, 1);
	auto *st = rore_ip::push_box<template_state>(L);
	bool ok;
	try {
		ok = st->template_open(path);
	} catch (const std::bad_alloc &) {
		return luaL_error(L, "not enough memory");
	}
	if (!ok)
		return system_error(L, errno);
	return compile(L, st);
}

int l_parse_string(lua_State *L)
{
	std::string_view text = check_view(L, 1);
	auto *st = rore_ip::push_box<template_state>(L);
	if (!st->template_string(text.data(), text.size()))
		return system_error(L, errno);
	return compile(L, st);
}

// ---- catalogs ----

// Set while get_translations walks the active catalog: closing a catalog
// then would pull the mapping from under it.
bool iterating = false;

std::string_view opt_lang(lua_State *L, int arg)
{
	std::size_t len = 0;
	const char *s = luaL_optlstring(L, arg, "en", &len);
	return {s, len};
}

int l_load_catalog(lua_State *L)
{
	std::string_view lang = opt_lang(L, 1);
	const char *dir = luaL_optstring(L, 2, nullptr);
	int rc;
	try {
		rc = rmo_load_catalog(lang, dir);
	} catch (const std::bad_alloc &) {
		return luaL_error(L, "not enough memory");
	}
	lua_pushboolean(L, rc == 0);
	return 1;
}

int l_close_catalog(lua_State *L)
{
	std::string_view lang = opt_lang(L, 1);
	if (iterating)
		return luaL_error(L, "catalog in use by get_translations");
	rmo_close_catalog(lang);
	return 0;
}

int l_change_catalog(lua_State *L)
{
	lua_pushboolean(L, rmo_change_catalog(opt_lang(L, 1)) == 0);
	return 1;
}

int iterate_body(lua_State *L)
{
	const rmo_catalog *cat = rmo_active_catalog();
	for (const rmo_archive *a = cat ? cat->archives.get() : nullptr; a; a = a->next.get()) {
		for (std::size_t i = 0; i < a->count(); ++i) {
			rmo_entry e = a->entry(i);
			auto v = a->value(e);
			if (!v)
				continue; // reaches beyond the file
			char hex[9];
			std::snprintf(hex, sizeof hex, "%08x", e.key_id);
			lua_pushvalue(L, 1);
			lua_pushlstring(L, hex, 8);
			lua_pushlstring(L, v->data(), v->size());
			lua_call(L, 2, 0);
		}
	}
	return 0;
}

int l_get_translations(lua_State *L)
{
	luaL_checktype(L, 1, LUA_TFUNCTION);
	lua_pushcfunction(L, iterate_body);
	lua_pushvalue(L, 1);
	bool outer = !iterating;
	iterating = true;
	int rc = lua_pcall(L, 1, 0, 0);
	if (outer)
		iterating = false;
	if (rc != 0)
		return lua_error(L);
	return 0;
}

// The optional context argument: nullptr when absent.
const std::string_view *opt_context(lua_State *L, int arg, std::string_view &ctx)
{
	if (lua_isnoneornil(L, arg))
		return nullptr;
	ctx = check_view(L, arg);
	return &ctx;
}

// The results of translate and ntranslate for a lookup's outcome.
int push_translation(lua_State *L, int rc, std::string_view out)
{
	if (rc == rmo_no_catalog) {
		lua_pushnil(L);
		lua_pushliteral(L, "no catalog loaded");
		return 2;
	}
	if (rc != rmo_found)
		return 0;
	lua_pushlstring(L, out.data(), out.size());
	return 1;
}

int l_translate(lua_State *L)
{
	std::string_view msg = check_view(L, 1), ctx, out;
	const std::string_view *c = opt_context(L, 2, ctx);
	return push_translation(L, rmo_translate_ctxt(msg, c, out), out);
}

int l_ntranslate(lua_State *L)
{
	lua_Integer n = luaL_checkinteger(L, 1);
	std::string_view singular = check_view(L, 2), plural = check_view(L, 3), ctx, out;
	const std::string_view *c = opt_context(L, 4, ctx);
	n = n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n;
	return push_translation(L, rmo_translate_plural_ctxt(static_cast<std::int32_t>(n), singular, plural, c, out),
				out);
}

int l_hash(lua_State *L)
{
	std::uint32_t h = sfh_hash(check_view(L, 1));
	lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::int32_t>(h)));
	return 1;
}

void utf8_fn(lua_out &o, std::string_view t)
{
	utf8_sanitise(o, t);
}
void pcdata_fn(lua_out &o, std::string_view t)
{
	pcdata(o, t);
}
void striptags_fn(lua_out &o, std::string_view t)
{
	striptags(o, t);
}

const luaL_Reg module_funcs[] = {
	{"parse", l_parse},
	{"parse_string", l_parse_string},
	{"utf8", l_escape<utf8_fn>},
	{"pcdata", l_escape<pcdata_fn>},
	{"striptags", l_escape<striptags_fn>},
	{"load_catalog", l_load_catalog},
	{"close_catalog", l_close_catalog},
	{"change_catalog", l_change_catalog},
	{"get_translations", l_get_translations},
	{"translate", l_translate},
	{"ntranslate", l_ntranslate},
	{"hash", l_hash},
	{nullptr, nullptr},
};

} // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_rore_template_parser(lua_State *L)
{
	lua_newtable(L);
	luaL_register(L, nullptr, module_funcs);
	// Also known as "template.parser".
	lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
	lua_pushvalue(L, -2);
	lua_setfield(L, -2, "template.parser");
	lua_pop(L, 1);
	return 1;
}
