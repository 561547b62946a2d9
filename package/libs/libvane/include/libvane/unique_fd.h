// A descriptor owned by exactly one object and closed when it goes.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace vane {

class unique_fd {
      public:
	unique_fd() = default;
	// Takes ownership of fd (-1 for none).
	explicit unique_fd(int fd) noexcept : fd_(fd) {}
	unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
	unique_fd &operator=(unique_fd &&o) noexcept
	{
		if (this != &o)
			reset(o.release());
		return *this;
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd() { reset(); }

	int get() const noexcept { return fd_; }
	explicit operator bool() const noexcept { return fd_ >= 0; }
	// Gives the descriptor up without closing it.
	int release() noexcept { return std::exchange(fd_, -1); }
	// Closes the held descriptor (keeping errno) and holds fd instead.
	void reset(int fd = -1) noexcept
	{
		if (fd_ >= 0 && fd_ != fd) {
			int saved = errno;
			::close(fd_);
			errno = saved;
		}
		fd_ = fd;
	}

      private:
	int fd_ = -1;
};

} // namespace vane
