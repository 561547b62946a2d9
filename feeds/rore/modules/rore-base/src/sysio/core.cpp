// Module entry, shared argument helpers and the constant table.
#include "sysio.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace sysio {

// Carries values between Lua and C for the whole module and builds the module table when Lua loads
// it. Failed system calls come back to Lua as three results: false for would-block or nil
// otherwise, then the errno number, then its text. Arguments of the wrong kind raise a Lua error
// instead. Objects are userdata, recognised by comparing their metatable with the registered one.
// luaopen_sysio registers the box metatable, creates the module table and keeps it on top of the
// stack while the open functions fill it.
int push_errno(lua_State *L, int err)
{
	// Both results are false in a Lua condition, but a caller can tell "try again later" (false)
	// from a real failure (nil) without looking at the number.
	if (err == EAGAIN || err == EWOULDBLOCK)
		lua_pushboolean(L, 0);
	else
		lua_pushnil(L);
	lua_pushinteger(L, err);
	lua_pushstring(L, std::strerror(err));
	return 3;
}

// Must directly follow the failing call, because another library call in between may overwrite
// errno.
int push_error(lua_State *L)
{
	return push_errno(L, errno);
}

int push_status(lua_State *L, int rc)
{
	if (rc < 0)
		return push_error(L);
	lua_pushboolean(L, 1);
	return 1;
}

// The message goes through "%s" so that a percent sign in it is not read as a format. Control
// leaves the calling function here, so a resource held at that point must already belong to a Lua
// object.
void raise(lua_State *L, const char *msg)
{
	luaL_error(L, "%s", msg);
	std::abort(); // luaL_error does not return
}

static int box_gc(lua_State *L)
{
	auto *b = static_cast<box *>(luaL_checkudata(L, 1, box_meta));
	box_release(b);
	return 0;
}

// Clearing ptr makes a second call harmless, so a box released early is not freed again when
// box_gc runs.
void box_release(box *b)
{
	if (b->ptr && b->release)
		b->release(b->ptr);
	b->ptr = nullptr;
}

// The box takes ownership only once its metatable is attached. If lua_newuserdata raises, ptr
// still belongs to the caller, which is why scratch passes null and allocates afterwards.
box *push_box(lua_State *L, void *ptr, void (*release)(void *))
{
	auto *b = static_cast<box *>(lua_newuserdata(L, sizeof(box)));
	b->ptr = nullptr;
	b->release = release;
	luaL_getmetatable(L, box_meta);
	lua_setmetatable(L, -2);
	b->ptr = ptr;
	return b;
}

// Temporary memory that survives a Lua error without leaking: the box left on the stack frees it
// at collection. The pointer is valid only while that box is reachable, and callers must allow for
// the extra stack slot.
void *scratch(lua_State *L, std::size_t size)
{
	box *b = push_box(L, nullptr, std::free);
	// malloc(0) may return null, which would look like running out of memory.
	b->ptr = std::malloc(size ? size : 1);
	if (!b->ptr)
		raise(L, "out of memory");
	return b->ptr;
}

// Accepts a plain number, a file, a socket or a handle of Lua's io library, and returns -1 for
// anything else. The stack is left as it was found.
int to_fd(lua_State *L, int idx)
{
	switch (lua_type(L, idx)) {
	case LUA_TNUMBER: {
		lua_Number n = lua_tonumber(L, idx);
		// The range test comes first because converting a number outside int is undefined. The
		// second test rejects fractions: 3.5 becomes 3, which differs.
		if (!number_in(n, 0, 0x7fffffff) || n != static_cast<lua_Number>(static_cast<int>(n)))
			return -1;
		return static_cast<int>(n);
	}
	case LUA_TUSERDATA:
		break;
	default:
		return -1;
	}
	// Read before anything is pushed, so a negative idx still points at the argument.
	void *ud = lua_touserdata(L, idx);
	if (!lua_getmetatable(L, idx))
		return -1;
	int fd = -1;
	luaL_getmetatable(L, file_meta);
	if (lua_rawequal(L, -1, -2)) {
		fd = static_cast<file_obj *>(ud)->fd;
	} else {
		lua_pop(L, 1);
		luaL_getmetatable(L, socket_meta);
		if (lua_rawequal(L, -1, -2)) {
			fd = static_cast<socket_obj *>(ud)->fd;
		} else {
			lua_pop(L, 1);
			luaL_getmetatable(L, LUA_FILEHANDLE);
			if (lua_rawequal(L, -1, -2)) {
				// The io library keeps a FILE pointer in its userdata; a null one gives -1.
				FILE *f = *static_cast<FILE **>(ud);
				fd = f ? fileno(f) : -1;
			}
		}
	}
	// Whichever branch ran, two values remain: the argument's metatable and the last candidate it
	// was compared with.
	lua_pop(L, 2);
	return fd;
}

int check_fd(lua_State *L, int idx)
{
	int fd = to_fd(L, idx);
	if (fd < 0)
		raise(L, "invalid file descriptor");
	return fd;
}

// Tests the type only. A closed object passes with fd -1, and the system call made on it then
// reports EBADF.
static void *check_object(lua_State *L, int idx, const char *meta, const char *msg)
{
	void *ud = lua_touserdata(L, idx);
	if (!ud || !lua_getmetatable(L, idx))
		raise(L, msg);
	luaL_getmetatable(L, meta);
	bool same = lua_rawequal(L, -1, -2);
	lua_pop(L, 2);
	if (!same)
		raise(L, msg);
	return ud;
}

file_obj *check_file(lua_State *L, int idx)
{
	return static_cast<file_obj *>(check_object(L, idx, file_meta, "invalid file object"));
}

socket_obj *check_socket(lua_State *L, int idx)
{
	return static_cast<socket_obj *>(check_object(L, idx, socket_meta, "invalid socket object"));
}

// The new object owns its descriptor by default. Callers that are about to create a descriptor
// pass -1 and store it afterwards, so a failed allocation here has nothing to leak.
file_obj *push_file(lua_State *L, int fd)
{
	auto *f = static_cast<file_obj *>(lua_newuserdata(L, sizeof(file_obj)));
	f->fd = -1;
	f->owned = true;
	luaL_getmetatable(L, file_meta);
	lua_setmetatable(L, -2);
	f->fd = fd;
	return f;
}

const char *check_path(lua_State *L, int idx)
{
	std::size_t len = 0;
	const char *p = luaL_checklstring(L, idx, &len);
	// C calls stop at the first zero byte, so "a\0b" (length 3, strlen 1) would name the file "a".
	// Null tells the caller to report a bad path.
	if (std::strlen(p) != len)
		return nullptr;
	return p;
}

const char *opt_path(lua_State *L, int idx, const char *def)
{
	if (lua_isnoneornil(L, idx))
		return def;
	return check_path(L, idx);
}

// Returns the position in names, which callers use as an index into a parallel table of values.
// names must end with a null pointer, and a negative def makes the argument mandatory.
int check_choice(lua_State *L, int idx, int def, const char *const names[], const char *msg)
{
	if (def >= 0 && lua_isnoneornil(L, idx))
		return def;
	if (lua_type(L, idx) != LUA_TSTRING)
		raise(L, msg);
	const char *s = lua_tostring(L, idx);
	for (int i = 0; names[i]; ++i)
		if (std::strcmp(s, names[i]) == 0)
			return i;
	raise(L, msg);
}

static constexpr const char *mode_msg =
	"supported values: [0-7]?[0-7][0-7][0-7], [-r][-w][-xsS][-r][-w][-xsS][-r][-w][-xtT]";

// Reads "644" as 6, then 6*8+4 = 52, then 52*8+4 = 420, which is 0644. out is written only on
// success, so check_mode can go on to symbolic_mode with the same variable.
static bool octal_digits(const char *s, std::size_t len, mode_t *out)
{
	if (len < 3 || len > 4)
		return false;
	mode_t m = 0;
	for (std::size_t i = 0; i < len; ++i) {
		if (s[i] < '0' || s[i] > '7')
			return false;
		m = m * 8 + static_cast<mode_t>(s[i] - '0');
	}
	*out = m;
	return true;
}

// Reads the nine letters in groups of three, so "rwsr-xr-x" gives 04755.
static bool symbolic_mode(const char *s, std::size_t len, mode_t *out)
{
	if (len != 9)
		return false;
	mode_t m = 0;
	// Per class: read bit, write bit, execute bit, the special bit its
	// third letter may carry, and that letter.
	static constexpr struct {
		mode_t r, w, x, special;
		char lower, upper;
	} cls[3] = {
		{S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's', 'S'},
		{S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's', 'S'},
		{S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't', 'T'},
	};
	for (int c = 0; c < 3; ++c) {
		const char *p = s + 3 * c;
		if (p[0] == 'r')
			m |= cls[c].r;
		else if (p[0] != '-')
			return false;
		if (p[1] == 'w')
			m |= cls[c].w;
		else if (p[1] != '-')
			return false;
		// The lower-case letter means execute plus the special bit; the upper-case one means the
		// special bit without execute.
		if (p[2] == 'x')
			m |= cls[c].x;
		else if (p[2] == cls[c].lower)
			m |= cls[c].x | cls[c].special;
		else if (p[2] == cls[c].upper)
			m |= cls[c].special;
		else if (p[2] != '-')
			return false;
	}
	*out = m;
	return true;
}

// The decimal digits of a number are taken as octal ones, so 755 means 0755. Unlike a string, a
// number may have fewer than three digits, because leading zeros do not survive: 44 means 044.
mode_t check_mode(lua_State *L, int idx, mode_t def)
{
	if (lua_isnoneornil(L, idx))
		return def;
	mode_t m = 0;
	if (lua_type(L, idx) == LUA_TNUMBER) {
		lua_Number n = lua_tonumber(L, idx);
		if (!number_in(n, 0, 7777) || n != static_cast<lua_Number>(static_cast<long>(n)))
			raise(L, mode_msg);
		long v = static_cast<long>(n);
		mode_t scale = 1;
		// Takes digits from the right: 755 adds 5*1, 5*8 and 7*64, giving 493, which is 0755. A
		// digit of 8 or 9 has no octal meaning and raises.
		while (v > 0) {
			long digit = v % 10;
			if (digit > 7)
				raise(L, mode_msg);
			m += static_cast<mode_t>(digit) * scale;
			scale *= 8;
			v /= 10;
		}
		return m;
	}
	if (lua_type(L, idx) == LUA_TSTRING) {
		std::size_t len = 0;
		const char *s = lua_tolstring(L, idx, &len);
		if (octal_digits(s, len, &m) || symbolic_mode(s, len, &m))
			return m;
	}
	raise(L, mode_msg);
}

// The reverse of the number form in check_mode: 0755 becomes 5 + 50 + 700 = 755. The mask drops
// the file type bits that st_mode also carries.
lua_Number mode_decimal(mode_t mode)
{
	mode &= 07777;
	lua_Number r = 0, scale = 1;
	while (mode) {
		r += (mode & 7) * scale;
		scale *= 10;
		mode >>= 3;
	}
	return r;
}

void mode_string(mode_t mode, char buf[10])
{
	// Ten bytes: nine dashes and the terminating zero, so the buffer is a valid string whichever
	// bits are set.
	std::memcpy(buf, "---------", 10);
	if (mode & S_IRUSR)
		buf[0] = 'r';
	if (mode & S_IWUSR)
		buf[1] = 'w';
	if (mode & S_IXUSR)
		buf[2] = (mode & S_ISUID) ? 's' : 'x';
	else if (mode & S_ISUID)
		buf[2] = 'S';
	if (mode & S_IRGRP)
		buf[3] = 'r';
	if (mode & S_IWGRP)
		buf[4] = 'w';
	if (mode & S_IXGRP)
		buf[5] = (mode & S_ISGID) ? 's' : 'x';
	else if (mode & S_ISGID)
		buf[5] = 'S';
	if (mode & S_IROTH)
		buf[6] = 'r';
	if (mode & S_IWOTH)
		buf[7] = 'w';
	if (mode & S_IXOTH)
		buf[8] = (mode & S_ISVTX) ? 't' : 'x';
	else if (mode & S_ISVTX)
		buf[8] = 'T';
}

static const char *file_type(mode_t m)
{
	if (S_ISREG(m))
		return "reg";
	if (S_ISDIR(m))
		return "dir";
	if (S_ISCHR(m))
		return "chr";
	if (S_ISBLK(m))
		return "blk";
	if (S_ISFIFO(m))
		return "fifo";
	if (S_ISLNK(m))
		return "lnk";
	if (S_ISSOCK(m))
		return "sock";
	return "unknown";
}

int push_stat(lua_State *L, const struct stat &st, int field)
{
	// Decided before anything is pushed: the table may land at `field`.
	bool single = field > 0 && !lua_isnoneornil(L, field);
	char modestr[10];
	mode_string(st.st_mode, modestr);
	lua_createtable(L, 0, 15);
	// Expects the result table on top of the stack; after the push it sits at -2.
	auto num = [L](const char *k, lua_Number v) {
		lua_pushnumber(L, v);
		lua_setfield(L, -2, k);
	};
	num("dev", static_cast<lua_Number>(st.st_dev));
	num("ino", static_cast<lua_Number>(st.st_ino));
	lua_pushstring(L, file_type(st.st_mode));
	lua_setfield(L, -2, "type");
	num("modedec", mode_decimal(st.st_mode));
	lua_pushstring(L, modestr);
	lua_setfield(L, -2, "modestr");
	num("nlink", static_cast<lua_Number>(st.st_nlink));
	num("uid", st.st_uid);
	num("gid", st.st_gid);
	num("rdev", static_cast<lua_Number>(st.st_rdev));
	num("size", static_cast<lua_Number>(st.st_size));
	num("atime", static_cast<lua_Number>(st.st_atime));
	num("mtime", static_cast<lua_Number>(st.st_mtime));
	num("ctime", static_cast<lua_Number>(st.st_ctime));
	num("blksize", static_cast<lua_Number>(st.st_blksize));
	num("blocks", static_cast<lua_Number>(st.st_blocks));
	// The table stays below and only the selected value is returned; an unknown field name gives
	// nil.
	if (single) {
		lua_pushvalue(L, field);
		lua_rawget(L, -2);
	}
	return 1;
}

namespace {

// A user or group: nil leaves it unchanged (-1), a number is taken as the
// id, a string is looked up by name.
template <typename Id, typename Lookup>
bool check_id(lua_State *L, int idx, Id *out, Lookup lookup, const char *msg)
{
	// The real type decides, so the string "1000" is looked up as a name and not used as an id.
	// False means an unknown name or one with an embedded zero byte.
	switch (lua_type(L, idx)) {
	case LUA_TNONE:
	case LUA_TNIL:
		*out = static_cast<Id>(-1);
		return true;
	case LUA_TNUMBER:
		*out = static_cast<Id>(lua_tointeger(L, idx));
		return true;
	case LUA_TSTRING: {
		const char *name = check_path(L, idx);
		return name && lookup(name, out);
	}
	default:
		raise(L, msg);
	}
}

} // namespace

bool check_uid(lua_State *L, int idx, uid_t *out)
{
	return check_id(
		L, idx, out,
		[](const char *name, uid_t *id) {
			// The result points to storage that a later lookup may overwrite, so the id is copied
			// out at once.
			struct passwd *pw = getpwnam(name);
			if (pw)
				*id = pw->pw_uid;
			return pw != nullptr;
		},
		"supported values: <username>, <uid>");
}

bool check_gid(lua_State *L, int idx, gid_t *out)
{
	return check_id(
		L, idx, out,
		[](const char *name, gid_t *id) {
			struct group *gr = getgrnam(name);
			if (gr)
				*id = gr->gr_gid;
			return gr != nullptr;
		},
		"supported values: <groupname>, <gid>");
}

// Adds to the table on top of the stack and stops at the entry with a null name.
void set_functions(lua_State *L, const luaL_Reg *regs)
{
	for (; regs->name; ++regs) {
		lua_pushcfunction(L, regs->func);
		lua_setfield(L, -2, regs->name);
	}
}

static void open_const(lua_State *L)
{
	struct named {
		const char *name;
		int value;
	};
// Pairs the spelling of a constant with its value, so the Lua name cannot differ from the C one.
#define SYSIO_C(x)    \
	{             \
#x, x \
	}
	static constexpr named values[] = {
		SYSIO_C(EACCES),          SYSIO_C(EINTR),        SYSIO_C(ENOSYS),
		SYSIO_C(EINVAL),          SYSIO_C(EAGAIN),       SYSIO_C(ENOMEM),
		SYSIO_C(ENOENT),          SYSIO_C(ECHILD),       SYSIO_C(EIO),
		SYSIO_C(EBADF),           SYSIO_C(EFAULT),       SYSIO_C(EFBIG),
		SYSIO_C(ENOSPC),          SYSIO_C(EPIPE),        SYSIO_C(ESPIPE),
		SYSIO_C(EISDIR),          SYSIO_C(EPERM),        SYSIO_C(EEXIST),
		SYSIO_C(EMFILE),          SYSIO_C(ENAMETOOLONG), SYSIO_C(ENFILE),
		SYSIO_C(ENODEV),          SYSIO_C(EXDEV),        SYSIO_C(ENOTDIR),
		SYSIO_C(ENXIO),           SYSIO_C(EROFS),        SYSIO_C(EBUSY),
		SYSIO_C(ESRCH),           SYSIO_C(EALREADY),     SYSIO_C(EINPROGRESS),
		SYSIO_C(EWOULDBLOCK),     SYSIO_C(ELOOP),        SYSIO_C(EOVERFLOW),
		SYSIO_C(ETXTBSY),         SYSIO_C(EAFNOSUPPORT), SYSIO_C(ENOBUFS),
		SYSIO_C(EPROTONOSUPPORT), SYSIO_C(ENOPROTOOPT),  SYSIO_C(EADDRINUSE),
		SYSIO_C(ENETDOWN),        SYSIO_C(ENETUNREACH),  SYSIO_C(SIGINT),
		SYSIO_C(SIGTERM),         SYSIO_C(SIGSEGV),      SYSIO_C(SIGALRM),
		SYSIO_C(SIGKILL),         SYSIO_C(SIGHUP),       SYSIO_C(SIGSTOP),
		SYSIO_C(SIGCONT),         SYSIO_C(SIGCHLD),      SYSIO_C(SIGQUIT),
		SYSIO_C(SIGUSR1),         SYSIO_C(SIGUSR2),      SYSIO_C(SIGIO),
		SYSIO_C(SIGURG),          SYSIO_C(SIGPIPE),
	};
#undef SYSIO_C
	lua_createtable(L, 0, static_cast<int>(std::size(values)) + 3);
	lua_pushliteral(L, "/");
	lua_setfield(L, -2, "sep");
	lua_pushliteral(L, ":");
	lua_setfield(L, -2, "pathsep");
	lua_pushinteger(L, static_cast<lua_Integer>(buffersize));
	lua_setfield(L, -2, "buffersize");
	for (const auto &v : values) {
		lua_pushinteger(L, v.value);
		lua_setfield(L, -2, v.name);
	}
	// Both names refer to one table, so a change made through const also shows through const_sock.
	lua_pushvalue(L, -1);
	lua_setfield(L, -3, "const");
	lua_setfield(L, -2, "const_sock");
}

} // namespace sysio

// Lua finds this symbol by name, hence C linkage and default visibility. The signal setting below
// applies to the whole process, and an ignored signal stays ignored across exec unless it is
// reset.
extern "C" __attribute__((visibility("default"))) int luaopen_sysio(lua_State *L)
{
	using namespace sysio;
	// A peer closing a pipe or socket must show up as EPIPE, not end the
	// request process.
	std::signal(SIGPIPE, SIG_IGN);

	// Has to exist before the first push_box: without it the box would get no metatable and its
	// memory would not be freed.
	luaL_newmetatable(L, box_meta);
	lua_pushcfunction(L, box_gc);
	lua_setfield(L, -2, "__gc");
	lua_pop(L, 1);

	lua_newtable(L);
	lua_pushvalue(L, -1);
	lua_setglobal(L, "sysio");
	lua_pushinteger(L, 0);
	lua_setfield(L, -2, "version");
	// Each open function must leave the module table on top, since the next one adds to it and the
	// final return hands it to Lua.
	open_const(L);
	open_io(L);
	open_net(L);
	open_poll(L);
	open_proc(L);
	open_fs(L);
	open_bits(L);
	return 1;
}
