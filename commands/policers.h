// Meters as the commands install them.
#pragma once

#include <cstdint>

namespace vexel {

// Installs (or, on "del", removes) the meter (vrf, dir, meter) of
// policer_table with `rate` bytes per tick. A new or replaced meter has no
// allowance until the next refill.
void writeMeter(int32_t vrf, int32_t dir, int32_t meter, int64_t rate, bool del);

} // namespace vexel
