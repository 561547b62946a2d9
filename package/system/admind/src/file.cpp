// The `file` object: files and programs under the session's `file` rights.
//
// Paths are made absolute and their "." and ".." components folded before
// the right is checked, so "/etc/rore-uploads/../shadow" is checked as
// "/etc/shadow". A path that reaches its target through a symbolic link is
// used only when the resolved path is granted as well. Programs are run
// without a shell; a bare name is looked up in /bin, /usr/bin, /sbin and
// /usr/sbin and the exec right is checked on the path found there (links
// stay unresolved for this check: BusyBox applets are links to one
// program). Environment members that steer the loader or a shell are
// refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>

#include <libvane/log.h>

#include "admind.h"
#include "child.h"

namespace admind {

// Folds a path by text alone, without looking at the disk, so links are left to resolve.
// "/a/./b/../c/" keeps the parts a and c and becomes "/a/c/". Relative and empty paths give
// nullopt.
std::optional<std::string> normalize_path(std::string_view path)
{
	// A NUL would end the path early in later C calls, and the checked text would differ from the
	// path used.
	if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos)
		return std::nullopt;
	std::vector<std::string_view> parts;
	size_t i = 0;
	while (i < path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string_view::npos)
			j = path.size();
		std::string_view c = path.substr(i, j - i);
		// At the root there is nothing to drop, so "/../etc" becomes "/etc".
		if (c == "..") {
			if (!parts.empty())
				parts.pop_back();
		} else if (!c.empty() && c != ".") {
			parts.push_back(c);
		}
		i = j + 1;
	}
	std::string out;
	for (auto c : parts) {
		out += '/';
		out += c;
	}
	if (out.empty())
		out = "/";
	// Keep a trailing slash: rights may name directories as "/dev/".
	if (path.back() == '/' && out != "/")
		out += '/';
	return out;
}

// Tells whether a caller may not set this variable. Names compare exactly and with case, except
// for the families matched by prefix.
bool env_name_refused(std::string_view name)
{
	static const char *const names[] = {"PATH",
					    "IFS",
					    "ENV",
					    "BASH_ENV",
					    "SHELLOPTS",
					    "BASHOPTS",
					    "PS4",
					    "CDPATH",
					    "GCONV_PATH",
					    "LOCPATH",
					    "NLSPATH",
					    "HOSTALIASES",
					    "RESOLV_HOST_CONF",
					    "GLIBC_TUNABLES",
					    "PYTHONPATH",
					    "PERL5LIB",
					    "LUA_PATH",
					    "LUA_CPATH",
					    "LUA_INIT",
					    "TMPDIR",
					    "HOME"};
	// m_exec joins name and value with "=", so a name "PATH=/tmp" would otherwise pass the list
	// and still set PATH.
	if (name.empty() || name.find('=') != std::string_view::npos)
		return true;
	if (name.starts_with("LD_") || name.starts_with("MALLOC_") || name.starts_with("BASH_FUNC_") ||
	    name.starts_with("LUA_INIT"))
		return true;
	for (const char *n : names)
		if (name == n)
			return true;
	return false;
}

namespace {

// Searched in this order; the first executable match wins.
const std::vector<std::string> exec_dirs = {"/bin", "/usr/bin", "/sbin", "/usr/sbin"};
constexpr int EXEC_TIMEOUT_MS = 120 * 1000;
// Applies to standard output and standard error separately.
constexpr size_t MAX_OUTPUT = 256 * 1024;
constexpr size_t MAX_READ = 512 * 1024;

// A null session with status 0 is a local call, which granted lets through. Callers must look at
// status before they use the session.
struct request_check {
	session *s = nullptr;
	int status = 0;
};

// The caller's session, or none for a local call; a status for a bad one.
request_check check_session(tlv_attr *sid)
{
	request_check rc;
	if (sid) {
		rc.s = session_find(tlvmsg_get_string(sid));
		// An unknown session needs its own status: a null pointer alone would count as a local
		// call.
		if (!rc.s)
			rc.status = CBUS_STATUS_PERMISSION_DENIED;
	}
	return rc;
}

bool granted(const session *s, const std::string &path, const char *fn)
{
	return !s || session_allowed(*s, "file", path, fn);
}

// The path to operate on: normalised, granted, and when links lead
// elsewhere, the resolved path granted too. A path that does not exist
// yet (write) resolves through its directory.
// With follow_last false a link in the last place is not followed (stat).
int resolve(const session *s, const char *raw, const char *fn, std::string &out, bool follow_last = true)
{
	// The right is checked on the folded path before the disk is touched, so a caller without it
	// cannot learn from the answer whether a path exists.
	auto norm = normalize_path(raw);
	if (!norm)
		return CBUS_STATUS_INVALID_ARGUMENT;
	if (!granted(s, *norm, fn))
		return CBUS_STATUS_PERMISSION_DENIED;
	char buf[PATH_MAX];
	std::string real;
	// With follow_last false the call is skipped and the path goes through its directory, which
	// keeps a link in the last place as it is.
	if (follow_last && realpath(norm->c_str(), buf)) {
		real = buf;
	} else {
		// Only a missing target may go on to the directory branch, which lets write create a file.
		// Other failures, such as a loop of links, end here.
		if (follow_last && errno != ENOENT)
			return CBUS_STATUS_NOT_FOUND;
		// The root has no last component to split off.
		if (*norm == "/") {
			out = "/";
			return 0;
		}
		// Starts before the last character so that a trailing slash is not taken as the separator.
		// "/tmp/new" splits at 4 into "/tmp" and "new"; "/etc" splits at 0, where the directory
		// must be written as "/".
		size_t slash = norm->find_last_of('/', norm->size() > 1 ? norm->size() - 2 : 0);
		std::string dir = slash == 0 ? "/" : norm->substr(0, slash);
		std::string base = norm->substr(slash + 1);
		if (!realpath(dir.c_str(), buf))
			return CBUS_STATUS_NOT_FOUND;
		// The resolved root already ends in a slash; adding another would give "//etc", which
		// matches neither the path nor a right for "/etc".
		real = std::string(buf) + (std::strcmp(buf, "/") ? "/" : "") + base;
	}
	// realpath returns no trailing slash, so "/dev/" is compared as "/dev" and does not look like
	// a link leading elsewhere.
	std::string cmp = *norm;
	if (cmp.size() > 1 && cmp.back() == '/')
		cmp.pop_back();
	// If "/tmp/x" links to "/etc/shadow", the caller needs the right on both names. The same holds
	// for links in the middle of the path.
	if (real != cmp && !granted(s, real, fn)) {
		vane::log_msg(vane::severity::notice, "Refused %s of %s: it leads to %s", fn, log_safe(*norm).c_str(),
			      log_safe(real).c_str());
		return CBUS_STATUS_PERMISSION_DENIED;
	}
	out = real;
	return 0;
}

const char *type_name(mode_t m)
{
	if (S_ISREG(m))
		return "file";
	if (S_ISDIR(m))
		return "directory";
	if (S_ISLNK(m))
		return "symlink";
	if (S_ISCHR(m))
		return "char";
	if (S_ISBLK(m))
		return "block";
	if (S_ISFIFO(m))
		return "fifo";
	if (S_ISSOCK(m))
		return "socket";
	return "unknown";
}

void add_stat(tlv_buf *b, const struct stat &st)
{
	tlvmsg_add_string(b, "type", type_name(st.st_mode));
	tlvmsg_add_u64(b, "size", static_cast<uint64_t>(st.st_size));
	// Keeps the permission, setuid, setgid and sticky bits; the file type is already given by
	// name.
	tlvmsg_add_u32(b, "mode", st.st_mode & 07777);
	tlvmsg_add_u64(b, "atime", static_cast<uint64_t>(st.st_atime));
	tlvmsg_add_u64(b, "mtime", static_cast<uint64_t>(st.st_mtime));
	tlvmsg_add_u64(b, "ctime", static_cast<uint64_t>(st.st_ctime));
	tlvmsg_add_u64(b, "inode", static_cast<uint64_t>(st.st_ino));
	tlvmsg_add_u32(b, "uid", st.st_uid);
	tlvmsg_add_u32(b, "gid", st.st_gid);
}

// The order fixes the indexes in tb: path is 0 and the session 1. path_call relies on this for
// every method that shares the policy.
const tlvmsg_policy path_policy[] = {{"path", TLVMSG_TYPE_STRING}, {"cbus_rpc_session", TLVMSG_TYPE_STRING}};

// Common start of stat, list, read and remove.
int path_call(tlv_attr *msg, const char *fn, std::string &real, bool follow_last = true)
{
	tlv_attr *tb[2];
	if (!parse_args(msg, path_policy, 2, tb) || !tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	auto rc = check_session(tb[1]);
	if (rc.status)
		return rc.status;
	return resolve(rc.s, tlvmsg_get_string(tb[0]), fn, real, follow_last);
}

int m_stat(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	std::string real;
	// A link is described itself, not its target, which is why lstat follows.
	if (int st = path_call(msg, "stat", real, false); st != 0)
		return st;
	struct stat sb;
	if (lstat(real.c_str(), &sb) < 0)
		return CBUS_STATUS_NOT_FOUND;
	msg_buf b;
	tlvmsg_add_string(&b.b, "path", real.c_str());
	add_stat(&b.b, sb);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

int m_list(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	std::string real;
	if (int st = path_call(msg, "list", real); st != 0)
		return st;
	DIR *d = opendir(real.c_str());
	if (!d)
		return errno == ENOTDIR ? CBUS_STATUS_INVALID_ARGUMENT : CBUS_STATUS_NOT_FOUND;
	msg_buf b;
	void *a = tlvmsg_open_array(&b.b, "entries");
	while (dirent *e = readdir(d)) {
		if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
			continue;
		struct stat sb;
		// An entry removed since readdir returned it is left out instead of failing the whole
		// list. Links are again described as links.
		if (fstatat(dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) < 0)
			continue;
		void *t = tlvmsg_open_table(&b.b, nullptr);
		tlvmsg_add_string(&b.b, "name", e->d_name);
		add_stat(&b.b, sb);
		tlv_nest_end(&b.b, t);
		// Stops while there is still room to close the array within the message limit; the reply
		// then holds the entries gathered so far.
		if (tlv_buf_len(&b.b) > CBUS_MAX_MSGLEN - 4096)
			break;
	}
	closedir(d);
	tlv_nest_end(&b.b, a);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

int m_read(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	std::string real;
	if (int st = path_call(msg, "read", real); st != 0)
		return st;
	// Without O_NONBLOCK, opening a FIFO that has no writer would stall the whole loop. The type
	// is checked on the open descriptor, so it belongs to the file that is read.
	int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return errno == ENOENT ? CBUS_STATUS_NOT_FOUND : CBUS_STATUS_PERMISSION_DENIED;
	struct stat sb;
	if (fstat(fd, &sb) < 0 || S_ISDIR(sb.st_mode) || (!S_ISREG(sb.st_mode) && !S_ISCHR(sb.st_mode))) {
		close(fd);
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	std::string data;
	char buf[4096];
	ssize_t n;
	// Counts the bytes read instead of trusting st_size, which is 0 for many files in /proc.
	// Endless devices such as /dev/zero stop shortly after the limit of 524288 bytes.
	while ((n = read(fd, buf, sizeof(buf))) > 0 && data.size() <= MAX_READ)
		data.append(buf, static_cast<size_t>(n));
	close(fd);
	// The reply carries a C string, so data with a NUL would arrive cut short. Such a file is
	// refused, as is one over the limit, instead of returning a part.
	if (data.size() > MAX_READ || data.find('\0') != std::string::npos)
		return CBUS_STATUS_NOT_SUPPORTED;
	msg_buf b;
	tlvmsg_add_string(&b.b, "data", data.c_str());
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

const tlvmsg_policy write_policy[] = {{"path", TLVMSG_TYPE_STRING},
				      {"data", TLVMSG_TYPE_STRING},
				      {"append", TLVMSG_TYPE_BOOL},
				      {"mode", TLVMSG_TYPE_INT32},
				      {"cbus_rpc_session", TLVMSG_TYPE_STRING}};
int m_write(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[5];
	if (!parse_args(msg, write_policy, 5, tb) || !tb[0] || !tb[1])
		return CBUS_STATUS_INVALID_ARGUMENT;
	auto rc = check_session(tb[4]);
	if (rc.status)
		return rc.status;
	std::string real;
	if (int st = resolve(rc.s, tlvmsg_get_string(tb[0]), "write", real); st != 0)
		return st;
	// Setuid, setgid and sticky bits are dropped. The mode matters only when the file is created,
	// and the umask still applies.
	mode_t mode = tb[3] ? static_cast<mode_t>(tlvmsg_get_u32(tb[3]) & 0777) : 0644;
	// A link whose target is missing comes out of resolve as the link's own path. O_NOFOLLOW makes
	// the open fail there instead of creating the target, whose path was not checked.
	int flags =
		O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (tb[2] && tlvmsg_get_bool(tb[2]) ? O_APPEND : O_TRUNC);
	int fd = open(real.c_str(), flags, mode);
	if (fd < 0)
		return errno == ENOENT ? CBUS_STATUS_NOT_FOUND : CBUS_STATUS_PERMISSION_DENIED;
	const char *data = tlvmsg_get_string(tb[1]);
	size_t len = std::strlen(data), off = 0;
	// write may take only a part, so the loop goes on from the offset reached.
	while (off < len) {
		ssize_t n = write(fd, data + off, len - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			close(fd);
			return CBUS_STATUS_UNKNOWN_ERROR;
		}
		off += static_cast<size_t>(n);
	}
	// Some file systems report a failed write only at close, so its result counts too.
	return close(fd) == 0 ? 0 : CBUS_STATUS_UNKNOWN_ERROR;
}

int m_remove(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	std::string real;
	// Removing needs the write right. The last link is not followed, so unlink takes the link and
	// leaves its target.
	if (int st = path_call(msg, "write", real, false); st != 0)
		return st;
	struct stat sb;
	if (lstat(real.c_str(), &sb) < 0)
		return CBUS_STATUS_NOT_FOUND;
	if (S_ISDIR(sb.st_mode))
		return CBUS_STATUS_INVALID_ARGUMENT;
	return unlink(real.c_str()) == 0 ? 0 : CBUS_STATUS_PERMISSION_DENIED;
}

// --- exec ---

struct exec_job {
	child_run run;
	// Keeps the request open after m_exec has returned, until the run is answered.
	cbus_request_data req{};
};
// A list, because each run's callback holds an iterator to its own job, which must stay valid
// while other jobs come and go.
std::list<std::unique_ptr<exec_job>> jobs;

// The program a command names: an absolute path folded, or a bare name
// found in the program directories.
std::optional<std::string> program_path(std::string_view cmd)
{
	// Three results: nullopt for a malformed command, an empty string for a bare name not found,
	// otherwise the path. m_exec answers the first two with different statuses.
	if (cmd.empty())
		return std::nullopt;
	if (cmd[0] == '/')
		return normalize_path(cmd);
	// A relative path such as "bin/ls" would depend on a working directory, so it is refused.
	if (cmd.find('/') != std::string_view::npos)
		return std::nullopt;
	for (auto &d : exec_dirs) {
		std::string p = d + "/" + std::string(cmd);
		if (access(p.c_str(), X_OK) == 0)
			return p;
	}
	return std::string();
}

const tlvmsg_policy exec_policy[] = {{"command", TLVMSG_TYPE_STRING},
				     {"params", TLVMSG_TYPE_ARRAY},
				     {"env", TLVMSG_TYPE_TABLE},
				     {"cbus_rpc_session", TLVMSG_TYPE_STRING}};
int m_exec(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[4];
	if (!parse_args(msg, exec_policy, 4, tb) || !tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	auto rc = check_session(tb[3]);
	if (rc.status)
		return rc.status;
	auto path = program_path(tlvmsg_get_string(tb[0]));
	if (!path)
		return CBUS_STATUS_INVALID_ARGUMENT;
	if (path->empty())
		return CBUS_STATUS_NOT_FOUND;
	// The path found is checked, not the name given, so "ls" needs the right on "/bin/ls" if it is
	// found there.
	if (!granted(rc.s, *path, "exec")) {
		vane::log_msg(vane::severity::notice, "Refused to run %s", log_safe(*path).c_str());
		return CBUS_STATUS_PERMISSION_DENIED;
	}
	// The link's own path goes in as argv[0]; BusyBox picks its applet from that name.
	std::vector<std::string> argv = {*path};
	tlv_attr *a;
	size_t rem;
	if (tb[1]) {
		tlvmsg_for_each_attr(a, tb[1], rem)
		{
			if (tlvmsg_type(a) != TLVMSG_TYPE_STRING)
				return CBUS_STATUS_INVALID_ARGUMENT;
			argv.emplace_back(tlvmsg_get_string(a));
		}
	}
	// The program gets this PATH and the caller's members, nothing of the daemon's own
	// environment. PATH is among the refused names, so a second one cannot follow.
	std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
	if (tb[2]) {
		tlvmsg_for_each_attr(a, tb[2], rem)
		{
			if (tlvmsg_type(a) != TLVMSG_TYPE_STRING)
				return CBUS_STATUS_INVALID_ARGUMENT;
			if (env_name_refused(tlvmsg_name(a))) {
				vane::log_msg(vane::severity::notice, "Refused to run %s with %s set",
					      log_safe(*path).c_str(), log_safe(tlvmsg_name(a)).c_str());
				return CBUS_STATUS_PERMISSION_DENIED;
			}
			env.push_back(std::string(tlvmsg_name(a)) + "=" + tlvmsg_get_string(a));
		}
	}
	// Checked before the fork, as a failed execve would show only as exit code 127. Directories
	// also pass access with X_OK, hence the test for a regular file.
	struct stat sb;
	if (stat(path->c_str(), &sb) < 0 || !S_ISREG(sb.st_mode) || access(path->c_str(), X_OK) < 0)
		return CBUS_STATUS_NOT_FOUND;
	// The job must exist before the request is deferred, because the deferred request lives inside
	// it.
	jobs.push_back(std::make_unique<exec_job>());
	auto it = std::prev(jobs.end());
	exec_job *job = it->get();
	cbus_defer_request(ctx, req, &job->req);
	bool started = job->run.start(argv, env, "", EXEC_TIMEOUT_MS, MAX_OUTPUT, [it](child_result &r) {
		exec_job *j = it->get();
		// A run past its time limit is answered with the status alone; output gathered until then
		// is not sent.
		if (r.timed_out) {
			cbus_complete_deferred_request(bus, &j->req, CBUS_STATUS_TIMEOUT);
		} else {
			msg_buf b;
			tlvmsg_add_u32(&b.b, "code", static_cast<uint32_t>(r.code));
			if (!r.out.empty())
				tlvmsg_add_string(&b.b, "stdout", r.out.c_str());
			if (!r.err.empty())
				tlvmsg_add_string(&b.b, "stderr", r.err.c_str());
			cbus_send_reply(bus, &j->req, b.root());
			cbus_complete_deferred_request(bus, &j->req, 0);
		}
		// Released from the loop, not from inside the run's own callback.
		static evloop_timeout reaper{};
		// splice moves the job without invalidating the iterator or freeing the running child_run.
		// The zero timeout clears the list once the loop regains control; jobs that finish before
		// it fires are released together.
		static std::list<std::unique_ptr<exec_job>> finished;
		finished.splice(finished.end(), jobs, it);
		reaper.cb = [](evloop_timeout *) { finished.clear(); };
		evloop_timeout_set(&reaper, 0);
	});
	// When start fails it has not called done, so the request is completed and the job dropped
	// here.
	if (!started) {
		cbus_complete_deferred_request(ctx, &job->req, CBUS_STATUS_UNKNOWN_ERROR);
		jobs.erase(it);
	}
	// Zero even after a failed start, as the outcome has already gone out through the deferred
	// request.
	return 0;
}

const cbus_method file_methods[] = {
	CBUS_METHOD("exec", m_exec, exec_policy),    CBUS_METHOD("stat", m_stat, path_policy),
	CBUS_METHOD("list", m_list, path_policy),    CBUS_METHOD("read", m_read, path_policy),
	CBUS_METHOD("write", m_write, write_policy), CBUS_METHOD("remove", m_remove, path_policy),
};
cbus_object_type file_type = CBUS_OBJECT_TYPE("file", file_methods);
cbus_object file_obj = {"file", 0, &file_type, nullptr, false, file_methods, static_cast<int>(std::size(file_methods))};

} // namespace

// Needs bus to be set up beforehand. On failure the reason is logged here and the caller only gets
// false.
bool file_init()
{
	if (int err = cbus_add_object(bus, &file_obj); err != 0) {
		vane::log_msg(vane::severity::err, "Cannot publish file: %s", cbus_strerror(err));
		return false;
	}
	return true;
}

} // namespace admind
