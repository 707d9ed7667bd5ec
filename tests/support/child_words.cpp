/*
 * Builds a child's environment and argument array from copied strings, leaving environ itself
 * unchanged.
 */
#include "support/child_words.h"

#include <utility>

extern char** environ;

namespace kel::test {

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : extra) {
    const auto name = kv.substr(0, kv.find('='));
    // Comparing through the '=' keeps PATHS when PATH is set; of duplicates in extra, the last
    // wins.
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0 || s == name; });
    if (kv.find('=') != std::string::npos) env.push_back(kv);  // "NAME" alone unsets
  }
  return env;
}

CStrings::CStrings(std::vector<std::string> words) : words_(std::move(words)) {
  pointers_.reserve(words_.size() + 1);
  // Points into the strings of words_ themselves, which must not be resized or replaced
  // afterwards.
  for (auto& s : words_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

}  // namespace kel::test
