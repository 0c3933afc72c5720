#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "engine/core/aligned_vector.h"
#include "engine/core/progress.h"

namespace tessel {

// Product quantizer: a vector of dim floats is cut into m sub-vectors of dsub
// = dim / m floats, and each is replaced by the index (one byte) of the
// nearest of ksub centroids of its subspace.
//
// Tables handed out are flat float arrays of m rows of ksub entries; entry
// i * ksub + j belongs to centroid j of subspace i. An ADC distance is the sum
// of table[i * ksub + code[i]] over i = 0 ... m-1 in order, in float.
//
// The table operations, encode, decode and both distances check no sizes and
// no code values; callers pass dim floats, m x ksub outputs and codes with bytes
// below ksub. Const operations may run concurrently; train must not overlap
// with readers, except with those of the shape (dim ... table_size), which
// never changes.
class PQCodebook {
public:
    // Throws std::invalid_argument for dim or num_subspaces 0, dim not
    // divisible by num_subspaces, or centroids_per_subspace outside [1, 256],
    // and std::length_error when the centroid array (dim x ksub floats) or the
    // SDC table (m x ksub x ksub) exceeds the addressable size.
    PQCodebook(std::uint64_t dim, std::uint64_t num_subspaces, std::uint64_t centroids_per_subspace = 256);

    // One kmeans per subspace (seed + i, wrapping), then build_tables(). The
    // new codebook is computed aside and replaces this one only at the end, so
    // a call that throws (a refusal, a failed allocation, Cancelled from
    // `hook`, which hears of m x max_iters k-means iterations) leaves it as it
    // was. With max_points_per_centroid, on a sample (see trained()).
    void train(std::span<const float> data, std::uint64_t n, std::uint64_t max_iters,
               std::optional<std::uint32_t> seed, ProgressHook* hook = nullptr,
               std::optional<std::uint64_t> max_points_per_centroid = std::nullopt);
    // The codebook train() would make, this one left unchanged: for a caller
    // that commits it together with changes of its own. Advances `progress`
    // by one per k-means iteration of each subspace.
    //
    // With max_points_per_centroid (throws std::invalid_argument for 0) and
    // more than max_points_per_centroid x ksub rows, every subspace trains on
    // one sample of that many rows: sample_rows' draws are the first taken
    // from subspace 0's generator (make_generator(seed)), whose k-means then
    // continues from it. Otherwise, or without it, on every row, exactly as
    // without the limit.
    PQCodebook trained(std::span<const float> data, std::uint64_t n, std::uint64_t max_iters,
                       std::optional<std::uint32_t> seed, detail::Progress& progress,
                       std::optional<std::uint64_t> max_points_per_centroid = std::nullopt) const;
    // trained() on n rows already chosen: subspace 0's k-means draws from a
    // copy of `first` as it stands, subspace i > 0 from make_generator(seed +
    // i). For a caller that drew the rows from `first` itself.
    PQCodebook trained_from(std::span<const float> rows, std::uint64_t n, std::uint64_t max_iters,
                            const std::mt19937& first, std::optional<std::uint32_t> seed,
                            detail::Progress& progress) const;

    std::vector<std::uint8_t> encode(std::span<const float> x) const;
    // encode() of n rows of dim floats, m bytes a row, spread over parallel_for.
    std::vector<std::uint8_t> encode_batch(std::span<const float> data, std::uint64_t n) const;
    // The reconstruction of a code: its centroids, one per subspace, end to end.
    std::vector<float> decode(std::span<const std::uint8_t> code) const;
    // decode() into caller memory: out gets dim floats.
    void decode_into(const std::uint8_t* code, float* out) const noexcept;
    // decode() of n codes of m bytes, dim floats a row.
    std::vector<float> decode_batch(std::span<const std::uint8_t> codes, std::uint64_t n) const;
    // encode() into caller memory: out gets m bytes, scratch holds m * ksub floats.
    void encode_into(std::span<const float> x, std::uint8_t* out, float* scratch) const;
    // ||x_i - c(i, j)||^2
    void compute_adc_table(std::span<const float> x, std::span<float> out) const;
    // -2 <x_i, c(i, j)>
    void compute_inner_table(std::span<const float> x, std::span<float> out) const;
    // compute_inner_table for up to four vectors at once (count <= 4), each
    // table identical to a single call: every centroid value loaded serves
    // all of them.
    void compute_inner_tables(const float* const* xs, int count, float* const* outs) const;
    // ||c(i, j)||^2 + 2 <y_i, c(i, j)> for a coarse centroid y
    void compute_list_term(std::span<const float> y, std::span<float> out) const;
    // The ADC distance between the query of an m x ksub table and a code.
    float distance_adc(std::span<const float> table, std::span<const std::uint8_t> code) const noexcept;
    // Sum of SDC table entries. Throws std::logic_error before the codebook
    // has been trained or loaded, since there is no table to read yet.
    float distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;
    // True when every byte of code is below ksub.
    bool valid_code(std::span<const std::uint8_t> code) const noexcept;

    void build_tables();

    void save(std::ostream& out) const;
    // A stored shape the constructor refuses throws the constructor's error,
    // before anything is allocated for it; load_index reports it as a corrupt file.
    static PQCodebook load(std::istream& in);

    std::uint64_t dim() const noexcept { return dim_; }
    std::uint64_t num_subspaces() const noexcept { return num_subspaces_; }
    std::uint64_t centroids_per_subspace() const noexcept { return centroids_per_subspace_; }
    std::uint64_t subspace_dim() const noexcept { return subspace_dim_; }
    // m * ksub: the length of every table.
    std::uint64_t table_size() const noexcept { return num_subspaces_ * centroids_per_subspace_; }
    const std::vector<float>& centroids() const noexcept { return centroids_; }
    const std::vector<float>& sdc_table() const noexcept { return sdc_table_; }

private:
    std::uint64_t dim_;
    std::uint64_t num_subspaces_;
    std::uint64_t subspace_dim_;
    std::uint64_t centroids_per_subspace_;
    std::vector<float> centroids_;         // m x ksub x dsub, the stored form
    detail::CacheAlignedVector<float> centroids_by_dim_;  // m x dsub x ksub, so table loops run over ksub
    std::vector<float> sdc_table_;         // m x ksub x ksub, empty until trained or loaded
};

}  // namespace tessel
