// What a test hands a child process it starts with execve or posix_spawn:
// this process's environment with the test's changes laid over it, and a
// list of strings as the null-ended array of pointers those calls take.
#pragma once

#include <string>
#include <vector>

namespace kel::test {

// This process's environment with `extra` laid over it: "NAME=value" sets
// NAME, "NAME" alone unsets it.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

// Copies of `words` and the null-ended array of pointers to them (argv,
// envp), valid for the life of the object.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> words);
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;

  char* const* data() const { return pointers_.data(); }
  const char* first() const { return pointers_[0]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace kel::test
