/* What the clap_strict test plug-in records, read by tests through the exported
 * function "krevlo_clap_strict_probe" of the same loaded image. */
#ifndef KREVLO_TESTS_CLAP_STRICT_PROBE_H
#define KREVLO_TESTS_CLAP_STRICT_PROBE_H

#include <stdint.h>

#include "platform/clap/clap_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KrevloClapStrictRecord {
  int activates, deactivates, starts, stops, flushes, onMainThreadCalls, destroys;
  /* stop_processing calls made on another thread than the one that ran the
   * instance's last process. */
  int stopsOffProcessThread;
  /* Blocks processed, and parameter events seen by process and by flush. */
  int blocks, processEvents, flushEvents;
  /* The largest sample seen on the side input (sidechain kind). */
  float sidePeak;
  /* Flushes asked on the main thread (the host answering there as the audio
   * thread for an active plug-in). */
  int mainFlushes;
  /* Resets, and how many blocks had been processed at the last one. */
  int resets, blocksAtLastReset;
  /* Latched calls that were not released in time (see armLatch). */
  int latchTimeouts;
} KrevloClapStrictRecord;

typedef struct KrevloClapStrictProbe {
  void (*record)(KrevloClapStrictRecord* out);
  /* The host record given to the last instance made. */
  const clap_host_t* (*lastHost)(void);
  /* The next flush or activate made on the main thread waits inside the
   * plug-in until releaseLatch, at most 10 s. waitLatched returns 1 once such a
   * call waits, 0 when none came within 10 s. */
  void (*armLatch)(void);
  int (*waitLatched)(void);
  void (*releaseLatch)(void);
} KrevloClapStrictProbe;

typedef const KrevloClapStrictProbe* (*KrevloClapStrictProbeFn)(void);

#ifdef __cplusplus
}
#endif

#endif
