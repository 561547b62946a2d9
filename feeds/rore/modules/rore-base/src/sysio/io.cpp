// Files and descriptors: open, pipes, dup and the file object methods.
#include "sysio.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {
namespace {

// Gives Lua unbuffered files: a userdata holds a descriptor, or -1 once closed, and the methods
// pass it straight to the system calls. Functions that create a descriptor push the object first
// and fill in fd after the call, so collection can close it whatever happens next. Methods take
// the object as argument 1 through check_file and return a result or the values of push_error. The
// io_ functions near the end lend the blocking, closing and range rules to other sources. open_io
// registers the metatable before it creates the objects for the standard streams.
constexpr const char *flag_names[] = {"append", "creat",  "excl",   "nonblock", "ndelay", "sync",
				      "trunc",  "rdonly", "wronly", "rdwr",     nullptr};
// Entry k belongs to flag_names[k], so both lists must change together.
constexpr int flag_values[] = {O_APPEND, O_CREAT, O_EXCL,   O_NONBLOCK, O_NDELAY,
			       O_SYNC,   O_TRUNC, O_RDONLY, O_WRONLY,   O_RDWR};

int f_open_flags(lua_State *L)
{
	int flags = 0;
	int n = lua_gettop(L);
	for (int i = 1; i <= n; ++i) {
		// The default of -1 makes each argument mandatory, so a nil among them raises. A call
		// without arguments returns 0.
		int k = check_choice(L, i, -1, flag_names,
				     "supported values: append, creat, excl, nonblock, ndelay, sync, trunc");
		flags |= flag_values[k];
	}
	lua_pushinteger(L, flags);
	return 1;
}

// A number, such as the result of f_open_flags, is used as it is; a string must be one of the
// short forms below; nil means read only.
int mode_flags(lua_State *L, int idx)
{
	if (lua_isnoneornil(L, idx))
		return O_RDONLY;
	if (lua_type(L, idx) == LUA_TNUMBER)
		return static_cast<int>(lua_tointeger(L, idx));
	if (lua_type(L, idx) != LUA_TSTRING)
		raise(L, "open flags or string expected");
	static constexpr const char *modes[] = {"r", "r+", "w", "w+", "a", "a+", nullptr};
	// In the same order as modes. The "w" forms empty an existing file, while the "a" forms keep
	// it and write at its end.
	static constexpr int values[] = {
		O_RDONLY,
		O_RDWR,
		O_WRONLY | O_CREAT | O_TRUNC,
		O_RDWR | O_CREAT | O_TRUNC,
		O_WRONLY | O_CREAT | O_APPEND,
		O_RDWR | O_CREAT | O_APPEND,
	};
	return values[check_choice(L, idx, -1, modes, "supported values: r, r+, w, w+, a, a+")];
}

// Opening a FIFO or a slow device can be interrupted by a signal, so the call is repeated until it
// succeeds or fails for another reason.
int open_retry(const char *path, int flags, mode_t mode)
{
	int fd;
	do
		fd = ::open(path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd;
}

int f_open(lua_State *L)
{
	const char *path = check_path(L, 1);
	int flags = mode_flags(L, 2);
	mode_t mode = check_mode(L, 3, 0666);
	// Tested only after the other arguments, so a wrong mode raises even when the path is bad too.
	if (!path)
		return push_errno(L, EINVAL);
	file_obj *f = push_file(L, -1);
	f->fd = open_retry(path, flags, mode);
	// The object stays on the stack with fd -1, below the three error values, and its collection
	// closes nothing.
	if (f->fd < 0)
		return push_error(L);
	return 1;
}

// The file is unlinked as soon as it is open, so it has no name and its space is released with the
// last descriptor.
int f_mkstemp(lua_State *L)
{
	std::size_t len = 0;
	const char *name = luaL_checklstring(L, 1, &len);
	// 5 bytes for "/tmp/" and 8 for the suffix with its terminator. The name "up" needs 2 + 13 =
	// 15 bytes, which holds "/tmp/up.XXXXXX" and the zero.
	constexpr std::size_t extra = sizeof("/tmp/") - 1 + sizeof(".XXXXXX");
	if (len > 4096)
		return push_errno(L, ENAMETOOLONG);
	auto *path = static_cast<char *>(scratch(L, len + extra));
	std::memcpy(path, "/tmp/", 5);
	// The name comes from form field names: keep it one path component so
	// that it cannot place the file outside /tmp.
	for (std::size_t i = 0; i < len; ++i)
		path[5 + i] = (name[i] == '/' || name[i] == '\0') ? '_' : name[i];
	std::memcpy(path + 5 + len, ".XXXXXX", sizeof(".XXXXXX"));
	file_obj *f = push_file(L, -1);
	f->fd = ::mkstemp(path);
	if (f->fd < 0)
		return push_error(L);
	::unlink(path);
	return 1;
}

int f_pipe(lua_State *L)
{
	// Both objects exist before the descriptors do, so a failing
	// allocation cannot leak them.
	file_obj *r = push_file(L, -1);
	file_obj *w = push_file(L, -1);
	int fds[2];
	if (::pipe(fds) < 0)
		return push_error(L);
	// The read end is the first result and the write end the second.
	r->fd = fds[0];
	w->fd = fds[1];
	return 2;
}

// With one argument the copy gets a new object that owns it. With two, the second argument's
// descriptor is redirected and that same argument is returned.
int f_dup(lua_State *L)
{
	int fd = check_fd(L, 1);
	if (lua_isnoneornil(L, 2)) {
		push_file(L, -1);
		int nfd = ::dup(fd);
		if (nfd < 0)
			return push_error(L);
		static_cast<file_obj *>(lua_touserdata(L, -1))->fd = nfd;
		return 1;
	}
	int target = check_fd(L, 2);
	// dup2 closes whatever target referred to and reuses its number, so the object in argument 2
	// stays valid and needs no update.
	if (::dup2(fd, target) < 0)
		return push_error(L);
	lua_pushvalue(L, 2);
	return 1;
}

// Makes one successful read, so the result may be shorter than asked for. An empty string means
// end of file, unless 0 bytes were requested.
int f_read(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	lua_Number want = luaL_checknumber(L, 2);
	if (!(want >= 0)) // also NaN
		return push_errno(L, EINVAL);
	// Compared as numbers before the cast, so a huge or infinite request becomes buffersize and
	// does not overflow.
	std::size_t len = want > static_cast<lua_Number>(buffersize) ? buffersize : static_cast<std::size_t>(want);
	char buf[buffersize];
	ssize_t n;
	do
		n = ::read(f->fd, buf, len);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return push_error(L);
	lua_pushlstring(L, buf, static_cast<std::size_t>(n));
	return 1;
}

// data, offset, length as accepted by every write and send call; false when
// the offset or length is negative.
bool write_range(lua_State *L, int idx, const char **data, std::size_t *len)
{
	std::size_t size = 0;
	const char *s = luaL_checklstring(L, idx, &size);
	lua_Number off = luaL_optnumber(L, idx + 1, 0);
	if (!(off >= 0))
		return false;
	// An offset past the end becomes the end and leaves an empty range. For "hello", offset 1 and
	// length 3 select "ell", while offset 9 selects nothing. The data pointer refers to the Lua
	// string itself, so the argument must stay on the stack while it is used.
	std::size_t o = off > static_cast<lua_Number>(size) ? size : static_cast<std::size_t>(off);
	std::size_t rest = size - o;
	if (!lua_isnoneornil(L, idx + 2)) {
		lua_Number l = luaL_checknumber(L, idx + 2);
		if (!(l >= 0))
			return false;
		if (l < static_cast<lua_Number>(rest))
			rest = static_cast<std::size_t>(l);
	}
	*data = s + o;
	*len = rest;
	return true;
}

int f_write(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	const char *data;
	std::size_t len;
	if (!write_range(L, 2, &data, &len))
		return push_errno(L, EINVAL);
	ssize_t n;
	do
		n = ::write(f->fd, data, len);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return push_error(L);
	// May be less than the requested length; the caller can continue by passing a larger offset.
	lua_pushinteger(L, static_cast<lua_Integer>(n));
	return 1;
}

// Without arguments this goes back to the start, since the offset defaults to 0 and the origin to
// "set".
int f_seek(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	lua_Number offset = luaL_optnumber(L, 2, 0);
	static constexpr const char *names[] = {"set", "cur", "end", nullptr};
	static constexpr int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
	int w = whence[check_choice(L, 3, 0, names, "supported values: set, cur, end")];
	if (!number_in(offset, -offset_limit, offset_limit))
		return push_errno(L, EINVAL);
	auto off = static_cast<off_t>(offset);
	off_t pos = ::lseek(f->fd, off, w);
	if (pos < 0)
		return push_error(L);
	// Pushed as a number because off_t may be wider than lua_Integer.
	lua_pushnumber(L, static_cast<lua_Number>(pos));
	return 1;
}

int f_tell(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
	if (pos < 0)
		return push_error(L);
	lua_pushnumber(L, static_cast<lua_Number>(pos));
	return 1;
}

int f_stat(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	struct stat st;
	if (::fstat(f->fd, &st) < 0)
		return push_error(L);
	return push_stat(L, st, 2);
}

int f_sync(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	// A true argument selects fdatasync, which may leave out metadata that is not needed to read
	// the data back.
	int rc = lua_toboolean(L, 2) ? ::fdatasync(f->fd) : ::fsync(f->fd);
	return push_status(L, rc);
}

// The range starts at the current file position, so callers usually seek first. Length 0 reaches
// to the end of the file however far it grows, and a negative length covers the bytes before the
// position.
int f_lock(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	static constexpr const char *names[] = {"lock", "tlock", "ulock", "test", nullptr};
	static constexpr int cmds[] = {F_LOCK, F_TLOCK, F_ULOCK, F_TEST};
	int cmd = cmds[check_choice(L, 2, 0, names, "supported values: lock, tlock, ulock, test")];
	lua_Number length = luaL_optnumber(L, 3, 0);
	if (!number_in(length, -offset_limit, offset_limit))
		return push_errno(L, EINVAL);
	auto len = static_cast<off_t>(length);
	// An interrupted wait is not repeated; it reaches Lua as EINTR.
	return push_status(L, ::lockf(f->fd, cmd, len));
}

// Linux releases the descriptor even when close reports EINTR, so the call
// is not repeated (a retry could only fail with EBADF, or close a
// descriptor opened meanwhile).
int close_fd(int fd)
{
	int rc = ::close(fd);
	if (rc < 0 && errno == EINTR)
		rc = 0;
	return rc;
}

int f_close(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	int fd = f->fd;
	// Cleared before the close, so even a failed close leaves the object closed and f_gc cannot
	// close a number that has since been reused. A second call gets EBADF.
	f->fd = -1;
	if (fd < 0)
		return push_errno(L, EBADF);
	return push_status(L, close_fd(fd));
}

int f_gc(lua_State *L)
{
	auto *f = static_cast<file_obj *>(luaL_checkudata(L, 1, file_meta));
	// owned matters only here: f_close also closes the standard streams when a script asks for it.
	if (f->owned && f->fd >= 0)
		close_fd(f->fd);
	f->fd = -1;
	return 0;
}

int f_tostring(lua_State *L)
{
	file_obj *f = check_file(L, 1);
	lua_pushfstring(L, "sysio file %d", f->fd);
	return 1;
}

// Changes one bit and writes the other flags back unchanged. A missing argument 2 counts as false
// and selects non-blocking mode. Duplicated descriptors share this setting.
int set_blocking(lua_State *L, int fd)
{
	int flags = ::fcntl(fd, F_GETFL);
	if (flags < 0)
		return push_error(L);
	if (lua_toboolean(L, 2))
		flags &= ~O_NONBLOCK;
	else
		flags |= O_NONBLOCK;
	return push_status(L, ::fcntl(fd, F_SETFL, flags));
}

int f_setblocking(lua_State *L)
{
	return set_blocking(L, check_file(L, 1)->fd);
}

// The object keeps ownership, so the number stops being valid once the object is closed or
// collected.
int f_fileno(lua_State *L)
{
	lua_pushinteger(L, check_file(L, 1)->fd);
	return 1;
}

const luaL_Reg file_methods[] = {
	{"read", entry<f_read>},     {"write", entry<f_write>}, {"seek", entry<f_seek>},
	{"tell", entry<f_tell>},     {"stat", entry<f_stat>},   {"sync", entry<f_sync>},
	{"lock", entry<f_lock>},     {"close", entry<f_close>}, {"setblocking", entry<f_setblocking>},
	{"fileno", entry<f_fileno>}, {nullptr, nullptr},
};

const luaL_Reg functions[] = {
	{"open", entry<f_open>},       {"open_flags", entry<f_open_flags>},
	{"mkstemp", entry<f_mkstemp>}, {"pipe", entry<f_pipe>},
	{"dup", entry<f_dup>},         {nullptr, nullptr},
};

} // namespace

// The wanted mode is still read from stack index 2, so the calling function must have it there.
int io_set_blocking(lua_State *L, int fd)
{
	return set_blocking(L, fd);
}

int io_close_fd(int fd)
{
	return close_fd(fd);
}

bool io_write_range(lua_State *L, int idx, const char **data, std::size_t *len)
{
	return write_range(L, idx, data, len);
}

void open_io(lua_State *L)
{
	luaL_newmetatable(L, file_meta);
	lua_pushcfunction(L, entry<f_gc>);
	lua_setfield(L, -2, "__gc");
	lua_pushcfunction(L, entry<f_tostring>);
	lua_setfield(L, -2, "__tostring");
	// Methods are found through this table, which is why f:read(n) passes the object as argument
	// 1.
	lua_newtable(L);
	set_functions(L, file_methods);
	lua_setfield(L, -2, "__index");
	lua_pop(L, 1);

	// These go directly into the module table, which is on top again after the pop.
	set_functions(L, functions);
	static constexpr const char *std_names[] = {"stdin", "stdout", "stderr"};
	// fd serves both as the descriptor number and as the index of its name, so the order of
	// std_names matters.
	for (int fd = 0; fd < 3; ++fd) {
		// Shared with the rest of the process: never closed by collection.
		push_file(L, fd)->owned = false;
		lua_setfield(L, -2, std_names[fd]);
	}
}

} // namespace sysio
