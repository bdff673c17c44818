// Process entry: the whole command line runs with a large stack (app/worker.h).
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "app/worker.h"

#if ZORVID_STATIC_PROGRAM
// The static program loads no code at run time. ICU's platform layer calls the dynamic loader
// for its plugins, which this program never uses; the link sends those calls here (--wrap), so
// that a plugin folder named in the environment can never bring code into the process, and the
// loader of a static program (which needs at run time the very shared libraries the static
// link avoids) is never called.
extern "C" {
void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }
void* __wrap_dlsym(void* /*handle*/, const char* /*name*/) { return nullptr; }
int __wrap_dlclose(void* /*handle*/) { return 0; }
}

// The program's entry point, ahead of the C library's `_start`. A static position-independent
// program relocates its own pointers before anything else runs, which writes to every page of
// its relocated data (vtables, tables of strings: some 30 pages). Each first write to such a
// page is a copy-on-write fault of its own, and on a virtual machine a fault costs several
// times what the copy does; one madvise(MADV_POPULATE_WRITE) over the writable pages (and the
// zeroed ones after them, which the C library's start-up writes to as well) makes all those
// copies in one call first. The code a start runs lies side by side
// (cmake/zorvid-start-order.ld), about a MiB of it; one madvise(MADV_POPULATE_READ) maps it in
// one call too, where each 64 KiB window of it would otherwise fault on its own. Registers:
// %rdx (the exit function the kernel passes) and %rsp are handed on unchanged; a kernel
// without the requests refuses them and the pages then fault one by one as before.
#if ZORVID_START_STUB
asm(R"(
  # madvise(the page of `from` .. `to`, `advice`): 28 is madvise, 22 MADV_POPULATE_READ and
  # 23 MADV_POPULATE_WRITE.
  .macro zorvid_populate from, to, advice
  lea \from(%rip), %rdi
  and $-4096, %rdi
  lea \to(%rip), %rsi
  sub %rdi, %rsi
  mov $\advice, %edx
  mov $28, %eax
  syscall
  .endm

  .text
  .globl zorvid_start
  .type zorvid_start, @function
zorvid_start:
  endbr64
  mov %rdx, %r12
  zorvid_populate __init_array_start, _end, 23
  zorvid_populate zorvid_start_path_begin, zorvid_start_path_end, 22
  mov %r12, %rdx
  jmp _start
  .size zorvid_start, .-zorvid_start
)");

namespace {

// The memory a start writes to first, made present in one call each rather than by a fault
// per page as it is first touched: the heap the C library has taken from the system by now
// (static constructors allocate), within which what a search allocates mostly lies, and the
// stack's next 64 KiB. A request the kernel refuses leaves the pages to fault as before.
void populate_start_memory() {
  constexpr std::uintptr_t kPage = 4096;
  const std::size_t taken = ::mallinfo2().arena;
  const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (taken != 0 && top != static_cast<std::uintptr_t>(-1) && top >= taken) {
    const std::uintptr_t begin = (top - taken) & ~(kPage - 1);
    ::madvise(reinterpret_cast<void*>(begin), top - begin, MADV_POPULATE_WRITE);
  }
  char here = 0;
  const std::uintptr_t below = reinterpret_cast<std::uintptr_t>(&here) & ~(kPage - 1);
  constexpr std::uintptr_t kStack = 64 * 1024;
  ::madvise(reinterpret_cast<void*>(below - kStack), kStack, MADV_POPULATE_WRITE);
}

}  // namespace
#endif  // ZORVID_START_STUB
#endif

int main(int argc, char** argv) {
#if ZORVID_START_STUB
  populate_start_memory();
#endif
  // A closed output pipe must reach the writers as an EPIPE error they can handle, not kill
  // the process before the statistics and exit status are settled.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  return zorvid::run_with_large_stack([&args] { zorvid::run_cli(args); });
}
