// Test fixtures shared by every test folder.
//
// TempHome makes a private (0700) home directory under TMPDIR, points KEL_HOME
// at it for the life of the object and removes it afterwards, also when the
// test failed; it holds a PrivateRuntimeDir for as long. waitUntil (from
// support/wait_until.h) polls a condition against a deadline; tests never
// sleep for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/wait_until.h"

namespace kel::test {

// Points XDG_RUNTIME_DIR at a fresh private (0700) directory under TMPDIR for
// the life of the object, then puts back what it held and removes the
// directory. What kel keeps per user outside a home (the agent gate's lock,
// warm mark and cool-off records) is then the test's own: shared, the failed
// ssh starts of one test would cool off the ssh starts of every other test of
// the user, and of a second suite running beside this one. A fixture that
// makes its home without TempHome holds one of these.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir();
  ~PrivateRuntimeDir();
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> saved_;
};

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
  PrivateRuntimeDir runtime_;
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

// Reads a whole file; empty when it cannot be read. A named pipe reads as
// empty at once: a test that planted one where kel should have made a file
// must fail on what it finds, never wait for a writer that never comes.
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

// `err` without the lines a remote verb prints while its SSH connection
// takes longer than two seconds ("kel: waiting for the SSH connection to
// <host> (at most N s)"): a loaded machine prints them where a quiet one
// does not, and a test that compares what the verb then said must not
// depend on which machine it ran on.
std::string withoutConnectionWaits(const std::string& err);

}  // namespace kel::test
