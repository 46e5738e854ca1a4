/* Conventions of the guest test programs (assembly).
 * _start is a function: called with ra set, it stores its results as words
 * from RESULT_BASE on, writes DONE_MAGIC to DONE_WORD last, and returns
 * through ra (a caller that passes ra = 0 ends the run there). */
#ifndef GUEST_TEST_H
#define GUEST_TEST_H

#define RESULT_HI 0x8010        /* RESULT_BASE = 0x80100000 */
#define DONE_OFFSET 0x0FFC      /* DONE_WORD = 0x80100FFC */
#define DONE_MAGIC_HI 0x600D
#define DONE_MAGIC_LO 0xC0DE

/* Leaves the result base in s7 (r23). */
#define RESULTS_INIT lui $23, RESULT_HI
#define RESULT(reg, n) sw reg, (4 * (n))($23)
#define FINISH                      \
        lui     $8, DONE_MAGIC_HI;  \
        ori     $8, $8, DONE_MAGIC_LO; \
        sw      $8, DONE_OFFSET($23); \
        jr      $31;                \
        nop

#define BEGIN_TEST                  \
        .set noreorder;             \
        .set noat;                  \
        .section .text.start, "ax", @progbits; \
        .globl _start;              \
        .type _start, @function;    \
        .ent _start;                \
_start:

#define END_TEST                    \
        .end _start;                \
        .size _start, . - _start

#endif
