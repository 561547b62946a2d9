/*
 * console_printf(format, ...): every argument is one 32-bit word. Storing
 * a1-a3 into the caller's argument save area puts them right before the
 * words the caller passed on the stack, so lp_Print gets one array.
 */
	.set	noreorder

	.section .text.console_printf, "ax", @progbits
	.globl	console_printf
	.type	console_printf, @function
console_printf:
	sw	$a1, 4($sp)
	sw	$a2, 8($sp)
	sw	$a3, 12($sp)
	lui	$t9, %hi(lp_Print)
	addiu	$t9, $t9, %lo(lp_Print)
	jr	$t9
	addiu	$a1, $sp, 4
	.size	console_printf, . - console_printf

/*
 * hang: the end of every fatal path. A function of its own, so that the
 * place where the processor stops is one known address.
 */
	.section .text.hang, "ax", @progbits
	.globl	hang
	.type	hang, @function
hang:
	b	hang
	nop
	.size	hang, . - hang
