@ The board's vector table, 512 bytes at the start of the flash (and of the raw image), and its
@ reset handler, which runs main.
  .syntax unified
  .cpu cortex-m4
  .thumb

  .section .isr_vector, "a", %progbits
  .word _estack
  .word Reset_Handler
  .rept 126
  .word Default_Handler
  .endr

  .text
  .thumb_func
  .global Reset_Handler
Reset_Handler:
  bl main
  b .

  .thumb_func
Default_Handler:
  b .
