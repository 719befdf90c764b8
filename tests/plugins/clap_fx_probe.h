/* What the clap_fx test plug-in records, read by tests through the exported
 * function "krevlo_clap_fx_probe" of the same loaded image (dlopen of the same
 * file with RTLD_NOLOAD). Every copy of the file records on its own. */
#ifndef KREVLO_TESTS_CLAP_FX_PROBE_H
#define KREVLO_TESTS_CLAP_FX_PROBE_H

#include <stddef.h>

#include "platform/clap/clap_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KREVLO_CLAP_FX_MAX_EVENTS 16
#define KREVLO_CLAP_FX_MAX_PORTS 4

/* The gain editor's answers to a new size (setEditorSizing). ROUNDS: adjust_size
 * rounds each side up to a multiple of KREVLO_CLAP_FX_SIZE_STEP, at least
 * KREVLO_CLAP_FX_MIN_WIDTH x KREVLO_CLAP_FX_MIN_HEIGHT, and set_size takes it.
 * FIXED: can_resize is false. REFUSES: can_resize is true, adjust_size refuses
 * every size. IN_SHOW: as REFUSES, and get_size answers 32 x 32 from create
 * until show, which makes the editor KREVLO_CLAP_FX_SHOWN_WIDTH x
 * KREVLO_CLAP_FX_SHOWN_HEIGHT without asking the host. */
#define KREVLO_CLAP_FX_SIZING_ROUNDS 0
#define KREVLO_CLAP_FX_SIZING_FIXED 1
#define KREVLO_CLAP_FX_SIZING_REFUSES 2
#define KREVLO_CLAP_FX_SIZING_IN_SHOW 3
#define KREVLO_CLAP_FX_SHOWN_WIDTH 944
#define KREVLO_CLAP_FX_SHOWN_HEIGHT 548
#define KREVLO_CLAP_FX_SIZE_STEP 20
#define KREVLO_CLAP_FX_MIN_WIDTH 200
#define KREVLO_CLAP_FX_MIN_HEIGHT 100

typedef struct KrevloClapFxRecord {
  int entryInits;
  /* Input events of the last block, and the last block that brought any, as
   * the plug-in saw them. */
  uint32_t lastBlockEvents;
  uint32_t eventCount;
  clap_event_param_value_t events[KREVLO_CLAP_FX_MAX_EVENTS];
  /* The last block's transport and steady time. */
  int hasTransport;
  clap_event_transport_t transport;
  int64_t steadyTime;
  int startCalls;
  int onMainThreadCalls;
  /* Thread checks asked inside the first reset and the first process: 1 yes,
   * 0 no, -1 not asked yet. */
  int resetSawAudio, resetSawMain, processSawAudio, processSawMain;
  /* Ports of the last block: channel counts and whether every channel pointer
   * the plug-in indexed by its own declared count was set. */
  uint32_t inputCount, outputCount;
  uint32_t inputChannels[KREVLO_CLAP_FX_MAX_PORTS], outputChannels[KREVLO_CLAP_FX_MAX_PORTS];
  int channelPointersOk;
} KrevloClapFxRecord;

typedef struct KrevloClapFxProbe {
  /* The calls so far, one per line ("entry.init", "init", "activate 48000 1 512",
   * "process" once per instance, "gui.show", "gui.adjust_size 657 331",
   * "gui.set_size 660 340", ...). Truncated to capacity. */
  void (*log)(char* out, size_t capacity);
  void (*record)(KrevloClapFxRecord* out);
  /* The host record given to the last instance made. */
  const clap_host_t* (*lastHost)(void);
  /* How editors answer a new size from now on; ROUNDS until set. */
  void (*setEditorSizing)(int sizing);
} KrevloClapFxProbe;

typedef const KrevloClapFxProbe* (*KrevloClapFxProbeFn)(void);

#ifdef __cplusplus
}
#endif

#endif
