// Captures what the process writes to a descriptor (standard error by
// default) in a real file, so tests see exactly the bytes the writers
// produced. LogLevelGuard puts the log sink's standard-error threshold back when it
// dies, for tests that change it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log_sink.h"

namespace kel::test {

class LogLevelGuard {
 public:
  LogLevelGuard() : saved_(log_sink::stderrLevel()) {}
  explicit LogLevelGuard(log_sink::Level level) : LogLevelGuard() { log_sink::setStderrLevel(level); }
  ~LogLevelGuard() { log_sink::setStderrLevel(saved_); }
  LogLevelGuard(const LogLevelGuard&) = delete;
  LogLevelGuard& operator=(const LogLevelGuard&) = delete;

 private:
  log_sink::Level saved_;
};

// Captures what the process writes to one descriptor (standard output or
// error) while the object lives, or until finish(), in a real file.
class FdCapture {
 public:
  explicit FdCapture(int fd) : target_(fd) {
    char tmpl[] = "/tmp/kel-capture-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(nullptr);
    saved_ = ::dup(target_);
    ::dup2(fd_, target_);
  }
  ~FdCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  // Puts the descriptor back; later writes are no longer captured.
  void restore() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, target_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // restore(), then everything that was captured.
  std::string finish() {
    restore();
    return text();
  }

 private:
  int target_;
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(2) {}
};

}  // namespace kel::test
