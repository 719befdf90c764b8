// What the vst3_views test bundle records, read by tests through the exported
// function "krevlo_vst3_views_probe" of the same loaded image (dlopen of the
// same file with RTLD_NOLOAD). Every copy of the bundle records on its own.
#pragma once

#include <cstdint>

// Class ids: the words 'KRV3', 0x56570000 + kind, 0x01020304, 0x0A0B0C0D. Both
// are stereo pass-through effects without parameters, with an editor that is
// resizable unless its kind says otherwise.
enum class Vst3ViewsKind : uint32_t {
  // Its view reports a small size, then asks its frame for kAttachWidth x
  // kAttachHeight from inside attached and makes its child window with the
  // size that onSize gave it (none: 0 x 0), as some editor toolkits do.
  AttachResize = 1,
  // At initialize it registers a timer on the host application's run loop and
  // never unregisters it, as a plug-in whose messages run on that loop for its
  // whole life does.
  HostLoop = 2,
  // Its attached makes its child window in the parent, then fails; the view
  // destroys that child only when it is freed.
  FailAttach = 3,
  // Its view cannot be resized (canResize is false).
  Fixed = 4,
  // Its view says it can be resized, but checkSizeConstraint refuses every size.
  RefuseSize = 5,
  // Its onSize asks its frame for the size it was just given, as some editor
  // toolkits do when they lay themselves out.
  EchoSize = 6,
  // Its view reports 32 x 32 until attached (and confirms that size from
  // inside attached when asked before), then asks its frame once for
  // kLateWidth x kLateHeight from the second tick of a timer it registered on
  // the frame's run loop, as toolkits that learn their size only once shown
  // do. A host that gave it a size between the ticks wins: it never asks.
  LateSize = 7,
  // Its view reports 32 x 32 until attached, makes its child window
  // kLateWidth x kLateHeight inside attached and reports that size from then
  // on, never asking its frame for it, as toolkits that drop their own
  // resizes until their window is shown do.
  SizeInAttached = 8,
};

inline constexpr int kLateWidth = 944;
inline constexpr int kLateHeight = 548;

inline constexpr int kAttachWidth = 360;
inline constexpr int kAttachHeight = 240;
// checkSizeConstraint rounds each side up to a multiple of kSizeStep, at least
// kMinWidth x kMinHeight.
inline constexpr int kSizeStep = 20;
inline constexpr int kMinWidth = 200;
inline constexpr int kMinHeight = 100;

struct Vst3ViewsState {
  int live;             // live components and views
  int onSizeCalls;
  int width, height;    // the last size onSize gave, 0 x 0 before any
  int constraintCalls;  // checkSizeConstraint calls
  int loopTimer;        // HostLoop: 1 when its timer was registered at initialize
  int ticks;            // HostLoop: its timer's calls
};

struct Vst3ViewsProbe {
  void (*state)(Vst3ViewsState* out);
};

using Vst3ViewsProbeFn = const Vst3ViewsProbe* (*)();
