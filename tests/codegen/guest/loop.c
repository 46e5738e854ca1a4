/* Loop-heavy workload: a table-driven CRC-32 over 16 KiB, Collatz step
 * counts and a multiply/divide mix. Results are words from 0x80100000; the
 * done word 0x80100FFC is 0x600DC0DE. The test computes the same values on
 * the host (guest_loop_reference in the tests). */
typedef unsigned int u32;
typedef unsigned char u8;

#define RESULTS ((volatile u32 *)0x80100000)
#define DONE (*(volatile u32 *)0x80100FFC)

static u32 table[256];
static u8 data[16384];

static void make_table(void)
{
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
}

static u32 crc32(const u8 *p, u32 n)
{
    u32 c = 0xFFFFFFFFu;
    while (n--)
        c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

static u32 collatz(u32 limit)
{
    u32 total = 0;
    for (u32 i = 1; i < limit; i++) {
        u32 x = i;
        while (x != 1) {
            x = (x & 1) ? 3 * x + 1 : x >> 1;
            total++;
        }
    }
    return total;
}

static u32 mix(u32 rounds)
{
    u32 acc = 1;
    for (u32 i = 1; i <= rounds; i++)
        acc = acc * 2654435761u + i / (i % 7 + 1);
    return acc;
}

void _start(void)
{
    make_table();
    for (u32 i = 0; i < sizeof data; i++)
        data[i] = (u8)(i * 7 + (i >> 5));
    RESULTS[0] = crc32(data, sizeof data);
    RESULTS[1] = collatz(3000);
    RESULTS[2] = mix(5000);
    DONE = 0x600DC0DEu;
}
