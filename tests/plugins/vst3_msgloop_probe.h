// What the vst3_msgloop test bundle records, read by tests through the
// exported function "krevlo_vst3_msgloop_probe" of the loaded image (dlopen of
// the same file with RTLD_NOLOAD).
#pragma once

// Its one class id: the words 'KRV3', 0x4D4C0001, 0x01020304, 0x0A0B0C0D.
inline constexpr unsigned kMsgLoopWord = 0x4D4C0001;

struct Vst3MsgLoopState {
  int factoryLoop;   // 1 when setHostContext's context answered the Linux run loop
  int hostServes;    // 1 once the host's loop ran its messages and its own thread stopped
  int messagesRun;   // messages run, on either thread
  int applied;       // the switch as its messages last applied it: 1 on, 0 off
  int live;          // live instances and views
};

struct Vst3MsgLoopProbe {
  void (*state)(Vst3MsgLoopState* out);
};

using Vst3MsgLoopProbeFn = const Vst3MsgLoopProbe* (*)();
