// The Lua 5.1 binding `cbus`:
//   conn = cbus.connect(path_or_nil, timeout_seconds_or_nil)   (nil, status on failure)
//   conn:call(object, method, table)  -> one table per reply message, or nil, status
//   conn:signatures(object)           -> {method = {arg = type number}}, nothing if unknown
//   conn:objects()                    -> {names...}
//   conn:close()
// The bus work runs in plain C++ frames that keep no Lua state; Lua values
// are built afterwards, from data parked in the connection, so neither a
// C++ exception nor a Lua error crosses the other's frames.
#include <cbus/cbus.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <libvane/tlvmsg.h>

namespace {

constexpr const char *conn_meta = "cbus.connection";
constexpr int default_timeout_s = 30;

// Lives in the userdata's memory (constructed in place, destroyed by __gc).
struct conn {
	cbus_context *ctx = nullptr;
	int timeout_ms = 0;
	// Results of the last request, converted to Lua by the caller.
	std::vector<tlv_attr *> replies;
	std::vector<std::string> names;
	// Object ids by path from earlier calls on this connection, so that a
	// call is one round trip instead of a lookup and the call.
	std::unordered_map<std::string, uint32_t> ids;
};

void clear_results(conn *c)
{
	for (tlv_attr *a : c->replies)
		std::free(a);
	c->replies.clear();
	c->names.clear();
}

void release(conn *c)
{
	clear_results(c);
	cbus_free(c->ctx);
	c->ctx = nullptr;
	// The record lives in Lua's memory and is never destroyed: hand back
	// what the containers hold.
	std::vector<tlv_attr *>().swap(c->replies);
	std::vector<std::string>().swap(c->names);
	std::unordered_map<std::string, uint32_t>().swap(c->ids);
}

// ---- Lua -> tlvmsg -------------------------------------------------------

bool add_value(lua_State *L, tlv_buf *b, const char *name, int idx, int depth);

// True when the table at idx is a non-empty sequence 1..n.
bool is_array(lua_State *L, int idx)
{
	size_t n = lua_objlen(L, idx);
	if (n == 0)
		return false;
	size_t count = 0;
	lua_pushnil(L);
	while (lua_next(L, idx)) {
		lua_pop(L, 1);
		count++;
		if (lua_type(L, -1) != LUA_TNUMBER) {
			lua_pop(L, 1);
			return false;
		}
	}
	return count == n;
}

bool add_table_fields(lua_State *L, tlv_buf *b, int idx, bool array, int depth)
{
	if (array) {
		size_t n = lua_objlen(L, idx);
		for (size_t i = 1; i <= n; i++) {
			lua_rawgeti(L, idx, static_cast<int>(i));
			bool ok = add_value(L, b, nullptr, lua_gettop(L), depth);
			lua_pop(L, 1);
			if (!ok)
				return false;
		}
		return true;
	}
	lua_pushnil(L);
	while (lua_next(L, idx)) {
		bool ok = true;
		if (lua_type(L, -2) == LUA_TSTRING) {
			ok = add_value(L, b, lua_tostring(L, -2), lua_gettop(L), depth);
		} else if (lua_type(L, -2) == LUA_TNUMBER) {
			// Convert a copy of the key: lua_tostring on the key itself would
			// confuse lua_next.
			int value = lua_gettop(L);
			lua_pushvalue(L, -2);
			ok = add_value(L, b, lua_tostring(L, -1), value, depth);
			lua_pop(L, 1);
		}
		lua_pop(L, 1);
		if (!ok) {
			lua_pop(L, 1);
			return false;
		}
	}
	return true;
}

bool add_value(lua_State *L, tlv_buf *b, const char *name, int idx, int depth)
{
	switch (lua_type(L, idx)) {
	case LUA_TBOOLEAN:
		return tlvmsg_add_bool(b, name, lua_toboolean(L, idx)) == 0;
	case LUA_TNUMBER: {
		double d = lua_tonumber(L, idx);
		if (std::floor(d) == d && d >= -2147483648.0 && d <= 2147483647.0)
			return tlvmsg_add_u32(b, name, static_cast<uint32_t>(static_cast<int32_t>(d))) == 0;
		if (std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
			return tlvmsg_add_u64(b, name, static_cast<uint64_t>(static_cast<int64_t>(d))) == 0;
		return tlvmsg_add_double(b, name, d) == 0;
	}
	case LUA_TSTRING: {
		size_t len;
		const char *s = lua_tolstring(L, idx, &len);
		if (std::strlen(s) != len)
			return false;
		return tlvmsg_add_string(b, name, s) == 0;
	}
	case LUA_TTABLE: {
		if (depth >= TLVMSG_MAX_DEPTH)
			return false;
		bool array = is_array(L, idx);
		void *c = tlvmsg_open_nested(b, name, array);
		if (!c)
			return false;
		bool ok = add_table_fields(L, b, idx, array, depth + 1);
		tlv_nest_end(b, c);
		return ok;
	}
	default:
		// Functions, userdata and the like have no bus form; leave them out.
		return true;
	}
}

// ---- tlvmsg -> Lua -------------------------------------------------------

void push_fields(lua_State *L, const void *data, unsigned len, bool array);

void push_value(lua_State *L, const tlv_attr *a)
{
	switch (tlvmsg_type(a)) {
	case TLVMSG_TYPE_ARRAY:
	case TLVMSG_TYPE_TABLE:
		push_fields(L, tlvmsg_data(a), tlvmsg_data_len(a), tlvmsg_type(a) == TLVMSG_TYPE_ARRAY);
		break;
	case TLVMSG_TYPE_STRING:
		lua_pushstring(L, tlvmsg_get_string(a));
		break;
	case TLVMSG_TYPE_INT64:
		lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(tlvmsg_get_u64(a))));
		break;
	case TLVMSG_TYPE_INT32:
		lua_pushnumber(L, static_cast<int32_t>(tlvmsg_get_u32(a)));
		break;
	case TLVMSG_TYPE_INT16:
		lua_pushnumber(L, static_cast<int16_t>(tlvmsg_get_u16(a)));
		break;
	case TLVMSG_TYPE_INT8:
		lua_pushboolean(L, tlvmsg_get_u8(a) != 0);
		break;
	case TLVMSG_TYPE_DOUBLE:
		lua_pushnumber(L, tlvmsg_get_double(a));
		break;
	default:
		lua_pushnil(L);
		break;
	}
}

void push_fields(lua_State *L, const void *data, unsigned len, bool array)
{
	lua_newtable(L);
	tlv_attr *pos;
	size_t rem;
	int i = 1;
	tlv_for_each_attr_in(pos, data, len, rem)
	{
		push_value(L, pos);
		if (array)
			lua_rawseti(L, -2, i++);
		else
			lua_setfield(L, -2, tlvmsg_name(pos));
	}
}

// ---- bus work (no Lua calls in here) -------------------------------------

void keep(std::vector<tlv_attr *> &v, const tlv_attr *a)
{
	tlv_attr *copy = tlv_memdup(a);
	if (!copy)
		return;
	try {
		v.push_back(copy);
	} catch (...) {
		std::free(copy);
	}
}

void reply_cb(cbus_request *req, int, tlv_attr *msg)
{
	keep(static_cast<conn *>(req->priv)->replies, msg);
}

int lookup_id(conn *c, const char *object, uint32_t *id)
{
	int ret = cbus_lookup_id(c->ctx, object, id);
	if (ret != 0) {
		c->ids.erase(object);
		return ret;
	}
	if (c->ids.size() >= 256)
		c->ids.clear();
	c->ids[object] = *id;
	return 0;
}

// Ids are random: a replaced object gets a new one and its old id answers
// "not found". Only then, when a fresh lookup finds another id, is the call
// made again; the same id means the method itself answered so.
int do_call(conn *c, const char *object, const char *method, tlv_attr *msg) noexcept
{
	try {
		uint32_t id;
		auto known = c->ids.find(object);
		bool cached = known != c->ids.end();
		if (cached)
			id = known->second;
		else if (int ret = lookup_id(c, object, &id); ret != 0)
			return ret;
		int ret = cbus_invoke(c->ctx, id, method, msg, reply_cb, c, c->timeout_ms);
		uint32_t fresh;
		if (ret == CBUS_STATUS_NOT_FOUND && cached && lookup_id(c, object, &fresh) == 0 && fresh != id) {
			clear_results(c);
			ret = cbus_invoke(c->ctx, fresh, method, msg, reply_cb, c, c->timeout_ms);
		}
		return ret;
	} catch (...) {
		return CBUS_STATUS_UNKNOWN_ERROR;
	}
}

void signature_cb(cbus_context *, cbus_object_data *obj, void *priv)
{
	auto *c = static_cast<conn *>(priv);
	try {
		c->names.push_back(obj->path);
	} catch (...) {
		return;
	}
	if (obj->signature)
		keep(c->replies, obj->signature);
}

void names_cb(cbus_context *, cbus_object_data *obj, void *priv)
{
	try {
		static_cast<conn *>(priv)->names.push_back(obj->path);
	} catch (...) {
		// Out of memory: the list comes back short rather than unwinding the library.
	}
}

cbus_context *do_connect(const char *path) noexcept
{
	try {
		return cbus_connect(path);
	} catch (...) {
		return nullptr;
	}
}

int do_lookup(conn *c, const char *path, cbus_lookup_handler_t cb) noexcept
{
	try {
		return cbus_lookup(c->ctx, path, cb, c);
	} catch (...) {
		return CBUS_STATUS_UNKNOWN_ERROR;
	}
}

// ---- Lua functions ---------------------------------------------------------

conn *check_conn(lua_State *L)
{
	auto *c = static_cast<conn *>(luaL_checkudata(L, 1, conn_meta));
	return c;
}

int push_failure(lua_State *L, int status)
{
	lua_pushnil(L);
	lua_pushinteger(L, status);
	return 2;
}

int l_connect(lua_State *L)
{
	const char *path = luaL_optstring(L, 1, nullptr);
	lua_Number timeout = luaL_optnumber(L, 2, default_timeout_s);
	auto *c = new (lua_newuserdata(L, sizeof(conn))) conn();
	luaL_getmetatable(L, conn_meta);
	lua_setmetatable(L, -2);
	c->timeout_ms = timeout > 0 ? static_cast<int>(timeout * 1000) : 0;
	c->ctx = do_connect(path);
	if (!c->ctx) {
		release(c);
		return push_failure(L, CBUS_STATUS_CONNECTION_FAILED);
	}
	return 1;
}

int l_call(lua_State *L)
{
	conn *c = check_conn(L);
	const char *object = luaL_checkstring(L, 2);
	const char *method = luaL_checkstring(L, 3);
	luaL_checktype(L, 4, LUA_TTABLE);
	if (!c->ctx)
		return push_failure(L, CBUS_STATUS_CONNECTION_FAILED);
	clear_results(c);

	tlv_buf b{};
	if (tlv_buf_init(&b, 0) < 0)
		return push_failure(L, CBUS_STATUS_UNKNOWN_ERROR);
	bool ok = add_table_fields(L, &b, 4, false, 0);
	int ret = ok ? do_call(c, object, method, tlv_buf_root(&b)) : CBUS_STATUS_INVALID_ARGUMENT;
	tlv_buf_free(&b);
	if (ret) {
		clear_results(c);
		return push_failure(L, ret);
	}
	int n = static_cast<int>(c->replies.size());
	luaL_checkstack(L, n + 1, "too many replies");
	for (tlv_attr *r : c->replies)
		push_fields(L, tlv_data(r), tlv_len(r), false);
	clear_results(c);
	return n;
}

int l_signatures(lua_State *L)
{
	conn *c = check_conn(L);
	const char *object = luaL_checkstring(L, 2);
	if (!c->ctx || std::strchr(object, '*'))
		return 0;
	clear_results(c);
	int ret = do_lookup(c, object, signature_cb);
	if (ret || c->names.empty()) {
		clear_results(c);
		return 0;
	}
	lua_newtable(L);
	for (tlv_attr *sig : c->replies) {
		tlv_attr *m;
		size_t rem;
		tlv_for_each_attr(m, sig, rem)
		{
			lua_newtable(L);
			tlv_attr *a;
			size_t rem2;
			tlvmsg_for_each_attr(a, m, rem2)
			{
				if (tlvmsg_type(a) != TLVMSG_TYPE_INT32)
					continue;
				lua_pushinteger(L, static_cast<int32_t>(tlvmsg_get_u32(a)));
				lua_setfield(L, -2, tlvmsg_name(a));
			}
			lua_setfield(L, -2, tlvmsg_name(m));
		}
	}
	clear_results(c);
	return 1;
}

int l_objects(lua_State *L)
{
	conn *c = check_conn(L);
	if (!c->ctx)
		return push_failure(L, CBUS_STATUS_CONNECTION_FAILED);
	clear_results(c);
	int ret = do_lookup(c, nullptr, names_cb);
	if (ret) {
		clear_results(c);
		return push_failure(L, ret);
	}
	lua_createtable(L, static_cast<int>(c->names.size()), 0);
	int i = 1;
	for (const std::string &n : c->names) {
		lua_pushlstring(L, n.data(), n.size());
		lua_rawseti(L, -2, i++);
	}
	clear_results(c);
	return 1;
}

int l_close(lua_State *L)
{
	release(check_conn(L));
	return 0;
}

int l_gc(lua_State *L)
{
	conn *c = check_conn(L);
	release(c);
	c->~conn();
	return 0;
}

const luaL_Reg conn_methods[] = {
	{"call", l_call}, {"signatures", l_signatures}, {"objects", l_objects}, {"close", l_close}, {nullptr, nullptr},
};

const luaL_Reg module_functions[] = {
	{"connect", l_connect},
	{nullptr, nullptr},
};

} // namespace

extern "C" int luaopen_cbus(lua_State *L)
{
	luaL_newmetatable(L, conn_meta);
	lua_pushcfunction(L, l_gc);
	lua_setfield(L, -2, "__gc");
	lua_newtable(L);
	luaL_register(L, nullptr, conn_methods);
	lua_setfield(L, -2, "__index");
	lua_pop(L, 1);
	luaL_register(L, "cbus", module_functions);
	return 1;
}
