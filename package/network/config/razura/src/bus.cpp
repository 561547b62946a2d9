// The daemon's bus objects: network, network.interface,
// network.interface.<name>, network.device and network.wireless.

#include <algorithm>
#include <cstring>

#include <libvane/log.h>
#include <libvane/tlvmsg.h>

#include "razura.h"

namespace razura {

namespace {

// Answers method calls on the message bus and publishes interface changes there. bus_init
// registers four fixed objects, and bus_add_interface adds one per interface; status, up, down,
// renew and notify_proto run the same handlers on both kinds, which look for the interface by
// object address first and by the "interface" argument second. A handler that reports something
// fills a msg_buf, whose destructor frees the buffer on every way out, and sends it; on refusal it
// returns a status code instead. rzd holds the connection and the lists being reported. Nested
// tables and arrays have to be closed innermost first.
struct msg_buf {
	tlv_buf b{};
	msg_buf() { tlv_buf_init(&b, 0); }
	~msg_buf() { tlv_buf_free(&b); }
	msg_buf(const msg_buf &) = delete;
	msg_buf &operator=(const msg_buf &) = delete;
	tlv_attr *root() { return tlv_buf_root(&b); }
};

// Parses the message against a one-entry policy made on the spot, so it works whether or not the
// method was registered with a policy. No message, a failed parse and an absent field all come
// back as nullptr.
const char *arg_string(tlv_attr *msg, const char *name)
{
	tlvmsg_policy pol[] = {{name, TLVMSG_TYPE_STRING}};
	tlv_attr *tb[1] = {};
	if (!msg || tlvmsg_parse(pol, 1, tb, tlv_data(msg), tlv_len(msg)) < 0 || !tb[0])
		return nullptr;
	return tlvmsg_get_string(tb[0]);
}

interface *iface_of_arg(tlv_attr *msg)
{
	const char *name = arg_string(msg, "interface");
	return name ? iface_find(name) : nullptr;
}

// Matches by address, not by name. The shared network.interface object belongs to no entry in
// rzd.interfaces, so a call on it yields nullptr here and the handlers turn to the message
// argument.
interface *iface_of_object(cbus_object *obj)
{
	for (auto &i : rzd.interfaces)
		if (&i->obj == obj)
			return i.get();
	return nullptr;
}

int reply_status(cbus_context *ctx, cbus_request_data *req, interface &i, bool with_name)
{
	msg_buf b;
	iface_dump_status(i, &b.b, with_name);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

// network.interface
int iface_dump(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	msg_buf b;
	void *a = tlvmsg_open_array(&b.b, "interface");
	for (auto &i : rzd.interfaces) {
		void *t = tlvmsg_open_table(&b.b, nullptr);
		// The array elements are unnamed tables, so the name has to go inside each one;
		// iface_status passes false because its caller already named the interface.
		iface_dump_status(*i, &b.b, true);
		tlv_nest_end(&b.b, t);
	}
	tlv_nest_end(&b.b, a);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

int iface_status(cbus_context *ctx, cbus_object *obj, cbus_request_data *req, const char *, tlv_attr *msg)
{
	interface *i = iface_of_object(obj);
	if (!i) {
		// Separates a forgotten argument (invalid argument) from a name that matches no interface
		// (not found, below).
		if (!arg_string(msg, "interface"))
			return CBUS_STATUS_INVALID_ARGUMENT;
		i = iface_of_arg(msg);
	}
	if (!i)
		return CBUS_STATUS_NOT_FOUND;
	return reply_status(ctx, req, *i, false);
}

int iface_updown(cbus_context *, cbus_object *obj, cbus_request_data *, const char *method, tlv_attr *msg)
{
	interface *i = iface_of_object(obj);
	if (!i) {
		if (!arg_string(msg, "interface"))
			return CBUS_STATUS_INVALID_ARGUMENT;
		i = iface_of_arg(msg);
	}
	if (!i)
		return CBUS_STATUS_NOT_FOUND;
	// One handler serves three registered methods and tells them apart by name. Whatever is
	// neither "up" nor "renew" takes the interface down, so a new method routed here needs its own
	// branch before the else.
	if (std::strcmp(method, "up") == 0)
		iface_set_up(*i);
	else if (std::strcmp(method, "renew") == 0)
		iface_renew(*i);
	else
		iface_set_down(*i);
	return 0;
}

// Handler reports can make the daemon run programs and change addresses and
// routes: only processes running as root (the handlers and their programs)
// may send them, whatever the bus access files allow.
bool from_root(cbus_request_data *req)
{
	// A request without a user name is refused as well, and is logged as "?".
	if (req->user && std::strcmp(req->user, "root") == 0)
		return true;
	vane::log_msg(vane::severity::warning, "Refused a handler call from user '%s'", req->user ? req->user : "?");
	return false;
}

int iface_notify_proto(cbus_context *, cbus_object *obj, cbus_request_data *req, const char *, tlv_attr *msg)
{
	if (!from_root(req))
		return CBUS_STATUS_PERMISSION_DENIED;
	// Unlike status and up, a missing "interface" argument is answered with not found here, since
	// iface_of_arg returns nullptr for both cases.
	interface *i = iface_of_object(obj);
	if (!i)
		i = iface_of_arg(msg);
	if (!i)
		return CBUS_STATUS_NOT_FOUND;
	return proto_notify(*i, msg);
}

// Names just the argument that selects the interface. notify_proto passes its whole message on to
// proto_notify, so the other fields of a report do not appear here.
const tlvmsg_policy iface_policy[] = {{"interface", TLVMSG_TYPE_STRING}};

const cbus_method iface_methods[] = {
	CBUS_METHOD_NOARG("dump", iface_dump),
	CBUS_METHOD("status", iface_status, iface_policy),
	CBUS_METHOD("up", iface_updown, iface_policy),
	CBUS_METHOD("down", iface_updown, iface_policy),
	CBUS_METHOD("renew", iface_updown, iface_policy),
	CBUS_METHOD("notify_proto", iface_notify_proto, iface_policy),
};
cbus_object_type iface_type = CBUS_OBJECT_TYPE("network.interface", iface_methods);
// The initialisers are positional and follow the field order of cbus_object. std::size keeps the
// method count in step with the table when a method is added.
cbus_object iface_obj = {
	"network.interface", 0, &iface_type, nullptr, false, iface_methods, static_cast<int>(std::size(iface_methods))};

// network.interface.<name>
const cbus_method one_iface_methods[] = {
	CBUS_METHOD_NOARG("status", iface_status),
	CBUS_METHOD_NOARG("up", iface_updown),
	CBUS_METHOD_NOARG("down", iface_updown),
	CBUS_METHOD_NOARG("renew", iface_updown),
	CBUS_METHOD_NOARG("notify_proto", iface_notify_proto),
};
// Shared by all per-interface objects, so the type name stays "network.interface" whatever the
// object itself is called.
cbus_object_type one_iface_type = CBUS_OBJECT_TYPE("network.interface", one_iface_methods);

// network
int net_handlers(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	msg_buf b;
	auto add = [&](const char *name, bool no_device) {
		void *t = tlvmsg_open_table(&b.b, name);
		tlvmsg_add_bool(&b.b, "no_device", no_device);
		tlv_nest_end(&b.b, t);
	};
	// Static addressing is read by config_interface itself, so it is listed by hand ahead of the
	// entries in rzd.handlers.
	add("static", false);
	for (auto &h : rzd.handlers)
		add(h.name.c_str(), h.no_device);
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

int net_reload(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *)
{
	// Passing false rules out the fallback to saved or default files. On failure the handler
	// returns before iface_apply_config, so the running configuration stays in place.
	auto cfg = load_network(false);
	if (!cfg)
		return CBUS_STATUS_INVALID_ARGUMENT;
	iface_apply_config(std::move(*cfg));
	return 0;
}

int net_add_dynamic(cbus_context *, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	if (!from_root(req))
		return CBUS_STATUS_PERMISSION_DENIED;
	// The message fields are turned into the same option map that config sections produce, so
	// config_interface can treat both alike. Integers become decimal text: a metric of 10 is
	// stored as "10".
	std::string name;
	std::map<std::string, option_value> opts;
	tlv_attr *cur;
	std::size_t rem;
	tlv_for_each_attr(cur, msg, rem)
	{
		if (!tlvmsg_check_attr(cur, true))
			return CBUS_STATUS_INVALID_ARGUMENT;
		std::string key = tlvmsg_name(cur);
		option_value v;
		switch (tlvmsg_type(cur)) {
		case TLVMSG_TYPE_STRING:
			v.values.emplace_back(tlvmsg_get_string(cur));
			break;
		case TLVMSG_TYPE_INT8:
		case TLVMSG_TYPE_INT16:
		case TLVMSG_TYPE_INT32:
		case TLVMSG_TYPE_INT64:
			v.values.push_back(std::to_string(tlvmsg_cast_s64(cur)));
			break;
		case TLVMSG_TYPE_ARRAY: {
			v.is_list = true;
			tlv_attr *e;
			std::size_t r2;
			tlvmsg_for_each_attr(e, cur, r2)
			{
				// This range test relies on the integer types being numbered from INT64 up to
				// INT8. Elements that are neither strings nor integers are dropped from the list.
				if (tlvmsg_type(e) == TLVMSG_TYPE_STRING)
					v.values.emplace_back(tlvmsg_get_string(e));
				else if (tlvmsg_type(e) >= TLVMSG_TYPE_INT64 && tlvmsg_type(e) <= TLVMSG_TYPE_INT8)
					v.values.push_back(std::to_string(tlvmsg_cast_s64(e)));
			}
			// Inside the switch, continue applies to the attribute loop, so a list left without
			// usable elements is not stored at all.
			if (v.values.empty())
				continue;
			break;
		}
		default:
			continue;
		}
		// The name is kept apart from the options because config_interface takes it separately. If
		// a key occurs twice, the later value replaces the earlier one.
		if (key == "name")
			name = v.str();
		else
			opts[key] = std::move(v);
	}
	// A proto must be given explicitly; without this test config_interface would fall back to
	// "none".
	if (name.empty() || !opts.count("proto"))
		return CBUS_STATUS_INVALID_ARGUMENT;
	if (iface_find(name)) {
		vane::log_msg(vane::severity::err, "Interface '%s' exists already", name.c_str());
		return CBUS_STATUS_INVALID_ARGUMENT;
	}
	// Checks are stricter than for the configuration files: config_load keeps an interface
	// together with its errors, while here a single error refuses it.
	iface_config c = config_interface(name, std::move(opts));
	if (!c.errors.empty())
		return CBUS_STATUS_INVALID_ARGUMENT;
	return iface_add_dynamic(std::move(c)) ? 0 : CBUS_STATUS_UNKNOWN_ERROR;
}

const tlvmsg_policy dynamic_policy[] = {{"name", TLVMSG_TYPE_STRING}, {"proto", TLVMSG_TYPE_STRING}};
const cbus_method net_methods[] = {
	CBUS_METHOD_NOARG("get_proto_handlers", net_handlers),
	CBUS_METHOD_NOARG("reload", net_reload),
	CBUS_METHOD("add_dynamic", net_add_dynamic, dynamic_policy),
};
cbus_object_type net_type = CBUS_OBJECT_TYPE("network", net_methods);
cbus_object net_obj = {"network", 0, &net_type, nullptr, false, net_methods, static_cast<int>(std::size(net_methods))};

// network.device
void put_device(tlv_buf *b, const std::string &dev)
{
	auto li = system::link_get(dev);
	tlvmsg_add_string(b, "type", li.type.c_str());
	tlvmsg_add_bool(b, "up", li.up);
	tlvmsg_add_bool(b, "carrier", li.carrier);
	tlvmsg_add_u32(b, "mtu", static_cast<std::uint32_t>(li.mtu));
	tlvmsg_add_string(b, "macaddr", li.macaddr.c_str());
	if (li.type == "bridge") {
		void *a = tlvmsg_open_array(b, "bridge-members");
		for (auto &m : li.bridge_members)
			tlvmsg_add_string(b, nullptr, m.c_str());
		tlv_nest_end(b, a);
	}
	void *s = tlvmsg_open_table(b, "statistics");
	tlvmsg_add_u64(b, "rx_bytes", li.rx_bytes);
	tlvmsg_add_u64(b, "tx_bytes", li.tx_bytes);
	tlvmsg_add_u64(b, "rx_packets", li.rx_packets);
	tlvmsg_add_u64(b, "tx_packets", li.tx_packets);
	tlv_nest_end(b, s);
}

// A switch named by `switch_vlan` sections: no device here, its VLANs as
// configured. False when no section names it.
bool put_switch(tlv_buf *b, const std::string &name)
{
	bool any = false;
	void *a = nullptr;
	for (auto &v : rzd.switch_vlans) {
		if (v.device != name)
			continue;
		// The header fields and the array are opened at the first match, so a name without
		// sections leaves the buffer untouched and dev_status can still answer not found.
		if (!any) {
			tlvmsg_add_string(b, "type", "switch");
			tlvmsg_add_bool(b, "up", false);
			tlvmsg_add_bool(b, "present", false);
			a = tlvmsg_open_array(b, "vlans");
			any = true;
		}
		void *t = tlvmsg_open_table(b, nullptr);
		tlvmsg_add_string(b, "section", v.section.c_str());
		if (!v.vlan.empty())
			tlvmsg_add_string(b, "vlan", v.vlan.c_str());
		if (!v.vid.empty())
			tlvmsg_add_string(b, "vid", v.vid.c_str());
		tlvmsg_add_string(b, "ports", v.ports.c_str());
		tlv_nest_end(b, t);
	}
	if (any)
		tlv_nest_end(b, a);
	return any;
}

int dev_status(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *msg)
{
	msg_buf b;
	// With a name, the reply is that one device's fields at the top level. Without one, it holds a
	// table per device, keyed by device name. An existing link takes precedence over a switch of
	// the same name.
	if (const char *name = arg_string(msg, "name")) {
		if (!system::link_get(name).exists) {
			if (!put_switch(&b.b, name))
				return CBUS_STATUS_NOT_FOUND;
		} else {
			put_device(&b.b, name);
		}
	} else {
		// Several sections usually name the same switch, one per VLAN, so the names are made
		// unique first; put_switch then collects all sections of each.
		std::vector<std::string> switches;
		for (auto &v : rzd.switch_vlans)
			if (!v.device.empty() && std::find(switches.begin(), switches.end(), v.device) == switches.end())
				switches.push_back(v.device);
		for (auto &sw : switches) {
			if (system::link_get(sw).exists)
				continue;
			void *t = tlvmsg_open_table(&b.b, sw.c_str());
			put_switch(&b.b, sw);
			tlv_nest_end(&b.b, t);
		}
		// Every device the interfaces use.
		std::vector<std::string> seen;
		for (auto &i : rzd.interfaces) {
			std::vector<std::string> devs;
			if (i->config.bridge)
				devs.push_back(i->config.bridge_name);
			// Names starting with '@' refer to another interface rather than to a device, so there
			// is no link to query for them.
			for (auto &d : i->config.ifnames)
				if (d[0] != '@')
					devs.push_back(d);
			for (auto &d : devs) {
				// Two interfaces may share a device, which must appear once in the reply. Devices
				// that do not exist at the moment are left out.
				if (std::find(seen.begin(), seen.end(), d) != seen.end() || !system::link_get(d).exists)
					continue;
				seen.push_back(d);
				void *t = tlvmsg_open_table(&b.b, d.c_str());
				put_device(&b.b, d);
				tlv_nest_end(&b.b, t);
			}
		}
	}
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

const tlvmsg_policy dev_policy[] = {{"name", TLVMSG_TYPE_STRING}};
const cbus_method dev_methods[] = {CBUS_METHOD("status", dev_status, dev_policy)};
cbus_object_type dev_type = CBUS_OBJECT_TYPE("network.device", dev_methods);
cbus_object dev_obj = {
	"network.device", 0, &dev_type, nullptr, false, dev_methods, static_cast<int>(std::size(dev_methods))};

// network.wireless: the configured radios. Radios are brought up by the
// wireless tools, not here, so every one reports down.
int wl_status(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	msg_buf b;
	for (auto &r : rzd.radios) {
		void *t = tlvmsg_open_table(&b.b, r.name.c_str());
		tlvmsg_add_bool(&b.b, "up", false);
		tlvmsg_add_bool(&b.b, "pending", false);
		void *c = tlvmsg_open_table(&b.b, "config");
		for (auto &[k, v] : r.options)
			tlvmsg_add_string(&b.b, k.c_str(), v.c_str());
		tlv_nest_end(&b.b, c);
		void *a = tlvmsg_open_array(&b.b, "interfaces");
		for (auto &wi : r.interfaces) {
			void *e = tlvmsg_open_table(&b.b, nullptr);
			tlvmsg_add_string(&b.b, "section", wi.section.c_str());
			void *ec = tlvmsg_open_table(&b.b, "config");
			for (auto &[k, v] : wi.options)
				tlvmsg_add_string(&b.b, k.c_str(), v.c_str());
			tlv_nest_end(&b.b, ec);
			tlv_nest_end(&b.b, e);
		}
		tlv_nest_end(&b.b, a);
		tlv_nest_end(&b.b, t);
	}
	cbus_send_reply(ctx, req, b.root());
	return 0;
}

const cbus_method wl_methods[] = {CBUS_METHOD_NOARG("status", wl_status)};
cbus_object_type wl_type = CBUS_OBJECT_TYPE("network.wireless", wl_methods);
cbus_object wl_obj = {
	"network.wireless", 0, &wl_type, nullptr, false, wl_methods, static_cast<int>(std::size(wl_methods))};

// Registers one object and logs a failure under the object's name, so callers need not report it
// again.
bool add(cbus_object &o)
{
	int r = cbus_add_object(rzd.bus, &o);
	if (r) {
		vane::log_msg(vane::severity::err, "Cannot publish %s: %s", o.name, cbus_strerror(r));
		return false;
	}
	return true;
}

} // namespace

bool bus_init()
{
	for (cbus_object *o : {&net_obj, &iface_obj, &dev_obj, &wl_obj}) {
		o->id = 0;
		o->has_subscribers = false;
	}
	// The chain stops at the first object that cannot be published, and bus_init returns false.
	return add(net_obj) && add(iface_obj) && add(dev_obj) && add(wl_obj);
}

void bus_add_interface(interface &i)
{
	// Resets the whole object, including its id, which bus_remove_interface tests later. This
	// would lose the id of an object still registered, so remove it first.
	i.obj = {};
	// The object points into obj_name's own storage, so that string must not change or move while
	// the object is published.
	i.obj.name = i.obj_name.c_str();
	i.obj.type = &one_iface_type;
	i.obj.methods = one_iface_methods;
	i.obj.n_methods = static_cast<int>(std::size(one_iface_methods));
	if (rzd.bus)
		add(i.obj);
}

void bus_remove_interface(interface &i)
{
	// An id of 0 is what bus_add_interface starts from, so an object that was never published is
	// skipped.
	if (rzd.bus && i.obj.id)
		cbus_remove_object(rzd.bus, &i.obj);
}

// Notifications go out through the shared network.interface object, not the interface's own one,
// so the message has to carry the name.
void bus_notify(interface &i, const char *type)
{
	if (!rzd.bus)
		return;
	msg_buf b;
	tlvmsg_add_string(&b.b, "interface", i.name.c_str());
	cbus_notify(rzd.bus, &iface_obj, type, b.root(), -1);
}

void bus_event(const char *type, interface &i)
{
	if (!rzd.bus)
		return;
	msg_buf b;
	tlvmsg_add_string(&b.b, "interface", i.name.c_str());
	// Skips the prefix by length without checking it, so type must begin with "interface.";
	// "interface.update" gives the action "update".
	tlvmsg_add_string(&b.b, "action", type + std::strlen("interface."));
	cbus_send_event(rzd.bus, type, b.root());
}

} // namespace razura
