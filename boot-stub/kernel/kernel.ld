/*
 * The stand-in kernel's raw image: head, code and data, then the built-in
 * root file system (a newc cpio archive, section .init.ramfs, linked in per
 * image) with a zero word and its length word. The device tree is appended
 * right after that, at __appended_dtb; 1 MiB is left for it before the
 * zero-initialised data.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(_vectors)

SECTIONS
{
	. = 0x80060000;
	.text : {
		KEEP(*(.text.kernel_head))
		*(.text .text.*)
	}
	_etext = .;
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.* .sdata .sdata.*) }

	. = ALIGN(4);
	.init.ramfs : {
		__irf_start = .;
		KEEP(*(.init.ramfs))
		__irf_end = .;
		. = ALIGN(4);
		LONG(0)
		__initramfs_size = .;
		LONG(__irf_end - __irf_start)
	}
	__appended_dtb = .;
	_dtb_room_end = __appended_dtb + 0x100000;

	. = ALIGN(_dtb_room_end, 0x1000);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.* .sbss .sbss.* COMMON)
		. = ALIGN(16);
		. += 8192;
		_kernel_stack_top = .;
		__bss_end = .;
	}

	/DISCARD/ : {
		*(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.comment)
		*(.gnu.attributes) *(.note*) *(.eh_frame*)
	}
}

ASSERT(__irf_end > __irf_start, "no root file system archive linked in")
ASSERT(__bss_end <= 0x81800000, "the kernel would reach the boot stub")
