// admind: the RPC daemon. Holds login sessions with their access groups and
// publishes the `session`, `cfg`, `file` and `wlinfo` objects plus the
// objects of the exec plug-ins in /usr/libexec/admind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <cbus/cbus.h>
#include <libvane/evloop.h>
#include <libvane/tlv.h>
#include <libvane/tlvmsg.h>

namespace admind {

// Where the daemon finds and keeps its files; tests point them elsewhere.
struct paths {
	std::string socket;                  // bus socket ("" = default)
	std::string confdir = "/etc/config"; // configuration packages
	std::string acl_dir = "/usr/share/admind/acl.d";
	std::string run_dir = "/var/run/admind"; // session deltas, rollback snapshot
	std::string plugin_dir = "/usr/libexec/admind";
	std::string passwd = "/etc/passwd";
	std::string shadow = "/etc/shadow";
};

extern paths P;
extern cbus_context *bus;

// A message being built; freed with the object.
struct msg_buf {
	tlv_buf b{};
	msg_buf() { tlv_buf_init(&b, 0); }
	~msg_buf() { tlv_buf_free(&b); }
	msg_buf(const msg_buf &) = delete;
	msg_buf &operator=(const msg_buf &) = delete;
	tlv_attr *root() { return tlv_buf_root(&b); }
};

// Fields of an argument table by policy; false when the table is malformed.
bool parse_args(tlv_attr *msg, const tlvmsg_policy *pol, int n, tlv_attr **tb);
// A numeric field of any integer or floating type.
std::optional<double> field_number(const tlv_attr *a);
// Text safe for the log: printable ASCII only, at most 64 bytes.
std::string log_safe(std::string_view s);
// How a session is named in the log: its id is a secret, so only the first
// eight digits.
std::string log_id(std::string_view id);

// --- access groups (acl.cpp) ---

// scope -> object pattern -> function patterns
using grant_table = std::map<std::string, std::map<std::string, std::set<std::string>>>;

struct acl_group {
	grant_table read, write;
	bool has_read = false, has_write = false;
};

// Loads every *.json group file of dir; groups of the same name in several
// files are merged. Files that do not parse are logged and skipped.
std::map<std::string, acl_group> acl_load(const std::string &dir);

// --- sessions (session.cpp) ---

inline constexpr const char *DEFAULT_SESSION = "00000000000000000000000000000000";
inline constexpr int DEFAULT_TIMEOUT = 300;

struct session;
struct session_timer {
	evloop_timeout t;
	session *owner;
};

// What a session may do. Sessions with the same groups share one table.
struct access_table {
	grant_table grants;
	std::map<std::string, std::pair<bool, bool>> groups; // name -> read, write
	bool operator==(const access_table &) const = default;
};

struct session {
	std::string id;
	int timeout = 0; // seconds; 0: never expires (the default session)
	session_timer timer{};
	int64_t last_used_ms = 0;                           // monotonic
	std::map<std::string, std::vector<uint8_t>> values; // name -> whole field
	std::shared_ptr<const access_table> acl;
};

// Publishes `session` and creates the default session.
bool session_init();
void session_done();
// The valid session of that id, its inactivity timer renewed; nullptr when
// unknown or expired.
session *session_find(std::string_view id);
// Whether s may use function of object in scope (patterns are globs).
bool session_allowed(const session &s, std::string_view scope, std::string_view object, std::string_view function);
// A session value as a string, or nullptr.
const char *session_value_string(const session &s, const char *name);

// --- accounts (login.cpp) ---

struct account {
	std::string username;
	std::vector<std::string> read, write; // group name patterns
};

// Checks username/password against the `admind` accounts and the system
// account files. nullopt when they do not match; *internal set when the
// check could not be made.
std::optional<account> login_check(const std::string &user, const std::string &password, bool *internal);

// --- files (file.cpp) ---

// An absolute path with "//", "." and ".." folded (".." stops at "/"); a
// trailing slash is kept. nullopt for relative paths.
std::optional<std::string> normalize_path(std::string_view path);
// Environment variables no caller may set for a program: the loader's,
// the shells' and interpreters' search and start-up variables.
bool env_name_refused(std::string_view name);

// --- objects ---
bool cfg_init();
void cfg_done();
// Drops the staged changes of a session that ended.
void cfg_session_gone(const std::string &id);
bool file_init();
bool wlinfo_init();
bool plugin_init();
void plugin_done();

} // namespace admind
