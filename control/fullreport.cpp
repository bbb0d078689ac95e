// The full report of every table, every 15 seconds.
#include "control/report.h"

namespace vexel {

void fullReport(FILE *) {}

} // namespace vexel
