// The `cfg` object: configuration read and staged per session.
//
// Every session stages its changes in a delta directory of its own,
// <run_dir>/<session id> (0700; the delta files 0600, since staged values
// may be secrets); a call without a session (a local process) uses the
// default session's directory and is not access-checked. Reads see the
// package files plus the caller's staged changes.
//
// Apply with rollback keeps one pending rollback for the whole device: a
// snapshot of the packages the apply changes, taken byte for byte into
// <run_dir>/rollback/ together with a record of the applying session and
// the deadline. Unless the applying session confirms in time, the snapshot
// is written back and announced again. A snapshot still there when the
// daemon starts is carried out at its deadline (at once when that has
// passed).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <cfg/cfg.h>
#include <libvane/log.h>
#include <libvane/utils.h>

#include "admind.h"

namespace admind {

namespace {

// Ties a context to its scope, so the early returns in the methods below release it without a
// cleanup path of their own.
struct ctx_deleter {
	void operator()(cfg_context *c) const { cfg_free_context(c); }
};
using ctx_ptr = std::unique_ptr<cfg_context, ctx_deleter>;

// Who is calling: the session (nullptr for a local call) and its delta dir.
struct caller {
	session *s = nullptr;
	// Also serves as the owner recorded by an apply, so a local apply with rollback can be
	// confirmed by another call without a session.
	std::string id = DEFAULT_SESSION;
	std::string savedir;
};

std::string session_dir(const std::string &id)
{
	return P.run_dir + "/" + id;
}

// Resolves the caller of a request; a status when the session is not valid.
int caller_of(tlv_attr *sid, caller &c)
{
	// An id that is sent must name a live session, and looking it up renews its timer. Only a
	// request without the field leaves c.s null and so skips the access checks; sending the
	// default id explicitly does not.
	if (sid) {
		c.id = tlvmsg_get_string(sid);
		c.s = session_find(c.id);
		if (!c.s)
			return CBUS_STATUS_PERMISSION_DENIED;
	}
	c.savedir = session_dir(c.id);
	return 0;
}

bool allowed(const caller &c, std::string_view package, const char *right)
{
	// The null test comes first because a local call has no grants to consult. The right is
	// matched as a function name, "read" or "write", in the "cfg" scope.
	return !c.s || session_allowed(*c.s, "cfg", package, right);
}

// The checks every call naming a package makes: the package name, the
// caller's session and its right on the package.
int package_call(tlv_attr *config, tlv_attr *sid, const char *right, caller &c, std::string &name)
{
	// The name is checked before anything else because it later becomes part of file paths, for
	// the package as well as for its snapshot and lock.
	if (!config || !cfg_valid_package_name(tlvmsg_get_string(config)))
		return CBUS_STATUS_INVALID_ARGUMENT;
	if (int st = caller_of(sid, c); st != 0)
		return st;
	name = tlvmsg_get_string(config);
	return allowed(c, name, right) ? 0 : CBUS_STATUS_PERMISSION_DENIED;
}

ctx_ptr open_ctx(const caller &c, bool state)
{
	ctx_ptr ctx(cfg_alloc_context());
	if (!ctx)
		return ctx;
	cfg_set_confdir(ctx.get(), P.confdir);
	cfg_set_savedir(ctx.get(), c.savedir);
	// Only the "state" method asks for this extra delta directory, so the writing methods never
	// load its values.
	if (state)
		cfg_add_delta_path(ctx.get(), "/var/state");
	return ctx;
}

// Folds library errors into bus statuses. A duplicate counts as the caller's mistake, and whatever
// has no case of its own becomes an unknown error.
int status_of(int err)
{
	switch (err) {
	case CFG_OK:
		return 0;
	case CFG_ERR_NOTFOUND:
		return CBUS_STATUS_NOT_FOUND;
	case CFG_ERR_INVAL:
	case CFG_ERR_DUPLICATE:
		return CBUS_STATUS_INVALID_ARGUMENT;
	default:
		return CBUS_STATUS_UNKNOWN_ERROR;
	}
}

// Loads the package for the caller; status 4 when it does not exist.
int load(cfg_context *ctx, const char *name, cfg_package **pkg)
{
	if (!cfg_valid_package_name(name))
		return CBUS_STATUS_INVALID_ARGUMENT;
	int err = cfg_load(ctx, name, pkg);
	// A missing package is an ordinary answer to the caller, so only other failures are logged.
	if (err != CFG_OK && err != CFG_ERR_NOTFOUND)
		vane::log_msg(vane::severity::warning, "%s", cfg_error_message(ctx, err, "cfg").c_str());
	return status_of(err);
}

int save(cfg_context *ctx, cfg_package *pkg, const caller &c)
{
	// The delta directory is made on the first save, so a session that only reads does not get one
	// from here.
	if (mkdir_p(c.savedir.c_str(), 0700) < 0)
		return CBUS_STATUS_UNKNOWN_ERROR;
	return status_of(cfg_save(ctx, pkg));
}

void add_option(tlv_buf *b, const cfg_option &o)
{
	// A list stays an array even with a single element, so a reader can tell it from a plain
	// option.
	if (o.type == CFG_TYPE_LIST) {
		void *a = tlvmsg_open_array(b, o.name.c_str());
		for (auto &v : o.list)
			tlvmsg_add_string(b, nullptr, v.c_str());
		tlv_nest_end(b, a);
	} else {
		tlvmsg_add_string(b, o.name.c_str(), o.value.c_str());
	}
}

// The name argument is the key of the table and not always the section's own name: do_get passes
// "values" when it returns a single section. The real name is therefore also sent as ".name".
void add_section(tlv_buf *b, const cfg_section &s, int index, const char *name)
{
	void *t = tlvmsg_open_table(b, name);
	tlvmsg_add_bool(b, ".anonymous", s.anonymous);
	tlvmsg_add_string(b, ".type", s.type.c_str());
	tlvmsg_add_string(b, ".name", s.name.c_str());
	tlvmsg_add_u32(b, ".index", static_cast<uint32_t>(index));
	for (auto &o : s.options)
		add_option(b, *o);
	tlv_nest_end(b, t);
}

// A value of `match` or `values` as option text; nullopt for tables.
std::optional<std::string> scalar_text(const tlv_attr *a)
{
	// Options are stored as text, so typed message values are converted before they are compared
	// or staged. A boolean travels as INT8 and becomes "1" or "0"; a double such as 2.50 becomes
	// "2.5".
	switch (tlvmsg_type(a)) {
	case TLVMSG_TYPE_STRING:
		return std::string(tlvmsg_get_string(a));
	case TLVMSG_TYPE_INT8:
		return std::string(tlvmsg_get_bool(a) ? "1" : "0");
	case TLVMSG_TYPE_INT16:
	case TLVMSG_TYPE_INT32:
	case TLVMSG_TYPE_INT64:
		return std::to_string(tlvmsg_cast_s64(a));
	case TLVMSG_TYPE_DOUBLE: {
		std::ostringstream os;
		os << tlvmsg_get_double(a);
		return os.str();
	}
	default:
		return std::nullopt;
	}
}

// A missing type or match places no condition, so with both absent every section matches.
// Otherwise the type and all the members of match must agree.
bool section_matches(const cfg_section &s, const char *type, tlv_attr *match)
{
	if (type && s.type != type)
		return false;
	if (!match)
		return true;
	tlv_attr *m;
	size_t rem;
	tlvmsg_for_each_attr(m, match, rem)
	{
		auto want = scalar_text(m);
		const cfg_option *o = nullptr;
		for (auto &opt : s.options)
			if (opt->name == tlvmsg_name(m))
				o = opt.get();
		// A criterion that is a table, or that names an option the section lacks, rules the
		// section out instead of being ignored.
		if (!want || !o)
			return false;
		// For a list option one equal element is enough: "lan" matches a list holding "lan" and
		// "wan". A plain option must equal the whole text.
		if (o->type == CFG_TYPE_LIST ? std::find(o->list.begin(), o->list.end(), *want) == o->list.end()
					     : o->value != *want)
			return false;
	}
	return true;
}

// Compares addresses, so s must point into this very package; a section from another load gives
// -1.
int section_index(const cfg_package &p, const cfg_section *s)
{
	for (size_t i = 0; i < p.sections.size(); i++)
		if (p.sections[i].get() == s)
			return static_cast<int>(i);
	return -1;
}

// Resolves the names against the package as it is at this moment, so the pointer goes stale once
// the option is deleted or created.
cfg_ptr ptr_to(cfg_package *p, std::string_view section, std::string_view option = {})
{
	cfg_ptr ptr;
	ptr.package = p->name;
	ptr.section = section;
	ptr.option = option;
	ptr.target = option.empty() ? CFG_TARGET_SECTION : CFG_TARGET_OPTION;
	ptr.p = p;
	ptr.s = cfg_lookup_section(p, section);
	ptr.o = ptr.s && !option.empty() ? cfg_lookup_option(ptr.s, option) : nullptr;
	// With an option named, finding only the section is not enough. Callers that need an existing
	// target test this flag, while m_add and set_values also use pointers to things that do not
	// exist yet.
	ptr.complete = option.empty() ? ptr.s != nullptr : ptr.o != nullptr;
	return ptr;
}

// Stages the members of `values` on a section: a string sets the option (an
// empty one removes it), an array becomes a list option (an empty array
// removes it); numbers and booleans are stored as their text.
int set_values(cfg_context *ctx, cfg_package *p, const std::string &section, tlv_attr *values)
{
	tlv_attr *v;
	size_t rem;
	tlvmsg_for_each_attr(v, values, rem)
	{
		std::string name = tlvmsg_name(v);
		// Members are checked and applied one by one, so a bad name can follow members already
		// changed in the loaded package. The callers save only after success, so a failure here
		// returns before save.
		if (!cfg_valid_name(name))
			return CBUS_STATUS_INVALID_ARGUMENT;
		cfg_ptr ptr = ptr_to(p, section, name);
		if (tlvmsg_type(v) == TLVMSG_TYPE_ARRAY) {
			// The old option goes first, so the array replaces its content instead of adding to
			// it. With an empty array this deletion is the whole effect.
			if (ptr.o && cfg_delete(ctx, &ptr) != CFG_OK)
				return CBUS_STATUS_UNKNOWN_ERROR;
			tlv_attr *e;
			size_t rem2;
			tlvmsg_for_each_attr(e, v, rem2)
			{
				auto text = scalar_text(e);
				// Table elements inside an array are skipped, whereas a table given as the
				// option's value itself is refused below.
				if (!text)
					continue;
				// Looked up anew for each element: ptr still refers to the option deleted above,
				// and after the first element the option exists again.
				cfg_ptr lp = ptr_to(p, section, name);
				lp.value = *text;
				lp.has_value = true;
				if (int err = cfg_add_list(ctx, &lp); err != CFG_OK)
					return status_of(err);
			}
			continue;
		}
		auto text = scalar_text(v);
		if (!text)
			return CBUS_STATUS_INVALID_ARGUMENT;
		if (text->empty()) {
			// Removing an option that is not there succeeds without doing anything.
			if (ptr.o && cfg_delete(ctx, &ptr) != CFG_OK)
				return CBUS_STATUS_UNKNOWN_ERROR;
			continue;
		}
		ptr.value = *text;
		ptr.has_value = true;
		if (int err = cfg_set(ctx, &ptr); err != CFG_OK)
			return status_of(err);
	}
	return 0;
}

// Announces a committed package the way every writer of the store does.
void announce(const std::string &package)
{
	uint32_t id;
	// The commit has already happened when this runs, so a missing service object costs only the
	// notification and is logged, not returned.
	if (cbus_lookup_id(bus, "service", &id) != 0) {
		vane::log_msg(vane::severity::warning, "No service object: the change of %s is not announced",
			      package.c_str());
		return;
	}
	msg_buf b;
	tlvmsg_add_string(&b.b, "type", "config.change");
	void *d = tlvmsg_open_table(&b.b, "data");
	tlvmsg_add_string(&b.b, "package", package.c_str());
	tlv_nest_end(&b.b, d);
	// No reply handler is passed and the result is not examined, so the caller's status does not
	// depend on the listener.
	cbus_invoke(bus, id, "event", b.root(), nullptr, nullptr, 2000);
}

int commit_package(const caller &c, const std::string &name)
{
	// Uses a context of its own with the caller's delta directory, so the package is loaded
	// together with the staged changes that the commit then writes.
	ctx_ptr ctx = open_ctx(c, false);
	cfg_package *p = nullptr;
	if (int st = load(ctx.get(), name.c_str(), &p); st != 0)
		return st;
	if (int err = cfg_commit(ctx.get(), &p); err != CFG_OK) {
		vane::log_msg(vane::severity::err, "%s", cfg_error_message(ctx.get(), err, "commit").c_str());
		return status_of(err);
	}
	// Warnings do not fail the commit; they are only logged.
	for (auto &w : ctx->warnings)
		vane::log_msg(vane::severity::warning, "commit %s: %s", name.c_str(), w.c_str());
	return 0;
}

// --- the pending rollback ---

struct rollback_state {
	// The flag that m_apply and m_confirm test; an armed timer is not what marks a rollback as
	// pending.
	bool pending = false;
	std::string session;
	time_t deadline = 0; // CLOCK_REALTIME seconds
	// The packages with a snapshot in rb_dir(). Both restoring and cleaning up walk this list, so
	// a file not named here is left alone by them.
	std::vector<std::string> packages;
	evloop_timeout timer{};
};
// The one instance for the whole daemon. It holds the timer itself, so the timer has to be
// cancelled before the struct is overwritten.
rollback_state rb;

std::string rb_dir()
{
	return P.run_dir + "/rollback";
}

bool read_file(const std::string &path, std::string &out)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return false;
	std::ostringstream ss;
	// Copying an empty file sets the fail bit of ss, not of f, so an empty file still counts as
	// read and gives an empty string.
	ss << f.rdbuf();
	out = ss.str();
	return !f.bad();
}

bool write_file(const std::string &path, const std::string &data, mode_t mode)
{
	// The data goes to a temporary file beside the target and is renamed over it, so a reader
	// finds either the old content or the new, never half of it.
	std::string tmp = path + ".tmp";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
	if (fd < 0)
		return false;
	size_t off = 0;
	bool ok = true;
	while (off < data.size()) {
		ssize_t n = write(fd, data.data() + off, data.size() - off);
		// An interrupted write is retried and a short one continues from off; other failures end
		// the loop and lead to the cleanup below.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			ok = false;
			break;
		}
		off += static_cast<size_t>(n);
	}
	// Flushed before the rename, so that the new name does not come to stand for data that never
	// reached the disk.
	ok = ok && fsync(fd) == 0;
	// close() stands on the left of && so that the descriptor is closed even when an earlier step
	// failed.
	ok = close(fd) == 0 && ok;
	if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

void rb_clear()
{
	// Cancelled first because the last line overwrites the struct that contains the timer.
	evloop_timeout_cancel(&rb.timer);
	for (auto &p : rb.packages)
		unlink((rb_dir() + "/" + p).c_str());
	unlink((rb_dir() + "/.record").c_str());
	// rmdir removes only an empty directory, so the snapshots and the record have to go first. The
	// state is reset last because the loop above needs its package list.
	rmdir(rb_dir().c_str());
	rb = rollback_state{};
}

// Writes every snapshot back under the package lock and announces it.
void rb_restore()
{
	vane::log_msg(vane::severity::notice, "Rolling back the changes of session %s", log_id(rb.session).c_str());
	std::vector<std::string> done;
	for (auto &p : rb.packages) {
		std::string data;
		// A snapshot that cannot be read is logged and skipped, so one bad file does not keep the
		// other packages from being restored.
		if (!read_file(rb_dir() + "/" + p, data)) {
			vane::log_msg(vane::severity::err, "Rollback: the snapshot of %s is unreadable", p.c_str());
			continue;
		}
		// The lock is held over the whole replacement and dropped when the descriptor is closed.
		std::string lock = P.confdir + "/." + p + ".lock";
		int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (lfd >= 0)
			while (flock(lfd, LOCK_EX) < 0 && errno == EINTR) {
			}
		bool ok = write_file(P.confdir + "/" + p, data, 0644);
		if (lfd >= 0)
			close(lfd);
		if (!ok)
			vane::log_msg(vane::severity::err, "Rollback: cannot write %s/%s: %s", P.confdir.c_str(),
				      p.c_str(), std::strerror(errno));
		else
			done.push_back(p);
	}
	// Clears the package list, which is why done keeps its own copies of the names. Announcing
	// comes last, when the whole set has been written back, so a listener that reloads does not
	// see a half-restored configuration.
	rb_clear();
	for (auto &p : done)
		announce(p);
}

void rb_timer_cb(evloop_timeout *)
{
	rb_restore();
}

void rb_arm()
{
	time_t now = time(nullptr);
	// Converts the wall-clock deadline to a delay. With 30 s left this is 30000 ms; a deadline
	// already passed gives 0, so the restore runs from the event loop and not inside this call.
	// The cap keeps the value within an int, about 24 days.
	long long ms = rb.deadline > now ? (static_cast<long long>(rb.deadline - now) * 1000) : 0;
	rb.timer.cb = rb_timer_cb;
	evloop_timeout_set(&rb.timer, static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms));
}

// The record (.record, a name no package can have): session id, deadline, then one package name per line.
bool rb_save_record()
{
	// For session S, deadline 1000 and packages network and wireless, the lines are S, 1000,
	// network, wireless. rb_load reads them back in this order.
	std::string r = rb.session + "\n" + std::to_string(static_cast<long long>(rb.deadline)) + "\n";
	for (auto &p : rb.packages)
		r += p + "\n";
	return write_file(rb_dir() + "/.record", r, 0600);
}

void rb_load()
{
	std::string r;
	// No record means nothing is pending, which is the normal case at start.
	if (!read_file(rb_dir() + "/.record", r))
		return;
	std::istringstream in(r);
	std::string sid, deadline, p;
	if (!std::getline(in, sid) || !std::getline(in, deadline))
		return;
	rb.session = sid;
	rb.deadline = static_cast<time_t>(std::atoll(deadline.c_str()));
	// Each name becomes part of a path when the snapshot is restored, so lines that are not valid
	// package names are dropped.
	while (std::getline(in, p))
		if (cfg_valid_package_name(p))
			rb.packages.push_back(p);
	rb.pending = true;
	vane::log_msg(vane::severity::notice, "A rollback of session %s is pending from before the restart",
		      log_id(sid).c_str());
	rb_arm();
}

// --- methods ---

enum { A_CONFIG, A_SECTION, A_OPTION, A_TYPE, A_MATCH, A_NAME, A_VALUES, A_SESSION, A_MAX };
// The entries must stay in the order of the enum above, because parsing fills tb by position and
// the methods index it with those constants.
const tlvmsg_policy args_policy[] = {
	{"config", TLVMSG_TYPE_STRING}, {"section", TLVMSG_TYPE_STRING},
	{"option", TLVMSG_TYPE_STRING}, {"type", TLVMSG_TYPE_STRING},
	{"match", TLVMSG_TYPE_TABLE},   {"name", TLVMSG_TYPE_STRING},
	{"values", TLVMSG_TYPE_TABLE},  {"cbus_rpc_session", TLVMSG_TYPE_STRING},
};

// Parses the common arguments, resolves the caller, checks the right on
// the package and loads it.
struct call_ctx {
	tlv_attr *tb[A_MAX];
	caller c;
	ctx_ptr ctx;
	cfg_package *p = nullptr;
	// Gives nullptr for an absent field, which the methods use to tell "not sent" from an empty
	// string.
	const char *str(int i) const { return tb[i] ? tlvmsg_get_string(tb[i]) : nullptr; }
};

int prepare(call_ctx &cc, tlv_attr *msg, const char *right, bool state = false)
{
	if (!parse_args(msg, args_policy, A_MAX, cc.tb))
		return CBUS_STATUS_INVALID_ARGUMENT;
	std::string name;
	// The caller and its right are settled before the package is opened, so a refused caller does
	// not learn whether the package exists.
	if (int st = package_call(cc.tb[A_CONFIG], cc.tb[A_SESSION], right, cc.c, name); st != 0)
		return st;
	cc.ctx = open_ctx(cc.c, state);
	if (!cc.ctx)
		return CBUS_STATUS_UNKNOWN_ERROR;
	return load(cc.ctx.get(), cc.str(A_CONFIG), &cc.p);
}

int do_get(cbus_context *bctx, cbus_request_data *req, tlv_attr *msg, bool state)
{
	call_ctx cc;
	if (int st = prepare(cc, msg, "read", state); st != 0)
		return st;
	msg_buf b;
	// The reply has three shapes: one option as "value", one section as "values", or a table of
	// sections by name. Once a section is named, type and match are not looked at.
	if (const char *sec = cc.str(A_SECTION)) {
		cfg_section *s = cfg_lookup_section(cc.p, sec);
		if (!s)
			return CBUS_STATUS_NOT_FOUND;
		if (const char *opt = cc.str(A_OPTION)) {
			cfg_option *o = cfg_lookup_option(s, opt);
			if (!o)
				return CBUS_STATUS_NOT_FOUND;
			// Works on a copy, so the option can be sent under the fixed key "value" without
			// renaming it in the loaded package.
			cfg_option v = *o;
			v.name = "value";
			add_option(&b.b, v);
		} else {
			add_section(&b.b, *s, section_index(*cc.p, s), "values");
		}
	} else {
		void *t = tlvmsg_open_table(&b.b, "values");
		for (size_t i = 0; i < cc.p->sections.size(); i++) {
			auto &s = *cc.p->sections[i];
			// The index sent is the position in the package, not among the matches, so a filtered
			// reply can show 0, 3 and 4.
			if (section_matches(s, cc.str(A_TYPE), cc.tb[A_MATCH]))
				add_section(&b.b, s, static_cast<int>(i), s.name.c_str());
		}
		tlv_nest_end(&b.b, t);
	}
	cbus_send_reply(bctx, req, b.root());
	return 0;
}

int m_get(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	return do_get(ctx, req, msg, false);
}

int m_state(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	return do_get(ctx, req, msg, true);
}

int m_add(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	call_ctx cc;
	if (int st = prepare(cc, msg, "write"); st != 0)
		return st;
	const char *type = cc.str(A_TYPE);
	if (!type || !cfg_valid_type(type))
		return CBUS_STATUS_INVALID_ARGUMENT;
	std::string name;
	// With a name, the section is created by setting its type as the value of a pointer without an
	// option. Without one, the library picks the name, and it is read back from the new section.
	if (const char *n = cc.str(A_NAME)) {
		if (!cfg_valid_name(n))
			return CBUS_STATUS_INVALID_ARGUMENT;
		cfg_ptr ptr = ptr_to(cc.p, n);
		ptr.value = type;
		ptr.has_value = true;
		if (int err = cfg_set(cc.ctx.get(), &ptr); err != CFG_OK)
			return status_of(err);
		name = n;
	} else {
		cfg_section *s = nullptr;
		if (int err = cfg_add_section(cc.ctx.get(), cc.p, type, &s); err != CFG_OK)
			return status_of(err);
		name = s->name;
	}
	// Runs before save, so a rejected value ends the call without saving the new section.
	if (cc.tb[A_VALUES])
		if (int st = set_values(cc.ctx.get(), cc.p, name, cc.tb[A_VALUES]); st != 0)
			return st;
	if (int st = save(cc.ctx.get(), cc.p, cc.c); st != 0)
		return st;
	msg_buf b;
	// Sent for both cases; for an unnamed section it is how the caller learns the generated name.
	tlvmsg_add_string(&b.b, "section", name.c_str());
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

int m_set(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	call_ctx cc;
	if (int st = prepare(cc, msg, "write"); st != 0)
		return st;
	if (!cc.tb[A_VALUES])
		return CBUS_STATUS_INVALID_ARGUMENT;
	// The targets are collected by name before any value changes. Otherwise setting an option that
	// match also tests could alter which sections are selected partway through.
	std::vector<std::string> targets;
	if (const char *sec = cc.str(A_SECTION)) {
		if (!cfg_lookup_section(cc.p, sec))
			return CBUS_STATUS_NOT_FOUND;
		targets.emplace_back(sec);
	} else if (cc.str(A_TYPE)) {
		// No matching section is not an error here: the target list stays empty and the call
		// succeeds, unlike in m_delete.
		for (auto &s : cc.p->sections)
			if (section_matches(*s, cc.str(A_TYPE), cc.tb[A_MATCH]))
				targets.push_back(s->name);
	} else {
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	for (auto &t : targets)
		if (int st = set_values(cc.ctx.get(), cc.p, t, cc.tb[A_VALUES]); st != 0)
			return st;
	return save(cc.ctx.get(), cc.p, cc.c);
}

int m_delete(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	call_ctx cc;
	if (int st = prepare(cc, msg, "write"); st != 0)
		return st;
	if (const char *sec = cc.str(A_SECTION)) {
		// An empty option name makes ptr_to aim at the section itself, so leaving out the option
		// deletes the whole section.
		cfg_ptr ptr = ptr_to(cc.p, sec, cc.str(A_OPTION) ? cc.str(A_OPTION) : "");
		if (!ptr.complete)
			return CBUS_STATUS_NOT_FOUND;
		if (int err = cfg_delete(cc.ctx.get(), &ptr); err != CFG_OK)
			return status_of(err);
	} else if (cc.str(A_TYPE)) {
		// Deleting changes the section list, so the names are gathered first and each one is
		// looked up again just before its deletion.
		std::vector<std::string> names;
		for (auto &s : cc.p->sections)
			if (section_matches(*s, cc.str(A_TYPE), cc.tb[A_MATCH]))
				names.push_back(s->name);
		if (names.empty())
			return CBUS_STATUS_NOT_FOUND;
		for (auto &n : names) {
			cfg_ptr ptr = ptr_to(cc.p, n);
			if (int err = cfg_delete(cc.ctx.get(), &ptr); err != CFG_OK)
				return status_of(err);
		}
	} else {
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	return save(cc.ctx.get(), cc.p, cc.c);
}

int m_rename(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	call_ctx cc;
	if (int st = prepare(cc, msg, "write"); st != 0)
		return st;
	const char *sec = cc.str(A_SECTION), *name = cc.str(A_NAME);
	if (!sec || !name || !cfg_valid_name(name))
		return CBUS_STATUS_INVALID_ARGUMENT;
	// Renames the option if one is given, otherwise the section. The target must exist already,
	// and the pointer's value carries the new name.
	cfg_ptr ptr = ptr_to(cc.p, sec, cc.str(A_OPTION) ? cc.str(A_OPTION) : "");
	if (!ptr.complete)
		return CBUS_STATUS_NOT_FOUND;
	ptr.value = name;
	ptr.has_value = true;
	if (int err = cfg_rename(cc.ctx.get(), &ptr); err != CFG_OK)
		return status_of(err);
	return save(cc.ctx.get(), cc.p, cc.c);
}

const tlvmsg_policy order_policy[] = {
	{"config", TLVMSG_TYPE_STRING}, {"sections", TLVMSG_TYPE_ARRAY}, {"cbus_rpc_session", TLVMSG_TYPE_STRING}};
int m_order(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[3];
	if (!parse_args(msg, order_policy, 3, tb) || !tb[1])
		return CBUS_STATUS_INVALID_ARGUMENT;
	caller c;
	std::string config;
	if (int st = package_call(tb[0], tb[2], "write", c, config); st != 0)
		return st;
	ctx_ptr ctx = open_ctx(c, false);
	cfg_package *p = nullptr;
	if (int st = load(ctx.get(), config.c_str(), &p); st != 0)
		return st;
	// Counts only the sections that were found, so unknown names leave no gap: for "lan",
	// "nosuch", "wan", lan goes to position 0 and wan to 1.
	long pos = 0;
	tlv_attr *e;
	size_t rem;
	tlvmsg_for_each_attr(e, tb[1], rem)
	{
		if (tlvmsg_type(e) != TLVMSG_TYPE_STRING)
			continue;
		cfg_section *s = cfg_lookup_section(p, tlvmsg_get_string(e));
		if (!s)
			continue;
		if (int err = cfg_reorder_section(ctx.get(), s, pos++); err != CFG_OK)
			return status_of(err);
	}
	return save(ctx.get(), p, c);
}

void add_change(tlv_buf *b, const cfg_delta &d)
{
	// Indexed directly by the delta's command code, so the order must follow the library's
	// numbering, and a new command there needs an entry here.
	static const char *const ops[] = {"set", "add", "remove", "rename", "order", "list-add", "list-del"};
	void *a = tlvmsg_open_array(b, nullptr);
	tlvmsg_add_string(b, nullptr, ops[d.cmd]);
	tlvmsg_add_string(b, nullptr, d.section.c_str());
	if (!d.option.empty())
		tlvmsg_add_string(b, nullptr, d.option.c_str());
	// An entry reads operation, section, then option and value where present, for example "set",
	// "lan", "proto", "static". An add carries its value even when has_value is not set.
	if (d.has_value || d.cmd == CFG_CMD_ADD)
		tlvmsg_add_string(b, nullptr, d.value.c_str());
	tlv_nest_end(b, a);
}

const tlvmsg_policy config_policy[] = {{"config", TLVMSG_TYPE_STRING}, {"cbus_rpc_session", TLVMSG_TYPE_STRING}};
int m_changes(cbus_context *bctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	if (!parse_args(msg, config_policy, 2, tb))
		return CBUS_STATUS_INVALID_ARGUMENT;
	caller c;
	// The package is optional here, so package_call does not fit: the session is resolved alone
	// and the right is checked for each package in the loop.
	if (int st = caller_of(tb[1], c); st != 0)
		return st;
	ctx_ptr ctx = open_ctx(c, false);
	std::vector<std::string> names;
	if (tb[0]) {
		if (!cfg_valid_package_name(tlvmsg_get_string(tb[0])))
			return CBUS_STATUS_INVALID_ARGUMENT;
		names.emplace_back(tlvmsg_get_string(tb[0]));
	} else if (cfg_list_changed(ctx.get(), &names) != CFG_OK) {
		return CBUS_STATUS_UNKNOWN_ERROR;
	}
	msg_buf b;
	void *t = tlvmsg_open_table(&b.b, "changes");
	for (auto &n : names) {
		// Packages the caller may not read are left out of the reply instead of failing it, even
		// when the one package asked for is such a package.
		if (!allowed(c, n, "read"))
			continue;
		std::vector<cfg_delta> deltas;
		if (cfg_changes(ctx.get(), n, &deltas) != CFG_OK || deltas.empty())
			continue;
		void *a = tlvmsg_open_array(&b.b, n.c_str());
		for (auto &d : deltas)
			add_change(&b.b, d);
		tlv_nest_end(&b.b, a);
	}
	tlv_nest_end(&b.b, t);
	cbus_send_reply(bctx, req, b.root());
	return 0;
}

int m_revert(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	if (!parse_args(msg, config_policy, 2, tb))
		return CBUS_STATUS_INVALID_ARGUMENT;
	caller c;
	std::string config;
	if (int st = package_call(tb[0], tb[1], "write", c, config); st != 0)
		return st;
	ctx_ptr ctx = open_ctx(c, false);
	// Only the package is filled in, with no section or option, so the revert covers the whole
	// package.
	cfg_ptr ptr;
	ptr.package = config;
	return status_of(cfg_revert(ctx.get(), &ptr));
}

int m_commit(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	if (!parse_args(msg, config_policy, 2, tb))
		return CBUS_STATUS_INVALID_ARGUMENT;
	caller c;
	std::string config;
	if (int st = package_call(tb[0], tb[1], "write", c, config); st != 0)
		return st;
	if (int st = commit_package(c, config); st != 0)
		return st;
	// Reached only after a successful commit, so a failed one announces nothing.
	announce(config);
	return 0;
}

// The timeout has no fixed type, so that field_number can accept integers and floating-point
// values alike.
const tlvmsg_policy apply_policy[] = {
	{"rollback", TLVMSG_TYPE_BOOL}, {"timeout", TLVMSG_TYPE_UNSPEC}, {"cbus_rpc_session", TLVMSG_TYPE_STRING}};
int m_apply(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[3];
	if (!parse_args(msg, apply_policy, 3, tb))
		return CBUS_STATUS_INVALID_ARGUMENT;
	caller c;
	if (int st = caller_of(tb[2], c); st != 0)
		return st;
	bool rollback = tb[0] && tlvmsg_get_bool(tb[0]);
	int timeout = 30;
	if (tb[1]) {
		auto n = field_number(tb[1]);
		// Infinity and NaN must be refused before the cast to int, which is undefined for them.
		if (!n || !std::isfinite(*n))
			return CBUS_STATUS_INVALID_ARGUMENT;
		// Values below 1 keep the default and the rest is cut to whole seconds, at most a day: 0.5
		// gives 30, 90.7 gives 90, 100000 gives 86400.
		if (*n >= 1)
			timeout = *n > 86400 ? 86400 : static_cast<int>(*n);
	}
	ctx_ptr ctx = open_ctx(c, false);
	std::vector<std::string> names;
	if (cfg_list_changed(ctx.get(), &names) != CFG_OK)
		return CBUS_STATUS_UNKNOWN_ERROR;
	if (names.empty())
		return CBUS_STATUS_NO_DATA;
	// All packages are checked before the first is touched, so lacking the right on one refuses
	// the whole apply instead of committing part of it.
	for (auto &n : names)
		if (!allowed(c, n, "write"))
			return CBUS_STATUS_PERMISSION_DENIED;
	if (rollback) {
		// One rollback at a time, device-wide: the web interface keeps a
		// single rollback record.
		if (rb.pending) {
			vane::log_msg(vane::severity::notice,
				      "Refused an apply with rollback: one is pending for session %s",
				      log_id(rb.session).c_str());
			return CBUS_STATUS_PERMISSION_DENIED;
		}
		if (mkdir_p(rb_dir().c_str(), 0700) < 0)
			return CBUS_STATUS_UNKNOWN_ERROR;
		// Collects the names apart from rb, which takes them over only when all the snapshots have
		// been written.
		rollback_state next;
		for (auto &n : names) {
			std::string data;
			if (!read_file(P.confdir + "/" + n, data))
				continue; // nothing to restore: the commit will fail on it too
			if (!write_file(rb_dir() + "/" + n, data, 0600)) {
				rb_clear();
				return CBUS_STATUS_UNKNOWN_ERROR;
			}
			next.packages.push_back(n);
		}
		rb.packages = next.packages;
		rb.session = c.id;
		rb.deadline = time(nullptr) + timeout;
		rb.pending = true;
		// The record must be on disk before the first commit. If the daemon stops partway through,
		// rb_load then finds the rollback at the next start and still carries it out.
		if (!rb_save_record()) {
			rb_clear();
			return CBUS_STATUS_UNKNOWN_ERROR;
		}
	}
	int status = 0;
	std::vector<std::string> done;
	for (auto &n : names) {
		// The first failure ends the loop, but packages committed before it stay committed. They
		// are still announced and still covered by the rollback, although the call returns the
		// failure.
		if (int st = commit_package(c, n); st != 0) {
			status = st;
			break;
		}
		done.push_back(n);
	}
	// Announced only after the commit loop, so a service that reacts to one package finds the
	// others already in place.
	for (auto &n : done)
		announce(n);
	if (rollback) {
		// Nothing was changed, so there is nothing to undo and the pending slot is freed for the
		// next apply.
		if (done.empty()) {
			rb_clear();
		} else {
			vane::log_msg(vane::severity::notice,
				      "Applied the changes of session %s; rollback in %d s unless confirmed",
				      log_id(c.id).c_str(), timeout);
			// The delay comes from the deadline set before the commits, so the time they took is
			// part of the confirmation period.
			rb_arm();
		}
	}
	return status;
}

const tlvmsg_policy session_policy[] = {{"cbus_rpc_session", TLVMSG_TYPE_STRING}};
// confirm and rollback: the pending rollback is the applying session's. The
// session id is the authorisation, so the applying session may confirm
// even after it expired.
int m_confirm(cbus_context *, cbus_object *, cbus_request_data *, const char *method, tlv_attr *msg)
{
	tlv_attr *tb[1];
	if (!parse_args(msg, session_policy, 1, tb))
		return CBUS_STATUS_INVALID_ARGUMENT;
	std::string id = tb[0] ? tlvmsg_get_string(tb[0]) : DEFAULT_SESSION;
	if (!rb.pending)
		return CBUS_STATUS_NO_DATA;
	if (id != rb.session)
		return CBUS_STATUS_PERMISSION_DENIED;
	// Both "confirm" and "rollback" are registered with this handler, and the method name decides
	// between dropping the snapshot and restoring it at once.
	if (std::strcmp(method, "confirm") == 0) {
		vane::log_msg(vane::severity::notice, "Session %s confirmed its changes", log_id(id).c_str());
		rb_clear();
	} else {
		rb_restore();
	}
	return 0;
}

const cbus_method cfg_methods[] = {
	CBUS_METHOD("get", m_get, args_policy),
	CBUS_METHOD("state", m_state, args_policy),
	CBUS_METHOD("add", m_add, args_policy),
	CBUS_METHOD("set", m_set, args_policy),
	CBUS_METHOD("delete", m_delete, args_policy),
	CBUS_METHOD("rename", m_rename, args_policy),
	CBUS_METHOD("order", m_order, order_policy),
	CBUS_METHOD("changes", m_changes, config_policy),
	CBUS_METHOD("revert", m_revert, config_policy),
	CBUS_METHOD("commit", m_commit, config_policy),
	CBUS_METHOD("apply", m_apply, apply_policy),
	CBUS_METHOD("confirm", m_confirm, session_policy),
	CBUS_METHOD("rollback", m_confirm, session_policy),
};
cbus_object_type cfg_type = CBUS_OBJECT_TYPE("cfg", cfg_methods);
cbus_object cfg_obj = {"cfg", 0, &cfg_type, nullptr, false, cfg_methods, static_cast<int>(std::size(cfg_methods))};

// Works one level deep: unlink does not remove subdirectories, and with one left over the final
// rmdir leaves the directory in place.
void remove_tree(const std::string &dir)
{
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
				unlink((dir + "/" + e->d_name).c_str());
		closedir(d);
	}
	rmdir(dir.c_str());
}

} // namespace

void cfg_session_gone(const std::string &id)
{
	// The id becomes a path whose content is deleted, so only 32 lowercase hex digits are
	// accepted. Neither an empty id nor a name such as "rollback" gets as far as remove_tree.
	if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos)
		remove_tree(session_dir(id));
}

bool cfg_init()
{
	// The chmod matters when the directory exists already, because creating it would then not
	// correct its mode.
	if (mkdir_p(P.run_dir.c_str(), 0700) < 0 || chmod(P.run_dir.c_str(), 0700) < 0) {
		vane::log_msg(vane::severity::err, "Cannot create %s: %s", P.run_dir.c_str(), std::strerror(errno));
		return false;
	}
	// Sessions did not outlive the last run: neither do their staged changes.
	if (DIR *d = opendir(P.run_dir.c_str())) {
		// The names are gathered first and the directory is closed, so entries are not removed
		// while readdir is still walking it.
		std::vector<std::string> stale;
		while (dirent *e = readdir(d))
			if (std::strlen(e->d_name) == 32)
				stale.emplace_back(e->d_name);
		closedir(d);
		for (auto &s : stale)
			cfg_session_gone(s);
	}
	// Loaded before the object is published, so no apply can start while a rollback from the last
	// run is still unknown and write over its snapshot.
	rb_load();
	if (int err = cbus_add_object(bus, &cfg_obj); err != 0) {
		vane::log_msg(vane::severity::err, "Cannot publish cfg: %s", cbus_strerror(err));
		return false;
	}
	return true;
}

void cfg_done()
{
	// Only the timer is stopped. The snapshot and the record stay on disk, so the next start takes
	// up a pending rollback again.
	evloop_timeout_cancel(&rb.timer);
}

} // namespace admind
