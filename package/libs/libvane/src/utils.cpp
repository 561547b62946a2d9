/*
 * Packs several zeroed areas into one heap block and creates directory paths with missing parents,
 * both reporting failure through the return value, a null pointer or -1.
 */
#include <libvane/utils.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Rounds up to a multiple of the strictest alignment, so with 16 a size of 20 becomes 32. Near the
// top of size_t the sum wraps to a small value, which callers detect as a result below the input.
constexpr size_t align_up(size_t n)
{
	constexpr size_t a = alignof(std::max_align_t);
	return (n + a - 1) & ~(a - 1);
}

} // namespace

void *calloc_multi(size_t size, ...)
{
	va_list ap;
	// First pass: total size with every area aligned, refusing overflow.
	size_t total = align_up(size);
	if (total < size)
		return nullptr;
	va_start(ap, size);
	for (;;) {
		void **ptr = va_arg(ap, void **);
		if (!ptr)
			break;
		size_t extra = va_arg(ap, size_t);
		size_t a = align_up(extra);
		if (a < extra || total + a < total) {
			va_end(ap);
			errno = ENOMEM;
			return nullptr;
		}
		total += a;
	}
	va_end(ap);

	char *block = static_cast<char *>(calloc(1, total ? total : 1));
	if (!block)
		return nullptr;

	// The second pass repeats the first one's rounding, so offsets stay inside the block: with
	// 16-byte alignment, size 20 and extras 5 and 40 give offsets 32 and 48 in 96 bytes.
	size_t off = align_up(size);
	va_start(ap, size);
	for (;;) {
		void **ptr = va_arg(ap, void **);
		if (!ptr)
			break;
		size_t extra = va_arg(ap, size_t);
		*ptr = block + off;
		off += align_up(extra);
	}
	va_end(ap);
	return block;
}

int mkdir_p(const char *path, mode_t mode)
{
	if (!path || !*path) {
		errno = ENOENT;
		return -1;
	}
	std::string p(path);
	// Create every prefix ending before a '/', then the whole path.
	for (size_t i = 1; i <= p.size(); i++) {
		if (i < p.size() && p[i] != '/')
			continue;
		// Skips the root and repeated or trailing slashes: "/a//b" creates "/a" and then "/a//b".
		if (p[i - 1] == '/')
			continue;
		std::string prefix = p.substr(0, i);
		if (mkdir(prefix.c_str(), mode) == 0)
			continue;
		// The stat below may overwrite errno, so mkdir's own error is kept for the caller.
		int err = errno;
		struct stat st;
		if (err == EEXIST && stat(prefix.c_str(), &st) == 0) {
			if (S_ISDIR(st.st_mode))
				continue;
			errno = ENOTDIR;
			return -1;
		}
		errno = err;
		return -1;
	}
	return 0;
}
