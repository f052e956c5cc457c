#pragma once
// The keys of one dict by hash, to find a key given again: open addressing
// with linear probing in a table of a power of two slots, at most half of
// them used, each slot a key's hash and its position in the dict's entries.
//
// The hashes are keyed (see hash.hpp), so the keys a file writes land in
// slots it cannot predict: finding and then placing a key looks at some three
// slots on average, however the keys were picked. Under a hash that a file could compute, keys chosen
// for one slot would make each insertion walk every key before it; `probes`
// counts the slots looked at, so that tests and benchmarks can tell.
//
// Thread-safety: none; one index belongs to one evaluation.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qv::starlark {

class KeyIndex {
public:
    // Room for `keys` keys without growing.
    explicit KeyIndex(std::size_t keys) : slots_(slots_for(keys)) {}

    // The table's size for `keys` keys: a power of two, at least twice `keys`.
    static std::size_t slots_for(std::size_t keys) { return std::bit_ceil(std::max<std::size_t>(8, 2 * keys)); }

    // Calls `visit(position)` for each key stored with `hash`, in the order of
    // its slots, until `visit` returns false.
    template <class Visit>
    void for_each_with_hash(std::uint64_t hash, Visit visit) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            ++probes_;
            const Slot& slot = slots_[i];
            if (slot.position == EMPTY) return;
            if (slot.hash == hash && !visit(slot.position)) return;
        }
    }

    // Stores a key's hash and position (below the maximum of std::size_t).
    void insert(std::uint64_t hash, std::size_t position) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(hash, position);
        ++used_;
    }

    std::size_t size() const { return used_; }
    std::size_t slots() const { return slots_.size(); }
    // Slots looked at by lookups and insertions since the index was made.
    std::uint64_t probes() const { return probes_; }

private:
    static constexpr std::size_t EMPTY = std::numeric_limits<std::size_t>::max();

    struct Slot {
        std::uint64_t hash = 0;
        std::size_t position = EMPTY;
    };

    void place(std::uint64_t hash, std::size_t position) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            ++probes_;
            if (slots_[i].position == EMPTY) {
                slots_[i] = Slot{hash, position};
                return;
            }
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.position != EMPTY) place(slot.hash, slot.position);
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::uint64_t probes_ = 0;
};

}  // namespace qv::starlark
