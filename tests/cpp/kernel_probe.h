#pragma once

#include <cstdint>
#include <vector>

// The kernels of one engine build, reached through plain pointers: each kernel
// set is built into a shared object of its own (tessel symbols kept inside),
// so that one test can load both and compare them on the same input. Only
// standard types cross the boundary.
struct KernelProbe {
    float (*l2)(const float* a, const float* b, std::uint64_t n);
    float (*inner)(const float* a, const float* b, std::uint64_t n);
    float (*cosine)(const float* a, const float* b, std::uint64_t n);
    float (*squared_norm)(const float* x, std::uint64_t n);
    void (*l2_x4)(const float* q, const float* const rows[4], std::uint64_t n, float out[4]);
    void (*inner_x4)(const float* q, const float* const rows[4], std::uint64_t n, float out[4]);
    // ADC scores of `count` codes of m bytes against m x ksub table entries.
    void (*table_scores)(const float* table, const std::uint8_t* codes, std::uint64_t count, std::uint64_t m,
                         std::uint64_t ksub, float* out);
    void (*direct_scores)(const float* terms, const float* inner, float dc, const std::uint8_t* codes,
                          std::uint64_t count, std::uint64_t m, std::uint64_t ksub, float* out);
    // Every (row, lower, upper) a certified cut of k screens, in visit order,
    // each visited row offered to the cut: the L2 screen, then the ip one.
    std::vector<float> (*screen)(std::uint64_t dim, std::uint64_t k, const float* dot, const float* norm,
                                 const float* root, float q_norm, float q_root, std::uint64_t count);
    std::vector<float> (*screen_inner)(std::uint64_t dim, std::uint64_t k, const float* dot, const float* root,
                                       float q_root, std::uint64_t count);
    // A codebook trained (seeded) on n rows, then for each of nq queries its
    // ADC, inner-product and list-term tables, then the codes of the rows.
    void (*pq_outputs)(const float* data, std::uint64_t n, std::uint64_t dim, std::uint64_t m, std::uint64_t ksub,
                       const float* queries, std::uint64_t nq, std::vector<float>* tables,
                       std::vector<std::uint8_t>* codes);
    // The graph walk's code kernels (engine/core/distance.h).
    float (*sq8_l2)(const float* u, const float* step, const std::uint8_t* code, std::uint64_t n);
    float (*sq8_inner)(const float* w, const std::uint8_t* code, std::uint64_t n);
    void (*sq8_l2_x4)(const float* u, const float* step, const std::uint8_t* const codes[4], std::uint64_t n,
                      float out[4]);
    void (*sq8_inner_x4)(const float* w, const std::uint8_t* const codes[4], std::uint64_t n, float out[4]);
    std::int32_t (*sq8_dot)(const std::int16_t* w, const std::uint8_t* code, std::uint64_t n);
    void (*sq8_dot_x4)(const std::int16_t* w, const std::uint8_t* const codes[4], std::uint64_t n,
                       std::int32_t out[4]);
    // A seeded graph of n rows (metric code as in files), built on one
    // thread, then for each of nq queries the slots and distances of its k
    // answers; with the codes of the rows after the build.
    void (*graph_answers)(const float* data, std::uint64_t n, std::uint64_t dim, std::uint8_t metric,
                          const float* queries, std::uint64_t nq, std::uint64_t k, std::vector<float>* answers,
                          std::vector<std::uint8_t>* codes);
    // k-means' winner search: assign_nearest_safe of n rows among k centroids.
    void (*assign)(const float* data, std::uint64_t n, const float* centroids, std::uint64_t k, std::uint64_t dim,
                   bool by_inner_product, std::uint32_t* out);
    // The 4-bit scan: a block's shuffle sums, its survivors below `limit`
    // (and their sums), those whose fine sums keep them below a fine limit,
    // and a table quantized (lut bytes, then delta, base and top as floats,
    // then the fine bytes and step; empty when refused), directly or as
    // terms + inner + dc.
    void (*block_sums)(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut, std::uint16_t* out);
    std::uint32_t (*block_survivors)(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* lut,
                                     std::int32_t limit, std::uint16_t* sums);
    std::uint32_t (*fine_survivors)(const std::uint8_t* block, std::uint64_t pairs, const std::uint8_t* fine,
                                    const std::uint16_t* sums, std::uint32_t mask, std::int32_t limit);
    std::vector<float> (*quantize)(const float* table, std::uint64_t m, std::uint64_t ksub);
    std::vector<float> (*assemble_quantize)(const float* terms, const float* inner, float dc, std::uint64_t m,
                                            std::uint64_t ksub);
};

extern "C" const KernelProbe* tessel_kernel_probe();
