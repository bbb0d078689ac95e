// Words that threads share: counters with relaxed loads and stores (an
// occasional lost increment accepted), and tables published with release
// stores and read with acquire loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "table/sanitizers.h"

namespace vexel {

// Counters shared by threads: relaxed load and store, an occasional lost
// increment accepted. On x86-64 the pair is one unlocked add to memory: an
// aligned load and an aligned store, each indivisible, with no ordering
// and no lock, which is what the two relaxed accesses are (compilers keep
// them as three instructions). Sanitizer builds keep the atomics, which
// they can see.
#if defined(VEXEL_ASAN) || defined(VEXEL_TSAN) || !defined(__x86_64__)
#define VEXEL_COUNTERS_AS_ATOMICS 1
#endif
#ifdef VEXEL_COUNTERS_AS_ATOMICS
inline void cntAdd(int64_t &counter, int64_t v) {
    std::atomic_ref<int64_t> a(counter);
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
inline void cntAdd(int32_t &counter, int32_t v) {
    std::atomic_ref<int32_t> a(counter);
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
#else
inline void cntAdd(int64_t &counter, int64_t v) {
    asm("addq %1, %0" : "+m"(counter) : "er"(v));
}
inline void cntAdd(int32_t &counter, int32_t v) {
    asm("addl %1, %0" : "+m"(counter) : "er"(v));
}
#endif

// Loads of words (integers, enums, pointers) in their builtin form: GCC keeps
// these in registers where the generic form sometimes goes through the
// stack.
static_assert((int)std::memory_order_relaxed == __ATOMIC_RELAXED &&
              (int)std::memory_order_acquire == __ATOMIC_ACQUIRE);
template <std::memory_order Order, class T> inline T loadAs(T &x) {
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>)
        return __atomic_load_n(&x, (int)Order);
    else
        return std::atomic_ref<T>(x).load(Order);
}
template <class T> inline T relaxedLoad(T &x) {
    return loadAs<std::memory_order_relaxed>(x);
}
template <class T> inline void relaxedStore(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}
template <class T> inline T acquireLoad(T &x) {
    return loadAs<std::memory_order_acquire>(x);
}
template <class T> inline void releaseStore(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

} // namespace vexel
