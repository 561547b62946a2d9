// A stand-in for the kernel: started by the boot stub exactly as the real
// kernel would be, it checks what the real kernel's entry relies on (the
// argument registers, the appended device tree, the built-in root file
// system) and reports what it found on the console, then stops.
#include <cstddef>
#include <cstdint>

#include "console.h"
#include "fdt.h"

extern "C" const std::uint8_t __appended_dtb[];
extern "C" const std::uint8_t __irf_start[];
extern "C" const std::uint8_t __irf_end[];
extern "C" const std::uint32_t __initramfs_size;

namespace {

constexpr std::uint32_t kseg0 = 0x80000000;
constexpr std::uint32_t dtb_from_a1 = 0xFFFFFFFE;
constexpr std::size_t command_line_max = 4096;
alignas(4) const char builtin_command_line[] = "rootfstype=squashfs,jffs2";

// Builds a NUL-terminated text in a fixed buffer; what does not fit is cut.
struct text_buffer {
	char *data;
	std::size_t size;
	std::size_t used = 0;

	void add(const char *s, std::size_t n)
	{
		for (std::size_t i = 0; i < n && used + 1 < size; ++i)
			data[used++] = s[i];
		data[used] = '\0';
	}
	void add(const char *s)
	{
		std::size_t n = 0;
		while (s[n] != '\0')
			++n;
		add(s, n);
	}
};

char firmware_line[command_line_max];
char command_line[command_line_max];

std::uint32_t hex_field(const std::uint8_t *p)
{
	std::uint32_t v = 0;
	for (int i = 0; i < 8; ++i) {
		const char c = static_cast<char>(p[i]);
		const std::uint32_t digit = c >= '0' && c <= '9'   ? c - '0'
					    : c >= 'A' && c <= 'F' ? c - 'A' + 10
					    : c >= 'a' && c <= 'f' ? c - 'a' + 10
								   : 16;
		if (digit == 16)
			return 0xFFFFFFFF;
		v = v << 4 | digit;
	}
	return v;
}

bool same_text(const std::uint8_t *a, const char *b, std::uint32_t n)
{
	for (std::uint32_t i = 0; i < n; ++i)
		if (a[i] != static_cast<std::uint8_t>(b[i]))
			return false;
	return true;
}

// Walks the newc archive: counts entries up to "TRAILER!!!" and looks for
// the first user-space program. Returns false if the archive is malformed.
bool walk_archive(const std::uint8_t *archive, std::uint32_t size, std::uint32_t *entries, bool *has_init)
{
	constexpr std::uint32_t header = 110;
	std::uint32_t at = 0;
	*entries = 0;
	*has_init = false;
	while (at + header <= size) {
		const std::uint8_t *h = archive + at;
		if (!same_text(h, "070701", 6))
			return false;
		const std::uint32_t file_size = hex_field(h + 6 + 6 * 8);
		const std::uint32_t name_size = hex_field(h + 6 + 11 * 8);
		if (file_size == 0xFFFFFFFF || name_size == 0xFFFFFFFF || name_size == 0 ||
		    name_size > size - at - header)
			return false;
		const std::uint8_t *name = h + header;
		if (name_size == 11 && same_text(name, "TRAILER!!!", 11))
			return true;
		if (name_size == 5 && same_text(name, "init", 5))
			*has_init = true;
		++*entries;
		at += (header + name_size + 3) & ~3u;
		if (file_size > size - at)
			return false;
		at += (file_size + 3) & ~3u;
	}
	return false;
}

} // namespace

extern "C" void kernel_main(std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3)
{
	console_printf("\nCorvane stand-in kernel\n");
	console_printf("boot arguments: a0=%08x a1=%08x a2=%08x a3=%08x\n", a0, a1, a2, a3);

	// Device tree: the appended blob first, else the one the boot monitor
	// may name with a0 = -2.
	const std::uint8_t *dtb = nullptr;
	if (load_be32(__appended_dtb) == fdt_magic) {
		dtb = __appended_dtb;
		console_printf("device tree: appended at %08x, %u bytes\n", reinterpret_cast<std::uintptr_t>(dtb),
			       load_be32(dtb + 4));
	} else if (a0 == dtb_from_a1) {
		dtb = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(a1));
		console_printf("device tree: from the boot monitor at %08x\n", a1);
	} else {
		console_printf("device tree: none\n");
	}

	// Firmware arguments: argv[1..] joined with blanks.
	text_buffer firmware{firmware_line, sizeof firmware_line};
	if (a0 < kseg0 && a1 >= kseg0) {
		const std::uint32_t argc = a0 & 0xFFFF;
		const auto *argv = reinterpret_cast<const std::uint32_t *>(static_cast<std::uintptr_t>(a1));
		for (std::uint32_t i = 1; i < argc; ++i) {
			if (i > 1)
				firmware.add(" ");
			firmware.add(reinterpret_cast<const char *>(static_cast<std::uintptr_t>(argv[i])));
		}
	}
	console_printf("firmware command line: \"%s\"\n", firmware_line);

	text_buffer line{command_line, sizeof command_line};
	std::uint32_t length = 0;
	const std::uint8_t *bootargs = dtb != nullptr ? fdt_find_property(dtb, "chosen", "bootargs", &length) : nullptr;
	if (bootargs != nullptr && length > 0)
		line.add(reinterpret_cast<const char *>(bootargs), length - 1);
	else
		line.add(firmware_line);
	line.add(" ");
	line.add(builtin_command_line);
	console_printf("kernel command line: \"%s\"\n", command_line);

	if (dtb != nullptr) {
		const std::uint8_t *model = fdt_find_property(dtb, "", "model", &length);
		console_printf("model: %s\n", model != nullptr ? reinterpret_cast<const char *>(model) : "(none)");
		const std::uint8_t *compatible = fdt_find_property(dtb, "", "compatible", &length);
		console_printf("board: %s\n",
			       compatible != nullptr ? reinterpret_cast<const char *>(compatible) : "(none)");
	}

	const std::uint32_t archive_size = __initramfs_size;
	std::uint32_t entries = 0;
	bool has_init = false;
	if (archive_size != static_cast<std::uint32_t>(__irf_end - __irf_start) ||
	    !walk_archive(__irf_start, archive_size, &entries, &has_init)) {
		console_printf("root file system: broken archive of %u bytes at %08x\n", archive_size,
			       reinterpret_cast<std::uintptr_t>(__irf_start));
	} else {
		console_printf("root file system: %u bytes at %08x, %u entries, /init %s\n", archive_size,
			       reinterpret_cast<std::uintptr_t>(__irf_start), entries,
			       has_init ? "present" : "missing");
	}
	console_printf("stand-in kernel halted\n");
	hang();
}
