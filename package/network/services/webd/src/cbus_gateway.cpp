// The JSON-RPC 2.0 gateway to the message bus: "call" (after `session`
// `access` grants the object and method to the session named first) and
// "list". Requests of a batch run one after the other, each answered in
// order; the HTTP status is 200 for every JSON-RPC outcome.
#include "webd.h"

#include <cstring>
#include <unordered_map>

#include <json-c/json.h>

#include <cbus/cbus.h>
#include <libvane/tlvmsg.h>
#include <libvane/tlvmsg_json.h>

namespace {

// Owns one json-c reference and drops it on destruction; json_object_put() accepts null. Copying
// is disabled because two owners would drop the same reference twice.
struct json_ref {
	json_object *o = nullptr;
	json_ref() = default;
	explicit json_ref(json_object *p) : o(p) {}
	json_ref(const json_ref &) = delete;
	json_ref &operator=(const json_ref &) = delete;
	~json_ref() { json_object_put(o); }
	// Hands the reference to the caller and leaves null behind, so the destructor has nothing to
	// drop.
	json_object *release() { return std::exchange(o, nullptr); }
	// Takes over the caller's reference to p, after dropping the one held so far.
	void reset(json_object *p = nullptr)
	{
		json_object_put(o);
		o = p;
	}
};

// Returns a new reference that the caller owns. The id still belongs to the request document, and
// adding it to an object gives a reference away, hence the json_object_get(). With a null id the
// member is left out.
json_object *error_reply(json_object *id, int code, const char *message)
{
	json_object *r = json_object_new_object();
	json_object_object_add(r, "jsonrpc", json_object_new_string("2.0"));
	if (id)
		json_object_object_add(r, "id", json_object_get(id));
	json_object *e = json_object_new_object();
	json_object_object_add(e, "code", json_object_new_int(code));
	json_object_object_add(e, "message", json_object_new_string(message));
	json_object_object_add(r, "error", e);
	return r;
}

// Takes over the reference to result but only borrows id. json-c represents a JSON null as a null
// pointer, so such an id appears here as "id":null.
json_object *result_reply(json_object *id, json_object *result)
{
	json_object *r = json_object_new_object();
	json_object_object_add(r, "jsonrpc", json_object_new_string("2.0"));
	json_object_object_add(r, "id", json_object_get(id));
	json_object_object_add(r, "result", result);
	return r;
}

const char *type_name(int t)
{
	switch (t) {
	case TLVMSG_TYPE_ARRAY:
		return "array";
	case TLVMSG_TYPE_TABLE:
		return "object";
	case TLVMSG_TYPE_STRING:
		return "string";
	case TLVMSG_TYPE_INT32:
		return "number";
	case TLVMSG_TYPE_BOOL:
		return "boolean";
	case TLVMSG_TYPE_DOUBLE:
		return "double";
	default:
		return "unknown";
	}
}

void list_names_cb(cbus_context *, cbus_object_data *obj, void *priv)
{
	json_object_array_add(static_cast<json_object *>(priv), json_object_new_string(obj->path));
}

// Adds one entry per object, shaped as path, then method, then argument name with its type name.
// The signature nests the same way: outer attributes are methods, inner ones their arguments, each
// holding a type number.
void list_signature_cb(cbus_context *, cbus_object_data *obj, void *priv)
{
	if (!obj->signature)
		return;
	json_object *methods = json_object_new_object();
	tlv_attr *m;
	size_t rem;
	tlv_for_each_attr(m, obj->signature, rem)
	{
		json_object *args = json_object_new_object();
		tlv_attr *a;
		size_t rem2;
		tlvmsg_for_each_attr(a, m, rem2)
		{
			// An argument entry that is not an integer gets -1, which type_name() turns into
			// "unknown".
			int t = tlvmsg_type(a) == TLVMSG_TYPE_INT32 ? int(tlvmsg_get_u32(a)) : -1;
			json_object_object_add(args, tlvmsg_name(a), json_object_new_string(type_name(t)));
		}
		json_object_object_add(methods, tlvmsg_name(m), args);
	}
	json_object_object_add(static_cast<json_object *>(priv), obj->path, methods);
}

// Object ids by name from earlier lookups on the current bus connection, so
// that a call needs no synchronous lookup. Ids are random: a replaced object
// gets a new one, its old id answers 4, and a fresh lookup follows.
struct id_cache {
	// The bus generation the stored ids belong to; lookup_object() empties the map when the
	// server's number differs.
	unsigned generation = 0;
	std::unordered_map<std::string, uint32_t> ids;
} object_ids;

// Returns 0 with *id set, or a bus status. fresh skips reading the cache but still stores the new
// result, so a later lookup that is not fresh finds it.
int lookup_object(webd *w, const std::string &name, uint32_t *id, bool fresh)
{
	cbus_context *bus = webd_bus(w);
	if (!bus)
		return CBUS_STATUS_CONNECTION_FAILED;
	if (object_ids.generation != w->bus_generation) {
		object_ids.ids.clear();
		object_ids.generation = w->bus_generation;
	}
	if (!fresh) {
		auto it = object_ids.ids.find(name);
		if (it != object_ids.ids.end()) {
			*id = it->second;
			return 0;
		}
	}
	int ret = cbus_lookup_id(bus, name.c_str(), id);
	if (ret == 0) {
		// A full cache is emptied as a whole, which bounds its size without tracking age; the
		// entries come back through later lookups.
		if (object_ids.ids.size() >= 256)
			object_ids.ids.clear();
		object_ids.ids[name] = *id;
	} else {
		// A failed fresh lookup also removes the old id, so it cannot be served again.
		object_ids.ids.erase(name);
	}
	return ret;
}

// Collects the body, parses it and answers its requests one at a time. A "call" passes through two
// asynchronous bus requests, first access, then the method itself, and both share req_, buf_ and
// timer_, so no two may be pending at once. waiting_ stops run() while one is, and finish_step()
// restarts it.
class rpc_job : public handler {
      public:
	explicit rpc_job(client *c) : c_(c)
	{
		timer_.owner = this;
		timer_.t.cb = [](evloop_timeout *t) { timer_owner<rpc_job>(t)->on_timeout(); };
	}
	~rpc_job() override
	{
		// The timer and the pending bus request both point back into this object, so both must be
		// stopped before its members go away.
		evloop_timeout_cancel(&timer_.t);
		abort_call();
		tlv_buf_free(&buf_);
	}

	void on_start() override
	{
		const http_request &r = c_->req;
		if (r.method != "POST") {
			client_send_error(c_, 405, "Allow: POST\r\n");
			client_done(c_);
			return;
		}
		// The declared length is compared before any of the body is buffered.
		if (r.content_length > c_->server->cfg.cbus_max_body) {
			c_->req.keep_alive = false;
			client_send_error(c_, 413);
			client_done(c_);
			return;
		}
		// A negative length reserves nothing.
		body_.reserve(size_t(std::max(0LL, r.content_length)));
	}
	size_t on_body(std::string_view data) override
	{
		body_.append(data);
		return data.size();
	}
	void on_body_end() override
	{
		json_tokener *tok = json_tokener_new();
		json_object *doc = json_tokener_parse_ex(tok, body_.data(), int(body_.size()));
		bool ok = doc && json_tokener_get_error(tok) == json_tokener_success;
		size_t used = json_tokener_get_parse_end(tok);
		json_tokener_free(tok);
		// The parser stops after the first value, so the rest is checked here: {} x is a parse
		// error although {} alone parsed.
		for (size_t i = used; ok && i < body_.size(); ++i)
			if (!strchr(" \t\r\n", body_[i]))
				ok = false;
		// Swapping with an empty string frees the memory, which clear() would keep for the whole
		// bus wait.
		std::string().swap(body_);
		// Ownership moves before the checks, so a refused document is released as well.
		doc_.reset(doc);
		if (!ok || !(json_object_is_type(doc, json_type_object) || json_object_is_type(doc, json_type_array))) {
			json_ref err(error_reply(nullptr, -32700, "Parse error"));
			respond(err.o);
			return;
		}
		batch_ = json_object_is_type(doc, json_type_array);
		// A single request also collects its reply in an array, so both forms share one path until
		// run() picks what to send.
		replies_.reset(json_object_new_array());
		next_ = 0;
		run();
	}

      private:
	// An empty batch counts 0 and is therefore answered at once with an empty array.
	size_t count() const { return batch_ ? json_object_array_length(doc_.o) : 1; }
	json_object *element(size_t i) const { return batch_ ? json_object_array_get_idx(doc_.o, i) : doc_.o; }

	// Works through the requests until one waits for the bus.
	void run()
	{
		// start_one() either adds its reply at once or sets waiting_. Immediate replies are thus
		// handled by this loop and not by recursion, however long the batch.
		while (!waiting_ && next_ < count()) {
			json_object *req = element(next_++);
			start_one(req);
		}
		if (waiting_ || next_ < count())
			return;
		if (batch_) {
			respond(replies_.o);
		} else {
			respond(json_object_array_get_idx(replies_.o, 0));
		}
	}

	void add_reply(json_object *r) { json_object_array_add(replies_.o, r); }

	// An id member is required, so a notification is answered as an invalid request. The replies
	// for malformed requests carry no id, even if one was present.
	void start_one(json_object *req)
	{
		json_object *method = nullptr, *version = nullptr, *id = nullptr, *params = nullptr;
		if (!json_object_is_type(req, json_type_object) || !json_object_object_get_ex(req, "method", &method) ||
		    !json_object_is_type(method, json_type_string) ||
		    !json_object_object_get_ex(req, "jsonrpc", &version) ||
		    !json_object_is_type(version, json_type_string) ||
		    strcmp(json_object_get_string(version), "2.0") != 0 || !json_object_object_get_ex(req, "id", &id)) {
			add_reply(error_reply(nullptr, -32600, "Invalid request"));
			return;
		}
		json_object_object_get_ex(req, "params", &params);
		const char *m = json_object_get_string(method);
		if (!strcmp(m, "call"))
			start_call(id, params);
		else if (!strcmp(m, "list"))
			add_reply(do_list(id, params));
		else
			add_reply(error_reply(id, -32601, "Method not found"));
	}

	// Runs synchronously. Without names it returns an array of all paths, with names an object
	// keyed by path. A missing bus gives an empty result rather than an error, and a name that
	// finds nothing is simply absent.
	json_object *do_list(json_object *id, json_object *params)
	{
		cbus_context *bus = webd_bus(c_->server);
		if (params && !json_object_is_type(params, json_type_null) &&
		    !json_object_is_type(params, json_type_array))
			return error_reply(id, -32602, "Invalid parameters");
		size_t n =
			params && json_object_is_type(params, json_type_array) ? json_object_array_length(params) : 0;
		if (n == 0) {
			json_object *names = json_object_new_array();
			if (bus)
				cbus_lookup(bus, nullptr, list_names_cb, names);
			return result_reply(id, names);
		}
		for (size_t i = 0; i < n; ++i)
			if (!json_object_is_type(json_object_array_get_idx(params, i), json_type_string))
				return error_reply(id, -32602, "Invalid parameters");
		json_object *objects = json_object_new_object();
		for (size_t i = 0; bus && i < n; ++i) {
			const char *name = json_object_get_string(json_object_array_get_idx(params, i));
			// A pattern is not a name: only exact objects are described.
			if (!*name || strchr(name, '*'))
				continue;
			cbus_lookup(bus, name, list_signature_cb, objects);
		}
		return result_reply(id, objects);
	}

	void start_call(json_object *id, json_object *params)
	{
		if (!params || !json_object_is_type(params, json_type_array) || json_object_array_length(params) < 3) {
			add_reply(error_reply(nullptr, -32600, "Invalid parameters"));
			return;
		}
		json_object *sid = json_object_array_get_idx(params, 0), *obj = json_object_array_get_idx(params, 1),
			    *fn = json_object_array_get_idx(params, 2);
		// A fourth element of JSON null is a null pointer in json-c and so counts as no argument.
		json_object *arg =
			json_object_array_length(params) > 3 ? json_object_array_get_idx(params, 3) : nullptr;
		// The session field is refused inside the argument because the call step appends its own
		// copy from sid_, the session that access was checked for.
		if (!json_object_is_type(sid, json_type_string) || !json_object_is_type(obj, json_type_string) ||
		    !json_object_is_type(fn, json_type_string) ||
		    (arg && !json_object_is_type(arg, json_type_object)) ||
		    (arg && json_object_object_get_ex(arg, "cbus_rpc_session", nullptr))) {
			add_reply(error_reply(id, -32602, "Invalid parameters"));
			return;
		}
		// id_ and arg_ are borrowed from doc_, which stays alive until respond(); the strings are
		// copies.
		id_ = id;
		sid_ = json_object_get_string(sid);
		object_ = json_object_get_string(obj);
		method_ = json_object_get_string(fn);
		arg_ = arg;
		// The argument must travel on the bus: check it converts before asking.
		tlv_buf_init(&buf_, 0);
		// Only the success of the conversion matters here, since start_access() reuses the buffer
		// for its own message.
		if (arg && !tlvmsg_add_object(&buf_, arg)) {
			add_reply(error_reply(id, -32602, "Invalid parameters"));
			return;
		}
		step_ = step_access;
		retried_ = false;
		start_access(false);
	}

	// Asks the session object whether sid_ may call method_ on object_. If that object cannot be
	// found, the request is denied.
	void start_access(bool fresh)
	{
		if (lookup_object(c_->server, "session", &target_, fresh) != 0) {
			add_reply(error_reply(id_, -32002, "Access denied"));
			return;
		}
		tlv_buf_init(&buf_, 0);
		tlvmsg_add_string(&buf_, "cbus_rpc_session", sid_.c_str());
		tlvmsg_add_string(&buf_, "scope", "cbus");
		tlvmsg_add_string(&buf_, "object", object_.c_str());
		tlvmsg_add_string(&buf_, "function", method_.c_str());
		// Cleared before each question, so a reply without the field, or no reply, counts as a
		// refusal.
		granted_ = false;
		invoke(webd_bus(c_->server), target_, "access");
	}

	// The call's object was looked up from the cache and answered "not
	// found": true when a fresh lookup finds another object to ask.
	bool replaced(const std::string &name)
	{
		// Allows one retry per step. finish_step() clears the flag once access is granted, so the
		// call itself gets its own retry.
		if (retried_)
			return false;
		retried_ = true;
		// An unchanged id would only give the same answer again, so it is not retried.
		uint32_t old = target_;
		return lookup_object(c_->server, name, &target_, true) == 0 && target_ != old;
	}

	// Second step, reached only after access was granted. The buffer still holds the access
	// question and is built anew.
	void start_call()
	{
		tlv_buf_init(&buf_, 0);
		if (arg_)
			tlvmsg_add_object(&buf_, arg_);
		tlvmsg_add_string(&buf_, "cbus_rpc_session", sid_.c_str());
		step_ = step_call;
		data_.reset();
		invoke(webd_bus(c_->server), target_, method_.c_str());
	}

	void invoke(cbus_context *bus, uint32_t obj, const char *method)
	{
		req_ = cbus_request{};
		if (!bus || cbus_invoke_async(bus, obj, method, tlv_buf_root(&buf_), &req_) != 0) {
			// waiting_ is false here, so this finish_step() records the outcome without calling
			// run(); the caller further up the stack carries on with the batch.
			finish_step(CBUS_STATUS_CONNECTION_FAILED);
			return;
		}
		req_.priv = this;
		req_.data_cb = [](cbus_request *r, int, tlv_attr *msg) {
			static_cast<rpc_job *>(r->priv)->on_data(msg);
		};
		req_.complete_cb = [](cbus_request *r, int status) {
			auto *j = static_cast<rpc_job *>(r->priv);
			// Marks the request as finished so that abort_call() leaves it alone, and stops the
			// timer so that the step cannot finish a second time.
			j->in_call_ = false;
			evloop_timeout_cancel(&j->timer_.t);
			j->finish_step(status);
		};
		// Both flags and the timer are set before the request is handed over, so they already hold
		// should it complete inside that call.
		in_call_ = true;
		waiting_ = true;
		// Each step starts the timer afresh, so one "call" may take the configured time twice, and
		// longer with a retry.
		evloop_timeout_set(&timer_.t, c_->server->cfg.cbus_timeout * 1000);
		cbus_complete_request_async(bus, &req_);
	}

	void on_data(tlv_attr *msg)
	{
		if (step_ == step_access) {
			tlv_attr *tb[1];
			static const tlvmsg_policy pol[] = {{"access", TLVMSG_TYPE_BOOL}};
			if (tlvmsg_parse(pol, 1, tb, tlv_data(msg), tlv_len(msg)) == 0 && tb[0])
				granted_ = tlvmsg_get_bool(tb[0]);
			return;
		}
		// Only the first data message becomes the result; later ones are ignored.
		if (!data_.o)
			data_.reset(tlvmsg_to_json(msg, true));
	}

	// Decides what follows a bus request: repeat it with a new id, go from access to call, or add
	// the reply. Starting a request may fail at once and re-enter this method; was_waiting is
	// false in that inner run, so only the outer one resumes the batch.
	void finish_step(int status)
	{
		bool was_waiting = waiting_;
		waiting_ = false;
		if (step_ == step_access) {
			if (status == CBUS_STATUS_NOT_FOUND && replaced("session")) {
				// replaced() has just stored the new id, so the cached lookup returns it.
				start_access(false);
			} else if (status != 0 || !granted_) {
				add_reply(error_reply(id_, -32002, "Access denied"));
			} else {
				retried_ = false;
				int ret = lookup_object(c_->server, object_, &target_, false);
				if (ret != 0)
					add_call_result(ret);
				else
					start_call();
			}
		} else if (status == CBUS_STATUS_NOT_FOUND && !data_.o && replaced(object_)) {
			// Asked again only if no data arrived, with target_ already pointing to the new
			// object.
			start_call();
		} else {
			add_call_result(status);
		}
		// A follow-up request is pending and will come back here when it completes.
		if (waiting_)
			return;
		if (was_waiting)
			run();
	}

	// The result is [status] or [status, data]. A failed bus call is thus still a JSON-RPC result:
	// a timeout gives an array holding just the timeout status.
	void add_call_result(int status)
	{
		json_object *res = json_object_new_array();
		json_object_array_add(res, json_object_new_int(status));
		if (data_.o)
			json_object_array_add(res, data_.release());
		add_reply(result_reply(id_, res));
	}

	// The request is aborted first, because finish_step() may go on to reuse req_ for the next
	// one.
	void on_timeout()
	{
		abort_call();
		finish_step(CBUS_STATUS_TIMEOUT);
	}

	void abort_call()
	{
		if (in_call_ && c_->server->bus)
			cbus_abort_request(c_->server->bus, &req_);
		in_call_ = false;
	}

	// Only borrows reply. The text belongs to the reply object, so it is written before the
	// documents are released, and client_done() comes last so that no member is used after it.
	void respond(json_object *reply)
	{
		const char *text =
			json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
		size_t len = strlen(text);
		client_send_head(c_, 200, nullptr,
				 "Content-Type: application/json\r\nContent-Length: " + std::to_string(len) + "\r\n");
		if (c_->req.method != "HEAD")
			client_write(c_, std::string_view(text, len));
		doc_.reset();
		replies_.reset();
		client_done(c_);
	}

	// Tells the shared callbacks which of the two requests they are answering.
	enum step { step_access, step_call };

	client *c_;
	std::string body_;
	json_ref doc_, replies_, data_;
	bool batch_ = false;
	size_t next_ = 0;
	// waiting_ holds back run(), while in_call_ says that req_ is live and may be aborted. A
	// timeout clears in_call_ first and waiting_ in finish_step().
	bool waiting_ = false, in_call_ = false, granted_ = false, retried_ = false;
	uint32_t target_ = 0;
	step step_ = step_access;
	json_object *id_ = nullptr, *arg_ = nullptr;
	std::string sid_, object_, method_;
	tlv_buf buf_{};
	cbus_request req_{};
	owned_timeout timer_;
};

} // namespace

// The job keeps the plain pointer c, so the client must outlive the returned handler.
std::unique_ptr<handler> cbus_handler(client *c)
{
	return std::make_unique<rpc_job>(c);
}
