// Releasing, from inside a callback, what the callback belongs to: the
// object is handed to the event loop, which drops it at its next turn, once
// every caller up the stack has returned.
//
//   vane::release_later(std::move(stream_));             // any std::unique_ptr
//   vane::release_later(std::unique_ptr<cbus_context, decltype(&cbus_free)>(ctx, cbus_free));
//
// What is still held when evloop_done() runs is dropped at the next turn of
// a later loop, or at exit.
#pragma once

#include <memory>

namespace vane {

void release_later(std::shared_ptr<void> p);

template <class T, class D>
void release_later(std::unique_ptr<T, D> p)
{
	if (p)
		release_later(std::shared_ptr<void>(std::move(p)));
}

} // namespace vane
