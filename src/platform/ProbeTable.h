// Flat hash tables with linear probing, shared by the lists' lookup tables: sizing, growing,
// taking a free slot and erasing. A slot type has a `Hash` (size_t or narrower) and a `Count` that
// is 0 in a free slot (a value-initialised slot is free); the table's size is a power of two and
// it is kept at most 70 % full. Also the ascending chains through which several items share one
// slot.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// Makes the table free slots enough for `keys` keys (the parameter is not named "slots", a macro
// of Qt).
template <class Slot>
void SizeProbeTable(std::vector<Slot>& table, size_t keys) {
  size_t size = 16;
  while (size * 7 < keys * 10) size *= 2;
  table.assign(size, Slot{});
}

// Doubles the table (to 16 slots when empty), placing every used slot again.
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

// The free slot where a new key of that hash goes, the table grown first when one more key would
// make it more than 70 % full; `used` (the number of used slots) counts the new key.
template <class Slot>
Slot& NewProbeSlot(std::vector<Slot>& table, size_t& used, size_t hash) {
  if ((used + 1) * 10 > table.size() * 7) GrowProbeTable(table);
  const size_t mask = table.size() - 1;
  size_t p = hash & mask;
  while (table[p].Count != 0) p = (p + 1) & mask;
  ++used;
  return table[p];
}

// Frees a slot, moving later slots of its probe run back so that every key stays reachable.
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

// The items of one key in ascending order, a chain from `first` to `last` through the items'
// next and previous entries (-1 ends it). LinkAscending puts item i (not yet in the chain) in its
// place: behind the last item when it is greater, else found by walking forward from `hint` (an
// item of the chain below i; -1 or a greater one: from the first). UnlinkItem takes item i out.
inline void LinkAscending(int& first, int& last, std::vector<int>& next, std::vector<int>& prev, int i, int hint) {
  int before;  // the chain's last item below i, -1 when none
  if (last < i) {
    before = last;
  } else if (i < first) {
    before = -1;
  } else {
    before = hint >= 0 && hint < i ? hint : first;
    while (next[static_cast<size_t>(before)] >= 0 && next[static_cast<size_t>(before)] < i)
      before = next[static_cast<size_t>(before)];
  }
  const int after = before >= 0 ? next[static_cast<size_t>(before)] : first;
  prev[static_cast<size_t>(i)] = before;
  next[static_cast<size_t>(i)] = after;
  (before >= 0 ? next[static_cast<size_t>(before)] : first) = i;
  (after >= 0 ? prev[static_cast<size_t>(after)] : last) = i;
}

inline void UnlinkItem(int& first, int& last, std::vector<int>& next, std::vector<int>& prev, int i) {
  const int before = prev[static_cast<size_t>(i)];
  const int after = next[static_cast<size_t>(i)];
  (before >= 0 ? next[static_cast<size_t>(before)] : first) = after;
  (after >= 0 ? prev[static_cast<size_t>(after)] : last) = before;
}

}  // namespace platform
