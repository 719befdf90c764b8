#pragma once
// Where a block starts on the musical timeline, worked out from a Transport
// alone; each format puts these into its own structure. Non-finite inputs give
// zeros rather than reaching a plug-in. Pure; any thread; never allocates.
#include <cstdint>

#include "hosting/plugin.h"

namespace bridge {

struct TimelinePosition {
  double seconds = 0.0;   // 0 without a finite timeline and a positive, finite rate
  double quarters = 0.0;  // quarter notes from the timeline's start; 0 when not finite
  // Quarter notes per bar; a denominator below 2 counts as 1. Not positive
  // for a numerator that is not.
  double barLength = 0.0;
};

TimelinePosition timelinePosition(const Transport& transport);

// The bar `quarters` falls in, counted from 0, as a whole number; the caller
// checks that barLength gives bars at all.
double barIndex(double quarters, double barLength);

// A whole number as an int64, saturated at its ends; 0 when not finite. Never
// an out-of-range cast.
int64_t saturatedInt64(double whole);

}  // namespace bridge
