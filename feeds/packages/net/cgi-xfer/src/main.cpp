// cgi-xfer: run as /www/cgi-bin/cgi-exec or /www/cgi-bin/cgi-upload (the
// name it is started under picks the function).
//
// cgi-exec: POST, application/x-www-form-urlencoded: `sessionid`, `command`
// (the command line, words quoted as a shell quotes them; nothing is
// expanded and no shell runs), optional `filename` (offered as an
// attachment) and `mimetype`. The session needs the `file` right "exec" on
// the program's path. The program's standard output is the answer.
//
// cgi-upload: POST, multipart/form-data: `sessionid`, `filename` (the
// absolute target path), optional `filemode` (octal, default 600), then
// `filedata` (the file). The session needs `cgi-xfer` "upload" "write"
// and the `file` right "write" on the target; the file is streamed into a
// temporary file beside the target and renamed over it once complete. The
// answer is {"size", "checksum" (MD5)} as JSON.
#include "xfer.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <cbus/cbus.h>
#include <libvane/md5.h>
#include <libvane/tlvmsg.h>
#include <rorehttp.h>
#include <libvane/text.h>

extern char **environ;

namespace {

// Caps the whole URL-encoded body in cgi-exec, but only each collected field in cgi-upload, where
// the file itself is streamed past the limit.
constexpr size_t max_form = 64 * 1024;

void reply(int status, const char *reason, const std::string &text)
{
	// The length comes from size() while %s stops at a zero byte, so the two agree only for text
	// without NULs.
	std::printf("Status: %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s", status, reason,
		    text.size(), text.c_str());
	std::fflush(stdout);
}

void reply_json(const std::string &json)
{
	std::printf("Status: 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s", json.size(),
		    json.c_str());
	std::fflush(stdout);
}

const char *env(const char *name)
{
	// An unset variable reads as an empty string, so callers can compare or append the result
	// without a null check.
	const char *v = getenv(name);
	return v ? v : "";
}

long long content_length()
{
	// A missing or empty header counts as an empty body. Trailing junk such as "12x" and negative
	// numbers give -1, which both callers answer with 400.
	const char *v = getenv("CONTENT_LENGTH");
	if (!v || !*v)
		return 0;
	char *end;
	long long n = strtoll(v, &end, 10);
	return *end || n < 0 ? -1 : n;
}

// Reads at most `n` bytes of the body.
size_t read_body(char *buf, size_t n, long long *left)
{
	if (*left <= 0)
		return 0;
	// Never asks for more than the declared length: a CGI server need not signal end of file after
	// the body, so reading on could block.
	size_t want = size_t(std::min<long long>((long long)n, *left));
	ssize_t got;
	do
		got = read(0, buf, want);
	while (got < 0 && errno == EINTR);
	// End of input and a read error both zero the remaining count, so later calls return 0 as
	// well. The caller cannot tell a short body from a complete one here; the parser has to
	// notice.
	if (got <= 0) {
		*left = 0;
		return 0;
	}
	*left -= got;
	return size_t(got);
}

// Carries the answer out of the reply callback in session_allows, which is a lambda without
// captures.
bool access_cb_result;

// Asks the RPC daemon whether the session holds the right.
bool session_allows(const std::string &sid, const char *scope, const std::string &object, const char *function)
{
	// Connected on the first call and reused, since one upload can ask up to three questions. If
	// connecting fails the pointer stays null and every later question is refused.
	static cbus_context *bus = cbus_connect(nullptr);
	uint32_t id;
	if (!bus || cbus_lookup_id(bus, "session", &id) != 0)
		return false;
	tlv_buf b{};
	tlv_buf_init(&b, 0);
	tlvmsg_add_string(&b, "cbus_rpc_session", sid.c_str());
	tlvmsg_add_string(&b, "scope", scope);
	tlvmsg_add_string(&b, "object", object.c_str());
	tlvmsg_add_string(&b, "function", function);
	// Reset before each question so that an earlier grant cannot stand in for a reply that never
	// comes or lacks the field.
	access_cb_result = false;
	int ret = cbus_invoke(
		bus, id, "access", tlv_buf_root(&b),
		[](cbus_request *, int, tlv_attr *msg) {
			// Only a boolean "access" counts. A missing field leaves the result false, so the
			// session is refused.
			static const tlvmsg_policy pol[] = {{"access", TLVMSG_TYPE_BOOL}};
			tlv_attr *tb[1];
			if (tlvmsg_parse(pol, 1, tb, tlv_data(msg), tlv_len(msg)) == 0 && tb[0])
				access_cb_result = tlvmsg_get_bool(tb[0]);
		},
		nullptr, 10000);
	tlv_buf_free(&b);
	return ret == 0 && access_cb_result;
}

std::string url_decode(const char *data, size_t len)
{
	size_t out = 0;
	// Not strict, so a stray "%" does not fail the call; "a+b%20c" gives "a b c". The result is
	// copied by length because it may hold NUL bytes.
	char *d = lh_urldecode(data, len, &out, LH_DECODE_PLUS);
	if (!d)
		return {};
	std::string s(d, out);
	free(d);
	return s;
}

// Holds the latest decoded name until its value event arrives and files the pair under it. A
// repeated field keeps its last value.
struct form {
	std::map<std::string, std::string> values;
	std::string name;
};

// The URL-encoded form of the body.
bool read_form(form *f)
{
	long long left = content_length();
	// Refused from the declared length alone, before any of the body is read.
	if (left < 0 || left > (long long)max_form)
		return false;
	lh_urldec *p = lh_urldec_new(nullptr);
	if (!p)
		return false;
	// Raises the decoder's default of 4096 bytes per value, so one long command line may fill the
	// whole form.
	lh_urldec_set_size_limit(p, max_form);
	lh_urldec_set_callback(
		p,
		[](lh_urldec *, int ev, const char *data, size_t len, void *ctx) {
			// Returning true matters for the tuple event: it asks for each name and value in one
			// piece. Without it they could arrive split, and each piece would overwrite the one
			// before.
			auto *fm = static_cast<form *>(ctx);
			if (ev == LH_URLDEC_NAME)
				fm->name = url_decode(data ? data : "", data ? len : 0);
			else if (ev == LH_URLDEC_VALUE)
				fm->values[fm->name] = url_decode(data ? data : "", data ? len : 0);
			return true;
		},
		f);
	char buf[4096];
	bool ok = true;
	size_t n;
	while (ok && (n = read_body(buf, sizeof(buf), &left)) > 0)
		ok = lh_urldec_parse(p, buf, n);
	// The null chunk marks the end of input; an error found only there still fails the form.
	ok = ok && lh_urldec_parse(p, nullptr, 0);
	lh_urldec_free(p);
	return ok;
}

bool safe_mime(const std::string &t)
{
	if (t.empty() || t.size() > 100)
		return false;
	// Carriage return and line feed are not in the list, so the type cannot start another header
	// line. "text/plain; charset=utf-8" passes.
	for (unsigned char c : vane::text_bytes(t))
		if (!isalnum(c) && !strchr("!#$&^_.+-/;= ", c))
			return false;
	return true;
}

std::string quoted_name(const std::string &name)
{
	std::string out;
	// Control bytes are dropped, so a line break cannot end the header early; quotes and
	// backslashes are escaped to stay inside the quoted string. The name a"b becomes a\"b.
	for (unsigned char c : vane::text_bytes(name)) {
		if (c < 0x20 || c == 0x7f)
			continue;
		if (c == '"' || c == '\\')
			out += '\\';
		out += char(c);
	}
	return out;
}

int do_exec()
{
	if (strcmp(env("REQUEST_METHOD"), "POST") != 0) {
		reply(405, "Method Not Allowed", "POST the session and the command\n");
		return 0;
	}
	form f;
	if (!read_form(&f)) {
		reply(400, "Bad Request", "Malformed or oversized form\n");
		return 0;
	}
	// Looking up a missing field inserts an empty string, which then fails its own check.
	// References into a std::map survive later insertions, so sid stays valid while other fields
	// are looked up.
	const std::string &sid = f.values["sessionid"];
	if (!xfer_valid_session(sid)) {
		reply(403, "Permission denied", "Invalid session\n");
		return 0;
	}
	auto words = xfer_split_command(f.values["command"]);
	if (!words || words->empty()) {
		reply(400, "Bad Request", "Malformed command line\n");
		return 0;
	}
	auto program = xfer_resolve_program((*words)[0]);
	if (!program) {
		reply(404, "Not Found", "No such program\n");
		return 0;
	}
	// The right is asked for on the same resolved string that is later spawned, not on the word
	// the client typed.
	if (!session_allows(sid, "file", *program, "exec")) {
		reply(403, "Permission denied", "Permission denied\n");
		return 0;
	}
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0) {
		reply(500, "Internal Server Error", "Cannot run the program\n");
		return 0;
	}
	// The pointers lead into the strings of words and program, so both must stay alive and
	// unchanged until the spawn. The first word is replaced by the resolved path.
	std::vector<char *> argv;
	for (auto &w : *words)
		argv.push_back(w.data());
	argv[0] = program->data();
	argv.push_back(nullptr);
	// A clean environment: the program sees where the request came from,
	// nothing the client sent.
	std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
	std::string remote = std::string("REMOTE_ADDR=") + env("REMOTE_ADDR");
	std::string server = std::string("SERVER_ADDR=") + env("SERVER_ADDR");
	char *envp[] = {path.data(), remote.data(), server.data(), nullptr};
	// The actions run in this order in the child. Input comes from /dev/null so the program cannot
	// read the request, and its error output is dropped instead of mixing with the answer. Both
	// pipe ends are close-on-exec, but the copy made on descriptor 1 is not, so it alone survives.
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addchdir_np(&fa, "/");
	pid_t pid;
	int err = posix_spawn(&pid, program->c_str(), &fa, nullptr, argv.data(), envp);
	posix_spawn_file_actions_destroy(&fa);
	// The parent must drop its write end, or the read loop below would never see end of file.
	close(out[1]);
	if (err != 0) {
		close(out[0]);
		reply(500, "Internal Server Error", "Cannot run the program\n");
		return 0;
	}
	std::string headers = "Status: 200 OK\r\nContent-Type: ";
	const std::string &mime = f.values["mimetype"];
	// An unusable or missing type falls back to a generic one; it does not fail the request.
	headers += safe_mime(mime) ? mime : "application/octet-stream";
	headers += "\r\n";
	const std::string &fname = f.values["filename"];
	if (!fname.empty())
		headers += "Content-Disposition: attachment; filename=\"" + quoted_name(fname) + "\"\r\n";
	headers += "\r\n";
	// Sent without a Content-Length, as the size of the output is unknown until the program ends.
	fwrite(headers.data(), 1, headers.size(), stdout);
	fflush(stdout);
	char buf[16384];
	for (;;) {
		ssize_t n = read(out[0], buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		// A short write means the server no longer takes the answer, so copying stops.
		if (fwrite(buf, 1, size_t(n), stdout) != size_t(n))
			break;
	}
	fflush(stdout);
	// Closed before waiting: if the loop stopped early, a program still writing gets an error
	// instead of blocking on a full pipe, which would leave waitpid stuck.
	close(out[0]);
	int st;
	// Reaps the child. Its exit status is not reported, because the status line has already gone
	// out.
	waitpid(pid, &st, 0);
	return 0;
}

// State shared by the parser's events. fd is open only while the temporary file is being filled,
// done is set once the rename has succeeded, and failed is never cleared.
struct upload {
	std::map<std::string, std::string> fields;
	std::string header_name, part_name, value;
	bool in_file = false, failed = false, done = false;
	int fd = -1;
	std::string target, tmp;
	long long size = 0;
	md5_ctx md5{};
	int status = 0;
	std::string error;
};

void upload_fail(upload *u, int status, const char *text)
{
	// The first failure decides the answer; later ones, often just its consequences, are ignored.
	if (u->failed)
		return;
	u->failed = true;
	u->status = status;
	u->error = text;
	if (u->fd >= 0) {
		close(u->fd);
		u->fd = -1;
		unlink(u->tmp.c_str());
	}
}

// The file part begins: check the rights and open the temporary file.
void upload_begin(upload *u)
{
	// Only parts that have already ended are in the map, so sessionid, filename and filemode must
	// precede filedata in the form.
	const std::string &sid = u->fields["sessionid"];
	auto target = xfer_normalize_path(u->fields["filename"]);
	if (!xfer_valid_session(sid)) {
		upload_fail(u, 403, "Invalid session\n");
		return;
	}
	if (!target || *target == "/") {
		upload_fail(u, 400,
			    "The target path must be absolute and name a file (send filename before filedata)\n");
		return;
	}
	// Both rights are checked before the file system is touched, so a session without them learns
	// nothing about which directories exist.
	if (!session_allows(sid, "cgi-xfer", "upload", "write") || !session_allows(sid, "file", *target, "write")) {
		upload_fail(u, 403, "Permission denied\n");
		return;
	}
	// The directory as it really is must be granted too: a link must not
	// lead the file out of the granted tree.
	size_t slash = target->rfind('/');
	// "/tmp/a.bin" gives "/tmp" and "a.bin"; "/a" has its slash at 0 and gives "/" and "a".
	std::string dir = slash == 0 ? "/" : target->substr(0, slash), base = target->substr(slash + 1);
	char real[PATH_MAX];
	if (!realpath(dir.c_str(), real)) {
		upload_fail(u, 404, "The target directory does not exist\n");
		return;
	}
	std::string real_target = (std::string(real) == "/" ? "" : std::string(real)) + "/" + base;
	struct stat st;
	// lstat looks at the last component itself, so an existing symbolic link is refused and not
	// followed. A target that does not exist yet is fine.
	if (lstat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		upload_fail(u, 403, "The target is not a plain file\n");
		return;
	}
	// If /tmp/up links to /etc, the target /tmp/up/x becomes /etc/x and needs a write right of its
	// own. Identical paths were already checked.
	if (real_target != *target && !session_allows(sid, "file", real_target, "write")) {
		upload_fail(u, 403, "Permission denied\n");
		return;
	}
	mode_t mode = 0600;
	const std::string &fm = u->fields["filemode"];
	if (!fm.empty()) {
		char *end;
		long m = strtol(fm.c_str(), &end, 8);
		// Read as octal: "644" gives 0644, "8" leaves an unparsed digit and fails, and "1777"
		// exceeds the limit, which keeps out the setuid, setgid and sticky bits.
		if (*end || m < 0 || m > 0777) {
			upload_fail(u, 400, "Invalid file mode\n");
			return;
		}
		mode = mode_t(m);
	}
	u->target = real_target;
	// Placed in the target's own directory because rename cannot cross file systems. The process
	// id keeps simultaneous uploads apart, and O_EXCL refuses a name that already exists.
	u->tmp = std::string(real) + "/." + base + ".upload-" + std::to_string(getpid());
	u->fd = open(u->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
	if (u->fd < 0) {
		upload_fail(u, 500, "Cannot create the file\n");
		return;
	}
	// The umask may have taken bits from the mode given to open; this sets it exactly.
	fchmod(u->fd, mode);
	md5_begin(&u->md5);
}

bool mpart_event(lh_mpart *, int ev, const char *data, size_t len, void *ctx)
{
	auto *u = static_cast<upload *>(ctx);
	switch (ev) {
	case LH_MPART_PART_INIT:
		u->part_name.clear();
		u->value.clear();
		return true;
	case LH_MPART_HEADER_NAME:
		u->header_name.assign(data ? data : "", data ? len : 0);
		// Header names compare without regard to case, so they are lowered once here.
		for (auto &c : u->header_name)
			c = char(tolower(static_cast<unsigned char>(c)));
		return true;
	case LH_MPART_HEADER_VALUE:
		if (u->header_name == "content-disposition" && data) {
			size_t n = 0;
			char *name = lh_header_attribute(data, len, "name", &n);
			if (name) {
				u->part_name.assign(name, n);
				free(name);
			}
		}
		return true;
	case LH_MPART_PART_BEGIN:
		u->in_file = u->part_name == "filedata";
		if (u->in_file) {
			if (u->fd >= 0 || u->done)
				upload_fail(u, 400, "Only one file per upload\n");
			else
				upload_begin(u);
		}
		// Ordinary fields are collected whole and so fall under the size limit; answering false
		// for the file streams it in pieces of unlimited total size.
		return !u->in_file;
	case LH_MPART_PART_DATA:
		if (u->in_file) {
			if (u->failed || u->fd < 0)
				return true;
			md5_hash(data, len, &u->md5);
			u->size += (long long)len;
			// write may take only part of the data, so the loop continues from where it stopped.
			for (size_t off = 0; off < len;) {
				ssize_t w = write(u->fd, data + off, len - off);
				if (w < 0 && errno == EINTR)
					continue;
				if (w <= 0) {
					upload_fail(u, 500, "Cannot write the file\n");
					break;
				}
				off += size_t(w);
			}
		} else if (data) {
			u->value.append(data, len);
		}
		return true;
	case LH_MPART_PART_END:
		if (u->in_file) {
			if (!u->failed && u->fd >= 0) {
				if (fsync(u->fd) != 0 || close(u->fd) != 0) {
					u->fd = -1;
					upload_fail(u, 500, "Cannot write the file\n");
				} else {
					u->fd = -1;
					// Replaces any old file in one step: a reader sees either the old content or
					// the complete new one.
					if (rename(u->tmp.c_str(), u->target.c_str()) != 0) {
						unlink(u->tmp.c_str());
						upload_fail(u, 500, "Cannot store the file\n");
					} else {
						u->done = true;
					}
				}
			}
			u->in_file = false;
		} else if (!u->part_name.empty()) {
			u->fields[u->part_name] = u->value;
		}
		return true;
	case LH_MPART_ERROR:
		upload_fail(u, 400, "Malformed form data\n");
		return true;
	default:
		return true;
	}
}

int do_upload()
{
	if (strcmp(env("REQUEST_METHOD"), "POST") != 0) {
		reply(405, "Method Not Allowed", "POST the form with the file\n");
		return 0;
	}
	long long left = content_length();
	lh_mpart *p = lh_mpart_new(nullptr);
	// No upper bound on the length here, since the file goes to disk as it arrives.
	if (left < 0 || !p || !lh_mpart_parse_boundary(p, env("CONTENT_TYPE"), nullptr)) {
		lh_mpart_free(p);
		reply(400, "Bad Request", "Expected multipart/form-data\n");
		return 0;
	}
	upload u;
	lh_mpart_set_size_limit(p, max_form);
	lh_mpart_set_callback(p, mpart_event, &u);
	char buf[16384];
	size_t n;
	bool ok = true;
	while ((n = read_body(buf, sizeof(buf), &left)) > 0)
		if (ok && !lh_mpart_parse(p, buf, n))
			ok = false; // the rest of the body is read and dropped
	if (ok)
		ok = lh_mpart_parse(p, nullptr, 0);
	lh_mpart_free(p);
	if (!ok && !u.failed)
		upload_fail(&u, 400, "Malformed form data\n");
	// A descriptor still open means the file part never ended; failing here also removes the
	// temporary file.
	if (u.fd >= 0)
		upload_fail(&u, 400, "The form data ended inside the file\n");
	if (u.failed) {
		reply(u.status,
		      u.status == 403   ? "Permission denied"
		      : u.status == 500 ? "Internal Server Error"
		      : u.status == 404 ? "Not Found"
					: "Bad Request",
		      u.error);
		return 0;
	}
	// The form was well formed but held no filedata part.
	if (!u.done) {
		reply(400, "Bad Request", "No file data\n");
		return 0;
	}
	unsigned char sum[16];
	md5_end(sum, &u.md5);
	// 32 digits and a final zero byte. Each snprintf writes two digits and a zero that the next
	// one overwrites.
	char hex[33];
	for (int i = 0; i < 16; ++i)
		snprintf(hex + 2 * i, 3, "%02x", sum[i]);
	reply_json("{\"size\":" + std::to_string(u.size) + ",\"checksum\":\"" + hex + "\"}");
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// Otherwise a write after the server closed its end would kill the process before it could
	// reap the child; now the write fails and is handled.
	signal(SIGPIPE, SIG_IGN);
	// "/www/cgi-bin/cgi-exec" gives "cgi-exec"; a name without a slash is used whole.
	const char *name = argc > 0 ? strrchr(argv[0], '/') : nullptr;
	name = name ? name + 1 : (argc > 0 ? argv[0] : "");
	if (!strcmp(name, "cgi-exec"))
		return do_exec();
	if (!strcmp(name, "cgi-upload"))
		return do_upload();
	reply(404, "Not Found", "Unknown gateway function\n");
	return 0;
}
