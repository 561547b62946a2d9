// Polled output on the SoC's 16550 serial port, and the formatted printing
// the boot code uses for its messages. The port is used as the boot monitor
// left it (115200 8N1); nothing here programs it or reads from it.
#pragma once

#include <cstdint>

extern "C" {

// Hands one character to the transmitter; returns once it can take the next.
// Waits for ever if the transmitter never reports itself empty.
void uart_put_char(char c);

// Writes count characters, each line feed followed by a carriage return.
// A single NUL (count 1) is lp_Print's end-of-output call and writes nothing;
// count <= 0 writes nothing. The context is unused (always null).
void console_write(void *context, const char *chars, int count);

// Formats `format` with consecutive 32-bit argument words and writes the
// result through console_write. Conversions: b o O d D u U x X c s, flags
// '-' and '0', a width, an ignored precision and a leading ignored 'l'.
// A literal run or a field longer than 256 characters prints
// "fatal error in lp_Print!" and stops the processor.
void lp_Print(const char *format, const std::uint32_t *args);

// Writes a number into `field` (at least 256 bytes) and returns its length:
// digits in `base` (2, 8, 10, 16), a '-' when `negative`, padded to `width`
// with `pad` (forced to blank when left-adjusted).
int format_number(char *field, std::uint32_t value, int base, bool negative, int width, bool left_adjust, char pad,
		  bool upper_case);

// printf for the boot code: every variadic argument is one 32-bit word (an
// integer, a character or a string address).
void console_printf(const char *format, ...);

// Stops the processor for good; only a board reset ends it.
[[noreturn]] void hang();
}
