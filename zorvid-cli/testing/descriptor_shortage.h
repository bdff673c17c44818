// descriptor_shortage.h: the builds in which no instrumented process may fill its descriptor
// table, and so cannot show what the program does with no descriptor to spare.
//
// The undefined-behaviour checks verify the dynamic type of the object behind a member call or
// a cast the first time they meet its type and table, which a small cache then holds: they read
// the object's memory through a pipe the runtime opens for the purpose. In a process whose
// descriptor table is full the pipe cannot be made, so the check reports a call on an object of
// no type ("... which does not point to an object of type ...") and, with recovery off, ends
// the process. Whether a process meets an uncached pair while its table is full depends on
// timing and on where its tables were loaded (the cache is indexed by address), so no warm-up
// makes it safe. There a test leaves the runtime room where the behaviour can be reached
// without a full table (connections refused past the count a limit leaves them), and is skipped
// where it cannot; the normal build runs it with the table full.
//
// Header-only so that unit and end-to-end tests share it.
#pragma once

namespace zorvid_test {

// The address build carries the undefined-behaviour checks (no macro names those). The thread
// build keeps to the same rule: its runtime too needs a pipe to name the code in a report.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFullDescriptorTableEndsTheProcess = true;
#else
inline constexpr bool kFullDescriptorTableEndsTheProcess = false;
#endif

// Why a test that needs a full descriptor table is skipped there.
inline constexpr const char* kNoFullDescriptorTable =
    "a full descriptor table denies the sanitizers' runtime the pipe it checks types through "
    "(testing/descriptor_shortage.h)";

}  // namespace zorvid_test
