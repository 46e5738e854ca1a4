/* Boot from the disc: SYSTEM.CNF names the executable and the kernel
 * configuration; without it PSX.EXE is started. */
#include "rom.h"

/* Picks the program to start from the disc and enters it. rom_boot_from_cd resets the drive, reads
   one sector of SYSTEM.CNF into the buffer below and has rom_parse_system_cnf split it into a
   path, an argument and three kernel settings. These go to k_set_conf and the boot argument area
   before rom_load and k_exec run. The buffer is word aligned because cd_read_sectors refuses other
   addresses. */
static char cnf_text[2048] __attribute__((aligned(4)));

static int is_space(int c)
{
    return c == ' ' || c == '\t';
}

/* Reads hex digits up to the first other character, so "10" gives 16. With no digit, or more than
   eight (leading zeros count), *out keeps its old value, which is how the caller's defaults
   survive a bad line. */
static int hex_value(const char *s, int n, u32 *out)
{
    u32 v = 0;
    int digits = 0;
    for (int i = 0; i < n; i++) {
        int c = s[i], d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16u + (u32)d;
        digits++;
    }
    if (!digits || digits > 8)
        return 0;
    *out = v;
    return 1;
}

/* key must be in capitals, since only the line is folded. The character after the key must end the
   name, so "BOOT2" does not match "BOOT". */
static int key_is(const char *line, int n, const char *key)
{
    int i = 0;
    for (; key[i]; i++) {
        int c = i < n ? line[i] : 0;
        if (c >= 'a' && c <= 'z')
            c -= 32;
        if (c != key[i])
            return 0;
    }
    return i == n || is_space(line[i]) || line[i] == '=';
}

/* Parses SYSTEM.CNF text. boot receives the file path after "cdrom:" (at
 * most boot_size - 1 bytes), arg the rest of the BOOT line; tcbs, events
 * and stack are changed only when their lines are present and valid.
 * Returns 1 when a BOOT line was found. */
int rom_parse_system_cnf(const char *text, int len, char *boot, int boot_size, char *arg,
                         int arg_size, u32 *tcbs, u32 *events, u32 *stack)
{
    int found = 0, pos = 0;
    boot[0] = 0;
    arg[0] = 0;
    while (pos < len) {
        int end = pos;
        while (end < len && text[end] != '\r' && text[end] != '\n' && text[end] != 0)
            end++;
        const char *line = text + pos;
        int n = end - pos, i = 0;
        while (i < n && line[i] != '=')
            i++;
        if (i < n) {
            int v = i + 1;
            while (v < n && is_space(line[v]))
                v++;
            const char *val = line + v;
            int vn = n - v;
            if (key_is(line, i, "BOOT")) {
                int k = 0, o = 0;
                /* Only a plain "cdrom:" is dropped here; "cdrom0:" stays in the path and is
                   stripped later by cd_path, through rom_load. */
                if (vn >= 6 && (val[0] | 32) == 'c' && (val[1] | 32) == 'd' &&
                    (val[2] | 32) == 'r' && (val[3] | 32) == 'o' && (val[4] | 32) == 'm' &&
                    val[5] == ':')
                    k = 6;
                while (k < vn && !is_space(val[k]) && o < boot_size - 1)
                    boot[o++] = val[k++];
                boot[o] = 0;
                while (k < vn && !is_space(val[k]))
                    k++; /* an over-long name is cut, never overrun */
                while (k < vn && is_space(val[k]))
                    k++;
                o = 0;
                while (k < vn && o < arg_size - 1)
                    arg[o++] = val[k++];
                arg[o] = 0;
                /* A BOOT line with an empty path does not count, so the caller falls back to
                   PSX.EXE. */
                found = boot[0] != 0;
            } else if (key_is(line, i, "TCB")) {
                hex_value(val, vn, tcbs);
            } else if (key_is(line, i, "EVENT")) {
                hex_value(val, vn, events);
            } else if (key_is(line, i, "STACK")) {
                hex_value(val, vn, stack);
            }
        }
        pos = end;
        while (pos < len && (text[pos] == '\r' || text[pos] == '\n' || text[pos] == 0))
            pos++;
    }
    return found;
}

void rom_boot_from_cd(void)
{
    char boot[64], arg[K_BOOT_ARG_SIZE];
    /* The same values rom_install_kernel configures, kept for each setting the file leaves out. */
    u32 lba, size, tcbs = 4, events = 16, stack = 0x801FFF00u;

    if (!cd_init()) {
        BOOT_ERROR = ERR_DRIVE;
        return;
    }
    BOOT_STAGE = STAGE_DRIVE_READY;

    if (cd_find_file("SYSTEM.CNF;1", &lba, &size) && size > 0 &&
        cd_read_sectors(lba, 1, cnf_text)) {
        /* The text has no terminator, so its length is passed, capped at the one sector read.
           Settings parsed without a BOOT line still apply. */
        if (!rom_parse_system_cnf(cnf_text, size < 2048 ? (int)size : 2048, boot,
                                  sizeof boot, arg, sizeof arg, &tcbs, &events, &stack)) {
            /* Ten bytes: nine characters and the terminating zero. */
            k_memcpy(boot, "PSX.EXE;1", 10);
            arg[0] = 0;
        }
    } else {
        k_memcpy(boot, "PSX.EXE;1", 10);
        arg[0] = 0;
    }
    BOOT_STAGE = STAGE_CONFIG_READ;

    k_set_conf(events, tcbs, stack);
    k_bzero((void *)K_BOOT_ARG, K_BOOT_ARG_SIZE);
    /* arg holds at most K_BOOT_ARG_SIZE - 1 characters, so the copy with its terminator fits the
       area. */
    k_memcpy((void *)K_BOOT_ARG, arg, k_strlen(arg) + 1);

    ExecHeader h;
    if (!rom_load(boot, &h)) {
        BOOT_ERROR = ERR_NO_EXE;
        return;
    }
    BOOT_STAGE = STAGE_EXE_LOADED;
    BOOT_STAGE = STAGE_ENTER;
    k_exec(&h, 1, 0);
}
