#include <algorithm>
#include <stdexcept>

#include "engine/core/distance.h"
#include "engine/core/parallel.h"
#include "engine/core/sizes.h"
#include "engine/ivf/grouping.h"
#include "engine/ivf/ivf_index.h"
#include "engine/quant/kmeans.h"

namespace tessel {
namespace {

// Grows a list array geometrically so that the appends after the slots are
// registered cannot fail.
template <class T>
void reserve_more(std::vector<T>& v, std::uint64_t extra) {
    detail::reserve_geometric(v, v.size() + extra);
}

// Room for `count` more entries of `m` code bytes (PQ, packed or not) or
// `dim` floats (raw).
void reserve_entries(InvertedList& list, std::uint64_t count, bool pq, bool packed, std::uint64_t m,
                     std::uint64_t dim) {
    reserve_more(list.slots, count);
    // A list served from a mapped file is copied here, before any slot is
    // registered, so that a failed copy changes nothing.
    if (packed) {
        list.packed.reserve(m, list.packed.size() + count);
    } else if (pq) {
        reserve_more(list.codes.own(list.codes.size() + count * m), count * m);
    } else {
        reserve_more(list.vectors.own(list.vectors.size() + count * dim), count * dim);
        reserve_more(list.norms, count);
    }
}

// Appends one entry into room reserved beforehand: its m code bytes when
// `code` is given, otherwise its raw vector and that vector's squared norm.
void append_entry(InvertedList& list, std::uint32_t slot, const float* x, std::uint64_t dim,
                  const std::uint8_t* code, std::uint64_t m, bool packed) {
    list.slots.push_back(slot);
    if (packed) {
        list.packed.append(code);
    } else if (code != nullptr) {
        std::vector<std::uint8_t>& codes = list.codes.own();
        codes.insert(codes.end(), code, code + m);
    } else {
        std::vector<float>& vectors = list.vectors.own();
        vectors.insert(vectors.end(), x, x + dim);
        list.norms.push_back(squared_norm_avx2(x, dim));
    }
}

// Rows per work item of the encoding: few enough to poll often, enough that
// taking an item costs nothing next to encoding them.
constexpr std::uint64_t kEncodeChunk = 64;

// The PQ codes, m bytes a row, of the residuals of n rows to the centroids
// they are assigned to. Advances `progress` by one per row.
std::vector<std::uint8_t> encode_residuals(const PQCodebook& pq, const float* data, std::uint64_t n,
                                           std::uint64_t dim, const float* centroids,
                                           const std::uint32_t* assignment, detail::Progress& progress) {
    const std::uint64_t m = pq.num_subspaces();
    std::vector<std::uint8_t> codes(n * m);
    detail::parallel_for((n + kEncodeChunk - 1) / kEncodeChunk, [&](std::uint64_t chunk) {
        // Bound once: each use of a thread_local in a shared library may cost a call.
        thread_local std::vector<float> tls_residual, tls_scratch;
        std::vector<float>& residual = tls_residual;
        std::vector<float>& scratch = tls_scratch;
        residual.resize(dim);
        scratch.resize(pq.table_size());
        const std::uint64_t end = std::min(n, (chunk + 1) * kEncodeChunk);
        for (std::uint64_t i = chunk * kEncodeChunk; i < end; ++i) {
            const float* x = data + i * dim;
            const float* centroid = centroids + std::uint64_t{assignment[i]} * dim;
            for (std::uint64_t d = 0; d < dim; ++d) residual[d] = x[d] - centroid[d];
            pq.encode_into(residual, codes.data() + i * m, scratch.data());
        }
        progress.advance(end - chunk * kEncodeChunk);
    }, &progress);
    return codes;
}

}  // namespace

void IVFIndex::add(std::span<const float> vector) {
    if (!trained_) throw std::logic_error("train() has not be run yet");
    id_map_.check(1, nullptr);
    std::vector<float> scratch;
    vector = prepared_rows(metric_, vector, 1, dim_, scratch);
    const auto c = static_cast<std::uint16_t>(
        detail::nearest_centroid(vector.data(), centroids_.data(), nlist_, dim_, coarse_metric() == Metric::IP));

    // Everything that can fail happens before the slot is registered, so a
    // failure leaves every list entry matched by exactly one slot.
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        const float* centroid = centroids_.data() + std::uint64_t{c} * dim_;
        for (std::uint64_t d = 0; d < dim_; ++d) residual[d] = vector[d] - centroid[d];
        code = pq_->encode(residual);
    }
    InvertedList& list = list_for_adding(c);
    reserve_entries(list, 1, pq_ != nullptr, packed_codes(), code.size(), dim_);
    reserve_more(places_, 1);

    const auto slot = static_cast<std::uint32_t>(id_map_.slots());
    id_map_.add(1, nullptr);
    places_.push_back(Place{static_cast<std::uint32_t>(list.slots.size()), c});
    append_entry(list, slot, vector.data(), dim_, pq_ ? code.data() : nullptr, code.size(), packed_codes());
}

void IVFIndex::add_batch(std::span<const float> data, std::uint64_t n, const std::int64_t* ids,
                         ProgressHook* hook) {
    if (!trained_) throw std::logic_error("train() has not be run yet");
    id_map_.check(n, ids);
    // With PQ a row counts half when assigned and half when encoded.
    detail::Progress progress(hook, n, pq_ ? 2 : 1);
    if (n == 0) {
        progress.finish();
        return;
    }

    // Rows whose matrix-product scores could be garbage (underflow, overflow)
    // go to the list a query equal to them probes first.
    std::vector<float> scratch;
    data = prepared_rows(metric_, data, n, dim_, scratch);
    std::vector<std::uint32_t> assignment(n);
    detail::assign_nearest_safe(data.data(), n, centroids_.data(), nlist_, dim_, assignment.data(), &progress, true,
                                coarse_metric() == Metric::IP);

    const std::uint64_t m = pq_ ? pq_->num_subspaces() : 0;
    const std::vector<std::uint8_t> codes =
        pq_ ? encode_residuals(*pq_, data.data(), n, dim_, centroids_.data(), assignment.data(), progress)
            : std::vector<std::uint8_t>{};

    // Rows of each list in increasing order, so that lists can be filled by
    // different workers, each in the order of the rows.
    const detail::Grouping by_list = detail::group_by_key(n, nlist_, [&](std::uint64_t i) { return assignment[i]; });
    std::vector<char> filed(nlist_, 0);

    // Room for every entry first, so that filing after registration cannot
    // fail. Making room changes nothing a caller sees, so a stop may still
    // come here, between lists: copying the lists of a mapped index can take
    // a while.
    std::vector<InvertedList*> target(nlist_, nullptr);
    for (std::uint64_t l = 0; l < nlist_; ++l) {
        const std::uint64_t count = by_list.start[l + 1] - by_list.start[l];
        if (count == 0) continue;
        progress.poll();
        InvertedList& list = list_for_adding(static_cast<std::uint16_t>(l));
        target[l] = &list;
        reserve_entries(list, count, pq_ != nullptr, packed_codes(), m, dim_);
    }
    reserve_more(places_, n);
    progress.finish();

    const auto base = static_cast<std::uint32_t>(id_map_.slots());
    id_map_.add(n, ids);
    places_.resize(places_.size() + n);
    // Appends into reserved room cannot fail. Only starting a worker can, and
    // then the lists that no item reached are filled here, so that every slot
    // registered above gets its entry.
    auto file = [&](std::uint64_t l) {
        InvertedList* list = target[l];
        if (list == nullptr || filed[l]) return;
        for (std::uint64_t r = by_list.start[l]; r < by_list.start[l + 1]; ++r) {
            const std::uint64_t i = by_list.order[r];
            places_[base + i] = Place{static_cast<std::uint32_t>(list->slots.size()), static_cast<std::uint16_t>(l)};
            append_entry(*list, base + static_cast<std::uint32_t>(i), data.data() + i * dim_, dim_,
                         pq_ ? codes.data() + i * m : nullptr, m, packed_codes());
        }
        filed[l] = 1;
    };
    try {
        detail::parallel_for(nlist_, file);
    } catch (...) {
        for (std::uint64_t l = 0; l < nlist_; ++l) file(l);
    }
}

}  // namespace tessel
