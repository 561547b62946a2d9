/*
 * Renders the DHCPv6 bindings as text, replaces the lease file with it and starts a helper program
 * when the host entries changed. leasefile_update drives this: leasefile_render builds the text
 * and a digest of the named addresses in one pass, then leasefile_write puts the text on disk. The
 * digest is compared with the remembered one only after the write succeeded, so the helper starts
 * with the new file in place.
 */
#include "leasefile.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <libvane/md5.h>

#include "dhcpv6_ia.h"
#include "dhcpv6_wire.h"

namespace {

std::array<std::uint8_t, 16> last_digest{};

// Spaces, tabs, newlines and backslashes are all outside this set, so text that passes cannot
// split a field or imitate an escape.
bool safe_char(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
	       c == '_';
}

bool safe_text(const std::string &s)
{
	if (s.empty())
		return false;
	for (char c : s)
		if (!safe_char(static_cast<unsigned char>(c)))
			return false;
	return true;
}

char hexdigit(unsigned v)
{
	return "0123456789abcdef"[v & 15];
}

// Binding lines are kept to this size by leaving out address items.
constexpr std::size_t line_max = 512;

} // namespace

std::string leasefile_name_field(const std::string &name, bool broken)
{
	if (name.empty())
		return "-";
	if (!broken && safe_text(name))
		return name;
	// "a b" becomes "broken\x20a\x20b"; a valid name flagged as broken gets the prefix but keeps
	// its letters.
	std::string out = "broken\\x20";
	for (char ch : name) {
		auto c = static_cast<unsigned char>(ch);
		if (safe_char(c)) {
			out += static_cast<char>(c);
		} else {
			out += "\\x";
			out += hexdigit(c >> 4);
			out += hexdigit(c);
		}
	}
	return out;
}

leasefile_content leasefile_render(std::map<std::string, ia_iface> &ifaces, std::int64_t now, std::int64_t wallclock)
{
	leasefile_content c;
	md5_ctx md5;
	md5_begin(&md5);
	for (auto &[name, iface] : ifaces) {
		if (!iface.server)
			continue;
		// The domain goes into hosts lines only when it cannot break them.
		std::string domain = safe_text(iface.first_domain) ? iface.first_domain : "";
		for (auto &a : iface.bindings) {
			if (!(a.flags & OAF_BOUND) || a.managed_size < 0)
				continue;
			// A host entry's name may end in the root's dot; the hosts
			// lines carry the name without it ("name.lan", not "name..lan").
			std::string host = a.hostname;
			if (!host.empty() && host.back() == '.')
				host.pop_back();
			bool named = a.is_na() && !host.empty() && !(a.flags & OAF_BROKEN_HOSTNAME) && safe_text(host);
			std::string items;
			// A valid_until of 0 means no expiry. An expired binding yields no addresses and no
			// hosts lines, but still gets its "#" line.
			if (a.valid_until == 0 || a.valid_until > now) {
				dhcpv6_ia_enum_addrs(
					iface, a, now, [&](const in6_addr &ad, int plen, std::uint32_t, std::uint32_t) {
						char buf[INET6_ADDRSTRLEN];
						inet_ntop(AF_INET6, &ad, buf, sizeof(buf));
						if (named) {
							c.text += buf;
							if (!domain.empty())
								c.text += "\t" + host + "." + domain;
							c.text += "\t" + host + "\n";
							// Lease times stay out of the digest, so a renewal that only moves the
							// expiry does not start the trigger.
							md5_hash(buf, std::strlen(buf), &md5);
							md5_hash(host.data(), host.size(), &md5);
						}
						items += std::string(buf) + "/" + std::to_string(plen) + " ";
					});
			}
			// Turns the expiry from the clock of now into wall-clock time: valid_until 5000 at now
			// 2000 is written as wallclock + 3000. No expiry is written as -1, an expired binding
			// as 0.
			long long end =
				a.valid_until > now ? a.valid_until - now + wallclock : (a.valid_until == 0 ? -1 : 0);
			char num[64];
			std::string line = "# " + iface.ifname + " " + dhcpv6::hexlify(a.duid) + " ";
			std::snprintf(num, sizeof(num), "%x ", a.iaid);
			line += num;
			line += leasefile_name_field(a.hostname,
						     (a.flags & OAF_BROKEN_HOSTNAME) || !safe_text(a.hostname));
			std::snprintf(num, sizeof(num), " %lld %x %u ", end, a.assigned, a.length);
			line += num;
			// Whole address items only, while the line stays within bounds.
			std::size_t pos = 0;
			while (pos < items.size()) {
				auto sp = items.find(' ', pos);
				// The item's trailing space counts too: a 500-byte line still takes a 12-byte
				// item, but not a 13-byte one.
				if (line.size() + (sp - pos + 1) > line_max)
					break;
				line.append(items, pos, sp - pos + 1);
				pos = sp + 1;
			}
			// The line ends in a space here, with or without address items, and that space becomes
			// the newline.
			line.back() = '\n';
			c.text += line;
		}
	}
	md5_end(c.hosts_digest.data(), &md5);
	return c;
}

bool leasefile_write(const std::string &path, const std::string &text)
{
	std::string tmp = path + ".tmp";
	int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	if (::flock(fd, LOCK_EX) < 0 || ::ftruncate(fd, 0) < 0) {
		::close(fd);
		return false;
	}
	const char *p = text.data();
	std::size_t left = text.size();
	while (left) {
		// write may take only part of the text, so p and left advance by what was accepted.
		ssize_t n = ::write(fd, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			::close(fd);
			::unlink(tmp.c_str());
			return false;
		}
		p += n;
		left -= static_cast<std::size_t>(n);
	}
	// Rename while still holding the lock, so a second writer cannot
	// truncate the file between our last write and the rename.
	bool ok = ::rename(tmp.c_str(), path.c_str()) == 0;
	::close(fd);
	// A failed rename also returns false.
	return ok;
}

void leasefile_reset_digest()
{
	last_digest = {};
}

pid_t leasefile_update(const std::string &path, const std::string &trigger, std::map<std::string, ia_iface> &ifaces,
		       std::int64_t now, std::int64_t wallclock)
{
	if (path.empty())
		return 0;
	auto c = leasefile_render(ifaces, now, wallclock);
	if (!leasefile_write(path, c.text))
		return -1;
	// Without a trigger the digest is not remembered either, so it reflects only updates that had
	// one.
	if (trigger.empty() || c.hosts_digest == last_digest)
		return 0;
	last_digest = c.hosts_digest;
	pid_t pid = ::fork();
	if (pid == 0) {
		::execl(trigger.c_str(), trigger.c_str(), static_cast<char *>(nullptr));
		::_exit(128);
	}
	// The caller has to reap a returned child. A failed fork gives 0, since the file itself was
	// written.
	return pid > 0 ? pid : 0;
}
