// The incremental checksum arithmetic of the packet path: the TTL update of
// the IPv4 header and the subtraction of stored NAT deltas, each checked
// against a full recomputation.
#include <gtest/gtest.h>

#include <random>

#include "cmd_fixture.h"
#include "pipeline/inet.h"
#include "pipeline_fixture.h"

using namespace pt;

namespace {

// An IPv4 header with random fields and a valid checksum.
Bytes randomHeader(std::mt19937 &rng, int ttl) {
    V4 v;
    v.src = (uint32_t)rng();
    v.dst = (uint32_t)rng();
    v.proto = (int)(rng() & 0xFF);
    v.tos = (int)(rng() & 0xFF);
    v.id = (int)(rng() & 0xFFFF);
    v.ttl = ttl;
    return ipv4(v, {});
}

} // namespace

// Every old TTL against every new one (decrement or a set value above or
// below it): the header checksum stays valid, including the headers whose
// checksum lands on 0x0000 or 0xFFFF.
TEST(PipelineChecksum, TtlChangeKeepsTheHeaderValid) {
    std::mt19937 rng(7);
    int edges = 0;
    for (int round = 0; round < 40; round++) {
        for (int old = 0; old < 256; old++) {
            Bytes h = randomHeader(rng, old);
            for (int nt : {old - 1, 1, 64, 128, 255}) {
                if (nt < 0) continue;
                Bytes x = h;
                uint32_t ck = vexel::csumAdd(get16(x, 10), (old - nt) * 256);
                x[8] = (unsigned char)nt;
                put16at(x, 10, ck);
                ASSERT_TRUE(ipv4HeaderOk(x)) << "old " << old << " new " << nt;
                if (ck == 0 || ck == 0xFFFF) edges++;
            }
        }
    }
    // A header whose checksum is the one's-complement zero passes too.
    Bytes h = randomHeader(rng, 64);
    for (uint32_t id = 0; id < 0x10000; id++) {
        put16at(h, 4, id);
        put16at(h, 10, 0);
        uint32_t ck = ~fold(sum16(h, 0, 20)) & 0xFFFF;
        if (ck != 0 && ck != 0xFFFF) continue;
        put16at(h, 10, ck);
        Bytes x = h;
        put16at(x, 10, vexel::csumAdd(ck, 256));
        x[8] = 63;
        EXPECT_TRUE(ipv4HeaderOk(x));
        edges++;
    }
    EXPECT_GT(edges, 0);
}

// A stored delta is the folded sum of the new words less the old ones, with
// the words read low byte first; subtracting it from a checksum read the
// same way gives the checksum of the changed data.
TEST(PipelineChecksum, DeltaSubtractionMatchesRecompute) {
    std::mt19937 rng(11);
    auto le = [](const Bytes &b, size_t at) { return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8; };
    auto foldSigned = [](int32_t x) {
        int32_t y = (x & 0xFFFF) + (x >> 16);
        return (y & 0xFFFF) + (y >> 16);
    };
    for (int round = 0; round < 20000; round++) {
        Bytes data(24);
        for (auto &b : data)
            b = (unsigned char)rng();
        uint32_t ck = ~fold(sum16(data, 0, data.size())) & 0xFFFF;
        // Change 1 to 6 of the 16-bit words (addresses and ports).
        Bytes after = data;
        int32_t delta = 0;
        int n = 1 + (int)(rng() % 6);
        for (int i = 0; i < n; i++) {
            size_t at = 2 * (rng() % 12);
            uint32_t old = le(after, at);
            after[at] = (unsigned char)rng();
            after[at + 1] = (unsigned char)rng();
            delta += (int32_t)le(after, at) - (int32_t)old;
        }
        int32_t stored = foldSigned(delta);
        // The checksum field as it lies in memory, read low byte first.
        uint32_t field = (ck >> 8) | (ck & 0xFF) << 8;
        uint32_t out = vexel::csumAdd(field, -(stored & 0xFFFF));
        uint32_t got = (out >> 8) | (out & 0xFF) << 8;
        Bytes check = after;
        check.push_back((unsigned char)(got >> 8));
        check.push_back((unsigned char)got);
        ASSERT_EQ(fold(sum16(check, 0, check.size())), 0xFFFFu) << "round " << round;
    }
}

// The end-around carry in both directions, and the two zeros.
TEST(PipelineChecksum, EndAroundCarry) {
    struct Case {
        uint32_t sum;
        int32_t delta;
        uint32_t want;
    } cases[] = {
        {0xFF80, 0x100, 0x0081},  {0x0000, -0x100, 0xFEFF},  {0x0100, -0x100, 0x0000},
        {0xFFFF, 0x0001, 0x0001}, {0x0000, -0xFFFF, 0x0000}, {0x1234, 0, 0x1234},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vexel::csumAdd(c.sum, c.delta), c.want) << c.sum;
}

namespace {

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

struct NatDelta : CommandTest {};

} // namespace

// Translations made by the control line, their stored deltas applied to
// real packets as the packet path applies them: every header and transport
// checksum stays valid, for random addresses and ports of TCP, UDP and ICMP.
TEST_F(NatDelta, StoredDeltasKeepEveryChecksumValid) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; round++) {
        int proto = (int[]){6, 17, 1}[round % 3];
        uint32_t os = rng(), od = rng(), ns = rng(), nd = rng();
        int osp = (int)(rng() & 0xFFFF), odp = (int)(rng() & 0xFFFF);
        int nsp = (int)(rng() & 0xFFFF), ndp = (int)(rng() & 0xFFFF);
        if (proto == 1) osp = odp; // the echo identifier is both ports
        ASSERT_EQ(run("nattrns4_add_0_" + std::to_string(proto) + "_" + dotted(os) + "_" +
                      std::to_string(osp) + "_" + dotted(od) + "_" + std::to_string(odp) + "_" +
                      dotted(ns) + "_" + std::to_string(nsp) + "_" + dotted(nd) + "_" +
                      std::to_string(ndp)),
                  0);
        vrf2rib_entry *vrf = find<vrf2rib_entry>(vrf2rib4_table, {0});
        nat4_entry *t = find<nat4_entry>(vrf->natTrns, {osp, odp, (int32_t)os, (int32_t)od, proto});
        ASSERT_NE(t, nullptr);

        V4 v;
        v.src = os;
        v.dst = od;
        v.proto = proto;
        v.ttl = (int)(rng() & 0xFF);
        Bytes payload = pattern(rng() % 24);
        Bytes ip = proto == 6    ? ipv4(v, tcp(os, od, osp, odp, 0x10, {}, payload))
                   : proto == 17 ? ipv4(v, udp(os, od, osp, odp, payload))
                                 : ipv4(v, icmp4(odp, payload));
        // The rewrite of the packet path: addresses, ports or identifier,
        // then the deltas off the checksums.
        for (int i = 0; i < 4; i++) {
            ip[12 + i] = (unsigned char)(ns >> (24 - 8 * i));
            ip[16 + i] = (unsigned char)(nd >> (24 - 8 * i));
        }
        vexel::csumLessDelta(&ip[10], t->sum3);
        if (proto == 1) {
            put16at(ip, 24, (uint32_t)ndp);
            vexel::csumLessDelta(&ip[22], t->sum4);
        } else {
            put16at(ip, 20, (uint32_t)nsp);
            put16at(ip, 22, (uint32_t)ndp);
            vexel::csumLessDelta(&ip[proto == 6 ? 36 : 26], t->sum4);
        }
        ASSERT_TRUE(ipv4HeaderOk(ip)) << round;
        ASSERT_TRUE(l4ChecksumOk4(ip, proto)) << "round " << round << " proto " << proto;
    }
}
