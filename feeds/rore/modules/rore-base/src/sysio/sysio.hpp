// Internals shared by the translation units of the sysio Lua module.
//
// Lua 5.1 raises errors with longjmp, which skips C++ destructors. Every
// entry point is therefore written so that no object with a non-trivial
// destructor lives in a frame that can raise: scratch memory and foreign
// handles are parked in Lua userdata (collected by the garbage collector
// when a raise unwinds past them) and C++ exceptions are caught by
// `entry<>` and turned into Lua errors only after the catch block is left.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>

#include <sys/stat.h>
#include <sys/types.h>

namespace sysio {

inline constexpr const char* file_meta = "sysio.file";
inline constexpr const char* socket_meta = "sysio.socket";
inline constexpr const char* dir_meta = "sysio.dir";
inline constexpr const char* glob_meta = "sysio.glob";
inline constexpr const char* box_meta = "sysio.box";
inline constexpr std::size_t buffersize = 8192;

struct file_obj {
	int fd;
	bool owned; // closed when collected (not so the standard descriptors)
};

struct socket_obj {
	int fd;
	int domain;
	int type;
	int protocol;
};

// Lua entry wrapper: a C++ exception never crosses into Lua; it becomes a
// Lua error raised after the exception object has been destroyed.
template <lua_CFunction F>
int entry(lua_State* L)
{
	const char* msg = nullptr;
	try {
		return F(L);
	} catch (const std::bad_alloc&) {
		msg = "out of memory";
	} catch (const std::exception&) {
		msg = "internal error";
	} catch (...) {
		msg = "internal error";
	}
	return luaL_error(L, "%s", msg);
}

// True when n lies within [lo, hi] (false for NaN): checked before any
// conversion of a Lua number to an integer type.
inline bool number_in(lua_Number n, lua_Number lo, lua_Number hi)
{
	return n >= lo && n <= hi;
}
inline constexpr lua_Number offset_limit = 9.2e18;

// The failure triple: false for EAGAIN, else nil; the number; the message.
int push_errno(lua_State* L, int err);
// push_errno with the current errno.
int push_error(lua_State* L);
// Pushes true and returns 1, or the failure triple when rc < 0.
int push_status(lua_State* L, int rc);

// Raises `msg` as a Lua error (never returns).
[[noreturn]] void raise(lua_State* L, const char* msg);

// Scratch memory owned by a userdata pushed onto the stack; freed by the
// collector, so a raise cannot leak it. Raises "out of memory" on failure.
void* scratch(lua_State* L, std::size_t size);

// A foreign handle released by `release` when the box is collected or
// `box_release` is called. The box is pushed onto the stack.
struct box {
	void* ptr;
	void (*release)(void*);
};
box* push_box(lua_State* L, void* ptr, void (*release)(void*));
void box_release(box* b);

// Any descriptor form (file or socket object, Lua io file, number);
// raises "invalid file descriptor".
int check_fd(lua_State* L, int idx);
// Like check_fd but returns -1 instead of raising.
int to_fd(lua_State* L, int idx);
file_obj* check_file(lua_State* L, int idx);
socket_obj* check_socket(lua_State* L, int idx);
file_obj* push_file(lua_State* L, int fd);

// A path argument; nullptr when it holds a NUL byte (callers answer EINVAL).
const char* check_path(lua_State* L, int idx);
const char* opt_path(lua_State* L, int idx, const char* def);

// Index of the string argument in `names` (nullptr-terminated); raises
// `msg` for anything else. `def` < 0 makes the argument required.
int check_choice(lua_State* L, int idx, int def, const char* const names[], const char* msg);

// Permission argument: 644, "644", "0644" or "rw-r--r--"; raises otherwise.
mode_t check_mode(lua_State* L, int idx, mode_t def);
// Decimal number reading like the octal mode (0755 -> 755).
lua_Number mode_decimal(mode_t mode);
// Nine-character permission string into buf[10].
void mode_string(mode_t mode, char buf[10]);

// Pushes the file metadata table (or the single field named at `field`).
int push_stat(lua_State* L, const struct stat& st, int field);

// User/group argument: name or number; nil (when allowed) gives -1.
// Returns false when a name is unknown.
bool check_uid(lua_State* L, int idx, uid_t* out);
bool check_gid(lua_State* L, int idx, gid_t* out);

void set_functions(lua_State* L, const luaL_Reg* regs);

// Shared with the socket methods.
int io_set_blocking(lua_State* L, int fd);
int io_close_fd(int fd);
// data, offset, length at idx..idx+2; false when offset or length < 0.
bool io_write_range(lua_State* L, int idx, const char** data, std::size_t* len);

void open_io(lua_State* L);
void open_net(lua_State* L);
void open_poll(lua_State* L);
void open_proc(lua_State* L);
void open_fs(lua_State* L);
void open_bits(lua_State* L);

} // namespace sysio
