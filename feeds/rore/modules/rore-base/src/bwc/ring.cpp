// Ring files: mapped, updated in place, one shift of 59 records per store.
#include "ring.hpp"

#include <libvane/unique_fd.h>
#include <libvane/utils.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bwc {

namespace {

vane::unique_fd open_ring(const std::string &path, bool &created)
{
	created = false;
	vane::unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
	if (fd || errno != ENOENT)
		return fd;
	auto slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0 && mkdir_p(path.substr(0, slash).c_str(), 0700) < 0)
		return fd;
	fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
	created = static_cast<bool>(fd);
	return fd;
}

} // namespace

std::uint32_t record_time(std::span<const std::uint8_t> record)
{
	std::uint32_t t = 0;
	if (record.size() >= sizeof t)
		std::memcpy(&t, record.data(), sizeof t);
	return t;
}

ring_file::ring_file(std::string path) : path_(std::move(path)) {}

ring_file::~ring_file()
{
	unmap();
}

void ring_file::unmap()
{
	if (map_) {
		int saved = errno;
		munmap(map_, size_);
		errno = saved;
	}
	map_ = nullptr;
	size_ = 0;
}

// Whether the held mapping still is the whole of the file at the path: the
// same file, not replaced or resized. (No descriptor is kept: a daemon with
// many devices would run out of them.)
bool ring_file::still_valid(std::size_t full) const
{
	if (!map_ || size_ != full)
		return false;
	struct stat st;
	return lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_ &&
	       static_cast<std::size_t>(st.st_size) == full;
}

store_result ring_file::store(std::span<const std::uint8_t> record)
{
	const std::size_t rs = record.size();
	const std::size_t full = ring_length * rs;
	bool reset = false;
	if (!still_valid(full)) {
		unmap();
		bool created = false;
		vane::unique_fd fd = open_ring(path_, created);
		if (!fd)
			return store_result::failed;
		struct stat st;
		if (fstat(fd.get(), &st) < 0)
			return store_result::failed;
		if (!S_ISREG(st.st_mode)) {
			errno = EINVAL;
			return store_result::failed;
		}
		if (static_cast<std::size_t>(st.st_size) != full) {
			// A new file, or one cut short or grown by someone else:
			// start it again as a ring of empty records rather than
			// map past its end. Set to the ring's size directly (never
			// through 0), so that a reader's mapping, never longer
			// than a ring, stays backed.
			if (ftruncate(fd.get(), static_cast<off_t>(full)) < 0)
				return store_result::failed;
			reset = !created;
		}
		void *p = mmap(nullptr, full, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
		if (p == MAP_FAILED)
			return store_result::failed;
		map_ = static_cast<std::uint8_t *>(p);
		size_ = full;
		ino_ = st.st_ino;
		dev_ = st.st_dev;
		if (reset)
			std::memset(map_, 0, full);
	}
	std::uint8_t *p = map_;
	std::uint8_t *last = p + full - rs;
	const std::uint32_t newest = record_time({last, rs});
	const std::uint32_t t = record_time(record);
	store_result r = reset ? store_result::reset : store_result::stored;
	if (t > newest) {
		std::memmove(p, p + rs, full - rs);
	} else if (newest - t > ring_length) {
		std::memset(p, 0, full);
		r = store_result::restarted;
	} else {
		return store_result::dropped;
	}
	std::memcpy(last, record.data(), rs);
	return r;
}

store_result ring_store(const std::string &path, std::span<const std::uint8_t> record)
{
	return ring_file(path).store(record);
}

ring_view::ring_view(const std::string &path, std::size_t record_size)
{
	vane::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		return;
	struct stat st;
	if (fstat(fd.get(), &st) < 0)
		return;
	if (!S_ISREG(st.st_mode)) {
		errno = EINVAL;
		return;
	}
	// Only whole records that the file really holds are mapped: a short or
	// empty file never lets a read run past its end.
	std::size_t have = static_cast<std::size_t>(st.st_size) / record_size;
	if (have > ring_length)
		have = ring_length;
	size_ = have * record_size;
	ok_ = true;
	if (size_ == 0)
		return;
	void *p = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
	if (p == MAP_FAILED) {
		size_ = 0;
		ok_ = false;
		return;
	}
	map_ = p;
}

ring_view::~ring_view()
{
	if (map_) {
		int saved = errno;
		munmap(map_, size_);
		errno = saved;
	}
}

} // namespace bwc
