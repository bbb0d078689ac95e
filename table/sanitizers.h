// Which sanitizer a build runs under, told in one place: GCC names them
// with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang through
// __has_feature. VEXEL_ASAN, VEXEL_TSAN, and VEXEL_SANITIZED for either.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VEXEL_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VEXEL_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VEXEL_ASAN)
#define VEXEL_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(VEXEL_TSAN)
#define VEXEL_TSAN 1
#endif
#endif
#if defined(VEXEL_ASAN) || defined(VEXEL_TSAN)
#define VEXEL_SANITIZED 1
#endif
