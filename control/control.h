// Internal interface of the control channel.
#pragma once

#include "commands/commands.h"
#include "vexel.h"

#include <mutex>

namespace vexel {

extern const char capabilityList[];

// The command line split into words, in place.
struct SplitLine {
    char *words[VEXEL_MAX_WORDS + 1];
    int last; // index of the last word the line filled
};

// Splits `line` at ' ', '/' and '_' up to its terminator (NUL, LF or CR).
// Every slot up to 127 that the line does not fill points at an empty text.
void splitLine(char *line, SplitLine &out);

// The dispatcher's index of command names: every family's, in the order of
// the families and of their tables.
int commandCount();
const char *commandName(int i);
// Every family with its command list, the control channel's own first.
std::span<const CommandFamily> commandFamilies();
// Index of a name in the dispatch list, or -1.
int commandIndex(const char *name);

void dropPrivileges(int group, int user);

// Guards portStatsBuf and portStatsLen between the command thread, which
// builds an "xcvrs"/"stats" answer, and the reporting thread, which sends it:
// the reporter never sends a half-built answer, and never loses one built
// while it was sending.
extern std::mutex statsAnswerLock;

} // namespace vexel
