// The Lua binding `wlinfo`: wlinfo.type(device) names the driver of a
// wireless device ("nl80211") or gives nil; wlinfo.nl80211 holds one
// function per query, called with the device name, giving nil for a query
// that cannot be answered.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "format.h"
#include "wlinfo.h"

namespace {

// The back end pointer travels as upvalue 1 of the running closure, put there by luaopen_wlinfo. A
// query function registered without that upvalue would get no usable table here.
const wlinfo_ops *ops(lua_State *L)
{
	return static_cast<const wlinfo_ops *>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The template argument is a pointer to one field of wlinfo_ops, so each integer query gets its
// own plain lua_CFunction without a hand-written wrapper. An empty table slot and an operation
// that returns non-zero both end as nil, while a missing device name raises a Lua error through
// luaL_checkstring.
template <int (*wlinfo_ops::*fn)(const char *, int *)>
int int_query(lua_State *L)
{
	const char *dev = luaL_checkstring(L, 1);
	int v = 0;
	auto op = ops(L)->*fn;
	if (op && op(dev, &v) == 0)
		lua_pushinteger(L, v);
	else
		lua_pushnil(L);
	return 1;
}

// N is the buffer size that the chosen operation may fill, terminator included; the operation gets
// no length of its own. A new entry in `queries` therefore needs an N at least as large as what
// every back end writes for that field.
template <int (*wlinfo_ops::*fn)(const char *, char *), std::size_t N>
int string_query(lua_State *L)
{
	const char *dev = luaL_checkstring(L, 1);
	char buf[N] = {};
	auto op = ops(L)->*fn;
	if (op && op(dev, buf) == 0) {
		// Ends the text inside the buffer even if the operation filled all N bytes, since
		// lua_pushstring reads up to a zero byte.
		buf[N - 1] = 0;
		lua_pushstring(L, buf);
	} else {
		lua_pushnil(L);
	}
	return 1;
}

int l_mode(lua_State *L)
{
	int mode = 0;
	// The slot is called without the null test that int_query makes, so a back end has to provide
	// `mode`. The same holds for `encryption` below.
	if (ops(L)->mode(luaL_checkstring(L, 1), &mode) == 0)
		lua_pushstring(L, wlinfo::opmode_name(mode));
	else
		lua_pushnil(L);
	return 1;
}

// Expects the target table on top of the stack. Once the value is pushed the table sits at -2, and
// lua_setfield pops the value again, so calls can follow one another without tracking the stack.
void set_int(lua_State *L, const char *k, lua_Integer v)
{
	lua_pushinteger(L, v);
	lua_setfield(L, -2, k);
}

// A 32-bit counter or rate as a Lua number: lua_Integer is a signed 32-bit
// int on a 32-bit CPU, where the larger half would turn negative.
void set_u32(lua_State *L, const char *k, std::uint32_t v)
{
	lua_pushnumber(L, static_cast<lua_Number>(v));
	lua_setfield(L, -2, k);
}

void set_bool(lua_State *L, const char *k, bool v)
{
	lua_pushboolean(L, v);
	lua_setfield(L, -2, k);
}

// Leaves the new table on top of the stack instead of storing it: l_encryption returns it as the
// result, and l_scanlist files it under "encryption" in the network's table.
void push_crypto(lua_State *L, const wlinfo_crypto_entry &c)
{
	lua_newtable(L);
	lua_pushstring(L, wlinfo::crypto_description(c).c_str());
	lua_setfield(L, -2, "description");
	set_bool(L, "enabled", c.enabled);
	set_bool(L, "wep", c.wep);
	set_int(L, "wpa", c.wpa_version);
	lua_pushstring(L, wlinfo::suite_text(c.auth_suites).c_str());
	lua_setfield(L, -2, "auth_suites");
	lua_pushstring(L, wlinfo::cipher_text(c.pair_ciphers).c_str());
	lua_setfield(L, -2, "pair_ciphers");
	lua_pushstring(L, wlinfo::cipher_text(c.group_ciphers).c_str());
	lua_setfield(L, -2, "group_ciphers");
}

int l_encryption(lua_State *L)
{
	wlinfo_crypto_entry c{};
	if (ops(L)->encryption(luaL_checkstring(L, 1), &c) == 0)
		push_crypto(L, c);
	else
		lua_pushnil(L);
	return 1;
}

// Builds the rate as a table of its own and stores it under `name` in the table that was on top at
// the call, leaving the stack as it was. With the nl80211 back end an mcs of -1 means that no MCS
// index was reported.
void push_rate(lua_State *L, const char *name, const wlinfo_rate_entry &r)
{
	lua_newtable(L);
	set_u32(L, "rate", r.rate);
	set_int(L, "mhz", r.mhz);
	set_bool(L, "ht", r.is_ht);
	set_bool(L, "vht", r.is_vht);
	set_bool(L, "he", r.is_he);
	set_int(L, "mcs", r.mcs);
	set_int(L, "nss", r.nss);
	set_bool(L, "short_gi", r.is_short_gi);
	set_int(L, "he_gi", r.he_gi);
	set_int(L, "he_dcm", r.he_dcm);
	lua_setfield(L, -2, name);
}

// Turns the packed records an operation writes into a vector. False means the query failed or is
// not offered, and callers give nil; a query that worked but found nothing returns true with an
// empty vector, which becomes an empty table.
template <class Entry>
bool list(lua_State *L, int (*op)(const char *, char *, int *), std::vector<Entry> &out)
{
	std::vector<char> buf(WLINFO_BUFSIZE);
	int len = 0;
	if (!op || op(luaL_checkstring(L, 1), buf.data(), &len) != 0)
		return false;
	// Only whole records are taken. With a 100-byte Entry and len 250, offsets 0 and 100 are read
	// and the loop stops at 200, because 300 is past the end.
	for (int off = 0; off + static_cast<int>(sizeof(Entry)) <= len; off += static_cast<int>(sizeof(Entry))) {
		Entry e;
		// Copied out rather than read through a cast pointer, since a char buffer gives no promise
		// about alignment for Entry.
		std::memcpy(&e, buf.data() + off, sizeof(e));
		out.push_back(e);
	}
	return true;
}

int l_assoclist(lua_State *L)
{
	std::vector<wlinfo_assoclist_entry> v;
	if (!list(L, ops(L)->assoclist, v)) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	for (auto &e : v) {
		lua_newtable(L);
		set_int(L, "signal", e.signal);
		set_int(L, "noise", e.noise);
		set_u32(L, "inactive", e.inactive);
		set_u32(L, "rx_packets", e.rx_packets);
		set_u32(L, "tx_packets", e.tx_packets);
		push_rate(L, "rx", e.rx_rate);
		push_rate(L, "tx", e.tx_rate);
		// Stations are keyed by MAC text, so the result is a map without order, and a second
		// record with the same address would replace the first.
		lua_setfield(L, -2, wlinfo::mac_text(e.mac).c_str());
	}
	return 1;
}

int l_freqlist(lua_State *L)
{
	std::vector<wlinfo_freqlist_entry> v;
	if (!list(L, ops(L)->freqlist, v)) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	// Lua sequences start at 1, so `#` and ipairs work on the result. lua_rawseti pops the entry's
	// table and leaves the list on top for the next round.
	int i = 1;
	for (auto &e : v) {
		lua_newtable(L);
		set_int(L, "mhz", e.mhz);
		set_int(L, "channel", e.channel);
		set_bool(L, "restricted", e.restricted);
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

int l_txpwrlist(lua_State *L)
{
	std::vector<wlinfo_txpwrlist_entry> v;
	if (!list(L, ops(L)->txpwrlist, v)) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	int i = 1;
	for (auto &e : v) {
		lua_newtable(L);
		set_int(L, "dbm", e.dbm);
		set_int(L, "mw", e.mw);
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

int l_scanlist(lua_State *L)
{
	std::vector<wlinfo_scanlist_entry> v;
	if (!list(L, ops(L)->scanlist, v)) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	int i = 1;
	for (auto &e : v) {
		lua_newtable(L);
		lua_pushstring(L, wlinfo::mac_text(e.mac).c_str());
		lua_setfield(L, -2, "bssid");
		// An empty name, as a hidden network sends, leaves the key out, so a script sees nil and
		// not "".
		if (e.ssid[0]) {
			lua_pushstring(L, e.ssid);
			lua_setfield(L, -2, "ssid");
		}
		lua_pushstring(L, wlinfo::opmode_name(e.mode));
		lua_setfield(L, -2, "mode");
		set_int(L, "channel", e.channel);
		set_int(L, "signal", e.signal);
		set_int(L, "quality", e.quality);
		set_int(L, "quality_max", e.quality_max);
		push_crypto(L, e.crypto);
		lua_setfield(L, -2, "encryption");
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

int l_countrylist(lua_State *L)
{
	std::vector<wlinfo_country_entry> v;
	if (!list(L, ops(L)->countrylist, v)) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	int i = 1;
	for (auto &e : v) {
		lua_newtable(L);
		lua_pushstring(L, e.ccode);
		lua_setfield(L, -2, "alpha2");
		lua_pushstring(L, e.name);
		lua_setfield(L, -2, "name");
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

// Bit i of the operation's answer stands for names[i], so the order of the names must follow the
// bit order and `count` must not exceed the array. With the hardware mode names, bits 14 (binary
// 1110) give {b=true, g=true, n=true}; clear bits are absent, not false.
int set_of_bits(lua_State *L, int (*op)(const char *, int *), const char *const *names, int count)
{
	int bits = 0;
	if (!op || op(luaL_checkstring(L, 1), &bits) != 0) {
		lua_pushnil(L);
		return 1;
	}
	lua_newtable(L);
	for (int i = 0; i < count; i++)
		if (bits & (1 << i))
			set_bool(L, names[i], true);
	return 1;
}

int l_hwmodelist(lua_State *L)
{
	static const char *const names[] = {"a", "b", "g", "n", "ac", "ax"};
	return set_of_bits(L, ops(L)->hwmodelist, names, 6);
}

int l_htmodelist(lua_State *L)
{
	return set_of_bits(L, ops(L)->htmodelist, wlinfo_htmode_names, 12);
}

int l_type(lua_State *L)
{
	const char *t = wlinfo_type(luaL_checkstring(L, 1));
	if (t)
		lua_pushstring(L, t);
	else
		lua_pushnil(L);
	return 1;
}

// The sizes match what the operations write: 18 is a 17-character MAC text and its terminator, 3
// is a two-letter country code and its terminator, and 64 and 32 are the limits the nl80211 back
// end gives to snprintf. The null pair at the end stops the loop in luaopen_wlinfo.
const luaL_Reg queries[] = {
	{"mode", l_mode},
	{"ssid", string_query<&wlinfo_ops::ssid, WLINFO_ESSID_MAX_SIZE + 1>},
	{"bssid", string_query<&wlinfo_ops::bssid, 18>},
	{"country", string_query<&wlinfo_ops::country, 3>},
	{"hardware_name", string_query<&wlinfo_ops::hardware_name, 64>},
	{"phyname", string_query<&wlinfo_ops::phyname, 32>},
	{"channel", int_query<&wlinfo_ops::channel>},
	{"frequency", int_query<&wlinfo_ops::frequency>},
	{"bitrate", int_query<&wlinfo_ops::bitrate>},
	{"signal", int_query<&wlinfo_ops::signal>},
	{"noise", int_query<&wlinfo_ops::noise>},
	{"quality", int_query<&wlinfo_ops::quality>},
	{"quality_max", int_query<&wlinfo_ops::quality_max>},
	{"txpower", int_query<&wlinfo_ops::txpower>},
	{"txpower_offset", int_query<&wlinfo_ops::txpower_offset>},
	{"encryption", l_encryption},
	{"assoclist", l_assoclist},
	{"freqlist", l_freqlist},
	{"txpwrlist", l_txpwrlist},
	{"scanlist", l_scanlist},
	{"countrylist", l_countrylist},
	{"hwmodelist", l_hwmodelist},
	{"htmodelist", l_htmodelist},
	{nullptr, nullptr},
};

} // namespace

// Lua's require looks this symbol up by name, so it needs C linkage and default visibility. The
// module table it leaves on the stack is the value require returns.
extern "C" __attribute__((visibility("default"))) int luaopen_wlinfo(lua_State *L)
{
	lua_newtable(L);
	lua_pushcfunction(L, l_type);
	lua_setfield(L, -2, "type");

	// one table per back end; this build has one
	const wlinfo_ops *nl = wlinfo_backend_by_name("nl80211");
	lua_newtable(L);
	for (const luaL_Reg *q = queries; q->name; q++) {
		// Each closure carries the back end as its upvalue, so the same C functions could serve a
		// second table with another pointer. Light userdata holds a non-const pointer, hence the
		// const_cast; ops() restores the const.
		lua_pushlightuserdata(L, const_cast<wlinfo_ops *>(nl));
		lua_pushcclosure(L, q->func, 1);
		lua_setfield(L, -2, q->name);
	}
	lua_setfield(L, -2, "nl80211");
	return 1;
}
