/*
 * Vexel: the forwarding engine of a software router's data plane.
 *
 * This is what a host sees of libvexel: the records the engine keeps, the
 * global tables and port slots, the entry points the host calls, and the
 * seven host functions the engine calls back (resolved by name at load
 * time, so the host executable must export them).
 *
 * Records are plain data. Addresses are host-order integers (an IPv4 address
 * is one word whose most significant byte is the first byte on the wire, an
 * IPv6 address four such words), MAC addresses six bytes.
 */
#ifndef VEXEL_H
#define VEXEL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXEL_EXPORT __attribute__((visibility("default")))

/* ------------------------------------------------------------------ */
/* Sizes fixed by the engine                                            */

#define VEXEL_MAX_PORTS 128          /* port slots of real ports */
#define VEXEL_PACKET_SIZE 0x11000    /* every packet buffer */
#define VEXEL_HEADER_SIZE 512        /* the header buffer, and the headroom */
#define VEXEL_LINE_SIZE 16384        /* one command line */
#define VEXEL_STATS_SIZE 16384       /* portStatsBuf */
#define VEXEL_MAX_WORDS 128          /* word slots of a split line */

/* ------------------------------------------------------------------ */
/* Sorted record table                                                 */

struct table_head {
    int32_t recordSize;
    int32_t keyWords;
    unsigned char *storage;
    int32_t count;
    int32_t capacity;
};

typedef void (*table_walker)(void *record, int arg);

VEXEL_EXPORT void table_init(struct table_head *tab, int recordSize, int keyWords);
VEXEL_EXPORT int table_find(struct table_head *tab, void *key);
VEXEL_EXPORT void *table_add(struct table_head *tab, void *record);
VEXEL_EXPORT void table_del(struct table_head *tab, void *key);
VEXEL_EXPORT void table_resize(struct table_head *tab, int count);
VEXEL_EXPORT void table_walk(struct table_head *tab, table_walker walker, int arg);
VEXEL_EXPORT void table_deinit(struct table_head *tab);

VEXEL_EXPORT void hasht_init(struct table_head *tab, int recordSize, int keyWords);
VEXEL_EXPORT void *hasht_find(struct table_head *tab, void *key);
VEXEL_EXPORT void *hasht_add(struct table_head *tab, void *record);
VEXEL_EXPORT void hasht_del(struct table_head *tab, void *key);
VEXEL_EXPORT void hasht_walk(struct table_head *tab, table_walker walker, int arg);
VEXEL_EXPORT void hasht_deinit(struct table_head *tab);
VEXEL_EXPORT void *hasht_addinited(struct table_head *tab, void *record, struct table_head *inner,
                                   int innerRecordSize, int innerKeyWords);

/* ------------------------------------------------------------------ */
/* Prefix tree                                                          */

struct tree_node {
    struct tree_node *zero;
    struct tree_node *one;
    void *value;
    void *best;
    struct tree_node **cache; /* stride roots only: 256 slots */
};

struct tree_head {
    int32_t recordSize;
    struct tree_node root;
};

VEXEL_EXPORT void tree_init(struct tree_head *tree, int recordSize);
VEXEL_EXPORT void tree_add(struct tree_head *tree, void *record);
VEXEL_EXPORT void tree_del(struct tree_head *tree, void *key);
VEXEL_EXPORT void *tree_lpm(struct tree_head *tree, void *key);
VEXEL_EXPORT void tree_walk(struct tree_head *tree, table_walker walker, int arg);
VEXEL_EXPORT void tree_deinit(struct tree_head *tree);
VEXEL_EXPORT void tree_cache(struct tree_node *strideRoot);
VEXEL_EXPORT void tree_cacheNode(struct tree_node **array, struct tree_node *node, void *inherited,
                                 int lo, int hi);
VEXEL_EXPORT void tree_walkNode(struct tree_node *node, table_walker walker, int arg);

/* ------------------------------------------------------------------ */
/* Counters and per-VRF state                                          */

struct iface_counters {
    int64_t rxBytes, rxPackets;
    int64_t txBytes, txPackets;
    int64_t dropBytes, dropPackets;
    int64_t mplsBytes, mplsPackets;
    int64_t vlanBytes, vlanPackets;
    int64_t ipv4Bytes, ipv4Packets;
    int64_t ipv6Bytes, ipv6Packets;
    int64_t pppoeBytes, pppoePackets;
    int64_t tebBytes, tebPackets;
    int64_t polkaBytes, polkaPackets;
    int64_t nshBytes, nshPackets;
};

struct vrf2rib_entry {
    int32_t vrf;
    int32_t sampler;
    int64_t packets;
    int64_t bytes;
    struct tree_head routes;
    struct table_head natTrns;
    struct table_head tunnels;
    struct table_head mroutes;
    struct table_head polkaIdx;
    struct table_head coppAcl;
    struct table_head flowspec;
    struct table_head pbrAcl;
    struct table_head natAcl;
};

/* ------------------------------------------------------------------ */
/* Ports and sub-interfaces                                             */

enum portMode {
    portNone = 0,
    portRouted = 1,
    portBridged = 2,
    portXconnect = 3,
    portLoconnIfc = 4,
    portLoconnNei = 5,
    portNshConn = 6,
};

struct port2vrf_entry {
    int32_t port;
    int32_t command;
    int32_t vrf;
    int32_t bridge;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    int32_t tcpmss4in, tcpmss6in, tcpmss4out, tcpmss6out;
    int32_t verify4, verify6;
    int32_t pmtud4in, pmtud6in, pmtud4out, pmtud6out;
    int32_t flowdis4, flowdis6;
    int32_t mplsttl4, mplsttl6;
    int32_t ttlset4in, ttlset6in, ttlset4out, ttlset6out;
    int32_t ratein;
    int32_t rateout;
    int32_t mplspack;
    int32_t nshpack;
    int32_t monitorPort;
    int32_t monitorSample;
    int32_t monitorTruncate;
    int32_t monitorCount;
    int32_t sgtset;
    int32_t sgttag;
    struct table_head inspect4, inspect6;
    struct table_head inacl4, inacl6, outacl4, outacl6;
    struct table_head inqos4, inqos6, outqos4, outqos6;
};

struct vlanin_entry {
    int32_t vlan;
    int32_t port;
    int32_t id;
    int64_t pack, byte;
};

struct vlanout_entry {
    int32_t id;
    int32_t vlan;
    int32_t vlan2;
    int32_t port;
    int32_t port2;
    int64_t pack, byte;
};

/* ------------------------------------------------------------------ */
/* Routes and neighbours                                                */

enum routeCmd {
    routeNexthop = 1,
    routeLocal = 2,
    routeLabel1 = 3,
    routeLabel2 = 4,
    routeSrv6 = 5,
    routeDecap4 = 6,
    routeDecap6 = 7,
    routeBridge = 8,
    routePolka = 9,
    routeMpolka = 10,
    routeDrop = 11,
};

struct route4_entry {
    int32_t mask;
    uint32_t addr;
    int32_t cmd;
    int64_t pack, byte;
    int64_t cnt3, cnt4;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t srv[4];
};

struct route6_entry {
    int32_t mask;
    uint32_t addr[4];
    int32_t cmd;
    int64_t pack, byte;
    int64_t cnt3, cnt4;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t srv[4];
};

enum neighKind {
    neighPlain = 1,
    neighPppoe = 2,
    neighGre = 3,
    neighL2tp = 4,
    neighIpip = 5,
    neighAmt = 9,
    neighGtp = 10,
    neighL3tp = 11,
    neighTmux = 12,
    neighPwhe = 13,
    neighLabels = 14,
    neighPppwhe = 15,
};

struct neigh_entry {
    int32_t id;
    int32_t vrf;
    int32_t cmd;
    int32_t ipver;
    int64_t pack, byte;
    int32_t port;
    int32_t aclport;
    int32_t session;
    unsigned char dmac[6];
    unsigned char smac[6];
    unsigned char dmac2[6];
    unsigned char smac2[6];
    uint32_t srcaddr[4];
    uint32_t trgaddr[4];
    int32_t srcport;
    int32_t trgport;
};

/* ------------------------------------------------------------------ */
/* MPLS labels                                                          */

enum labelCmd {
    labelPop = 1,
    labelPopForward = 2,
    labelSwap = 3,
    labelXconnect = 4,
    labelVpls = 5,
    labelPunt = 6,
    labelDuplicate = 7,
    labelBier = 8,
    labelSwapPush = 9,
    labelPwhe = 10,
};

struct mpls_entry {
    int32_t label;
    int32_t cmd;
    int64_t pack, byte;
    int32_t nexthop;
    int32_t port;
    int32_t vrf;
    int32_t ver;
    int32_t swap;
    int32_t swap2;
    uint32_t bierLocal[8];
    struct table_head flood;
};

/* ------------------------------------------------------------------ */
/* Bridging                                                             */

enum bridgeCmd {
    bridgePort = 1,
    bridgeVpls = 2,
    bridgeRouted = 3,
    bridgeVxlan = 4,
    bridgePckoudp = 5,
    bridgeSrEth = 6,
    bridgeEtherip = 7,
    bridgeEoip = 8,
};

struct bridge_entry {
    int32_t bridge;
    uint32_t mac;
    uint32_t machi;
    int32_t cmd;
    int32_t ipver;
    int64_t packrx, byterx;
    int64_t packtx, bytetx;
    int32_t port;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t srcaddr[4];
    uint32_t trgaddr[4];
    int32_t srcport;
    int32_t trgport;
    int32_t instance;
};

/* ------------------------------------------------------------------ */
/* PolKA and NSH                                                        */

struct polkaPoly_entry {
    int32_t id;
    int64_t pack, byte;
    uint32_t tab[256];
};

struct polkaIdx_entry {
    int32_t index;
    int32_t nexthop;
    int64_t pack, byte;
};

enum nshCmd {
    nshToIfc = 1,
    nshLocal = 2,
    nshToNei = 3,
};

struct nsh_entry {
    int32_t sp;
    int32_t si;
    int32_t cmd;
    int32_t port;
    int32_t vrf;
    uint32_t trg;
    unsigned char dmac[6];
    unsigned char smac[6];
    int64_t pack, byte;
};

/* ------------------------------------------------------------------ */
/* Access lists                                                         */

enum aclAction {
    aclPermit = 0,
    aclDeny = 1,
    aclPunt = 2,
};

enum pbrCmd {
    pbrNormal = 1,
    pbrVrf = 2,
    pbrHop = 3,
    pbrLabel = 4,
};

struct acl4_entry {
    int32_t seq;
    int32_t act;
    int64_t pack;
    int64_t byte;
    int32_t cmd;
    int32_t vrf;
    int32_t nexthop;
    int32_t label;
    uint32_t srcAddr, srcMask;
    uint32_t dstAddr, dstMask;
    int32_t protoVal, protoMask;
    int32_t srcPortVal, srcPortMask;
    int32_t dstPortVal, dstPortMask;
    int32_t tosVal, tosMask;
    int32_t flowVal, flowMask;
    int32_t sgtVal, sgtMask;
};

struct acl6_entry {
    int32_t seq;
    int32_t act;
    int64_t pack;
    int64_t byte;
    int32_t cmd;
    int32_t vrf;
    int32_t nexthop;
    int32_t label;
    uint32_t srcAddr[4], srcMask[4];
    uint32_t dstAddr[4], dstMask[4];
    int32_t protoVal, protoMask;
    int32_t srcPortVal, srcPortMask;
    int32_t dstPortVal, dstPortMask;
    int32_t tosVal, tosMask;
    int32_t flowVal, flowMask;
    int32_t sgtVal, sgtMask;
};

/* Access lists: rule parsing, matching and evaluation.
 *
 * readAcl4/readAcl6 fill seq, act and the sixteen match fields of a rule
 * from a window of a command's words: `words` points two words before the
 * sequence number (words[2] seq, words[3] action, words[4] and [5] protocol
 * and mask, [6] to [9] source, source mask, destination, destination mask as
 * address text, [10] to [19] the port, TOS, flow and tag values and masks).
 * The window must hold 20 words. Nothing else of the rule is written.
 *
 * A matcher returns 0 when the packet key (a rule record whose value fields
 * hold the packet's) matches the rule, 1 otherwise. The evaluators walk a
 * list in ascending seq order and count the first match only (one packet,
 * `bytes` bytes): search_ace returns that rule or null, apply_acl its action
 * or aclDeny when nothing matches. */
typedef int (*acl_matcher)(const void *key, const void *entry);
VEXEL_EXPORT int readAclMod(const char *word);
VEXEL_EXPORT void readAcl4(struct acl4_entry *entry, char **words);
VEXEL_EXPORT void readAcl6(struct acl6_entry *entry, char **words);
VEXEL_EXPORT int acl4_matcher(const void *key, const void *entry);
VEXEL_EXPORT int acl6_matcher(const void *key, const void *entry);
VEXEL_EXPORT void *search_ace(struct table_head *list, const void *key, acl_matcher matcher,
                              int bytes);
VEXEL_EXPORT int apply_acl(struct table_head *list, const void *key, acl_matcher matcher,
                           int bytes);

/* Bytes per 100 ms tick from words[3] (bytes) and words[4] (milliseconds):
 * bytes * 100 / ms, rounded to single precision, truncated toward zero; the
 * most negative value when the quotient is not finite or does not fit. */
VEXEL_EXPORT int64_t readRate(char **words);

/* The checksum deltas of a NAT translation, from its old and new addresses,
 * ports and protocol: sets sum3 (IP header) and sum4 (transport checksum). */
struct nat4_entry;
struct nat6_entry;
VEXEL_EXPORT void natDeltas4(struct nat4_entry *ntry);
VEXEL_EXPORT void natDeltas6(struct nat6_entry *ntry);

/* ------------------------------------------------------------------ */
/* Policers                                                             */

enum policerDir {
    dirInQos = 1,
    dirOutQos = 2,
    dirFlowspec4 = 3,
    dirFlowspec6 = 4,
    dirRateIn = 5,
    dirRateOut = 6,
};

struct policer_entry {
    int32_t vrf;
    int32_t dir;
    int32_t meter;
    int64_t rate;
    int64_t allowance;
};

/* ------------------------------------------------------------------ */
/* NAT                                                                  */

struct nat4_entry {
    int32_t oSrcPort;
    int32_t oDstPort;
    uint32_t oSrcAddr;
    uint32_t oDstAddr;
    int32_t proto;
    uint32_t nSrcAddr;
    uint32_t nDstAddr;
    int32_t nSrcPort;
    int32_t nDstPort;
    int32_t sum3;
    int32_t sum4;
    int64_t pack;
    int64_t byte;
};

struct nat6_entry {
    int32_t oSrcPort;
    int32_t oDstPort;
    uint32_t oSrcAddr[4];
    uint32_t oDstAddr[4];
    int32_t proto;
    uint32_t nSrcAddr[4];
    uint32_t nDstAddr[4];
    int32_t nSrcPort;
    int32_t nDstPort;
    int32_t sum3;
    int32_t sum4;
    int64_t pack;
    int64_t byte;
};

/* ------------------------------------------------------------------ */
/* Tunnels                                                              */

enum tunnelKind {
    tunGre = 1,
    tunL2tp = 2,
    tunVxlan = 3,
    tunIpip = 4,
    tunEtherip = 5,
    tunPckoudp = 6,
    tunAmt = 10,
    tunGtp = 11,
    tunL3tp = 12,
    tunTmux = 13,
    tunEoip = 14,
    tunSreth = 15,
};

struct tunnel4_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr;
    uint32_t dstAddr;
    int32_t proto;
    int32_t kind;
    int64_t pack;
    int64_t byte;
    int32_t aclport;
    int32_t nexthop;
};

struct tunnel6_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t proto;
    int32_t kind;
    int64_t pack;
    int64_t byte;
    int32_t aclport;
    int32_t nexthop;
};

/* ------------------------------------------------------------------ */
/* Bundles and PPPoE                                                    */

enum bundleKind {
    bundleMembers = 1,
    bundleHairpin = 2,
};

struct bundle_entry {
    int32_t id;
    int32_t cmd;
    int64_t pack;
    int64_t byte;
    int32_t members[16];
};

struct pppoe_entry {
    int32_t port;
    int32_t session;
    int32_t aclport;
    int32_t neighbor;
    int64_t pack;
    int64_t byte;
};

/* ------------------------------------------------------------------ */
/* Multicast, replication and BIER                                      */

struct mroute4_entry {
    uint32_t group;
    uint32_t source;
    int32_t ingress;
    int32_t local;
    int64_t pack;
    int64_t byte;
    struct table_head flood;
};

struct mroute6_entry {
    uint32_t group[4];
    uint32_t source[4];
    int32_t ingress;
    int32_t local;
    int64_t pack;
    int64_t byte;
    struct table_head flood;
};

enum floodKind {
    floodPort = 1,
    floodLabel = 2,
    floodBierLabel = 3,
    floodBierEncap = 4,
    floodNeigh = 5,
    floodBierVpn = 6,
};

struct flood_entry {
    int32_t cmd;
    int32_t id;
    int32_t sub;
    int32_t label;
    int32_t label2;
    int32_t bfir;
    unsigned char dmac[6];
    unsigned char smac[6];
    uint32_t bits[8];
};

/* ------------------------------------------------------------------ */
/* Session inspection                                                   */

struct inspect4_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr;
    uint32_t dstAddr;
    int32_t proto;
    int64_t packRx, byteRx;
    int64_t packTx, byteTx;
};

struct inspect6_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t proto;
    int64_t packRx, byteRx;
    int64_t packTx, byteTx;
};

/* ------------------------------------------------------------------ */
/* Packet context                                                       */

struct packet_context {
    struct iface_counters *stat;
    uint32_t hash;
    int32_t sgt;
    unsigned char *spare[4];
    unsigned char *data;
    unsigned char *hdr;
    void *spareHandle[4];
    void *dataHandle;
    void *hdrHandle;
    void *scar;
};

VEXEL_EXPORT int initContext(struct packet_context *ctx);
VEXEL_EXPORT int refillContext(struct packet_context *ctx);
VEXEL_EXPORT int shiftContext(struct packet_context *inner, struct packet_context *outer);
VEXEL_EXPORT void unshiftContext(struct packet_context *inner, struct packet_context *outer);

/* ------------------------------------------------------------------ */
/* Global tables and port slots                                         */

VEXEL_EXPORT extern char *ifaceName[VEXEL_MAX_PORTS];
VEXEL_EXPORT extern struct iface_counters *ifaceStat[VEXEL_MAX_PORTS];
VEXEL_EXPORT extern int dataPorts;
VEXEL_EXPORT extern int cpuPort;

VEXEL_EXPORT extern struct table_head polkaPoly_table;
VEXEL_EXPORT extern struct table_head mpolkaPoly_table;
VEXEL_EXPORT extern struct table_head nsh_table;
VEXEL_EXPORT extern struct table_head mpls_table;
VEXEL_EXPORT extern struct table_head port2vrf_table;
VEXEL_EXPORT extern struct table_head vrf2rib4_table;
VEXEL_EXPORT extern struct table_head vrf2rib6_table;
VEXEL_EXPORT extern struct table_head neigh_table;
VEXEL_EXPORT extern struct table_head vlanin_table;
VEXEL_EXPORT extern struct table_head vlanout_table;
VEXEL_EXPORT extern struct table_head bridge_table;
VEXEL_EXPORT extern struct table_head bundle_table;
VEXEL_EXPORT extern struct table_head pppoe_table;
VEXEL_EXPORT extern struct table_head policer_table;

VEXEL_EXPORT void initIface(int port, char *name);
VEXEL_EXPORT int initTables(void);
VEXEL_EXPORT struct vrf2rib_entry *vrf2rib_init(struct table_head *tab, struct vrf2rib_entry *ntry,
                                                int routeSize, int natSize, int tunSize,
                                                int mcstSize, int natKeys, int tunKeys,
                                                int mcstKeys);
VEXEL_EXPORT struct port2vrf_entry *port2vrf_init(struct port2vrf_entry *ntry);
VEXEL_EXPORT void port2vrf_deinit(struct port2vrf_entry *ntry);
VEXEL_EXPORT void acl4init(struct table_head *tab);
VEXEL_EXPORT void acl6init(struct table_head *tab);
VEXEL_EXPORT void crc16mktab(uint32_t *tab, uint32_t poly);

/* Text conversions: MAC text into six bytes (unmatched bytes keep their
 * value), six bytes into text (at most 128 bytes), hex text into bytes (two
 * digits a byte, a final single digit as one byte, never more than `room`
 * bytes; returns the bytes written). */
VEXEL_EXPORT void str2mac(unsigned char *mac, char *text);
VEXEL_EXPORT int mac2str(unsigned char *mac, char *out);
VEXEL_EXPORT int str2key(char *text, unsigned char *key, int room);

/* ------------------------------------------------------------------ */
/* Control channel                                                      */

VEXEL_EXPORT extern int commandSock;
VEXEL_EXPORT extern void *commandScar;
VEXEL_EXPORT extern FILE *commandRx;
VEXEL_EXPORT extern FILE *commandTx;
VEXEL_EXPORT extern int printCmds;
VEXEL_EXPORT extern char portStatsBuf[VEXEL_STATS_SIZE];
VEXEL_EXPORT extern int portStatsLen;
VEXEL_EXPORT extern int punts;

/* The group and user doNegotiate drops to. Set by the host before the call;
 * both default to 1. Running as root, the drop must succeed or the process
 * stops; running as anyone else there is nothing to drop. */
VEXEL_EXPORT extern int dropGroup;
VEXEL_EXPORT extern int dropUser;

VEXEL_EXPORT void doNegotiate(char *platform);
VEXEL_EXPORT void doSockLoop(void);
VEXEL_EXPORT void doStatLoop(void);
VEXEL_EXPORT void doMainLoop(void);
/* The operator console for one client on a connected stream socket: the
 * words and displays of doMainLoop, answered on the socket, until the client
 * closes it or stops taking the answers. The caller closes the socket. The
 * host's console socket (vexel-host --console unix:PATH) serves clients one
 * at a time through it. */
VEXEL_EXPORT void serveConsole(int fd);
VEXEL_EXPORT int doOneCommand(struct packet_context *ctx, unsigned char *line);

/* Reporting: the lines of one record towards the control plane, written
 * to commandTx. Each takes the record and an owner number, the shape of a
 * table walker: the VRF number for the route, NAT, tunnel, multicast and
 * PolKA records, the port number for inspected sessions, the family (4 or
 * 6) for a VRF record; the others ignore it. doStatRound_policer writes
 * nothing: it renews the meter's allowance. doStatRound_acl writes one line
 * per rule of a list of either family. */
VEXEL_EXPORT void doStatRound_policer(void *record, int arg);
VEXEL_EXPORT void doStatRound_bundle(void *record, int arg);
VEXEL_EXPORT void doStatRound_vlan(void *record, int arg);
VEXEL_EXPORT void doStatRound_pppoe(void *record, int arg);
VEXEL_EXPORT void doStatRound_nsh(void *record, int arg);
VEXEL_EXPORT void doStatRound_mpls(void *record, int arg);
VEXEL_EXPORT void doStatRound_neigh(void *record, int arg);
VEXEL_EXPORT void doStatRound_bridge(void *record, int arg);
VEXEL_EXPORT void doStatRound_vrf(void *record, int family);
VEXEL_EXPORT void doStatRound_port(void *record, int arg);
VEXEL_EXPORT void doStatRound_rou4(void *record, int vrf);
VEXEL_EXPORT void doStatRound_rou6(void *record, int vrf);
VEXEL_EXPORT void doStatRound_nat4(void *record, int vrf);
VEXEL_EXPORT void doStatRound_nat6(void *record, int vrf);
VEXEL_EXPORT void doStatRound_tun4(void *record, int vrf);
VEXEL_EXPORT void doStatRound_tun6(void *record, int vrf);
VEXEL_EXPORT void doStatRound_mcst4(void *record, int vrf);
VEXEL_EXPORT void doStatRound_mcst6(void *record, int vrf);
VEXEL_EXPORT void doStatRound_polka4(void *record, int vrf);
VEXEL_EXPORT void doStatRound_polka6(void *record, int vrf);
VEXEL_EXPORT void doStatRound_insp4(void *record, int port);
VEXEL_EXPORT void doStatRound_insp6(void *record, int port);
VEXEL_EXPORT void doStatRound_acl(const char *name, int owner, struct table_head *rules);

/* Console: one row of a display on standard output, in that display's
 * format. The route rows take the VRF number beside the record; the others
 * ignore the second argument (the shape of a table walker). */
VEXEL_EXPORT void doConsoleCommand_ipv4(void *record, int vrf);
VEXEL_EXPORT void doConsoleCommand_ipv6(void *record, int vrf);
VEXEL_EXPORT void doConsoleCommand_neigh(void *record, int arg);
VEXEL_EXPORT void doConsoleCommand_port(void *record, int arg);
VEXEL_EXPORT void doConsoleCommand_vlan(void *record, int arg);
VEXEL_EXPORT void doConsoleCommand_pppoe(void *record, int arg);
VEXEL_EXPORT void doConsoleCommand_bridge(void *record, int arg);
VEXEL_EXPORT void doConsoleCommand_mpls(void *record, int arg);
VEXEL_EXPORT void doConsoleCommand_policer(void *record, int arg);

/* ------------------------------------------------------------------ */
/* Packet pipeline helpers                                              */

VEXEL_EXPORT void processDataPacket(struct packet_context *ctx, int bufS, int port);

/* Egress: the per-port egress hook (0 continue, 1 drop), sub-interface
 * output down to a data port, and neighbour output with its rewrite and
 * encapsulation. bufP is the offset of the ethertype in front of the
 * payload, bufS the frame end counted from the 512-byte headroom. */
VEXEL_EXPORT int macsec_apply(struct packet_context *ctx, int port, int *bufP, int *bufS,
                              int *ethtyp);
VEXEL_EXPORT int send2subif(struct packet_context *ctx, int port, int bufP, int bufS, int ethtyp);
VEXEL_EXPORT void send2neigh(struct packet_context *ctx, struct neigh_entry *neigh, int bufP,
                             int bufS, int ethtyp);
/* Replication: one copy of the bytes from offset start to the frame end per
 * entry of a flood list, each with the headers its kind requires, sent
 * through send2subif or send2neigh; the caller's packet stays untouched. */
VEXEL_EXPORT void doFlood(struct packet_context *ctx, struct table_head *flood, int start, int bufS,
                          int ethtyp, int ctl);
VEXEL_EXPORT int hashDataPacket(unsigned char *frame);
VEXEL_EXPORT int calcIPsum(unsigned char *buf, int pos, int len, int sum);
VEXEL_EXPORT void adjustMss(unsigned char *buf, int pos, int mss);
/* A hint for a frame the host will hand to processDataPacket soon (a few
 * frames ahead of the one it processes): for an untagged IPv4 frame of
 * `len` bytes at `buf` received on routed port `port`, prefetches the route
 * table entry of its destination (in a VRF large enough to have the direct
 * table); does nothing for any other frame. Reads only the table records
 * and the frame's first 34 bytes (none when the frame is shorter), writes
 * nothing; safe while the tables change. */
VEXEL_EXPORT void prefetchDataPacket(int port, unsigned char *buf, int len);
/* The second hint for such a frame, given once prefetchDataPacket's has had
 * time to arrive (a few frames later, still ahead of processing): reads the
 * route table entry and prefetches the route record it names. */
VEXEL_EXPORT void prefetchDataRoute(int port, unsigned char *buf, int len);
/* Both hints in one call for two frames of the same port: the first hint
 * for the frame at `ahead`, the second for the frame at `near` (named to
 * the first hint earlier). Either may be null. */
VEXEL_EXPORT void prefetchDataFrames(int port, unsigned char *ahead, int aheadLen,
                                     unsigned char *near, int nearLen);
/* The hints for a burst of frames of one port, as a host takes them off
 * its receive ring, in three steps a burst or so apart: step 1 prefetches
 * each frame's route table entry (as prefetchDataPacket; for an untagged
 * IPv6 frame, in a VRF large enough to have the flat table, the direct
 * entry, or the flat entry below the direct table's size), step 2 the
 * route record it names (as prefetchDataRoute; the
 * burst's IPv6 lookups walk their blocks side by side for it), step 3 the
 * neighbour record of a kind-1 route, read from the route record. The
 * port's tables are found once a call. Reads only the tables and each
 * frame's first 34 bytes (IPv6: 54), writes nothing; a null frame, and any
 * other step, is left alone. */
VEXEL_EXPORT void prefetchDataBurst(int port, int step, unsigned char *const *frames,
                                    const int *lens, int count);
/* A lookahead hint from the command thread for a batch of lines: before
 * each doOneCommand call, names the line (`len` bytes, terminated or not)
 * that the sixth call after it will run. For route lines it fetches, over
 * the next six calls, what that line's tree update reads, one block of its
 * path further down with each call. Reads no more than `len` bytes and changes nothing: a line
 * named out of order only wastes the fetch. */
VEXEL_EXPORT void prefetchCommandLine(const unsigned char *line, int len);
/* Counters raised by the calling thread's packets. With `on`, the counters
 * every frame raises (of the ports it comes in on and leaves by, its VRF,
 * route, label or bridge entry, and neighbour) gather in a small cache of the thread's own and reach the shared
 * counters at flushCounters, so that packet threads on many cores do not
 * take each other's counter cache lines frame by frame; the thread must
 * call flushCounters after each burst, and before it waits.
 * Off (the default) every increment goes to the shared counter at once.
 * Returns 0, or -1 when the cache cannot be allocated. Not on the packet
 * path. */
VEXEL_EXPORT int gatherCounters(int on);
VEXEL_EXPORT void flushCounters(void);

/* ------------------------------------------------------------------ */
/* Host functions: provided by the executable, resolved at load time    */

int allocPack(void **handle, unsigned char **buf, int size, void *scar);
int sendPack(void *handle, unsigned char *start, int len, int port);
int getState(int port);
int setState(int port, int state);
int setMtu(int port, int mtu);
void getStats(int port, char *buf, char *prefix, int *len);
void getXcvrs(int port, char *buf, char *prefix, int *len);

#ifdef __cplusplus
}
#endif

#endif
