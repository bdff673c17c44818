// system/Process.hpp: processes, process trees, command capture and the start-up hook that runs
// the program inside a job object.
//
// Lists of processes and texts passed by pointer are appended to, never cleared. No operation
// takes a lock or starts a thread; initHook changes the process environment and may end the
// process, so it belongs at the start of main, before other threads run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared_core/Error.hpp"

struct FILETIME;  // a creation time of the system's process calls

namespace brenlo::core::system {

// One process. Only pid and ppid are filled on this platform; the other fields keep their
// defaults.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;  // the parent's id as the snapshot reports it
  std::int32_t pgrp = 0;
  std::optional<std::int32_t> sid;
  bool isZombie = false;
  std::string username;
  std::string exe;
  std::string state;
  std::vector<std::string> arguments;
};

// One node of a process tree. Nodes are shared between the map and their parent's children; a
// node can be its own child when the snapshot names a process as its own parent.
struct ProcessTreeNode {
  std::shared_ptr<ProcessInfo> process;
  std::vector<std::shared_ptr<ProcessTreeNode>> children;  // ascending process id
};

// Process trees by process id. Parent links of a snapshot can form a cycle (ids are reused), so
// nodes may hold each other; the map breaks every child link when it ends, so no tree outlives
// the map that built it.
class ProcessTreeMap : public std::map<std::uint32_t, std::shared_ptr<ProcessTreeNode>> {
 public:
  ProcessTreeMap() = default;
  ProcessTreeMap(const ProcessTreeMap&) = delete;
  ProcessTreeMap& operator=(const ProcessTreeMap&) = delete;
  ProcessTreeMap(ProcessTreeMap&&) = default;
  ProcessTreeMap& operator=(ProcessTreeMap&&) = default;
  ~ProcessTreeMap() {
    for (auto& entry : *this) entry.second->children.clear();
  }
};

// One direct child of a process: its id and its executable name.
struct SubprocInfo {
  std::uint32_t pid;
  std::string exe;
};

// Appends every process of a system snapshot, in snapshot order.
Error getProcesses(std::vector<ProcessInfo>* processes);

// Appends every descendant of the calling process, depth first in pre-order.
Error getChildProcesses(std::vector<ProcessInfo>* processes);

// Builds the tree of `processes`: the first entry of an id wins; each node is linked under the
// node of its parent id when the map holds one.
void buildProcessTree(const std::vector<ProcessInfo>& processes, ProcessTreeMap* tree);

// Appends the descendants of `node`, depth first in pre-order, at most 100 generations below it.
// One set of visited ids serves the whole walk (`visited`, made by the first call when null), so a
// process is listed once even when the parent links form a cycle; the start node counts as
// visited.
void collectDescendants(const std::shared_ptr<ProcessTreeNode>& node,
                        std::vector<ProcessInfo>* processes, int depth,
                        std::set<std::uint32_t>* visited = nullptr);

// The direct children of the process, without those created before it (a reused parent id).
std::vector<SubprocInfo> getSubprocesses(std::uint32_t pid);

namespace detail {
// The direct children of the process; with the parent's creation time, a child created before
// the parent is left out (it names a parent whose id was reused). A failed snapshot is logged and
// gives no children.
std::vector<SubprocInfo> getSubprocesses(std::uint32_t pid, const FILETIME* parentCreation);
}  // namespace detail

// Ends the process (exit code 1).
Error terminateProcess(std::uint32_t pid);

// Ends every descendant of the calling process, never the calling process itself. A descendant
// that cannot be ended is logged; the result is Success once the descendants were listed.
Error terminateChildProcesses();

// Puts the process into a job object that ends its processes when the process ends. When the
// process runs inside a job that refuses that (access denied) and this is the first attempt, the
// program is started again outside that job and this process ends with its exit code: the call
// does not return then.
Error initHook();

// Runs the command line through the shell and appends what it writes to standard output. A
// command that ends with a non-zero exit status is an error (the output stays appended). The output
// arrives byte for byte, NULs included; a command holding a NUL is refused with
// ERROR_INVALID_PARAMETER and not run.
Error captureCommand(const std::string& command, std::string* output);

}  // namespace brenlo::core::system
