// CryptoTestSupport.hpp: what the crypto tests share: a fresh temporary directory per test,
// hexadecimal helpers, a child-process runner for the `openssl` command line (the tests'
// independent oracle) and one 4096-bit RSA key made by that command line and kept in the
// temporary directory, so the tests of all test processes reuse it instead of generating keys.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenlo::core::system::crypto::testing {

namespace fs = std::filesystem;

inline std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeWholeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline std::string toHex(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

inline std::string toHex(const std::vector<unsigned char>& bytes) {
  return toHex(std::string(bytes.begin(), bytes.end()));
}

inline std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Bytes first, first + 1, ... (the keys and IVs of the oracle comparisons).
inline std::vector<unsigned char> byteRun(unsigned char first, std::size_t count) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>(first + i));
  return bytes;
}

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs the program (looked up on PATH) with the arguments, standard input read from `input`,
// and collects its exit status and both output streams. Files stand in for pipes, so a large
// output can never block the child.
inline ProcessResult runProcess(const std::vector<std::string>& args,
                                const std::string& input = "") {
  char pattern[] = "/tmp/brenlo-crypto-child-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path work(dir);
  writeWholeFile(work / "in", input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open((work / "in").c_str(), O_RDONLY);
    const int out = ::open((work / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ProcessResult result;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  result.out = readWholeFile(work / "out");
  result.err = readWholeFile(work / "err");
  fs::remove_all(work);
  return result;
}

// Runs `openssl` with the arguments and answers its standard output; a failing run fails the
// calling test with the command's error output.
inline std::string openssl(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> command{"openssl"};
  command.insert(command.end(), args.begin(), args.end());
  ProcessResult result = runProcess(command, input);
  EXPECT_EQ(result.status, 0) << "openssl " << args.front() << ": " << result.err;
  return result.out;
}

// A fresh, empty directory named after the running test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir =
        fs::path(::testing::TempDir()) / ("brenlo-" + std::string(info->test_suite_name()) + "." +
                                          info->name() + "." + std::to_string(::getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path file(const std::string& name, const std::string& content) const {
    writeWholeFile(m_dir / name, content);
    return m_dir / name;
  }

  fs::path m_dir;
};

// The PEM texts of one 4096-bit RSA key made by the openssl command line. The first test
// process that needs it makes both files in a directory of its own and publishes that with
// one rename; a process that loses the race to another reads the winner's pair.
struct SharedRsaKey {
  std::string privatePem;
  std::string publicPem;
  fs::path privatePath;
  fs::path publicPath;
};

inline const SharedRsaKey& sharedRsaKey() {
  static const SharedRsaKey key = [] {
    const fs::path dir = fs::path(::testing::TempDir()) / "brenlo-crypto-test-rsa-4096";
    if (!fs::exists(dir / "public.pem")) {
      const fs::path temp = dir.string() + "." + std::to_string(::getpid()) + ".tmp";
      fs::remove_all(temp);
      fs::create_directories(temp);
      openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out",
               (temp / "private.pem").string()});
      openssl({"pkey", "-in", (temp / "private.pem").string(), "-pubout", "-out",
               (temp / "public.pem").string()});
      std::error_code lost;
      fs::rename(temp, dir, lost);
      fs::remove_all(temp);
    }
    SharedRsaKey made;
    made.privatePath = dir / "private.pem";
    made.publicPath = dir / "public.pem";
    made.privatePem = readWholeFile(made.privatePath);
    made.publicPem = readWholeFile(made.publicPath);
    return made;
  }();
  return key;
}

}  // namespace brenlo::core::system::crypto::testing
