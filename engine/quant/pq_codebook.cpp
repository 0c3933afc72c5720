/*
 * Compresses vectors by product quantization: each vector is cut into equal slices, k-means finds
 * up to 256 centroids per slice, and a code holds one centroid index per slice in a byte. Training
 * and loading both fill the centroid array and then call build_tables, which derives two further
 * arrays from it: a transposed copy that the table-filling loops scan, and the
 * centroid-to-centroid distances. For a search, one of the compute functions turns a vector into a
 * table with a row per slice, and distance_adc sums one entry per row for each code. The derived
 * arrays must be rebuilt whenever the centroids change.
 */
#include "engine/quant/pq_codebook.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "engine/core/aligned_vector.h"
#include "engine/core/byte_format.h"
#include "engine/core/parallel.h"
#include "engine/quant/kmeans.h"
#include "engine/quant/pq_tables.h"

namespace tessel {
namespace {

using detail::AdcOp;
using detail::fill_row;
using detail::fill_table;
using detail::first_equal;
using detail::InnerOp;
using detail::ListTermOp;

// Rows per work item of the batch calls: enough that taking an item costs
// nothing next to the rows.
constexpr std::uint64_t kBatchChunk = 256;

// Shared by the constructor and load, so that load can refuse a bad shape
// before it allocates anything for it.
void check_shape(std::uint64_t dim, std::uint64_t num_subspaces, std::uint64_t centroids_per_subspace) {
    // Zero is refused first because the next line takes a remainder by num_subspaces.
    if (dim == 0 || num_subspaces == 0) throw std::invalid_argument("dim and num_subspaces must be >= 1");
    if (dim % num_subspaces != 0) throw std::invalid_argument("dim must be divisible by num_subspaces");
    // The subtraction is unsigned, so 0 wraps to the largest value and fails the same test as 257.
    // From here on centroids_per_subspace can be divided by.
    if (centroids_per_subspace - 1 > 255) throw std::invalid_argument("centroids_per_subspace must be in [1, 256]");
    // dim * ksub must not wrap, or the arrays would be sized below what the
    // loops over m, dsub and ksub touch.
    const std::uint64_t max_floats = std::vector<float>().max_size();
    if (dim > max_floats / centroids_per_subspace) {
        throw std::length_error("PQCodebook: centroid array exceeds the addressable size");
    }
    // m * ksub cannot wrap once dim * ksub does not (m <= dim); the SDC table
    // takes ksub times that.
    if (num_subspaces * centroids_per_subspace > max_floats / centroids_per_subspace) {
        throw std::length_error("PQCodebook: SDC table exceeds the addressable size");
    }
}

}  // namespace

// subspace_dim_ starts at 0 and is set in the body because dividing in the initializer list would
// come before the check for zero subspaces. The centroids are zeros and sdc_table_ stays empty
// until build_tables runs, which is how distance_sdc recognizes an untrained codebook.
PQCodebook::PQCodebook(std::uint64_t dim, std::uint64_t num_subspaces, std::uint64_t centroids_per_subspace)
    : dim_(dim), num_subspaces_(num_subspaces), subspace_dim_(0), centroids_per_subspace_(centroids_per_subspace) {
    check_shape(dim, num_subspaces, centroids_per_subspace);
    subspace_dim_ = dim / num_subspaces;
    centroids_.assign(dim * centroids_per_subspace, 0.0f);
    centroids_by_dim_.assign(dim * centroids_per_subspace, 0.0f);
}

// Training works on a separate codebook, so an exception from bad arguments, from the clustering
// or from an allocation leaves this one with its former centroids and tables.
void PQCodebook::train(std::span<const float> data, std::uint64_t n, std::uint64_t max_iters,
                       std::optional<std::uint32_t> seed, ProgressHook* hook,
                       std::optional<std::uint64_t> max_points_per_centroid) {
    // One step for each iteration of each subspace: 8 subspaces and 25 iterations make 200.
    // Sampling only polls, so it adds no steps.
    detail::Progress progress(hook, num_subspaces_ * max_iters);
    PQCodebook next = trained(data, n, max_iters, seed, progress, max_points_per_centroid);
    progress.finish();
    // Only the trained arrays change: the shape stays as constructed, so that
    // readers of it need not wait for a train that runs.
    centroids_.swap(next.centroids_);
    centroids_by_dim_.swap(next.centroids_by_dim_);
    sdc_table_.swap(next.sdc_table_);
}

PQCodebook PQCodebook::trained(std::span<const float> data, std::uint64_t n, std::uint64_t max_iters,
                               std::optional<std::uint32_t> seed, detail::Progress& progress,
                               std::optional<std::uint64_t> max_points_per_centroid) const {
    if (n < centroids_per_subspace_) {
        throw std::invalid_argument("training set must have at least centroids_per_subspace_ vectors");
    }
    // training_rows requires a limit of at least 1. That also keeps the sample no smaller than the
    // number of centroids, since n has just been checked against it.
    if (max_points_per_centroid && *max_points_per_centroid == 0) {
        throw std::invalid_argument("max_points_per_centroid must be at least 1");
    }
    std::mt19937 first = detail::make_generator(seed);
    const std::uint64_t count = detail::training_rows(n, centroids_per_subspace_, max_points_per_centroid);
    // When every row is used, nothing is drawn or copied: the caller's rows are clustered in place
    // and the generator arrives at subspace 0 unadvanced.
    if (count == n) return trained_from(data, n, max_iters, first, seed, progress);
    // Drawing the sample advances `first`, and subspace 0 then continues the same sequence. Moving
    // another draw in between would change the result for a given seed.
    const std::vector<float> sample =
        detail::gather_rows(data.data(), dim_, dim_, detail::sample_rows(first, n, count), &progress);
    return trained_from(sample, count, max_iters, first, seed, progress);
}

// Trains on exactly the rows given, with `first` in whatever state the caller left it. Each
// subspace is an independent clustering with its own generator, so the result does not depend on
// the order in which the work items run.
PQCodebook PQCodebook::trained_from(std::span<const float> rows, std::uint64_t n, std::uint64_t max_iters,
                                    const std::mt19937& first, std::optional<std::uint32_t> seed,
                                    detail::Progress& progress) const {
    if (n < centroids_per_subspace_) {
        throw std::invalid_argument("training set must have at least centroids_per_subspace_ vectors");
    }
    PQCodebook next(dim_, num_subspaces_, centroids_per_subspace_);
    const std::uint64_t slice = centroids_per_subspace_ * subspace_dim_;
    detail::parallel_for(num_subspaces_, [&](std::uint64_t i) {
        std::optional<std::uint32_t> sub_seed;
        // The addition is modulo 2^32, so seed 4294967295 gives subspace 1 the seed 0. Without a
        // seed, sub_seed stays empty and each later subspace draws its own random value.
        if (seed) sub_seed = static_cast<std::uint32_t>(*seed + static_cast<std::uint32_t>(i));
        // Subspace 0 takes a copy of `first`; work items that run at the same time therefore share
        // no generator state.
        std::mt19937 gen = i == 0 ? first : detail::make_generator(sub_seed);
        // The column slice is clustered in place: stride dim, width dsub. Only
        // the centroids are kept, so the final assignment pass is skipped.
        const detail::KMeansResult r = detail::kmeans(rows.data() + i * subspace_dim_, n, dim_, subspace_dim_,
                                                      centroids_per_subspace_, max_iters, gen, &progress, false,
                                                      false);
        // Each item writes its own slice, so no lock is needed. With dim 8, 2 subspaces and 256
        // centroids a slice is 1024 floats, and subspace 1 fills entries 1024 to 2047.
        std::copy(r.centroids.begin(), r.centroids.end(),
                  next.centroids_.begin() + static_cast<std::ptrdiff_t>(i * slice));
    }, &progress);
    next.build_tables();
    return next;
}

// Transposes the centroids so that one component of all ksub centroids of a subspace lies
// contiguously, ready for vector loads. With 2 subspaces, dsub 2 and ksub 3, component 1 of
// centroid 0 in subspace 1 moves from index (3 + 0) * 2 + 1 = 7 to (2 + 1) * 3 + 0 = 9.
void PQCodebook::build_tables() {
    const std::uint64_t m = num_subspaces_, dsub = subspace_dim_, ksub = centroids_per_subspace_;
    // Built aside and swapped in, so a failed allocation leaves the old tables.
    detail::CacheAlignedVector<float> by_dim(centroids_.size());
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t d = 0; d < dsub; ++d)
            for (std::uint64_t j = 0; j < ksub; ++j)
                by_dim[(i * dsub + d) * ksub + j] = centroids_[(i * ksub + j) * dsub + d];

    // Holds a ksub x ksub square per subspace; 8 subspaces of 256 centroids take 524288 floats.
    // The zeros matter, because the loops below add to the entries.
    std::vector<float> sdc(m * ksub * ksub, 0.0f);
    for (std::uint64_t i = 0; i < m; ++i) {
        for (std::uint64_t d = 0; d < dsub; ++d) {
            // The component loop is outside the pair loops, so each pass adds one component's
            // squared difference to the whole square, and the inner loop runs over contiguous
            // memory. After the last pass an entry is the squared L2 distance between two
            // centroids.
            const float* c = by_dim.data() + (i * dsub + d) * ksub;
            for (std::uint64_t a = 0; a < ksub; ++a) {
                float* row = sdc.data() + (i * ksub + a) * ksub;
                const float ca = c[a];
                for (std::uint64_t b = 0; b < ksub; ++b) {
                    const float diff = ca - c[b];
                    row[b] = std::fma(diff, diff, row[b]);
                }
            }
        }
    }
    centroids_by_dim_.swap(by_dim);
    sdc_table_.swap(sdc);
}

// Entry i * ksub + j of `out` belongs to centroid j of subspace i, the layout distance_adc reads.
// The caller supplies dim_ floats in x and room for every subspace and centroid in `out`.
void PQCodebook::compute_adc_table(std::span<const float> x, std::span<float> out) const {
    fill_table<AdcOp>(x.data(), centroids_by_dim_.data(), num_subspaces_, subspace_dim_, centroids_per_subspace_,
                      out.data());
}

void PQCodebook::compute_inner_table(std::span<const float> x, std::span<float> out) const {
    fill_table<InnerOp>(x.data(), centroids_by_dim_.data(), num_subspaces_, subspace_dim_, centroids_per_subspace_,
                        out.data());
}

// Fills the inner-product tables of four vectors in one pass over the centroids, so that each
// centroid load serves all four. Fewer than four go through compute_inner_table one at a time.
void PQCodebook::compute_inner_tables(const float* const* xs, int count, float* const* outs) const {
    if (count < 4) {
        for (int q = 0; q < count; ++q) {
            compute_inner_table(std::span<const float>(xs[q], dim_), std::span<float>(outs[q], table_size()));
        }
        return;
    }
    const std::uint64_t ksub = centroids_per_subspace_, dsub = subspace_dim_;
    // The scaled components once per vector rather than once per block of
    // entries: the multiplications would otherwise share the ports of the
    // fused multiply-adds. The loops read them through a plain pointer, as each
    // use of a thread_local in a shared library may cost a call.
    thread_local std::vector<float> prepped;
    // The buffer is kept per thread and reused by later calls. The pointer is taken after the
    // resize, which may move the storage.
    prepped.resize(4 * dim_);
    float* const pre = prepped.data();
    for (std::uint64_t q = 0; q < 4; ++q) {
        for (std::uint64_t d = 0; d < dim_; ++d) pre[q * dim_ + d] = InnerOp::prep(xs[q][d]);
    }
    for (std::uint64_t i = 0; i < num_subspaces_; ++i) {
        const float* ci = centroids_by_dim_.data() + i * dsub * ksub;
        // j0 carries over from loop to loop, each going on where the wider one stopped. With ksub
        // 56 and AVX-512, one block covers entries 0 to 31, the sixteen-entry loop 32 to 47 and
        // the scalar loop 48 to 55; with 256 the first loop takes them all.
        std::uint64_t j0 = 0;
#if defined(__AVX512F__)
        // Thirty-two entries per block in sixteen-lane registers, each
        // computed exactly as in the eight-lane blocks below.
        for (; j0 + 32 <= ksub; j0 += 32) {
            __m512 acc[4][2];
            for (auto& a : acc) a[0] = a[1] = _mm512_setzero_ps();
            for (std::uint64_t d = 0; d < dsub; ++d) {
                const __m512 c0 = _mm512_loadu_ps(ci + d * ksub + j0), c1 = _mm512_loadu_ps(ci + d * ksub + j0 + 16);
                for (int q = 0; q < 4; ++q) {
                    const __m512 p = _mm512_set1_ps(pre[std::uint64_t(q) * dim_ + i * dsub + d]);
                    acc[q][0] = InnerOp::apply(p, c0, acc[q][0]);
                    acc[q][1] = InnerOp::apply(p, c1, acc[q][1]);
                }
            }
            for (int q = 0; q < 4; ++q) {
                _mm512_storeu_ps(outs[q] + i * ksub + j0, acc[q][0]);
                _mm512_storeu_ps(outs[q] + i * ksub + j0 + 16, acc[q][1]);
            }
        }
#endif
        for (; j0 + 16 <= ksub; j0 += 16) {
            // Eight accumulators, two centroid registers and one broadcast value come to eleven,
            // within the sixteen registers AVX offers, so the sums can stay in registers across
            // the component loop.
            __m256 acc[4][2];
            for (auto& a : acc) a[0] = a[1] = _mm256_setzero_ps();
            for (std::uint64_t d = 0; d < dsub; ++d) {
                const __m256 c0 = _mm256_loadu_ps(ci + d * ksub + j0), c1 = _mm256_loadu_ps(ci + d * ksub + j0 + 8);
                for (int q = 0; q < 4; ++q) {
                    const __m256 p = _mm256_broadcast_ss(pre + std::uint64_t(q) * dim_ + i * dsub + d);
                    acc[q][0] = InnerOp::apply(p, c0, acc[q][0]);
                    acc[q][1] = InnerOp::apply(p, c1, acc[q][1]);
                }
            }
            for (int q = 0; q < 4; ++q) {
                _mm256_storeu_ps(outs[q] + i * ksub + j0, acc[q][0]);
                _mm256_storeu_ps(outs[q] + i * ksub + j0 + 8, acc[q][1]);
            }
        }
        // Handles the last entries when ksub is not a multiple of 16, and the whole row when it is
        // below 16. It applies prep to the original components, which gives the same values as
        // those stored in `pre`.
        for (std::uint64_t j = j0; j < ksub; ++j) {
            for (int q = 0; q < 4; ++q) {
                float acc = 0.0f;
                for (std::uint64_t d = 0; d < dsub; ++d) acc = InnerOp::apply(InnerOp::prep(xs[q][i * dsub + d]), ci[d * ksub + j], acc);
                outs[q][i * ksub + j] = acc;
            }
        }
    }
}

void PQCodebook::compute_list_term(std::span<const float> y, std::span<float> out) const {
    fill_table<ListTermOp>(y.data(), centroids_by_dim_.data(), num_subspaces_, subspace_dim_, centroids_per_subspace_,
                           out.data());
}

// `scratch` needs room for a full table, since each subspace writes its own row, and `out` one
// byte per subspace. Ties go to the lowest centroid index, so equal input gives equal codes.
void PQCodebook::encode_into(std::span<const float> x, std::uint8_t* out, float* scratch) const {
    // Row by row, the ADC table with the first index of each row's minimum.
    const std::uint64_t ksub = centroids_per_subspace_, dsub = subspace_dim_;
    for (std::uint64_t i = 0; i < num_subspaces_; ++i) {
        float* row = scratch + i * ksub;
        const float lowest =
            fill_row<AdcOp, true>(x.data() + i * dsub, centroids_by_dim_.data() + i * dsub * ksub, dsub, ksub, row);
        // The index fits a byte because check_shape limits ksub to 256.
        out[i] = static_cast<std::uint8_t>(first_equal(row, ksub, lowest));
    }
}

std::vector<std::uint8_t> PQCodebook::encode(std::span<const float> x) const {
    std::vector<std::uint8_t> code(num_subspaces_);
    std::vector<float> scratch(table_size());
    encode_into(x, code.data(), scratch.data());
    return code;
}

std::vector<std::uint8_t> PQCodebook::encode_batch(std::span<const float> data, std::uint64_t n) const {
    // Dividing avoids forming n * num_subspaces_, which could wrap and leave the array too small
    // for the loop.
    if (n > std::vector<std::uint8_t>().max_size() / num_subspaces_) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    std::vector<std::uint8_t> codes(n * num_subspaces_);
    // Rounds up to whole chunks: 600 rows give 3, the last covering rows 512 to 599, and 0 rows
    // give none.
    detail::parallel_for((n + kBatchChunk - 1) / kBatchChunk, [&](std::uint64_t chunk) {
        // Allocated per chunk, so concurrent items never write to the same scratch table and its
        // cost is spread over up to 256 rows.
        std::vector<float> scratch(table_size());
        const std::uint64_t end = std::min(n, (chunk + 1) * kBatchChunk);
        for (std::uint64_t i = chunk * kBatchChunk; i < end; ++i) {
            encode_into(data.subspan(i * dim_, dim_), codes.data() + i * num_subspaces_, scratch.data());
        }
    });
    return codes;
}

// Rebuilds an approximation by copying the chosen centroid of each subspace. It reads centroids_
// rather than the transposed copy because there a centroid's components are adjacent. Code bytes
// are not checked here: each must be below ksub, which valid_code tests.
void PQCodebook::decode_into(const std::uint8_t* code, float* out) const noexcept {
    const std::uint64_t ksub = centroids_per_subspace_, dsub = subspace_dim_;
    for (std::uint64_t i = 0; i < num_subspaces_; ++i) {
        const float* c = centroids_.data() + (i * ksub + code[i]) * dsub;
        std::copy(c, c + dsub, out + i * dsub);
    }
}

std::vector<float> PQCodebook::decode(std::span<const std::uint8_t> code) const {
    std::vector<float> out(dim_);
    decode_into(code.data(), out.data());
    return out;
}

std::vector<float> PQCodebook::decode_batch(std::span<const std::uint8_t> codes, std::uint64_t n) const {
    if (n > std::vector<float>().max_size() / dim_) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    std::vector<float> out(n * dim_);
    detail::parallel_for((n + kBatchChunk - 1) / kBatchChunk, [&](std::uint64_t chunk) {
        const std::uint64_t end = std::min(n, (chunk + 1) * kBatchChunk);
        for (std::uint64_t i = chunk * kBatchChunk; i < end; ++i) {
            decode_into(codes.data() + i * num_subspaces_, out.data() + i * dim_);
        }
    });
    return out;
}

// Adds one table entry per subspace: with ksub 4, the code {3, 1} reads entries 3 and 4 + 1 = 5.
// The bytes must be below ksub, or the lookup lands in another subspace's row or past the table.
float PQCodebook::distance_adc(std::span<const float> table, std::span<const std::uint8_t> code) const noexcept {
    const std::uint64_t ksub = centroids_per_subspace_;
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < num_subspaces_; ++i) sum += table[i * ksub + code[i]];
    return sum;
}

// Compares two codes without decoding either, by summing precomputed centroid distances. With ksub
// 4, bytes 2 and 3 in subspace 1 read entry (4 + 2) * 4 + 3 = 27.
float PQCodebook::distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    if (sdc_table_.empty()) throw std::logic_error("distance_sdc: the codebook has not been trained or loaded");
    const std::uint64_t ksub = centroids_per_subspace_;
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < num_subspaces_; ++i) sum += sdc_table_[(i * ksub + a[i]) * ksub + b[i]];
    return sum;
}

// Checks values but not the length, so an empty code passes. With 256 centroids every byte is
// valid.
bool PQCodebook::valid_code(std::span<const std::uint8_t> code) const noexcept {
    return std::all_of(code.begin(), code.end(), [&](std::uint8_t c) { return c < centroids_per_subspace_; });
}

// Writes only the shape and centroids, in the order load reads them; the derived tables are left
// out because load rebuilds them.
void PQCodebook::save(std::ostream& out) const {
    detail::write_pod(out, dim_);
    detail::write_pod(out, num_subspaces_);
    detail::write_pod(out, centroids_per_subspace_);
    detail::write_vec(out, centroids_);
}

PQCodebook PQCodebook::load(std::istream& in) {
    const auto dim = detail::read_value<std::uint64_t>(in);
    const auto num_subspaces = detail::read_value<std::uint64_t>(in);
    const auto ksub = detail::read_value<std::uint64_t>(in);
    // Must precede the product below, which cannot wrap once the shape has passed.
    check_shape(dim, num_subspaces, ksub);
    // The centroids are read before the codebook is built, so the memory it
    // takes is backed by bytes that really are in the stream.
    const std::uint64_t expected = dim * ksub;
    std::vector<float> centroids = detail::read_vec<float>(in, expected);
    // build_tables indexes by the shape alone, so a shorter array would be read past its end.
    if (centroids.size() < expected) throw std::runtime_error("corrupt file: unexpected number of centroids");
    PQCodebook codebook(dim, num_subspaces, ksub);
    codebook.centroids_.swap(centroids);
    // Has to follow the swap, as it derives both tables from centroids_, which the constructor
    // filled with zeros.
    codebook.build_tables();
    return codebook;
}

}  // namespace tessel
