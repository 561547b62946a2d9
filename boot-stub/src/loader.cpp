// The boot stub's main routine: check the packed kernel's header, unpack it
// to the load address and start it with the boot monitor's arguments.
#include <cstdint>

#include "console.h"
#include "unpack.h"

// Placed by the linker layout: the packed stream follows the stub's strings
// and ends the image; the work area lies directly above the stack.
extern "C" const std::uint8_t _stream_start[];
extern "C" const std::uint8_t _stream_end[];
extern "C" std::uint32_t _work_area[];
extern "C" std::uint8_t _image_start[];
extern "C" std::uint8_t _stack_top[];

namespace {

constexpr std::uint32_t load_address_value = 0x80060000;
constexpr std::uint32_t header_size = 13;
constexpr std::uint32_t properties_limit = 9 * 5 * 5;
constexpr std::uint32_t cache_line = 32;

// The loader's 32-byte data area, zeroed by startup.
struct loader_data {
	std::uint32_t stream_remaining;
	std::uint32_t stream_cursor;
	decoder_properties properties;
	std::uint32_t unpacked_size;
	std::uint32_t load_address;
};
static_assert(sizeof(loader_data) == 32);

loader_data data __attribute__((section(".bss.loader_data")));

alignas(4) const char banner[] = "\n\nCorvane kernel loader for AR7XXX/AR9XXX\n";
alignas(4) const char banner2[] = "Voridu RUZ225-E3 boot stub\n";
alignas(4) const char bad_properties[] = "Incorrect LZMA stream properties!\n";
alignas(4) const char too_big[] = "Unpacked kernel of %u bytes does not fit below the loader (%u bytes)!\n";
alignas(4) const char decompressing[] = "Decompressing kernel... ";
alignas(4) const char failed[] = "failed, ";
alignas(4) const char data_error[] = "data error!\n";
alignas(4) const char done[] = "done!\n";
alignas(4) const char starting[] = "Starting kernel at %08x...\n\n";
alignas(4) const char halted[] = "\nSystem halted!\n";

std::uint32_t stream_read_byte()
{
	const auto *cursor = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(data.stream_cursor));
	const std::uint32_t byte = *cursor;
	++data.stream_cursor;
	--data.stream_remaining;
	return byte;
}

[[noreturn]] void halt()
{
	console_printf(halted);
	hang();
}

inline void cache_writeback_line(std::uint32_t address)
{
	asm volatile(".set push\n\t.set noreorder\n\t"
		     "cache 0x15, 0(%0)\n\t"
		     "cache 0x10, 0(%0)\n\t"
		     ".set pop"
		     :
		     : "r"(address)
		     : "memory");
}

} // namespace

extern "C" [[noreturn]] void loader_run(std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3)
{
	console_printf(banner);
	console_printf(banner2);

	data.load_address = load_address_value;
	data.stream_cursor = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(_stream_start));
	data.stream_remaining = static_cast<std::uint32_t>(_stream_end - _stream_start);

	std::uint8_t header[5];
	for (auto &byte : header)
		byte = static_cast<std::uint8_t>(stream_read_byte());
	std::uint32_t size = 0;
	for (int shift = 0; shift < 32; shift += 8)
		size |= stream_read_byte() << shift;
	data.unpacked_size = size;
	for (int i = 0; i < 4; ++i)
		stream_read_byte();

	std::uint32_t properties = header[0];
	if (properties >= properties_limit) {
		console_printf(bad_properties);
		halt();
	}
	std::uint32_t pb = 0;
	while (properties >= 45) {
		properties -= 45;
		++pb;
	}
	std::uint32_t lp = 0;
	while (properties >= 9) {
		properties -= 9;
		++lp;
	}
	data.properties.lc = properties;
	data.properties.lp = lp;
	data.properties.pb = pb;

	// Everything from the load address up to the running stub is the room
	// for the kernel; a larger size would unpack over the decoder itself.
	const auto room =
		static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(_image_start)) - data.load_address;
	if (data.unpacked_size > room) {
		console_printf(too_big, data.unpacked_size, room);
		halt();
	}

	console_printf(decompressing);

	data.properties.probability_table = _work_area;
	const std::uint32_t cells = probability_cells(data.properties.lc, data.properties.lp);
	for (std::uint32_t i = 0; i < cells; ++i)
		_work_area[i] = 1024;

	auto *out = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(data.load_address));
	const auto *in = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(data.stream_cursor));
	if (!unpack_lzma(data.properties, in, data.stream_remaining, out, data.unpacked_size)) {
		console_printf(failed);
		console_printf(data_error);
		halt();
	}
	console_printf(done);

	const std::uint32_t first = data.load_address & ~(cache_line - 1);
	const std::uint32_t last = (data.load_address + data.unpacked_size - 1) & ~(cache_line - 1);
	for (std::uint32_t line = first; data.unpacked_size != 0 && line <= last; line += cache_line)
		cache_writeback_line(line);

	console_printf(starting, data.load_address);

	// The frame is released: the kernel starts with the stack pointer that
	// startup gave this routine (16 bytes of argument save area below the
	// stack top).
	register std::uint32_t r4 asm("$4") = a0;
	register std::uint32_t r5 asm("$5") = a1;
	register std::uint32_t r6 asm("$6") = a2;
	register std::uint32_t r7 asm("$7") = a3;
	const auto entry_sp = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(_stack_top)) - 16;
	asm volatile(".set push\n\t.set noreorder\n\t"
		     "move $sp, %5\n\t"
		     "jr %4\n\t"
		     "nop\n\t"
		     ".set pop"
		     :
		     : "r"(r4), "r"(r5), "r"(r6), "r"(r7), "r"(data.load_address), "r"(entry_sp)
		     : "memory");
	__builtin_unreachable();
}
