#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/index/slot_filter.h"
#include "engine/ivf/fast_scan_switch.h"
#include "engine/ivf/inverted_list.h"
#include "engine/ivf/packed_codes.h"
#include "engine/ivf/quantized_terms.h"

// The scan of packed 4-bit codes (PackedCodes): a code's table entries are
// summed as 8-bit quantized values in registers, which only decides which
// entries can matter; those are scored again with the float table exactly as
// the plain scan scores them, so every score offered is the plain scan's.
namespace tessel::detail {

// A float table of m rows of ksub <= 16 entries quantized to bytes: entry
// (i, c) is about offset_i + delta x lut[i * 16 + c]. For any code whose bytes
// sum to Q, lower_bound(Q) is at most the float sum of its entries over i in
// increasing order from 0 (as table_scores and the other ADC loops form it),
// whatever the rounding of that sum: the bound counts each entry's
// quantization error, the sum's own rounding (u = 2^-24 per addition, and
// 2^-126 where subnormals are flushed) and its own arithmetic. lower_bound is
// non-decreasing in Q, and no code's Q exceeds `top`.
//
// Up to kFineMaxSubspaces rows, a second level narrows the bound 256 times:
// fine holds each entry's remainder past offset_i + delta x lut in steps of
// delta / 256, and for a code whose fine bytes sum to F, fine_lower_bound(256
// Q + F) is again at most its float sum. fine_lower_bound(256 Q) equals
// lower_bound(Q), so the fine level only ever rules out more.
struct QuantizedTable {
    std::vector<std::uint8_t> lut;   // padded m rows of 16 bytes, unused entries 0
    std::vector<std::uint8_t> fine;  // laid out as lut; empty past kFineMaxSubspaces rows
    float delta = 1.0f;
    float fine_delta = 1.0f / 256.0f;
    float base = 0.0f;
    std::int32_t top = 0;
    TableBound parts;

    float lower_bound(std::int32_t q) const noexcept { return std::fma(delta, static_cast<float>(q), base); }
    // 256 Q + F < 2^24 is exact as a float.
    float fine_lower_bound(std::int32_t qf) const noexcept {
        return std::fma(fine_delta, static_cast<float>(qf), base);
    }
};

// The most subspaces whose fine bytes (up to 255 each) still sum within 15
// bits, and for which a quantization step stays within 1/255 of a row's
// spread.
inline constexpr std::uint64_t kFineMaxSubspaces = 128;

// Quantizes `table` (m rows of ksub entries) into out. False, leaving out
// unusable, where no useful bound is certain: a non-finite entry, a spread of
// entries too narrow to quantize (every row constant, or rows of subnormal
// size) or entries large enough for the float sum to overflow. Such a table is
// scanned plainly.
bool quantize_table(const float* table, std::uint64_t m, std::uint64_t ksub, QuantizedTable& out);

// quantize_table's bytes and bound alone: lut (and fine, which is null past
// kFineMaxSubspaces rows) hold m rounded up to even rows of 16 bytes.
bool quantize_rows(const float* table, std::uint64_t m, std::uint64_t ksub, std::uint8_t* lut, std::uint8_t* fine,
                   TableBound& bound);

// The bound of a sum of entries T = (a + b), plus dc in row 0, formed so in
// float as assemble_table forms them and summed over subspaces in order, from
// the bounds of the two tables a and b quantized apart. For a code whose lut
// bytes sum to Qa in a and Qb in b, lower(c) with c = fl(da Qa + db Qb) (one
// product, then one fused multiply-add) is at most its float sum; so is it
// with c = fl(fa Va + fb Vb) for the fine sums V = 256 Q + F. lower is
// non-decreasing, and no code's c exceeds top.
struct SplitBound {
    float base = 0.0f, da = 1.0f, db = 1.0f, top = 0.0f;
    bool fine = false;
    float fa() const noexcept { return da / 256.0f; }
    float fb() const noexcept { return db / 256.0f; }
    float lower(float c) const noexcept { return base + c; }
};
// False where no useful bound is certain (sums that could overflow, a
// non-finite dc).
bool split_bound(const TableBound& a, const TableBound& b, bool fine, float dc, std::uint64_t m, SplitBound& out);

// The table of precomputed per-list terms, the query's inner-product table
// and the coarse distance dc: entry x is terms[x] + inner[x], plus dc in row
// 0, formed in that order.
void assemble_table(const float* terms, const float* inner, float dc, std::uint64_t m, std::uint64_t ksub,
                    float* table) noexcept;
// assemble_table, then quantize_table, in one pass over the entries for rows
// of 16. The table is assembled whatever the result.
bool assemble_and_quantize(const float* terms, const float* inner, float dc, std::uint64_t m, std::uint64_t ksub,
                           float* table, QuantizedTable& out);

// Q for each of the 32 entries of one block of `pairs` subspace pairs.
void block_sums(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut, std::uint16_t* out);
// Bit t set where entry t's Q is below `limit` (1 <= limit <= 32767); with
// `sums`, each entry's Q there too.
std::uint32_t block_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut,
                              std::int32_t limit, std::uint16_t* sums = nullptr);
// block_survivors from Q already summed into `sums` (32 entries).
std::uint32_t stored_survivors(const std::uint16_t* sums, std::int32_t limit);
// The bits of `mask` whose entry's 256 Q + F is below `limit`, given each
// entry's Q in `sums` and summing F through the `fine` table.
std::uint32_t fine_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* fine,
                             const std::uint16_t* sums, std::uint32_t mask, std::int32_t limit);

// Bit t set where entry t's fl(da Qa + db Qb) is below `limit`, with Qa
// summed through lut_a and Qb through lut_b; each entry's Qa and Qb are stored
// in sums_a and sums_b where those are given.
std::uint32_t split_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut_a,
                              const std::uint8_t* lut_b, float da, float db, float limit, std::uint16_t* sums_a,
                              std::uint16_t* sums_b);
// The bits of `mask` whose entry's fl(fa Va + fb Vb) is below `limit`, for
// V = 256 Q + F with Q from `sums` and F summed through the fine tables.
std::uint32_t split_fine_survivors(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* fine_a,
                                   const std::uint8_t* fine_b, const std::uint16_t* sums_a,
                                   const std::uint16_t* sums_b, float fa, float fb, float limit, std::uint32_t mask);

// A list is worth quantizing a table for only from one full block on.
inline constexpr std::uint64_t kFastScanMinEntries = PackedCodes::kBlock;

// The plain scan's scores of entries first + t[r] (r < n <= 32) of block
// `block`: each the float sum of its table entries over subspaces in order,
// from 0. t may be overwritten past n.
void packed_scores(const std::uint8_t* block, std::uint32_t* t, int n, std::uint64_t m, const float* table,
                   std::uint64_t ksub, float* out) noexcept;

// packed_scores over the entries of T = (terms + inner), plus dc in row 0,
// each formed as assemble_table forms it: the same floats without the
// table.
void packed_split_scores(const std::uint8_t* block, std::uint32_t* t, int n, std::uint64_t m, const float* terms,
                         const float* inner, float dc, std::uint64_t ksub, float* out) noexcept;

// The least v in [lo, hi] that rules_out rules out (hi when none below it
// does; it only rules out more as v grows).
template <class RulesOut>
std::int64_t least_ruled_out(std::int64_t lo, std::int64_t hi, RulesOut rules_out) {
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (rules_out(mid)) hi = mid; else lo = mid + 1;
    }
    return lo;
}

// Whether `limit`, the least value ruled out when it was found (top + 1 for
// none), still is: the threshold may since have moved.
template <class RulesOut>
bool limit_stands(std::int64_t limit, std::int64_t top, RulesOut rules_out) {
    return (limit == 0 || !rules_out(limit - 1)) && (limit > top || rules_out(limit));
}

// Counts one list's entries and those scored again, in bench builds only
// (TESSEL_FAST_SCAN_STATS).
class RescoreCount {
public:
#if defined(TESSEL_FAST_SCAN_STATS)
    explicit RescoreCount(std::uint64_t entries) : entries_(entries) {}
    ~RescoreCount() { count_fast_scan(entries_, rescored_); }
    RescoreCount(const RescoreCount&) = delete;
    RescoreCount& operator=(const RescoreCount&) = delete;
    void add(int scored) noexcept { rescored_ += static_cast<std::uint64_t>(scored); }

private:
    std::uint64_t entries_, rescored_ = 0;
#else
    explicit RescoreCount(std::uint64_t) {}
    void add(int) noexcept {}
#endif
};

// Offers the entries of block b of `l` that `mask` keeps and `filter` allows,
// in list order, each scored by score(pending, n, scores); returns how many.
// Scored together, then offered in order: consider() tests each against the
// threshold as it stands by its turn.
template <class Score, class Out>
int offer_block(const InvertedList& l, std::uint64_t b, std::uint32_t mask, const SlotFilter* filter, Score score,
                Out& out) {
    const std::uint64_t first = b * PackedCodes::kBlock, count = l.packed.size();
    if (count - first < PackedCodes::kBlock) mask &= (1u << (count - first)) - 1;
    std::uint32_t pending[PackedCodes::kBlock];
    int waiting = 0;
    for (; mask != 0; mask &= mask - 1) {
        const auto t = static_cast<std::uint32_t>(std::countr_zero(mask));
        if (filter != nullptr && !filter->allows(l.slots[first + t])) continue;
        pending[waiting++] = t;
    }
    if (waiting == 0) return 0;
    float scores[PackedCodes::kBlock];
    score(pending, waiting, scores);
    for (int r = 0; r < waiting; ++r) out.consider(l, first + pending[r], scores[r]);
    return waiting;
}

// Seeding gains nothing below a block's room or in a list of few blocks:
// survivors are scored a block at a time whatever their number, so the
// first block fills a small room at the price of one block anyway.
inline constexpr std::uint64_t kSeedMinEntries = 8 * PackedCodes::kBlock;

// Where `out` keeps the best entries in whatever order they come
// (CandidateSet, which tells the room it has before its cut is exact) and a
// list holds more entries than that room, the entries the block keys rank
// first are scored and offered before the scan, enough to fill it: the scan
// then meets an exact cut from its first block, where it would otherwise
// score again every entry until the room is filled, whatever its bound. Any
// choice is sound (each entry is offered once, and the set's answer does not
// depend on the order), so keys(b, key) only needs to rank block b's 32
// entries roughly as their scores. Sets in `offered` the entries offered, a
// mask per block, which the scan leaves out; false, offering nothing, where
// there is nothing to gain.
template <class Keys, class Score, class Out>
bool seed_least(const InvertedList& l, const SlotFilter* filter, Keys keys, Score score, Out& out,
                std::vector<std::uint32_t>& offered) {
    if constexpr (requires { out.room(); }) {
        const std::uint64_t room = out.room(), count = l.packed.size();
        if (room < PackedCodes::kBlock || count < std::max(2 * room, kSeedMinEntries)) return false;
        // Keys of the allowed entries (NaN for the others), then a histogram
        // of them: the entries of the buckets below the one where the room
        // fills, and that bucket's first ones in list order, fill it exactly.
        thread_local std::vector<float> key_of;
        key_of.resize(static_cast<std::size_t>(count));
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        std::uint64_t allowed = 0;
        for (std::uint64_t b = 0; b < l.packed.blocks(); ++b) {
            const std::uint64_t first = b * PackedCodes::kBlock;
            const std::uint64_t n = std::min<std::uint64_t>(PackedCodes::kBlock, count - first);
            float key[PackedCodes::kBlock];
            keys(b, key);
            for (std::uint64_t t = 0; t < n; ++t) {
                float v = key[t];
                if (!std::isfinite(v) || (filter != nullptr && !filter->allows(l.slots[first + t]))) {
                    v = std::numeric_limits<float>::quiet_NaN();
                } else {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                    ++allowed;
                }
                key_of[first + t] = v;
            }
        }
        if (allowed <= room) return false;
        constexpr int kBuckets = 256;
        // In doubles, where no difference of finite floats overflows.
        const double scale = hi > lo ? kBuckets / (static_cast<double>(hi) - lo) : 0.0;
        const auto bucket = [&](float v) {
            return static_cast<int>(std::min<double>(kBuckets - 1, (static_cast<double>(v) - lo) * scale));
        };
        std::uint64_t counts[kBuckets] = {};
        for (const float v : key_of) {
            if (v == v) ++counts[bucket(v)];
        }
        int edge = 0;
        std::uint64_t below = 0;
        while (below + counts[edge] < room) below += counts[edge++];
        std::uint64_t at_edge = room - below;
        offered.assign(static_cast<std::size_t>(l.packed.blocks()), 0u);
        for (std::uint64_t b = 0; b < l.packed.blocks(); ++b) {
            const std::uint64_t first = b * PackedCodes::kBlock;
            const std::uint64_t n = std::min<std::uint64_t>(PackedCodes::kBlock, count - first);
            std::uint32_t t[PackedCodes::kBlock];
            int chosen = 0;
            for (std::uint64_t e = 0; e < n; ++e) {
                const float v = key_of[first + e];
                if (!(v == v)) continue;
                const int at = bucket(v);
                if (at < edge || (at == edge && at_edge > 0)) {
                    if (at == edge) --at_edge;
                    t[chosen++] = static_cast<std::uint32_t>(e);
                    offered[b] |= 1u << e;
                }
            }
            if (chosen == 0) continue;
            // score may overwrite t past `chosen` only.
            float scores[PackedCodes::kBlock];
            score(b, t, chosen, scores);
            for (int r = 0; r < chosen; ++r) out.consider(l, first + t[r], scores[r]);
        }
        return true;
    } else {
        (void)l, (void)filter, (void)keys, (void)score, (void)out, (void)offered;
        return false;
    }
}

// Offers to `out`, in list order, exactly the entries of `l` (allowed by
// `filter`, if any) that the plain scan would have offered and `out` could
// take, each with the plain scan's score finish(sum). finish must be
// non-decreasing; out.takes(score) whether `out` would keep a score now (it
// only grows stricter while a list is scanned). Entries whose bound rules
// them out are never scored: skipping them changes nothing, since `out`
// would have passed them over. An `out` that takes entries in any order
// may get some of them first (seed_least), each still offered once. `q`
// holds `table` quantized. Returns false, having offered nothing, when
// finish turns its bounds into NaN.
template <class Finish, class Out>
bool fast_scan_quantized(const InvertedList& l, const float* table, std::uint64_t ksub, const SlotFilter* filter,
                         const QuantizedTable& q, Finish finish, Out& out) {
    const PackedCodes& codes = l.packed;
    if (std::isnan(finish(q.lower_bound(0))) || std::isnan(finish(q.lower_bound(q.top)))) return false;
    const auto rules_out = [&](std::int64_t v) {
        return !out.takes(finish(q.lower_bound(static_cast<std::int32_t>(v))));
    };
    const auto rules_out_fine = [&](std::int64_t v) {
        return !out.takes(finish(q.fine_lower_bound(static_cast<std::int32_t>(v))));
    };
    const std::uint64_t pairs = codes.padded_m() / 2;
    const bool fine = !q.fine.empty();
    const auto score = [&](std::uint64_t b, std::uint32_t* t, int n, float* scores) {
        packed_scores(codes.block(b), t, n, codes.m(), table, ksub, scores);
        for (int r = 0; r < n; ++r) scores[r] = finish(scores[r]);
    };
    RescoreCount count(codes.size());
    // A seeded list keeps every block's Q, which the scan then reads instead
    // of summing them again.
    thread_local std::vector<std::uint32_t> offered;
    thread_local std::vector<std::uint16_t> list_sums;
    const bool seeded = seed_least(l, filter, [&](std::uint64_t b, float* key) {
        list_sums.resize(static_cast<std::size_t>(codes.blocks() * PackedCodes::kBlock));
        std::uint16_t* sums = list_sums.data() + b * PackedCodes::kBlock;
        block_sums(codes.block(b), pairs, q.lut.data(), sums);
        for (std::uint64_t t = 0; t < PackedCodes::kBlock; ++t) key[t] = static_cast<float>(sums[t]);
    }, [&](std::uint64_t b, std::uint32_t* t, int n, float* scores) {
        score(b, t, n, scores);
        count.add(n);
    }, out, offered);
    // limit: the least Q that cannot be taken (top + 1 when none), kept
    // while the threshold stays and searched for again when it moves; and
    // fine_limit likewise for 256 Q + F, above 256 (limit - 1) and at most
    // 256 limit.
    std::int32_t limit = q.top + 1, fine_limit = 0;
    for (std::uint64_t b = 0; b < codes.blocks(); ++b) {
        if (!limit_stands(limit, q.top, rules_out)) {
            limit = static_cast<std::int32_t>(least_ruled_out(0, q.top + 1, rules_out));
        }
        if (limit == 0) continue;
        std::uint32_t mask = ~0u;
        if (limit <= q.top) {
            std::uint16_t own[PackedCodes::kBlock];
            const std::uint16_t* sums = own;
            if (seeded) {
                sums = list_sums.data() + b * PackedCodes::kBlock;
                mask = stored_survivors(sums, limit);
            } else {
                mask = block_survivors(codes.block(b), pairs, q.lut.data(), limit, fine ? own : nullptr);
            }
            if (fine && mask != 0) {
                const std::int32_t floor = 256 * (limit - 1);
                if (fine_limit <= floor || fine_limit > 256 * limit || rules_out_fine(fine_limit - 1) ||
                    !rules_out_fine(fine_limit)) {
                    fine_limit = static_cast<std::int32_t>(least_ruled_out(floor + 1, 256 * limit, rules_out_fine));
                }
                mask = fine_survivors(codes.block(b), pairs, q.fine.data(), sums, mask, fine_limit);
            }
        }
        if (seeded) mask &= ~offered[b];
        count.add(offer_block(l, b, mask, filter, [&](std::uint32_t* t, int n, float* scores) {
            score(b, t, n, scores);
        }, out));
    }
    return true;
}

// The tables of a split scan: entry x of the float table is
// (terms[x] + inner[x]), plus dc in row 0; lut_a and fine_a quantize terms,
// lut_b and fine_b inner, and `bound` joins the two.
struct SplitTables {
    const float* terms;
    const float* inner;
    float dc;
    std::uint64_t ksub;
    const std::uint8_t* lut_a;
    const std::uint8_t* fine_a;
    const std::uint8_t* lut_b;
    const std::uint8_t* fine_b;
    SplitBound bound;
};

// fast_scan_quantized for a table given as two tables quantized apart
// (SplitTables), with the table sum itself as the score: no table is
// assembled or quantized for the list. The bound is a float c per entry,
// and the least c that rules an entry out is searched for by its bits (c is
// never negative, so its bits order as its values).
template <class Out>
void fast_scan_split(const InvertedList& l, const SplitTables& s, const SlotFilter* filter, Out& out) {
    const PackedCodes& codes = l.packed;
    const SplitBound& bound = s.bound;
    const auto rules_out = [&](std::int64_t bits) {
        return !out.takes(bound.lower(std::bit_cast<float>(static_cast<std::uint32_t>(bits))));
    };
    const std::int64_t top = std::bit_cast<std::uint32_t>(bound.top);
    const auto bits = [](double x) -> std::int64_t { return std::bit_cast<std::uint32_t>(static_cast<float>(x)); };
    // The least c ruled out. Where `out` tells its threshold T, c lies near T
    // - base, so the search starts within a few units of T's rounding of it;
    // the bracket is checked, and the whole range searched when it misses.
    const auto find_limit = [&]() -> std::int64_t {
        if constexpr (requires { out.threshold(); }) {
            const double t = out.threshold(), guess = t - static_cast<double>(bound.base);
            if (std::isfinite(guess)) {
                const double reach = 1e-6 * (std::fabs(t) + std::fabs(static_cast<double>(bound.base)));
                const std::int64_t lo = bits(std::max(0.0, guess - reach));
                const std::int64_t hi = std::min(top + 1, bits(std::max(0.0, guess + reach)) + 1);
                if (lo <= hi && (lo == 0 || !rules_out(lo - 1)) && (hi > top || rules_out(hi))) {
                    return least_ruled_out(lo, hi, rules_out);
                }
            }
        }
        return least_ruled_out(0, top + 1, rules_out);
    };
    const std::uint64_t pairs = codes.padded_m() / 2;
    RescoreCount count(codes.size());
    // limit: the bits of the least c that cannot be taken (top + 1 when
    // none), kept while the threshold stays.
    std::int64_t limit = top + 1;
    for (std::uint64_t b = 0; b < codes.blocks(); ++b) {
        if (!limit_stands(limit, top, rules_out)) limit = find_limit();
        if (limit == 0) continue;
        std::uint32_t mask = ~0u;
        if (limit <= top) {
            const float c = std::bit_cast<float>(static_cast<std::uint32_t>(limit));
            std::uint16_t sums_a[PackedCodes::kBlock], sums_b[PackedCodes::kBlock];
            mask = split_survivors(codes.block(b), pairs, s.lut_a, s.lut_b, bound.da, bound.db, c,
                                   bound.fine ? sums_a : nullptr, bound.fine ? sums_b : nullptr);
            if (bound.fine && mask != 0) {
                mask = split_fine_survivors(codes.block(b), pairs, s.fine_a, s.fine_b, sums_a, sums_b, bound.fa(),
                                            bound.fb(), c, mask);
            }
        }
        count.add(offer_block(l, b, mask, filter, [&](std::uint32_t* t, int n, float* scores) {
            packed_split_scores(codes.block(b), t, n, codes.m(), s.terms, s.inner, s.dc, s.ksub, scores);
        }, out));
    }
}

// fast_scan_quantized, quantizing `table` into q first; false, having
// offered nothing, also when it cannot be quantized.
template <class Finish, class Out>
bool fast_scan_list(const InvertedList& l, const float* table, std::uint64_t ksub, const SlotFilter* filter,
                    QuantizedTable& q, Finish finish, Out& out) {
    return quantize_table(table, l.packed.m(), ksub, q) && fast_scan_quantized(l, table, ksub, filter, q, finish, out);
}

}  // namespace tessel::detail
