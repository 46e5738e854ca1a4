/* Disc access for the boot path and the A-table disc calls: the drive is
 * driven by polling its registers (interrupts stay off during boot), data
 * comes in through DMA channel 3, and files are found in the ISO 9660 tree.
 * Everything read from the disc is outside input and is range-checked. */
#include "rom.h"

#define CD_CMD_GETSTAT 0x01
#define CD_CMD_SETLOC 0x02
#define CD_CMD_READN 0x06
#define CD_CMD_PAUSE 0x09
#define CD_CMD_INIT 0x0A
#define CD_CMD_SETMODE 0x0E

#define CD_MODE_DOUBLE_SPEED 0x80
/* Generous bound on polling loops: far longer than the slowest answer the
 * drive gives (a pause at the end of the disc). */
#define CD_POLL_LIMIT 0x04000000u

static u8 cd_sector[2048] __attribute__((aligned(4)));
static u8 cd_response[16];
static int cd_response_len;
/* Root directory extent, read from the volume descriptor once per drive
 * reset (saves two sector reads per file lookup). */
static u32 cd_root_lba, cd_root_size;

/* Waits for the drive's next response, reads it and acknowledges it.
 * Returns its type (1..5), or 0 on time-out. */
static int cd_wait_response(void)
{
    u32 type = 0;
    CD_INDEX = 1;
    for (u32 n = 0; n < CD_POLL_LIMIT; n++) {
        type = CD_REG3 & 7u;
        if (type)
            break;
    }
    if (!type)
        return 0;
    cd_response_len = 0;
    while ((CD_INDEX & 0x20) && cd_response_len < (int)sizeof cd_response)
        cd_response[cd_response_len++] = CD_REG1;
    CD_INDEX = 1;
    CD_REG3 = 0x1F;
    I_STAT = ~(1u << IRQ_CDROM);
    return (int)type;
}

static int cd_command(u8 cmd, const u8 *params, int n)
{
    CD_INDEX = 0;
    for (int i = 0; i < n; i++)
        CD_REG2 = params[i];
    CD_INDEX = 0;
    CD_REG1 = cmd;
    return cd_wait_response();
}

static u8 cd_bcd(u32 v)
{
    return (u8)(((v / 10u) << 4) | (v % 10u));
}

/* Resets the drive and selects double speed. */
int cd_init(void)
{
    u8 mode = CD_MODE_DOUBLE_SPEED;
    cd_root_lba = cd_root_size = 0;
    if (cd_command(CD_CMD_INIT, 0, 0) != 3)
        return 0;
    if (cd_wait_response() != 2)
        return 0;
    return cd_command(CD_CMD_SETMODE, &mode, 1) == 3;
}

/* Pauses the drive and waits for the pause to complete; a sector that
 * arrives meanwhile is acknowledged and dropped. */
static void cd_pause(void)
{
    CD_INDEX = 0;
    CD_REG1 = CD_CMD_PAUSE;
    for (int i = 0; i < 8; i++) {
        int t = cd_wait_response();
        if (t == 0 || t == 2 || t == 5)
            return;
    }
}

/* Reads count 2,048-byte sectors from lba into dst (word aligned) through
 * DMA channel 3. Returns 1 on success. */
int cd_read_sectors(u32 lba, u32 count, void *dst)
{
    u32 pos = lba + 150, addr = (u32)dst;
    u8 loc[3];
    if (addr & 3u)
        return 0;
    loc[0] = cd_bcd(pos / 4500u);
    loc[1] = cd_bcd((pos / 75u) % 60u);
    loc[2] = cd_bcd(pos % 75u);
    if (cd_command(CD_CMD_SETLOC, loc, 3) != 3)
        return 0;
    if (cd_command(CD_CMD_READN, 0, 0) != 3)
        return 0;
    for (u32 i = 0; i < count; i++) {
        if (cd_wait_response() != 1) {
            cd_pause();
            return 0;
        }
        CD_INDEX = 0;
        CD_REG3 = 0x80; /* request the sector's data */
        DMA_MADR(DMA_CDROM) = addr;
        DMA_BCR(DMA_CDROM) = 0x00010200u;
        DMA_CHCR(DMA_CDROM) = 0x11000000u;
        while (DMA_CHCR(DMA_CDROM) & 0x01000000u) {
        }
        CD_INDEX = 0;
        CD_REG3 = 0;
        addr += 2048;
    }
    cd_pause();
    return 1;
}

static u32 le32(const u8 *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static int upper(int c)
{
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

/* Compares one path component with a directory record name; a component
 * without ";version" matches any version. */
static int cd_name_matches(const char *comp, int comp_len, const u8 *name, int name_len)
{
    int i = 0;
    for (; i < comp_len && i < name_len; i++)
        if (upper(comp[i]) != upper(name[i]))
            return 0;
    if (i == comp_len && i == name_len)
        return 1;
    return i == comp_len && i < name_len && name[i] == ';';
}

/* Looks up one component in the directory extent [lba, lba + size). */
static int cd_find_in_dir(u32 lba, u32 size, const char *comp, int comp_len, u32 *out_lba,
                          u32 *out_size, int *is_dir)
{
    u32 sectors = (size + 2047u) / 2048u;
    if (sectors > 64)
        sectors = 64;
    for (u32 s = 0; s < sectors; s++) {
        if (!cd_read_sectors(lba + s, 1, cd_sector))
            return 0;
        u32 off = 0;
        while (off + 33 < 2048) {
            const u8 *r = cd_sector + off;
            u32 len = r[0];
            if (len < 34 || off + len > 2048)
                break;
            int name_len = r[32];
            if (33 + (u32)name_len <= len &&
                cd_name_matches(comp, comp_len, r + 33, name_len)) {
                *out_lba = le32(r + 2);
                *out_size = le32(r + 10);
                *is_dir = (r[25] & 2) != 0;
                return 1;
            }
            off += len;
        }
    }
    return 0;
}

/* Finds a file by its path ("DIR\NAME.EXT;1", a leading '\' allowed). */
int cd_find_file(const char *path, u32 *lba, u32 *size)
{
    u32 dir_lba, dir_size;
    int is_dir = 1;
    if (!cd_root_lba) {
        if (!cd_read_sectors(16, 1, cd_sector))
            return 0;
        if (cd_sector[0] != 1 || cd_sector[1] != 'C' || cd_sector[2] != 'D' ||
            cd_sector[3] != '0' || cd_sector[4] != '0' || cd_sector[5] != '1')
            return 0;
        cd_root_lba = le32(cd_sector + 156 + 2);
        cd_root_size = le32(cd_sector + 156 + 10);
    }
    dir_lba = cd_root_lba;
    dir_size = cd_root_size;
    while (*path == '\\' || *path == '/')
        path++;
    while (*path) {
        int n = 0;
        if (!is_dir)
            return 0;
        while (path[n] && path[n] != '\\' && path[n] != '/')
            n++;
        if (!cd_find_in_dir(dir_lba, dir_size, path, n, &dir_lba, &dir_size, &is_dir))
            return 0;
        path += n;
        while (*path == '\\' || *path == '/')
            path++;
    }
    if (is_dir)
        return 0;
    *lba = dir_lba;
    *size = dir_size;
    return 1;
}

/* End (physical) of what an executable may fill: the top 16 KiB hold the
 * loader's own stack while it reads. */
#define LOAD_END 0x1FC000u

/* A program names a file "cdrom:\\DIR\\NAME.EXT;1" (the device in any case,
 * its unit number optional); the drive is the only device here. */
static const char *cd_path(const char *name)
{
    if (!name)
        return "";
    if ((name[0] | 32) == 'c' && (name[1] | 32) == 'd' && (name[2] | 32) == 'r' &&
        (name[3] | 32) == 'o' && (name[4] | 32) == 'm') {
        const char *p = name + 5;
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == ':')
            return p + 1;
    }
    return name;
}

/* The executable's header fields into h, checked as Load checks them;
 * its first text sector and sector count through lba and sectors. */
static int rom_exec_header(const char *name, ExecHeader *h, u32 *text_lba, u32 *sectors)
{
    u32 lba, size, *w;
    if (!cd_find_file(cd_path(name), &lba, &size) || size < 2048)
        return 0;
    if (!cd_read_sectors(lba, 1, cd_sector))
        return 0;
    if (cd_sector[0] != 'P' || cd_sector[1] != 'S' || cd_sector[2] != '-' ||
        cd_sector[3] != 'X' || cd_sector[4] != ' ' || cd_sector[5] != 'E' ||
        cd_sector[6] != 'X' || cd_sector[7] != 'E')
        return 0;
    w = (u32 *)(cd_sector + 0x10);
    for (u32 i = 0; i < sizeof *h / 4; i++)
        ((u32 *)h)[i] = i < 10 ? w[i] : 0;
    u32 start = h->t_addr & 0x1FFFFFFFu, n = (h->t_size + 2047u) / 2048u;
    if ((h->t_addr & 3u) || start < 0x10000u || start >= LOAD_END ||
        n * 2048u > LOAD_END - start || n > (size - 2048u + 2047u) / 2048u)
        return 0;
    u32 bss = h->b_addr & 0x1FFFFFFFu;
    if (h->b_size && (bss < 0x10000u || bss >= LOAD_END || h->b_size > LOAD_END - bss))
        return 0;
    *text_lba = lba + 1;
    *sectors = n;
    return 1;
}

/* Load (A 42h): reads the executable's header fields into h and its text
 * to the load address. Refuses headers that would load outside user RAM
 * or over the loader's stack. */
int rom_load(const char *name, ExecHeader *h)
{
    u32 lba, sectors;
    if (!rom_exec_header(name, h, &lba, &sectors))
        return 0;
    return cd_read_sectors(lba, sectors, (void *)(0x80000000u | (h->t_addr & 0x1FFFFFFFu)));
}

/* LoadTest (A 41h): the header alone, checked as Load checks it; the
 * entry point, or 0 when the file is missing or refused. */
u32 rom_load_test(const char *name, ExecHeader *h)
{
    u32 lba, sectors;
    if (!h || !rom_exec_header(name, h, &lba, &sectors))
        return 0;
    return h->pc;
}

/* CdGetLbn (A A4h): the first sector of a file, or -1. */
int rom_cd_get_lbn(const char *name)
{
    u32 lba, size;
    if (!cd_find_file(cd_path(name), &lba, &size))
        return -1;
    return (int)lba;
}

/* LoadExec (A 51h): Load, then Exec with the given stack (0 keeps the
 * header's or the configured one). */
int rom_load_exec(const char *name, u32 stack_base, u32 stack_offset)
{
    ExecHeader h;
    if (!rom_load(name, &h))
        return 0;
    if (stack_base) {
        h.s_addr = stack_base;
        h.s_size = stack_offset;
    }
    return k_exec(&h, 1, 0);
}

/* CdReadSector (A A5h): count sectors from lba into buf; count or -1. */
int rom_cd_read_sector(int count, int lba, void *buf)
{
    if (count <= 0 || lba < 0)
        return -1;
    return cd_read_sectors((u32)lba, (u32)count, buf) ? count : -1;
}

/* CdGetStatus (A A6h): the drive's status byte, or -1. */
int rom_cd_get_status(void)
{
    if (cd_command(CD_CMD_GETSTAT, 0, 0) != 3 || cd_response_len < 1)
        return -1;
    return cd_response[0];
}
