// Packet contexts: the buffers a packet thread works in, and the shift that
// lends an outer context's spare buffers to a nested one.
#include "table/store.h"

extern "C" {

// Fills a context with buffers and passes them between nesting levels by moving pointers, without
// copying packet bytes. The caller sets scar first, since every allocation takes it. After
// shiftContext both contexts name the same buffers, until unshiftContext writes inner's pointers
// back to outer. The int results are 0 for success and 1 for a failure.
VEXEL_EXPORT int initContext(struct packet_context *ctx) {
    for (int i = 0; i < 4; i++)
        if (allocPack(&ctx->spareHandle[i], &ctx->spare[i], VEXEL_PACKET_SIZE, ctx->scar) != 0)
            return 1;
    if (allocPack(&ctx->dataHandle, &ctx->data, VEXEL_PACKET_SIZE, ctx->scar) != 0) return 1;
    if (allocPack(&ctx->hdrHandle, &ctx->hdr, VEXEL_HEADER_SIZE, ctx->scar) != 0) return 1;
    return 0;
}

VEXEL_EXPORT int refillContext(struct packet_context *ctx) {
    for (int i = 0; i < 4; i++) {
        if (ctx->spare[i] != nullptr) continue;
        if (allocPack(&ctx->spareHandle[i], &ctx->spare[i], VEXEL_PACKET_SIZE, ctx->scar) != 0)
            return 1;
    }
    return 0;
}

VEXEL_EXPORT int shiftContext(struct packet_context *inner, struct packet_context *outer) {
    // Each shift leaves one more low slot null, so from a full context without refills three
    // nested shifts succeed and the fourth stops here.
    if (outer->spare[2] == nullptr) return 1;
    if (outer->spare[3] == nullptr &&
        allocPack(&outer->spareHandle[3], &outer->spare[3], VEXEL_PACKET_SIZE, outer->scar) != 0)
        return 1;
    inner->stat = outer->stat;
    inner->hash = outer->hash;
    inner->sgt = outer->sgt;
    inner->hdr = outer->hdr;
    inner->hdrHandle = outer->hdrHandle;
    inner->data = outer->spare[3];
    inner->dataHandle = outer->spareHandle[3];
    for (int i = 1; i < 4; i++) {
        inner->spare[i] = outer->spare[i - 1];
        inner->spareHandle[i] = outer->spareHandle[i - 1];
    }
    inner->spare[0] = nullptr;
    inner->spareHandle[0] = nullptr;
    inner->scar = outer->scar;
    return 0;
}

// Undoes the rotation from inner's current pointers, so buffers swapped during the nested work
// reach outer in their new places.
VEXEL_EXPORT void unshiftContext(struct packet_context *inner, struct packet_context *outer) {
    for (int i = 0; i < 3; i++) {
        outer->spare[i] = inner->spare[i + 1];
        outer->spareHandle[i] = inner->spareHandle[i + 1];
    }
    outer->spare[3] = inner->data;
    outer->spareHandle[3] = inner->dataHandle;
}
}
