// svcd: the service supervisor. It starts the boot scripts, keeps the
// instances that init scripts declare running within their respawn limits,
// runs the triggers services register for bus events, dispatches hotplug
// calls to scripts, and answers the `service` and `system` bus objects.
//
// One process, one thread, libvane's event loop. Every child (instance,
// boot script, trigger, hotplug script) is watched by exactly one record
// and reported back through the loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <cbus/cbus.h>
#include <json-c/json.h>
#include <libvane/guards.h>
#include <libvane/log.h>

namespace svcd {

// Messages go to stderr as "svcd: <message>" (libvane/log.h); those above
// the level given with -d are dropped.
using vane::log_errno;
using vane::log_msg;
using vane::severity;
// Boot progress on the console, "- <stage> -".
void progress(const char *stage);

extern cbus_context *bus;

using vane::json_ptr;

// The environment children start with when the caller gives none.
extern const char *const default_path;

// fork + exec of argv with envp (nullptr: svcd's own environment), standard
// input on /dev/null. Returns the pid or -1 (logged).
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> *envp);

// service.cpp: the `service` object and the instances.
int service_init();
// Starts /sbin/cbusd (on sock, or the default socket) as the service `cbus`,
// restarted whenever it ends.
void service_start_bus(const char *sock);
// Stops every instance (SIGTERM, SIGKILL after a grace time); done_cb runs
// once none is left.
void service_stop_all(void (*done_cb)());
// SIGKILL to every instance still running.
void service_kill_all();
// Runs the triggers matching an event (type and its data as JSON).
void trigger_event(std::string_view type, json_object *data);

// trigger.cpp: trigger descriptions of one service and the shared queue.
bool trigger_check(json_object *triggers, std::string &why);
// A condition of the trigger language over an event's data (an object).
bool trigger_cond(json_object *cond, json_object *data);
void trigger_match(const std::string &service, json_object *triggers, std::string_view type, json_object *data);
void trigger_drop(const std::string &service);

// system.cpp: the `system` object and the hotplug objects.
int system_init();
int hotplug_init();
// Filters one hotplug environment entry "NAME=value": false (with the reason)
// when the name is not a shell variable name or may not be set by a caller.
bool hotplug_env_allowed(std::string_view entry, std::string &why);

// uevent.cpp: the kernel-event socket and the rules of /etc/hotplug.json
// (buttons). Problems are logged; the supervisor runs on without them.
int uevent_init(const char *rules_path);

// rc.cpp: boot and shut-down through /etc/inittab and the /etc/rc.d links.
void rc_boot();
// Runs the K links, then ends every other process and the loop; the device
// then reboots, or powers off when asked so. A second request changes nothing.
void rc_shutdown(bool power_off = false);
bool rc_shutting_down();
bool rc_shutdown_done();
bool rc_power_off();
// The limits of the way down in ms: a K link's time before SIGTERM, from
// SIGTERM to SIGKILL, and each of the two final waits (15000, 10000, 1000).
void rc_set_shutdown_times(int term_ms, int kill_ms, int wait_ms);

} // namespace svcd
