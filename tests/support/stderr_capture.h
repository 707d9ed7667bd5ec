// Captures what the process writes to descriptor 2 while the object lives,
// in a real file, so tests see exactly the bytes the writers produced.
// LogLevelGuard puts the log sink's standard-error threshold back when it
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

class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/kel-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    ::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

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
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace kel::test
