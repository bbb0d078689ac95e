// The command thread's reader of control lines.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

#include "vexel.h"

namespace vexel {

// The control plane's lines, each copied into the line buffer with its
// newline (at most one byte less than the buffer), read from the socket in
// large blocks so that the lines after the current one can be named to the
// lookahead hints before they run. A line that does not fit the buffer is
// discarded whole, through its newline: cut into pieces, its tail would run
// as a command the control plane never sent.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The longest line: the line buffer less its terminator.
    static constexpr size_t most = VEXEL_LINE_SIZE - 1;

    // The next line, copied into a line buffer (VEXEL_LINE_SIZE bytes) and
    // terminated; false at the end of the input.
    bool next(unsigned char *line) {
        for (;;) {
            if (skipping_ && !skipLong()) return false;
            size_t len = lineAt(head_);
            if (len == tooLong) {
                head_ += most;
                skipping_ = true;
                continue;
            }
            if (len != 0 || (end_ && tail_ > head_)) {
                if (len == 0) len = tail_ - head_; // the last line, without a newline
                memcpy(line, buf_ + head_, len);
                line[len] = 0;
                head_ += len;
                return true;
            }
            if (end_ || !fill()) return false;
        }
    }

    // Lines discarded so far for being longer than `most`.
    unsigned long discarded() const { return discarded_; }

    // The complete line k lines after the one next() gave last, where the
    // buffer holds it (its length in *len); null otherwise, and at a line
    // too long to run. Never reads.
    const unsigned char *ahead(int k, size_t *len) {
        size_t at = head_; // the line after the current one
        if (skipping_) return nullptr;
        for (int i = 1; i < k; i++) {
            size_t n = lineAt(at);
            if (n == 0 || n == tooLong) return nullptr;
            at += n;
        }
        *len = lineAt(at);
        return *len != 0 && *len != tooLong ? buf_ + at : nullptr;
    }

  private:
    static constexpr size_t tooLong = ~(size_t)0;
    // The length of the complete line at `at`, through its newline; 0 while
    // it is not buffered whole; tooLong when `most` bytes hold no newline
    // and more follow.
    size_t lineAt(size_t at) const {
        size_t have = tail_ - at;
        size_t scan = have < most ? have : most;
        const void *nl = memchr(buf_ + at, '\n', scan);
        if (nl != nullptr) return (size_t)((const unsigned char *)nl - (buf_ + at)) + 1;
        return have > most ? tooLong : 0;
    }
    // Drops the rest of an over-long line, through its newline; false when
    // the input ends first.
    bool skipLong() {
        for (;;) {
            const void *nl = memchr(buf_ + head_, '\n', tail_ - head_);
            if (nl != nullptr) {
                head_ = (size_t)((const unsigned char *)nl - buf_) + 1;
                skipping_ = false;
                discarded_++;
                return true;
            }
            head_ = tail_;
            if (end_ || !fill()) {
                skipping_ = false;
                discarded_++;
                return false;
            }
        }
    }
    // Reads what the socket has; false at its end or on an error.
    bool fill() {
        if (head_ > 0) {
            memmove(buf_, buf_ + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
        }
        for (;;) {
            ssize_t n = read(fd_, buf_ + tail_, sizeof(buf_) - tail_);
            if (n > 0) {
                tail_ += (size_t)n;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            end_ = true;
            return tail_ > head_;
        }
    }
    int fd_;
    size_t head_ = 0, tail_ = 0;
    bool end_ = false;
    bool skipping_ = false; // inside a line longer than `most`
    unsigned long discarded_ = 0;
    // Room for several full lines beside the one being read.
    unsigned char buf_[8 * VEXEL_LINE_SIZE];
};

} // namespace vexel
