/*
 * Formats log messages, drops those above the current level and sends the rest to a handler,
 * syslog or stderr. The settings are shared by the whole process without locks. Both log_vmsg and
 * log_errno end in write_line, which picks the destination, and they keep errno unchanged for the
 * caller.
 */
#include <libvane/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace vane {
namespace {

const char *ident_ = nullptr;
unsigned targets_ = log_to_stderr;
severity level_ = severity::info;
log_handler handler_ = nullptr;
void *handler_priv_ = nullptr;

void write_line(severity s, const char *text)
{
	// A handler replaces the other targets completely.
	if (handler_) {
		handler_(s, text, handler_priv_);
		return;
	}
	if (targets_ & log_to_syslog) {
		// With LOG_PERROR (set in log_open) syslog writes the stderr copy.
		syslog(static_cast<int>(s), "%s", text);
		return;
	}
	if (ident_)
		std::fprintf(stderr, "%s: %s\n", ident_, text);
	else
		std::fprintf(stderr, "%s\n", text);
}

} // namespace

void log_open(const char *ident, unsigned targets)
{
	int saved = errno;
	// Only the pointer is stored, so the string must outlive all logging.
	ident_ = ident;
	targets_ = targets;
	if (targets & log_to_syslog)
		openlog(ident, LOG_PID | ((targets & log_to_stderr) ? LOG_PERROR : 0), LOG_DAEMON);
	else
		closelog();
	errno = saved;
}

void log_set_level(severity max)
{
	level_ = max;
}

void log_set_level(int max)
{
	// Out-of-range numbers are clamped, so 9 becomes 7.
	level_ = static_cast<severity>(std::clamp(max, 0, 7));
}

severity log_level()
{
	return level_;
}

bool log_enabled(severity s)
{
	// Lower numbers are more severe.
	return static_cast<int>(s) <= static_cast<int>(level_);
}

void log_vmsg(severity s, const char *fmt, va_list ap)
{
	if (!log_enabled(s))
		return;
	int saved = errno;
	char text[1024];
	// Longer messages are cut to 1023 characters.
	std::vsnprintf(text, sizeof(text), fmt, ap);
	write_line(s, text);
	errno = saved;
}

void log_msg(severity s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vmsg(s, fmt, ap);
	va_end(ap);
}

void log_errno(severity s, int err, const char *call, const char *fmt, ...)
{
	if (!log_enabled(s))
		return;
	int saved = errno;
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	// The error text is added only if the message itself fitted.
	if (n >= 0 && static_cast<std::size_t>(n) < sizeof(text))
		std::snprintf(text + n, sizeof(text) - static_cast<std::size_t>(n), ": %s failed: %s", call,
			      std::strerror(err));
	write_line(s, text);
	errno = saved;
}

void log_set_handler(log_handler handler, void *priv)
{
	handler_ = handler;
	handler_priv_ = priv;
}

} // namespace vane
