// Logical interfaces: bringing them up and down, their status table and the
// announcements of every change.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>

#include <libvane/log.h>
#include <libvane/tlvmsg.h>
#include <libvane/utils.h>

#include "razura.h"

namespace razura {

// Moves logical interfaces between down, setup, up and teardown, keeping addresses, routes,
// resolver file, bus and hotplug scripts in step. iface_set_up claims a device, then applies the
// configured values itself or starts a protocol handler; iface_proto_update installs the result
// and marks the interface up. The way down ends in finish_down, directly or through
// iface_teardown_done once a teardown script has ended. State lives in the global rzd, and
// iface_announce, called on changes, can re-enter iface_set_up and iface_set_down for aliases.
daemon_state rzd;

namespace {

// Uses the monotonic clock so that setting the wall clock cannot distort the uptime. A stored
// up_since of 0 means the interface has not been announced as up.
std::time_t monotonic_now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}

// These two protocols have no handler script, so iface_set_up and iface_set_down finish them
// within the call instead of waiting for a process.
bool is_builtin(const std::string &proto)
{
	return proto == "static" || proto == "none";
}

// One queued run of the hotplug command. The queue runs one at a time, so
// hotplug scripts never see two events of the daemon at once.
struct hotplug_task {
	runqueue_process proc{};
	std::string action, iface, device;
};
// A list, because the run queue holds pointers to the task inside each element, and list elements
// stay in place while others come and go.
std::list<hotplug_task> hotplug_tasks;

void hotplug_run(runqueue *q, runqueue_task *t)
{
	// The queue hands back the embedded task; subtracting its offset gives the enclosing
	// hotplug_task.
	auto *h = reinterpret_cast<hotplug_task *>(reinterpret_cast<char *>(t) - offsetof(hotplug_task, proc.task));
	pid_t pid = fork();
	// No child exists whose exit could end this task, so it is completed by hand to let the queue
	// go on.
	if (pid < 0) {
		vane::log_errno(vane::severity::err, errno, "fork", "Cannot run %s", rzd.hotplug_cmd.c_str());
		runqueue_task_complete(t);
		return;
	}
	if (pid == 0) {
		// Set after the fork, so the variables exist in the child alone and the daemon's own
		// environment stays as it was.
		setenv("ACTION", h->action.c_str(), 1);
		setenv("INTERFACE", h->iface.c_str(), 1);
		setenv("DEVICE", h->device.c_str(), 1);
		int fd = open("/dev/null", O_RDWR);
		if (fd >= 0) {
			// If stdin was closed, open returns 0 itself; closing it then would undo the
			// redirection, hence the test for a descriptor above 2.
			dup2(fd, 0);
			if (fd > 2)
				close(fd);
		}
		execl(rzd.hotplug_cmd.c_str(), rzd.hotplug_cmd.c_str(), "iface", static_cast<char *>(nullptr));
		// Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
		// from the daemon, and 127 is the shell's code for a command that could not be run.
		_exit(127);
	}
	runqueue_process_add(q, &h->proc, pid);
}

void hotplug_done(runqueue *, runqueue_task *t)
{
	// Destroys the element that contains t, so neither the task nor its strings may be used after
	// this.
	hotplug_tasks.remove_if([t](const hotplug_task &h) { return &h.proc.task == t; });
}

const runqueue_task_type hotplug_type = {
	"hotplug",
	hotplug_run,
	runqueue_process_cancel_cb,
	runqueue_process_kill_cb,
};

// Queues a run and returns at once. The strings are copied because the script may start after the
// interface has changed or been deleted. An empty command turns hotplug off.
void hotplug_call(const std::string &action, interface &i)
{
	if (rzd.hotplug_cmd.empty())
		return;
	auto &h = hotplug_tasks.emplace_back();
	h.action = action;
	h.iface = i.name;
	// The layer 3 device wins when known, which is why the callers that announce "down" clear
	// l3_device only afterwards.
	h.device = i.l3_device.empty() ? i.device : i.l3_device;
	h.proc.task.type = &hotplug_type;
	h.proc.task.complete = hotplug_done;
	// With a single slot in the queue, a hanging script would hold back the later events, so each
	// run gets a time limit.
	h.proc.task.run_timeout = 60000;
	runqueue_task_add(&rzd.hotplug, &h.proc.task, false);
}

// Logs every failure but records each code once: three addresses that fail give three log lines
// and one ADDRESS_FAILED. The codes appear in the status, and iface_link_event looks for NO_DEVICE
// among them.
void log_error(interface &i, const char *code, const std::string &msg)
{
	vane::log_msg(vane::severity::err, "Interface '%s': %s", i.name.c_str(), msg.c_str());
	if (std::find(i.errors.begin(), i.errors.end(), code) == i.errors.end())
		i.errors.emplace_back(code);
}

// Removes what we installed for the interface.
void unapply(interface &i)
{
	// Works from the applied lists and applied_dev, not from the wanted values, which may have
	// changed since. Routes go first, while the addresses they may depend on still exist.
	for (auto &r : i.applied_routes)
		system::route_del(i.applied_dev, r);
	for (auto &a : i.applied_addrs)
		system::addr_del(i.applied_dev, a);
	i.applied_routes.clear();
	i.applied_addrs.clear();
}

// Creates the bridge and its ports, or finds the plain device, and brings
// it up. Sets i.device; false (with an error recorded) when it cannot.
bool device_claim(interface &i)
{
	std::string err;
	i.device.clear();
	if (i.config.bridge) {
		std::string br = i.config.bridge_name;
		if (!system::bridge_create(br, err)) {
			log_error(i, "BRIDGE_FAILED", err);
			return false;
		}
		// Remembered so that iface_stop_all can delete the bridge. The check is needed because
		// this function runs again at each bring-up.
		if (std::find(rzd.bridges.begin(), rzd.bridges.end(), br) == rzd.bridges.end())
			rzd.bridges.push_back(br);
		for (auto &p : i.config.ifnames) {
			// A name starting with '@' refers to another interface, not to a device, so it cannot
			// be a port.
			if (p[0] == '@')
				continue;
			// A missing port leaves the bridge usable with the others.
			if (!system::bridge_add_port(br, p, err) || !system::link_set_up(p, true, err))
				vane::log_msg(vane::severity::warning, "Interface '%s': %s", i.name.c_str(), err.c_str());
		}
		i.device = br;
	} else {
		// Only the first name counts without a bridge. "@wan" looks up interface "wan" and borrows
		// its l3_device, returning without touching the link, since the parent has already brought
		// it up; a plain name ends the loop.
		for (auto &d : i.config.ifnames) {
			if (d[0] == '@') {
				interface *parent = iface_find(std::string_view(d).substr(1));
				if (!parent || parent->state != iface_state::up) {
					log_error(i, "NO_DEVICE", "alias parent '" + d.substr(1) + "' is not up");
					return false;
				}
				i.device = parent->l3_device;
				return true;
			}
			i.device = d;
			break;
		}
		if (i.device.empty()) {
			// A handler marked no_device may start with i.device empty; it then has to name a
			// device when it calls for iface_proto_update.
			const proto_handler *h = proto_find(i.config.proto);
			if (h && h->no_device)
				return true;
			log_error(i, "NO_DEVICE", "no device configured");
			return false;
		}
		// The NO_DEVICE code matters beyond the status: iface_link_event retries an interface with
		// this error when its device appears.
		if (!system::ifindex(i.device)) {
			log_error(i, "NO_DEVICE", "device '" + i.device + "' not found");
			return false;
		}
	}
	if (!system::link_set_up(i.device, true, err)) {
		log_error(i, "DEVICE_FAILED", err);
		return false;
	}
	return true;
}

// Sets links down but deletes nothing: a bridge stays until iface_stop_all. An alias leaves the
// device alone because it belongs to the parent interface. Errors are ignored, as the device may
// already be gone.
void device_release(interface &i)
{
	std::string err;
	if (i.device.empty())
		return;
	if (i.config.bridge) {
		for (auto &p : i.config.ifnames)
			if (p[0] != '@')
				system::link_set_up(p, false, err);
	}
	bool alias = !i.config.ifnames.empty() && i.config.ifnames.front()[0] == '@';
	// Loopback stays up whatever happens to the interface on it.
	if (!alias && i.device != "lo")
		system::link_set_up(i.device, false, err);
}

// Common end of the ways down. The order matters: state becomes down before the announcement, so
// that prefix_update no longer counts this interface's prefixes, while l3_device survives until
// after it for the hotplug script.
void finish_down(interface &i)
{
	bool was_up = i.state == iface_state::up || i.state == iface_state::teardown;
	bool announced_up = i.up_since != 0;
	unapply(i);
	device_release(i);
	i.state = iface_state::down;
	i.addrs.clear();
	i.routes.clear();
	i.dns.clear();
	i.dns_search.clear();
	i.prefixes.clear();
	i.data.clear();
	i.up_since = 0;
	// Both tests are needed. An interface torn down during its first setup was never announced,
	// and one that lost its link had its "down" sent by iface_proto_update, which zeroed up_since.
	if (was_up && announced_up)
		iface_announce(i, "down");
	i.l3_device.clear();
	write_resolv_conf();
}

// One vector holds both families, so the caller picks one per array. The array is written even
// when nothing matches.
void put_addr_list(tlv_buf *b, const char *name, const std::vector<ip_addr> &v, int family, bool lifetimes)
{
	void *c = tlvmsg_open_array(b, name);
	for (auto &a : v) {
		if (a.family != family)
			continue;
		void *t = tlvmsg_open_table(b, nullptr);
		tlvmsg_add_string(b, "address", a.address.c_str());
		tlvmsg_add_u32(b, "mask", static_cast<std::uint32_t>(a.mask));
		// All ones is the IPv6 notation for an unlimited lifetime; such an address is listed
		// without the two lifetime fields.
		if (lifetimes && a.valid != 0xffffffffu) {
			tlvmsg_add_u32(b, "preferred", a.preferred);
			tlvmsg_add_u32(b, "valid", a.valid);
		}
		tlv_nest_end(b, t);
	}
	tlv_nest_end(b, c);
}

} // namespace

// Returns null for an unknown name. The pointer stays valid while other interfaces are added,
// because the list holds owning pointers, but not beyond the removal of this one.
interface *iface_find(std::string_view name)
{
	for (auto &i : rzd.interfaces)
		if (i->name == name)
			return i.get();
	return nullptr;
}

// The device an interface needs before it can come up: its bridge's first
// missing piece is the bridge itself (created here), so only a plain device
// is waited for.
static const std::string *wanted_device(const interface &i)
{
	if (i.config.bridge || i.config.ifnames.empty() || i.config.ifnames.front()[0] == '@')
		return nullptr;
	return &i.config.ifnames.front();
}

static bool has_port(const interface &i, const std::string &dev)
{
	return i.config.bridge && std::find(i.config.ifnames.begin(), i.config.ifnames.end(), dev) != i.config.ifnames.end();
}

// Handles one kernel link event for each interface in turn: the device vanished, its carrier
// changed, a device waited for appeared, or a bridge port turned up unattached.
void iface_link_event(const system::link_event &ev)
{
	std::string err;
	// Copies: bringing an interface down or up may announce, and announcing
	// may add or remove aliases.
	std::vector<interface *> all;
	for (auto &i : rzd.interfaces)
		all.push_back(i.get());
	for (interface *ip : all) {
		// An earlier round may have deleted this interface, so the pointer is only compared, not
		// followed, until it is found in the list again.
		if (std::none_of(rzd.interfaces.begin(), rzd.interfaces.end(), [&](auto &p) { return p.get() == ip; }))
			continue;
		interface &i = *ip;
		bool alias = !i.config.ifnames.empty() && i.config.ifnames.front()[0] == '@';
		if (ev.removed) {
			// Aliases are skipped because the "down" announcement of their parent takes them
			// along.
			if (alias || i.state == iface_state::down || (i.device != ev.dev && i.l3_device != ev.dev))
				continue;
			// The interface follows its device: down now, up again when it
			// returns (the wish to be up stays).
			vane::log_msg(vane::severity::notice, "Interface '%s': device '%s' is gone", i.name.c_str(),
				      ev.dev.c_str());
			// iface_set_down clears want_up, so it is saved and put back. If a teardown script is
			// still running, iface_teardown_done reads it later; otherwise the retry below
			// normally fails with NO_DEVICE, which arms the restart for when the device returns.
			bool wanted = i.want_up;
			iface_set_down(i);
			i.want_up = wanted;
			if (i.state == iface_state::down && wanted)
				iface_set_up(i);
			continue;
		}
		// Link events also arrive for other reasons, so only a real change of carrier is
		// announced.
		if (i.state == iface_state::up && i.l3_device == ev.dev && i.carrier != ev.carrier) {
			i.carrier = ev.carrier;
			vane::log_msg(vane::severity::notice, "Interface '%s' has link %s", i.name.c_str(),
				      ev.carrier ? "up" : "down");
			iface_announce(i, "link");
		}
		const std::string *want = wanted_device(i);
		// Requiring NO_DEVICE keeps an interface that is down for another reason, such as an
		// invalid configuration, from being retried whenever its device sends an event.
		if (i.state == iface_state::down && i.want_up && want && *want == ev.dev &&
		    std::find(i.errors.begin(), i.errors.end(), "NO_DEVICE") != i.errors.end()) {
			vane::log_msg(vane::severity::notice, "Interface '%s': device '%s' is there now", i.name.c_str(),
				      ev.dev.c_str());
			iface_set_up(i);
			continue;
		}
		if (i.state != iface_state::down && has_port(i, ev.dev) && !i.device.empty()) {
			int br = system::ifindex(i.device);
			// Skips a port that already belongs to this bridge and events about the bridge itself.
			if (br && ev.master != br && ev.ifindex != br) {
				if (system::bridge_add_port(i.device, ev.dev, err) && system::link_set_up(ev.dev, true, err))
					vane::log_msg(vane::severity::notice, "Interface '%s': port '%s' added to '%s'",
						      i.name.c_str(), ev.dev.c_str(), i.device.c_str());
				else
					vane::log_msg(vane::severity::warning, "Interface '%s': %s", i.name.c_str(),
						      err.c_str());
			}
		}
	}
}

// Ports of a running bridge that exist but are not attached (created after
// the bridge, or taken out by someone else): attached again.
static void bridge_attach_missing(interface &i)
{
	if (!i.config.bridge || i.state == iface_state::down || i.device.empty())
		return;
	int br = system::ifindex(i.device);
	std::string err;
	for (auto &p : i.config.ifnames) {
		// Ports already attached are left untouched, so a reload with an unchanged configuration
		// does not disturb them.
		if (p[0] == '@' || !system::ifindex(p) || system::link_get(p).master == br)
			continue;
		if (system::bridge_add_port(i.device, p, err) && system::link_set_up(p, true, err))
			vane::log_msg(vane::severity::notice, "Interface '%s': port '%s' added to '%s'", i.name.c_str(),
				      p.c_str(), i.device.c_str());
		else
			vane::log_msg(vane::severity::warning, "Interface '%s': %s", i.name.c_str(), err.c_str());
	}
}

// Only the first name is compared: an interface whose first ifname is "@wan" is an alias of "wan".
static bool is_alias_of(const interface &a, const interface &parent)
{
	return !a.config.ifnames.empty() && a.config.ifnames.front() == "@" + parent.name;
}

// Tells everybody about a change, in a fixed order: prefix assignments, bus, hotplug, then the
// aliases. Callers set the new state first, because prefix_update and the bus status read it.
void iface_announce(interface &i, const char *what)
{
	// Prefixes of an upstream or the assignments of this interface may have
	// changed with it: in place before anybody hears of the change (this
	// interface's own news is this announcement).
	prefix_update(&i);
	std::string type = std::string("interface.") + what;
	bus_notify(i, type.c_str());
	bus_event(type.c_str(), i);
	// The bus and hotplug use different names for one event: "up" is "interface.up" on the bus and
	// "ifup" for the scripts.
	std::string action = what;
	if (action == "update")
		action = "ifupdate";
	else if (action == "link")
		action = "iflink";
	else
		action = "if" + action;
	hotplug_call(action, i);

	// Aliases live on their parent's device: they follow it down and up.
	bool up = action == "ifup", down = action == "ifdown";
	if (!up && !down)
		return;
	// Collected before acting, since each call below can announce in turn and change the list. An
	// alias of an alias follows through that recursion.
	std::vector<interface *> aliases;
	for (auto &a : rzd.interfaces)
		if (a.get() != &i && is_alias_of(*a, i))
			aliases.push_back(a.get());
	for (interface *a : aliases) {
		if (down) {
			// Going down with the parent is not a wish to stay down, so want_up is restored and
			// the alias returns with the next "ifup".
			bool wanted = a->want_up;
			iface_set_down(*a);
			a->want_up = wanted;
		} else if (a->want_up || a->config.autostart) {
			iface_set_up(*a);
		}
	}
}

// Records the wish first, even when it cannot act yet: during a teardown it returns here, and
// iface_teardown_done starts the interface again because want_up is set.
void iface_set_up(interface &i)
{
	i.want_up = true;
	if (i.state != iface_state::down)
		return;
	i.errors.clear();
	if (!i.config.errors.empty()) {
		vane::log_msg(vane::severity::err, "Interface '%s': not brought up, its configuration is invalid", i.name.c_str());
		return;
	}
	const proto_handler *h = nullptr;
	if (!is_builtin(i.config.proto)) {
		// Checked before the device is claimed, so an unknown protocol leaves the device and its
		// link alone.
		h = proto_find(i.config.proto);
		if (!h) {
			log_error(i, "UNKNOWN_PROTO", "unknown protocol '" + i.config.proto + "'");
			return;
		}
	}
	if (!device_claim(i)) {
		hotplug_call("ifup-failed", i);
		return;
	}
	// Must come before iface_proto_update, which ignores an interface that is down.
	i.state = iface_state::setup;
	if (i.config.proto == "static" || i.config.proto == "none") {
		// The live lists are filled from the configuration at each start because finish_down
		// empties them.
		i.addrs = i.config.addrs;
		i.routes = i.config.routes;
		i.prefixes = i.config.ip6prefix;
		iface_proto_update(i, true, i.device);
		return;
	}
	if (!proto_start(i, "setup")) {
		log_error(i, "SETUP_FAILED", "cannot start the '" + i.config.proto + "' handler");
		iface_proto_setup_failed(i);
	}
}

// Starts an interface that is down and refreshes one that is up. With a script already running, no
// second one is started.
void iface_renew(interface &i)
{
	if (i.state == iface_state::down) {
		iface_set_up(i);
		return;
	}
	i.want_up = true;
	if (i.state != iface_state::up)
		return; // still coming up, or going down
	if (is_builtin(i.config.proto)) {
		// iface_proto_update compares these with what is installed, so unchanged entries stay in
		// place and ones that failed earlier are tried again.
		i.addrs = i.config.addrs;
		i.routes = i.config.routes;
		iface_proto_update(i, true, i.device);
		return;
	}
	if (!i.script_running)
		proto_start(i, "renew");
}

// up_since has to be read before finish_down zeroes it. It decides the event: an interface that
// was up gets its "down" from finish_down, one that never came up gets "ifup-failed".
void iface_proto_setup_failed(interface &i)
{
	proto_kill_command(i, SIGTERM);
	bool was_up = i.up_since != 0;
	finish_down(i);
	if (!was_up)
		hotplug_call("ifup-failed", i);
}

// Brings the kernel in line with i.addrs and i.routes, which the caller fills beforehand. A late
// report from a handler, arriving when the interface is down or in teardown, is dropped.
void iface_proto_update(interface &i, bool link_up, const std::string &ifname)
{
	if (i.state == iface_state::down || i.state == iface_state::teardown)
		return;
	// Losing the link leads back to setup, not down, so the handler can report the link again.
	// Clearing up_since after the announcement keeps finish_down from sending a second "down".
	if (!link_up) {
		unapply(i);
		if (i.state == iface_state::up) {
			i.state = iface_state::setup;
			iface_announce(i, "down");
			i.up_since = 0;
			i.l3_device.clear();
			write_resolv_conf();
		}
		return;
	}
	std::string dev = ifname.empty() ? i.device : ifname;
	if (dev.empty() || !system::ifindex(dev)) {
		log_error(i, "NO_DEVICE", "device '" + dev + "' not found");
		return;
	}
	// Must run before applied_dev is overwritten, since unapply uses it to find the old device.
	if (dev != i.applied_dev)
		unapply(i);
	i.applied_dev = dev;
	std::string err;
	// Remove first what is gone, then add the rest, so an unchanged address
	// never disappears for a moment.
	std::vector<ip_addr> keep_addrs;
	// With A and B installed and B and C wanted, A is deleted, B is kept untouched and C is added
	// by the next loop.
	for (auto &a : i.applied_addrs) {
		if (std::find(i.addrs.begin(), i.addrs.end(), a) == i.addrs.end())
			system::addr_del(dev, a);
		else
			keep_addrs.push_back(a);
	}
	i.applied_addrs = keep_addrs;
	for (auto &a : i.addrs) {
		if (std::find(i.applied_addrs.begin(), i.applied_addrs.end(), a) != i.applied_addrs.end())
			continue;
		// Only successes enter the applied list, so a failed address is tried again at the next
		// update. A failure is recorded but does not stop the interface from coming up.
		if (system::addr_add(dev, a, err))
			i.applied_addrs.push_back(a);
		else
			log_error(i, "ADDRESS_FAILED", err);
	}
	// Routes follow the addresses because the kernel refuses a gateway it cannot reach, and the
	// new address is often what makes it reachable.
	std::vector<route_entry> keep_routes;
	for (auto &r : i.applied_routes) {
		if (std::find(i.routes.begin(), i.routes.end(), r) == i.routes.end())
			system::route_del(dev, r);
		else
			keep_routes.push_back(r);
	}
	i.applied_routes = keep_routes;
	for (auto &r : i.routes) {
		if (std::find(i.applied_routes.begin(), i.applied_routes.end(), r) != i.applied_routes.end())
			continue;
		if (system::route_add(dev, r, err))
			i.applied_routes.push_back(r);
		else
			log_error(i, "ROUTE_FAILED", err);
	}
	i.l3_device = dev;
	if (i.state != iface_state::up) {
		// Gives iface_link_event a starting value to compare with. State and up_since are also set
		// before the announcement, which reads both through the status.
		i.carrier = system::link_get(dev).carrier;
		i.state = iface_state::up;
		i.up_since = monotonic_now();
		vane::log_msg(vane::severity::notice, "Interface '%s' is now up", i.name.c_str());
		iface_announce(i, "up");
	} else {
		iface_announce(i, "update");
	}
	write_resolv_conf();
}

// Withdraws the wish to be up and stops the interface. On return it may still be in teardown, so
// callers check the state before they reuse or delete it.
void iface_set_down(interface &i)
{
	i.want_up = false;
	if (i.state == iface_state::down || i.state == iface_state::teardown)
		return;
	if (!is_builtin(i.config.proto) && i.script_running) {
		// A setup still running is cut short; the teardown follows once it
		// has ended.
		kill(i.script.proc.pid, SIGTERM);
		i.state = iface_state::teardown;
		return;
	}
	if (!is_builtin(i.config.proto)) {
		// Set before the script starts, so that reports from the handler are ignored from now on.
		// If the script cannot be started, the code below finishes at once.
		i.state = iface_state::teardown;
		if (proto_start(i, "teardown"))
			return; // finished when the teardown script exits
	}
	proto_kill_command(i, SIGTERM);
	vane::log_msg(vane::severity::notice, "Interface '%s' is now down", i.name.c_str());
	finish_down(i);
}

static void remove_interface(interface &i);

// The teardown script of a shell handler ended (proto.cpp). May delete i.
static void kill_timer_cb(evloop_timeout *t)
{
	auto *it = reinterpret_cast<iface_timer *>(reinterpret_cast<char *>(t) - offsetof(iface_timer, t));
	interface &i = *it->owner;
	vane::log_msg(vane::severity::warning, "Interface '%s': the '%s' handler's program did not stop, killing it", i.name.c_str(),
	       i.config.proto.c_str());
	// Only sends the signal; the teardown goes on when the program's exit is noticed.
	if (i.command_running)
		kill(i.command.proc.pid, SIGKILL);
}

// Can run twice for one teardown: the first pass asks a running program to stop and arms the kill
// timer, the second, with the program gone, does the rest.
void iface_teardown_done(interface &i)
{
	if (i.command_running) {
		// Finished when the program has gone (command_done calls again).
		i.wait_command = true;
		proto_kill_command(i, SIGTERM);
		i.kill_timer.owner = &i;
		i.kill_timer.t.cb = kill_timer_cb;
		evloop_timeout_set(&i.kill_timer.t, 5000);
		return;
	}
	i.wait_command = false;
	evloop_timeout_cancel(&i.kill_timer.t);
	vane::log_msg(vane::severity::notice, "Interface '%s' is now down", i.name.c_str());
	finish_down(i);
	// Removal wins over a waiting configuration or a wish to be up. It destroys i, so nothing may
	// touch it afterwards.
	if (i.remove_pending) {
		remove_interface(i);
		return;
	}
	// Swapped in before the restart below, so the interface comes up with the new configuration.
	if (i.next_config) {
		i.config = std::move(*i.next_config);
		i.next_config.reset();
		i.errors.clear();
	}
	if (i.want_up)
		iface_set_up(i);
}

// For shutdown, after the event loop has ended: it signals processes without waiting and announces
// nothing. Assigned prefixes go first, bridges last, once no interface uses them.
void iface_stop_all()
{
	prefix_stop_all();
	for (auto &i : rzd.interfaces) {
		proto_kill_command(*i, SIGTERM);
		if (i->script_running)
			kill(i->script.proc.pid, SIGTERM);
		unapply(*i);
		device_release(*i);
	}
	for (auto &b : rzd.bridges)
		system::device_delete(b);
	rzd.bridges.clear();
}

static std::unique_ptr<interface> make_interface(iface_config cfg)
{
	auto i = std::make_unique<interface>();
	// The names are copied before the configuration is moved away. The owner pointers stay good
	// because the object lives on the heap, wherever the unique_ptr moves.
	i->name = cfg.name;
	i->obj_name = "network.interface." + cfg.name;
	i->config = std::move(cfg);
	i->script.owner = i.get();
	i->command.owner = i.get();
	i->command.is_command = true;
	return i;
}

// Stops the interface's processes at once; for an interface that goes away
// while they still run.
static void release_processes(interface &i)
{
	// The timer and process records are part of the interface, so the event loop must forget them
	// before the object is freed, or a callback would reach freed memory.
	evloop_timeout_cancel(&i.kill_timer.t);
	i.wait_command = false;
	proto_kill_command(i, SIGTERM);
	if (i.command_running) {
		evloop_process_delete(&i.command.proc);
		i.command_running = false;
	}
	if (i.script_running) {
		kill(i.script.proc.pid, SIGTERM);
		evloop_process_delete(&i.script.proc);
		i.script_running = false;
	}
}

// Deletes the object: i and all pointers to it are invalid on return. Processes and the bus object
// are released first, while it still exists.
static void remove_interface(interface &i)
{
	release_processes(i);
	bus_remove_interface(i);
	auto &v = rzd.interfaces;
	v.erase(std::remove_if(v.begin(), v.end(), [&](auto &p) { return p.get() == &i; }), v.end());
}

// Moves the running set to a new configuration: missing sections are removed, unchanged ones keep
// running, changed ones restart and new ones are added.
void iface_apply_config(network_config cfg)
{
	rzd.radios = std::move(cfg.radios);
	static bool vlans_said;
	if (!cfg.switch_vlans.empty() && !vlans_said) {
		vane::log_msg(vane::severity::notice, "switch_vlan sections are kept but not applied: this board has no switch");
		vlans_said = true;
	}
	rzd.switch_vlans = std::move(cfg.switch_vlans);
	rzd.ula_prefix = cfg.ula_prefix;
	// Gone from the configuration: take down and forget. A handler still
	// tearing down finishes first (its program gets to say goodbye).
	std::vector<interface *> gone;
	for (auto &i : rzd.interfaces) {
		bool present = std::any_of(cfg.interfaces.begin(), cfg.interfaces.end(),
					   [&](const iface_config &c) { return c.name == i->name; });
		// Interfaces from iface_add_dynamic are not in the configuration, so their absence does
		// not remove them.
		if (!present && !i->config.dynamic)
			gone.push_back(i.get());
	}
	for (interface *i : gone) {
		iface_set_down(*i);
		if (i->state == iface_state::down)
			remove_interface(*i);
		else
			i->remove_pending = true;
	}
	for (auto &c : cfg.interfaces) {
		interface *i = iface_find(c.name);
		// A waiting next_config means the interface is about to switch to other settings, so even
		// an equal current configuration has to go through the replacement below.
		if (i && i->config == c && !i->next_config) {
			i->remove_pending = false;
			bridge_attach_missing(*i);
			continue;
		}
		if (i) {
			// Read before iface_set_down clears it. An interface that was wanted comes back after
			// the change even without autostart.
			bool wanted = i->want_up || c.autostart;
			if (i->config.dynamic)
				vane::log_msg(vane::severity::warning, "Interface '%s': configured section replaces the dynamic one",
				       c.name.c_str());
			i->remove_pending = false;
			iface_set_down(*i);
			i->want_up = wanted;
			// A teardown script is still using the old settings, so the new ones wait in
			// next_config for iface_teardown_done.
			if (i->state != iface_state::down) {
				i->next_config = c;
				continue;
			}
			i->config = c;
			i->errors.clear();
			if (wanted)
				iface_set_up(*i);
			continue;
		}
		rzd.interfaces.push_back(make_interface(c));
		interface &ni = *rzd.interfaces.back();
		// Published before the bring-up, which may already announce the interface on the bus.
		bus_add_interface(ni);
		if (ni.config.autostart)
			iface_set_up(ni);
	}
	// The ULA prefix or an ip6assign may have changed alone.
	prefix_update();
}

// Returns null if the name is taken. Otherwise the interface is started whatever its autostart
// says, and the pointer remains owned by rzd.interfaces.
interface *iface_add_dynamic(iface_config cfg)
{
	cfg.dynamic = true;
	if (iface_find(cfg.name))
		return nullptr;
	rzd.interfaces.push_back(make_interface(std::move(cfg)));
	interface &ni = *rzd.interfaces.back();
	bus_add_interface(ni);
	iface_set_up(ni);
	return &ni;
}

void iface_dump_status(interface &i, tlv_buf *b, bool with_name)
{
	if (with_name)
		tlvmsg_add_string(b, "interface", i.name.c_str());
	bool up = i.state == iface_state::up;
	tlvmsg_add_bool(b, "up", up);
	tlvmsg_add_bool(b, "pending", i.state == iface_state::setup);
	tlvmsg_add_bool(b, "available", i.config.errors.empty());
	tlvmsg_add_bool(b, "autostart", i.config.autostart);
	tlvmsg_add_bool(b, "dynamic", i.config.dynamic);
	if (up)
		tlvmsg_add_u32(b, "uptime", static_cast<std::uint32_t>(monotonic_now() - i.up_since));
	if (up && !i.l3_device.empty())
		tlvmsg_add_string(b, "l3_device", i.l3_device.c_str());
	tlvmsg_add_string(b, "proto", i.config.proto.c_str());
	if (!i.device.empty())
		tlvmsg_add_string(b, "device", i.device.c_str());
	else if (!i.config.ifnames.empty() && i.config.ifnames.front()[0] != '@')
		tlvmsg_add_string(b, "device",
				  i.config.bridge ? i.config.bridge_name.c_str() : i.config.ifnames.front().c_str());
	tlvmsg_add_u32(b, "metric", static_cast<std::uint32_t>(i.config.metric));
	// Lets an interface that is down show empty arrays, without copying the lists of one that is
	// up. The addresses shown are the installed ones, not those merely wanted.
	static const std::vector<ip_addr> none;
	const auto &addrs = up ? i.applied_addrs : none;
	put_addr_list(b, "ipv4-address", addrs, AF_INET, false);
	put_addr_list(b, "ipv6-address", addrs, AF_INET6, true);
	put_addr_list(b, "ipv6-prefix", up ? i.prefixes : none, AF_INET6, true);
	void *c = tlvmsg_open_array(b, "ipv6-prefix-assignment");
	for (auto &a : rzd.assignments) {
		if (a.iface != i.name || !up)
			continue;
		void *t = tlvmsg_open_table(b, nullptr);
		tlvmsg_add_string(b, "address", a.assigned.address.c_str());
		tlvmsg_add_u32(b, "mask", static_cast<std::uint32_t>(a.assigned.mask));
		void *l = tlvmsg_open_table(b, "local-address");
		tlvmsg_add_string(b, "address", a.local.address.c_str());
		tlvmsg_add_u32(b, "mask", static_cast<std::uint32_t>(a.local.mask));
		tlv_nest_end(b, l);
		tlv_nest_end(b, t);
	}
	tlv_nest_end(b, c);
	c = tlvmsg_open_array(b, "route");
	if (up) {
		for (auto &r : i.applied_routes) {
			void *t = tlvmsg_open_table(b, nullptr);
			tlvmsg_add_string(b, "target", r.target.c_str());
			tlvmsg_add_u32(b, "mask", static_cast<std::uint32_t>(r.mask));
			tlvmsg_add_string(b, "nexthop",
					  r.nexthop.empty() ? (r.family == AF_INET ? "0.0.0.0" : "::")
							    : r.nexthop.c_str());
			tlvmsg_add_u32(b, "metric", static_cast<std::uint32_t>(r.metric));
			if (r.table)
				tlvmsg_add_u32(b, "table", r.table);
			if (!r.source.empty())
				tlvmsg_add_string(b, "source", r.source.c_str());
			tlv_nest_end(b, t);
		}
	}
	tlv_nest_end(b, c);
	c = tlvmsg_open_array(b, "dns-server");
	if (up) {
		for (auto &d : i.config.dns)
			tlvmsg_add_string(b, nullptr, d.c_str());
		// Servers from the handler follow the configured ones, leaving out those already listed.
		for (auto &d : i.dns)
			if (std::find(i.config.dns.begin(), i.config.dns.end(), d) == i.config.dns.end())
				tlvmsg_add_string(b, nullptr, d.c_str());
	}
	tlv_nest_end(b, c);
	c = tlvmsg_open_array(b, "dns-search");
	if (up) {
		for (auto &d : i.config.dns_search)
			tlvmsg_add_string(b, nullptr, d.c_str());
		for (auto &d : i.dns_search)
			tlvmsg_add_string(b, nullptr, d.c_str());
	}
	tlv_nest_end(b, c);
	if (!i.data.empty())
		tlv_put_raw(b, reinterpret_cast<const tlv_attr *>(i.data.data()));
	else
		tlv_nest_end(b, tlvmsg_open_table(b, "data"));
	// Joins configuration errors and those of the last attempt without repeats. The "errors" array
	// is left out altogether when there are none.
	std::vector<std::string> errs = i.config.errors;
	for (auto &e : i.errors)
		if (std::find(errs.begin(), errs.end(), e) == errs.end())
			errs.push_back(e);
	if (!errs.empty()) {
		c = tlvmsg_open_array(b, "errors");
		for (auto &e : errs) {
			void *t = tlvmsg_open_table(b, nullptr);
			tlvmsg_add_string(b, "subsystem", "interface");
			tlvmsg_add_string(b, "code", e.c_str());
			tlv_nest_end(b, t);
		}
		tlv_nest_end(b, c);
	}
}

// Rebuilds the resolver file from the interfaces that are up, configured servers before learned
// ones. It is cheap to call after any change, since equal text is not written again.
void write_resolv_conf()
{
	std::ostringstream out;
	for (auto &i : rzd.interfaces) {
		if (i->state != iface_state::up)
			continue;
		std::vector<std::string> dns = i->config.dns;
		for (auto &d : i->dns)
			if (std::find(dns.begin(), dns.end(), d) == dns.end())
				dns.push_back(d);
		std::vector<std::string> search = i->config.dns_search;
		for (auto &d : i->dns_search)
			search.push_back(d);
		if (dns.empty() && search.empty())
			continue;
		out << "# Interface " << i->name << "\n";
		for (auto &d : dns)
			out << "nameserver " << d << "\n";
		for (auto &s : search)
			out << "search " << s << "\n";
	}
	std::string text = out.str();
	// Unset until the first success, so the first call writes even an empty file. It is updated
	// only after the rename, so a failed write is tried again at the next call.
	static std::optional<std::string> last;
	if (last && *last == text)
		return;
	std::string path = rzd.resolv_path;
	auto slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0)
		mkdir_p(path.substr(0, slash).c_str(), 0755);
	// Written beside the target and renamed over it, so a reader sees the old file or the new one,
	// never half of it.
	std::string tmp = path + ".tmp";
	{
		std::ofstream f(tmp, std::ios::trunc);
		f << text;
		// Buffered data may fail only when it is flushed, so the stream is checked after this.
		f.flush();
		if (!f) {
			vane::log_msg(vane::severity::err, "Cannot write %s: %s", tmp.c_str(), strerror(errno));
			unlink(tmp.c_str());
			return;
		}
	}
	if (rename(tmp.c_str(), path.c_str()) < 0) {
		vane::log_msg(vane::severity::err, "Cannot rename %s to %s: %s", tmp.c_str(), path.c_str(), strerror(errno));
		unlink(tmp.c_str());
		return;
	}
	last = text;
}

} // namespace razura
