// Access lists: the rule reader, the matchers and evaluators, the steps that
// every list command shares, and the port filter commands inacl4/6 and
// outacl4/6.
#include "commands/acls.h"

#include <cstring>
#include <type_traits>

#include "commands/commands.h"
#include "commands/words.h"

namespace vexel {

namespace {

// The rule window: words[2] seq, [3] action, [4] [5] protocol, [6] to [9]
// the addresses and their masks, [10] to [19] ports, TOS, flow and tag.
template <class F> void readRule(typename F::acl &r, char **w) {
    // Only the fields assigned below change; whatever else the caller put in the record survives,
    // which is how extra fields passed to listCommand get through.
    r.seq = readNum(w[2]);
    r.act = readAclMod(w[3]);
    r.protoVal = readNum(w[4]);
    r.protoMask = readNum(w[5]);
    readAddr<F>(w[6], addrWords(r.srcAddr));
    readAddr<F>(w[7], addrWords(r.srcMask));
    readAddr<F>(w[8], addrWords(r.dstAddr));
    readAddr<F>(w[9], addrWords(r.dstMask));
    r.srcPortVal = readNum(w[10]);
    r.srcPortMask = readNum(w[11]);
    // Value and mask are stored as given, without applying one to the other: "80 65535" becomes
    // dstPortVal 80 and dstPortMask 65535.
    r.dstPortVal = readNum(w[12]);
    r.dstPortMask = readNum(w[13]);
    r.tosVal = readNum(w[14]);
    r.tosMask = readNum(w[15]);
    r.flowVal = readNum(w[16]);
    r.flowMask = readNum(w[17]);
    r.sgtVal = readNum(w[18]);
    r.sgtMask = readNum(w[19]);
}

// Runs for each list command, not just the first, so earlier rules survive only if the init call
// leaves an existing list alone.
template <class F> void initList(table_head *list) {
    if constexpr (F::family == 4)
        acl4init(list);
    else
        acl6init(list);
}

} // namespace

template <class F, class Owner>
typename F::acl listCommand(char **words, bool del, table_head Owner::*list, int seqWord,
                            typename F::acl rule) {
    // The owner type is chosen at compile time because `list` points into one record type only;
    // the other branch would not compile.
    int owner = readNum(words[2]);
    table_head *tab;
    if constexpr (std::is_same_v<Owner, port2vrf_entry>)
        tab = &(portRecord(owner)->*list);
    else
        tab = &(vrfRecord<F>(owner)->*list);
    // Comes before the delete as well, so table_del is handed a list that has been through init.
    initList<F>(tab);
    // Shifts the window so that its word 2 lands on `seqWord`. With seqWord 3 the pointer is words
    // + 1: w[2] is words[3], the seq, and w[19] is words[20], the tag mask.
    readRule<F>(rule, words + seqWord - 2);
    if (del)
        table_del(tab, &rule);
    else
        table_add(tab, &rule);
    return rule;
}

// The template body is visible only in this file, so each family and owner pair used elsewhere
// needs an instantiation here or linking fails.
template acl4_entry listCommand<Inet4, port2vrf_entry>(char **, bool, table_head port2vrf_entry::*,
                                                       int, acl4_entry);
template acl6_entry listCommand<Inet6, port2vrf_entry>(char **, bool, table_head port2vrf_entry::*,
                                                       int, acl6_entry);
template acl4_entry listCommand<Inet4, vrf2rib_entry>(char **, bool, table_head vrf2rib_entry::*,
                                                      int, acl4_entry);
template acl6_entry listCommand<Inet6, vrf2rib_entry>(char **, bool, table_head vrf2rib_entry::*,
                                                      int, acl6_entry);

namespace {

// inacl4, inacl6, outacl4, outacl6: port at word 2, rule words from word 3.
template <class F> int cmdInacl(packet_context *, char **w, bool del) {
    // Both members have the same pointer type, from which the compiler deduces the port record as
    // Owner.
    listCommand<F>(w, del, F::family == 4 ? &port2vrf_entry::inacl4 : &port2vrf_entry::inacl6, 3);
    return 0;
}

template <class F> int cmdOutacl(packet_context *, char **w, bool del) {
    listCommand<F>(w, del, F::family == 4 ? &port2vrf_entry::outacl4 : &port2vrf_entry::outacl6, 3);
    return 0;
}

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *portListWords = "op; port port; @rule";

const CommandSpec commands[] = {
    {"inacl4", cmdInacl<Inet4>, "A rule of a port's inbound IPv4 access list.", portListWords,
     "inacl4 add 0 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0"},
    {"inacl6", cmdInacl<Inet6>, "A rule of a port's inbound IPv6 access list.", portListWords,
     "inacl6 add 0 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"outacl4", cmdOutacl<Inet4>, "A rule of a port's outbound IPv4 access list.", portListWords,
     "outacl4 add 1 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0"},
    {"outacl6", cmdOutacl<Inet6>, "A rule of a port's outbound IPv6 access list.", portListWords,
     "outacl6 add 1 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
};

} // namespace

CommandList aclCommands() {
    return commands;
}

} // namespace vexel

using namespace vexel;

extern "C" {

// Case matters, and any word other than the two tested, misspellings included, yields deny.
int readAclMod(const char *word) {
    if (strcmp(word, "permit") == 0) return aclPermit;
    if (strcmp(word, "punt") == 0) return aclPunt;
    return aclDeny;
}

// Takes the unshifted window: the sequence number must be at words[2].
void readAcl4(acl4_entry *entry, char **words) {
    readRule<Inet4>(*entry, words);
}

void readAcl6(acl6_entry *entry, char **words) {
    readRule<Inet6>(*entry, words);
}

// The key is read as a full acl4_entry, so callers must pass the packet's fields in that layout,
// with the key first.
int acl4_matcher(const void *key, const void *entry) {
    return aclMatch(*(const acl4_entry *)key, *(const acl4_entry *)entry);
}

int acl6_matcher(const void *key, const void *entry) {
    return aclMatch(*(const acl6_entry *)key, *(const acl6_entry *)entry);
}

void *search_ace(table_head *list, const void *key, acl_matcher matcher, int bytes) {
    return aclWalk(list, key, matcher, bytes);
}

// A packet that matches no rule is denied.
int apply_acl(table_head *list, const void *key, acl_matcher matcher, int bytes) {
    unsigned char *rec = aclWalk(list, key, matcher, bytes);
    if (rec == nullptr) return aclDeny;
    // The acl4_entry offset serves whichever matcher is passed, so `act` must stay a 32-bit field
    // at the same offset in acl6_entry.
    return relaxedLoad(*(int32_t *)(rec + offsetof(acl4_entry, act)));
}

} // extern "C"
