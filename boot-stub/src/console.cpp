/*
 * Turns a format string and an array of 32-bit argument words into characters on a memory-mapped
 * serial port, by polling and without a heap. lp_Print passes literal runs straight to
 * console_write and builds each conversion in a 256-byte stack buffer, which format_number fills
 * for numbers. console_write adds the carriage returns and feeds single characters to
 * uart_put_char. Sizes are checked before the buffer is written; a piece that is too long ends in
 * fatal, which prints through the same path and does not return.
 */
#include "console.h"

namespace {

constexpr std::uintptr_t uart_base = 0xB8020000; // physical 0x18020000, uncached
constexpr std::uintptr_t uart_thr = uart_base + 0x00;
constexpr std::uintptr_t uart_lsr = uart_base + 0x14;
constexpr std::uint32_t lsr_thr_empty = 0x20;
constexpr int field_max = 256;

// Volatile makes every poll a real load; otherwise the compiler could read the status once and
// spin on the old value.
inline volatile std::uint32_t &reg(std::uintptr_t address)
{
	return *reinterpret_cast<volatile std::uint32_t *>(address);
}

inline void wait_transmitter()
{
	while ((reg(uart_lsr) & lsr_thr_empty) == 0) {
	}
}

alignas(4) const char fatal_message[] = "fatal error in lp_Print!";
alignas(4) const char end_of_output[] = "";

[[noreturn]] void fatal()
{
	// Minus one drops the terminating NUL, which console_write would send, since it skips only a
	// NUL passed alone.
	console_write(nullptr, fatal_message, sizeof fatal_message - 1);
	hang();
}

// Starts at 1 so that zero counts as one digit, as in format_number; lp_Print's size check relies
// on the two agreeing. 255 in base 16 drops to 15 and gives 2. A base below 2 would not work.
int count_digits(std::uint32_t value, std::uint32_t base)
{
	int n = 1;
	while (value >= base) {
		value /= base;
		++n;
	}
	return n;
}

inline bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

extern "C" {

void uart_put_char(char c)
{
	wait_transmitter();
	// The unsigned byte keeps a signed char above 0x7F from spreading ones over the upper bits of
	// the 32-bit store.
	reg(uart_thr) = static_cast<std::uint8_t>(c);
	wait_transmitter();
}

void console_write(void *, const char *chars, int count)
{
	if (count == 1 && chars[0] == '\0')
		return;
	for (int i = 0; i < count; ++i) {
		uart_put_char(chars[i]);
		if (chars[i] == '\n')
			uart_put_char('\r');
	}
}

int format_number(char *field, std::uint32_t value, int base, bool negative, int width, bool left_adjust, char pad,
		  bool upper_case)
{
	const char *digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
	const auto b = static_cast<std::uint32_t>(base);
	int actual = 0;
	// Digits come out lowest first and are reversed later; testing at the end makes zero print as
	// "0".
	do {
		field[actual++] = digits[value % b];
		value /= b;
	} while (value != 0);
	if (negative)
		field[actual++] = '-';
	const int length = width > actual ? width : actual;

	auto reverse = [field](int n) {
		for (int i = 0, j = n - 1; i < j; ++i, --j) {
			const char t = field[i];
			field[i] = field[j];
			field[j] = t;
		}
	};

	if (left_adjust) {
		for (int i = actual; i < length; ++i)
			field[i] = ' ';
		// Only digits and sign are turned round, so the blanks stay behind them: -42 in width 5
		// goes from "24-" plus two blanks to "-42" plus two blanks.
		reverse(actual);
	} else if (negative && pad == '0') {
		// The sign goes in front of the zeros, not after them.
		for (int i = actual - 1; i <= length - 2; ++i)
			field[i] = '0';
		// The zeros began on top of the sign stored earlier, so it is put back at the far end: -42
		// in width 6 is "24000-" here and "-00042" once reversed.
		field[length - 1] = '-';
		reverse(length);
	} else {
		for (int i = actual; i < length; ++i)
			field[i] = pad;
		reverse(length);
	}
	return length;
}

void lp_Print(const char *format, const std::uint32_t *args)
{
	char field[field_max];
	const char *p = format;
	for (;;) {
		const char *run = p;
		while (*p != '\0' && *p != '%')
			++p;
		const int run_length = static_cast<int>(p - run);
		if (run_length > field_max)
			fatal();
		console_write(nullptr, run, run_length);
		if (*p == '\0')
			break;

		++p; // the '%'
		// The 'l' is recognised only here, ahead of '-', '0' and the width, which must follow in
		// that order.
		if (*p == 'l')
			++p;
		bool left_adjust = false;
		char pad = ' ';
		if (*p == '-') {
			left_adjust = true;
			++p;
		}
		if (*p == '0') {
			pad = '0';
			++p;
		}
		// Any width past the field limit is fatal; it stops growing there, so
		// that a long digit run cannot wrap around to a small width.
		std::uint32_t width = 0;
		while (is_digit(*p)) {
			width = width * 10 + static_cast<std::uint32_t>(*p++ - '0');
			if (width > field_max)
				width = field_max + 1;
		}
		if (*p == '.') {
			++p;
			while (is_digit(*p))
				++p;
		}
		const char conversion = *p;
		if (conversion == '\0')
			break;

		int base = 0;
		bool is_signed = false;
		bool upper_case = false;
		switch (conversion) {
		case 'b':
			base = 2;
			break;
		case 'o':
		case 'O':
			base = 8;
			break;
		case 'd':
		case 'D':
			base = 10;
			is_signed = true;
			break;
		case 'u':
		case 'U':
			base = 10;
			break;
		case 'x':
			base = 16;
			break;
		case 'X':
			base = 16;
			upper_case = true;
			break;
		default:
			break;
		}

		int length = 0;
		if (base != 0) {
			std::uint32_t value = *args++;
			bool negative = false;
			if (is_signed && (value & 0x80000000u) != 0) {
				negative = true;
				// Unsigned negation also holds for 0x80000000, which stays 2147483648 and prints
				// with its sign.
				value = 0u - value;
			}
			const std::uint32_t actual = static_cast<std::uint32_t>(
				count_digits(value, static_cast<std::uint32_t>(base)) + (negative ? 1 : 0));
			if ((width > actual ? width : actual) > field_max)
				fatal();
			length = format_number(field, value, base, negative, static_cast<int>(width), left_adjust, pad,
					       upper_case);
		} else if (conversion == 'c' || conversion == 's') {
			const char *text;
			std::uint32_t text_length;
			// Declared outside the branch because text still points at it during the copy below.
			char c;
			if (conversion == 'c') {
				c = static_cast<char>(*args++ & 0xFF);
				text = &c;
				text_length = 1;
			} else {
				text = reinterpret_cast<const char *>(static_cast<std::uintptr_t>(*args++));
				text_length = 0;
				while (text[text_length] != '\0')
					++text_length;
			}
			const std::uint32_t total = width > text_length ? width : text_length;
			if (total > field_max)
				fatal();
			const std::uint32_t blanks = total - text_length;
			std::uint32_t at = 0;
			if (!left_adjust)
				for (std::uint32_t i = 0; i < blanks; ++i)
					field[at++] = ' ';
			for (std::uint32_t i = 0; i < text_length; ++i)
				field[at++] = text[i];
			if (left_adjust)
				for (std::uint32_t i = 0; i < blanks; ++i)
					field[at++] = ' ';
			length = static_cast<int>(total);
		} else {
			// Covers "%%" and unknown letters: the character itself is printed, width is ignored
			// and no argument word is consumed.
			field[0] = conversion;
			length = 1;
		}
		console_write(nullptr, field, length);
		++p;
	}
	console_write(nullptr, end_of_output, 1);
}

} // extern "C"
