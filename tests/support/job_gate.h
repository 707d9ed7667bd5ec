// A file the test holds an exclusive lock on, for the e2e tests whose shells
// run thousands of jobs: each job waits for a shared lock on it, so the jobs
// run until the test lets go of it and end by themselves when the test stops
// early (its descriptor closes). Test process only.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/temp_home.h"

namespace kel::test {

class JobGate {
 public:
  explicit JobGate(const std::string& path) : path_(path) {
    writeFile(path_, "");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
  }
  ~JobGate() { release(); }
  JobGate(const JobGate&) = delete;
  JobGate& operator=(const JobGate&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The shell words that start `n` jobs, then mark `spawned`.
  std::string start(std::size_t n, const std::string& spawned) const {
    return "for i in $(seq 1 " + std::to_string(n) + "); do flock -s " + path_ + " true & done; : > " + spawned;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kel::test
