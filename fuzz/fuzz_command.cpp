// Control lines into doOneCommand. Every input is one line; state builds up
// across inputs as it does over a long-lived control connection.
#include <cstdint>
#include <cstring>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzhost::startEngine();
    // The lookahead hint reads the line where it lies, exactly `size` bytes.
    prefetchCommandLine(data, (int)size);
    fuzzhost::runLine((const char *)data, size);
    return 0;
}
