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

// An entry kept by a scan's consumer, and the order every answer is given in.
struct ScoredId {
    float distance;
    std::uint64_t id;
};
inline constexpr auto by_score_then_id = [](const ScoredId& a, const ScoredId& b) noexcept {
    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
};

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
            std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k_), buffer_.end(),
                             by_score_then_id);
            buffer_.resize(static_cast<std::size_t>(k_));
        }
        std::sort(buffer_.begin(), buffer_.end(), by_score_then_id);
        std::vector<Neighbor> out;
        out.reserve(buffer_.size());
        for (const ScoredId& c : buffer_) out.push_back({static_cast<std::int64_t>(c.id), c.distance});
        return out;
    }

private:
    void prune() {
        std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k_ - 1), buffer_.end(),
                         by_score_then_id);
        buffer_.resize(static_cast<std::size_t>(k_));
        threshold_ = buffer_[k_ - 1].distance;
    }

    const IdMap& ids_;
    std::uint64_t k_;
    std::uint64_t prune_at_;
    float threshold_ = std::numeric_limits<float>::infinity();
    std::vector<ScoredId> buffer_;
};

// The k best live entries by (score, id) of everything offered, in whatever
// order it comes: an entry is kept while its score is at most the cut, the
// k-th least score of the live entries offered so far (+infinity until k
// came), so every entry that can be among the k best is kept, ties at the
// k-th score included. NaN and +infinity never enter, as with ScanBuffer.
//
// ScanBuffer keeps the same entries whenever at most k live entries score at
// most the k-th score. With more ties there, which of them ScanBuffer keeps
// depends on when it cut back (it passes over a score equal to its
// threshold); finish() then reports that it cannot tell, and the caller
// scans with a ScanBuffer instead. Until then the cut is exact from the k-th
// entry on, where ScanBuffer's threshold waits for 2k and lags behind, so a
// scan that scores only what can still be kept scores far fewer entries.
class CandidateSet {
public:
    // `entries`: how many entries the probed lists hold, the most that can come.
    CandidateSet(const IdMap& ids, std::uint64_t k, std::uint64_t entries)
        : ids_(ids), k_(k), compact_at_(saturating_mul(k, 2) + 64) {
        least_.reserve(static_cast<std::size_t>(std::min(k, entries)));
        kept_.reserve(static_cast<std::size_t>(std::min(compact_at_, entries)));
    }

    // Whether consider() would keep a live entry of this score now.
    bool takes(float s) const noexcept { return s <= cut_ && s < std::numeric_limits<float>::infinity(); }
    // The score where takes() turns false.
    float threshold() const noexcept { return cut_; }
    // How many more live entries it keeps before its cut is exact (0 since).
    std::uint64_t room() const noexcept { return k_ - least_.size(); }

    // The test inlines into every scanner's loop; keeping is a call of its own.
    void consider(const InvertedList& l, std::uint64_t j, float s) {
        if (takes(s)) keep(l, j, s);
    }

    // The best k, best first, into out; false, leaving out unspecified, when
    // more than k live entries score at most the k-th score.
    bool finish(std::vector<Neighbor>& out) {
        if (kept_.size() > k_) {
            const auto kth = kept_.begin() + static_cast<std::ptrdiff_t>(k_ - 1);
            std::nth_element(kept_.begin(), kth, kept_.end(), by_score_then_id);
            const float last = kth->distance;
            for (auto c = kth + 1; c != kept_.end(); ++c) {
                if (c->distance == last) return false;
            }
            kept_.resize(static_cast<std::size_t>(k_));
        }
        std::sort(kept_.begin(), kept_.end(), by_score_then_id);
        out.clear();
        out.reserve(kept_.size());
        for (const ScoredId& c : kept_) out.push_back({static_cast<std::int64_t>(c.id), c.distance});
        return true;
    }

private:
    void keep(const InvertedList& l, std::uint64_t j, float s) {
        const std::uint32_t slot = l.slots[j];
        if (ids_.is_deleted(slot)) return;
        kept_.push_back({s, static_cast<std::uint64_t>(ids_.id_of(slot))});
        // least_: a max-heap of the k least scores kept, its top the cut.
        if (least_.size() < k_) {
            least_.push_back(s);
            std::push_heap(least_.begin(), least_.end());
            if (least_.size() == k_) cut_ = least_.front();
        } else if (s < cut_) {
            std::pop_heap(least_.begin(), least_.end());
            least_.back() = s;
            std::push_heap(least_.begin(), least_.end());
            cut_ = least_.front();
        }
        if (kept_.size() >= compact_at_) compact();
    }

    // Drops what the cut has since ruled out; with many ties at the cut
    // little goes, and the next compaction waits for twice as many.
    void compact() {
        const float cut = cut_;
        std::erase_if(kept_, [cut](const ScoredId& c) { return c.distance > cut; });
        compact_at_ = std::max(compact_at_, saturating_mul(kept_.size(), 2));
    }

    const IdMap& ids_;
    std::uint64_t k_;
    std::uint64_t compact_at_;
    float cut_ = std::numeric_limits<float>::infinity();
    std::vector<float> least_;
    std::vector<ScoredId> kept_;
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
