// RMO message catalogs: one mapped file per package and language, an index of
// 16-byte entries sorted by key id, found through the file's last 4 bytes.
//
// Catalogs live for the process: rmo_load_catalog maps every matching file of
// a directory, and lookups are binary searches over the mapped index without
// allocation. Values point into the mapping and stay valid until the catalog
// is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rore_tmpl {

struct rmo_entry {
	std::uint32_t key_id;
	std::uint32_t value_id;
	std::uint32_t value_offset;
	std::uint32_t value_length;
};

// One opened catalog file, or a catalog image in memory (for tests and the
// fuzzer). The bytes are never written.
class rmo_archive {
	struct made_here {}; // only rmo_open and from_bytes construct

      public:
	explicit rmo_archive(made_here) {}
	// nullptr when the file cannot be opened or mapped (also when empty) or
	// its trailer points past size - 4.
	static std::unique_ptr<rmo_archive> rmo_open(const std::string &path);
	// The same checks over bytes the caller keeps alive.
	static std::unique_ptr<rmo_archive> from_bytes(std::span<const std::uint8_t> bytes);
	~rmo_archive();
	rmo_archive(const rmo_archive &) = delete;
	rmo_archive &operator=(const rmo_archive &) = delete;

	std::size_t count() const { return count_; }
	rmo_entry entry(std::size_t i) const;
	// The value of an entry, or nothing when it reaches beyond the file.
	std::optional<std::string_view> value(const rmo_entry &e) const;
	// The value stored under key id (binary search), if any.
	std::optional<std::string_view> find(std::uint32_t key_id) const;

	std::unique_ptr<rmo_archive> next;

      private:
	bool init(std::span<const std::uint8_t> bytes);
	std::span<const std::uint8_t> data_;
	std::size_t index_ = 0;
	std::size_t count_ = 0;
	bool mapped_ = false;
};

struct rmo_catalog {
	char lang[6] = {};
	std::unique_ptr<rmo_archive> archives; // searched in list order
	std::unique_ptr<rmo_catalog> next;
};

// Translation results.
constexpr int rmo_found = 0;
constexpr int rmo_not_found = -1;
constexpr int rmo_no_catalog = -2;

// 0 when the language's catalog is (already) loaded and holds a file.
int rmo_load_catalog(std::string_view lang, const char *dir);
int rmo_change_catalog(std::string_view lang);
void rmo_close_catalog(std::string_view lang);
// The catalog translations use, or nullptr.
const rmo_catalog *rmo_active_catalog();

// The translation of (context, message) in the active catalog.
int rmo_translate_ctxt(std::string_view msg, const std::string_view *ctx, std::string_view &out);
// The form for n; a missing translation gives the untranslated singular
// (n = 1) or plural with rmo_found.
int rmo_translate_plural_ctxt(std::int32_t n, std::string_view singular, std::string_view plural,
			      const std::string_view *ctx, std::string_view &out);

// Search over an explicit list of archives (used by the above).
std::optional<std::string_view> rmo_lookup(const rmo_archive *list, std::uint32_t key_id);
int rmo_plural_lookup(const rmo_archive *list, std::int32_t n, std::string_view singular, std::string_view plural,
		      const std::string_view *ctx, std::string_view &out);

} // namespace rore_tmpl
