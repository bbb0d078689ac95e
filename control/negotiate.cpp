// The control channel: the hello towards the control plane and the command
// thread's read loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <grp.h>
#include <unistd.h>

#include "control/control.h"
#include "control/line_reader.h"
#include "table/fatal.h"
#include "table/reclaim.h"
#include "table/store.h"
#include "table/tree_hints.h"

extern "C" {
int commandSock = -1;
void *commandScar = nullptr;
FILE *commandRx = nullptr;
FILE *commandTx = nullptr;
int printCmds = 1;
int dropGroup = 1;
int dropUser = 1;
}

namespace vexel {

const char capabilityList[] =
    "packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux route mpls "
    "vpls evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan etherip eoip "
    "sreth ipip pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt vrfysrc "
    "gtp loconn tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe";

// Running as root the drop must succeed: a data plane that stays root after
// it said it would not is worse than one that does not start. Anyone else
// has nothing to drop.
void dropPrivileges(int group, int user) {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0) err(1, "cannot drop supplementary groups");
    if (setgid((gid_t)group) != 0) err(1, "cannot drop privileges to group %d", group);
    if (setuid((uid_t)user) != 0) err(1, "cannot drop privileges to user %d", user);
}

} // namespace vexel

extern "C" VEXEL_EXPORT void doNegotiate(char *platform) {
    vexel::dropPrivileges(dropGroup, dropUser);
    commandRx = fdopen(commandSock, "r");
    if (commandRx == nullptr) vexel::fatal("failed to open file");
    commandTx = fdopen(commandSock, "w");
    if (commandTx == nullptr) vexel::fatal("failed to open file");
    fprintf(commandTx, "platform vexel/%s\r\n", platform);
    fprintf(commandTx, "capabilities %s%s\r\n", vexel::capabilityList, "");
    for (int p = 0; p < dataPorts; p++)
        fprintf(commandTx, "portname %i %s\r\n", p, ifaceName[p]);
    fprintf(commandTx, "cpuport %i\r\n", cpuPort);
    fprintf(commandTx, "dynrange %i 1073741823\r\n", 128);
    fprintf(commandTx, "vrfrange 1 1073741823\r\n");
    fprintf(commandTx, "neirange 4096 1073741823\r\n");
    fprintf(commandTx, "nomore\r\n");
    fflush(commandTx);
}

extern "C" VEXEL_EXPORT void doSockLoop(void) {
    printCmds = getenv("vexelNOCMDS") == nullptr ? 1 : 0;
    packet_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.scar = commandScar;
    if (initContext(&ctx) != 0) vexel::fatal("error initializing context");
    static unsigned char line[VEXEL_LINE_SIZE];
    static vexel::LineReader reader(fileno(commandRx));
    unsigned long discarded = 0;
    for (;;) {
        // Terminated as fgets terminates: splitting stops at the first
        // terminator, so the rest of the buffer needs no clearing.
        line[0] = 0;
        bool more = reader.next(line);
        if (reader.discarded() != discarded) {
            discarded = reader.discarded();
            fprintf(stderr, "%s: command line longer than %zu bytes discarded (%lu so far)\n",
                    program_invocation_short_name, vexel::LineReader::most, discarded);
        }
        if (!more) break;
        size_t len = 0;
        if (const unsigned char *later = reader.ahead(vexel::treeHintDepth, &len))
            prefetchCommandLine(later, (int)len);
        if (doOneCommand(&ctx, line) != 0) break;
        vexel::reclaimSweep();
    }
    // The control plane said quit or closed the connection: no system error
    // to add to the message.
    errx(1, "command thread exited");
}
