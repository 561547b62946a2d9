// What the daemon does with each message: objects, look-ups, calls and their
// answers, subscriptions, notifications and events.
#include <algorithm>
#include <cstring>

#include <libvane/log.h>
#include <libvane/tlvmsg.h>

#include "cbusd.h"

using cbus_wire::attr_table;
using cbus_wire::msg_builder;
using cbus_wire::unique_fd;
using vane::severity;

namespace {

// Carries out what peers ask for, working on the shared cbusd state. cbusd_handle_msg picks a
// handler by message type, and the handlers answer through reply_status or cbusd_send. A call
// passes through handle_invoke to the object's owner and leaves an entry in cbusd.calls, by which
// handle_answer finds the way back for the owner's DATA and STATUS. cbusd.objects owns the
// objects, while paths, peers, listeners and other objects refer to them by pointer or id, so
// remove_object has to clear all of these together. cbusd_remove_peer_state ends the calls and
// objects of a whole peer.
std::uint32_t attr_u32(const tlv_attr *a)
{
	return tlv_get_u32(a);
}

std::string_view attr_str(const tlv_attr *a)
{
	return tlv_get_string(a);
}

// Sends a STATUS with the request's sequence number, charged to the peer that receives it. objid
// may be null and is then left out; from is the peer the status is sent on behalf of, 0 for the
// daemon itself.
void reply_status(cbusd_peer &p, const cbus_msghdr &hdr, int status, const tlv_attr *objid = nullptr,
		  std::uint32_t from = 0)
{
	std::vector<std::uint8_t> m;
	msg_builder b(m);
	b.start(CBUS_MSG_STATUS, hdr.seq, from);
	b.put_u32(CBUS_ATTR_STATUS, static_cast<std::uint32_t>(status));
	if (objid)
		b.put_attr(objid);
	b.finish();
	cbusd_send(p, std::move(m), {}, &p);
}

// A missing NO_REPLY and one with value 0 both mean that an answer is wanted.
bool wants_reply(const attr_table &tb)
{
	return !tb[CBUS_ATTR_NO_REPLY] || !tlv_get_u8(tb[CBUS_ATTR_NO_REPLY]);
}

// The pointer is borrowed from cbusd.objects and is good only until remove_object runs for that
// id.
cbusd_object *find_object(std::uint32_t id)
{
	auto it = cbusd.objects.find(id);
	return it == cbusd.objects.end() ? nullptr : it->second.get();
}

// Tells an owner whether its object has subscribers now.
void send_active(cbusd_object &obj)
{
	cbusd_peer *owner = cbusd_find_peer(obj.owner);
	if (!owner)
		return;
	std::vector<std::uint8_t> m;
	msg_builder b(m);
	b.start(CBUS_MSG_NOTIFY, 0, 0);
	b.put_u32(CBUS_ATTR_OBJID, obj.id);
	// Callers get here only when the set turns empty or stops being empty: going from 0 to 1
	// subscribers sends 1, from 1 to 2 nothing, from 1 to 0 sends 0.
	b.put_u8(CBUS_ATTR_ACTIVE, obj.subscribers.empty() ? 0 : 1);
	b.finish();
	cbusd_send(*owner, std::move(m));
}

void object_event(const char *type, const cbusd_object &obj)
{
	tlv_buf buf{};
	tlv_buf_init(&buf, 0);
	tlvmsg_add_u32(&buf, "id", obj.id);
	tlvmsg_add_string(&buf, "path", obj.path.c_str());
	// Sender 0 marks the event as the daemon's own. The table still lies in buf, so buf is freed
	// only after the event has been sent.
	cbusd_send_event(0, type, tlv_buf_root(&buf));
	tlv_buf_free(&buf);
}

// Clears both ends of the link. Repeating it is harmless: the second erase removes nothing, so the
// owner is not told again.
void unsubscribe(cbusd_object &sub, cbusd_object &target)
{
	sub.targets.erase(target.id);
	if (target.subscribers.erase(sub.id) && target.subscribers.empty())
		send_active(target);
}

// Unlinks the object everywhere and frees it, so obj must not be used after the call. Calls
// already forwarded keep their entries in cbusd.calls, and the owner can still answer them.
void remove_object(cbusd_object *obj)
{
	std::uint32_t id = obj->id;
	// Subscribers learn that their target is gone.
	for (std::uint32_t s : std::vector<std::uint32_t>(obj->subscribers.begin(), obj->subscribers.end())) {
		cbusd_object *sub = find_object(s);
		if (!sub)
			continue;
		// An object subscribed to itself leaves its own targets here, so the loop over targets
		// below does not meet it again.
		sub->targets.erase(id);
		if (cbusd_peer *owner = cbusd_find_peer(sub->owner)) {
			std::vector<std::uint8_t> m;
			msg_builder b(m);
			b.start(CBUS_MSG_UNSUBSCRIBE, 0, 0);
			b.put_u32(CBUS_ATTR_OBJID, sub->id);
			b.put_u32(CBUS_ATTR_TARGET, id);
			b.finish();
			cbusd_send(*owner, std::move(m));
		}
	}
	obj->subscribers.clear();
	for (std::uint32_t t : std::vector<std::uint32_t>(obj->targets.begin(), obj->targets.end()))
		if (cbusd_object *target = find_object(t))
			unsubscribe(*obj, *target);
	// A listener left behind would pass its pattern on to a later object that happened to draw the
	// same id.
	std::erase_if(cbusd.listeners, [id](const cbusd_listener &l) { return l.object == id; });

	if (obj->type) {
		auto t = cbusd.types.find(obj->type);
		// Objects of one peer with equal signatures share a type. With two of them refs is 2, and
		// the type goes with the second removal, from the owner's set as well, since
		// find_or_add_type expects every id in that set to exist.
		if (t != cbusd.types.end() && --t->second->refs == 0) {
			if (cbusd_peer *owner = cbusd_find_peer(t->second->owner))
				owner->types.erase(t->first);
			cbusd.types.erase(t);
		}
	}
	if (auto it = cbusd.peers.find(obj->owner); it != cbusd.peers.end())
		it->second->objects.erase(id);
	// Taken out of the map but kept alive to the end of the function, because the path is still
	// needed for the erase and the event. By the time the event goes out, look-ups no longer find
	// the object.
	auto owned = std::move(cbusd.objects[id]);
	cbusd.objects.erase(id);
	if (!owned->path.empty()) {
		cbusd.paths.erase(owned->path);
		object_event("cbus.object.remove", *owned);
	}
}

void handle_lookup(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb)
{
	// Sends one DATA message per object. An object whose message cannot be finished is left out,
	// and the look-up goes on.
	auto send_one = [&](const cbusd_object &o) {
		std::vector<std::uint8_t> m;
		msg_builder b(m);
		b.start(CBUS_MSG_DATA, hdr.seq, 0);
		b.put_string(CBUS_ATTR_OBJPATH, o.path);
		b.put_u32(CBUS_ATTR_OBJID, o.id);
		if (o.type) {
			b.put_u32(CBUS_ATTR_OBJTYPE, o.type);
			auto t = cbusd.types.find(o.type);
			if (t != cbusd.types.end())
				b.put_attr(reinterpret_cast<const tlv_attr *>(t->second->signature.data()));
		}
		b.put_u32(CBUS_ATTR_SUBSCRIBERS, static_cast<std::uint32_t>(o.subscribers.size()));
		if (b.finish())
			cbusd_send(p, std::move(m), {}, &p);
	};

	// Without a path, every named object is listed; anonymous ones are not in cbusd.paths and so
	// never show up.
	if (!tb[CBUS_ATTR_OBJPATH]) {
		for (auto &[path, o] : cbusd.paths)
			send_one(*o);
	} else {
		std::string_view path = attr_str(tb[CBUS_ATTR_OBJPATH]);
		if (!path.empty() && path.back() == '*') {
			// Keys are sorted, so those sharing a prefix lie side by side: "net*" starts at the
			// first key not below "net" and stops at the first that does not begin with it. A lone
			// "*" leaves an empty prefix and lists everything. No match is still OK here, unlike
			// for an exact path.
			path.remove_suffix(1);
			for (auto it = cbusd.paths.lower_bound(path);
			     it != cbusd.paths.end() && it->first.starts_with(path); ++it)
				send_one(*it->second);
		} else {
			auto it = cbusd.paths.find(path);
			if (it == cbusd.paths.end()) {
				reply_status(p, hdr, CBUS_STATUS_NOT_FOUND);
				return;
			}
			send_one(*it->second);
		}
	}
	reply_status(p, hdr, CBUS_STATUS_OK);
}

// Returns the id of a type with this signature and takes one reference for the new object. Only
// the peer's own types are searched, so two peers with equal signatures get separate types.
std::uint32_t find_or_add_type(cbusd_peer &p, const tlv_attr *sig)
{
	std::size_t len = tlv_pad_len(sig);
	for (std::uint32_t id : p.types) {
		auto &t = cbusd.types.at(id);
		if (t->signature.size() == len && std::memcmp(t->signature.data(), sig, len) == 0) {
			t->refs++;
			return id;
		}
	}
	auto t = std::make_unique<cbusd_objtype>();
	t->id = cbusd_new_id(cbusd.types);
	t->owner = p.id;
	t->refs = 1;
	const auto *bytes = reinterpret_cast<const std::uint8_t *>(sig);
	// Copies only the attribute's real bytes and fills the padding with zeros, so the stored copy
	// has the full padded length that the comparison above and put_attr in handle_lookup work
	// with.
	t->signature.assign(bytes, bytes + tlv_raw_len(sig));
	t->signature.resize(len, 0);
	std::uint32_t id = t->id;
	cbusd.types.emplace(id, std::move(t));
	p.types.insert(id);
	return id;
}

void handle_add_object(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb)
{
	std::string path;
	if (tb[CBUS_ATTR_OBJPATH]) {
		path = attr_str(tb[CBUS_ATTR_OBJPATH]);
		// All refusals come before anything is created, so they leave no state behind. A path
		// attribute must be non-empty and not yet taken; leaving it out makes an anonymous object.
		if (path.empty() || cbusd.paths.contains(path)) {
			reply_status(p, hdr, CBUS_STATUS_INVALID_ARGUMENT);
			return;
		}
		if (!cbusd.acl.may_publish(p, path)) {
			vane::log_msg(severity::notice, "peer %08x (user %s) may not publish '%s'", p.id,
				      p.user.c_str(), path.c_str());
			reply_status(p, hdr, CBUS_STATUS_PERMISSION_DENIED);
			return;
		}
	}
	auto obj = std::make_unique<cbusd_object>();
	obj->id = cbusd_new_id(cbusd.objects);
	obj->path = path;
	obj->owner = p.id;
	if (tb[CBUS_ATTR_SIGNATURE])
		obj->type = find_or_add_type(p, tb[CBUS_ATTR_SIGNATURE]);
	// Moving the unique_ptr into the map does not move the object, so this reference, and the
	// pointer stored in cbusd.paths, stay valid.
	cbusd_object &o = *obj;
	cbusd.objects.emplace(o.id, std::move(obj));
	p.objects.insert(o.id);
	if (!o.path.empty())
		cbusd.paths.emplace(o.path, &o);

	std::vector<std::uint8_t> m;
	msg_builder b(m);
	b.start(CBUS_MSG_DATA, hdr.seq, 0);
	b.put_u32(CBUS_ATTR_OBJID, o.id);
	if (o.type)
		b.put_u32(CBUS_ATTR_OBJTYPE, o.type);
	b.finish();
	cbusd_send(p, std::move(m), {}, &p);
	// The reply is queued before the add event, so an owner that listens for such events learns
	// its new id first.
	reply_status(p, hdr, CBUS_STATUS_OK);
	if (!o.path.empty())
		object_event("cbus.object.add", o);
}

// The object named by OBJID, owned by p; answers the request when it is not.
cbusd_object *own_object(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb)
{
	// A null result means the refusal has already been sent; callers just return and must not
	// answer again.
	if (!tb[CBUS_ATTR_OBJID]) {
		reply_status(p, hdr, CBUS_STATUS_INVALID_ARGUMENT);
		return nullptr;
	}
	cbusd_object *obj = find_object(attr_u32(tb[CBUS_ATTR_OBJID]));
	if (!obj) {
		reply_status(p, hdr, CBUS_STATUS_NOT_FOUND);
		return nullptr;
	}
	if (obj->owner != p.id) {
		reply_status(p, hdr, CBUS_STATUS_PERMISSION_DENIED);
		return nullptr;
	}
	return obj;
}

void handle_remove_object(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb)
{
	cbusd_object *obj = own_object(p, hdr, tb);
	if (!obj)
		return;
	// The reply needs the object's id and type, so it is built before remove_object frees them. It
	// also reaches the peer ahead of any message the removal causes.
	std::vector<std::uint8_t> m;
	msg_builder b(m);
	b.start(CBUS_MSG_DATA, hdr.seq, 0);
	b.put_u32(CBUS_ATTR_OBJID, obj->id);
	if (obj->type)
		b.put_u32(CBUS_ATTR_OBJTYPE, obj->type);
	b.finish();
	cbusd_send(p, std::move(m), {}, &p);
	reply_status(p, hdr, CBUS_STATUS_OK);
	remove_object(obj);
}

void handle_subscribe(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb, bool subscribe)
{
	if (!tb[CBUS_ATTR_TARGET]) {
		reply_status(p, hdr, CBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	// The subscriber must belong to the requesting peer; the target may be anyone's.
	cbusd_object *sub = own_object(p, hdr, tb);
	if (!sub)
		return;
	cbusd_object *target = find_object(attr_u32(tb[CBUS_ATTR_TARGET]));
	if (!target) {
		reply_status(p, hdr, CBUS_STATUS_NOT_FOUND);
		return;
	}
	if (subscribe) {
		sub->targets.insert(target->id);
		// Subscribing twice changes nothing and still gets OK; only the first subscriber makes the
		// owner hear that its object is active.
		if (target->subscribers.insert(sub->id).second && target->subscribers.size() == 1)
			send_active(*target);
	} else {
		unsubscribe(*sub, *target);
	}
	reply_status(p, hdr, CBUS_STATUS_OK);
}

void handle_notify(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb)
{
	bool reply = wants_reply(tb);
	if (!tb[CBUS_ATTR_METHOD]) {
		if (reply)
			reply_status(p, hdr, CBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	cbusd_object *obj = tb[CBUS_ATTR_OBJID] ? find_object(attr_u32(tb[CBUS_ATTR_OBJID])) : nullptr;
	if (!obj || obj->owner != p.id) {
		// An object that exists but has another owner gives PERMISSION_DENIED; a missing or
		// unknown id gives NOT_FOUND.
		if (reply)
			reply_status(p, hdr, obj ? CBUS_STATUS_PERMISSION_DENIED : CBUS_STATUS_NOT_FOUND);
		return;
	}
	for (std::uint32_t s : obj->subscribers) {
		cbusd_object *sub = find_object(s);
		cbusd_peer *owner = sub ? cbusd_find_peer(sub->owner) : nullptr;
		if (!owner)
			continue;
		std::vector<std::uint8_t> m;
		msg_builder b(m);
		// A notification travels as a call on the subscriber's object, with sequence 0 and
		// NO_REPLY. It gets no entry in cbusd.calls, so handle_answer would drop an answer to it.
		b.start(CBUS_MSG_INVOKE, 0, p.id);
		b.put_u32(CBUS_ATTR_OBJID, s);
		b.put_attr(tb[CBUS_ATTR_METHOD]);
		if (tb[CBUS_ATTR_DATA])
			b.put_attr(tb[CBUS_ATTR_DATA]);
		else
			b.put_table(CBUS_ATTR_DATA, nullptr);
		b.put_u8(CBUS_ATTR_NO_REPLY, 1);
		if (b.finish())
			cbusd_send(*owner, std::move(m), {}, &p);
	}
	if (reply)
		reply_status(p, hdr, CBUS_STATUS_OK);
}

// Calls on the event object.
void handle_event_call(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb)
{
	bool reply = wants_reply(tb);
	// handle_invoke has already checked that METHOD is present.
	std::string_view method = attr_str(tb[CBUS_ATTR_METHOD]);
	const tlv_attr *data = tb[CBUS_ATTR_DATA];
	int status = CBUS_STATUS_OK;
	if (method == "register") {
		// Results land in f in policy order: f[0] is the object, f[1] the pattern. Both are
		// required.
		static const tlvmsg_policy policy[] = {{"object", TLVMSG_TYPE_INT32}, {"pattern", TLVMSG_TYPE_STRING}};
		tlv_attr *f[2] = {};
		if (data)
			tlvmsg_parse(policy, 2, f, tlv_data(data), tlv_len(data));
		if (!f[0] || !f[1]) {
			status = CBUS_STATUS_INVALID_ARGUMENT;
		} else {
			cbusd_object *obj = find_object(tlvmsg_get_u32(f[0]));
			std::string pattern = tlvmsg_get_string(f[1]);
			if (!obj)
				status = CBUS_STATUS_NOT_FOUND;
			else if (obj->owner != p.id)
				status = CBUS_STATUS_PERMISSION_DENIED;
			else if (std::none_of(cbusd.listeners.begin(), cbusd.listeners.end(),
					      [&](const cbusd_listener &l) {
						      // Registering the same pattern for the same object again adds no
						      // second entry and still returns OK.
						      return l.object == obj->id && l.pattern == pattern;
					      }))
				cbusd.listeners.push_back({pattern, obj->id});
		}
	} else if (method == "send") {
		static const tlvmsg_policy policy[] = {{"id", TLVMSG_TYPE_STRING}, {"data", TLVMSG_TYPE_TABLE}};
		tlv_attr *f[2] = {};
		if (data)
			tlvmsg_parse(policy, 2, f, tlv_data(data), tlv_len(data));
		if (!f[0] || !*tlvmsg_get_string(f[0])) {
			status = CBUS_STATUS_INVALID_ARGUMENT;
		} else if (std::string_view(tlvmsg_get_string(f[0])).starts_with("cbus.")) {
			// The daemon's own announcements: nobody else may fake them.
			status = CBUS_STATUS_PERMISSION_DENIED;
		} else if (!cbusd.acl.may_send(p, tlvmsg_get_string(f[0]))) {
			vane::log_msg(severity::notice, "denied event '%s' from user %s", tlvmsg_get_string(f[0]),
				      p.user.c_str());
			status = CBUS_STATUS_PERMISSION_DENIED;
		} else {
			// Reply first: listeners in the sender's own process must not see the
			// event before the sender's call has returned.
			if (reply)
				reply_status(p, hdr, CBUS_STATUS_OK, tb[CBUS_ATTR_OBJID]);
			// The answer is already out; without this the common reply at the end would send a
			// second one.
			reply = false;
			std::vector<std::uint8_t> table;
			const tlv_attr *ev = nullptr;
			if (f[1]) {
				// The field's payload, re-wrapped as a plain table attribute.
				msg_builder b(table);
				// The header values do not matter, as this message is never sent. ev points just
				// past its prefix, at the first attribute, and so depends on table staying in
				// scope until the event is sent. Without a "data" field ev stays null.
				b.start(0, 0, 0);
				b.put_payload(CBUS_ATTR_DATA, tlvmsg_data(f[1]), tlvmsg_data_len(f[1]));
				b.finish();
				ev = reinterpret_cast<const tlv_attr *>(table.data() + cbus_wire::prefix_len);
			}
			cbusd_send_event(p.id, tlvmsg_get_string(f[0]), ev);
		}
	} else {
		status = CBUS_STATUS_METHOD_NOT_FOUND;
	}
	if (reply)
		reply_status(p, hdr, status, tb[CBUS_ATTR_OBJID]);
}

void handle_invoke(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb, unique_fd fd)
{
	bool reply = wants_reply(tb);
	if (!tb[CBUS_ATTR_OBJID] || !tb[CBUS_ATTR_METHOD]) {
		if (reply)
			reply_status(p, hdr, CBUS_STATUS_INVALID_ARGUMENT, tb[CBUS_ATTR_OBJID]);
		return;
	}
	std::uint32_t id = attr_u32(tb[CBUS_ATTR_OBJID]);
	// The event object has no entry in cbusd.objects; the daemon answers calls on it itself, so
	// this test must come before the look-up.
	if (id == CBUS_SYSTEM_OBJECT_EVENT) {
		handle_event_call(p, hdr, tb);
		return;
	}
	cbusd_object *obj = find_object(id);
	cbusd_peer *owner = obj ? cbusd_find_peer(obj->owner) : nullptr;
	if (!owner) {
		if (reply)
			reply_status(p, hdr, CBUS_STATUS_NOT_FOUND, tb[CBUS_ATTR_OBJID]);
		return;
	}
	std::string_view method = attr_str(tb[CBUS_ATTR_METHOD]);
	// The rules are checked against the object's path, not the id the caller used.
	if (!cbusd.acl.may_call(p, obj->path, method)) {
		vane::log_msg(severity::notice, "denied call %s.%s from user %s", obj->path.c_str(),
			      std::string(method).c_str(), p.user.c_str());
		if (reply)
			reply_status(p, hdr, CBUS_STATUS_PERMISSION_DENIED, tb[CBUS_ATTR_OBJID]);
		return;
	}

	std::size_t expect = 32 + p.user.size() + p.group.size();
	for (const tlv_attr *a : tb)
		if (a)
			expect += tlv_pad_len(a);
	std::vector<std::uint8_t> m;
	msg_builder b(m);
	b.start(CBUS_MSG_INVOKE, hdr.seq, p.id, expect);
	b.put_attr(tb[CBUS_ATTR_OBJID]);
	b.put_attr(tb[CBUS_ATTR_METHOD]);
	if (tb[CBUS_ATTR_DATA])
		b.put_attr(tb[CBUS_ATTR_DATA]);
	else
		b.put_table(CBUS_ATTR_DATA, nullptr);
	if (!reply)
		b.put_u8(CBUS_ATTR_NO_REPLY, 1);
	// User and group come from the daemon's record of the caller. Attributes of that kind in the
	// caller's own message are not copied, so the callee sees only what the daemon knows.
	if (!p.user.empty())
		b.put_string(CBUS_ATTR_USER, p.user);
	if (!p.group.empty())
		b.put_string(CBUS_ATTR_GROUP, p.group);
	// Nothing has been recorded yet, so a message that cannot be finished is refused without any
	// clean-up.
	if (!b.finish()) {
		if (reply)
			reply_status(p, hdr, CBUS_STATUS_INVALID_ARGUMENT, tb[CBUS_ATTR_OBJID]);
		return;
	}
	if (reply) {
		// The key is caller, sequence number and object, the value the peer that must answer. Only
		// a new key counts as pending, because its one final status lowers the count only once.
		// Calls without a reply are not recorded.
		auto [it, fresh] = cbusd.calls.try_emplace({p.id, hdr.seq, id}, owner->id);
		if (fresh)
			cbusd_call_started(p);
		else
			it->second = owner->id; // the same sequence number again: the later call wins
	}
	cbusd_send(*owner, std::move(m), std::move(fd), &p);
}

// DATA and STATUS from an object's owner, answering a forwarded call.
void handle_answer(cbusd_peer &p, const cbus_msghdr &hdr, const attr_table &tb, unique_fd fd)
{
	if (!tb[CBUS_ATTR_OBJID])
		return;
	std::uint32_t id = attr_u32(tb[CBUS_ATTR_OBJID]);
	// The owner sends back the caller's id in hdr.peer along with the sequence number and the
	// object id, which together rebuild the key from handle_invoke.
	auto call = cbusd.calls.find({hdr.peer, hdr.seq, id});
	// Only the peer that was asked may answer, and only once.
	if (call == cbusd.calls.end() || call->second != p.id)
		return;
	// DATA leaves the entry in place, so several may come before the STATUS that ends the call.
	bool final = hdr.type == CBUS_MSG_STATUS;
	if (final) {
		// Done before the caller is looked up, so the entry goes away even if the caller has left.
		cbusd.calls.erase(call);
		cbusd_call_done(hdr.peer);
	}
	cbusd_peer *caller = cbusd_find_peer(hdr.peer);
	if (!caller)
		return;
	// The entry is already gone and no further answer can get through, so a STATUS without a value
	// becomes an error rather than leaving the caller waiting.
	if (final && !tb[CBUS_ATTR_STATUS]) {
		reply_status(*caller, hdr, CBUS_STATUS_UNKNOWN_ERROR, tb[CBUS_ATTR_OBJID], p.id);
		return;
	}
	std::size_t expect = 0;
	for (std::size_t a : {CBUS_ATTR_STATUS, CBUS_ATTR_OBJID, CBUS_ATTR_DATA})
		if (tb[a])
			expect += tlv_pad_len(tb[a]);
	std::vector<std::uint8_t> m;
	msg_builder b(m);
	b.start(hdr.type, hdr.seq, p.id, expect);
	// Only these three attributes are passed on. A descriptor goes along with the final STATUS
	// only, not with DATA.
	for (std::size_t a : {CBUS_ATTR_STATUS, CBUS_ATTR_OBJID, CBUS_ATTR_DATA})
		if (tb[a])
			b.put_attr(tb[a]);
	// Answers are the caller's traffic: a caller that does not read them is
	// the one that waits.
	if (b.finish())
		cbusd_send(*caller, std::move(m), final ? std::move(fd) : unique_fd(), caller);
	else if (final)
		reply_status(*caller, hdr, CBUS_STATUS_UNKNOWN_ERROR, tb[CBUS_ATTR_OBJID], p.id);
}

} // namespace

// Sends the event as a call, with the type as the method name, to every object with a matching
// pattern. Sender 0 is the daemon; then no user or group is attached and no peer is charged. data
// may be null.
void cbusd_send_event(std::uint32_t sender, std::string_view type, const tlv_attr *data)
{
	// Listeners learn who sent it, as callees learn who calls.
	cbusd_peer *from = sender ? cbusd_find_peer(sender) : nullptr;
	std::vector<std::uint32_t> targets;
	for (const cbusd_listener &l : cbusd.listeners)
		if (cbus_wire::pattern_match(l.pattern, type))
			targets.push_back(l.object);
	// An object with several matching patterns gets the event once: ids 9, 7, 9 sort to 7, 9, 9
	// and shrink to 7, 9.
	std::sort(targets.begin(), targets.end());
	targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
	// One message built once; each listener gets a copy with its object id
	// (the first attribute) patched in.
	std::vector<std::uint8_t> first;
	// Where the object id's value starts: past the message prefix and the header of the first
	// attribute. OBJID must therefore stay the first attribute put below.
	constexpr std::size_t objid_at = cbus_wire::prefix_len + sizeof(tlv_attr);
	for (std::uint32_t id : targets) {
		cbusd_object *obj = find_object(id);
		cbusd_peer *owner = obj ? cbusd_find_peer(obj->owner) : nullptr;
		if (!owner)
			continue;
		// Built when the first reachable listener turns up, so an event nobody listens to costs no
		// message.
		if (first.empty()) {
			msg_builder b(first);
			b.start(CBUS_MSG_INVOKE, 0, sender, 64 + type.size() + (data ? tlv_pad_len(data) : 0));
			b.put_u32(CBUS_ATTR_OBJID, id);
			b.put_string(CBUS_ATTR_METHOD, type);
			b.put_table(CBUS_ATTR_DATA, data);
			b.put_u8(CBUS_ATTR_NO_REPLY, 1);
			if (from && !from->user.empty())
				b.put_string(CBUS_ATTR_USER, from->user);
			if (from && !from->group.empty())
				b.put_string(CBUS_ATTR_GROUP, from->group);
			if (!b.finish())
				return;
		}
		// Each send takes its own copy, leaving first unchanged as the template for the next
		// listener.
		std::vector<std::uint8_t> m(first);
		vane::byte_writer w(std::span<std::uint8_t>(m).subspan(objid_at, 4));
		w.put_be32(id);
		cbusd_send(*owner, std::move(m), {}, from);
	}
}

// Only calls and answers take the descriptor along; with other types it goes no further than this
// function.
void cbusd_handle_msg(cbusd_peer &p, const cbus_msghdr &hdr, attr_table &tb, unique_fd fd)
{
	switch (hdr.type) {
	case CBUS_MSG_PING:
		reply_status(p, hdr, CBUS_STATUS_OK);
		break;
	case CBUS_MSG_LOOKUP:
		handle_lookup(p, hdr, tb);
		break;
	case CBUS_MSG_ADD_OBJECT:
		handle_add_object(p, hdr, tb);
		break;
	case CBUS_MSG_REMOVE_OBJECT:
		handle_remove_object(p, hdr, tb);
		break;
	case CBUS_MSG_INVOKE:
		handle_invoke(p, hdr, tb, std::move(fd));
		break;
	case CBUS_MSG_DATA:
	case CBUS_MSG_STATUS:
		handle_answer(p, hdr, tb, std::move(fd));
		break;
	case CBUS_MSG_SUBSCRIBE:
		handle_subscribe(p, hdr, tb, true);
		break;
	case CBUS_MSG_UNSUBSCRIBE:
		handle_subscribe(p, hdr, tb, false);
		break;
	case CBUS_MSG_NOTIFY:
		handle_notify(p, hdr, tb);
		break;
	// A known type that is refused, and so told apart from the unknown ones below.
	case CBUS_MSG_MONITOR:
		reply_status(p, hdr, CBUS_STATUS_NOT_SUPPORTED);
		break;
	default:
		reply_status(p, hdr, CBUS_STATUS_INVALID_COMMAND);
		break;
	}
}

// Run when a peer goes away. Open calls are settled first, then its objects are removed one by
// one, which also tells their subscribers.
void cbusd_remove_peer_state(cbusd_peer &p)
{
	// Calls this peer still owed an answer fail; answers to its own calls
	// have nobody to go to.
	for (auto it = cbusd.calls.begin(); it != cbusd.calls.end();) {
		auto [caller, seq, object] = it->first;
		if (it->second == p.id) {
			// The caller's pending count has to drop here, since no STATUS from this peer will
			// come to do it in handle_answer.
			cbusd_call_done(caller);
			if (cbusd_peer *c = cbusd_find_peer(caller)) {
				std::vector<std::uint8_t> m;
				msg_builder b(m);
				b.start(CBUS_MSG_STATUS, seq, p.id);
				b.put_u32(CBUS_ATTR_STATUS, CBUS_STATUS_NO_DATA);
				b.put_u32(CBUS_ATTR_OBJID, object);
				b.finish();
				cbusd_send(*c, std::move(m));
			}
			it = cbusd.calls.erase(it);
		} else if (caller == p.id) {
			// No cbusd_call_done here: the count belongs to the peer that is leaving.
			it = cbusd.calls.erase(it);
		} else {
			++it;
		}
	}
	// Works on a copy of the ids because remove_object erases each one from p.objects.
	for (std::uint32_t id : std::vector<std::uint32_t>(p.objects.begin(), p.objects.end()))
		if (cbusd_object *obj = find_object(id))
			remove_object(obj);
}
