#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/core/sizes.h"
#include "engine/index/id_map.h"
#include "engine/index/index.h"
#include "engine/index/range_hits.h"
#include "engine/ivf/inverted_list.h"

namespace tessel::detail {

// The k best live entries of one query's list scan, ordered by (score, id).
// Entries come in with a score; one that does not beat the threshold, or
// whose slot is deleted, is passed over. The buffer is cut back to k whenever
// it reaches 2k pairs, and the threshold is then the k-th score: NaN never
// enters (it is never below the threshold), so the order stays a strict weak
// order on everything compared.
class ScanBuffer {
public:
    // `entries`: how many entries the probed lists hold, the most that can come.
    ScanBuffer(const IdMap& ids, std::uint64_t k, std::uint64_t entries)
        : ids_(ids), k_(k), prune_at_(saturating_mul(k, 2)) {
        buffer_.reserve(static_cast<std::size_t>(std::min(prune_at_, entries)));
    }

    float threshold() const noexcept { return threshold_; }
    // Whether consider() would keep a live entry of this score now.
    bool takes(float s) const noexcept { return s < threshold_; }

    // Kept small, so that it inlines into every scanner's loop; the rare
    // cut back is a call of its own.
    void consider(const InvertedList& l, std::uint64_t j, float s) {
        if (!(s < threshold_)) return;
        const std::uint32_t slot = l.slots[j];
        if (ids_.is_deleted(slot)) return;
        buffer_.push_back({s, static_cast<std::uint64_t>(ids_.id_of(slot))});
        if (buffer_.size() >= prune_at_) prune();
    }

    // The best k, best first.
    std::vector<Neighbor> finish() {
        if (buffer_.size() > k_) {
            std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k_), buffer_.end(), less);
            buffer_.resize(static_cast<std::size_t>(k_));
        }
        std::sort(buffer_.begin(), buffer_.end(), less);
        std::vector<Neighbor> out;
        out.reserve(buffer_.size());
        for (const Candidate& c : buffer_) out.push_back({static_cast<std::int64_t>(c.id), c.distance});
        return out;
    }

private:
    void prune() {
        std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k_ - 1), buffer_.end(), less);
        buffer_.resize(static_cast<std::size_t>(k_));
        threshold_ = buffer_[k_ - 1].distance;
    }

    struct Candidate {
        float distance;
        std::uint64_t id;
    };
    static constexpr auto less = [](const Candidate& a, const Candidate& b) noexcept {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    };

    const IdMap& ids_;
    std::uint64_t k_;
    std::uint64_t prune_at_;
    float threshold_ = std::numeric_limits<float>::infinity();
    std::vector<Candidate> buffer_;
};

// The consumer of a range search's scan: an entry whose score, times
// `scale`, passes the collector's radius and whose slot is live is kept with
// that distance.
class RangeBuffer {
public:
    RangeBuffer(const IdMap& ids, RangeCollector& out, float scale) : ids_(ids), out_(out), scale_(scale) {}

    // Whether consider() would keep a live entry of this score.
    bool takes(float s) const noexcept { return out_.accepts(s * scale_); }

    void consider(const InvertedList& l, std::uint64_t j, float s) {
        const float distance = s * scale_;
        if (!out_.accepts(distance)) return;
        const std::uint32_t slot = l.slots[j];
        if (!ids_.is_deleted(slot)) out_.keep(distance, slot);
    }

private:
    const IdMap& ids_;
    RangeCollector& out_;
    float scale_;
};

}  // namespace tessel::detail
