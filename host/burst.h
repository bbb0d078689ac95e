// A burst of received frames through the engine, with its prefetch hints
// given ahead of the frames (prefetchDataBurst): the route table entries of
// the whole burst first, then, group by group, the route records of the
// next group and the neighbour records of this one, each group's frames
// delivered behind its hints.
#pragma once

#include "vexel.h"

namespace host {

// Frames a hint call covers, and how many groups ahead step 1 runs.
constexpr int hintGroup = 16, tableGroups = 3;

// Frames 0 .. count-1 of port `port`: frames[i], lens[i] are what the hints
// read (a null frame gets none: tagged frames whose tag the host puts back,
// super-frames it cuts), deliver(i) runs frame i through the engine. The
// frames must stay where they are until the burst is done.
template <class Deliver>
void runBurst(int port, unsigned char *const *frames, const int *lens, int count,
              Deliver &&deliver) {
    auto hint = [&](int step, int group) {
        int at = group * hintGroup;
        if (at >= count) return;
        int n = count - at < hintGroup ? count - at : hintGroup;
        prefetchDataBurst(port, step, frames + at, lens + at, n);
    };
    for (int g = 0; g < tableGroups; g++)
        hint(1, g);
    hint(2, 0);
    for (int g = 0, at = 0; at < count; g++, at += hintGroup) {
        hint(1, g + tableGroups);
        hint(2, g + 1);
        hint(3, g);
        int end = at + hintGroup < count ? at + hintGroup : count;
        for (int i = at; i < end; i++)
            deliver(i);
    }
}

} // namespace host
