# Calls into the BIOS through its A/B call vectors and system calls.
        .set    noreorder
        .text

#define BCALL(name, num)            \
        .globl  name;               \
        .type   name, @function;    \
name:                               \
        li      $10, 0xB0;          \
        jr      $10;                \
        li      $9, num;            \
        .size   name, . - name

#define ACALL(name, num)            \
        .globl  name;               \
        .type   name, @function;    \
name:                               \
        li      $10, 0xA0;          \
        jr      $10;                \
        li      $9, num;            \
        .size   name, . - name

ACALL(FlushCache, 0x44)
ACALL(CdGetLbn, 0xA4)
ACALL(CdReadSector, 0xA5)

BCALL(OpenEvent, 0x08)
BCALL(CloseEvent, 0x09)
BCALL(WaitEvent, 0x0A)
BCALL(TestEvent, 0x0B)
BCALL(EnableEvent, 0x0C)
BCALL(DisableEvent, 0x0D)
BCALL(OpenThread, 0x0E)
BCALL(ChangeThread, 0x10)

        .globl  EnterCriticalSection
        .type   EnterCriticalSection, @function
EnterCriticalSection:
        li      $4, 1
        syscall
        jr      $31
        nop
        .size   EnterCriticalSection, . - EnterCriticalSection

        .globl  ExitCriticalSection
        .type   ExitCriticalSection, @function
ExitCriticalSection:
        li      $4, 2
        syscall
        jr      $31
        nop
        .size   ExitCriticalSection, . - ExitCriticalSection
