// vexel-commands: writes the command reference (docs/commands.md) and its
// machine-readable twin (docs/commands.json, read by vexelctl's checks) from
// the command families' own tables, so that neither can drift from what the
// dispatcher runs. The build runs it; it fails when a command the dispatcher
// knows has no description, or a description names a type it does not know
// or has an example that does not fit its words.
//
//   vexel-commands --markdown FILE --json FILE
//   vexel-commands --names          the dispatcher's command names, one a line
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "control/control.h"

// The engine's calls into its host, which nothing here runs: the port side
// comes from bench/null_host.cpp, the buffers from here.
extern "C" {
int allocPack(void **, unsigned char **, int, void *) {
    return -1;
}
int sendPack(void *, unsigned char *, int, int) {
    return 0;
}
}

namespace {

// A word type: how vexelctl checks it (kind and range) and what the
// reference says of it.
struct WordType {
    const char *name;
    const char *kind; // op, any, int, float, ip4, ip6, mac, hex, action
    long long min, max;
    const char *what;
    const char *malformed; // what the handlers make of a malformed or missing word
};

constexpr long long s32min = -2147483648LL, s32max = 2147483647LL, dynMax = 1073741823LL;
constexpr const char *numMalformed =
    "read up to the first character that is not a digit: \"12ab\" is 12; \"ab\", an empty and "
    "a missing word are 0; the low 32 bits of a larger number are kept";

const WordType wordTypes[] = {
    {"op", "op", 0, 0,
     "The operation: add or mod adds the record or replaces it (its counters "
     "start again at zero), del removes it.",
     "any word but \"del\" adds: a misspelt \"delete\" or \"remove\" is an add, \"DEL\" too"},
    {"set", "op", 0, 0, "The operation of a setting: add, mod or del, not read.",
     "not read: the value is stored whatever the word says (send 0 to turn a setting off)"},
    {"any", "any", 0, 0,
     "A word that is not read; it must be there for the words after it "
     "(0 by convention).",
     "not read"},
    {"num", "int", s32min, s32max, "Decimal number, optionally signed.", numMalformed},
    {"u8", "int", 0, 255, "Decimal number of 8 bits.", numMalformed},
    {"u16", "int", 0, 65535, "Decimal number of 16 bits.", numMalformed},
    {"u32", "int", 0, 4294967295LL, "Decimal number of 32 bits.", numMalformed},
    {"bool", "int", 0, 1, "0 or 1.", numMalformed},
    {"mtu", "int", 68, 65535, "MTU in bytes.", numMalformed},
    {"label", "int", 0, 1048575, "MPLS label, 20 bits.", numMalformed},
    {"vlan", "int", 0, 4095, "VLAN id.", numMalformed},
    {"path", "int", 0, 16777215, "NSH service path id, 24 bits.", numMalformed},
    {"nlabels", "int", 0, 10, "Number of labels, 0 to 10.", numMalformed},
    {"port", "int", 0, dynMax,
     "Port number: a data port of the hello (0 to N-1) or a logical port a command made "
     "(sub-interface, bundle, tunnel, session: from 128, the hello's dynrange).",
     numMalformed},
    {"newport", "int", 0, dynMax,
     "Number of the logical port this line makes (from 128, the hello's dynrange).", numMalformed},
    {"nei", "int", 0, dynMax,
     "Neighbour id, of a neighbour a command made (from 4096, the hello's neirange).",
     numMalformed},
    {"newnei", "int", 0, dynMax,
     "Id of the neighbour this line makes (from 4096, the hello's neirange).", numMalformed},
    {"vrf", "int", 0, dynMax, "VRF number (from 1, the hello's vrfrange).", numMalformed},
    {"ip4", "ip4", 0, 0, "IPv4 address, dotted decimal (198.18.1.2).",
     "0.0.0.0: a prefix of 300.1.2.3/8 is 0.0.0.0/8"},
    {"ip6", "ip6", 0, 0, "IPv6 address text (2001:db8::1).", "::"},
    {"len4", "int", 0, 32,
     "IPv4 prefix length; with the address it is one word "
     "10.0.0.0/8 (the '/' separates words).",
     "read as a number; a length outside 0..32 makes the engine ignore the line"},
    {"len6", "int", 0, 128, "IPv6 prefix length (2001:db8::/32).",
     "read as a number; a length outside 0..128 makes the engine ignore the line"},
    {"mac", "mac", 0, 0, "MAC address: six hex bytes separated by ':' (52:54:00:00:00:02).",
     "the bytes that do not parse stay 0: \"zz:zz\" is 00:00:00:00:00:00"},
    {"routeid", "hex", 0, 16, "PolKA route id: up to 16 bytes as hex text, first byte first.",
     "a pair that is not hex is 0; bytes not given are 0"},
    {"frame", "hex", 14, 8160,
     "A whole Ethernet frame as hex text, two digits a byte, "
     "from the destination MAC (a line holds at most 16383 bytes).",
     "a pair that is not hex is 0; bytes not given are 0"},
    {"bytes", "float", 0, 0,
     "Bytes of a rate (a decimal number, a fraction allowed); bytes * "
     "100 / milliseconds is the allowance of each 100 ms tick.",
     "0: the meter passes nothing"},
    {"ms", "float", 0, 0, "Milliseconds of a rate (a decimal number above 0).",
     "0, a missing or malformed word: the quotient has no value and the meter passes nothing"},
    {"action", "action", 0, 0, "Rule action: permit, deny or punt.",
     "any other word (other letter cases and a missing word too) is deny"},
};

const WordType *findType(const std::string &name) {
    for (const WordType &t : wordTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// The 18 words of an access-list rule, for "@rule".
const char ruleWords[] =
    "num sequence number (rules are tried in ascending order); action action; u8 IP protocol; u8 "
    "protocol mask; ip source address; ip source mask; ip destination address; ip destination "
    "mask; u16 source port; u16 source port mask; u16 destination port; u16 destination port "
    "mask; u8 TOS; u8 TOS mask; num flow (IPv4 identification, IPv6 flow label); num flow mask; "
    "num security group tag; num tag mask";

struct Word {
    const WordType *type;
    std::string meaning;
    bool optional;
};

struct Command {
    std::string name, family, summary, example;
    std::vector<Word> words; // word 1 onwards
};

int failures = 0;

void fail(const std::string &name, const std::string &why) {
    fprintf(stderr, "vexel-commands: %s: %s\n", name.c_str(), why.c_str());
    failures++;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The family of a command: the last digit of its name, where it has one.
char familyOf(const std::string &name) {
    for (size_t i = name.size(); i-- > 0;)
        if (name[i] == '4' || name[i] == '6') return name[i];
    return 0;
}

void addItems(Command &c, const std::string &text) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string item = trim(text.substr(at, end - at));
        at = end + 1;
        if (item.empty()) continue;
        if (item == "@rule") {
            addItems(c, ruleWords);
            continue;
        }
        size_t sp = item.find(' ');
        std::string type = item.substr(0, sp);
        std::string meaning = sp == std::string::npos ? "" : trim(item.substr(sp + 1));
        int count = 1;
        if (size_t star = type.find('*'); star != std::string::npos) {
            count = atoi(type.c_str() + star + 1);
            type.resize(star);
        }
        bool optional = !type.empty() && type.back() == '?';
        if (optional) type.pop_back();
        if (type == "ip" || type == "len") {
            char f = familyOf(c.name);
            if (f == 0) fail(c.name, "\"" + type + "\" in a command without a family digit");
            type += f;
        }
        const WordType *t = findType(type);
        if (t == nullptr) {
            fail(c.name, "unknown word type \"" + type + "\"");
            continue;
        }
        if (meaning.empty() && type == "op") meaning = "operation: add, mod or del";
        if (meaning.empty()) fail(c.name, "a word of type " + type + " without a meaning");
        // Repeated words: "#N" in the meaning counts up from N, else each
        // gets "(i of count)".
        size_t hash = meaning.find('#');
        for (int i = 1; i <= count; i++) {
            std::string m = meaning;
            if (count > 1 && hash != std::string::npos) {
                size_t end = hash + 1;
                while (end < m.size() && isdigit((unsigned char)m[end]))
                    end++;
                int first = atoi(m.c_str() + hash + 1);
                m.replace(hash, end - hash, std::to_string(first + i - 1));
            } else if (count > 1) {
                m += " (" + std::to_string(i) + " of " + std::to_string(count) + ")";
            }
            c.words.push_back({t, m, optional});
        }
    }
}

// The words of a line as the dispatcher splits them.
std::vector<std::string> splitWords(const std::string &line) {
    std::vector<std::string> out(1);
    for (char ch : line) {
        if (ch == ' ' || ch == '/' || ch == '_')
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

// Every command of every family, in the dispatcher's order, each name once.
std::vector<Command> collect() {
    std::vector<Command> all;
    std::map<std::string, int> described;
    for (const vexel::CommandFamily &family : vexel::commandFamilies()) {
        std::string heading = family.title == nullptr ? "" : family.title;
        if (!family.commands.empty() && heading.empty())
            fail(family.commands[0].name, "its family has no heading");
        for (const vexel::CommandSpec &s : family.commands) {
            Command c;
            c.name = s.name;
            c.family = heading;
            if (described[c.name]++ != 0) {
                fail(c.name, "described in two families' tables");
                continue;
            }
            if (vexel::commandIndex(s.name) < 0) fail(c.name, "the dispatcher does not know it");
            if (s.summary == nullptr || s.words == nullptr || s.example == nullptr) {
                fail(c.name, "no summary, words or example in its family's table");
                continue;
            }
            c.summary = s.summary;
            c.example = s.example;
            addItems(c, s.words);
            bool seenOptional = false;
            size_t required = 0;
            for (const Word &w : c.words) {
                if (!w.optional && seenOptional)
                    fail(c.name, "a required word after an optional one");
                seenOptional = seenOptional || w.optional;
                required += !w.optional;
            }
            std::vector<std::string> ex = splitWords(c.example);
            if (ex[0] != c.name) fail(c.name, "its example is not a " + c.name + " line");
            size_t given = ex.size() - 1;
            if (given < required || given > c.words.size())
                fail(c.name, "its example has " + std::to_string(given) + " words, not " +
                                 std::to_string(required) + " to " +
                                 std::to_string(c.words.size()));
            all.push_back(c);
        }
    }
    return all;
}

std::string jsonText(const std::string &s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if ((unsigned char)ch < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", ch);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string rangeText(const WordType &t) {
    std::string k = t.kind;
    if (k == "int") return std::to_string(t.min) + " to " + std::to_string(t.max);
    if (std::string(t.name) == "routeid") return "up to 16 bytes";
    if (std::string(t.name) == "frame")
        return std::to_string(t.min) + " to " + std::to_string(t.max) + " bytes";
    if (std::string(t.name) == "ms") return "above 0";
    if (std::string(t.name) == "bytes") return "0 or more";
    if (k == "op") return "add, mod, del";
    if (k == "action") return "permit, deny, punt";
    return "";
}

void writeJson(FILE *f, const std::vector<Command> &cmds) {
    fprintf(f, "{\n  \"version\": %s,\n", jsonText(VEXEL_VERSION).c_str());
    fprintf(f, "  \"about\": %s,\n",
            jsonText("Vexel's commands and their words, made by vexel-commands from the command "
                     "families' tables; docs/commands.md is the same for people.")
                .c_str());
    fprintf(f, "  \"types\": {\n");
    size_t n = sizeof(wordTypes) / sizeof(wordTypes[0]);
    for (size_t i = 0; i < n; i++) {
        const WordType &t = wordTypes[i];
        fprintf(f,
                "    %s: {\"kind\": %s, \"min\": %lld, \"max\": %lld, \"what\": %s, "
                "\"malformed\": %s}%s\n",
                jsonText(t.name).c_str(), jsonText(t.kind).c_str(), t.min, t.max,
                jsonText(t.what).c_str(), jsonText(t.malformed).c_str(), i + 1 < n ? "," : "");
    }
    fprintf(f, "  },\n  \"commands\": [\n");
    for (size_t i = 0; i < cmds.size(); i++) {
        const Command &c = cmds[i];
        fprintf(f, "    {\"name\": %s, \"family\": %s, \"summary\": %s, \"example\": %s,\n",
                jsonText(c.name).c_str(), jsonText(c.family).c_str(), jsonText(c.summary).c_str(),
                jsonText(c.example).c_str());
        fprintf(f, "     \"words\": [");
        for (size_t j = 0; j < c.words.size(); j++) {
            const Word &w = c.words[j];
            fprintf(f, "%s\n       {\"type\": %s, \"meaning\": %s%s}", j ? "," : "",
                    jsonText(w.type->name).c_str(), jsonText(w.meaning).c_str(),
                    w.optional ? ", \"optional\": true" : "");
        }
        fprintf(f, "%s]}%s\n", c.words.empty() ? "" : "\n     ", i + 1 < cmds.size() ? "," : "");
    }
    fprintf(f, "  ]\n}\n");
}

std::string mdCell(const std::string &s) {
    std::string out;
    for (char ch : s) {
        if (ch == '|') out += '\\';
        out += ch;
    }
    return out;
}

void writeMarkdown(FILE *f, const std::vector<Command> &cmds) {
    fputs("# Vexel command reference\n\n"
          "<!-- Made by vexel-commands from the command families' tables (commands/*.cpp); "
          "do not edit. -->\n\n"
          "The control plane configures Vexel with text commands, one per line, over the control "
          "connection. This is every command the data plane knows, with its words. "
          "`tools/vexelctl --check FILE...` checks command files against it.\n\n"
          "## Lines and words\n\n"
          "- Words are separated by any of ' ', '/' and '_': `route4 add 10.0.0.0/8 4096 "
          "198.18.1.2 1` and `route4_add_10.0.0.0_8_4096_198.18.1.2_1` are the same line. Two "
          "separators in a row make an empty word; they are never merged.\n"
          "- Word 0 is the command, word 1 the operation (or, for the first five commands, the "
          "port), words 2 onwards as listed below. Word numbers below count from 0.\n"
          "- The data plane answers nothing. An unknown command is ignored; a missing word reads "
          "as an empty one, which numbers read as 0; words after the last one listed are "
          "ignored; each type below says what a malformed word becomes. Nothing tells the "
          "control plane, so check files with `vexelctl --check` (vexelctl also warns about "
          "every line it sends that fails these checks, and `--strict` keeps such lines back).\n"
          "- A \"del\" line takes the same words as its add: the handlers read the keys from "
          "them (the VRF among them) and skip the rest.\n"
          "- The hello announces the numbers the control plane may give: ports it makes from "
          "128 (`dynrange`), VRFs from 1 (`vrfrange`), neighbours from 4096 (`neirange`).\n\n",
          f);
    fputs("## Word types\n\n| type | what it is | range | a malformed or missing word |\n"
          "|---|---|---|---|\n",
          f);
    for (const WordType &t : wordTypes) {
        bool likeNum = t.malformed == numMalformed && strcmp(t.name, "num") != 0;
        fprintf(f, "| `%s` | %s | %s | %s |\n", t.name, mdCell(t.what).c_str(),
                rangeText(t).c_str(), likeNum ? "as for `num`" : mdCell(t.malformed).c_str());
    }
    fputs("\n## Operation words\n\n"
          "- `add` and `mod` add a record or replace the one with the same key; a replaced "
          "record's counters start again at zero. Port records are the exception: they are "
          "changed field by field.\n"
          "- `del` removes the record with the key of the line.\n"
          "- The engine takes any other word as `add`: `route4 delete ...` installs the route "
          "instead of removing it. vexelctl reports such a word as an error.\n"
          "- Commands whose word 1 is of type `set` (the port settings) store their value "
          "whatever word 1 says; `packout` and `neighout` do not read it.\n\n",
          f);
    fputs("## Commands\n\n", f);
    std::string family;
    for (const Command &c : cmds) {
        if (c.family != family) {
            family = c.family;
            fprintf(f, "### %s\n\n", family.c_str());
            for (const Command &d : cmds)
                if (d.family == family) fprintf(f, "[`%s`](#%s) ", d.name.c_str(), d.name.c_str());
            fputs("\n\n", f);
        }
        fprintf(f, "#### %s\n\n%s\n\n", c.name.c_str(), c.summary.c_str());
        if (!c.words.empty()) {
            fputs("| word | type | meaning |\n|---|---|---|\n", f);
            for (size_t j = 0; j < c.words.size(); j++) {
                const Word &w = c.words[j];
                fprintf(f, "| %zu | `%s`%s | %s |\n", j + 1, w.type->name,
                        w.optional ? " (may be left out)" : "", mdCell(w.meaning).c_str());
            }
            fputs("\n", f);
        }
        fprintf(f, "```\n%s\n```\n\n", c.example.c_str());
    }
}

FILE *openOut(const char *path) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        perror(path);
        exit(1);
    }
    return f;
}

} // namespace

int main(int argc, char **argv) {
    const char *markdown = nullptr, *json = nullptr;
    bool names = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--markdown") && i + 1 < argc)
            markdown = argv[++i];
        else if (!strcmp(argv[i], "--json") && i + 1 < argc)
            json = argv[++i];
        else if (!strcmp(argv[i], "--names"))
            names = true;
        else {
            fprintf(stderr, "usage: vexel-commands [--markdown FILE] [--json FILE] [--names]\n");
            return 2;
        }
    }
    if (names) {
        for (int i = 0; i < vexel::commandCount(); i++)
            printf("%s\n", vexel::commandName(i));
        return 0;
    }
    std::vector<Command> cmds = collect();
    if (failures) return 1;
    if (json != nullptr) {
        FILE *f = openOut(json);
        writeJson(f, cmds);
        fclose(f);
    }
    if (markdown != nullptr) {
        FILE *f = openOut(markdown);
        writeMarkdown(f, cmds);
        fclose(f);
    }
    return 0;
}
