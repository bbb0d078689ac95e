// The operator console on standard input and output, and for the clients of
// the host's console socket: reads one word at a time and shows the table
// its first character names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console/console.h"
#include "table/reclaim.h"
#include "table/store.h"

namespace vexel {

void consoleWord(const char *word, FILE *out) {
    switch (word[0]) {
    case '?':
    case 'h':
    case 'H':
        showHelp(out);
        return;
    case 'x':
    case 'X':
        // No system error caused it: nothing to add to the message.
        errx(1, "exit requested");
    case 'i':
    case 'I':
        showIfaces(out);
        return;
    case 'p':
    case 'P':
        showPorts(out);
        return;
    case 'b':
    case 'B':
        showBridges(out);
        return;
    case 'm':
    case 'M':
        showLabels(out);
        return;
    case '4':
        showRoutes4(out);
        return;
    case '6':
        showRoutes6(out);
        return;
    case 'n':
    case 'N':
        showNeighs(out);
        return;
    case 'q':
    case 'Q':
        showPolicers(out);
        return;
    case 'o':
    case 'O':
        showPppoe(out);
        return;
    case 'v':
    case 'V':
        showVlans(out);
        return;
    default:
        fprintf(out, "unknown command '%s', try ?\n", word);
        return;
    }
}

namespace {

// A display is built in memory and written once the tables have been
// read: a terminal, pipe or client that does not take output keeps no
// table walk waiting. Written to `fd`, or to standard output when it is
// negative; false when the client no longer takes it.
bool runWord(const char *word, int fd) {
    char *text = nullptr;
    size_t len = 0;
    FILE *buf = open_memstream(&text, &len);
    if (buf == nullptr) {
        if (fd >= 0) return false;
        WalkGuard walk;
        consoleWord(word, stdout);
        fflush(stdout);
        return true;
    }
    {
        WalkGuard walk;
        consoleWord(word, buf);
    }
    fclose(buf);
    bool ok = true;
    if (fd < 0) {
        fwrite(text, 1, len, stdout);
        fflush(stdout);
    } else {
        ok = sendAll(fd, text, len);
    }
    free(text);
    return ok;
}

} // namespace

bool sendAll(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, text, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= (size_t)n;
    }
    return true;
}

} // namespace vexel

extern "C" VEXEL_EXPORT void doMainLoop(void) {
    if (getenv("vexelNOCONS") != nullptr)
        for (;;)
            sleep(1);
    bool prompting = true;
    for (;;) {
        if (prompting) {
            fputs("> ", stdout);
            fflush(stdout);
        }
        char word[1024];
        if (scanf("%1023s", word) != 1) {
            // End of input or a read error: try again in a second (a
            // terminal may give more after an end of file), without a
            // prompt until a word comes: a service's /dev/null or a closed
            // pipe would otherwise get one every second for ever.
            clearerr(stdin);
            prompting = false;
            sleep(1);
            continue;
        }
        vexel::runWord(word, -1);
        prompting = true;
    }
}

extern "C" VEXEL_EXPORT void serveConsole(int fd) {
    int own = dup(fd);
    FILE *in = own < 0 ? nullptr : fdopen(own, "r");
    if (in == nullptr) {
        if (own >= 0) close(own);
        return;
    }
    char word[1024];
    while (vexel::sendAll(fd, "> ", 2) && fscanf(in, "%1023s", word) == 1)
        if (!vexel::runWord(word, fd)) break;
    fclose(in);
}
