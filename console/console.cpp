// The operator console on standard input and output: reads one word at a
// time and shows the table its first character names.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "console/console.h"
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
        fatal("exit requested");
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
// read: a terminal or pipe that does not take output keeps no table walk
// waiting.
void runWord(const char *word) {
    char *text = nullptr;
    size_t len = 0;
    FILE *buf = open_memstream(&text, &len);
    if (buf == nullptr) {
        WalkGuard walk;
        consoleWord(word, stdout);
    } else {
        {
            WalkGuard walk;
            consoleWord(word, buf);
        }
        fclose(buf);
        fwrite(text, 1, len, stdout);
        free(text);
    }
    fflush(stdout);
}

} // namespace

} // namespace vexel

extern "C" VEXEL_EXPORT void doMainLoop(void) {
    if (getenv("vexelNOCONS") != nullptr)
        for (;;)
            sleep(1);
    for (;;) {
        fputs("> ", stdout);
        fflush(stdout);
        char word[1024];
        if (scanf("%1023s", word) != 1) {
            // End of input or a read error: try again in a second (a
            // terminal may give more after an end of file).
            clearerr(stdin);
            sleep(1);
            continue;
        }
        vexel::runWord(word);
    }
}
