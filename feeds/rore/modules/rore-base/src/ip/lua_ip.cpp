// rore.ip: address objects and rtnetlink queries for the web runtime.
//
// Lua errors are longjmps: every function below either holds only trivially
// destructible locals when it calls into Lua, or keeps its C++ state in a
// userdata box (lua_box.hpp).
#include "cidr.hpp"
#include "lua_box.hpp"
#include "rtnl.hpp"

#include <lua.hpp>

#include <linux/neighbour.h>
#include <net/if.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

using namespace rore_ip;

namespace {

constexpr const char *cidr_mt = "rore.ip.cidr";

// Returns null rather than raising, so callers pick their own failure. The metatable at idx is
// compared by identity with the registered one, which keeps a foreign userdata from being cast to
// cidr. Both metatables are popped on either outcome, leaving the stack as it was.
cidr *to_cidr(lua_State *L, int idx)
{
	void *p = lua_touserdata(L, idx);
	if (!p || !lua_getmetatable(L, idx))
		return nullptr;
	lua_getfield(L, LUA_REGISTRYINDEX, cidr_mt);
	bool same = lua_rawequal(L, -1, -2);
	lua_pop(L, 2);
	return same ? static_cast<cidr *>(p) : nullptr;
}

// Copies c into Lua-owned memory and leaves the new object on top. A cidr has no destructor to
// run, so the userdata needs no __gc and no box.
void push_cidr(lua_State *L, const cidr &c)
{
	void *p = lua_newuserdata(L, sizeof(cidr));
	new (p) cidr(c);
	luaL_getmetatable(L, cidr_mt);
	lua_setmetatable(L, -2);
}

// Expects the table being filled on top of the stack. An empty optional leaves the field nil,
// which is how scripts see an absent attribute.
void push_opt_cidr(lua_State *L, const char *field, const std::optional<cidr> &c)
{
	if (!c)
		return;
	push_cidr(L, *c);
	lua_setfield(L, -2, field);
}

bool to_u32(lua_Number d, std::uint32_t &out)
{
	// Writing the range test as a negation also rejects NaN, for which both comparisons are false.
	// 4294967295 passes, while 4294967296 and 1.5 fail.
	if (!(d >= 0 && d <= 4294967295.0) || d != std::floor(d))
		return false;
	out = static_cast<std::uint32_t>(d);
	return true;
}

// The view points into the Lua string, so it is valid just while that value stays reachable, here
// by staying on the stack. Embedded NULs are kept because the length comes from Lua.
std::string_view to_view(lua_State *L, int idx)
{
	std::size_t n = 0;
	const char *s = lua_tolstring(L, idx, &n);
	return {s, n};
}

// The value at idx read as an address: text of any family, an address
// object, or a number placed in number_family.
std::optional<cidr> read_addr(lua_State *L, int idx, std::uint16_t number_family)
{
	switch (lua_type(L, idx)) {
	case LUA_TSTRING:
		return parse_cidr(to_view(L, idx));
	// With number_family IPv4, 3232235777 becomes 192.168.1.1. With MAC, the same four bytes land
	// at the end of the six.
	case LUA_TNUMBER: {
		std::uint32_t n;
		if (!to_u32(lua_tonumber(L, idx), n))
			return std::nullopt;
		return from_number(number_family, n);
	}
	case LUA_TUSERDATA:
		if (cidr *c = to_cidr(L, idx))
			return *c;
		return std::nullopt;
	default:
		return std::nullopt;
	}
}

// Returns the object inside the userdata, not a copy, so a write through the pointer changes what
// the script holds. luaL_error does not return, hence a caller never sees null.
cidr *check_self(lua_State *L)
{
	cidr *c = to_cidr(L, 1);
	if (!c)
		luaL_error(L, "Invalid operand");
	return c;
}

// A bare number takes the family of self, so adding 1 works alike for IPv4, IPv6 and MAC. Text and
// objects keep their own family, which may differ from self; the operation called next has to cope
// with that.
cidr check_operand(lua_State *L, int idx, const cidr &self)
{
	auto c = read_addr(L, idx, self.family);
	if (!c)
		luaL_error(L, "Invalid operand");
	return *c;
}

int check_prefix(lua_State *L, int idx, std::uint16_t family)
{
	switch (lua_type(L, idx)) {
	case LUA_TNUMBER: {
		lua_Number d = lua_tonumber(L, idx);
		if (!(d >= 0 && d <= full_bits(family)) || d != std::floor(d))
			return luaL_error(L, "Invalid prefix size");
		return static_cast<int>(d);
	}
	case LUA_TSTRING: {
		auto p = parse_prefix(family, to_view(L, idx));
		if (!p)
			return luaL_error(L, "Invalid netmask format");
		return *p;
	}
	default:
		return luaL_error(L, "Invalid data type");
	}
}

// An omitted argument means the object's own prefix; an explicit one applies to this call and
// leaves self.bits alone.
int opt_prefix(lua_State *L, int idx, const cidr &self)
{
	return lua_isnoneornil(L, idx) ? self.bits : check_prefix(L, idx, self.family);
}

// new, IPv4, IPv6, MAC: family 0 accepts any text; a number becomes a MAC.
int construct(lua_State *L, std::uint16_t family)
{
	// Unreadable text or a wrong family returns no value, so scripts can test the result, whereas
	// a bad second argument raises through check_prefix.
	auto c = read_addr(L, 1, family ? family : family_mac);
	if (!c || (family && c->family != family))
		return 0;
	if (!lua_isnoneornil(L, 2))
		c->bits = static_cast<std::int16_t>(check_prefix(L, 2, c->family));
	push_cidr(L, *c);
	return 1;
}

int l_new(lua_State *L)
{
	return construct(L, 0);
}
int l_ipv4(lua_State *L)
{
	return construct(L, family_ipv4);
}
int l_ipv6(lua_State *L)
{
	return construct(L, family_ipv6);
}
int l_mac(lua_State *L)
{
	return construct(L, family_mac);
}

void push_text(lua_State *L, const cidr &c)
{
	char buf[format_max];
	std::size_t n = format(c, buf);
	lua_pushlstring(L, buf, n);
}

// Validates and normalises in one step: the script gets the canonical text back, or no value when
// the input is unreadable or of another family.
int check_family(lua_State *L, std::uint16_t family)
{
	auto c = read_addr(L, 1, family);
	if (!c || c->family != family)
		return 0;
	push_text(L, *c);
	return 1;
}

int l_checkip4(lua_State *L)
{
	return check_family(L, family_ipv4);
}
int l_checkip6(lua_State *L)
{
	return check_family(L, family_ipv6);
}
int l_checkmac(lua_State *L)
{
	return check_family(L, family_mac);
}

// ---- address object methods ----

template <bool (*Pred)(const cidr &)>
int m_pred(lua_State *L)
{
	// Pred is a template argument, so each instantiation is an ordinary lua_CFunction that fits
	// the method table without an upvalue.
	lua_pushboolean(L, Pred(*check_self(L)));
	return 1;
}

bool is4(const cidr &c)
{
	return c.family == family_ipv4;
}
bool is6(const cidr &c)
{
	return c.family == family_ipv6;
}
bool ismac(const cidr &c)
{
	return c.family == family_mac;
}
// Bit 0x02 of the first octet marks a locally administered address: 02:00:00:00:00:01 has it,
// 00:00:00:00:00:01 does not.
bool ismaclocal(const cidr &c)
{
	return c.family == family_mac && (c.addr[0] & 0x02);
}
// Bit 0x01 of the first octet is the group bit, so broadcast ff:ff:ff:ff:ff:ff counts as well as
// 01:00:5e:00:00:01.
bool ismacmcast(const cidr &c)
{
	return c.family == family_mac && (c.addr[0] & 0x01);
}

int m_compare(lua_State *L, int want)
{
	cidr *a = check_self(L);
	int r = compare(*a, check_operand(L, 2, *a));
	bool res = false;
	switch (want) {
	case 0:
		res = r < 0;
		break;
	case 1:
		res = r <= 0;
		break;
	case 2:
		res = r == 0;
		break;
	case 3:
		res = r > 0;
		break;
	}
	lua_pushboolean(L, res);
	return 1;
}

int m_lower(lua_State *L)
{
	return m_compare(L, 0);
}
int m_lower_equal(lua_State *L)
{
	return m_compare(L, 1);
}
int m_equal(lua_State *L)
{
	return m_compare(L, 2);
}
int m_higher(lua_State *L)
{
	return m_compare(L, 3);
}

// Getter and setter in one. The setter changes the object in place, visible through every
// reference to it, and check_prefix raises before the assignment, so a bad value leaves the old
// length.
int m_prefix(lua_State *L)
{
	cidr *a = check_self(L);
	if (!lua_isnoneornil(L, 2))
		a->bits = static_cast<std::int16_t>(check_prefix(L, 2, a->family));
	lua_pushinteger(L, a->bits);
	return 1;
}

int m_network(lua_State *L)
{
	cidr *a = check_self(L);
	push_cidr(L, network(*a, opt_prefix(L, 2, *a)));
	return 1;
}

int m_host(lua_State *L)
{
	// Works on a copy, so dropping the prefix does not touch the script's object.
	cidr c = *check_self(L);
	c.bits = static_cast<std::int16_t>(full_bits(c.family));
	push_cidr(L, c);
	return 1;
}

int m_mask(lua_State *L)
{
	cidr *a = check_self(L);
	push_cidr(L, netmask(*a, opt_prefix(L, 2, *a)));
	return 1;
}

int m_broadcast(lua_State *L)
{
	cidr *a = check_self(L);
	// The prefix is checked before the family, so an invalid one raises even for IPv6 and MAC,
	// which otherwise return no value.
	int p = opt_prefix(L, 2, *a);
	if (a->family != family_ipv4)
		return 0;
	push_cidr(L, last_addr(*a, p));
	return 1;
}

int m_minhost(lua_State *L)
{
	push_cidr(L, min_host(*check_self(L)));
	return 1;
}

int m_maxhost(lua_State *L)
{
	push_cidr(L, max_host(*check_self(L)));
	return 1;
}

template <std::optional<cidr> (*Conv)(const cidr &)>
int m_convert(lua_State *L)
{
	// An empty result means the conversion does not apply to this address; the script then gets no
	// value instead of an error.
	auto c = Conv(*check_self(L));
	if (!c)
		return 0;
	push_cidr(L, *c);
	return 1;
}

int m_unscoped(lua_State *L)
{
	cidr c = *check_self(L);
	c.scope = 0;
	push_cidr(L, c);
	return 1;
}

int m_contains(lua_State *L)
{
	cidr *a = check_self(L);
	lua_pushboolean(L, contains(*a, check_operand(L, 2, *a)));
	return 1;
}

template <bool (*Op)(cidr &, const cidr &)>
int m_arith(lua_State *L)
{
	cidr *a = check_self(L);
	cidr b = check_operand(L, 2, *a);
	cidr r = *a;
	bool ok = Op(r, b);
	if (lua_toboolean(L, 3)) {
		*a = r;
		lua_pushboolean(L, ok);
	} else {
		push_cidr(L, r);
	}
	return 1;
}

int m_string(lua_State *L)
{
	push_text(L, *check_self(L));
	return 1;
}

const luaL_Reg cidr_methods[] = {
	{"is4", m_pred<is4>},
	{"is4rfc1918", m_pred<is4rfc1918>},
	{"is4linklocal", m_pred<is4linklocal>},
	{"is6", m_pred<is6>},
	{"is6linklocal", m_pred<is6linklocal>},
	{"is6mapped4", m_pred<is6mapped4>},
	{"ismac", m_pred<ismac>},
	{"ismaclocal", m_pred<ismaclocal>},
	{"ismacmcast", m_pred<ismacmcast>},
	{"lower", m_lower},
	{"higher", m_higher},
	{"equal", m_equal},
	{"prefix", m_prefix},
	{"network", m_network},
	{"host", m_host},
	{"mask", m_mask},
	{"broadcast", m_broadcast},
	{"mapped4", m_convert<mapped4>},
	{"unscoped", m_unscoped},
	{"tomac", m_convert<to_mac>},
	{"tolinklocal", m_convert<to_linklocal>},
	{"contains", m_contains},
	{"add", m_arith<add>},
	{"sub", m_arith<sub>},
	{"minhost", m_minhost},
	{"maxhost", m_maxhost},
	{"string", m_string},
	{nullptr, nullptr},
};

// Lua 5.1 calls __eq, __lt and __le for two userdata sharing the metamethod, so comparing with
// text needs the named methods. __add and __sub also fire with the address on the right, but
// check_self then raises on the left operand. Operators pass no third argument, so m_arith makes a
// new object.
const luaL_Reg cidr_meta[] = {
	{"__lt", m_lower},       {"__le", m_lower_equal},  {"__eq", m_equal},  {"__add", m_arith<add>},
	{"__sub", m_arith<sub>}, {"__tostring", m_string}, {nullptr, nullptr},
};

// ---- kernel queries ----

int push_failure(lua_State *L, int err, const char *msg = nullptr)
{
	lua_pushnil(L);
	lua_pushinteger(L, err);
	lua_pushstring(L, msg ? msg : err == ENOMEM ? "Out of memory" : std::strerror(err));
	return 3;
}

// Takes lua_Number because lua_Integer may be 32 bits wide, where an unsigned value such as
// 4294967295 would turn negative. The table must be on top when called.
void set_int(lua_State *L, const char *field, lua_Number v)
{
	lua_pushnumber(L, v);
	lua_setfield(L, -2, field);
}

void set_bool(lua_State *L, const char *field, bool v)
{
	lua_pushboolean(L, v);
	lua_setfield(L, -2, field);
}

void set_ifname(lua_State *L, const char *field, unsigned idx)
{
	char name[IF_NAMESIZE];
	// Index 0 stands for no interface. The lookup can also fail if the interface vanished after
	// the kernel answered; the field is then left out.
	if (idx != 0 && if_indextoname(idx, name)) {
		lua_pushstring(L, name);
		lua_setfield(L, -2, field);
	}
}

// Leaves exactly one table on the stack, as deliver requires of its push argument. Optional parts
// the kernel did not send stay nil.
void push_route(lua_State *L, const route_entry &e)
{
	lua_createtable(L, 0, 16);
	set_int(L, "type", e.type);
	set_int(L, "family", e.family);
	push_cidr(L, e.dest);
	lua_setfield(L, -2, "dest");
	push_opt_cidr(L, "gw", e.gw);
	push_opt_cidr(L, "from", e.from);
	push_opt_cidr(L, "src", e.src);
	set_ifname(L, "iif", e.iif);
	set_ifname(L, "dev", e.oif);
	set_int(L, "table", e.table);
	set_int(L, "proto", e.proto);
	set_int(L, "scope", e.scope);
	if (e.metric)
		set_int(L, "metric", *e.metric);
	if (e.expires)
		set_int(L, "expires", static_cast<lua_Number>(*e.expires));
	if (e.error)
		set_int(L, "error", *e.error);
}

int l_route(lua_State *L)
{
	auto dst = read_addr(L, 1, family_ipv4);
	if (!dst || dst->family == family_mac)
		return push_failure(L, EINVAL, "Invalid destination");
	std::optional<cidr> src;
	if (!lua_isnoneornil(L, 2)) {
		// A numeric source is placed in the destination's family, so the family comparison below
		// can fail for text and objects, not for numbers.
		src = read_addr(L, 2, dst->family);
		if (!src || src->family == family_mac)
			return push_failure(L, EINVAL, "Invalid source");
		if (src->family != dst->family)
			return push_failure(L, EINVAL, "Different source/destination family");
	}
	route_entry e;
	if (int err = route_get(*dst, src ? &*src : nullptr, e))
		return push_failure(L, err);
	push_route(L, e);
	return 1;
}

// Filter fields that name an interface: an unknown name matches nothing.
std::optional<unsigned> filter_ifname(lua_State *L, int t, const char *field)
{
	lua_getfield(L, t, field);
	std::optional<unsigned> r;
	// Three outcomes: nil gives an empty optional (no constraint), a known name its index, and an
	// unknown or overlong name 0, which if_match refuses for every entry. The size test leaves
	// room for the terminating NUL in the zeroed buffer.
	if (lua_type(L, -1) == LUA_TSTRING) {
		char name[IF_NAMESIZE] = {};
		auto v = to_view(L, -1);
		if (v.size() < IF_NAMESIZE && v.find('\0') == std::string_view::npos) {
			std::memcpy(name, v.data(), v.size());
			r = if_nametoindex(name);
		} else {
			r = 0;
		}
	} else if (!lua_isnil(L, -1)) {
		luaL_error(L, "Invalid operand");
	}
	lua_pop(L, 1);
	return r;
}

std::optional<unsigned> filter_number(lua_State *L, int t, const char *field)
{
	lua_getfield(L, t, field);
	std::optional<unsigned> r;
	if (lua_type(L, -1) == LUA_TNUMBER) {
		std::uint32_t v;
		// A negative, fractional or too large number must still constrain the result, so it
		// becomes 0xffffffff rather than an empty optional, which would match everything.
		r = to_u32(lua_tonumber(L, -1), v) ? v : 0xffffffffu;
	} else if (!lua_isnil(L, -1)) {
		luaL_error(L, "Invalid operand");
	}
	lua_pop(L, 1);
	return r;
}

// Unlike an unknown interface name, an address that cannot be read raises. Numbers are taken as
// IPv4.
std::optional<cidr> filter_addr(lua_State *L, int t, const char *field)
{
	lua_getfield(L, t, field);
	std::optional<cidr> r;
	if (!lua_isnil(L, -1)) {
		r = read_addr(L, -1, family_ipv4);
		if (!r)
			luaL_error(L, "Invalid operand");
	}
	lua_pop(L, 1);
	return r;
}

// Zero on the entry's side means it has no such interface. Without the extra test, an unknown name
// (0) would match exactly those entries.
bool if_match(const std::optional<unsigned> &want, unsigned have)
{
	return !want || (have != 0 && *want == have);
}

bool num_match(const std::optional<unsigned> &want, unsigned have)
{
	return !want || *want == have;
}

// The entry's address must lie within the filter's prefix, and with exact
// also have the same prefix length.
bool addr_match(const std::optional<cidr> &want, const std::optional<cidr> &have, bool exact)
{
	if (!want)
		return true;
	return have && contains(*want, *have) && (!exact || want->bits == have->bits);
}

// An empty optional means no constraint. The members need no destructor, so the struct can sit on
// the C stack while reading further fields may raise.
struct route_filter {
	std::optional<unsigned> family, iif, oif, type, scope, proto, table;
	std::optional<cidr> gw, from, src, dest;
	bool from_exact = false, dest_exact = false;
};

// from_exact/dest_exact: an address text of its own (the entry's prefix
// must be exactly that one), or true to make from/dest exact.
void filter_exact(lua_State *L, int t, const char *field, std::optional<cidr> &addr, bool &exact)
{
	lua_getfield(L, t, field);
	int type = lua_type(L, -1);
	lua_pop(L, 1);
	if (type == LUA_TBOOLEAN) {
		lua_getfield(L, t, field);
		exact = lua_toboolean(L, -1);
		lua_pop(L, 1);
	} else if (type != LUA_TNIL) {
		addr = filter_addr(L, t, field);
		exact = true;
	}
}

route_filter read_route_filter(lua_State *L, int t)
{
	route_filter f;
	if (lua_isnoneornil(L, t))
		return f;
	luaL_checktype(L, t, LUA_TTABLE);
	f.family = filter_number(L, t, "family");
	f.iif = filter_ifname(L, t, "iif");
	f.oif = filter_ifname(L, t, "oif");
	f.type = filter_number(L, t, "type");
	f.scope = filter_number(L, t, "scope");
	f.proto = filter_number(L, t, "proto");
	f.table = filter_number(L, t, "table");
	f.gw = filter_addr(L, t, "gw");
	f.from = filter_addr(L, t, "from");
	f.src = filter_addr(L, t, "src");
	f.dest = filter_addr(L, t, "dest");
	filter_exact(L, t, "from_exact", f.from, f.from_exact);
	filter_exact(L, t, "dest_exact", f.dest, f.dest_exact);
	return f;
}

// Every condition must hold. The family is the script-facing 4 or 6 on both sides, not an AF_
// constant.
bool route_matches(const route_filter &f, const route_entry &e)
{
	return num_match(f.family, static_cast<unsigned>(e.family)) && if_match(f.iif, e.iif) &&
	       if_match(f.oif, e.oif) && num_match(f.type, e.type) && num_match(f.scope, e.scope) &&
	       num_match(f.proto, e.proto) && num_match(f.table, e.table) && addr_match(f.gw, e.gw, false) &&
	       addr_match(f.src, e.src, false) && addr_match(f.from, e.from, f.from_exact) &&
	       addr_match(f.dest, e.dest, f.dest_exact);
}

// Narrows the kernel dump where possible. Any other number, say 5, asks for all families, and the
// entry match afterwards rejects what does not fit.
int dump_family(const std::optional<unsigned> &family)
{
	return family && (*family == 4 || *family == 6) ? static_cast<int>(*family) : 0;
}

// Passes every matching entry to the callback at index 2, or returns them
// as a list.
template <class Entry, class Match, class Push>
int deliver(lua_State *L, const std::vector<Entry> &entries, Match match, Push push)
{
	// Tested before a table is pushed, which could otherwise take slot 2. If the script passed one
	// argument, slot 2 holds the box, a userdata, so list mode is chosen.
	bool callback = lua_isfunction(L, 2);
	if (!callback)
		lua_newtable(L);
	int n = 0;
	for (const Entry &e : entries) {
		if (!match(e))
			continue;
		if (callback) {
			lua_pushvalue(L, 2);
			push(L, e);
			// The callback may raise. The entries belong to the box further down the stack, so the
			// collector frees them although this loop is abandoned.
			lua_call(L, 1, 0);
		} else {
			push(L, e);
			// n counts matches, not entries, so the list has no gaps for Lua's length operator.
			lua_rawseti(L, -2, ++n);
		}
	}
	if (callback)
		lua_pushboolean(L, 1);
	return 1;
}

struct route_job {
	std::vector<route_entry> entries;
};

int l_routes(lua_State *L)
{
	// Arguments are read before the box is made and the kernel asked, so a bad filter raises
	// before any of that work.
	route_filter f = read_route_filter(L, 1);
	auto *job = push_box<route_job>(L);
	if (int err = route_dump(dump_family(f.family), job->entries))
		return push_failure(L, err);
	return deliver(
		L, job->entries, [&](const route_entry &e) { return route_matches(f, e); }, push_route);
}

struct neigh_filter {
	std::optional<unsigned> family, dev;
	std::optional<cidr> dest, mac;
};

void push_neigh(lua_State *L, const neigh_entry &e)
{
	lua_createtable(L, 0, 8);
	set_int(L, "family", e.family);
	set_ifname(L, "dev", e.dev);
	push_opt_cidr(L, "dest", e.dest);
	push_opt_cidr(L, "mac", e.mac);
	// These two are always present as booleans, whereas the state names below appear only when
	// their bit is set.
	set_bool(L, "router", e.flags & NTF_ROUTER);
	set_bool(L, "proxy", e.flags & NTF_PROXY);
	static constexpr struct {
		std::uint16_t bit;
		const char *name;
	} states[] = {
		{NUD_INCOMPLETE, "incomplete"}, {NUD_REACHABLE, "reachable"}, {NUD_STALE, "stale"},
		{NUD_DELAY, "delay"},           {NUD_PROBE, "probe"},         {NUD_FAILED, "failed"},
		{NUD_NOARP, "noarp"},           {NUD_PERMANENT, "permanent"},
	};
	for (const auto &s : states)
		if (e.state & s.bit)
			set_bool(L, s.name, true);
}

struct neigh_job {
	std::vector<neigh_entry> entries;
};

int l_neighbors(lua_State *L)
{
	neigh_filter f;
	if (!lua_isnoneornil(L, 1)) {
		luaL_checktype(L, 1, LUA_TTABLE);
		f.family = filter_number(L, 1, "family");
		f.dev = filter_ifname(L, 1, "dev");
		f.dest = filter_addr(L, 1, "dest");
		f.mac = filter_addr(L, 1, "mac");
	}
	auto *job = push_box<neigh_job>(L);
	if (int err = neigh_dump(dump_family(f.family), job->entries))
		return push_failure(L, err);
	// A mac filter needs full equality, not prefix containment, and an entry without a link-layer
	// address fails it.
	auto match = [&](const neigh_entry &e) {
		return num_match(f.family, static_cast<unsigned>(e.family)) && if_match(f.dev, e.dev) &&
		       addr_match(f.dest, e.dest, false) && (!f.mac || (e.mac && compare(*f.mac, *e.mac) == 0));
	};
	return deliver(L, job->entries, match, push_neigh);
}

int l_link(lua_State *L)
{
	// luaL_checkstring raises for a wrong type and turns a number into a string in place, so the
	// view taken afterwards refers to the final value in slot 1.
	auto name = to_view(L, (luaL_checkstring(L, 1), 1));
	// link_info owns a string, so it is boxed: each table write below can raise for lack of
	// memory.
	auto *info = push_box<link_info>(L);
	if (int err = link_get(name, *info))
		return push_failure(L, err);
	lua_createtable(L, 0, 7);
	set_bool(L, "up", info->up);
	set_int(L, "type", info->type);
	lua_pushlstring(L, info->name.data(), info->name.size());
	lua_setfield(L, -2, "name");
	if (info->mtu)
		set_int(L, "mtu", *info->mtu);
	if (info->qlen)
		set_int(L, "qlen", *info->qlen);
	set_ifname(L, "master", info->master);
	push_opt_cidr(L, "mac", info->mac);
	return 1;
}

const luaL_Reg module_funcs[] = {
	{"new", l_new},           {"IPv4", l_ipv4},           {"IPv6", l_ipv6},         {"MAC", l_mac},
	{"checkip4", l_checkip4}, {"checkip6", l_checkip6},   {"checkmac", l_checkmac}, {"route", l_route},
	{"routes", l_routes},     {"neighbors", l_neighbors}, {"link", l_link},         {nullptr, nullptr},
};

} // namespace

// Entry point called by require. The metatable goes into the registry, where push_cidr and to_cidr
// look it up by name, and the module table is returned without setting a global. luaL_newmetatable
// hands back an existing table, so a repeated load refills the same one.
extern "C" __attribute__((visibility("default"))) int luaopen_rore_ip(lua_State *L)
{
	luaL_newmetatable(L, cidr_mt);
	luaL_register(L, nullptr, cidr_meta);
	lua_newtable(L);
	luaL_register(L, nullptr, cidr_methods);
	lua_setfield(L, -2, "__index");
	lua_pop(L, 1);

	lua_newtable(L);
	luaL_register(L, nullptr, module_funcs);
	return 1;
}
