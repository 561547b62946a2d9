// Polling, clocks and the zero-copy transfers.
#include "sysio.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <unistd.h>

namespace sysio {
namespace {

constexpr const char *poll_names[] = {"in", "pri", "out", "err", "hup", "nval", nullptr};
// Runs parallel to poll_names, so both must keep the same order.
constexpr short poll_values[] = {POLLIN, POLLPRI, POLLOUT, POLLERR, POLLHUP, POLLNVAL};

// Converts in both directions, depending on the first argument. "in" and "out" give 1 | 4 = 5, and
// 5 gives a table with in and out set to true. Flags that are not set are left out of the table.
int f_poll_flags(lua_State *L)
{
	if (lua_type(L, 1) == LUA_TNUMBER) {
		auto mask = static_cast<int>(lua_tointeger(L, 1));
		lua_newtable(L);
		for (int i = 0; poll_names[i]; ++i) {
			if (mask & poll_values[i]) {
				lua_pushboolean(L, 1);
				lua_setfield(L, -2, poll_names[i]);
			}
		}
		return 1;
	}
	int mask = 0;
	int n = lua_gettop(L);
	for (int i = 1; i <= n; ++i)
		mask |= poll_values[check_choice(L, i, -1, poll_names,
						 "supported values: in, pri, out, err, hup, nval")];
	lua_pushinteger(L, mask);
	return 1;
}

int f_poll(lua_State *L)
{
	int timeout = static_cast<int>(luaL_optinteger(L, 2, 0));
	std::size_t n = lua_istable(L, 1) ? lua_objlen(L, 1) : 0;
	// Without entries the call is just a sleep for the timeout in milliseconds, and it returns 0.
	// A negative timeout waits without limit.
	if (n == 0) {
		if (!lua_isnoneornil(L, 1) && !lua_istable(L, 1))
			raise(L, "invalid datastructure");
		int rc = ::poll(nullptr, 0, timeout);
		if (rc < 0)
			return push_error(L);
		lua_pushinteger(L, 0);
		return 1;
	}
	// Bounds the buffer size and keeps i + 1 within int for lua_rawgeti.
	if (n > 65536)
		return push_errno(L, EINVAL);
	auto *fds = static_cast<pollfd *>(scratch(L, n * sizeof(pollfd)));
	for (std::size_t i = 0; i < n; ++i) {
		lua_rawgeti(L, 1, static_cast<int>(i + 1));
		if (!lua_istable(L, -1))
			raise(L, "invalid datastructure");
		lua_getfield(L, -1, "fd");
		int fd = to_fd(L, -1);
		if (fd < 0)
			raise(L, "invalid fd in datastructure");
		lua_getfield(L, -2, "events");
		fds[i].fd = fd;
		fds[i].events = static_cast<short>(lua_tointeger(L, -1));
		fds[i].revents = 0;
		// Removes events, fd and the entry itself, so the stack does not grow with the list.
		lua_pop(L, 3);
	}
	int rc = ::poll(fds, n, timeout);
	if (rc < 0)
		return push_error(L);
	if (rc == 0) {
		// A timeout returns false, unlike the 0 for an empty list, and leaves the entries
		// untouched, including any earlier revents.
		lua_pushboolean(L, 0);
		return 1;
	}
	// Writes revents into every entry of the caller's own table, so entries without events get 0.
	for (std::size_t i = 0; i < n; ++i) {
		lua_rawgeti(L, 1, static_cast<int>(i + 1));
		lua_pushinteger(L, fds[i].revents);
		lua_setfield(L, -2, "revents");
		lua_pop(L, 1);
	}
	lua_pushinteger(L, rc);
	lua_pushvalue(L, 1);
	return 2;
}

int f_gettimeofday(lua_State *L)
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	lua_pushnumber(L, static_cast<lua_Number>(tv.tv_sec));
	lua_pushnumber(L, static_cast<lua_Number>(tv.tv_usec));
	return 2;
}

// A signal can end the sleep early. That is reported as an error, and the time left is not
// returned.
int f_nanosleep(lua_State *L)
{
	timespec ts{};
	lua_Number sec = luaL_optnumber(L, 1, 0);
	lua_Number nsec = luaL_optnumber(L, 2, 0);
	if (!number_in(sec, 0, 1e12) || !number_in(nsec, 0, 999999999))
		return push_errno(L, EINVAL);
	ts.tv_sec = static_cast<time_t>(sec);
	ts.tv_nsec = static_cast<long>(nsec);
	return push_status(L, ::nanosleep(&ts, nullptr));
}

// Refuses negative numbers and NaN and cuts large ones: 3e9 becomes 0x7ffff000. Callers must go by
// the returned count.
bool transfer_length(lua_State *L, int idx, std::size_t *out)
{
	lua_Number n = luaL_checknumber(L, idx);
	if (!(n >= 0))
		return false;
	*out = n > static_cast<lua_Number>(0x7ffff000) ? 0x7ffff000 : static_cast<std::size_t>(n);
	return true;
}

int f_sendfile(lua_State *L)
{
	int out = check_fd(L, 1);
	int in = check_fd(L, 2);
	std::size_t len;
	if (!transfer_length(L, 3, &len))
		return push_errno(L, EINVAL);
	// The null offset makes the kernel read from the input's file position and advance it, so
	// repeated calls continue where the last one stopped. The output comes first here, while
	// splice takes the input first.
	ssize_t n = ::sendfile(out, in, nullptr, len);
	if (n < 0)
		return push_error(L);
	lua_pushinteger(L, static_cast<lua_Integer>(n));
	return 1;
}

constexpr const char *splice_names[] = {"move", "nonblock", "more", nullptr};
constexpr unsigned splice_values[] = {SPLICE_F_MOVE, SPLICE_F_NONBLOCK, SPLICE_F_MORE};

int f_splice_flags(lua_State *L)
{
	unsigned flags = 0;
	int n = lua_gettop(L);
	for (int i = 1; i <= n; ++i)
		flags |= splice_values[check_choice(L, i, -1, splice_names, "supported values: move, nonblock, more")];
	lua_pushinteger(L, static_cast<lua_Integer>(flags));
	return 1;
}

int f_splice(lua_State *L)
{
	int in = check_fd(L, 1);
	int out = check_fd(L, 2);
	std::size_t len;
	if (!transfer_length(L, 3, &len))
		return push_errno(L, EINVAL);
	auto flags = static_cast<unsigned>(luaL_optinteger(L, 4, 0));
	// At least one descriptor must be a pipe, or the kernel answers EINVAL. A result of 0 for a
	// non-zero length means end of input.
	ssize_t n = ::splice(in, nullptr, out, nullptr, len, flags);
	if (n < 0)
		return push_error(L);
	lua_pushinteger(L, static_cast<lua_Integer>(n));
	return 1;
}

const luaL_Reg functions[] = {
	{"poll", entry<f_poll>},
	{"poll_flags", entry<f_poll_flags>},
	{"gettimeofday", entry<f_gettimeofday>},
	{"nanosleep", entry<f_nanosleep>},
	{"sendfile", entry<f_sendfile>},
	{"splice", entry<f_splice>},
	{"splice_flags", entry<f_splice_flags>},
	{nullptr, nullptr},
};

} // namespace

// Adds the functions to the table the caller has on top of the stack.
void open_poll(lua_State *L)
{
	set_functions(L, functions);
}

} // namespace sysio
