/*
 * Head of the stand-in kernel's raw image, laid out as the real kernel's:
 * 1 KiB of zero words (no-ops) for the exception vectors, the jump to
 * kernel_entry, the "CMDLINE:" marker and its empty 1 KiB slot.
 */
	.set	noreorder

	.section .text.kernel_head, "ax", @progbits
	.globl	_vectors
_vectors:
	.space	0x400

	.globl	__kernel_entry
__kernel_entry:
	j	kernel_entry
	nop
	.ascii	"CMDLINE:"
	.globl	__image_cmdline
__image_cmdline:
	.space	1024

	.text
	.globl	kernel_entry
	.type	kernel_entry, @function
kernel_entry:
	/* a0-a3 are the boot monitor's words: keep them for kernel_main. */
	lui	$t0, %hi(__bss_start)
	addiu	$t0, $t0, %lo(__bss_start)
	lui	$t1, %hi(__bss_end)
	addiu	$t1, $t1, %lo(__bss_end)
1:	sw	$zero, 0($t0)
	addiu	$t0, $t0, 4
	bne	$t0, $t1, 1b
	nop
	lui	$sp, %hi(_kernel_stack_top - 16)
	addiu	$sp, $sp, %lo(_kernel_stack_top - 16)
	lui	$t9, %hi(kernel_main)
	addiu	$t9, $t9, %lo(kernel_main)
	jalr	$t9
	nop
2:	b	2b
	nop
	.size	kernel_entry, . - kernel_entry
