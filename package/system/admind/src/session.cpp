// The `session` object: login sessions, their values and their access
// tables. Sessions live in memory only; each expires after its inactivity
// time-out, renewed on every use. The all-zero default session never
// expires and carries the "unauthenticated" groups.
#include <fnmatch.h>
#include <malloc.h>
#include <sys/random.h>
#include <time.h>

#include <cstring>

#include <libvane/log.h>

#include "admind.h"

namespace admind {

namespace {

// Keeps sessions in a map by id and answers the bus calls that create, read, change, check and end
// them. m_login has the account checked, creates the session and turns its group patterns into an
// access table. The get, set and access methods reach a session through session_find, which also
// renews it. A session ends in expire_cb or m_destroy, and both tell cfg_session_gone.
// session_init must run with the bus connected, as it publishes the object after adding the
// default session.
std::map<std::string, std::unique_ptr<session>, std::less<>> sessions;

// Memory of ended sessions goes back to the system a moment later, once
// for all that end together.
evloop_timeout trim_timer;

// A pending timer is not pushed back, so a steady run of ending sessions cannot delay the trim.
void schedule_trim()
{
	trim_timer.cb = [](evloop_timeout *) { malloc_trim(0); };
	if (!trim_timer.pending)
		evloop_timeout_set(&trim_timer, 1000);
}

// The monotonic clock ignores changes of the wall clock, so setting the time neither ends nor
// prolongs a session.
int64_t now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The timer is armed once and moved on when it fires early, so that a use
// of the session costs no timer update.
void expire_cb(evloop_timeout *t)
{
	// The cast needs t to be the first member of session_timer.
	session *s = reinterpret_cast<session_timer *>(t)->owner;
	// A session with a time-out of 300 s, armed at 0 and last used at 100000 ms, has its timer
	// fire at 300000. Then left is 100000 + 300000 - 300000 = 100000, and the timer is set for
	// another 100 s.
	int64_t left = s->last_used_ms + static_cast<int64_t>(s->timeout) * 1000 - now_ms();
	if (left > 0) {
		evloop_timeout_set(t, static_cast<int>(left));
		return;
	}
	vane::log_msg(vane::severity::info, "Session %s of %s expired", log_id(s->id).c_str(),
		      log_safe(session_value_string(*s, "username") ?: "?").c_str());
	// Erasing destroys the session and its id, which is still needed for cfg_session_gone.
	std::string id = s->id;
	sessions.erase(id);
	cfg_session_gone(id);
	schedule_trim();
}

// A time-out of zero or less means no expiry, so no timer is armed. Otherwise a use moves only the
// timestamp while the timer is pending, and expire_cb works out the rest.
void renew(session &s)
{
	if (s.timeout <= 0)
		return;
	s.last_used_ms = now_ms();
	if (!s.timer.t.pending)
		evloop_timeout_set(&s.timer.t, s.timeout * 1000);
}

// Sixteen random bytes become 32 hex digits; the byte 0xa7 adds "a7". A failed or short read gives
// no id, and neither does a result equal to the default session's id.
std::optional<std::string> new_id()
{
	uint8_t raw[16];
	if (getrandom(raw, sizeof(raw), 0) != static_cast<ssize_t>(sizeof(raw)))
		return std::nullopt;
	static const char hex[] = "0123456789abcdef";
	std::string id;
	for (uint8_t b : raw) {
		id += hex[b >> 4];
		id += hex[b & 15];
	}
	if (id == DEFAULT_SESSION)
		return std::nullopt;
	return id;
}

// Grants only add up: functions from several groups for the same object merge into one set.
void grant(access_table &a, const grant_table &t)
{
	for (auto &[scope, objs] : t)
		for (auto &[obj, fns] : objs)
			a.grants[scope][obj].insert(fns.begin(), fns.end());
}

// One copy of each distinct table, shared by the sessions that have it.
std::vector<std::weak_ptr<const access_table>> tables;

// The weak pointers do not keep a table alive, but an expired one still holds the allocation made
// by make_shared, hence the sweep first. Tables are compared by content and must stay const, since
// a change for one session would reach the others sharing it.
std::shared_ptr<const access_table> intern(access_table &&t)
{
	std::erase_if(tables, [](auto &w) { return w.expired(); });
	for (auto &w : tables)
		if (auto p = w.lock(); p && *p == t)
			return p;
	auto p = std::make_shared<const access_table>(std::move(t));
	tables.push_back(p);
	return p;
}

// Gives s the groups whose names match the read and write patterns.
void grant_groups(session &s, const std::vector<std::string> &read, const std::vector<std::string> &write)
{
	access_table a;
	auto groups = acl_load(P.acl_dir);
	auto matches = [](const std::vector<std::string> &pats, const std::string &name) {
		for (auto &p : pats)
			if (fnmatch(p.c_str(), name.c_str(), 0) == 0)
				return true;
		return false;
	};
	for (auto &[name, g] : groups) {
		// Write access includes reading: with write {"*"} and an empty read list, both w and r are
		// true for the group.
		bool w = matches(write, name), r = w || matches(read, name);
		if (!r)
			continue;
		grant(a, g.read);
		if (w)
			grant(a, g.write);
		// The flags also depend on what the group defines. A group matched for writing that has
		// only a read part ends up as {true, false}.
		auto &flags = a.groups[name];
		flags.first = flags.first || g.has_read;
		flags.second = flags.second || (w && g.has_write);
	}
	s.acl = intern(std::move(a));
}

// Returns null when no id could be made or the id is taken. The caller must follow with
// grant_groups, which sets the acl that access checks dereference.
session *create(int timeout)
{
	auto id = new_id();
	if (!id || sessions.count(*id))
		return nullptr;
	auto s = std::make_unique<session>();
	s->id = *id;
	s->timeout = timeout;
	// Callback and owner must be set before renew arms the timer.
	s->timer.t.cb = expire_cb;
	s->timer.owner = s.get();
	session *p = s.get();
	sessions.emplace(*id, std::move(s));
	renew(*p);
	return p;
}

// Copies the whole attribute, name and type included, so that it outlives the message and can be
// put into a reply unchanged. A value of the same name is replaced.
void put_value(session &s, const tlv_attr *field)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(field);
	s.values[tlvmsg_name(field)] = std::vector<uint8_t>(p, p + tlv_raw_len(field));
}

// Without keys, all values are added. Keys that are not strings or name no stored value are
// skipped, so the table may be empty.
void add_values(tlv_buf *b, const session &s, tlv_attr *keys)
{
	void *t = tlvmsg_open_table(b, "values");
	if (keys) {
		tlv_attr *k;
		size_t rem;
		tlvmsg_for_each_attr(k, keys, rem)
		{
			if (tlvmsg_type(k) != TLVMSG_TYPE_STRING)
				continue;
			auto it = s.values.find(tlvmsg_get_string(k));
			if (it != s.values.end())
				tlv_put_raw(b, reinterpret_cast<const tlv_attr *>(it->second.data()));
		}
	} else {
		for (auto &[name, v] : s.values)
			tlv_put_raw(b, reinterpret_cast<const tlv_attr *>(v.data()));
	}
	tlv_nest_end(b, t);
}

// Writes each scope as a table of objects with arrays of function names, then the groups with
// "read" and "write". Nested parts must be closed innermost first.
void add_access_members(tlv_buf *b, const session &s)
{
	for (auto &[scope, objs] : s.acl->grants) {
		void *st = tlvmsg_open_table(b, scope.c_str());
		for (auto &[obj, fns] : objs) {
			void *a = tlvmsg_open_array(b, obj.c_str());
			for (auto &f : fns)
				tlvmsg_add_string(b, nullptr, f.c_str());
			tlv_nest_end(b, a);
		}
		tlv_nest_end(b, st);
	}
	void *g = tlvmsg_open_table(b, "access-group");
	for (auto &[name, rw] : s.acl->groups) {
		void *a = tlvmsg_open_array(b, name.c_str());
		if (rw.first)
			tlvmsg_add_string(b, nullptr, "read");
		if (rw.second)
			tlvmsg_add_string(b, nullptr, "write");
		tlv_nest_end(b, a);
	}
	tlv_nest_end(b, g);
}

void add_access_table(tlv_buf *b, const session &s, const char *name)
{
	void *t = tlvmsg_open_table(b, name);
	add_access_members(b, s);
	tlv_nest_end(b, t);
}

session *session_of(tlv_attr *field)
{
	return field ? session_find(tlvmsg_get_string(field)) : nullptr;
}

// session login {username, password, timeout}
const tlvmsg_policy login_policy[] = {
	{"username", TLVMSG_TYPE_STRING}, {"password", TLVMSG_TYPE_STRING}, {"timeout", TLVMSG_TYPE_UNSPEC}};
// An unknown user and a wrong password get the same answer, PERMISSION_DENIED; UNKNOWN_ERROR means
// the check itself or the creation of the session failed.
int m_login(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[3];
	if (!parse_args(msg, login_policy, 3, tb) || !tb[0] || !tb[1])
		return CBUS_STATUS_INVALID_ARGUMENT;
	int timeout = DEFAULT_TIMEOUT;
	if (tb[2]) {
		auto n = field_number(tb[2]);
		if (!n)
			return CBUS_STATUS_INVALID_ARGUMENT;
		// Values below 1 keep the default. A request of 5000000 is cut to 2000000, whose
		// 2000000000 ms still fit the int that renew passes to the timer.
		if (*n >= 1)
			timeout = *n > 2000000 ? 2000000 : static_cast<int>(*n);
	}
	std::string user = tlvmsg_get_string(tb[0]);
	bool internal = false;
	auto acct = login_check(user, tlvmsg_get_string(tb[1]), &internal);
	if (internal)
		return CBUS_STATUS_UNKNOWN_ERROR;
	if (!acct) {
		vane::log_msg(vane::severity::notice, "Failed login for %s", log_safe(user).c_str());
		return CBUS_STATUS_PERMISSION_DENIED;
	}
	session *s = create(timeout);
	if (!s)
		return CBUS_STATUS_UNKNOWN_ERROR;
	grant_groups(*s, acct->read, acct->write);
	{
		// Building the name in a scratch message gives it the same stored form as values that
		// arrive through set.
		msg_buf v;
		tlvmsg_add_string(&v.b, "username", user.c_str());
		tlv_attr *f;
		size_t rem;
		tlv_for_each_attr(f, v.root(), rem) put_value(*s, f);
	}
	vane::log_msg(vane::severity::info, "Login of %s, session %s", log_safe(user).c_str(), log_id(s->id).c_str());
	msg_buf b;
	tlvmsg_add_string(&b.b, "cbus_rpc_session", s->id.c_str());
	tlvmsg_add_u32(&b.b, "timeout", static_cast<uint32_t>(s->timeout));
	// The session is new, so its remaining time is the full time-out.
	tlvmsg_add_u32(&b.b, "expires", static_cast<uint32_t>(s->timeout));
	add_access_table(&b.b, *s, "acls");
	void *d = tlvmsg_open_table(&b.b, "data");
	tlvmsg_add_string(&b.b, "username", user.c_str());
	tlv_nest_end(&b.b, d);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// session get {cbus_rpc_session, keys}
const tlvmsg_policy get_policy[] = {{"cbus_rpc_session", TLVMSG_TYPE_STRING}, {"keys", TLVMSG_TYPE_ARRAY}};
int m_get(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	if (!parse_args(msg, get_policy, 2, tb) || !tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	session *s = session_of(tb[0]);
	if (!s)
		return CBUS_STATUS_NOT_FOUND;
	msg_buf b;
	add_values(&b.b, *s, tb[1]);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// session set {cbus_rpc_session, values}
const tlvmsg_policy set_policy[] = {{"cbus_rpc_session", TLVMSG_TYPE_STRING}, {"values", TLVMSG_TYPE_TABLE}};
// Values merge with the stored ones: setting a and later b leaves both.
int m_set(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[2];
	if (!parse_args(msg, set_policy, 2, tb) || !tb[0] || !tb[1])
		return CBUS_STATUS_INVALID_ARGUMENT;
	session *s = session_of(tb[0]);
	if (!s)
		return CBUS_STATUS_NOT_FOUND;
	tlv_attr *f;
	size_t rem;
	tlvmsg_for_each_attr(f, tb[1], rem)
	{
		if (tlvmsg_namelen(f) == 0)
			continue;
		put_value(*s, f);
	}
	return 0;
}

// session access {cbus_rpc_session, scope, object, function}
const tlvmsg_policy access_policy[] = {{"cbus_rpc_session", TLVMSG_TYPE_STRING},
				       {"scope", TLVMSG_TYPE_STRING},
				       {"object", TLVMSG_TYPE_STRING},
				       {"function", TLVMSG_TYPE_STRING}};
// Object and function together give a yes or no answer, neither gives the whole table, and just
// one of them is an invalid argument.
int m_access(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[4];
	if (!parse_args(msg, access_policy, 4, tb) || !tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	session *s = session_of(tb[0]);
	if (!s)
		return CBUS_STATUS_NOT_FOUND;
	msg_buf b;
	if (tb[2] && tb[3]) {
		const char *scope = tb[1] ? tlvmsg_get_string(tb[1]) : "cbus";
		tlvmsg_add_bool(&b.b, "access",
				session_allowed(*s, scope, tlvmsg_get_string(tb[2]), tlvmsg_get_string(tb[3])));
	} else if (!tb[2] && !tb[3]) {
		add_access_members(&b.b, *s);
	} else {
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// session destroy {cbus_rpc_session}
const tlvmsg_policy destroy_policy[] = {{"cbus_rpc_session", TLVMSG_TYPE_STRING}};
// Looks in the map directly rather than through session_find, so an overdue session can still be
// destroyed and nothing is renewed.
int m_destroy(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	if (!parse_args(msg, destroy_policy, 1, tb) || !tb[0])
		return CBUS_STATUS_INVALID_ARGUMENT;
	const char *id = tlvmsg_get_string(tb[0]);
	if (std::strcmp(id, DEFAULT_SESSION) == 0)
		return CBUS_STATUS_PERMISSION_DENIED;
	auto it = sessions.find(std::string_view(id));
	if (it == sessions.end())
		return CBUS_STATUS_NOT_FOUND;
	// The timer is part of the session, so it must leave the event loop before the memory goes.
	evloop_timeout_cancel(&it->second->timer.t);
	sessions.erase(it);
	cfg_session_gone(id);
	schedule_trim();
	return 0;
}

const cbus_method session_methods[] = {
	CBUS_METHOD("login", m_login, login_policy),
	CBUS_METHOD("get", m_get, get_policy),
	CBUS_METHOD("set", m_set, set_policy),
	CBUS_METHOD("access", m_access, access_policy),
	CBUS_METHOD("destroy", m_destroy, destroy_policy),
};
cbus_object_type session_type = CBUS_OBJECT_TYPE("session", session_methods);
cbus_object session_obj = {
	"session", 0, &session_type, nullptr, false, session_methods, static_cast<int>(std::size(session_methods))};

} // namespace

session *session_find(std::string_view id)
{
	// The map's std::less<> lets find take a string_view without building a string.
	auto it = sessions.find(id);
	if (it == sessions.end())
		return nullptr;
	session &s = *it->second;
	// Past its time-out but not yet collected by its timer: ended.
	if (s.timeout > 0 && now_ms() - s.last_used_ms >= static_cast<int64_t>(s.timeout) * 1000) {
		// Removal is left to expire_cb; last_used_ms is not touched, so it will find no time left.
		evloop_timeout_set(&s.timer.t, 0);
		return nullptr;
	}
	renew(s);
	return it->second.get();
}

bool session_allowed(const session &s, std::string_view scope, std::string_view object, std::string_view function)
{
	// Here the object is a group name. With flags {true, false}, "read" is allowed, while "write"
	// and other functions are refused.
	if (scope == "access-group") {
		auto g = s.acl->groups.find(std::string(object));
		return g != s.acl->groups.end() &&
		       ((function == "read" && g->second.first) || (function == "write" && g->second.second));
	}
	auto sc = s.acl->grants.find(std::string(scope));
	if (sc == s.acl->grants.end())
		return false;
	std::string o(object), f(function);
	auto fn_ok = [&](const std::set<std::string> &fns) {
		if (fns.count(f))
			return true;
		for (auto &fp : fns)
			if (fp.find_first_of("*?[") != std::string::npos && fnmatch(fp.c_str(), f.c_str(), 0) == 0)
				return true;
		return false;
	};
	auto &objs = sc->second;
	// An exact entry that lacks the function does not settle the matter, as a pattern may still
	// grant it. With "network.lan" granting dump and "network.*" granting status, status on
	// "network.lan" fails here and is allowed by the loop below.
	if (auto it = objs.find(o); it != objs.end() && fn_ok(it->second))
		return true;
	for (auto &[pat, fns] : objs)
		if (pat.find_first_of("*?[") != std::string::npos && fnmatch(pat.c_str(), o.c_str(), 0) == 0 &&
		    fn_ok(fns))
			return true;
	return false;
}

// The result points into the stored value, so it is valid only until that value is replaced or the
// session ends. Missing values and other types give null.
const char *session_value_string(const session &s, const char *name)
{
	auto it = s.values.find(name);
	if (it == s.values.end())
		return nullptr;
	auto *a = reinterpret_cast<const tlv_attr *>(it->second.data());
	return tlvmsg_type(a) == TLVMSG_TYPE_STRING ? tlvmsg_get_string(a) : nullptr;
}

// The default session goes straight into the map without create or renew, so no random id is drawn
// and no timer armed.
bool session_init()
{
	auto d = std::make_unique<session>();
	d->id = DEFAULT_SESSION;
	d->timer.owner = d.get();
	grant_groups(*d, {"unauthenticated"}, {"unauthenticated"});
	sessions.emplace(d->id, std::move(d));
	if (int err = cbus_add_object(bus, &session_obj); err != 0) {
		vane::log_msg(vane::severity::err, "Cannot publish session: %s", cbus_strerror(err));
		return false;
	}
	return true;
}

void session_done()
{
	// Timers embedded in the sessions must be cancelled before the map frees them.
	for (auto &[id, s] : sessions)
		evloop_timeout_cancel(&s->timer.t);
	sessions.clear();
	evloop_timeout_cancel(&trim_timer);
}

} // namespace admind
