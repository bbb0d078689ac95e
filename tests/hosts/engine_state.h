// Everything a frame can count, as text: the full report (the counters of
// every record), every port's interface counters and the punt budget. The
// same frames on the same state give the same text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/report.h"
#include "vexel.h"

inline std::string engineCounters() {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr) abort();
    vexel::fullReport(out);
    for (int p = 0; p < dataPorts; p++) {
        const iface_counters *c = ifaceStat[p];
        if (c == nullptr) continue;
        const int64_t *w = (const int64_t *)c;
        fprintf(out, "port %d", p);
        for (size_t i = 0; i < sizeof(*c) / sizeof(int64_t); i++)
            fprintf(out, " %lld", (long long)w[i]);
        fputc('\n', out);
    }
    fprintf(out, "punts %d\n", punts);
    fclose(out);
    std::string r(text, len);
    free(text);
    return r;
}
