/*
 * Hands out blocks behind a header that links each block in use into a circular list around
 * m_held, counting steps and bytes as it goes. A request is charged first, then served from freed
 * blocks of its size or from the system. A freed block leaves the list and is either chained for
 * reuse, its bytes still counted, or returned to the system.
 */
#include "shared_core/json/JsonStateAllocator.hpp"

#include <cstdlib>
#include <new>

namespace brenlo::core::json::detail {

namespace {

template <typename Link>
void* blockOf(Link* link) {
  // Link is aligned to max_align_t, so the address just past it is aligned as well.
  return link + 1;
}

template <typename Link>
Link* linkOf(void* block) {
  return static_cast<Link*>(block) - 1;
}

}  // namespace

StateAllocator::~StateAllocator() {
  // Kept blocks are on their own chains, not on the m_held list, so the loop below would miss
  // them.
  releaseKept();
  Link* link = m_held.next;
  while (link != &m_held) {
    Link* next = link->next;
    std::free(link);
    link = next;
  }
}

void StateAllocator::charge(std::size_t steps) {
  // m_used never exceeds m_budget, so this subtraction cannot wrap, while m_used + steps could. A
  // refused charge changes nothing.
  if (steps > m_budget - m_used) throw StateBudgetExhausted{};
  m_used += steps;
}

void StateAllocator::hold(std::size_t bytes) {
  // With a bound of 100 and 90 held, 32 of them kept, a request for 20 exceeds the 10 left;
  // releasing brings the count to 58 and the request fits.
  if (bytes > m_maxHeldBytes - m_heldBytes) releaseKept();
  if (bytes > m_maxHeldBytes - m_heldBytes) {
    throw StateBudgetExhausted{StateBudgetExhausted::Limit::bytes};
  }
  m_heldBytes += bytes;
}

StateAllocator::Link* StateAllocator::takeBlock(std::size_t size) {
  Link* link = nullptr;
  if (size <= kLargestKept && m_kept[size / kGrain] != nullptr) {
    link = m_kept[size / kGrain];
    m_kept[size / kGrain] = link->next;
    m_keptBytes -= size;  // held all along
  } else {
    hold(size);
    link = static_cast<Link*>(std::malloc(sizeof(Link) + size));
    if (link == nullptr) {
      m_heldBytes -= size;
      throw std::bad_alloc();
    }
  }
  *link = Link{&m_held, m_held.next, this, size};
  // Must run before m_held.next changes: it still names the old first block, or m_held itself when
  // the list is empty.
  m_held.next->previous = link;
  m_held.next = link;
  ++m_heldBlocks;
  return link;
}

bool StateAllocator::keep(Link* link) {
  const std::size_t size = link->size;
  // Realloc does not round sizes: a block of 100 bytes would land in slot 6, among those of 96,
  // and upset the byte counts when reused.
  if (size > kLargestKept || size % kGrain != 0 || size > kMostKept - m_keptBytes) return false;
  link->next = m_kept[size / kGrain];
  m_kept[size / kGrain] = link;
  m_keptBytes += size;
  return true;
}

void StateAllocator::releaseKept() {
  for (Link*& first : m_kept) {
    while (first != nullptr) {
      Link* next = first->next;
      std::free(first);
      first = next;
    }
  }
  m_heldBytes -= m_keptBytes;
  m_keptBytes = 0;
}

void* StateAllocator::Malloc(std::size_t size) {
  if (size == 0) return nullptr;  // as RapidJSON's CrtAllocator answers
  charge(1);
  // 20 becomes 35 / 16 * 16 = 32, slot 2. Larger sizes stay exact, as they are never kept.
  if (size <= kLargestKept) size = (size + kGrain - 1) / kGrain * kGrain;
  return blockOf(takeBlock(size));
}

void* StateAllocator::Realloc(void* block, std::size_t oldSize, std::size_t newSize) {
  if (block == nullptr) return Malloc(newSize);
  if (newSize == 0) {
    Free(block);
    return nullptr;
  }
  Link* link = linkOf<Link>(block);
  if (newSize > link->size) {
    charge(1);
    hold(newSize - link->size);
  }
  // Read now, because realloc may free the old header. Growth is counted before the call,
  // shrinkage only once it has succeeded.
  const std::size_t heldBefore = link->size;
  auto* moved = static_cast<Link*>(std::realloc(link, sizeof(Link) + newSize));
  if (moved == nullptr) {  // the block stays held as it was
    if (newSize > heldBefore) m_heldBytes -= newSize - heldBefore;
    throw std::bad_alloc();
  }
  if (newSize < heldBefore) m_heldBytes -= heldBefore - newSize;
  moved->size = newSize;
  // The neighbours still point at the old place.
  moved->previous->next = moved;
  moved->next->previous = moved;
  static_cast<void>(oldSize);  // the header knows the size
  return blockOf(moved);
}

void StateAllocator::Free(void* block) {
  if (block == nullptr) return;
  Link* link = linkOf<Link>(block);
  // Unlinking comes before keep(), which overwrites link->next with the chain of kept blocks.
  link->previous->next = link->next;
  link->next->previous = link->previous;
  StateAllocator* const owner = link->owner;
  --owner->m_heldBlocks;
  if (owner->keep(link)) return;
  owner->m_heldBytes -= link->size;
  std::free(link);
}

}  // namespace brenlo::core::json::detail
