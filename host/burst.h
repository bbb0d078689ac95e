// A burst of received frames through the engine, with its prefetch hints
// given ahead of the frames (prefetchDataBurst): the route table entries of
// the whole burst first, then, group by group, the route records of the
// next groups and the neighbour records of this one, each group's frames
// delivered behind its hints.
#pragma once

#include "vexel.h"

namespace host {

// Frames a hint call covers, how many groups ahead step 1 runs, and how
// many groups one step 2 covers: an IPv6 route is found by walks that read
// a level of blocks for all the frames of the call at once, so that two
// groups' walks wait for memory as long as one group's.
constexpr int hintGroup = 16, tableGroups = 3, routeGroups = 2;

// Frames 0 .. count-1 of port `port`: frames[i], lens[i] are what the hints
// read (a null frame gets none: tagged frames whose tag the host puts back,
// super-frames it cuts), deliver(i) runs frame i through the engine. The
// frames must stay where they are until the burst is done.
template <class Deliver>
void runBurst(int port, unsigned char *const *frames, const int *lens, int count,
              Deliver &&deliver) {
    auto hint = [&](int step, int group, int groups) {
        int at = group * hintGroup;
        if (at >= count) return;
        int n = count - at < groups * hintGroup ? count - at : groups * hintGroup;
        prefetchDataBurst(port, step, frames + at, lens + at, n);
    };
    for (int g = 0; g < tableGroups; g++)
        hint(1, g, 1);
    hint(2, 0, routeGroups);
    for (int g = 0, at = 0; at < count; g++, at += hintGroup) {
        hint(1, g + tableGroups, 1);
        if ((g + 1) % routeGroups == 0) hint(2, g + 1, routeGroups);
        hint(3, g, 1);
        int end = at + hintGroup < count ? at + hintGroup : count;
        for (int i = at; i < end; i++)
            deliver(i);
    }
}

} // namespace host
