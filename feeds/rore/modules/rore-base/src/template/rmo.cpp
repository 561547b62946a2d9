/*
 * Maps translation files into memory and answers lookups by hashed key. Loading a language gathers
 * its files into one catalog on a list owned by rmo_catalogs, while active_catalog is a plain
 * pointer into that list and says which catalog translations use. A translation hashes message,
 * context and plural index to a key, then searches the active catalog's archives in turn until one
 * yields a value. A catalog must be loaded before it can be made active, and closing it ends the
 * life of the views handed out from its files.
 */
#include "rmo.hpp"

#include "keyhash.hpp"
#include "plural.hpp"

#include <libvane/reader.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace rore_tmpl {

namespace {

constexpr std::size_t entry_size = 16;

std::unique_ptr<rmo_catalog> rmo_catalogs; // most recently loaded first
rmo_catalog *active_catalog = nullptr;

// "de" is compared as "de" and four NULs, so it does not match "de-at".
bool same_lang(const rmo_catalog &c, std::string_view lang)
{
	// The first 6 bytes of the NUL-padded codes.
	char want[6] = {};
	std::memcpy(want, lang.data(), lang.size() < 6 ? lang.size() : 6);
	return std::memcmp(c.lang, want, 6) == 0;
}

rmo_catalog *find_catalog(std::string_view lang)
{
	for (rmo_catalog *c = rmo_catalogs.get(); c; c = c->next.get())
		if (same_lang(*c, lang))
			return c;
	return nullptr;
}

} // namespace

bool rmo_archive::init(std::span<const std::uint8_t> bytes)
{
	// The last 4 bytes are a big-endian offset to the index, which runs from there up to those
	// bytes. With 100 bytes and offset 64 the count is (100 - 4 - 64) / 16 = 2; a remainder below
	// 16 bytes is ignored. An offset of exactly size - 4 is accepted as an empty index.
	if (bytes.size() < 4)
		return false;
	vane::byte_reader trailer(bytes.subspan(bytes.size() - 4));
	std::uint32_t offset = trailer.be32().value_or(0);
	if (offset > bytes.size() - 4)
		return false;
	data_ = bytes;
	index_ = offset;
	count_ = (bytes.size() - 4 - offset) / entry_size;
	return true;
}

std::unique_ptr<rmo_archive> rmo_archive::from_bytes(std::span<const std::uint8_t> bytes)
{
	auto a = std::make_unique<rmo_archive>(made_here{});
	if (!a->init(bytes))
		return nullptr;
	return a;
}

std::unique_ptr<rmo_archive> rmo_archive::rmo_open(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	struct stat st {};
	void *map = MAP_FAILED;
	std::size_t size = 0;
	// mmap rejects a length of 0, so an empty file leaves map at MAP_FAILED.
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
		size = static_cast<std::size_t>(st.st_size);
		map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	}
	// The mapping keeps the file; the descriptor is not needed past here.
	::close(fd);
	if (map == MAP_FAILED)
		return nullptr;
	auto a = std::make_unique<rmo_archive>(made_here{});
	// Both members are set before init so that the destructor can unmap when init refuses the
	// bytes.
	a->mapped_ = true;
	a->data_ = {static_cast<const std::uint8_t *>(map), size};
	if (!a->init(a->data_))
		return nullptr; // the destructor unmaps
	return a;
}

rmo_archive::~rmo_archive()
{
	if (mapped_ && !data_.empty())
		munmap(const_cast<std::uint8_t *>(data_.data()), data_.size());
	// Unlink iteratively: a long list must not recurse deeply.
	while (next) {
		auto n = std::move(next->next);
		next = std::move(n);
	}
}

// i must be below count(): subspan does not check its range. Given that, all 16 bytes are present
// and the fallbacks to 0 are not reached.
rmo_entry rmo_archive::entry(std::size_t i) const
{
	vane::byte_reader r(data_.subspan(index_ + i * entry_size, entry_size));
	rmo_entry e{};
	e.key_id = r.be32().value_or(0);
	e.value_id = r.be32().value_or(0);
	e.value_offset = r.be32().value_or(0);
	e.value_length = r.be32().value_or(0);
	return e;
}

std::optional<std::string_view> rmo_archive::value(const rmo_entry &e) const
{
	// Subtracting avoids a 32-bit sum that could wrap: offset 16 plus length 0xfffffff8 would give
	// 8 and pass.
	if (e.value_offset > data_.size() || e.value_length > data_.size() - e.value_offset)
		return std::nullopt;
	return std::string_view(reinterpret_cast<const char *>(data_.data()) + e.value_offset, e.value_length);
}

std::optional<std::string_view> rmo_archive::find(std::uint32_t key_id) const
{
	if (count_ == 0)
		return std::nullopt;
	// Works only on an index sorted by ascending key id. The indexes are unsigned, so a key below
	// the first entry must leave at mid == 0, before mid - 1 wraps around.
	std::size_t low = 0, high = count_ - 1;
	while (low <= high) {
		std::size_t mid = low + (high - low) / 2;
		rmo_entry e = entry(mid);
		if (e.key_id == key_id)
			return value(e);
		if (e.key_id < key_id)
			low = mid + 1;
		else if (mid == 0)
			break;
		else
			high = mid - 1;
	}
	return std::nullopt;
}

int rmo_load_catalog(std::string_view lang, const char *dir)
{
	// A loaded language is made active without reading the directory again.
	if (rmo_catalog *c = find_catalog(lang)) {
		active_catalog = c;
		return 0;
	}
	if (!dir)
		return -1;
	std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
	if (!d)
		return -1;
	auto cat = std::make_unique<rmo_catalog>();
	std::memcpy(cat->lang, lang.data(), lang.size() < 5 ? lang.size() : 5);
	std::string pattern = "*.";
	pattern.append(lang).append(".rmo");
	while (dirent *e = readdir(d.get())) {
		if (fnmatch(pattern.c_str(), e->d_name, 0) != 0)
			continue;
		std::string path = std::string(dir) + "/" + e->d_name;
		auto a = rmo_archive::rmo_open(path);
		if (!a)
			continue; // skipped without a word
		// Each file goes in front, so the one readdir returned last is searched first.
		a->next = std::move(cat->archives);
		cat->archives = std::move(a);
	}
	bool has_files = cat->archives != nullptr;
	cat->next = std::move(rmo_catalogs);
	rmo_catalogs = std::move(cat);
	// A newly read catalog becomes active only if none is; otherwise rmo_change_catalog has to
	// switch to it.
	if (!active_catalog)
		active_catalog = rmo_catalogs.get();
	return has_files ? 0 : -1;
}

int rmo_change_catalog(std::string_view lang)
{
	rmo_catalog *c = find_catalog(lang);
	if (!c)
		return -1;
	active_catalog = c;
	return 0;
}

void rmo_close_catalog(std::string_view lang)
{
	// p points at the owning pointer itself, so the head and a later node are unlinked the same
	// way.
	for (std::unique_ptr<rmo_catalog> *p = &rmo_catalogs; *p; p = &(*p)->next) {
		if (!same_lang(**p, lang))
			continue;
		// Without this the pointer would dangle. Translations then report rmo_no_catalog, even if
		// other languages are still loaded.
		if (active_catalog == p->get())
			active_catalog = nullptr;
		std::unique_ptr<rmo_catalog> gone = std::move(*p);
		*p = std::move(gone->next);
		return;
	}
}

const rmo_catalog *rmo_active_catalog()
{
	return active_catalog;
}

std::optional<std::string_view> rmo_lookup(const rmo_archive *list, std::uint32_t key_id)
{
	// An entry whose value reaches beyond its file counts as a miss, and the next archive is
	// tried.
	for (const rmo_archive *a = list; a; a = a->next.get())
		if (auto v = a->find(key_id))
			return v;
	return std::nullopt;
}

int rmo_translate_ctxt(std::string_view msg, const std::string_view *ctx, std::string_view &out)
{
	if (!active_catalog)
		return rmo_no_catalog;
	std::uint32_t key = rmo_canon_hash(msg, ctx, -1);
	// 0 is what the hash gives for text it cannot key, and it is also the id of the header entry,
	// so it must not be looked up as a message.
	if (key == 0)
		return rmo_not_found;
	auto v = rmo_lookup(active_catalog->archives.get(), key);
	if (!v)
		return rmo_not_found;
	out = *v;
	return rmo_found;
}

int rmo_plural_lookup(const rmo_archive *list, std::int32_t n, std::string_view singular, std::string_view plural,
		      const std::string_view *ctx, std::string_view &out)
{
	// The plural header sits under key 0, and the first archive that has one decides for the whole
	// list. With "plural=(n != 1);" and n = 5 the index is 1, which becomes part of the key.
	// Without a header the same n != 1 rule applies.
	std::optional<std::string_view> header;
	for (const rmo_archive *a = list; a && !header; a = a->next.get())
		header = a->find(0);
	int index = header ? plural_index(*header, n) : (n != 1 ? 1 : 0);
	std::uint32_t key = rmo_canon_hash(singular, ctx, index);
	if (key == 0)
		return rmo_not_found;
	if (auto v = rmo_lookup(list, key))
		out = *v;
	else
		out = n == 1 ? singular : plural;
	return rmo_found;
}

int rmo_translate_plural_ctxt(std::int32_t n, std::string_view singular, std::string_view plural,
			      const std::string_view *ctx, std::string_view &out)
{
	if (!active_catalog)
		return rmo_no_catalog;
	return rmo_plural_lookup(active_catalog->archives.get(), n, singular, plural, ctx, out);
}

} // namespace rore_tmpl
