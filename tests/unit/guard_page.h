// A readable page followed by one that is not mapped: bytes placed at
// end() - n are the last a reader may touch, and one more faults.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

struct GuardPage {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    unsigned char *map = nullptr;
    GuardPage() {
        void *m = mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        map = (unsigned char *)m;
        EXPECT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    }
    ~GuardPage() { munmap(map, page * 2); }
    // The n bytes copied so that they end at the unmapped page.
    unsigned char *place(const void *bytes, size_t n) {
        unsigned char *at = map + page - n;
        memcpy(at, bytes, n);
        return at;
    }
};
