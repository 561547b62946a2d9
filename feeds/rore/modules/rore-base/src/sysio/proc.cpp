// Processes, signals, the environment, syslog and the user databases.
#include "sysio.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// The process's own environment block: exece passes it on when given no environment table, and
// getenv without a name walks it.
extern char **environ;

namespace sysio {
namespace {

// A user or group id as a Lua number: every id fits a double, while
// lua_Integer is only 32 bits wide (and signed) on a 32-bit CPU.
void push_id(lua_State *L, id_t id)
{
	lua_pushnumber(L, static_cast<lua_Number>(id));
}

// The parent receives the child's pid and the child receives 0, so a script tells the two apart by
// this one result; a failed fork gives the failure triple instead.
int f_fork(lua_State *L)
{
	pid_t pid = ::fork();
	if (pid < 0)
		return push_error(L);
	lua_pushinteger(L, pid);
	return 1;
}

// argv from the path and the string arguments from `first` on, in a
// userdata left on the stack (the strings stay on the Lua stack).
char **vararg_argv(lua_State *L, const char *path, int first)
{
	int n = lua_gettop(L);
	// With the path alone on the stack n is 1 and first is 2, so count has to be forced to 0. For
	// exec("/bin/ls", "-l", "/tmp") n is 3 and count is 2, hence four slots: the path, two
	// arguments and the closing null.
	int count = n >= first ? n - first + 1 : 0;
	auto **argv = static_cast<char **>(lua_newuserdata(L, sizeof(char *) * static_cast<std::size_t>(count + 2)));
	argv[0] = const_cast<char *>(path);
	// luaL_checkstring converts a number to a string in its own stack slot, so each pointer holds
	// only while the caller leaves the arguments on the stack.
	for (int i = 0; i < count; ++i)
		argv[i + 1] = const_cast<char *>(luaL_checkstring(L, first + i));
	argv[count + 1] = nullptr;
	return argv;
}

// A successful execv replaces the process and never returns, so the failure triple is the only
// result a script can see. The path doubles as argv[0] and the current environment is inherited.
int f_exec(lua_State *L)
{
	const char *path = check_path(L, 1);
	if (!path)
		return push_errno(L, EINVAL);
	char **argv = vararg_argv(L, path, 2);
	::execv(path, argv);
	return push_error(L);
}

// Differs from exec in that execvp looks a name without a slash up in PATH.
int f_execp(lua_State *L)
{
	const char *path = check_path(L, 1);
	if (!path)
		return push_errno(L, EINVAL);
	char **argv = vararg_argv(L, path, 2);
	::execvp(path, argv);
	return push_error(L);
}

// Takes the path, an optional argument table and an optional environment table. The argument table
// does not include argv[0], which is the path: {"-l"} yields path, "-l", null. A wrong argument
// type raises, while a path holding a NUL is answered with EINVAL.
int f_exece(lua_State *L)
{
	const char *path = check_path(L, 1);
	if (!lua_isnoneornil(L, 2))
		luaL_checktype(L, 2, LUA_TTABLE);
	if (!lua_isnoneornil(L, 3))
		luaL_checktype(L, 3, LUA_TTABLE);
	if (!path)
		return push_errno(L, EINVAL);
	// Pads or cuts the stack to exactly three slots so that the values pushed below land at
	// indexes 4, 5 and 6; the environment loop addresses slot 6 by number.
	lua_settop(L, 3);

	std::size_t nargs = lua_istable(L, 2) ? lua_objlen(L, 2) : 0;
	auto **argv = static_cast<char **>(lua_newuserdata(L, sizeof(char *) * (nargs + 2))); // 4
	argv[0] = const_cast<char *>(path);
	for (std::size_t i = 0; i < nargs; ++i) {
		lua_rawgeti(L, 2, static_cast<int>(i + 1));
		// Numbers are refused because lua_tostring would convert only the stack copy, and that new
		// string would lose its last reference at the pop. A hole in the table reads as nil and
		// raises as well.
		if (lua_type(L, -1) != LUA_TSTRING)
			raise(L, "invalid argument");
		argv[i + 1] = const_cast<char *>(lua_tostring(L, -1)); // anchored in the table
		lua_pop(L, 1);
	}
	argv[nargs + 1] = nullptr;

	char **envp = environ;
	if (lua_istable(L, 3)) {
		// The first pass only counts, since the pointer array needs its final size before it is
		// filled. Popping the value alone leaves the key that lua_next continues from.
		std::size_t nenv = 0;
		lua_pushnil(L);
		while (lua_next(L, 3)) {
			++nenv;
			lua_pop(L, 1);
		}
		envp = static_cast<char **>(lua_newuserdata(L, sizeof(char *) * (nenv + 1))); // 5
		lua_newtable(L); // 6: keeps the "k=v" strings alive
		std::size_t i = 0;
		lua_pushnil(L);
		while (lua_next(L, 3)) {
			int vt = lua_type(L, -1);
			// Keys must be real strings, because converting a numeric key in place would break the
			// traversal; values may be numbers since only their copy is converted.
			if (lua_type(L, -2) != LUA_TSTRING || (vt != LUA_TSTRING && vt != LUA_TNUMBER))
				raise(L, "invalid environment");
			// Copy the value: tostring on a number would confuse lua_next.
			lua_pushvalue(L, -1);
			const char *v = lua_tostring(L, -1);
			// The stack ends in key, value, copy, so -3 is the key: PATH = "/bin" becomes
			// "PATH=/bin". lua_rawseti takes the joined string off, and the pop of two drops copy
			// and value but keeps the key.
			const char *s = lua_pushfstring(L, "%s=%s", lua_tostring(L, -3), v);
			lua_rawseti(L, 6, static_cast<int>(i + 1));
			envp[i++] = const_cast<char *>(s);
			lua_pop(L, 2);
		}
		envp[i] = nullptr;
	}
	::execve(path, argv, envp);
	return push_error(L);
}

// Returns the pid, a word for what happened and its number: a child that ends with exit(3) gives
// pid, "exited", 3, while one killed by a signal gives "signaled" and the signal number. Without a
// pid it waits for any child.
int f_waitpid(lua_State *L)
{
	pid_t pid = static_cast<pid_t>(luaL_optinteger(L, 1, -1));
	static constexpr const char *names[] = {"nohang", "untraced", "continued", nullptr};
	static constexpr int values[] = {WNOHANG, WUNTRACED, WCONTINUED};
	int flags = 0;
	int n = lua_gettop(L);
	// check_choice returns an index into names that is then used on values, so both arrays must
	// keep the same order. Several flags may be given and are combined.
	for (int i = 2; i <= n; ++i)
		flags |= values[check_choice(L, i, -1, names, "supported values: nohang, untraced, continued")];
	int status = 0;
	pid_t r;
	// A signal handled during the wait interrupts it with EINTR, which is not a result, so the
	// call is repeated.
	do
		r = ::waitpid(pid, &status, flags);
	while (r < 0 && errno == EINTR);
	if (r < 0)
		return push_error(L);
	// Zero comes back under "nohang" when no child has changed state yet; false keeps that apart
	// from a pid.
	if (r == 0) {
		lua_pushboolean(L, 0);
		return 1;
	}
	lua_pushinteger(L, r);
	if (WIFEXITED(status)) {
		lua_pushliteral(L, "exited");
		lua_pushinteger(L, WEXITSTATUS(status));
	} else if (WIFSIGNALED(status)) {
		lua_pushliteral(L, "signaled");
		lua_pushinteger(L, WTERMSIG(status));
	} else if (WIFSTOPPED(status)) {
		lua_pushliteral(L, "stopped");
		lua_pushinteger(L, WSTOPSIG(status));
	} else if (WIFCONTINUED(status)) {
		lua_pushliteral(L, "continued");
		lua_pushinteger(L, SIGCONT);
	} else {
		return 1;
	}
	return 3;
}

// The signal defaults to SIGTERM. Signal 0 only tests whether the target can be signalled, and a
// pid of 0 or below addresses process groups or many processes, as kill(2) defines.
int f_kill(lua_State *L)
{
	auto pid = static_cast<pid_t>(luaL_checkinteger(L, 1));
	int sig = static_cast<int>(luaL_optinteger(L, 2, SIGTERM));
	return push_status(L, ::kill(pid, sig));
}

int f_signal(lua_State *L)
{
	int sig = static_cast<int>(luaL_checkinteger(L, 1));
	static constexpr const char *names[] = {"ign", "ignore", "dfl", "default", nullptr};
	int k = check_choice(L, 2, -1, names, "supported values: ign, dfl");
	struct sigaction sa {};
	// Indexes 0 and 1 are the two spellings of ignore, 2 and 3 those of default, so the order of
	// names matters. A Lua function cannot be installed as a handler.
	sa.sa_handler = k < 2 ? SIG_IGN : SIG_DFL;
	sigemptyset(&sa.sa_mask);
	return push_status(L, ::sigaction(sig, &sa, nullptr));
}

int f_getpid(lua_State *L)
{
	lua_pushinteger(L, ::getpid());
	return 1;
}

int f_getppid(lua_State *L)
{
	lua_pushinteger(L, ::getppid());
	return 1;
}

int f_getuid(lua_State *L)
{
	push_id(L, ::getuid());
	return 1;
}

int f_getgid(lua_State *L)
{
	push_id(L, ::getgid());
	return 1;
}

int f_setuid(lua_State *L)
{
	// check_uid can turn nil into -1, which is no user to switch to, so a missing argument raises
	// before it is called. An unknown name is answered with EINVAL.
	if (lua_isnoneornil(L, 1))
		raise(L, "supported values: <username>, <uid>");
	uid_t uid;
	if (!check_uid(L, 1, &uid))
		return push_errno(L, EINVAL);
	return push_status(L, ::setuid(uid));
}

// A script that gives up root has to call this before setuid, because afterwards the process may
// no longer change its group.
int f_setgid(lua_State *L)
{
	if (lua_isnoneornil(L, 1))
		raise(L, "supported values: <groupname>, <gid>");
	gid_t gid;
	if (!check_gid(L, 1, &gid))
		return push_errno(L, EINVAL);
	return push_status(L, ::setgid(gid));
}

// Fails with EPERM when the caller already leads a process group, which is why daemons call it in
// a forked child.
int f_setsid(lua_State *L)
{
	pid_t sid = ::setsid();
	if (sid < 0)
		return push_error(L);
	lua_pushinteger(L, sid);
	return 1;
}

int f_nice(lua_State *L)
{
	int inc = static_cast<int>(luaL_checkinteger(L, 1));
	// -1 is also a valid new nice value, so errno is cleared first and only a nonzero errno marks
	// a failure.
	errno = 0;
	int r = ::nice(inc);
	if (r == -1 && errno != 0)
		return push_error(L);
	lua_pushinteger(L, r);
	return 1;
}

// Process times in milliseconds.
int f_times(lua_State *L)
{
	struct tms t {};
	if (::times(&t) == static_cast<clock_t>(-1))
		return push_error(L);
	long ticks = sysconf(_SC_CLK_TCK);
	if (ticks <= 0)
		ticks = 100;
	// Milliseconds per clock tick: at 100 ticks a second the scale is 10, so 250 ticks become
	// 2500. The cutime and cstime figures cover children that have been waited for.
	lua_Number scale = 1000.0 / static_cast<lua_Number>(ticks);
	lua_createtable(L, 0, 4);
	lua_pushnumber(L, static_cast<lua_Number>(t.tms_utime) * scale);
	lua_setfield(L, -2, "utime");
	lua_pushnumber(L, static_cast<lua_Number>(t.tms_stime) * scale);
	lua_setfield(L, -2, "stime");
	lua_pushnumber(L, static_cast<lua_Number>(t.tms_cutime) * scale);
	lua_setfield(L, -2, "cutime");
	lua_pushnumber(L, static_cast<lua_Number>(t.tms_cstime) * scale);
	lua_setfield(L, -2, "cstime");
	return 1;
}

int f_uname(lua_State *L)
{
	struct utsname u {};
	if (::uname(&u) < 0)
		return push_error(L);
	lua_createtable(L, 0, 5);
	lua_pushstring(L, u.sysname);
	lua_setfield(L, -2, "sysname");
	lua_pushstring(L, u.nodename);
	lua_setfield(L, -2, "nodename");
	lua_pushstring(L, u.release);
	lua_setfield(L, -2, "release");
	lua_pushstring(L, u.version);
	lua_setfield(L, -2, "version");
	lua_pushstring(L, u.machine);
	lua_setfield(L, -2, "machine");
	return 1;
}

int f_sysinfo(lua_State *L)
{
	struct sysinfo si {};
	if (::sysinfo(&si) < 0)
		return push_error(L);
	lua_createtable(L, 0, 12);
	// Expects the result table on top of the stack, so the loads table has to be stored before num
	// is used again.
	auto num = [L](const char *k, lua_Number v) {
		lua_pushnumber(L, v);
		lua_setfield(L, -2, k);
	};
	num("uptime", static_cast<lua_Number>(si.uptime));
	lua_createtable(L, 3, 0);
	for (int i = 0; i < 3; ++i) {
		// The kernel gives load averages in fixed point with 16 fractional bits: 98304 / 65536 =
		// 1.5.
		lua_pushnumber(L, static_cast<lua_Number>(si.loads[i]) / 65536.0);
		lua_rawseti(L, -2, i + 1);
	}
	lua_setfield(L, -2, "loads");
	num("totalram", static_cast<lua_Number>(si.totalram));
	num("freeram", static_cast<lua_Number>(si.freeram));
	num("sharedram", static_cast<lua_Number>(si.sharedram));
	num("bufferram", static_cast<lua_Number>(si.bufferram));
	num("totalswap", static_cast<lua_Number>(si.totalswap));
	num("freeswap", static_cast<lua_Number>(si.freeswap));
	num("procs", si.procs);
	num("totalhigh", static_cast<lua_Number>(si.totalhigh));
	num("freehigh", static_cast<lua_Number>(si.freehigh));
	// The memory and swap figures above are counts of this many bytes: 1000 with a mem_unit of
	// 4096 means 4,096,000 bytes.
	num("mem_unit", si.mem_unit);
	return 1;
}

int f_chdir(lua_State *L)
{
	const char *path = check_path(L, 1);
	if (!path)
		return push_errno(L, EINVAL);
	return push_status(L, ::chdir(path));
}

int f_getcwd(lua_State *L)
{
	// A directory whose path does not fit gives the failure triple with ERANGE, not a cut path.
	char buf[PATH_MAX];
	if (!::getcwd(buf, sizeof buf))
		return push_error(L);
	lua_pushstring(L, buf);
	return 1;
}

int f_umask(lua_State *L)
{
	mode_t old;
	if (lua_isnoneornil(L, 1)) {
		// The mask can only be read by setting it, so it is replaced and put back at once.
		old = ::umask(0);
		::umask(old);
	} else {
		// Only the nine permission bits are passed on. As in the reading case, old is the mask
		// from before the call.
		old = ::umask(check_mode(L, 1, 0) & 0777);
	}
	char text[10];
	mode_string(old, text);
	// The number reads like the octal mask, so 022 is returned as 22.
	lua_pushnumber(L, mode_decimal(old));
	lua_pushstring(L, text);
	return 2;
}

int f_getenv(lua_State *L)
{
	if (lua_isnoneornil(L, 1)) {
		lua_newtable(L);
		// Each entry is split at its first '=', so "A=b=c" gives the key A with the value "b=c";
		// an entry without '=' is skipped.
		for (char **e = environ; e && *e; ++e) {
			const char *eq = std::strchr(*e, '=');
			if (!eq)
				continue;
			lua_pushlstring(L, *e, static_cast<std::size_t>(eq - *e));
			lua_pushstring(L, eq + 1);
			lua_rawset(L, -3);
		}
		return 1;
	}
	// A name holding a NUL is treated like an unset variable: both return no value.
	const char *name = check_path(L, 1);
	const char *v = name ? ::getenv(name) : nullptr;
	if (!v)
		return 0;
	lua_pushstring(L, v);
	return 1;
}

int f_setenv(lua_State *L)
{
	const char *name = check_path(L, 1);
	const char *value = lua_isnoneornil(L, 2) ? nullptr : check_path(L, 2);
	// A null value has two causes: the argument was nil, which asks for removal, or it held a NUL
	// byte, which is refused here so that it does not delete the variable.
	if (!name || (!value && !lua_isnoneornil(L, 2)))
		return push_errno(L, EINVAL);
	int rc = value ? ::setenv(name, value, 1) : ::unsetenv(name);
	return push_status(L, rc);
}

// Names and values are matched by index, so a change to one array needs the same change at the
// same place in the other and in the message.
constexpr const char *priority_names[] = {"emerg",  "alert", "crit",  "err",  "warning",
					  "notice", "info",  "debug", nullptr};
constexpr int priority_values[] = {LOG_EMERG,   LOG_ALERT,  LOG_CRIT, LOG_ERR,
				   LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};
constexpr const char *priority_msg = "supported values: emerg, alert, crit, err, warning, notice, info, debug";

int f_openlog(lua_State *L)
{
	const char *ident = luaL_optstring(L, 1, "sysio");
	static constexpr const char *names[] = {"cons", "nowait", "pid", "perror", "ndelay", "odelay", nullptr};
	static constexpr int values[] = {LOG_CONS, LOG_NOWAIT, LOG_PID, LOG_PERROR, LOG_NDELAY, LOG_ODELAY};
	int options = 0;
	int n = lua_gettop(L);
	for (int i = 2; i <= n; ++i)
		options |= values[check_choice(L, i, -1, names,
					       "supported values: cons, nowait, pid, perror, ndelay, odelay")];
	// openlog keeps the pointer: anchor the string for as long as it is used.
	lua_pushstring(L, ident);
	// The pointer is taken before lua_setfield pops the string, and stays valid because the
	// registry then refers to it until the next openlog replaces the entry.
	ident = lua_tostring(L, -1);
	lua_setfield(L, LUA_REGISTRYINDEX, "sysio.logident");
	::openlog(ident, options, LOG_USER);
	return 0;
}

int f_syslog(lua_State *L)
{
	int prio = priority_values[check_choice(L, 1, -1, priority_names, priority_msg)];
	// The message is passed as an argument to "%s", so percent signs in it are logged as they are.
	const char *msg = luaL_checkstring(L, 2);
	::syslog(prio, "%s", msg);
	return 0;
}

int f_setlogmask(lua_State *L)
{
	// The named priority is the least urgent one still logged: "warning" lets emerg to warning
	// through and drops notice, info and debug.
	int prio = priority_values[check_choice(L, 1, -1, priority_names, priority_msg)];
	::setlogmask(LOG_UPTO(prio));
	return 0;
}

int f_closelog(lua_State *)
{
	::closelog();
	return 0;
}

// ---- user databases ----

void push_passwd(lua_State *L, const passwd *pw)
{
	// The record belongs to the C library and a later lookup may overwrite it, so every field is
	// copied into Lua before returning. Null text fields other than the name become empty strings.
	lua_createtable(L, 0, 7);
	lua_pushstring(L, pw->pw_name);
	lua_setfield(L, -2, "name");
	lua_pushstring(L, pw->pw_passwd ? pw->pw_passwd : "");
	lua_setfield(L, -2, "passwd");
	push_id(L, pw->pw_uid);
	lua_setfield(L, -2, "uid");
	push_id(L, pw->pw_gid);
	lua_setfield(L, -2, "gid");
	lua_pushstring(L, pw->pw_gecos ? pw->pw_gecos : "");
	lua_setfield(L, -2, "gecos");
	lua_pushstring(L, pw->pw_dir ? pw->pw_dir : "");
	lua_setfield(L, -2, "dir");
	lua_pushstring(L, pw->pw_shell ? pw->pw_shell : "");
	lua_setfield(L, -2, "shell");
}

void push_group(lua_State *L, const group *gr)
{
	lua_createtable(L, 0, 4);
	lua_pushstring(L, gr->gr_name);
	lua_setfield(L, -2, "name");
	lua_pushstring(L, gr->gr_passwd ? gr->gr_passwd : "");
	lua_setfield(L, -2, "passwd");
	push_id(L, gr->gr_gid);
	lua_setfield(L, -2, "gid");
	lua_newtable(L);
	int i = 0;
	// The member list ends with a null pointer; a group without members gets an empty table, not
	// nil.
	for (char **m = gr->gr_mem; m && *m; ++m) {
		lua_pushstring(L, *m);
		lua_rawseti(L, -2, ++i);
	}
	lua_setfield(L, -2, "mem");
}

void push_spwd(lua_State *L, const spwd *sp)
{
	lua_createtable(L, 0, 9);
	lua_pushstring(L, sp->sp_namp);
	lua_setfield(L, -2, "namp");
	lua_pushstring(L, sp->sp_pwdp ? sp->sp_pwdp : "");
	lua_setfield(L, -2, "pwdp");
	const struct {
		const char *name;
		long value;
	} nums[] = {{"lstchg", sp->sp_lstchg}, {"min", sp->sp_min},     {"max", sp->sp_max},
		    {"warn", sp->sp_warn},     {"inact", sp->sp_inact}, {"expire", sp->sp_expire}};
	for (const auto &n : nums) {
		lua_pushnumber(L, static_cast<lua_Number>(n.value));
		lua_setfield(L, -2, n.name);
	}
	// The flag is unsigned in the record; going through long makes an unset, all-ones flag read as
	// -1, like the other unset numbers.
	lua_pushnumber(L, static_cast<lua_Number>(static_cast<long>(sp->sp_flag)));
	lua_setfield(L, -2, "flag");
}

// The Lua type picks the lookup: a number is a uid, a string is a name even if it holds digits,
// and no argument lists the whole database as an array. No match returns no value, and other types
// raise.
int f_getpw(lua_State *L)
{
	const passwd *pw = nullptr;
	switch (lua_type(L, 1)) {
	case LUA_TNUMBER:
		pw = getpwuid(static_cast<uid_t>(lua_tointeger(L, 1)));
		break;
	case LUA_TSTRING:
		pw = check_path(L, 1) ? getpwnam(lua_tostring(L, 1)) : nullptr;
		break;
	case LUA_TNONE:
	case LUA_TNIL: {
		lua_newtable(L);
		int i = 0;
		// Rewinds the database so the list starts at the first entry even if an earlier walk
		// stopped midway.
		setpwent();
		while ((pw = getpwent()) != nullptr) {
			push_passwd(L, pw);
			lua_rawseti(L, -2, ++i);
		}
		endpwent();
		return 1;
	}
	default:
		raise(L, "supported values: <username>, <uid>");
	}
	if (!pw)
		return 0;
	push_passwd(L, pw);
	return 1;
}

// Follows the same rules as f_getpw, with gids and group names.
int f_getgr(lua_State *L)
{
	const group *gr = nullptr;
	switch (lua_type(L, 1)) {
	case LUA_TNUMBER:
		gr = getgrgid(static_cast<gid_t>(lua_tointeger(L, 1)));
		break;
	case LUA_TSTRING:
		gr = check_path(L, 1) ? getgrnam(lua_tostring(L, 1)) : nullptr;
		break;
	case LUA_TNONE:
	case LUA_TNIL: {
		lua_newtable(L);
		int i = 0;
		setgrent();
		while ((gr = getgrent()) != nullptr) {
			push_group(L, gr);
			lua_rawseti(L, -2, ++i);
		}
		endgrent();
		return 1;
	}
	default:
		raise(L, "supported values: <groupname>, <gid>");
	}
	if (!gr)
		return 0;
	push_group(L, gr);
	return 1;
}

// Shadow entries carry no uid, so unlike f_getpw a number raises here.
int f_getsp(lua_State *L)
{
	const spwd *sp = nullptr;
	switch (lua_type(L, 1)) {
	case LUA_TSTRING:
		sp = check_path(L, 1) ? getspnam(lua_tostring(L, 1)) : nullptr;
		break;
	case LUA_TNONE:
	case LUA_TNIL: {
		lua_newtable(L);
		int i = 0;
		setspent();
		while ((sp = getspent()) != nullptr) {
			push_spwd(L, sp);
			lua_rawseti(L, -2, ++i);
		}
		endspent();
		return 1;
	}
	default:
		raise(L, "supported values: <username>");
	}
	if (!sp)
		return 0;
	push_spwd(L, sp);
	return 1;
}

// A stored hash can serve as the salt, since it carries its own settings: the password matches
// when the result equals that hash. Failure returns no value.
int f_crypt(lua_State *L)
{
	const char *key = check_path(L, 1);
	const char *salt = check_path(L, 2);
	// A NUL would silently shorten the password that gets checked.
	if (!key || !salt)
		return 0;
	const char *hash = ::crypt(key, salt);
	// A refused salt gives NULL or a hash starting with '*', which could
	// never match a stored one.
	if (!hash || hash[0] == '*')
		return 0;
	lua_pushstring(L, hash);
	return 1;
}

// wait and putenv are second names for waitpid and setenv. The null pair ends the list and must
// stay last.
const luaL_Reg functions[] = {
	{"fork", entry<f_fork>},         {"exec", entry<f_exec>},
	{"execp", entry<f_execp>},       {"exece", entry<f_exece>},
	{"waitpid", entry<f_waitpid>},   {"wait", entry<f_waitpid>},
	{"kill", entry<f_kill>},         {"signal", entry<f_signal>},
	{"getpid", entry<f_getpid>},     {"getppid", entry<f_getppid>},
	{"getuid", entry<f_getuid>},     {"getgid", entry<f_getgid>},
	{"setuid", entry<f_setuid>},     {"setgid", entry<f_setgid>},
	{"setsid", entry<f_setsid>},     {"nice", entry<f_nice>},
	{"times", entry<f_times>},       {"uname", entry<f_uname>},
	{"sysinfo", entry<f_sysinfo>},   {"chdir", entry<f_chdir>},
	{"getcwd", entry<f_getcwd>},     {"umask", entry<f_umask>},
	{"getenv", entry<f_getenv>},     {"setenv", entry<f_setenv>},
	{"putenv", entry<f_setenv>},     {"openlog", entry<f_openlog>},
	{"syslog", entry<f_syslog>},     {"setlogmask", entry<f_setlogmask>},
	{"closelog", entry<f_closelog>}, {"getpw", entry<f_getpw>},
	{"getgr", entry<f_getgr>},       {"getsp", entry<f_getsp>},
	{"crypt", entry<f_crypt>},       {nullptr, nullptr},
};

} // namespace

void open_proc(lua_State *L)
{
	set_functions(L, functions);
}

} // namespace sysio
