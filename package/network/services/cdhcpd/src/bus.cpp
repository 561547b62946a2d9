// The bus side: the `dhcp` object and what the daemon follows of the
// network interface daemon (`network.interface` dump and notifications).
#include "cdhcpd.h"
#include <libvane/log.h>
#include <cerrno>

#include <cstdlib>
#include <cstring>

#include <cbus/cbus.h>
#include <libvane/tlvmsg.h>

namespace {

cbus_context *cbus;
// Scratch buffer shared by the dump request and both lease replies. Each use starts with
// tlv_buf_init, so nothing in it outlives the next use.
tlv_buf b{};
tlv_attr *dump; // the last `interface` array (heap copy)
cbus_request req_dump{};
// True from a successful invoke until dump_done or an abort; it tells update_razura whether
// req_dump is still taken.
bool dump_in_flight;
uint32_t objid; // network.interface

enum { DUMP_ATTR_INTERFACE, DUMP_ATTR_MAX };
const tlvmsg_policy dump_attrs[DUMP_ATTR_MAX] = {{"interface", TLVMSG_TYPE_ARRAY}};

enum {
	IFACE_ATTR_INTERFACE,
	IFACE_ATTR_IFNAME,
	IFACE_ATTR_UP,
	IFACE_ATTR_DATA,
	IFACE_ATTR_PREFIX,
	IFACE_ATTR_ADDRESS,
	IFACE_ATTR_MAX
};
// The rows follow the order of the enum above, because the parsed table is indexed by it. Note
// that IFACE_ATTR_IFNAME is read from the key "l3_device".
const tlvmsg_policy iface_attrs[IFACE_ATTR_MAX] = {
	{"interface", TLVMSG_TYPE_STRING}, {"l3_device", TLVMSG_TYPE_STRING},  {"up", TLVMSG_TYPE_BOOL},
	{"data", TLVMSG_TYPE_TABLE},       {"ipv6-prefix", TLVMSG_TYPE_ARRAY}, {"ipv6-address", TLVMSG_TYPE_ARRAY},
};

// Calls f(tb) for every well-formed table of the kept dump; f returns false to stop.
template <class F>
void for_each_dump_entry(F f)
{
	// Stays null until the first dump has arrived; the lookups then find nothing.
	if (!dump)
		return;
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_attr(cur, dump, rem)
	{
		if (tlvmsg_type(cur) != TLVMSG_TYPE_TABLE || !tlvmsg_check_attr(cur, false))
			continue;
		tlv_attr *tb[IFACE_ATTR_MAX];
		tlvmsg_parse(iface_attrs, IFACE_ATTR_MAX, tb, tlvmsg_data(cur), tlvmsg_data_len(cur));
		if (!f(tb))
			break;
	}
}

// Swaps in the new interface array and reloads the configuration, which reads it back through
// cbus_get_ifname, cbus_has_prefix and cbus_apply_network. A reply without the array keeps the old
// dump and starts no reload.
void handle_dump(cbus_request *, int, tlv_attr *msg)
{
	tlv_attr *tb[DUMP_ATTR_MAX];
	tlvmsg_parse(dump_attrs, DUMP_ATTR_MAX, tb, tlv_data(msg), tlv_len(msg));
	if (!tb[DUMP_ATTR_INTERFACE])
		return;
	std::free(dump);
	dump = tlv_memdup(tb[DUMP_ATTR_INTERFACE]);
	cdhcpd_reload();
}

void dump_done(cbus_request *, int)
{
	dump_in_flight = false;
}

void update_razura(bool subscribe);

// A change on the network side asks for a fresh dump; the reload follows in handle_dump when the
// answer comes.
int handle_update(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	const tlvmsg_policy pol[] = {{"interface", TLVMSG_TYPE_STRING}};
	tlv_attr *tb[1];
	tlvmsg_parse(pol, 1, tb, tlv_data(msg), tlv_len(msg));
	if (tb[0]) {
		auto it = interfaces.find(tlvmsg_get_string(tb[0]));
		// A known interface with no mode in use needs no new dump. An unknown name still does,
		// since cbus_apply_network can create an interface from the network daemon's data.
		if (it != interfaces.end() && it->second->ignore)
			return 0;
	}
	update_razura(false);
	return 0;
}

cbus_subscriber razura{};

// Starts a new dump, with subscribe also following the object objid now names. Subscribing is for
// a new id only: at start, after a reconnect, or when the object is added again.
void update_razura(bool subscribe)
{
	if (subscribe)
		cbus_subscribe(cbus, &razura, objid);
	// There is a single req_dump record, so a running request has to be aborted before the record
	// is used again. The newer dump replaces its answer anyway.
	if (dump_in_flight) {
		cbus_abort_request(cbus, &req_dump);
		dump_in_flight = false;
	}
	tlv_buf_init(&b, 0);
	if (cbus_invoke_async(cbus, objid, "dump", tlv_buf_root(&b), &req_dump) == 0) {
		// Filled in only after the invoke succeeded. If it fails, dump_in_flight stays false and
		// the kept dump remains in force.
		req_dump.data_cb = handle_dump;
		req_dump.complete_cb = dump_done;
		dump_in_flight = true;
		cbus_complete_request_async(cbus, &req_dump);
	}
}

void handle_event(cbus_context *, cbus_event_handler *, const char *, tlv_attr *msg)
{
	const tlvmsg_policy pol[] = {{"id", TLVMSG_TYPE_INT32}, {"path", TLVMSG_TYPE_STRING}};
	tlv_attr *tb[2];
	tlvmsg_parse(pol, 2, tb, tlv_data(msg), tlv_len(msg));
	// Other objects appear on the bus as well; only the network daemon's one changes objid.
	if (!tb[0] || !tb[1] || std::strcmp(tlvmsg_get_string(tb[1]), "network.interface"))
		return;
	objid = tlvmsg_get_u32(tb[0]);
	update_razura(true);
}

cbus_event_handler event_handler{};

// --- the `dhcp` object ---

int handle_dhcpv4_leases(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	tlv_buf_init(&b, 0);
	void *dev = tlvmsg_open_table(&b, "device");
	for (auto &[name, iface] : interfaces) {
		if (iface->dhcpv4 != MODE_SERVER)
			continue;
		// Each serving device is listed with an empty lease array.
		void *i = tlvmsg_open_table(&b, iface->ifname.c_str());
		void *l = tlvmsg_open_array(&b, "leases");
		tlv_nest_end(&b, l);
		tlv_nest_end(&b, i);
	}
	tlv_nest_end(&b, dev);
	int ret = cbus_send_reply(ctx, req, tlv_buf_root(&b));
	if (ret)
		vane::log_msg(vane::severity::err, "Failed to send the ipv4leases reply: %s", cbus_strerror(ret));
	return ret ? CBUS_STATUS_UNKNOWN_ERROR : 0;
}

// The `ipv6leases` reply. Thousands of bindings do not fit in one bus
// message, so it goes out in parts of at most lease_part_max bytes, each a
// complete {"device": {<device>: {"leases": [...]}}} table; a reader joins
// the lease arrays of a device over the parts. A part that cannot be sent
// fails the call, so no reader takes a partial answer for the whole.
constexpr unsigned lease_part_max = 512 * 1024;

// Builds the reply as nested tables: begin opens the outer one, open_iface and close_iface bracket
// a device, and send closes the outer one. The three pointers belong to the part being built and
// are replaced by begin and open_iface.
struct lease_reply {
	cbus_context *ctx = nullptr;
	cbus_request_data *req = nullptr;
	void *dev = nullptr, *ifc = nullptr, *arr = nullptr;
	std::string ifname;
	// Keeps the first failure. Later parts are still built, so the nesting stays balanced, but
	// send drops them.
	int status = CBUS_STATUS_OK;

	void begin()
	{
		tlv_buf_init(&b, 0);
		dev = tlvmsg_open_table(&b, "device");
	}
	void open_iface(const std::string &name)
	{
		// Remembered so that split_when_full can open the same device again in the next part.
		ifname = name;
		ifc = tlvmsg_open_table(&b, name.c_str());
		arr = tlvmsg_open_array(&b, "leases");
	}
	void close_iface()
	{
		tlv_nest_end(&b, arr);
		tlv_nest_end(&b, ifc);
	}
	void send()
	{
		tlv_nest_end(&b, dev);
		if (status != CBUS_STATUS_OK)
			return;
		int ret = cbus_send_reply(ctx, req, tlv_buf_root(&b));
		if (ret) {
			vane::log_msg(vane::severity::err, "Failed to send the ipv6leases reply: %s",
				      cbus_strerror(ret));
			status = CBUS_STATUS_UNKNOWN_ERROR;
		}
	}
	// After each lease: a full part goes out and the next one carries on
	// with the same device.
	void split_when_full()
	{
		// Tested after an entry is in: at 524288 bytes or more the part goes out, one byte less
		// and it keeps filling.
		if (tlv_buf_len(&b) < lease_part_max)
			return;
		close_iface();
		send();
		begin();
		open_iface(ifname);
	}
};

int handle_dhcpv6_leases(cbus_context *ctx, cbus_object *, cbus_request_data *req, const char *, tlv_attr *)
{
	lease_reply r;
	r.ctx = ctx;
	r.req = req;
	r.begin();
	for (auto &[name, iface] : interfaces) {
		if (iface->dhcpv6 != MODE_SERVER)
			continue;
		r.open_iface(iface->ifname);
		// The callback may send b and start it anew in the middle of the device, so the binding
		// module must not hold open tables or positions in b across it.
		dhcpv6_ia_add_leases(&b, iface.get(), [&] { r.split_when_full(); });
		r.close_iface();
	}
	r.send();
	return r.status;
}

// Describes the arguments for the bus. set_lease_from_tlvmsg parses with its own lease_attrs
// table, so a new field has to go into both.
const tlvmsg_policy lease_policy[] = {
	{"ip", TLVMSG_TYPE_STRING},     {"mac", TLVMSG_TYPE_STRING},       {"duid", TLVMSG_TYPE_STRING},
	{"hostid", TLVMSG_TYPE_STRING}, {"leasetime", TLVMSG_TYPE_STRING}, {"name", TLVMSG_TYPE_STRING},
};

int handle_add_lease(cbus_context *, cbus_object *, cbus_request_data *, const char *, tlv_attr *msg)
{
	if (set_lease_from_tlvmsg(msg) < 0)
		return CBUS_STATUS_INVALID_ARGUMENT;
	return 0;
}

const cbus_method main_object_methods[] = {
	CBUS_METHOD_NOARG("ipv4leases", handle_dhcpv4_leases),
	CBUS_METHOD_NOARG("ipv6leases", handle_dhcpv6_leases),
	CBUS_METHOD("add_lease", handle_add_lease, lease_policy),
};
cbus_object_type main_object_type = CBUS_OBJECT_TYPE("dhcp", main_object_methods);
cbus_object main_object = {"dhcp",
			   0,
			   &main_object_type,
			   nullptr,
			   false,
			   main_object_methods,
			   static_cast<int>(std::size(main_object_methods))};

} // namespace

// Returns -1 only when the connection fails. A missing network daemon is no error, because
// handle_event picks it up once its object is added.
int cbus_init(void)
{
	cbus = cbus_connect(nullptr);
	if (!cbus) {
		vane::log_msg(vane::severity::err, "Unable to connect to cbus: %s", std::strerror(errno));
		return -1;
	}
	razura.cb = handle_update;
	cbus_register_subscriber(cbus, &razura);
	cbus_add_evloop(cbus);
	// A restarted bus daemon: the library publishes `dhcp` again and listens
	// again; the network daemon's object has a new id, and its interfaces
	// may have changed meanwhile.
	cbus_auto_reconnect(cbus, 100);
	cbus->connection_lost = [](cbus_context *) {
		vane::log_msg(vane::severity::err, "Lost the bus connection, reconnecting");
	};
	cbus->reconnected = [](cbus_context *ctx) {
		vane::log_msg(vane::severity::notice, "Connected to the bus again");
		// The lookup overwrites objid, as the old id no longer holds. If it fails, the add event
		// supplies the id later.
		if (cbus_lookup_id(ctx, "network.interface", &objid) == 0)
			update_razura(true);
	};
	cbus_add_object(cbus, &main_object);
	// Listening starts before the lookup below, so an object that appears between the two is not
	// missed.
	event_handler.cb = handle_event;
	cbus_register_event_handler(cbus, &event_handler, "cbus.object.add");
	if (cbus_lookup_id(cbus, "network.interface", &objid) == 0)
		update_razura(true);
	return 0;
}

// The name comes from an entry of the kept dump, which the next handle_dump frees, so a caller
// should copy it as config_parse_interface does. Returns nullptr for an unknown interface and for
// one without a device.
const char *cbus_get_ifname(const char *name)
{
	const char *found = nullptr;
	for_each_dump_entry([&](tlv_attr **tb) {
		if (!tb[IFACE_ATTR_INTERFACE] || std::strcmp(tlvmsg_get_string(tb[IFACE_ATTR_INTERFACE]), name))
			return true;
		found = tb[IFACE_ATTR_IFNAME] ? tlvmsg_get_string(tb[IFACE_ATTR_IFNAME]) : nullptr;
		return false;
	});
	return found;
}

// Both the logical name and the device must match the dump entry; an entry with a changed device
// counts as having no prefix.
bool cbus_has_prefix(const char *name, const char *ifname)
{
	bool has = false;
	for_each_dump_entry([&](tlv_attr **tb) {
		if (!tb[IFACE_ATTR_INTERFACE] || !tb[IFACE_ATTR_IFNAME] ||
		    std::strcmp(tlvmsg_get_string(tb[IFACE_ATTR_INTERFACE]), name) ||
		    std::strcmp(tlvmsg_get_string(tb[IFACE_ATTR_IFNAME]), ifname))
			return true;
		if (tb[IFACE_ATTR_PREFIX] && tlvmsg_data_len(tb[IFACE_ATTR_PREFIX]) > 0) {
			tlv_attr *cur;
			size_t rem;
			tlvmsg_for_each_attr(cur, tb[IFACE_ATTR_PREFIX], rem)
			{
				has = true;
				break;
			}
		}
		return false;
	});
	return has;
}

// Lays the network daemon's data over the interface of the same name and over those that list it
// as upstream. Where no interface has that name, one is created from the data.
void cbus_apply_network(bool)
{
	for_each_dump_entry([](tlv_attr **tb) {
		if (!tb[IFACE_ATTR_INTERFACE] || !tb[IFACE_ATTR_DATA])
			return true;
		const char *name = tlvmsg_get_string(tb[IFACE_ATTR_INTERFACE]);
		void *data = tlvmsg_data(tb[IFACE_ATTR_DATA]);
		size_t len = tlvmsg_data_len(tb[IFACE_ATTR_DATA]);
		bool matched = false;
		// Names are collected first because config_parse_interface can close an interface, which
		// erases it from the map this loop walks. For the same reason each name is looked up again
		// before it is used.
		std::vector<std::string> targets;
		for (auto &[n, iface] : interfaces) {
			bool named = n == name;
			// Set for an ignored interface too, so a section with all modes disabled is not
			// brought to life by the fallback below.
			matched |= named;
			bool upstream = false;
			for (auto &u : iface->upstream)
				upstream |= u == name;
			if ((named || upstream) && !iface->ignore)
				targets.push_back(n);
		}
		for (auto &t : targets)
			if (interfaces.count(t))
				config_parse_interface(data, len, t.c_str(), false);
		if (!matched)
			config_parse_interface(data, len, name, false);
		return true;
	});
}
