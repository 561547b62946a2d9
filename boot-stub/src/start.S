/*
 * First code of the boot image. The boot monitor enters here at the load
 * address with its four argument words in a0-a3; they are never touched.
 * Until the jump to loader_run only registers and relative branches are
 * used, because the code may still be running at its load address.
 */
	.set	noreorder
	.set	noat

	.section .text.startup, "ax", @progbits
	.globl	startup
	.type	startup, @function
startup:
	mtc0	$zero, $18		/* WatchLo */
	mtc0	$zero, $19		/* WatchHi */
	mtc0	$zero, $13		/* Cause */

	/* Kernel mode, interrupts off, no exception or error level; CU0 on. */
	mfc0	$t0, $12
	lui	$t1, 0x1000
	or	$t0, $t0, $t1
	ori	$t0, $t0, 0x1f
	xori	$t0, $t0, 0x1f
	mtc0	$t0, $12
	ehb

	/* kseg0 cacheable, non-coherent, write-back (K0 = 3). */
	mfc0	$t0, $16
	ori	$t0, $t0, 7
	xori	$t0, $t0, 4
	mtc0	$t0, $16

	mtc0	$zero, $9		/* Count */
	mtc0	$zero, $11		/* Compare */
	ehb

	/* ra = run address of 1:, t1 = its link address. */
	bal	1f
	nop
1:	lui	$t1, %hi(1b)
	addiu	$t1, $t1, %lo(1b)
	subu	$t2, $ra, $t1
	beqz	$t2, .Lzero_data
	nop

	/* Move the image to its link address, then make the copy visible
	 * to instruction fetch: the line size is fixed at 32 bytes. */
	lui	$t3, %hi(_image_start)
	addiu	$t3, $t3, %lo(_image_start)
	addu	$t4, $t3, $t2
	lui	$t5, %hi(_copy_end)
	addiu	$t5, $t5, %lo(_copy_end)
2:	lw	$t6, 0($t4)
	addiu	$t4, $t4, 4
	sw	$t6, 0($t3)
	addiu	$t3, $t3, 4
	bne	$t3, $t5, 2b
	nop

	lui	$t3, %hi(_image_start)
	addiu	$t3, $t3, %lo(_image_start)
3:	cache	0x15, 0($t3)		/* D: Hit Writeback Invalidate */
	cache	0x10, 0($t3)		/* I: Hit Invalidate */
	addiu	$t3, $t3, 32
	bne	$t3, $t5, 3b
	nop
	sync

.Lzero_data:
	lui	$t3, %hi(_data_start)
	addiu	$t3, $t3, %lo(_data_start)
	lui	$t5, %hi(_data_end)
	addiu	$t5, $t5, %lo(_data_end)
4:	sw	$zero, 0($t3)
	addiu	$t3, $t3, 4
	bne	$t3, $t5, 4b
	nop

	/* 16 bytes at the stack top are the callee's argument save area. */
	lui	$sp, %hi(_stack_top - 16)
	addiu	$sp, $sp, %lo(_stack_top - 16)
	lui	$t9, %hi(loader_run)
	addiu	$t9, $t9, %lo(loader_run)
	jr	$t9
	nop
	.size	startup, . - startup
