/* Functions private to the BIOS's ROM part. */
#ifndef ROM_H
#define ROM_H

#include "bios.h"

/* Boot progress word (see bios/README.md), for tests and diagnostics. */
#define BOOT_STAGE REG32(0x8000DFF0)
#define BOOT_ERROR REG32(0x8000DFF4)
enum {
    STAGE_KERNEL = 1,
    STAGE_SHELL_DONE = 2,
    STAGE_DRIVE_READY = 3,
    STAGE_CONFIG_READ = 4,
    STAGE_EXE_LOADED = 5,
    STAGE_ENTER = 6,
};
enum {
    ERR_NONE = 0,
    ERR_DRIVE = 1,
    ERR_NO_EXE = 3,
};

void rom_main(void);
void rom_install_call_tables(void);
void rom_boot_from_cd(void);
int rom_parse_system_cnf(const char *text, int len, char *boot, int boot_size, char *arg,
                         int arg_size, u32 *tcbs, u32 *events, u32 *stack);

#endif
