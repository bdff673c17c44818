/*
 * Captures standard error by redirecting file descriptor 2 itself, so output from C++ streams and
 * C stdio alike lands in a temporary file.
 */
#include "shared_core/LogTestSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace brenlo::core::log::testing {

StderrCapture::StderrCapture() {
  std::string pattern = ::testing::TempDir() + "stderr-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  m_path = name.data();
  // Both buffers are emptied first, or text written before the capture would end up in the file.
  std::cerr.flush();
  std::fflush(stderr);
  m_saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  if (m_saved >= 0) finish();
  ::unlink(m_path.c_str());
}

std::string StderrCapture::finish() {
  if (m_saved >= 0) {
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    // Marks the descriptor as restored, so a second finish() or the destructor does not restore it
    // again.
    m_saved = -1;
  }
  std::ifstream in(m_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brenlo::core::log::testing
