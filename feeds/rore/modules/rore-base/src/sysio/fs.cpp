// The native part of sysio.fs: file-system calls, directory and glob
// iterators.
#include "sysio.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace sysio {
namespace {

// Offers file-system calls to Lua as the fs table; most functions check their arguments, make one
// call and return its outcome through push_status or push_error. SYSIO_PATH declares a path
// variable and makes the enclosing function return EINVAL when the string holds a zero byte, so it
// needs L in scope and must stand as a statement of its own. dir and glob return a closure
// instead, whose upvalue is a userdata owning the C handle; its __gc frees the handle when a loop
// ends early. open_fs registers those metatables before it publishes the functions.
#define SYSIO_PATH(var, idx)                  \
	const char *var = check_path(L, idx); \
	if (!var)                             \
	return push_errno(L, EINVAL)

int f_access(lua_State *L)
{
	SYSIO_PATH(path, 1);
	const char *letters = luaL_optstring(L, 2, "f");
	// F_OK is zero, so "f" adds nothing to the other letters; "rw" asks for both rights at once.
	int mode = F_OK;
	for (const char *p = letters; *p; ++p) {
		switch (*p) {
		case 'f':
			break;
		case 'r':
			mode |= R_OK;
			break;
		case 'w':
			mode |= W_OK;
			break;
		case 'x':
			mode |= X_OK;
			break;
		default:
			raise(L, "supported values: [frwx]");
		}
	}
	return push_status(L, ::access(path, mode));
}

// basename/dirname may change their argument: work on a copy.
int path_part(lua_State *L, bool base)
{
	std::size_t len = 0;
	luaL_checklstring(L, 1, &len);
	SYSIO_PATH(path, 1);
	auto *copy = static_cast<char *>(scratch(L, len + 1));
	// SYSIO_PATH has ruled out inner zero bytes, so len + 1 bytes are exactly the text and its
	// terminator.
	std::memcpy(copy, path, len + 1);
	// The result may point into the copy or to static storage; Lua makes its own string while the
	// scratch box is still on the stack. For "/a/b/" the base is "b" and the directory "/a".
	lua_pushstring(L, base ? ::basename(copy) : ::dirname(copy));
	return 1;
}

int f_basename(lua_State *L)
{
	return path_part(L, true);
}

int f_dirname(lua_State *L)
{
	return path_part(L, false);
}

int f_realpath(lua_State *L)
{
	SYSIO_PATH(path, 1);
	char buf[PATH_MAX];
	if (!::realpath(path, buf))
		return push_error(L);
	lua_pushstring(L, buf);
	return 1;
}

// dir is null before opendir succeeds and again once the handle is closed, so dir_next and dir_gc
// do not close it twice.
struct dir_obj {
	DIR *dir;
};

int dir_gc(lua_State *L)
{
	auto *d = static_cast<dir_obj *>(luaL_checkudata(L, 1, dir_meta));
	if (d->dir)
		closedir(d->dir);
	d->dir = nullptr;
	return 0;
}

// Returns one name per call and nothing at the end, which stops a Lua for loop. The handle is
// closed as soon as the listing ends, without waiting for collection.
int dir_next(lua_State *L)
{
	auto *d = static_cast<dir_obj *>(lua_touserdata(L, lua_upvalueindex(1)));
	if (!d->dir)
		return 0;
	for (;;) {
		// readdir returns null both at the end and on failure. Only a cleared errno tells them
		// apart, and it is saved below before closedir can change it.
		errno = 0;
		dirent *e = readdir(d->dir);
		if (!e) {
			int err = errno;
			closedir(d->dir);
			d->dir = nullptr;
			if (err)
				return push_errno(L, err);
			return 0;
		}
		if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
			continue;
		lua_pushstring(L, e->d_name);
		return 1;
	}
}

int f_dir(lua_State *L)
{
	const char *path = opt_path(L, 1, ".");
	if (!path)
		return push_errno(L, EINVAL);
	auto *d = static_cast<dir_obj *>(lua_newuserdata(L, sizeof(dir_obj)));
	// Null until opendir has run, so collecting the object earlier, or after a failed open, closes
	// nothing.
	d->dir = nullptr;
	luaL_getmetatable(L, dir_meta);
	lua_setmetatable(L, -2);
	d->dir = opendir(path);
	if (!d->dir)
		return push_error(L);
	lua_pushcclosure(L, entry<dir_next>, 1);
	return 1;
}

// live tells glob_gc whether g holds memory to free; next is the index of the path to hand out
// next.
struct glob_obj {
	glob_t g;
	std::size_t next;
	bool live;
};

int glob_gc(lua_State *L)
{
	auto *g = static_cast<glob_obj *>(luaL_checkudata(L, 1, glob_meta));
	if (g->live)
		globfree(&g->g);
	g->live = false;
	return 0;
}

int glob_next(lua_State *L)
{
	auto *g = static_cast<glob_obj *>(lua_touserdata(L, lua_upvalueindex(1)));
	if (!g->live || g->next >= g->g.gl_pathc)
		return 0;
	lua_pushstring(L, g->g.gl_pathv[g->next++]);
	return 1;
}

int f_glob(lua_State *L)
{
	const char *pattern = opt_path(L, 1, "*");
	if (!pattern)
		return push_errno(L, EINVAL);
	auto *g = static_cast<glob_obj *>(lua_newuserdata(L, sizeof(glob_obj)));
	// Leaves live false and the path count at zero, so the object can be collected even before
	// glob has run.
	std::memset(g, 0, sizeof *g);
	luaL_getmetatable(L, glob_meta);
	lua_setmetatable(L, -2);
	int rc = ::glob(pattern, 0, nullptr, &g->g);
	g->live = true;
	std::size_t count = g->g.gl_pathc;
	// A pattern without matches is not an error: the caller gets an iterator and a count of 0.
	if (rc == GLOB_NOMATCH) {
		count = 0;
	} else if (rc != 0) {
		// A failed glob may have collected some paths already. They are freed here, and live is
		// cleared so that glob_gc does not free them again.
		globfree(&g->g);
		g->live = false;
		// glob reports its own codes and not errno values, so they are mapped to the nearest
		// errno.
		return push_errno(L, rc == GLOB_NOSPACE ? ENOMEM : EIO);
	}
	// The closure takes the userdata off the stack and keeps it alive, so the results are the
	// iterator and then the count.
	lua_pushcclosure(L, entry<glob_next>, 1);
	lua_pushinteger(L, static_cast<lua_Integer>(count));
	return 2;
}

// Argument 2 may name a single field, which push_stat then returns in place of the table.
int stat_common(lua_State *L, bool follow)
{
	SYSIO_PATH(path, 1);
	struct stat st;
	if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) < 0)
		return push_error(L);
	return push_stat(L, st, 2);
}

int f_stat(lua_State *L)
{
	return stat_common(L, true);
}

int f_lstat(lua_State *L)
{
	return stat_common(L, false);
}

int f_statvfs(lua_State *L)
{
	const char *path = opt_path(L, 1, ".");
	if (!path)
		return push_errno(L, EINVAL);
	struct statvfs sv;
	if (::statvfs(path, &sv) < 0)
		return push_error(L);
	lua_createtable(L, 0, 11);
	// blocks is counted in units of frsize, not bsize, so the total size in bytes is blocks *
	// frsize.
	const struct {
		const char *name;
		lua_Number value;
	} fields[] = {
		{"bavail", static_cast<lua_Number>(sv.f_bavail)},   {"bfree", static_cast<lua_Number>(sv.f_bfree)},
		{"blocks", static_cast<lua_Number>(sv.f_blocks)},   {"bsize", static_cast<lua_Number>(sv.f_bsize)},
		{"frsize", static_cast<lua_Number>(sv.f_frsize)},   {"favail", static_cast<lua_Number>(sv.f_favail)},
		{"ffree", static_cast<lua_Number>(sv.f_ffree)},     {"files", static_cast<lua_Number>(sv.f_files)},
		{"flag", static_cast<lua_Number>(sv.f_flag)},       {"fsid", static_cast<lua_Number>(sv.f_fsid)},
		{"namemax", static_cast<lua_Number>(sv.f_namemax)},
	};
	for (const auto &f : fields) {
		lua_pushnumber(L, f.value);
		lua_setfield(L, -2, f.name);
	}
	return 1;
}

int f_chmod(lua_State *L)
{
	SYSIO_PATH(path, 1);
	// check_mode would accept nil and return the default 0, which would take every permission
	// away.
	if (lua_isnoneornil(L, 2))
		luaL_argerror(L, 2, "permissions expected");
	mode_t mode = check_mode(L, 2, 0);
	return push_status(L, ::chmod(path, mode));
}

int chown_common(lua_State *L, bool follow)
{
	SYSIO_PATH(path, 1);
	uid_t uid;
	gid_t gid;
	// A missing id becomes -1, which chown leaves unchanged, so passing nil and a group name
	// changes only the group. Unknown names end as EINVAL.
	if (!check_uid(L, 2, &uid) || !check_gid(L, 3, &gid))
		return push_errno(L, EINVAL);
	return push_status(L, follow ? ::chown(path, uid, gid) : ::lchown(path, uid, gid));
}

int f_chown(lua_State *L)
{
	return chown_common(L, true);
}

int f_lchown(lua_State *L)
{
	return chown_common(L, false);
}

int f_mkdir(lua_State *L)
{
	SYSIO_PATH(path, 1);
	// This default, like the one in f_mkfifo, is still reduced by the process umask.
	mode_t mode = check_mode(L, 2, 0777);
	return push_status(L, ::mkdir(path, mode));
}

int f_mkfifo(lua_State *L)
{
	SYSIO_PATH(path, 1);
	mode_t mode = check_mode(L, 2, 0666);
	return push_status(L, ::mkfifo(path, mode));
}

int f_rmdir(lua_State *L)
{
	SYSIO_PATH(path, 1);
	return push_status(L, ::rmdir(path));
}

int f_unlink(lua_State *L)
{
	SYSIO_PATH(path, 1);
	return push_status(L, ::unlink(path));
}

// Unlike f_unlink and f_rmdir, this handles both files and empty directories.
int f_remove(lua_State *L)
{
	SYSIO_PATH(path, 1);
	return push_status(L, std::remove(path));
}

// The arguments keep the order of the C call: for symlink the first is the text the link will hold
// and the second is the new link.
int two_paths(lua_State *L, int (*call)(const char *, const char *))
{
	SYSIO_PATH(from, 1);
	SYSIO_PATH(to, 2);
	return push_status(L, call(from, to));
}

int f_link(lua_State *L)
{
	return two_paths(L, ::link);
}

int f_symlink(lua_State *L)
{
	return two_paths(L, ::symlink);
}

int f_rename(lua_State *L)
{
	return two_paths(L, std::rename);
}

int f_readlink(lua_State *L)
{
	SYSIO_PATH(path, 1);
	char buf[PATH_MAX];
	ssize_t n = ::readlink(path, buf, sizeof buf);
	if (n < 0)
		return push_error(L);
	// readlink cuts a long target without an error, so a full buffer may be incomplete and is
	// refused. It writes no terminator either, hence the push with an explicit length.
	if (static_cast<std::size_t>(n) == sizeof buf)
		return push_errno(L, ENAMETOOLONG);
	lua_pushlstring(L, buf, static_cast<std::size_t>(n));
	return 1;
}

// A time argument (seconds, fractions allowed); nil means now. False when
// the number is out of any sensible range.
bool time_arg(lua_State *L, int idx, timespec *out)
{
	timespec &ts = *out;
	ts = timespec{};
	if (lua_isnoneornil(L, idx)) {
		// This marker in tv_nsec makes utimensat use the current time and ignore tv_sec.
		ts.tv_nsec = UTIME_NOW;
		return true;
	}
	lua_Number t = luaL_checknumber(L, idx);
	if (!number_in(t, -1e15, 1e15))
		return false;
	auto sec = static_cast<time_t>(t);
	ts.tv_sec = sec;
	ts.tv_nsec = static_cast<long>((t - static_cast<lua_Number>(sec)) * 1e9);
	// The cast rounds toward zero, but tv_nsec must not be negative: -1.25 gives -1 and
	// -250000000, which becomes -2 and 750000000.
	if (ts.tv_nsec < 0) {
		ts.tv_sec -= 1;
		ts.tv_nsec += 1000000000L;
	}
	// Keeps the value below one full second, as utimensat requires, however the multiplication
	// rounded.
	if (ts.tv_nsec > 999999999L)
		ts.tv_nsec = 999999999L;
	return true;
}

int f_utimes(lua_State *L)
{
	SYSIO_PATH(path, 1);
	// Access time first, then modification time. Each defaults to now on its own, so leaving out
	// one does not affect the other.
	timespec times[2];
	if (!time_arg(L, 2, &times[0]) || !time_arg(L, 3, &times[1]))
		return push_errno(L, EINVAL);
	return push_status(L, ::utimensat(AT_FDCWD, path, times, 0));
}

#undef SYSIO_PATH

const luaL_Reg functions[] = {
	{"access", entry<f_access>},
	{"basename", entry<f_basename>},
	{"dirname", entry<f_dirname>},
	{"realpath", entry<f_realpath>},
	{"dir", entry<f_dir>},
	{"glob", entry<f_glob>},
	{"stat", entry<f_stat>},
	{"lstat", entry<f_lstat>},
	{"statvfs", entry<f_statvfs>},
	{"chmod", entry<f_chmod>},
	{"chown", entry<f_chown>},
	{"lchown", entry<f_lchown>},
	{"mkdir", entry<f_mkdir>},
	{"rmdir", entry<f_rmdir>},
	{"mkfifo", entry<f_mkfifo>},
	{"link", entry<f_link>},
	{"symlink", entry<f_symlink>},
	{"readlink", entry<f_readlink>},
	{"unlink", entry<f_unlink>},
	{"remove", entry<f_remove>},
	{"rename", entry<f_rename>},
	{"utimes", entry<f_utimes>},
	{nullptr, nullptr},
};

} // namespace

void open_fs(lua_State *L)
{
	luaL_newmetatable(L, dir_meta);
	lua_pushcfunction(L, entry<dir_gc>);
	lua_setfield(L, -2, "__gc");
	lua_pop(L, 1);
	luaL_newmetatable(L, glob_meta);
	lua_pushcfunction(L, entry<glob_gc>);
	lua_setfield(L, -2, "__gc");
	lua_pop(L, 1);

	// Storing the table under "fs" also pops it, which leaves the module table on top as
	// luaopen_sysio needs.
	lua_newtable(L);
	set_functions(L, functions);
	lua_setfield(L, -2, "fs");
}

} // namespace sysio
