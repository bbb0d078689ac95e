#pragma once

namespace vexel {

// A hint that the line holding p will be read soon. Spelled as an
// instruction: GCC takes a function whose only effect is its builtin hint
// for one without effects, and drops calls of it (a lambda handed to a
// loop, an inlined update path) with the hint.
inline void prefetchLine(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*(const char *)p));
#else
    __builtin_prefetch(p);
#endif
}
// The same for a line that will be written.
inline void prefetchWrite(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*(const char *)p));
#else
    __builtin_prefetch(p, 1);
#endif
}

} // namespace vexel
