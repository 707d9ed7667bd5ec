// Helpers the fuzz targets share: an invariant check that aborts with a
// message (so the fuzzer keeps the input), the input as text, a JSON string
// writer for re-encoding what a reader returned, and one scratch
// directory per process for the targets that drive file readers.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace fuzz_support {

// How long a harness waits for what the code under test must do (answer,
// close a connection, take a reset): far past what any input takes alone,
// so that a loaded machine slows a replay and never fails it. While fuzzing,
// libFuzzer's own timeout is the finer hang check.
inline constexpr std::int64_t kDeadlineMs = 30'000;

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A JSON string of the bytes as the programs write one: quote, backslash and
// bytes below 0x20 escaped, every other byte as it is.
inline void appendJsonString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// A private directory made on first use and removed when the process ends
// normally; the files of one input are written over those of the last.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch s;
    return s;
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Empties the directory (one level: the targets write plain files).
  void clear() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(e.path(), ec);
  }

 private:
  Scratch() {
    std::error_code ec;
    // Memory-backed when the machine has it: the readers under test sync
    // what they repair, and a disk sync per input would be most of the run.
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (base == "/tmp" && ::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
    std::string tmpl = (base / "kel-fuzz-XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr, "scratch directory");
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

// Writes a private (0600) file, as the programs' own files are.
inline void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "scratch open");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    require(n > 0, "scratch write");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The file's bytes, or "<absent>" when it cannot be read.
inline std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<absent>";
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace fuzz_support
