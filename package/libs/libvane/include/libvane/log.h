// The one logging API of every program: a severity, a printf-checked
// message, and for a failed system call the call's name and its errno.
//
//   vane::log_open("razura", vane::log_to_syslog | vane::log_to_stderr);
//   vane::log_set_level(vane::severity::info);
//   vane::log_msg(vane::severity::notice, "Interface '%s' is now up", name);
//   if (bind(fd, ...) < 0)
//       vane::log_errno(vane::severity::err, errno, "bind", "Cannot listen on %s", path);
//       // -> "Cannot listen on /var/run/cbus.sock: bind failed: Address already in use"
//
// Severities are syslog's priorities, so a level read from a configuration
// or a -d option (0-7) converts directly. Logging never fails and never
// changes errno.
#pragma once

#include <cstdarg>

#if defined(__GNUC__)
#define VANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VANE_PRINTF(fmt, args)
#endif

namespace vane {

enum class severity : int {
	emerg = 0,
	alert = 1,
	crit = 2,
	err = 3,
	warning = 4,
	notice = 5,
	info = 6,
	debug = 7,
};

// Where messages go. With both, syslog(3) copies each message to stderr as
// "ident[pid]: message"; with stderr alone a message is "ident: message".
enum log_target : unsigned {
	log_to_syslog = 1,
	log_to_stderr = 2,
};

// Sets the program's name and the targets (default until called: stderr,
// no name). ident must stay valid for as long as the program logs.
void log_open(const char *ident, unsigned targets);
// Messages less severe than `max` are dropped (default: severity::info).
void log_set_level(severity max);
// The same from a syslog level; values outside 0-7 are clamped.
void log_set_level(int max);
severity log_level();
// True when a message of severity s would be written: guard costly messages.
bool log_enabled(severity s);

// Writes one message (a trailing newline is not needed).
void log_msg(severity s, const char *fmt, ...) VANE_PRINTF(2, 3);
void log_vmsg(severity s, const char *fmt, va_list ap) VANE_PRINTF(2, 0);
// Writes "<message>: <call> failed: <strerror(err)>". err is passed, not read
// from errno, because building the message may change errno; pass errno
// right after the failed call.
void log_errno(severity s, int err, const char *call, const char *fmt, ...) VANE_PRINTF(4, 5);

// Tests: every message written goes to handler instead of the targets
// (nullptr restores them). The text has no ident and no newline.
using log_handler = void (*)(severity s, const char *text, void *priv);
void log_set_handler(log_handler handler, void *priv);

} // namespace vane
