#include <utility>
#include <vector>

#include <libvane/defer.h>
#include <libvane/evloop.h>

namespace vane {

namespace {

std::vector<std::shared_ptr<void>> &held()
{
	static std::vector<std::shared_ptr<void>> objects;
	return objects;
}

evloop_timeout next_turn{};

void release_held(evloop_timeout *)
{
	// Destructors may hand over more: those wait for the turn after.
	std::vector<std::shared_ptr<void>> now;
	now.swap(held());
}

} // namespace

void release_later(std::shared_ptr<void> p)
{
	if (!p)
		return;
	held().push_back(std::move(p));
	if (!next_turn.pending) {
		next_turn.cb = release_held;
		evloop_timeout_set(&next_turn, 0);
	}
}

} // namespace vane
