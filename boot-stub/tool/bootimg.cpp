// bootimg: the host side of building a boot image.
//
//   bootimg cpio ROOT-DIR OUT         newc archive of a root directory
//   bootimg check-archive FILE        is FILE a newc archive?
//   bootimg payload KERNEL DTB OUT DTB-ADDRESS DTB-ROOM
//                                     kernel raw image + appended device tree
//   bootimg pack PAYLOAD OUT          LZMA-alone stream with its real size
//   bootimg check-stream STREAM       is STREAM a whole header whose size fits?
//   bootimg wrap LOADER OUT           outer ELF around the raw loader image
//
// Every step refuses input that would not fit the board's memory layout.
#include <lzma.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns a root directory into a cpio archive, joins a kernel to its device tree, compresses the
// result and wraps a raw loader in an ELF file. One run does one action, chosen in main. The
// builders return complete byte vectors, and write_file gets its bytes only after a builder has
// succeeded, so refused input leaves an existing output file as it was. The load and link
// addresses below are shared: their distance limits the payload, the unpacked size and the loader.
// Errors travel as exceptions to main, which prints them and returns 1.
constexpr std::uint32_t load_address = 0x80060000;
constexpr std::uint32_t stub_link_address = 0x81800000;
// This is 24,772,608 bytes, or 23.625 MiB. pack, check_stream and wrap all compare against it, so
// moving either address changes all three limits.
constexpr std::uint32_t kernel_room = stub_link_address - load_address; // 0x017A0000
constexpr std::uint32_t fdt_magic = 0xD00DFEED;

struct failure : std::runtime_error {
	using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw failure("cannot read " + path.string());
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes to a sibling ".tmp" file and then renames it over the target, so a failed or interrupted
// write does not leave a half-written output under the final name.
void write_file(const fs::path &path, std::span<const std::uint8_t> bytes)
{
	const fs::path tmp = path.string() + ".tmp";
	{
		std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		// The flush forces buffered bytes out while the error can still be reported; a failure in
		// the destructor would go unnoticed. The enclosing block closes the file before the
		// rename.
		if (!out.flush())
			throw failure("cannot write " + tmp.string());
	}
	fs::rename(tmp, path);
}

// Base 0 accepts decimal, 0x-prefixed hexadecimal and 0-prefixed octal, so "0x1000" and "4096"
// give the same value. Text without a number makes stoull throw its own exception, which main also
// catches.
std::uint32_t parse_number(std::string_view text)
{
	std::size_t used = 0;
	const unsigned long long v = std::stoull(std::string(text), &used, 0);
	// stoull stops at the first character it cannot use, so comparing the count with the length
	// rejects input such as "4096k".
	if (used != text.size() || v > 0xFFFFFFFFull)
		throw failure("not a 32-bit number: " + std::string(text));
	return static_cast<std::uint32_t>(v);
}

std::string hex(std::uint32_t v)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%08X", v);
	return buf;
}

void put_be16(std::vector<std::uint8_t> &out, std::uint16_t v)
{
	out.push_back(static_cast<std::uint8_t>(v >> 8));
	out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads four bytes, most significant first, and throws rather than reading past the end of the
// span.
std::uint32_t get_be32(std::span<const std::uint8_t> b, std::size_t at)
{
	if (at + 4 > b.size())
		throw failure("truncated input");
	return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// ---- newc cpio ----

struct cpio_entry {
	std::string name;
	std::uint32_t mode = 0;
	std::uint32_t nlink = 1;
	std::uint32_t rdev_major = 0;
	std::uint32_t rdev_minor = 0;
	std::vector<std::uint8_t> data;
};

// The device nodes every root file system of this image carries, owned by
// user and group 0: the kernel opens the console before /init runs.
struct device_node {
	const char *name;
	char type;
	std::uint32_t major, minor, permissions;
};
constexpr std::array<device_node, 8> device_nodes{{
	{"dev/console", 'c', 5, 1, 0600},
	{"dev/null", 'c', 1, 3, 0666},
	{"dev/zero", 'c', 1, 5, 0666},
	{"dev/tty", 'c', 5, 0, 0666},
	{"dev/tty0", 'c', 4, 0, 0660},
	{"dev/tty1", 'c', 4, 1, 0660},
	{"dev/random", 'c', 1, 8, 0666},
	{"dev/urandom", 'c', 1, 9, 0666},
}};

cpio_entry special_entry(std::string name, std::uint32_t mode, std::uint32_t nlink, std::uint32_t major_number = 0,
			 std::uint32_t minor_number = 0)
{
	cpio_entry e;
	e.name = std::move(name);
	e.mode = mode;
	e.nlink = nlink;
	e.rdev_major = major_number;
	e.rdev_minor = minor_number;
	return e;
}

// Appends one member: header, NUL-terminated name, padding, data, padding. The padding is computed
// from the size of the whole archive, which works because each call leaves out at a multiple of 4
// for the next one.
void append_newc(std::vector<std::uint8_t> &out, const cpio_entry &e, std::uint32_t inode)
{
	if (e.data.size() > 0xFFFFFFFFu)
		throw failure(e.name + ": too large for a cpio archive");
	// Six magic characters and thirteen fields of eight hex digits make 110 bytes; the extra byte
	// is for the NUL of snprintf, which is not copied to the archive.
	char header[111];
	// Owner, group and modification time are written as zero, so the archive does not depend on
	// who built the tree or when. The name size counts the terminating NUL.
	std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", inode,
		      e.mode, 0u, 0u, e.nlink, 0u, static_cast<std::uint32_t>(e.data.size()), 0u, 0u, e.rdev_major,
		      e.rdev_minor, static_cast<std::uint32_t>(e.name.size() + 1), 0u);
	out.insert(out.end(), header, header + 110);
	out.insert(out.end(), e.name.begin(), e.name.end());
	out.push_back(0);
	// For "dev" in an empty archive, 110 + 3 + 1 = 114 bytes are padded to 116 before the data
	// starts.
	while (out.size() % 4 != 0)
		out.push_back(0);
	out.insert(out.end(), e.data.begin(), e.data.end());
	while (out.size() % 4 != 0)
		out.push_back(0);
}

// Walks the tree depth first and appends a directory before its contents, because an extractor
// that works in archive order needs the parent to exist first.
void collect(const fs::path &root, const fs::path &dir, std::vector<cpio_entry> &entries)
{
	std::vector<fs::path> children;
	for (const auto &d : fs::directory_iterator(dir))
		children.push_back(d.path());
	// Directory iteration has no defined order; sorting makes the same tree give the same archive.
	std::sort(children.begin(), children.end());
	for (const auto &path : children) {
		struct stat st {};
		// lstat describes a symbolic link itself, so links are archived as links and a link to a
		// directory is not descended into.
		if (::lstat(path.c_str(), &st) != 0)
			throw failure("cannot stat " + path.string());
		cpio_entry e;
		e.name = path.lexically_relative(root).generic_string(); // never through a link
		e.mode = st.st_mode;
		// Files with several hard links are stored as separate members with a link count of 1,
		// each with its own copy of the data.
		e.nlink = S_ISDIR(st.st_mode) ? 2 : 1;
		if (S_ISREG(st.st_mode)) {
			e.data = read_file(path);
		} else if (S_ISLNK(st.st_mode)) {
			const std::string target = fs::read_symlink(path).string();
			e.data.assign(target.begin(), target.end());
		} else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
			e.rdev_major = major(st.st_rdev);
			e.rdev_minor = minor(st.st_rdev);
		}
		// The type is saved from st before the entry is moved into the list, where its name and
		// data then live.
		const bool is_dir = S_ISDIR(st.st_mode);
		entries.push_back(std::move(e));
		if (is_dir)
			collect(root, path, entries);
	}
}

// Collects the tree, adds missing device nodes, then serialises everything. Nodes can thus be left
// out of the staged directory, which lets an unprivileged user build it.
std::vector<std::uint8_t> make_archive(const fs::path &root)
{
	if (!fs::is_directory(root))
		throw failure(root.string() + " is not a directory");
	std::vector<cpio_entry> entries;
	collect(root, root, entries);

	// Names found in the tree take precedence: a node from the table is added only if the tree has
	// no entry of that name, whatever that entry's type.
	std::map<std::string, bool> present;
	for (const auto &e : entries)
		present[e.name] = true;
	// The directory must precede the nodes appended after it, or they would have no parent when
	// unpacked.
	if (!present.contains("dev"))
		entries.push_back(special_entry("dev", S_IFDIR | 0755, 2));
	for (const auto &node : device_nodes) {
		if (present.contains(node.name))
			continue;
		entries.push_back(special_entry(node.name, (node.type == 'c' ? S_IFCHR : S_IFBLK) | node.permissions, 1,
						node.major, node.minor));
	}

	std::vector<std::uint8_t> out;
	// Each member gets its own inode number, so no two look like hard links to one file.
	std::uint32_t inode = 300;
	for (const auto &e : entries)
		append_newc(out, e, inode++);
	// The newc format marks its end with a member of this name; the zeros that follow fill the
	// archive to a multiple of 512 bytes.
	append_newc(out, special_entry("TRAILER!!!", 0, 1), 0);
	while (out.size() % 512 != 0)
		out.push_back(0);
	return out;
}

bool is_newc(std::span<const std::uint8_t> b)
{
	constexpr std::string_view magic = "070701";
	// The length test comes first, so the comparison cannot run past a short file. Only the first
	// header's magic is examined, not the members.
	return b.size() >= 110 && std::equal(magic.begin(), magic.end(), b.begin());
}

// ---- payload ----

std::vector<std::uint8_t> make_payload(std::span<const std::uint8_t> kernel, std::span<const std::uint8_t> dtb,
				       std::uint32_t dtb_address, std::uint32_t dtb_room)
{
	// The kernel finds its device tree directly behind its own image, so the two must meet
	// exactly. A kernel of 0x500000 bytes needs DTB-ADDRESS 0x80560000. The first test keeps the
	// unsigned subtraction from wrapping.
	if (dtb_address < load_address || dtb_address - load_address != kernel.size())
		throw failure("the kernel image ends at " +
			      hex(static_cast<std::uint32_t>(load_address + kernel.size())) +
			      " but looks for its device tree at " + hex(dtb_address));
	// A flattened device tree header is 40 bytes long; its first word is the magic and its second
	// the total size, both big-endian.
	if (dtb.size() < 40 || get_be32(dtb, 0) != fdt_magic)
		throw failure("the device tree is not a flattened device tree blob");
	if (get_be32(dtb, 4) != dtb.size())
		throw failure("the device tree's size field does not match its file");
	if (dtb.size() > dtb_room)
		throw failure("the device tree of " + std::to_string(dtb.size()) + " bytes exceeds the " +
			      std::to_string(dtb_room) + " bytes the kernel leaves for it");
	std::vector<std::uint8_t> out(kernel.begin(), kernel.end());
	out.insert(out.end(), dtb.begin(), dtb.end());
	return out;
}

// ---- LZMA-alone stream ----

std::vector<std::uint8_t> pack(std::span<const std::uint8_t> payload)
{
	if (payload.size() > kernel_room)
		throw failure("the payload of " + std::to_string(payload.size()) + " bytes does not fit the " +
			      std::to_string(kernel_room) + " bytes between the load address " + hex(load_address) +
			      " and the boot stub at " + hex(stub_link_address));
	lzma_options_lzma options{};
	// The preset call returns true on failure. It fills in the match finder and effort settings;
	// the assignments below then override the format parameters.
	if (lzma_lzma_preset(&options, 9))
		throw failure("liblzma has no preset 9");
	options.dict_size = 8u << 20;
	// These three values are packed into the first stream byte as (pb * 5 + lp) * 9 + lc, here (2
	// * 5 + 2) * 9 + 1 = 109, or 0x6D.
	options.lc = 1;
	options.lp = 2;
	options.pb = 2;
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_alone_encoder(&strm, &options) != LZMA_OK)
		throw failure("cannot set up the LZMA encoder");
	// Half as much again plus 4096 bytes leaves room for input that does not compress. Were it too
	// small, the call would not reach LZMA_STREAM_END and the step would fail.
	std::vector<std::uint8_t> out(payload.size() + payload.size() / 2 + 4096);
	strm.next_in = payload.data();
	strm.avail_in = payload.size();
	strm.next_out = out.data();
	strm.avail_out = out.size();
	const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
	const std::size_t produced = out.size() - strm.avail_out;
	// The encoder is released before its result is examined, so the failure path frees it too.
	lzma_end(&strm);
	if (r != LZMA_STREAM_END)
		throw failure("LZMA encoding failed");
	out.resize(produced);
	// The encoder writes "size unknown"; the loader needs the real size.
	const std::uint64_t size = payload.size();
	// The size occupies bytes 5 to 12, after the property byte and the four-byte dictionary size,
	// lowest byte first. A payload of 0x500000 bytes gives 00 00 50 followed by five zeros.
	for (std::size_t i = 0; i < 8; ++i)
		out[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
	return out;
}

// The loader reads the 13-byte header (properties, dictionary size, 64-bit
// little-endian unpacked size) and unpacks to the load address: a shorter
// stream would have it read past the image, and a size that cannot fit
// below the stub would overwrite it.
void check_stream(std::span<const std::uint8_t> stream)
{
	constexpr std::size_t header = 13;
	if (stream.size() < header)
		throw failure("the kernel stream of " + std::to_string(stream.size()) +
			      " bytes is shorter than the 13-byte LZMA header");
	// Reading from the highest byte down rebuilds the little-endian value that pack stores.
	std::uint64_t size = 0;
	for (int i = 7; i >= 0; --i)
		size = size << 8 | stream[5 + static_cast<std::size_t>(i)];
	// All bits set is the format's mark for an unknown size. It is tested before the range check
	// to give a more precise message.
	if (size == ~std::uint64_t{0})
		throw failure("the kernel stream does not say its unpacked size (the loader needs it)");
	if (size > kernel_room)
		throw failure("the kernel stream unpacks to " + std::to_string(size) + " bytes, more than the " +
			      std::to_string(kernel_room) + " bytes between the load address " + hex(load_address) +
			      " and the stub's link address " + hex(stub_link_address));
}

// ---- outer ELF ----

std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> loader)
{
	// The stub copies whole 32-byte lines to its link address: the loaded
	// image must end below it, or the copy would overwrite its own source.
	const std::uint64_t copied = (loader.size() + 31) / 32 * 32;
	if (loader.empty() || copied > kernel_room)
		throw failure("the loader image of " + std::to_string(loader.size()) + " bytes does not fit between " +
			      hex(load_address) + " and the stub's link address " + hex(stub_link_address));
	const auto size = static_cast<std::uint32_t>(loader.size());
	constexpr std::uint32_t text_offset = 0x1000;

	// The explicit lengths are needed because the text contains NULs, at the first of which a
	// plain string would end. Symbols name their strings by offset: startup is at 1 and the others
	// at 9, 34 and 57, so editing a name shifts those behind it.
	const std::string strtab = std::string("\0startup\0_binary_loader_bin_start\0_binary_loader_bin_end\0"
					       "_binary_loader_bin_size\0",
					       81);
	const std::string shstrtab = std::string("\0.text\0.symtab\0.strtab\0.shstrtab\0", 33);

	// ELF header
	std::vector<std::uint8_t> out{0x7F, 'E', 'L', 'F', 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	out.reserve(text_offset + loader.size() + 1024);
	put_be16(out, 2);            // ET_EXEC
	put_be16(out, 8);            // EM_MIPS
	put_be32(out, 1);            // EV_CURRENT
	put_be32(out, load_address); // entry: startup
	put_be32(out, 52);           // program headers
	// The position of the section headers is known only after the loader and tables are in place,
	// so this spot is remembered.
	const std::size_t shoff_at = out.size();
	put_be32(out, 0); // section headers, patched below
	put_be32(out, 0); // flags
	// Sizes and counts: a 52-byte ELF header, one 32-byte program header, five 40-byte section
	// headers, with section 4 holding the section names.
	put_be16(out, 52);
	put_be16(out, 32);
	put_be16(out, 1);
	put_be16(out, 40);
	put_be16(out, 5);
	put_be16(out, 4);
	// the one loadable segment
	put_be32(out, 1); // PT_LOAD
	put_be32(out, text_offset);
	put_be32(out, load_address);
	put_be32(out, load_address);
	put_be32(out, size);
	put_be32(out, size);
	put_be32(out, 5); // read, execute
	put_be32(out, 0x1000);
	// The headers take 52 + 32 = 84 bytes and zeros fill the rest. With the loader at 0x1000, file
	// offset and load address agree modulo the segment's 0x1000 alignment.
	out.resize(text_offset, 0);
	out.insert(out.end(), loader.begin(), loader.end());

	while (out.size() % 4 != 0)
		out.push_back(0);
	const auto symtab_offset = static_cast<std::uint32_t>(out.size());
	auto symbol = [&out](std::uint32_t name, std::uint32_t value, std::uint8_t type, std::uint16_t section) {
		put_be32(out, name);
		put_be32(out, value);
		put_be32(out, 0);
		out.push_back(static_cast<std::uint8_t>(1 << 4 | type)); // global
		out.push_back(0);
		put_be16(out, section);
	};
	out.resize(out.size() + 16, 0);        // the null symbol
	symbol(1, load_address, 2, 1);         // startup, function in .text
	symbol(9, load_address, 0, 1);         // _binary_loader_bin_start
	// One past the last byte: a loader of 0x4000 bytes ends at 0x80064000.
	symbol(34, load_address + size, 0, 1); // _binary_loader_bin_end
	// Here the value itself is the size, not an address, hence the absolute section index.
	symbol(57, size, 0, 0xFFF1);           // _binary_loader_bin_size, absolute
	const auto symtab_size = static_cast<std::uint32_t>(out.size()) - symtab_offset;

	const auto strtab_offset = static_cast<std::uint32_t>(out.size());
	out.insert(out.end(), strtab.begin(), strtab.end());
	const auto shstrtab_offset = static_cast<std::uint32_t>(out.size());
	out.insert(out.end(), shstrtab.begin(), shstrtab.end());
	while (out.size() % 4 != 0)
		out.push_back(0);

	const auto shoff = static_cast<std::uint32_t>(out.size());
	// Written highest byte first, to match put_be32.
	for (std::size_t i = 0; i < 4; ++i)
		out[shoff_at + i] = static_cast<std::uint8_t>(shoff >> (24 - 8 * i));
	auto section = [&out](std::uint32_t name, std::uint32_t type, std::uint32_t flags, std::uint32_t addr,
			      std::uint32_t offset, std::uint32_t sz, std::uint32_t link, std::uint32_t info,
			      std::uint32_t align, std::uint32_t entsize) {
		for (std::uint32_t v : {name, type, flags, addr, offset, sz, link, info, align, entsize})
			put_be32(out, v);
	};
	section(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
	section(1, 1, 6, load_address, text_offset, size, 0, 0, 1, 0); // .text
	// Link 3 is the index of .strtab, which holds the symbol names; info 1 is the index of the
	// first global symbol, right after the null one. Entries are 16 bytes.
	section(7, 2, 0, 0, symtab_offset, symtab_size, 3, 1, 4, 16);  // .symtab
	section(15, 3, 0, 0, strtab_offset, static_cast<std::uint32_t>(strtab.size()), 0, 0, 1, 0);
	section(23, 3, 0, 0, shstrtab_offset, static_cast<std::uint32_t>(shstrtab.size()), 0, 0, 1, 0);
	return out;
}

int usage()
{
	std::fputs("usage: bootimg cpio ROOT-DIR OUT\n"
		   "       bootimg check-archive FILE\n"
		   "       bootimg payload KERNEL DTB OUT DTB-ADDRESS DTB-ROOM\n"
		   "       bootimg pack PAYLOAD OUT\n"
		   "       bootimg check-stream STREAM\n"
		   "       bootimg wrap LOADER OUT\n",
		   stderr);
	return 2;
}

} // namespace

// Returns 0 on success, 1 when a step fails and 2 when the command line is wrong, so a build
// script can stop on any nonzero status.
int main(int argc, char **argv)
{
	const std::vector<std::string_view> args(argv + 1, argv + argc);
	if (args.empty())
		return usage();
	try {
		const std::string_view cmd = args[0];
		// The counts include the command word itself, so three means two operands. A known command
		// with the wrong number of operands falls through to the usage text.
		if (cmd == "cpio" && args.size() == 3) {
			write_file(args[2], make_archive(args[1]));
		} else if (cmd == "check-archive" && args.size() == 2) {
			if (!is_newc(read_file(args[1])))
				throw failure(std::string(args[1]) + " is not a \"070701\" (newc) cpio archive");
		} else if (cmd == "payload" && args.size() == 6) {
			write_file(args[3], make_payload(read_file(args[1]), read_file(args[2]), parse_number(args[4]),
							 parse_number(args[5])));
		} else if (cmd == "pack" && args.size() == 3) {
			write_file(args[2], pack(read_file(args[1])));
		} else if (cmd == "check-stream" && args.size() == 2) {
			check_stream(read_file(args[1]));
		} else if (cmd == "wrap" && args.size() == 3) {
			write_file(args[2], wrap(read_file(args[1])));
		} else {
			return usage();
		}
	} catch (const std::exception &e) {
		std::fprintf(stderr, "bootimg: %s\n", e.what());
		return 1;
	}
	return 0;
}
