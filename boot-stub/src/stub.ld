/*
 * The boot stub runs at 0x81800000 once it has moved itself. The packed
 * kernel stream (section .stream, supplied at image build time) follows
 * the stub's strings and ends the image; the data area, the stack and the
 * decoder's work area follow the image in that order.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
	. = 0x81800000;
	_image_start = .;

	.text : {
		KEEP(*(.text.startup))
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
		. = ALIGN(4);
	}
	.data : {
		*(.data .data.* .sdata .sdata.*)
	}
	.stream : {
		_stream_start = .;
		KEEP(*(.stream))
		_stream_end = .;
	}
	_image_end = .;

	. = ALIGN(32);
	_copy_end = .;
	_data_start = .;
	.bss (NOLOAD) : {
		*(.bss .bss.* .sbss .sbss.* COMMON)
	}
	_data_end = _data_start + 32;
	_stack_top = _data_end + 8192;
	_work_area = _stack_top;

	/DISCARD/ : {
		*(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.comment)
		*(.gnu.attributes) *(.note*) *(.eh_frame*)
	}
}

ASSERT(SIZEOF(.bss) <= 32, "the loader's data must fit its 32-byte area")
ASSERT(SIZEOF(.data) == 0, "the stub has no initialised data: startup does not copy any")
ASSERT(_stream_end > _stream_start, "no packed kernel stream linked in")
