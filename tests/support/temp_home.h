// Test fixtures shared by every test folder.
//
// TempHome makes a private (0700) home directory under TMPDIR, points KEL_HOME
// at it for the life of the object and removes it afterwards, also when the
// test failed. waitUntil polls a condition against a deadline; tests never
// sleep for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kel::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::optional<std::string> saved_;
};

// A fresh private directory removed on destruction (no environment change).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `cond` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Runs argv to completion with stdin from /dev/null, returning exit status
// (or 128+signal) and what it printed.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv,
              const std::vector<std::string>& extra_env = {});

}  // namespace kel::test
