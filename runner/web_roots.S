/* The publicly trusted web root certificates, taken from the build machine's
   ca-certificates bundle when the runner is built. */
    .section .rodata
    .global qz_web_roots_begin
    .global qz_web_roots_end
    .balign 16
qz_web_roots_begin:
    .incbin QZ_WEB_ROOTS_FILE
qz_web_roots_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
