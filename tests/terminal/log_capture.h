// Captures the input side's log lines ("<scope>: <message>") for the life of
// the object.
#pragma once

#include <string>
#include <vector>

#include "terminal/primitives/parser_log.h"

namespace kel::test {

// Installs a static sink that has no object to write to, so captured lines go into one list shared
// by all instances. Captures must end in reverse order of creation, since each restores the sink
// it replaced.
class LogCapture {
 public:
  LogCapture() {
    // Also empties what an enclosing capture has gathered so far.
    lines().clear();
    previous_ = terminal::parser_log::setSink(&sink);
  }
  ~LogCapture() { terminal::parser_log::setSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // Counts whole-line matches, scope prefix included; a substring counts as nothing.
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

 private:
  static void sink(terminal::parser_log::Level, std::string_view scope, std::string_view msg) {
    lines().push_back(std::string(scope) + ": " + std::string(msg));
  }
  terminal::parser_log::Sink previous_;
};

}  // namespace kel::test
