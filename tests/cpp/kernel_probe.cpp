/*
 * Gathers the engine's kernels, and small drivers around its larger parts, into one constant table
 * of function pointers that a test fetches through a single exported C function. Where an engine
 * type would otherwise show in a signature, a driver flattens the result into vectors of floats or
 * bytes, so that two builds can be compared element by element. pq_outputs and graph_answers set
 * the engine's thread count to one and leave it there.
 */
#include "tests/cpp/kernel_probe.h"

#include <functional>
#include <span>

#include "engine/core/certified_cut.h"
#include "engine/core/distance.h"
#include "engine/core/parallel.h"
#include "engine/graph/hnsw_index.h"
#include "engine/ivf/adc_kernels.h"
#include "engine/ivf/fast_scan.h"
#include "engine/quant/kmeans.h"
#include "engine/quant/pq_codebook.h"
#include "engine/quant/scalar_codes.h"

// Compiled with the flags of the engine it links, so that the header kernels
// (ADC scores, bound screens) are instantiated for that set here too.
namespace {

struct Visit {
    float distance;
    std::uint64_t row;
};

// Records the visits of one screen over a fresh cut. `screen` gets the cut and a callback, and
// each visit appends three floats, so two visited rows give six values: row, lower, upper, twice.
template <class Screen>
std::vector<float> run_screen(std::uint64_t k, Screen screen) {
    tessel::detail::CertifiedCut<Visit> cut;
    cut.reset(k);
    std::vector<float> seen;
    screen(cut, [&](std::uint64_t j, float lower, float upper) {
        // The row number travels as a float, which is exact up to 2^24.
        seen.insert(seen.end(), {static_cast<float>(j), lower, upper});
        // Offered within the visit, so the screen runs against the same cut that its visits are
        // filling.
        cut.offer(lower, upper, Visit{lower, j});
    });
    return seen;
}

std::vector<float> screen_l2(std::uint64_t dim, std::uint64_t k, const float* dot, const float* norm,
                             const float* root, float q_norm, float q_root, std::uint64_t count) {
    const tessel::detail::DistanceBounds bounds(dim);
    return run_screen(k, [&](auto& cut, auto visit) {
        cut.screen(bounds, dot, norm, root, q_norm, q_root, count, visit);
    });
}

std::vector<float> screen_ip(std::uint64_t dim, std::uint64_t k, const float* dot, const float* root, float q_root,
                             std::uint64_t count) {
    const tessel::detail::InnerProductBounds bounds(dim);
    return run_screen(k, [&](auto& cut, auto visit) { cut.screen_inner(bounds, dot, root, q_root, count, visit); });
}

void pq_outputs(const float* data, std::uint64_t n, std::uint64_t dim, std::uint64_t m, std::uint64_t ksub,
                const float* queries, std::uint64_t nq, std::vector<float>* tables, std::vector<std::uint8_t>* codes) {
    // Trained on this thread alone: threads started inside a dlopen'ed library
    // that has thread-local state crash the leak checker's exit scan now and
    // then, and the bits do not depend on the thread count anyway.
    tessel::set_num_threads(1);
    tessel::PQCodebook pq(dim, m, ksub);
    pq.train(std::span<const float>(data, n * dim), n, 4, 7);
    // One buffer serves all three tables of every query, so each is copied out before the next
    // call writes over it. With nq = 2, `tables` gains 6 * table_size() floats: three tables for
    // query 0, then three for query 1.
    std::vector<float> table(pq.table_size());
    for (std::uint64_t q = 0; q < nq; ++q) {
        const std::span<const float> x(queries + q * dim, dim);
        pq.compute_adc_table(x, table);
        tables->insert(tables->end(), table.begin(), table.end());
        pq.compute_inner_table(x, table);
        tables->insert(tables->end(), table.begin(), table.end());
        pq.compute_list_term(x, table);
        tables->insert(tables->end(), table.begin(), table.end());
    }
    *codes = pq.encode_batch(std::span<const float>(data, n * dim), n);
}

void graph_answers(const float* data, std::uint64_t n, std::uint64_t dim, std::uint8_t metric, const float* queries,
                   std::uint64_t nq, std::uint64_t k, std::vector<float>* answers, std::vector<std::uint8_t>* codes) {
    tessel::set_num_threads(1);
    tessel::HNSWIndex index(dim, 6, 24, 8, false, *tessel::metric_from_code(metric), 11u);
    index.add_batch(std::span<const float>(data, n * dim), n, nullptr);
    for (std::uint64_t q = 0; q < nq; ++q) {
        // Two floats per hit, with no separator between queries: a query with fewer than k hits
        // simply adds fewer pairs.
        for (const tessel::Neighbor& hit : index.query(std::span<const float>(queries + q * dim, dim), k)) {
            answers->insert(answers->end(), {static_cast<float>(hit.id), hit.distance});
        }
    }
    // The codes, as the saved and reloaded index rebuilds them.
    tessel::detail::ScalarCodes rebuilt(dim);
    std::vector<float> rows;
    std::vector<std::int64_t> ids(n);
    // Ids 0 to n - 1 ask for the rows back in input order, so code i of the rebuilt set belongs to
    // row i of `data`.
    for (std::uint64_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(i);
    index.get_vectors(ids, rows);
    rebuilt.rebuild(rows.data(), n);
    // Copies all rows as one range, which relies on the codes lying row after row at one byte per
    // dimension.
    codes->assign(rebuilt.code(0), rebuilt.code(0) + n * dim);
}

void assign(const float* data, std::uint64_t n, const float* centroids, std::uint64_t k, std::uint64_t dim,
            bool by_inner_product, std::uint32_t* out) {
    tessel::detail::assign_nearest_safe(data, n, centroids, k, dim, out, nullptr, false, by_inner_product);
}

// Takes `q` and `table` by reference because its callers fill them in the call that yields `ok`,
// within the same argument list. Arguments have no fixed evaluation order, so copies could be made
// before the fill; references are read only in this body, after it.
std::vector<float> quantized(bool ok, const tessel::detail::QuantizedTable& q, const std::vector<float>& table) {
    if (!ok) return {};
    std::vector<float> out(q.lut.begin(), q.lut.end());
    out.insert(out.end(), {q.delta, q.base, static_cast<float>(q.top)});
    out.insert(out.end(), q.fine.begin(), q.fine.end());
    out.push_back(q.fine_delta);
    // Empty for quantize, whose result therefore ends at fine_delta; assemble_quantize adds its m
    // * ksub assembled floats.
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

std::vector<float> quantize(const float* table, std::uint64_t m, std::uint64_t ksub) {
    tessel::detail::QuantizedTable q;
    return quantized(tessel::detail::quantize_table(table, m, ksub, q), q, {});
}

std::vector<float> assemble_quantize(const float* terms, const float* inner, float dc, std::uint64_t m,
                                     std::uint64_t ksub) {
    tessel::detail::QuantizedTable q;
    std::vector<float> table(m * ksub);
    return quantized(tessel::detail::assemble_and_quantize(terms, inner, dc, m, ksub, table.data(), q), q, table);
}

// Filled by position, so the order must match the members of KernelProbe. Neighbours such as the
// L2 and inner-product kernels share a signature, and swapping them would still compile.
const KernelProbe kProbe{
    tessel::l2_distance_avx2,
    tessel::inner_product_avx2,
    tessel::cosine_distance_avx2,
    tessel::squared_norm_avx2,
    tessel::l2_distance_avx2_x4,
    tessel::inner_product_avx2_x4,
    tessel::detail::table_scores,
    tessel::detail::direct_scores,
    screen_l2,
    screen_ip,
    pq_outputs,
    tessel::sq8_l2_distance,
    tessel::sq8_inner_product,
    tessel::sq8_l2_distance_x4,
    tessel::sq8_inner_product_x4,
    tessel::sq8_dot_i16,
    tessel::sq8_dot_i16_x4,
    graph_answers,
    assign,
    tessel::detail::block_sums,
    tessel::detail::block_survivors,
    tessel::detail::fine_survivors,
    quantize,
    assemble_quantize,
};

}  // namespace

// C linkage keeps the symbol name unmangled for a lookup by name, and default visibility exports
// it even when the build hides other symbols. The pointer refers to static data, valid while the
// shared object stays loaded.
extern "C" __attribute__((visibility("default"))) const KernelProbe* tessel_kernel_probe() { return &kProbe; }
