// What the stress and fuzz hosts share: heap buffers that know their size,
// a check that every sent frame lies inside its buffer, and the host
// functions whose answers no test scripts (every port up, stats and
// transceiver answers of one line).
#pragma once

#include "vexel.h"

struct HostBuffer {
    unsigned char *mem;
    int size;
};

// The host's name in its fault messages and answer lines; each host
// defines it.
extern const char checkedHostName[];

[[noreturn]] void hostFault(const char *what, int len, int port);

// The buffer a sendPack names, once the port exists and the frame lies
// inside the buffer; anything else stops the program.
HostBuffer *checkedFrame(void *handle, unsigned char *start, int len, int port);

// Frees a buffer allocPack handed out; null is ignored.
void releaseHostBuffer(void *handle);
