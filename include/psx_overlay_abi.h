/* The contract between the runtime and an overlay library.
 *
 * An overlay library is a shared object, built from guest code that the game
 * loaded at run time, holding native versions of some guest functions of one
 * RAM region. It is compiled against psx_runtime.h and this header, and
 * exports:
 *
 *   uint32_t overlay_abi(void);               must return PSX_OVERLAY_ABI
 *   uint64_t overlay_pair_id(void);           exactly when its manifest has a P line
 *   void overlay_init(const OverlayHostApi*); called once before registration
 *   void overlay_flush_cycles(void);          commits cycles counted but not charged
 *   void func_XXXXXXXX(CpuContext*);          one per compiled guest function,
 *                                             KSEG0 address, 8 upper-case digits
 *
 * Compiled functions reach the runtime only through the table handed to
 * overlay_init; every slot that names a runtime entry point holds the very
 * function statically generated code calls for the same purpose.
 */
#ifndef PSX_OVERLAY_ABI_H
#define PSX_OVERLAY_ABI_H

#include <stddef.h>
#include <stdint.h>

#include "psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_OVERLAY_ABI PSX_RUNTIME_ABI_TAG
#define PSX_OVERLAY_HOST_SLOTS 43
#define PSX_OVERLAY_TRACK_HOOKS 5

/* The precision-tracking hooks of slot 42, in this order. */
typedef struct OverlayTrackHooks {
    void (*track_load)(CpuContext* context, uint32_t instruction, uint32_t address, uint32_t value);
    void (*track_store)(CpuContext* context, uint32_t instruction, uint32_t address, uint32_t value);
    void (*track_alu)(CpuContext* context, uint32_t instruction, uint32_t result, uint32_t a, uint32_t b);
    void (*track_hilo)(CpuContext* context, uint32_t instruction, uint32_t hi, uint32_t lo);
    void (*track_cop2_move)(CpuContext* context, uint32_t instruction, uint32_t value, uint32_t address);
} OverlayTrackHooks;

/* 43 pointer-sized slots, filled once before any library is loaded and never
 * changed afterwards. Slot 7 is reserved (null). */
typedef struct OverlayHostApi {
    void (*call_guest)(CpuContext* context, uint32_t target, uint32_t return_address); /* 0 */
    void (*irq_check)(CpuContext* context);                                          /* 1 */
    void (*irq_check_at)(CpuContext* context, uint32_t pc);                          /* 2 */
    void (*charge_cycles)(uint32_t cycles);                                           /* 3 */
    void (*gte_command)(CpuContext* context, uint32_t command);                       /* 4 */
    int (*syscall)(CpuContext* context, uint32_t code);                               /* 5 */
    /* Callers may pass a fourth argument; it is not taken. */
    void (*unknown_target)(CpuContext* context, uint32_t target, uint32_t physical); /* 6 */
    void* reserved7;                                                                  /* 7 */
    void (*exception_return)(void);                                                   /* 8 */
    volatile int* unwind_pending;                                                     /* 9 */
    volatile uint64_t* unwinds_begun;                                                 /* 10 */
    volatile uint64_t* unwinds_completed;                                             /* 11 */
    int32_t (*ws_unsquash_x)(int32_t x);                                              /* 12 */
    int32_t (*ws_margin)(void);                                                       /* 13 */
    int32_t (*ws_cache_site_value)(const void* site, int32_t a, int32_t b, int32_t c); /* 14 */
    int (*ws_backdrop_adjust_x)(int x, int right, int value);                          /* 15 */
    void (*escape)(CpuContext* context, uint32_t unused_a, uint32_t unused_b);        /* 16 */
    uint32_t (*load32)(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask); /* 17 */
    uint32_t (*load16)(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask); /* 18 */
    uint32_t (*load8)(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask);  /* 19 */
    uint32_t (*load_cop2)(CpuContext* context, uint32_t address);                     /* 20 */
    void (*icache_access)(CpuContext* context, uint32_t pc);                          /* 21 */
    void (*muldiv_start)(CpuContext* context, uint32_t latency);                      /* 22 */
    void (*hilo_interlock)(CpuContext* context);                                      /* 23 */
    uint32_t (*mult_latency)(uint32_t operand);                                       /* 24 */
    uint32_t (*multu_latency)(uint32_t operand);                                      /* 25 */
    void (*gte_interlock)(CpuContext* context);                                       /* 26 */
    void (*gte_read_interlock)(CpuContext* context, uint32_t target);                 /* 27 */
    int (*precise_slice_check)(CpuContext* context, uint32_t pc, uint32_t count, int flag); /* 28 */
    uint32_t (*gte_read_data)(CpuContext* context, uint32_t index);                   /* 29 */
    uint32_t (*gte_read_control)(CpuContext* context, uint32_t index);                /* 30 */
    void (*gte_write_data)(CpuContext* context, uint32_t index, uint32_t value);      /* 31 */
    void (*gte_write_control)(CpuContext* context, uint32_t index, uint32_t value);   /* 32 */
    void (*note_rfe)(void);                                                           /* 33 */
    int32_t (*ws_scale_upper_x)(int32_t v);                                           /* 34 */
    void (*gte_after_store_sxy)(uint32_t address, uint32_t index);                    /* 35 */
    int32_t (*ws_scale_by_aspect)(int32_t v);                                         /* 36 */
    int32_t (*ws_unscale_by_aspect)(int32_t v);                                       /* 37 */
    int32_t (*ws_clip_load_value)(int32_t v);                                         /* 38 */
    int32_t (*ws_cull_override)(int32_t value, int32_t flag);                         /* 39 */
    int (*ws_cull_site_check)(uint32_t site, int status, uint32_t object, int x, int z, int y); /* 40 */
    int32_t (*ws_widen_clip_max)(int32_t maximum);                                    /* 41 */
    const OverlayTrackHooks* track_hooks;                                             /* 42 */
} OverlayHostApi;

/* The exports, as the loader looks them up. */
typedef uint32_t (*OverlayAbiFn)(void);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef void (*OverlayInitFn)(const OverlayHostApi* api);
typedef void (*OverlayFlushFn)(void);

#ifdef __cplusplus
#define PSX_OVERLAY_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PSX_OVERLAY_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
PSX_OVERLAY_STATIC_ASSERT(sizeof(OverlayHostApi) == PSX_OVERLAY_HOST_SLOTS * sizeof(void*), "OverlayHostApi slots");
PSX_OVERLAY_STATIC_ASSERT(offsetof(OverlayHostApi, reserved7) == 7 * sizeof(void*), "slot 7");
PSX_OVERLAY_STATIC_ASSERT(offsetof(OverlayHostApi, load32) == 17 * sizeof(void*), "slot 17");
PSX_OVERLAY_STATIC_ASSERT(offsetof(OverlayHostApi, track_hooks) == 42 * sizeof(void*), "slot 42");
PSX_OVERLAY_STATIC_ASSERT(sizeof(OverlayTrackHooks) == PSX_OVERLAY_TRACK_HOOKS * sizeof(void*), "track hooks");

#ifdef __cplusplus
}
#endif

#endif /* PSX_OVERLAY_ABI_H */
