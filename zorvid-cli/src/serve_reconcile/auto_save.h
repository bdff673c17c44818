// auto_save.h: the thread that folds the overlay's accumulated changes into a new published
// generation from time to time and writes the filename index when it is dirty. Every minute it
// deletes the retired backup generations and decides whether to save: when the filename index
// is ready and dirty (a forced save), when the overlay's mutation count reached
// --auto-save-mutations, or when at least one mutation waited 10 minutes since the last
// successful save. A save is a stream merge with no changed, new or deleted files (labelled
// "auto-save"); an overlay without files or tombstones only persists the filename index.
//
// Thread safety: a cycle holds no lock between its steps; the save holds refresh_gate for
// writing, which keeps per-event reindexing, stale checks and builds out while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "serve_state/server_state.h"

namespace zorvid::serve {

inline constexpr std::chrono::seconds kAutoSaveCycle{60};
inline constexpr std::chrono::seconds kAutoSaveIdleSave{600};

// The decision of a cycle: forced, or `mutations` at the threshold, or at least one mutation
// and at least kAutoSaveIdleSave whole seconds since the last successful save.
bool auto_save_due(std::uint32_t mutations, std::uint32_t threshold, bool forced,
                   std::chrono::steady_clock::duration since_last_save);

enum class AutoSaveCycle { Skipped, Saved, Failed };

// One cycle after its sleep: cleans up retired generations, decides and saves. `last_save` is
// the instant of the last successful save; a save moves it to now.
AutoSaveCycle auto_save_cycle(ServerState& state, std::chrono::steady_clock::time_point& last_save);

// The thread body: a cycle every kAutoSaveCycle, for the life of the process.
void auto_save_loop(std::shared_ptr<ServerState> state) noexcept;

}  // namespace zorvid::serve
