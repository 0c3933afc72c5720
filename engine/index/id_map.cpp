/*
 * Hands out slot numbers for the vectors of an index, translates caller ids to slots, and tracks
 * which slots are deleted. An addition runs check() before touching any state, then extends the
 * flag words and the id lookup, and raises the slot count last. Removal sets a flag and, with
 * custom ids, drops the lookup entry, but leaves the slot and its stored id in place. Searches by
 * id and the filters read that same state, and load() rebuilds it from the saved ids and flags.
 */
#include "engine/index/id_map.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "engine/core/byte_format.h"

namespace tessel::detail {

IdMap::IdMap(bool custom_ids) : custom_ids_(custom_ids) {}

void IdMap::check(std::uint64_t n, const std::int64_t* ids) const {
    // Written as a subtraction so that a huge n cannot wrap around.
    if (n > kMaxSlots - slots_) throw std::invalid_argument("an index holds at most 2^32 - 1 vectors");
    if (!custom_ids_) {
        if (ids != nullptr) {
            throw std::invalid_argument("ids are not accepted: this index was created without custom ids");
        }
        return;
    }
    if (ids == nullptr) throw std::invalid_argument("ids are required: this index was created with custom ids");
    // Catches an id repeated within this call, which slot_of_ cannot reveal because nothing has
    // been inserted yet.
    std::unordered_set<std::int64_t> batch;
    batch.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int64_t id = ids[i];
        if (id < 0) throw std::invalid_argument("ids must be >= 0, got " + std::to_string(id));
        if (!batch.insert(id).second) {
            throw std::invalid_argument("duplicate id " + std::to_string(id) + " in this batch");
        }
        // Only live ids are in slot_of_, so an id that was removed earlier passes here.
        if (slot_of_.count(id) != 0) {
            throw std::invalid_argument("id " + std::to_string(id) + " is already in the index");
        }
    }
}

void IdMap::grow_flags(std::uint64_t new_slots) {
    // New words are zero, and bits past slots_ are already clear, so every
    // added slot starts live.
    deleted_.resize(static_cast<std::size_t>((new_slots + 63) / 64), 0);
}

void IdMap::add(std::uint64_t n, const std::int64_t* ids) {
    check(n, ids);
    const std::uint64_t old_slots = slots_;
    // Stands outside the try block because a failed resize leaves the flags as they were, with
    // nothing yet to undo.
    grow_flags(old_slots + n);
    if (!custom_ids_) {
        slots_ = old_slots + n;
        return;
    }
    // Inserting into slot_of_ allocates per id; if that fails part-way, undo
    // what was done so the map stays as it was before the call.
    try {
        // Room is made now so that the insert into ids_ after the try block needs no allocation
        // and cannot fail once slot_of_ has been changed.
        ids_.reserve(static_cast<std::size_t>(old_slots + n));
        slot_of_.reserve(slot_of_.size() + static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) slot_of_.emplace(ids[i], static_cast<std::uint32_t>(old_slots + i));
    } catch (...) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto it = slot_of_.find(ids[i]);
            // The failure may have come before some ids went in, so absent ones are passed over.
            // Comparing the slot limits the erase to entries made by this call.
            if (it != slot_of_.end() && it->second == old_slots + i) slot_of_.erase(it);
        }
        deleted_.resize(static_cast<std::size_t>((old_slots + 63) / 64));
        throw;
    }
    ids_.insert(ids_.end(), ids, ids + n);
    // The count moves last; until then the new slots do not exist for slots(), live() or the range
    // checks on ids.
    slots_ = old_slots + n;
}

std::optional<std::int64_t> IdMap::find_live(std::span<const std::int64_t> ids,
                                             std::vector<std::uint32_t>& slots) const {
    slots.clear();
    slots.reserve(ids.size());
    for (const std::int64_t id : ids) {
        std::uint64_t slot = 0;
        if (custom_ids_) {
            // No deleted check is needed on this branch, since remove() erases the entry of an id
            // as it flags the slot.
            const auto it = slot_of_.find(id);
            if (it == slot_of_.end()) return id;
            slot = it->second;
        } else {
            // The sign is tested before the cast, which would turn -1 into a huge unsigned number,
            // and the range before is_deleted(), which indexes the flag words unchecked.
            if (id < 0 || static_cast<std::uint64_t>(id) >= slots_) return id;
            slot = static_cast<std::uint64_t>(id);
            if (is_deleted(slot)) return id;
        }
        slots.push_back(static_cast<std::uint32_t>(slot));
    }
    return std::nullopt;
}

SlotFilter IdMap::filter_ids(std::span<const std::int64_t> ids) const {
    // Bits are set word by word and the deleted slots cleared afterwards, a
    // word at a time: one store per id, whatever the ids.
    std::vector<std::uint64_t> words(deleted_.size(), 0);
    // The upper bits of the slot choose the word and the low six the bit: slot 70 is bit 6 of word
    // 1. Setting a bit twice changes nothing, so repeated ids are harmless.
    const auto set = [&](std::uint64_t slot) { words[slot >> 6] |= std::uint64_t{1} << (slot & 63); };
    if (custom_ids_) {
        for (const std::int64_t id : ids) {
            const auto it = slot_of_.find(id);
            if (it != slot_of_.end()) set(it->second);
        }
    } else {
        for (const std::int64_t id : ids) {
            if (id >= 0 && static_cast<std::uint64_t>(id) < slots_) set(static_cast<std::uint64_t>(id));
        }
    }
    // Matters without custom ids, where a deleted slot still passes the range test above. The
    // words line up because both arrays have the same length.
    for (std::size_t w = 0; w < words.size(); ++w) words[w] &= ~deleted_[w];
    return SlotFilter(slots_, std::move(words));
}

SlotFilter IdMap::filter_mask(std::span<const std::uint8_t> mask) const {
    if (custom_ids_) throw std::invalid_argument("a slot mask needs an index without custom ids");
    if (mask.size() != slots_) {
        throw std::invalid_argument("mask must have one entry per slot ever assigned, deleted ones included: "
                                    "expected length " + std::to_string(slots_));
    }
    std::vector<std::uint64_t> words(deleted_.size(), 0);
    for (std::uint64_t s = 0; s < slots_; ++s) {
        // Any nonzero byte counts as 1, so a mask value of 255 sets one bit and does not spill
        // into its neighbours.
        words[s >> 6] |= static_cast<std::uint64_t>(mask[s] != 0) << (s & 63);
    }
    for (std::size_t w = 0; w < words.size(); ++w) words[w] &= ~deleted_[w];
    return SlotFilter(slots_, std::move(words));
}

std::uint64_t IdMap::remove(std::span<const std::int64_t> ids, std::vector<std::uint32_t>* removed_slots) {
    // Reserved up front so that no append can fail once flags start changing.
    if (removed_slots != nullptr) removed_slots->reserve(removed_slots->size() + ids.size());
    std::uint64_t removed = 0;
    for (const std::int64_t id : ids) {
        std::uint64_t slot;
        if (custom_ids_) {
            const auto it = slot_of_.find(id);
            if (it == slot_of_.end()) continue;
            slot = it->second;
            // Erasing at once means a second occurrence of the id later in the same list is
            // skipped, so it is not counted twice. Without custom ids the deleted flag does the
            // same job.
            slot_of_.erase(it);
        } else {
            if (id < 0) continue;
            slot = static_cast<std::uint64_t>(id);
            if (slot >= slots_ || is_deleted(slot)) continue;
        }
        set_deleted(slot);
        ++deleted_count_;
        ++removed;
        if (removed_slots != nullptr) removed_slots->push_back(static_cast<std::uint32_t>(slot));
    }
    return removed;
}

void IdMap::save(std::ostream& out) const {
    write_pod(out, static_cast<std::uint8_t>(custom_ids_ ? 1 : 0));
    write_pod(out, slots_);
    // Empty without custom ids, which is the length load() insists on in that case.
    write_vec(out, ids_);
    // Flags are packed in memory but take one byte each in the file.
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(slots_));
    for (std::uint64_t s = 0; s < slots_; ++s) flags[s] = is_deleted(s) ? 1 : 0;
    write_vec(out, flags);
}

IdMap IdMap::load(std::istream& in, std::uint64_t expected_slots) {
    const auto custom = read_value<std::uint8_t>(in);
    const auto slots = read_value<std::uint64_t>(in);
    std::vector<std::int64_t> ids = read_vec<std::int64_t>(in, slots);
    // Holding the count to kMaxSlots keeps each slot number within the 32 bits that slot_of_
    // stores.
    if (slots != expected_slots || expected_slots > kMaxSlots) {
        throw std::runtime_error("corrupt file: id map slot count mismatch");
    }
    if (custom > 1 || ids.size() != (custom == 1 ? slots : 0)) {
        throw std::runtime_error("corrupt file: invalid id map shape");
    }
    const std::vector<std::uint8_t> flags = read_vec<std::uint8_t>(in, slots);
    if (flags.size() != slots) throw std::runtime_error("corrupt file: invalid deleted flags length");
    for (const std::uint8_t f : flags) {
        if (f > 1) throw std::runtime_error("corrupt file: invalid deleted flag value");
    }

    IdMap map(custom == 1);
    map.slots_ = slots;
    map.ids_ = std::move(ids);
    // The flag words must exist before the loop below calls set_deleted(), which writes into them
    // unchecked.
    map.grow_flags(slots);
    if (map.custom_ids_) map.slot_of_.reserve(static_cast<std::size_t>(slots));
    for (std::uint64_t s = 0; s < slots; ++s) {
        if (flags[s] != 0) {
            map.set_deleted(s);
            ++map.deleted_count_;
        } else if (map.custom_ids_ && !map.slot_of_.emplace(map.ids_[s], static_cast<std::uint32_t>(s)).second) {
            throw std::runtime_error("corrupt file: duplicate live id");
        }
    }
    return map;
}

IdMap IdMap::load_for_version(std::istream& in, std::uint64_t slots, std::uint32_t version) {
    if (version >= 2) return load(in, slots);
    IdMap map(false);
    // add() gives each slot a clear flag and still refuses a count above kMaxSlots.
    map.add(slots, nullptr);
    return map;
}

}  // namespace tessel::detail
