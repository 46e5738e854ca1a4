/* Music from the disc: the demo's CD audio track (track 2) plays behind the
 * scene through the drive's Play command and reaches the SPU's mix as CD
 * audio. The drive is polled, as the BIOS does; when the track ends (INT4)
 * it is started again, so the chord loops. */
#include "demo.h"

#define CD_CMD_PLAY 0x03
#define CD_CMD_DEMUTE 0x0C
#define CD_CMD_SETMODE 0x0E
#define CD_INT_ACK 3
#define CD_INT_END 4
#define CD_AUDIO_TRACK 0x02 /* BCD */
/* Far longer than the 5,000 cycles a first response takes. */
#define CD_POLL_LIMIT 0x100000u

#define SPU_CD_VOL_L REG16(0x1F801DB0)
#define SPU_CD_VOL_R REG16(0x1F801DB2)
#define SPU_CNT_CD_AUDIO 0x0001u

static int cd_playing;

/* The pending response type (0 = none); drains and acknowledges it. */
static u32 cd_take_response(void)
{
    u32 type;
    CD_INDEX = 1;
    type = CD_REG3 & 7u;
    if (type) {
        while (CD_INDEX & 0x20)
            (void)CD_REG1;
        CD_INDEX = 1;
        CD_REG3 = 0x1F;
        I_STAT = ~(1u << IRQ_CDROM);
    }
    CD_INDEX = 0;
    return type;
}

static void cd_send(u8 cmd, const u8 *params, int n)
{
    CD_INDEX = 0;
    for (int i = 0; i < n; i++)
        CD_REG2 = params[i];
    CD_REG1 = cmd;
}

static u32 cd_command(u8 cmd, const u8 *params, int n)
{
    cd_send(cmd, params, n);
    for (u32 i = 0; i < CD_POLL_LIMIT; i++) {
        u32 t = cd_take_response();
        if (t)
            return t;
    }
    return 0;
}

static void cd_play(void)
{
    u8 track = CD_AUDIO_TRACK;
    cd_send(CD_CMD_PLAY, &track, 1);
}

void cdaudio_init(void)
{
    u8 mode = 0x00; /* no reports, no auto-pause */
    u8 track = CD_AUDIO_TRACK;
    SPU_CD_VOL_L = 0x4800;
    SPU_CD_VOL_R = 0x4800;
    SPU_CNT |= SPU_CNT_CD_AUDIO;
    if (cd_command(CD_CMD_DEMUTE, 0, 0) != CD_INT_ACK)
        return;
    if (cd_command(CD_CMD_SETMODE, &mode, 1) != CD_INT_ACK)
        return;
    /* A disc without an audio track answers INT5: no music then. */
    cd_playing = cd_command(CD_CMD_PLAY, &track, 1) == CD_INT_ACK;
}

void cdaudio_frame(u32 frame)
{
    (void)frame;
    if (!cd_playing)
        return;
    if (cd_take_response() == CD_INT_END)
        cd_play();
}
