// cbus: client library of the system message bus.
//
// A connection (cbus_context) carries calls to objects published by other
// processes, publishes this process's objects, subscribes to notifications
// and listens for events. Everything runs on the process's single event
// loop; the synchronous calls (cbus_invoke, cbus_lookup, ...) wait on the
// socket itself and queue incoming calls until the outermost wait ends, so
// they also work in programs without a running loop.
//
// Every call returns 0 or a bus status code (enum cbus_msg_status) unless
// said otherwise; a lost connection makes every call answer 10. Records
// handed to the library (objects, requests, subscribers, event handlers)
// stay owned by the caller and must outlive their registration. Callbacks
// must not cbus_free the connection they were called on.
//
// The wire protocol is described in PROTOCOL.md beside this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <libvane/evloop.h>
#include <libvane/list.h>
#include <libvane/tlv.h>
#include <libvane/tlvmsg.h>

#define CBUS_DEFAULT_SOCKET      "/var/run/cbus/cbus.sock"
// Largest message on the wire (header included); bigger ones drop the peer.
#define CBUS_MAX_MSGLEN          (1024 * 1024)
// Object id of the daemon's event object (see PROTOCOL.md).
#define CBUS_SYSTEM_OBJECT_EVENT 1
// Ids below this are reserved for the daemon's own objects.
#define CBUS_RESERVED_IDS        1024

enum cbus_msg_status {
	CBUS_STATUS_OK = 0,
	CBUS_STATUS_INVALID_COMMAND = 1,
	CBUS_STATUS_INVALID_ARGUMENT = 2,
	CBUS_STATUS_METHOD_NOT_FOUND = 3,
	CBUS_STATUS_NOT_FOUND = 4,
	CBUS_STATUS_NO_DATA = 5,
	CBUS_STATUS_PERMISSION_DENIED = 6,
	CBUS_STATUS_TIMEOUT = 7,
	CBUS_STATUS_NOT_SUPPORTED = 8,
	CBUS_STATUS_UNKNOWN_ERROR = 9,
	CBUS_STATUS_CONNECTION_FAILED = 10,
	CBUS_STATUS_LAST = CBUS_STATUS_CONNECTION_FAILED,
};

enum cbus_msg_type {
	CBUS_MSG_HELLO = 0,
	CBUS_MSG_STATUS = 1,
	CBUS_MSG_DATA = 2,
	CBUS_MSG_PING = 3,
	CBUS_MSG_LOOKUP = 4,
	CBUS_MSG_INVOKE = 5,
	CBUS_MSG_ADD_OBJECT = 6,
	CBUS_MSG_REMOVE_OBJECT = 7,
	CBUS_MSG_SUBSCRIBE = 8,
	CBUS_MSG_UNSUBSCRIBE = 9,
	CBUS_MSG_NOTIFY = 10,
	CBUS_MSG_MONITOR = 11,
	CBUS_MSG_LAST = CBUS_MSG_MONITOR,
};

enum cbus_msg_attr {
	CBUS_ATTR_UNSPEC = 0,
	CBUS_ATTR_STATUS = 1,
	CBUS_ATTR_OBJPATH = 2,
	CBUS_ATTR_OBJID = 3,
	CBUS_ATTR_METHOD = 4,
	CBUS_ATTR_OBJTYPE = 5,
	CBUS_ATTR_SIGNATURE = 6,
	CBUS_ATTR_DATA = 7,
	CBUS_ATTR_TARGET = 8,
	CBUS_ATTR_ACTIVE = 9,
	CBUS_ATTR_NO_REPLY = 10,
	CBUS_ATTR_SUBSCRIBERS = 11,
	CBUS_ATTR_USER = 12,
	CBUS_ATTR_GROUP = 13,
	CBUS_ATTR_MAX,
};

// The fixed 8-byte message header (big-endian on the wire).
struct cbus_msghdr {
	uint8_t version;
	uint8_t type;
	uint16_t seq;
	uint32_t peer;
};

struct cbus_context;
struct cbus_object;
struct cbus_request;
struct cbus_request_data;
struct cbus_subscriber;
struct cbus_event_handler;

// A method handler: returns the status to answer, or anything after
// cbus_defer_request (the value is then ignored). msg is the argument table
// (a tlv_attr whose payload is tlvmsg fields); it is only valid during the call.
typedef int (*cbus_handler_t)(cbus_context *ctx, cbus_object *obj, cbus_request_data *req, const char *method,
			      tlv_attr *msg);
typedef void (*cbus_state_handler_t)(cbus_context *ctx, cbus_object *obj);
typedef void (*cbus_remove_handler_t)(cbus_context *ctx, cbus_subscriber *s, uint32_t id);
typedef void (*cbus_event_handler_t)(cbus_context *ctx, cbus_event_handler *ev, const char *type, tlv_attr *msg);
typedef void (*cbus_data_handler_t)(cbus_request *req, int type, tlv_attr *msg);
typedef void (*cbus_fd_handler_t)(cbus_request *req, int fd);
typedef void (*cbus_complete_handler_t)(cbus_request *req, int ret);
typedef void (*cbus_connect_handler_t)(cbus_context *ctx);

// One method of an object: its name, handler and argument policy. A call
// whose arguments carry a policy's name with another type is answered 2
// before the handler runs; absent arguments are the handler's business.
struct cbus_method {
	const char *name;
	cbus_handler_t handler;
	const tlvmsg_policy *policy;
	int n_policy;
};

// The methods of a kind of object; sent to the daemon as the object's signature.
struct cbus_object_type {
	const char *name;
	uint32_t id;
	const cbus_method *methods;
	int n_methods;
};

#define CBUS_METHOD(_name, _handler, _policy)                                  \
	{                                                                      \
		_name, _handler, _policy, static_cast<int>(std::size(_policy)) \
	}
#define CBUS_METHOD_NOARG(_name, _handler)  \
	{                                   \
		_name, _handler, nullptr, 0 \
	}
#define CBUS_OBJECT_TYPE(_name, _methods)                                 \
	{                                                                 \
		_name, 0, _methods, static_cast<int>(std::size(_methods)) \
	}

// A published object. Fill name (or leave it null for an anonymous object),
// type and methods (left null: type->methods); id is set by cbus_add_object.
// has_subscribers follows the daemon's reports; subscribe_cb (optional) runs
// whenever it changes.
struct cbus_object {
	const char *name;
	uint32_t id;
	cbus_object_type *type;
	cbus_state_handler_t subscribe_cb;
	bool has_subscribers;
	const cbus_method *methods;
	int n_methods;
};

// What a lookup reports about one object. Valid only during the callback.
struct cbus_object_data {
	uint32_t id;
	uint32_t type_id;
	const char *path;
	tlv_attr *signature; // table: method -> table: argument -> int32 type; may be null
	uint32_t subscribers;
};
typedef void (*cbus_lookup_handler_t)(cbus_context *ctx, cbus_object_data *obj, void *priv);

// An incoming call as a handler sees it. Copy it with cbus_defer_request to
// answer after the handler has returned.
struct cbus_request_data {
	uint32_t object;
	uint32_t peer;
	uint16_t seq;
	bool deferred;
	bool no_reply;
	// The descriptor sent with the call, or -1. The library closes it after the
	// handler unless the handler takes it (sets fd to -1).
	int fd;
	// A descriptor to send back with the final status (cbus_request_set_fd).
	int reply_fd;
	// The caller's user and primary group names as the daemon saw them; valid
	// only during the handler (null when unknown).
	const char *user;
	const char *group;
};

// An outgoing request. Zeroed and set up by cbus_invoke_async* and the
// other request-starting calls; the caller then sets the callbacks and priv.
struct cbus_request {
	list_head list;
	// Every answer message as a whole (its attribute root), before data_cb.
	cbus_data_handler_t raw_data_cb;
	// The DATA table of every answer message.
	cbus_data_handler_t data_cb;
	// A descriptor sent back with the final status; the callback owns it.
	cbus_fd_handler_t fd_cb;
	// The final status; runs once, unless the request was aborted.
	cbus_complete_handler_t complete_cb;
	cbus_context *ctx;
	void *priv;
	int status_code;
	uint32_t peer; // object id for calls; 0 for requests to the daemon
	uint16_t seq;
	uint8_t type;    // message type of the request
	bool status_msg; // the final status has arrived
};

// Subscribes to other objects' notifications. cb receives every
// notification as (ctx, &s->obj, request, notification type, message);
// remove_cb (optional) runs when a subscribed object goes away.
struct cbus_subscriber {
	cbus_object obj;
	cbus_handler_t cb;
	cbus_remove_handler_t remove_cb;
};

// Listens for events; cb receives (ctx, handler, event type, message).
// While cb runs, user and group name the event's sender as the daemon saw
// it (null for the daemon's own "cbus." events).
struct cbus_event_handler {
	cbus_object obj;
	cbus_event_handler_t cb;
	const char *user;
	const char *group;
};

struct cbus_context_state;

struct cbus_context {
	evloop_fd sock;
	uint32_t local_id;
	uint16_t request_seq;
	// Runs once when the connection to the daemon is lost (every pending
	// request has then completed with status 10). Optional.
	cbus_connect_handler_t connection_lost;
	// With cbus_auto_reconnect: runs when the connection is back and this
	// context's objects, subscribers, event handlers and subscriptions are
	// registered again. Optional.
	cbus_connect_handler_t reconnected;
	cbus_context_state *state; // the library's, released by cbus_free
};

// Connects to the daemon at path (null: CBUS_DEFAULT_SOCKET) and waits for
// its greeting. Null (errno set) when the bus cannot be reached.
cbus_context *cbus_connect(const char *path);
// Closes the connection; pending requests are dropped without callbacks,
// the daemon removes this connection's objects. Null is allowed.
void cbus_free(cbus_context *ctx);

// Keeps the context working across restarts of the daemon. Once the
// connection is lost (and connection_lost has run), the library connects to
// the same socket again, trying every retry_ms, then publishes this
// context's objects again, creates its subscribers and event handlers with
// their patterns, subscribes again to the objects it had subscribed to (by
// their paths; a subscription whose object is not back runs the
// subscriber's remove_cb) and calls reconnected. Every id the daemon gave
// (this context's and other peers' objects) is new afterwards: look other
// peers' objects up again. While the connection is down, cbus_add_object,
// cbus_register_subscriber and cbus_register_event_handler only record the
// registration and return 0; every other call answers 10. The context must
// be on the event loop (cbus_add_evloop).
void cbus_auto_reconnect(cbus_context *ctx, int retry_ms);

// Watches the connection on the event loop.
static inline void cbus_add_evloop(cbus_context *ctx)
{
	evloop_fd_add(&ctx->sock, EVLOOP_BLOCKING | EVLOOP_READ);
}

// The fixed text of a status code ("Unknown error" for codes out of range).
const char *cbus_strerror(int error);

// Publishes obj (name may be null for an anonymous object); sets obj->id.
// 2 when the name is taken, 6 when the access files do not let this user
// publish it.
int cbus_add_object(cbus_context *ctx, cbus_object *obj);
// Withdraws an object of this connection (2 for one that is not).
int cbus_remove_object(cbus_context *ctx, cbus_object *obj);

// Lists objects whose path matches path (exact, a prefix ending in '*', or
// null for all), calling cb once per object, in path order.
int cbus_lookup(cbus_context *ctx, const char *path, cbus_lookup_handler_t cb, void *priv);
// 0 and *id when the object exists; 4 otherwise.
int cbus_lookup_id(cbus_context *ctx, const char *path, uint32_t *id);

// Calls method on object id with msg (an argument table, null for none) and
// waits at most timeout_ms (<= 0: no limit). data_cb sees every reply's
// table. Returns the call's status; 7 on time-out.
int cbus_invoke(cbus_context *ctx, uint32_t obj, const char *method, tlv_attr *msg, cbus_data_handler_t data_cb,
		void *priv, int timeout_ms);

// Starts a call and returns at once; then hand req to the loop with
// cbus_complete_request_async or wait with cbus_complete_request. With
// fd >= 0 the descriptor travels with the call (it is closed here once sent).
int cbus_invoke_async(cbus_context *ctx, uint32_t obj, const char *method, tlv_attr *msg, cbus_request *req);
int cbus_invoke_async_fd(cbus_context *ctx, uint32_t obj, const char *method, tlv_attr *msg, cbus_request *req, int fd);
// Lets the event loop complete req: its callbacks run as answers arrive
// (the connection must be on the loop, see cbus_add_evloop).
void cbus_complete_request_async(cbus_context *ctx, cbus_request *req);
// Waits for req's final status at most timeout_ms (<= 0: no limit); on
// time-out the request is aborted and 7 returned.
int cbus_complete_request(cbus_context *ctx, cbus_request *req, int timeout_ms);
// Forgets a request still in flight: no callback runs for it any more and
// its answers are discarded. Harmless on a finished or a zeroed, never
// started request.
void cbus_abort_request(cbus_context *ctx, cbus_request *req);

// Sends one reply message for an incoming call (before its final status).
int cbus_send_reply(cbus_context *ctx, cbus_request_data *req, tlv_attr *msg);
// Sends a descriptor with the final status of req (deferred or not). The
// descriptor is closed here once sent.
void cbus_request_set_fd(cbus_context *ctx, cbus_request_data *req, int fd);
// Takes over an incoming call so that the handler can return first.
void cbus_defer_request(cbus_context *ctx, cbus_request_data *req, cbus_request_data *new_req);
// Ends a deferred call with status ret.
void cbus_complete_deferred_request(cbus_context *ctx, cbus_request_data *req, int ret);

// Creates the subscriber's own (anonymous) object.
int cbus_register_subscriber(cbus_context *ctx, cbus_subscriber *s);
int cbus_unregister_subscriber(cbus_context *ctx, cbus_subscriber *s);
int cbus_subscribe(cbus_context *ctx, cbus_subscriber *s, uint32_t id);
int cbus_unsubscribe(cbus_context *ctx, cbus_subscriber *s, uint32_t id);

// Sends notification type with msg to the subscribers of obj. With
// timeout_ms < 0 the notification is only queued; otherwise waits up to
// timeout_ms (0: no limit) for the daemon to confirm delivery.
int cbus_notify(cbus_context *ctx, cbus_object *obj, const char *type, tlv_attr *msg, int timeout_ms);

// Listens for events whose type matches pattern (exact, or a prefix ending
// in '*'); may be called again on the same handler for more patterns.
int cbus_register_event_handler(cbus_context *ctx, cbus_event_handler *ev, const char *pattern);
int cbus_unregister_event_handler(cbus_context *ctx, cbus_event_handler *ev);
// Broadcasts event id with data (a table, null for none); returns once the
// daemon has taken it. Types beginning with "cbus." are the daemon's (6).
int cbus_send_event(cbus_context *ctx, const char *id, tlv_attr *data);
