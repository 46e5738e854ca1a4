// What the DMA controller needs of the machine around it: guest RAM and the
// bus's store path, the interrupt line, the attribution words of the guest
// core, and the DMA ports of the GPU, SPU, CD-ROM and MDEC. Start-up fills
// one table and hands it to dma_set_host; a null member means the device or
// service is absent (reads give 0, a port that is never ready moves nothing).
#pragma once

#include <cstdint>

// The CD-ROM facts a channel-3 history record keeps.
struct DmaCdromSnapshot {
    int32_t lba = 0;
    uint32_t sector_size = 0;
    uint32_t read_pos = 0;
    uint8_t mode = 0;
    uint8_t data_available = 0;
};

struct DmaHost {
    // Guest RAM; every DMA address is first reduced to an offset inside it.
    uint8_t* ram = nullptr;
    uint32_t ram_size = 0;
    // The bus's word access to a RAM offset (with its store bookkeeping).
    // When null, words are read and written in `ram` directly.
    uint32_t (*mem_read32)(uint32_t address) = nullptr;
    void (*mem_write32)(uint32_t address, uint32_t value) = nullptr;
    // Marks compiled code over a RAM range as stale.
    void (*mem_mark_code_written)(uint32_t address, uint32_t length) = nullptr;
    // Counts an access to a DMA address that matched no register (write = 1).
    void (*mem_note_unmatched)(int write) = nullptr;

    void (*irq_raise)(uint32_t line) = nullptr;
    uint32_t (*irq_stat)() = nullptr;
    uint32_t (*last_store_pc)() = nullptr;
    uint32_t (*current_function)() = nullptr;
    uint32_t (*frame_number)() = nullptr;

    void (*gpu_set_gp0_source)(uint32_t address) = nullptr;
    void (*gpu_write_gp0_port)(uint32_t word) = nullptr;
    uint32_t (*gpu_read_data)() = nullptr;
    void (*gpu_reset_dma_packet_index)() = nullptr;
    void (*gpu_note_dma_packet)(uint32_t node, uint32_t count) = nullptr;
    void (*ws_rank_primitives)(uint32_t head) = nullptr;

    void (*spu_dma_write_word)(uint32_t word) = nullptr;
    uint32_t (*spu_dma_read_word)() = nullptr;
    void (*spu_audio_event)(uint32_t type, uint32_t value, uint32_t extra) = nullptr;

    uint32_t (*cdrom_dma_sector_words)() = nullptr;
    int (*cdrom_dma_data_ready)() = nullptr;
    uint32_t (*cdrom_dma_read_word)() = nullptr;
    int32_t (*cdrom_setloc_lba)() = nullptr;
    void (*cdrom_get_state)(DmaCdromSnapshot* out) = nullptr;

    int (*mdec_dma_in_ready)() = nullptr;
    int (*mdec_dma_out_ready)() = nullptr;
    uint32_t (*mdec_dma_in_block)(const uint32_t* words, uint32_t n) = nullptr;
    void (*mdec_dma_in_word)(uint32_t word) = nullptr;
    uint32_t (*mdec_dma_out_word)() = nullptr;
    void (*mdec_count_dma_in)(uint32_t words) = nullptr;
};

// Copies the table (null: everything absent).
void dma_set_host(const DmaHost* host);
