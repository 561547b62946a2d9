// The lease and hosts file: one hosts line per address of every named IA_NA
// binding (read by the DNS forwarder) and one "#" line per binding (read by
// the web interface). Written through "<path>.tmp" and a rename, so readers
// never see half a file; the trigger runs only when the hosts part changed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

struct ia_iface;

struct leasefile_content {
	std::string text;
	std::array<std::uint8_t, 16> hosts_digest{}; // MD5 of the hosts entries
};

// The file's content for the server-mode interfaces of `ifaces` (name order).
leasefile_content leasefile_render(std::map<std::string, ia_iface> &ifaces, std::int64_t now, std::int64_t wallclock);

// Writes `text` to `path` through "<path>.tmp" (mode 0644, locked while
// written) and a rename. false when the temporary file cannot be opened,
// locked or written (the old file then stays as it was).
bool leasefile_write(const std::string &path, const std::string &text);

// Renders the binding-line hostname field: a valid name as it is, anything
// else prefixed "broken\x20" with every byte outside [A-Za-z0-9._-]
// written as \xHH, so that no name can add a field or a line.
std::string leasefile_name_field(const std::string &name, bool broken);

// Rewrites the file and, when the hosts digest changed and `trigger` is
// set, starts `trigger` without arguments in a child (exit 128 when it
// cannot be run). Returns the child's pid, 0 when none was started, -1 when
// the file could not be written.
pid_t leasefile_update(const std::string &path, const std::string &trigger, std::map<std::string, ia_iface> &ifaces,
		       std::int64_t now, std::int64_t wallclock);
// Forgets the remembered digest (tests).
void leasefile_reset_digest();
