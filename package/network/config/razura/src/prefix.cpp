// Prefix assignment: downstream interfaces with `ip6assign` get sub-prefixes
// of the delegated prefixes (those the interfaces that are up report, static
// `ip6prefix` routes and the ULA prefix), with their own address in each; the
// delegated prefixes get an unreachable route on lo, so that the parts not
// assigned are not sent back upstream. The address server reads both: the
// addresses (with the prefix's lifetimes) for its advertisements, the route
// for the route information it adds.
#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <libvane/log.h>

#include "razura.h"

namespace razura {

namespace {

using bytes16 = std::array<unsigned char, 16>;

bool to_bytes(const ip_addr &a, bytes16 &b)
{
	return inet_pton(AF_INET6, a.address.c_str(), b.data()) == 1;
}

std::string to_text(const bytes16 &b)
{
	char txt[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, b.data(), txt, sizeof(txt));
	return txt;
}

// a and b overlap: one contains the other.
bool overlaps(const ip_addr &a, const ip_addr &b)
{
	bytes16 x, y;
	if (!to_bytes(a, x) || !to_bytes(b, y))
		return false;
	int bits = std::min(a.mask, b.mask);
	for (int i = 0; i < bits; i++) {
		int byte = i / 8, bit = 7 - i % 8;
		if (((x[static_cast<std::size_t>(byte)] >> bit) & 1) != ((y[static_cast<std::size_t>(byte)] >> bit) & 1))
			return false;
	}
	return true;
}

struct delegated {
	ip_addr prefix;
	std::string cls;
	std::string source; // the interface that carries it; empty for the ULA prefix
};

std::vector<delegated> delegated_prefixes()
{
	std::vector<delegated> out;
	if (rzd.ula_prefix)
		out.push_back({*rzd.ula_prefix, "local", ""});
	for (auto &i : rzd.interfaces) {
		if (i->state != iface_state::up)
			continue;
		for (auto &p : i->prefixes) {
			if (p.family != AF_INET6 || p.valid == 0)
				continue;
			bool dup = std::any_of(out.begin(), out.end(), [&](const delegated &d) {
				return d.prefix.address == p.address && d.prefix.mask == p.mask;
			});
			if (!dup)
				out.push_back({p, i->name, i->name});
		}
	}
	return out;
}

const prefix_assignment *current(const std::string &iface, const ip_addr &from)
{
	for (auto &a : rzd.assignments)
		if (a.iface == iface && a.delegated.address == from.address && a.delegated.mask == from.mask)
			return &a;
	return nullptr;
}

// The sub-prefix for one interface: the one it has, else its hint, else the
// first free one.
std::optional<ip_addr> choose(const interface &i, const delegated &d, const std::vector<prefix_assignment> &taken)
{
	int len = i.config.ip6assign;
	auto is_free = [&](const ip_addr &p) {
		return std::none_of(taken.begin(), taken.end(), [&](const prefix_assignment &t) {
			return overlaps(t.assigned, p);
		});
	};
	if (const prefix_assignment *a = current(i.name, d.prefix); a && a->assigned.mask == len && is_free(a->assigned))
		return a->assigned;
	int bits = len - d.prefix.mask;
	std::uint64_t count = bits >= 63 ? (1ULL << 63) : (1ULL << bits);
	if (i.config.ip6hint >= 0) {
		auto p = prefix_sub(d.prefix, len, static_cast<std::uint64_t>(i.config.ip6hint) & (count - 1));
		if (p && is_free(*p))
			return p;
	}
	// At most a few hundred interfaces: the first free ones are near the start.
	for (std::uint64_t id = 0; id < count && id < 4096; id++) {
		auto p = prefix_sub(d.prefix, len, id);
		if (p && is_free(*p))
			return p;
	}
	return std::nullopt;
}

std::vector<prefix_assignment> wanted()
{
	std::vector<prefix_assignment> out;
	auto dps = delegated_prefixes();
	for (auto &d : dps) {
		// Those that keep what they have go first, so nobody's sub-prefix
		// moves because another interface came up.
		std::vector<interface *> order;
		for (auto &i : rzd.interfaces) {
			const iface_config &c = i->config;
			if (c.ip6assign < 0 || i->state != iface_state::up || i->l3_device.empty() || i->name == d.source)
				continue;
			if (!c.ip6class.empty() && std::find(c.ip6class.begin(), c.ip6class.end(), d.cls) == c.ip6class.end())
				continue;
			if (c.ip6assign < d.prefix.mask || c.ip6assign > 128)
				continue;
			order.push_back(i.get());
		}
		std::stable_partition(order.begin(), order.end(),
				      [&](interface *i) { return current(i->name, d.prefix) != nullptr; });
		std::vector<prefix_assignment> taken;
		for (interface *i : order) {
			auto sub = choose(*i, d, taken);
			if (!sub) {
				vane::log_msg(vane::severity::warning, "Interface '%s': no free /%d left in %s/%d",
					      i->name.c_str(), i->config.ip6assign, d.prefix.address.c_str(), d.prefix.mask);
				continue;
			}
			prefix_assignment a;
			a.iface = i->name;
			a.dev = i->l3_device;
			a.delegated = d.prefix;
			a.cls = d.cls;
			a.assigned = *sub;
			bytes16 b;
			to_bytes(*sub, b);
			b[15] |= 1;
			a.local = *sub;
			a.local.address = to_text(b);
			a.local.preferred = d.prefix.preferred;
			a.local.valid = d.prefix.valid;
			taken.push_back(a);
			out.push_back(a);
		}
	}
	return out;
}

route_entry unreachable_route(const ip_addr &p)
{
	route_entry r;
	r.family = AF_INET6;
	r.target = p.address;
	r.mask = p.mask;
	r.unreachable = true;
	r.metric = 2147483647; // below every real route to a part of it
	return r;
}

bool busy, again;

} // namespace

std::optional<ip_addr> prefix_sub(const ip_addr &from, int len, std::uint64_t id)
{
	if (from.family != AF_INET6 || len < from.mask || len > 128 || (len - from.mask < 64 && id >> (len - from.mask)))
		return std::nullopt;
	bytes16 b;
	if (!to_bytes(from, b))
		return std::nullopt;
	// Clear the host bits, then write id into bits [from.mask, len).
	for (int bit = from.mask; bit < 128; bit++)
		b[static_cast<std::size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
	for (int bit = len - 1, k = 0; bit >= from.mask && k < 64; bit--, k++)
		if ((id >> k) & 1)
			b[static_cast<std::size_t>(bit / 8)] |= static_cast<unsigned char>(0x80u >> (bit % 8));
	ip_addr out;
	out.family = AF_INET6;
	out.address = to_text(b);
	out.mask = len;
	return out;
}

void prefix_update(interface *announcing)
{
	if (busy) {
		again = true;
		return;
	}
	busy = true;
	std::vector<std::string> changed;
	do {
		again = false;
		auto want = wanted();
		std::string err;
		// Gone: deprecated while the interface stays up (clients move on
		// before the address goes), removed when it went down.
		for (auto &old : rzd.assignments) {
			bool kept = std::any_of(want.begin(), want.end(), [&](const prefix_assignment &w) {
				return w.iface == old.iface && w.dev == old.dev && w.assigned == old.assigned;
			});
			if (kept)
				continue;
			interface *i = iface_find(old.iface);
			ip_addr dep = old.local;
			if (i && i->state == iface_state::up && i->l3_device == old.dev) {
				dep.preferred = 0;
				dep.valid = std::min<std::uint32_t>(old.local.valid, 7200);
				if (system::addr_add(old.dev, dep, err))
					vane::log_msg(vane::severity::notice, "Interface '%s': %s/%d withdrawn, deprecated",
						      old.iface.c_str(), old.assigned.address.c_str(), old.assigned.mask);
			} else {
				system::addr_del(old.dev, dep);
			}
			changed.push_back(old.iface);
		}
		for (auto &w : want) {
			auto it = std::find_if(rzd.assignments.begin(), rzd.assignments.end(), [&](const prefix_assignment &a) {
				return a.iface == w.iface && a.dev == w.dev && a.assigned == w.assigned;
			});
			if (it != rzd.assignments.end() && it->local == w.local)
				continue; // as installed, lifetimes too
			if (!system::addr_add(w.dev, w.local, err))
				vane::log_msg(vane::severity::err, "Interface '%s': %s", w.iface.c_str(), err.c_str());
			else if (it == rzd.assignments.end())
				vane::log_msg(vane::severity::notice, "Interface '%s': assigned %s/%d from %s/%d",
					      w.iface.c_str(), w.assigned.address.c_str(), w.assigned.mask,
					      w.delegated.address.c_str(), w.delegated.mask);
			changed.push_back(w.iface);
		}
		rzd.assignments = want;

		// The unreachable routes of the delegated prefixes in use.
		std::vector<route_entry> routes;
		for (auto &d : delegated_prefixes())
			routes.push_back(unreachable_route(d.prefix));
		for (auto &r : rzd.prefix_routes)
			if (std::find(routes.begin(), routes.end(), r) == routes.end())
				system::route_del("lo", r);
		std::vector<route_entry> installed;
		for (auto &r : routes) {
			if (std::find(rzd.prefix_routes.begin(), rzd.prefix_routes.end(), r) != rzd.prefix_routes.end() ||
			    system::route_add("lo", r, err))
				installed.push_back(r);
			else
				vane::log_msg(vane::severity::err, "%s", err.c_str());
		}
		rzd.prefix_routes = installed;
	} while (again);
	busy = false;
	std::sort(changed.begin(), changed.end());
	changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
	for (auto &n : changed)
		if (interface *i = iface_find(n); i && i != announcing && i->state == iface_state::up)
			iface_announce(*i, "update");
}

void prefix_stop_all()
{
	for (auto &a : rzd.assignments)
		system::addr_del(a.dev, a.local);
	rzd.assignments.clear();
	for (auto &r : rzd.prefix_routes)
		system::route_del("lo", r);
	rzd.prefix_routes.clear();
}

} // namespace razura
