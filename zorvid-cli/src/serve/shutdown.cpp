/*
 * Turns SIGINT into a single run of a stored action on a detached thread. ctrlc_handler makes the
 * pipe and the thread first and then publishes the write end in g_wake_fd, which signal_handler
 * reads without a lock. wait_and_run blocks on the read end and leaves its loop after one byte, so
 * a second SIGINT does not run the action again.
 */
#include "serve/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "serve_state/trace.h"

namespace zorvid::serve {

namespace {

std::mutex g_install_mutex;
std::function<void()>* g_action = nullptr;  // the once-set slot; never freed
std::atomic<int> g_wake_fd{-1};

void wait_and_run(int read_fd) {
  set_thread_name("zorvid-shutdown");
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe broke: nothing will wake us
  }
  try {
    (*g_action)();
  } catch (const std::exception& e) {
    trace(std::string("[trace] warning: the shutdown failed: ") + e.what() + "\n");
  } catch (...) {
    trace("[trace] warning: the shutdown failed\n");
  }
}

}  // namespace

void signal_handler(int) noexcept {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  // write may change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  errno = saved;
}

void ctrlc_handler(std::function<void()> action) {
  {
    std::lock_guard lock(g_install_mutex);
    if (g_action == nullptr) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
      g_action = new std::function<void()>(std::move(action));
      try {
        std::thread(wait_and_run, fds[0]).detach();
      } catch (...) {
        delete g_action;
        g_action = nullptr;
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
      }
      // Stored last, so a failed thread start leaves -1 here and the handler has no closed
      // descriptor to write to.
      g_wake_fd.store(fds[1]);
    }
  }
  struct sigaction sa {};
  sa.sa_handler = signal_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace zorvid::serve
