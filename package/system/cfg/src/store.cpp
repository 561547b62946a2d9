// Files on disk: loading, staging, committing and reverting.
//
// Locks: the package file is only replaced while holding an exclusive
// flock on <confdir>/.<name>.lock; a delta file is appended to, rewritten
// or removed only while holding an exclusive flock on the delta file
// itself (package lock first, when both are taken). A writer that locked a
// delta file which has since been replaced or removed retries on the new
// one, so no appended record can land in a removed file.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace cfg_internal;

namespace {

// Sole owner of a descriptor. Closing it also drops the flock taken through it, which is how the
// functions below unlock on each early return.
class unique_fd {
      public:
	unique_fd() = default;
	explicit unique_fd(int fd) : fd_(fd) {}
	unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
	unique_fd &operator=(unique_fd &&o) noexcept
	{
		// Releasing first makes a move onto itself harmless: the descriptor is taken out and then
		// put back.
		reset(o.release());
		return *this;
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd() { reset(); }
	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }
	int release()
	{
		int f = fd_;
		fd_ = -1;
		return f;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}

      private:
	int fd_ = -1;
};

// The default for err is evaluated at the call, so errno must still come from the failed
// operation. Callers that clean up first save errno and pass it in.
int io_error(cfg_context *ctx, const std::string &what, int err = errno)
{
	return set_error(ctx, CFG_ERR_IO, what + ": " + strerror(err));
}

std::string join(std::string_view dir, std::string_view name)
{
	std::string r(dir);
	if (r.empty() || r.back() != '/')
		r += '/';
	r += name;
	return r;
}

// Reads from the current offset to the end, which is the whole file for a descriptor just opened.
// On -1 errno holds the cause and out may hold a part.
int read_fd(int fd, std::string &out)
{
	out.clear();
	char buf[16384];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0)
			return 0;
		out.append(buf, size_t(n));
	}
}

int write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		// write may take only part of the data; the rest goes out in the next rounds.
		ssize_t n = write(fd, data.data(), data.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		data.remove_prefix(size_t(n));
	}
	return 0;
}

int lock_fd(int fd, int op)
{
	// Blocks until the lock is free unless op includes LOCK_NB. A signal only restarts the wait.
	while (flock(fd, op) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return 0;
}

// Opens and locks a delta file, retrying while the file is replaced under
// us. With `create` the file (and the directory) is created; otherwise a
// missing file gives an empty descriptor and CFG_OK.
int open_delta(cfg_context *ctx, const std::string &path, bool create, int lock_op, unique_fd &out)
{
	for (;;) {
		// Readers take the shared lock and need no write access; holders of the exclusive lock
		// read and write through the same descriptor. O_NOFOLLOW makes a symbolic link at this
		// name an error.
		int flags = (lock_op == LOCK_SH ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW;
		if (create)
			flags |= O_CREAT | O_APPEND;
		unique_fd fd(open(path.c_str(), flags, 0600));
		if (!fd) {
			if (errno == ENOENT && !create)
				return CFG_OK;
			return io_error(ctx, path);
		}
		if (lock_fd(fd.get(), lock_op) < 0)
			return io_error(ctx, path);
		struct stat a, b;
		if (fstat(fd.get(), &a) < 0)
			return io_error(ctx, path);
		// The wait for the lock may have lasted while cfg_commit unlinked the file or cfg_revert
		// renamed a new one over it. Equal device and inode prove that the path still leads to the
		// locked file; otherwise the lock would guard a file nobody else opens any more.
		if (stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
			out = std::move(fd);
			return CFG_OK;
		}
		// Replaced or removed since we opened it: try the current file.
	}
}

int make_dirs(cfg_context *ctx, const std::string &dir, mode_t mode)
{
	std::string cur;
	size_t i = 0;
	// For "/a/b" the rounds give "", which is skipped, then "/a", then "/a/b". i then lies past
	// the end and the loop stops.
	while (i <= dir.size()) {
		size_t slash = dir.find('/', i);
		if (slash == std::string::npos)
			slash = dir.size();
		cur = dir.substr(0, slash);
		i = slash + 1;
		if (cur.empty())
			continue;
		if (mkdir(cur.c_str(), mode) < 0 && errno != EEXIST)
			return io_error(ctx, cur);
	}
	return CFG_OK;
}

bool same_dir(const std::string &a, const std::string &b)
{
	struct stat x, y;
	if (a == b)
		return true;
	// Catches two spellings of one directory, such as "/a" and "/a/", or a symbolic link. If
	// either cannot be examined, they count as different.
	return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

int read_deltas(cfg_context *ctx, const std::string &dir, std::string_view name, std::vector<cfg_delta> &out)
{
	std::string path = join(dir, name);
	unique_fd fd;
	// The shared lock lasts until return, so the read cannot catch an append halfway. A missing
	// file means no changes and is no error.
	if (int r = open_delta(ctx, path, false, LOCK_SH, fd))
		return r;
	if (!fd)
		return CFG_OK;
	std::string text;
	if (read_fd(fd.get(), text) < 0)
		return io_error(ctx, path);
	return parse_deltas(ctx, text, path, out);
}

// The package file alone (deltas == false) or with the delta files of the
// read-only directories and of the save directory replayed.
int read_package(cfg_context *ctx, std::string_view name, bool deltas, bool strict, std::unique_ptr<cfg_package> &out)
{
	if (!cfg_valid_package_name(name))
		return set_error(ctx, CFG_ERR_INVAL);
	std::string path = join(ctx->confdir, name);
	std::string text;
	// No lock is needed for this read: replace_file swaps the file by rename, so a reader gets
	// either the old or the new one whole.
	if (int r = read_file(ctx, path, text))
		return r;
	std::vector<std::unique_ptr<cfg_package>> pkgs;
	std::string n(name);
	if (int r = parse_packages(ctx, text, path, n.c_str(), strict, pkgs))
		return r;
	out = std::move(pkgs[0]);
	out->path = path;
	if (!deltas)
		return CFG_OK;

	std::vector<std::string> dirs;
	// A save directory that is also listed as a delta path is left out here, so that its records
	// run once. Run twice, a list addition would enter its item twice.
	for (auto &d : ctx->delta_paths)
		if (!same_dir(d, ctx->savedir))
			dirs.push_back(d);
	// Comes last, so its changes prevail over those of the other directories.
	dirs.push_back(ctx->savedir);
	for (auto &dir : dirs) {
		std::vector<cfg_delta> list;
		int r = read_deltas(ctx, dir, name, list);
		if (r) {
			// Strict mode gives up the whole package. Otherwise only this directory's changes are
			// lost, and a warning is left in ctx.
			if (strict) {
				out.reset();
				return r;
			}
			ctx->warnings.push_back(cfg_error_message(ctx, r, "") + ", changes skipped");
			continue;
		}
		// The result is ignored: a record whose target is gone has no effect on the view.
		// cfg_commit is where this gives a warning.
		for (auto &d : list)
			apply_delta(out.get(), d);
	}
	return CFG_OK;
}

// Moves the sections of `from` into `to`, keeping `to` itself (callers may
// hold its pointer); pending changes of `to` are dropped.
void replace_contents(cfg_package *to, std::unique_ptr<cfg_package> from)
{
	// The old sections and options are freed here, so pointers to them die; only the package
	// pointer survives.
	to->sections = std::move(from->sections);
	// The sections still point back at `from`, which is destroyed when this function returns.
	for (auto &s : to->sections)
		s->package = to;
	to->path = from->path;
	to->pending.clear();
}

void reload_loaded(cfg_context *ctx, std::string_view name)
{
	cfg_package *p = cfg_find_package(ctx, name);
	if (!p)
		return;
	// Read aside first, so that a failure leaves the loaded package as it was.
	std::unique_ptr<cfg_package> fresh;
	if (read_package(ctx, name, true, ctx->flags & CFG_FLAG_STRICT, fresh) == CFG_OK)
		replace_contents(p, std::move(fresh));
}

// Writes `pkg` over its file: temporary file beside it, fsync, rename,
// fsync of the directory. The caller holds the package lock.
int replace_file(cfg_context *ctx, const std::string &path, const cfg_package *pkg)
{
	size_t slash = path.rfind('/');
	// "a/b" splits into "a" and "b"; a path without a slash lies in the current directory.
	std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	// Only the lock holder writes this name, so a fixed name is safe and a
	// writer that died here leaves at most one stale file, reused next time.
	std::string tmp = join(dir, "." + base + ".cfg-new");

	struct stat st;
	bool existed = stat(path.c_str(), &st) == 0;
	unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (!fd)
		return io_error(ctx, tmp);
	if (existed) {
		// Keep the owner and mode (some packages hold secrets).
		if (fchown(fd.get(), st.st_uid, st.st_gid) < 0) {
			// Not permitted for an unprivileged writer; the mode still holds.
		}
		// Set after fchown, because a change of owner can clear the set-user-ID and set-group-ID
		// bits. Until here the file has at most mode 0600, and it is still empty.
		fchmod(fd.get(), st.st_mode & 07777);
	} else {
		fchmod(fd.get(), 0644);
	}
	std::string text = cfg_export(pkg, false);
	// The data must be on disk before the rename, or a crash could leave the package name on a
	// file whose contents were never stored.
	if (write_all(fd.get(), text) < 0 || fsync(fd.get()) < 0) {
		// unlink may overwrite errno, so the cause is saved first.
		int e = errno;
		unlink(tmp.c_str());
		return io_error(ctx, tmp, e);
	}
	fd.reset();

#ifdef CFG_TEST_HOOKS
	// Test builds only: announce that the new file is complete and wait to
	// be killed, so a test can check what a writer dying here leaves.
	if (const char *marker = getenv("CFG_TEST_PAUSE_BEFORE_RENAME")) {
		int m = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		if (m >= 0)
			close(m);
		for (;;)
			pause();
	}
#endif

	if (rename(tmp.c_str(), path.c_str()) < 0) {
		int e = errno;
		unlink(tmp.c_str());
		return io_error(ctx, path, e);
	}
	// Makes the rename itself last through a crash. The file is already replaced at this point, so
	// a failure here is not reported.
	unique_fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dfd)
		fsync(dfd.get());
	return CFG_OK;
}

int lock_package(cfg_context *ctx, std::string_view name, unique_fd &out)
{
	// The lock needs a file of its own, because each replace_file gives the package file a new
	// inode and a lock on the old one would guard nothing. It is left in place after use: removing
	// it could let two writers lock two different files.
	std::string path = join(ctx->confdir, "." + std::string(name) + ".lock");
	unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (!fd)
		return io_error(ctx, path);
	if (lock_fd(fd.get(), LOCK_EX) < 0)
		return io_error(ctx, path);
	out = std::move(fd);
	return CFG_OK;
}

int list_dir(cfg_context *ctx, const std::string &dir, std::vector<std::string> *result)
{
	result->clear();
	DIR *d = opendir(dir.c_str());
	if (!d) {
		// A missing directory simply lists nothing. For the save directory that is normal until
		// the first cfg_save creates it.
		if (errno == ENOENT)
			return CFG_OK;
		return io_error(ctx, dir);
	}
	while (dirent *e = readdir(d)) {
		if (!cfg_valid_package_name(e->d_name))
			continue;
		struct stat st;
		// stat follows symbolic links, so a link to a regular file is listed. An entry that
		// vanished since readdir is skipped.
		if (stat(join(dir, e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
			result->push_back(e->d_name);
	}
	closedir(d);
	// readdir gives no particular order.
	std::sort(result->begin(), result->end());
	return CFG_OK;
}

void merge_package(cfg_package *base, const cfg_package *src)
{
	for (auto &s : src->sections) {
		// Anonymous sections have no lasting name to match by, so they are added as new ones each
		// time; merging the same source twice doubles them. Named sections are merged into their
		// namesake.
		cfg_section *t = s->anonymous ? nullptr : find_section(base, s->name);
		if (!t) {
			auto n = std::make_unique<cfg_section>();
			n->type = s->type;
			n->anonymous = s->anonymous;
			n->package = base;
			// The current size is the index the section will have once it is pushed below.
			n->name = s->anonymous ? new_anonymous_name(base, s->type, base->sections.size(), s.get())
					       : s->name;
			t = n.get();
			base->sections.push_back(std::move(n));
		}
		t->type = s->type;
		for (auto &o : s->options) {
			// Options present on both sides take the value from src, and lists are replaced rather
			// than joined. Options found only in base stay.
			cfg_option *to = cfg_lookup_option(t, o->name);
			if (!to) {
				auto n = std::make_unique<cfg_option>();
				n->name = o->name;
				n->section = t;
				to = n.get();
				t->options.push_back(std::move(n));
			}
			to->type = o->type;
			to->value = o->value;
			to->list = o->list;
		}
	}
}

} // namespace

namespace cfg_internal {

int read_file(cfg_context *ctx, const std::string &path, std::string &out)
{
	unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd) {
		// A missing file has its own code, which cfg_write_package uses to tell "write a new file"
		// from a real failure.
		if (errno == ENOENT)
			return set_error(ctx, CFG_ERR_NOTFOUND);
		return io_error(ctx, path);
	}
	struct stat st;
	// Opening a directory for reading succeeds, so the type has to be checked separately.
	if (fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode))
		return set_error(ctx, CFG_ERR_IO, path + ": not a regular file");
	if (read_fd(fd.get(), out) < 0)
		return io_error(ctx, path);
	return CFG_OK;
}

} // namespace cfg_internal

cfg_context *cfg_alloc_context()
{
	// Ownership passes to the caller until cfg_free_context.
	return std::make_unique<cfg_context>().release();
}

void cfg_free_context(cfg_context *ctx)
{
	// The destructor of owned frees the context; null is accepted and does nothing.
	std::unique_ptr<cfg_context> owned(ctx);
}

int cfg_set_confdir(cfg_context *ctx, std::string_view dir)
{
	if (dir.empty())
		return set_error(ctx, CFG_ERR_INVAL);
	// Paths are built from this at each use, so cfg_commit works in the directory set at that
	// time, even if the package was loaded from another one.
	ctx->confdir = dir;
	return CFG_OK;
}

int cfg_set_savedir(cfg_context *ctx, std::string_view dir)
{
	if (dir.empty())
		return set_error(ctx, CFG_ERR_INVAL);
	ctx->savedir = dir;
	return CFG_OK;
}

int cfg_add_delta_path(cfg_context *ctx, std::string_view dir)
{
	if (dir.empty())
		return set_error(ctx, CFG_ERR_INVAL);
	// Directories are replayed in the order they were added, so later ones prevail. The same text
	// is not added twice.
	if (std::find(ctx->delta_paths.begin(), ctx->delta_paths.end(), dir) == ctx->delta_paths.end())
		ctx->delta_paths.emplace_back(dir);
	return CFG_OK;
}

const char *cfg_strerror(int err)
{
	// Indexed by error code, so the order must follow the CFG_ERR constants.
	static const char *const texts[] = {
		"Success",   "Out of memory", "Invalid argument", "Entry not found",
		"I/O error", "Parse error",   "Duplicate entry",  "Unknown error",
	};
	if (err < 0 || err >= CFG_ERR_LAST)
		err = CFG_ERR_UNKNOWN;
	return texts[err];
}

std::string cfg_error_message(const cfg_context *ctx, int err, std::string_view prefix)
{
	std::string r;
	if (!prefix.empty()) {
		r += prefix;
		r += ": ";
	}
	r += cfg_strerror(err);
	if (ctx && !ctx->err_reason.empty() && (err == CFG_ERR_PARSE || err == CFG_ERR_IO)) {
		r += " (" + ctx->err_reason + ")";
		if (err == CFG_ERR_PARSE && !ctx->err_file.empty()) {
			r += " in " + ctx->err_file + " at line " + std::to_string(ctx->err_line) + ", byte " +
			     std::to_string(ctx->err_byte);
		}
	}
	return r;
}

cfg_package *cfg_find_package(cfg_context *ctx, std::string_view name)
{
	for (auto &p : ctx->packages)
		if (p->name == name)
			return p.get();
	return nullptr;
}

int cfg_load(cfg_context *ctx, const char *name, cfg_package **pkg)
{
	if (!name || !cfg_valid_package_name(name))
		return set_error(ctx, CFG_ERR_INVAL);
	// Loading twice is refused, so callers that may meet a loaded package ask cfg_find_package
	// first, as cfg_lookup_ptr does.
	if (cfg_find_package(ctx, name))
		return set_error(ctx, CFG_ERR_DUPLICATE);
	std::unique_ptr<cfg_package> p;
	if (int r = read_package(ctx, name, true, ctx->flags & CFG_FLAG_STRICT, p))
		return r;
	p->ctx = ctx;
	if (pkg)
		*pkg = p.get();
	// The pointer given out above stays good, because the vector owns the package through a
	// unique_ptr and the object itself does not move.
	ctx->packages.push_back(std::move(p));
	return CFG_OK;
}

int cfg_unload(cfg_context *ctx, cfg_package *pkg)
{
	auto &v = ctx->packages;
	// Compared by address alone, so a null or unknown pkg is refused without being dereferenced.
	// Changes still pending in the package are lost with it.
	auto it = std::find_if(v.begin(), v.end(), [pkg](auto &p) { return p.get() == pkg; });
	if (it == v.end())
		return set_error(ctx, CFG_ERR_INVAL);
	v.erase(it);
	return CFG_OK;
}

int cfg_save(cfg_context *ctx, cfg_package *pkg)
{
	if (!pkg)
		return set_error(ctx, CFG_ERR_INVAL);
	if (pkg->pending.empty())
		return CFG_OK;
	// open_delta creates the file but not its directory.
	if (int r = make_dirs(ctx, ctx->savedir, 0700))
		return r;
	// Built before the lock is taken, to hold the lock no longer than needed.
	std::string text;
	for (auto &d : pkg->pending) {
		text += cfg_format_delta(d, "");
		text += '\n';
	}
	std::string path = join(ctx->savedir, pkg->name);
	unique_fd fd;
	if (int r = open_delta(ctx, path, true, LOCK_EX, fd))
		return r;
	// A writer that died mid-append left a cut-off record; appending after
	// it would glue the new records to it, so it goes first.
	std::string old;
	if (read_fd(fd.get(), old) < 0)
		return io_error(ctx, path);
	size_t good = deltas_complete_length(old);
	if (good != old.size() && ftruncate(fd.get(), off_t(good)) < 0)
		return io_error(ctx, path);
	// O_APPEND puts the records at the new end of the file, whatever offset the read above left
	// behind.
	if (write_all(fd.get(), text) < 0)
		return io_error(ctx, path);
	pkg->pending.clear();
	return CFG_OK;
}

int cfg_commit(cfg_context *ctx, cfg_package **pkgp)
{
	if (!pkgp || !*pkgp)
		return set_error(ctx, CFG_ERR_INVAL);
	cfg_package *pkg = *pkgp;
	std::string name = pkg->name;

	unique_fd lock;
	if (int r = lock_package(ctx, name, lock))
		return r;
	std::string dpath = join(ctx->savedir, name);
	unique_fd dfd;
	if (int r = open_delta(ctx, dpath, false, LOCK_EX, dfd))
		return r;
	std::vector<cfg_delta> staged;
	std::unique_ptr<cfg_package> cur;
	if (dfd) {
		std::string text;
		if (read_fd(dfd.get(), text) < 0)
			return io_error(ctx, dpath);
		if (int r = parse_deltas(ctx, text, dpath, staged))
			return r;
	}
	// Records already saved come first and this package's own pending ones after them, so the
	// latter prevail. Changes from delta_paths are not included and stay a layer on top of the
	// file.
	staged.insert(staged.end(), pkg->pending.begin(), pkg->pending.end());

	if (!staged.empty()) {
		// Strict even in lenient mode: rewriting a file that did not parse
		// would drop its bad lines.
		if (int r = read_package(ctx, name, false, true, cur))
			return r;
		for (auto &d : staged) {
			if (!apply_delta(cur.get(), d))
				ctx->warnings.push_back("change not applied, its target no longer exists: " +
							cfg_format_delta(d, name));
		}
		if (int r = replace_file(ctx, cur->path, cur.get()))
			return r;
		// Removed only once the new file is in place, so an earlier failure leaves the saved
		// records for another try.
		if (dfd && unlink(dpath.c_str()) < 0 && errno != ENOENT)
			return io_error(ctx, dpath);
	}
	pkg->pending.clear();
	// Must come before the read below: read_deltas takes a shared flock through a descriptor of
	// its own, and flock treats that as a separate owner even within one process, so it would wait
	// forever for the lock held here.
	dfd.reset();
	lock.reset();

	if (cur && ctx->delta_paths.empty()) {
		// What was just written is what a reload would read, but for the
		// names of anonymous sections, which a reload derives anew.
		for (auto &s : cur->sections)
			if (s->anonymous)
				s->name.clear();
		name_anonymous(cur.get());
		replace_contents(pkg, std::move(cur));
		return CFG_OK;
	}
	std::unique_ptr<cfg_package> fresh;
	// Needed when nothing was staged, or when changes from delta_paths have to be laid over the
	// file again.
	if (int r = read_package(ctx, name, true, ctx->flags & CFG_FLAG_STRICT, fresh))
		return r;
	replace_contents(pkg, std::move(fresh));
	return CFG_OK;
}

int cfg_write_package(cfg_context *ctx, const cfg_package *pkg, bool merge)
{
	if (!pkg || !cfg_valid_package_name(pkg->name))
		return set_error(ctx, CFG_ERR_INVAL);
	unique_fd lock;
	if (int r = lock_package(ctx, pkg->name, lock))
		return r;
	std::string path = join(ctx->confdir, pkg->name);
	int r;
	if (merge) {
		std::unique_ptr<cfg_package> cur;
		// Read strictly and without deltas: a file that does not parse gives an error and is left
		// alone, and staged changes are not written into it.
		r = read_package(ctx, pkg->name, false, true, cur);
		if (r == CFG_ERR_NOTFOUND) {
			r = replace_file(ctx, path, pkg);
		} else if (r == CFG_OK) {
			merge_package(cur.get(), pkg);
			r = replace_file(ctx, path, cur.get());
		}
	} else {
		r = replace_file(ctx, path, pkg);
	}
	lock.reset();
	// A loaded package of this name is now out of date. r reports on the file alone; a failed
	// reload does not show in it.
	if (r == CFG_OK)
		reload_loaded(ctx, pkg->name);
	return r;
}

int cfg_import(cfg_context *ctx, std::string_view text, const char *name,
	       std::vector<std::unique_ptr<cfg_package>> *result)
{
	if (name && !cfg_valid_package_name(name))
		return set_error(ctx, CFG_ERR_INVAL);
	result->clear();
	int r = parse_packages(ctx, text, "<stdin>", name, ctx->flags & CFG_FLAG_STRICT, *result);
	if (r)
		return r;
	// The packages belong to the caller and are neither written nor added to ctx; path only notes
	// where they would go. cfg_write_package can store them.
	for (auto &p : *result)
		p->path = join(ctx->confdir, p->name);
	return CFG_OK;
}

int cfg_revert(cfg_context *ctx, cfg_ptr *ptr)
{
	// Only the names in ptr are used, so the package need not be loaded.
	if (!ptr || !cfg_valid_package_name(ptr->package) ||
	    (ptr->target != CFG_TARGET_PACKAGE && !cfg_valid_name(ptr->section)) ||
	    (ptr->target == CFG_TARGET_OPTION && !cfg_valid_name(ptr->option)))
		return set_error(ctx, CFG_ERR_INVAL);
	// For "p.s" this matches the records of section s and of all its options; for "p.s.o" it
	// matches those of option o alone.
	auto matches = [ptr](const cfg_delta &d) {
		if (ptr->target == CFG_TARGET_PACKAGE)
			return true;
		if (d.section != ptr->section)
			return false;
		return ptr->target == CFG_TARGET_SECTION || d.option == ptr->option;
	};
	if (cfg_package *p = cfg_find_package(ctx, ptr->package))
		std::erase_if(p->pending, matches);

	std::string path = join(ctx->savedir, ptr->package);
	unique_fd fd;
	if (int r = open_delta(ctx, path, false, LOCK_EX, fd))
		return r;
	if (fd) {
		std::string text;
		std::vector<cfg_delta> list;
		if (read_fd(fd.get(), text) < 0)
			return io_error(ctx, path);
		if (int r = parse_deltas(ctx, text, path, list))
			return r;
		size_t before = list.size();
		std::erase_if(list, matches);
		// With no record left the file goes away, so that cfg_list_changed no longer names the
		// package.
		if (list.empty()) {
			if (unlink(path.c_str()) < 0)
				return io_error(ctx, path);
		} else if (list.size() != before) {
			std::string out;
			for (auto &d : list) {
				out += cfg_format_delta(d, "");
				out += '\n';
			}
			// The remaining records go to a second file that is renamed over the first, so a
			// writer dying midway does not leave a half-written list. Writers waiting for the old
			// file's lock notice the swap in open_delta.
			std::string tmp = join(ctx->savedir, "." + ptr->package + ".cfg-new");
			unique_fd t(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
			if (!t || write_all(t.get(), out) < 0) {
				int e = errno;
				unlink(tmp.c_str());
				return io_error(ctx, tmp, e);
			}
			t.reset();
			if (rename(tmp.c_str(), path.c_str()) < 0) {
				int e = errno;
				unlink(tmp.c_str());
				return io_error(ctx, path, e);
			}
		}
	}
	// As in cfg_commit, the exclusive lock must be gone before the reload asks for a shared one on
	// the same file.
	fd.reset();
	reload_loaded(ctx, ptr->package);
	return CFG_OK;
}

int cfg_changes(cfg_context *ctx, std::string_view package, std::vector<cfg_delta> *result)
{
	if (!cfg_valid_package_name(package))
		return set_error(ctx, CFG_ERR_INVAL);
	result->clear();
	// Reports saved changes only, neither those pending in a loaded package nor those from
	// delta_paths.
	return read_deltas(ctx, ctx->savedir, package, *result);
}

int cfg_list_configs(cfg_context *ctx, std::vector<std::string> *result)
{
	return list_dir(ctx, ctx->confdir, result);
}

int cfg_list_changed(cfg_context *ctx, std::vector<std::string> *result)
{
	// Goes by the presence of a file, not by what it holds.
	return list_dir(ctx, ctx->savedir, result);
}
