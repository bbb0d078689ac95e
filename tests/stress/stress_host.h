#pragma once

#include <atomic>

#include "vexel.h"

// Frames the engine handed to sendPack, all threads together.
extern std::atomic<long> stressSent;
