// JsonStateAllocator.hpp: the allocator of a schema validator's states, for the validation and
// coercion of Json.cpp, which bounds the work and the memory of one validation.
//
// RapidJSON's validator applies the subschemas of "allOf", "anyOf", "oneOf", "not" and schema
// dependencies to a value by creating a child validator for each, inside the one event that
// starts the value, and each child does the same for its own schema. A schema that reaches one
// subschema along several ways (two references to the same definition, level after level) makes
// the number of child validators exponential in its size, or in the depth of the value when it
// recurses into it: minutes for a schema of 100 bytes. Every child validator, its stacks and the
// state of each value come from the one allocator the first validator was given, so counting its
// blocks counts that work, and refusing past a budget ends it half-way through the event. Each
// event of the value then goes to every validator alive, so the events are charged too, a step
// for each block held when they come.
#pragma once

#include <cstddef>
#include <limits>

namespace brenlo::core::json::detail {

// Thrown by StateAllocator when its budget or its memory is used up, and by a pattern's search
// past what one search may visit; when memory runs out, it throws std::bad_alloc. The validator it
// leaves the allocator's blocks in is half-way through an event and must not be used or destroyed
// again. `limit` says which bound was reached; `searchStates` is the bound of a search's states.
struct StateBudgetExhausted {
  enum class Limit { steps, bytes, searchStates };
  Limit limit = Limit::steps;
  std::size_t searchStates = 0;
};

// A RapidJSON allocator that charges its budget a step for each block it hands out (new blocks and
// grown ones), and what charge() is told, holds no more than `maxHeldBytes` at a time, and throws
// StateBudgetExhausted for the first step or byte past either (std::bad_alloc for a block the
// system does not give). It keeps every block it holds on a list, so that its destructor releases
// what an abandoned validator still holds. Blocks of any StateAllocator may be freed through the
// static Free, as RapidJSON does. Not thread-safe: one validation at a time.
//
// Validators are created and dropped by the million, each a handful of small blocks: a freed
// block of up to kLargestKept bytes is kept (at most kMostKept bytes of them) for the next block
// of its size, which halves the time such a validation takes. Kept blocks count as held until a
// block would pass the bound, when they are given back first, so the bound holds as before;
// heldBytes() leaves them out.
class StateAllocator {
 public:
  static const bool kNeedFree = true;

  // Unbounded: RapidJSON's own fall-back for a validator given no allocator.
  StateAllocator() = default;
  StateAllocator(std::size_t budget, std::size_t maxHeldBytes)
      : m_budget(budget), m_maxHeldBytes(maxHeldBytes) {}
  StateAllocator(const StateAllocator&) = delete;
  StateAllocator& operator=(const StateAllocator&) = delete;
  ~StateAllocator();

  void* Malloc(std::size_t size);
  void* Realloc(void* block, std::size_t oldSize, std::size_t newSize);
  static void Free(void* block);

  // Uses `steps` more of the budget; throws StateBudgetExhausted past it.
  void charge(std::size_t steps);
  // Takes `bytes` held outside its blocks (compiled patterns) into the memory held, for the rest
  // of its life; throws StateBudgetExhausted past the bound.
  void holdOutside(std::size_t bytes) { hold(bytes); }
  // Starts counting steps from 0 again, for another pass over a value.
  void restartCount() { m_used = 0; }
  std::size_t budget() const { return m_budget; }
  std::size_t maxHeldBytes() const { return m_maxHeldBytes; }
  // The bytes of the blocks in use and of what is held outside them.
  std::size_t heldBytes() const { return m_heldBytes - m_keptBytes; }
  std::size_t heldBlocks() const { return m_heldBlocks; }

 private:
  // The header before each block: its neighbours on the list of held blocks, the allocator that
  // holds it and its size.
  struct alignas(std::max_align_t) Link {
    Link* previous;
    Link* next;
    StateAllocator* owner;
    std::size_t size;
  };

  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kLargestKept = 1024;
  static constexpr std::size_t kMostKept = std::size_t{1} << 20;

  // Takes `bytes` more into the memory held, giving back the kept blocks if that passes the bound;
  // throws StateBudgetExhausted past the bound all the same.
  void hold(std::size_t bytes);
  // A block of `size` bytes (a multiple of kGrain when it may be kept) from those kept or the
  // system, held and on the list.
  Link* takeBlock(std::size_t size);
  // Keeps a block taken off the list for the next of its size; false if it cannot be kept.
  bool keep(Link* link);
  // Frees every kept block.
  void releaseKept();

  Link m_held{&m_held, &m_held, this, 0};
  std::size_t m_budget = std::numeric_limits<std::size_t>::max();
  std::size_t m_maxHeldBytes = std::numeric_limits<std::size_t>::max();
  std::size_t m_used = 0;
  std::size_t m_heldBlocks = 0;
  std::size_t m_heldBytes = 0;
  // Kept blocks by size, kGrain apart, each chained through `next`.
  Link* m_kept[kLargestKept / kGrain + 1] = {};
  std::size_t m_keptBytes = 0;
};

}  // namespace brenlo::core::json::detail
