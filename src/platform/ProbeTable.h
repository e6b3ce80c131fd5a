// Growing and erasing in flat hash tables with linear probing, shared by the lists' lookup
// tables. A slot type has a `Hash` (size_t or narrower) and a `Count` that is 0 in a free slot
// (a value-initialised slot is free); the table's size is a power of two.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// Doubles the table (to 16 table when empty), placing every used slot again (the parameter is not named "slots", a macro of Qt).
template <class Slot>
void GrowProbeTable(std::vector<Slot>& table) {
  std::vector<Slot> old(table.empty() ? 16 : table.size() * 2);
  old.swap(table);
  const size_t mask = table.size() - 1;
  for (const Slot& slot : old) {
    if (slot.Count == 0) continue;
    size_t p = slot.Hash & mask;
    while (table[p].Count != 0) p = (p + 1) & mask;
    table[p] = slot;
  }
}

// Frees a slot, moving later table of its probe run back so that every key stays reachable.
template <class Slot>
void EraseProbeSlot(std::vector<Slot>& table, size_t hole) {
  const size_t mask = table.size() - 1;
  for (size_t q = (hole + 1) & mask; table[q].Count != 0; q = (q + 1) & mask) {
    const size_t home = table[q].Hash & mask;
    // The slot at q may move to the hole unless its home lies cyclically in (hole, q].
    const bool stays = hole <= q ? (home > hole && home <= q) : (home > hole || home <= q);
    if (stays) continue;
    table[hole] = table[q];
    hole = q;
  }
  table[hole] = Slot{};
}

}  // namespace platform
