// Internal interface of the reporting loop.
#pragma once

#include <cstdio>

#include "vexel.h"

namespace vexel {

// One 100 ms tick of the reporting loop; `tick` counts ticks from 1.
void statTick(unsigned tick, FILE *out);

// The counters of every table, written every 150th tick.
void fullReport(FILE *out);

} // namespace vexel
