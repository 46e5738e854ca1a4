/* Loop-heavy workload: a table-driven CRC-32 over 32 KiB of generated data,
 * a sieve of primes below 20,000 and a small matrix product, repeated.
 * Results (words from 0x80100000): 0 CRC-32, 1 prime count, 2 matrix
 * checksum, 3 iterations; the done word at 0x80100FFC is 0x600DC0DE. */
#include "psxhw.h"

#define RESULTS ((volatile u32 *)0x80100000)
#define DONE (*(volatile u32 *)0x80100FFC)

static u32 crc_table[256];
static u8 data[32768];
static u8 sieve[20000];
static s32 ma[8][8], mb[8][8], mc[8][8];

static void make_crc_table(void)
{
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        /* Each pass shifts out one low bit, folding in the polynomial when that bit was 1, so
           entry 0 stays 0. */
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc_table[i] = c;
    }
}

static u32 crc32(const u8 *p, u32 n)
{
    /* Starting from all ones makes leading zero bytes change the result. */
    u32 c = 0xFFFFFFFFu;
    while (n--)
        c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

static u32 primes(void)
{
    u32 count = 0;
    /* Refilling the whole array, with 0 and 1 cleared, lets each round sieve afresh. */
    for (u32 i = 0; i < sizeof sieve; i++)
        sieve[i] = i >= 2;
    /* The last i is 141 (141 * 141 = 19,881); 142 squared is 20,164, past the end. */
    for (u32 i = 2; i * i < sizeof sieve; i++)
        if (sieve[i])
            for (u32 j = i * i; j < sizeof sieve; j += i)
                sieve[j] = 0;
    for (u32 i = 0; i < sizeof sieve; i++)
        count += sieve[i];
    return count;
}

static u32 matrix(u32 seed)
{
    u32 sum = 0;
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            /* The top 12 bits less 2048 give -2048 to 2047, so eight summed products stay within
               2^25 and acc cannot overflow. */
            ma[i][j] = (s32)((seed + (u32)(i * 8 + j) * 2654435761u) >> 20) - 2048;
            mb[i][j] = (s32)((seed ^ (u32)(j * 8 + i) * 40503u) & 0xFFF) - 2048;
        }
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            s32 acc = 0;
            for (int k = 0; k < 8; k++)
                acc += ma[i][k] * mb[k][j];
            mc[i][j] = acc;
            sum = sum * 31u + (u32)acc;
        }
    return sum;
}

__attribute__((section(".text.start"))) void _start(void)
{
    u32 x = 12345, crc = 0, p = 0, m = 0;
    const u32 rounds = 2;
    /* crc32 reads this table, so it must be filled before the rounds. */
    make_crc_table();
    for (u32 i = 0; i < sizeof data; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (u8)(x >> 16);
    }
    for (u32 r = 0; r < rounds; r++) {
        /* Round r skips the first r bytes and shortens the length to match, so reads end at the
           array's end. */
        crc = ((crc << 1) | (crc >> 31)) ^ crc32(data + r, sizeof data - r);
        p = primes();
        m ^= matrix(r);
    }
    RESULTS[0] = crc;
    RESULTS[1] = p;
    RESULTS[2] = m;
    RESULTS[3] = rounds;
    /* Written last, through volatile like the results, so the done word follows all four. */
    DONE = 0x600DC0DEu;
}
