#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/index/slot_filter.h"

namespace tessel::detail {

// Slots, deleted flags and custom ids of one index.
//
// A slot is the 32-bit insertion position of a vector, never reused; at most
// kMaxSlots per index. Without custom ids a vector's id is its slot. With
// custom ids `ids_[s]` keeps the id of every slot ever handed out (deleted
// ones too) and `slot_of_` maps live ids only, so a removed id may be added
// again under a new slot.
//
// No locking: the owning index serialises add/remove against everything else.
class IdMap {
public:
    static constexpr std::uint64_t kMaxSlots = 4294967295u;

    explicit IdMap(bool custom_ids = false);

    // Throws std::invalid_argument if adding n vectors with these ids (null for
    // none) must be refused. Changes nothing.
    void check(std::uint64_t n, const std::int64_t* ids) const;
    // check(), then hands out slots slots() ... slots() + n - 1.
    void add(std::uint64_t n, const std::int64_t* ids);
    // Deletes the listed ids, skipping unknown, negative and already deleted
    // ones. Appends each removed slot to removed_slots when it is not null.
    std::uint64_t remove(std::span<const std::int64_t> ids, std::vector<std::uint32_t>* removed_slots);

    // The slot of each id, in order, into `slots`; or, as soon as one id names
    // no live vector (unknown, negative, deleted), that id, with `slots` then
    // holding an unspecified prefix.
    std::optional<std::int64_t> find_live(std::span<const std::int64_t> ids, std::vector<std::uint32_t>& slots) const;

    // The live slots of `ids`; an id that names no live vector (unknown,
    // negative, removed) allows nothing, and a repeated one counts once.
    SlotFilter filter_ids(std::span<const std::int64_t> ids) const;
    // The live slots whose byte in `mask` is not 0. The mask has one byte per
    // slot ever handed out, deleted ones included, which are slot numbers only
    // without custom ids: std::invalid_argument otherwise, or for another length.
    SlotFilter filter_mask(std::span<const std::uint8_t> mask) const;

    void save(std::ostream& out) const;
    static IdMap load(std::istream& in, std::uint64_t expected_slots);
    // The id map of an index body of the given format version: read from the
    // stream, or for version 1 files, which predate the record, `slots` live
    // slots without custom ids.
    static IdMap load_for_version(std::istream& in, std::uint64_t slots, std::uint32_t version);

    bool custom_ids() const noexcept { return custom_ids_; }
    std::uint64_t slots() const noexcept { return slots_; }
    std::uint64_t deleted_count() const noexcept { return deleted_count_; }
    std::uint64_t live() const noexcept { return slots_ - deleted_count_; }
    bool is_deleted(std::uint64_t slot) const noexcept { return (deleted_[slot >> 6] >> (slot & 63)) & 1u; }
    // The caller-visible id of a slot below slots().
    std::int64_t id_of(std::uint64_t slot) const noexcept {
        return custom_ids_ ? ids_[slot] : static_cast<std::int64_t>(slot);
    }

private:
    void set_deleted(std::uint64_t slot) noexcept { deleted_[slot >> 6] |= std::uint64_t{1} << (slot & 63); }
    void grow_flags(std::uint64_t new_slots);

    bool custom_ids_;
    std::uint64_t slots_ = 0;
    std::uint64_t deleted_count_ = 0;
    std::vector<std::int64_t> ids_;
    std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
    // One bit per slot, 64 slots per word; bits past slots_ are always clear.
    std::vector<std::uint64_t> deleted_;
};

}  // namespace tessel::detail
