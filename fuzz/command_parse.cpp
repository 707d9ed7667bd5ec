// The command grammar over arbitrary words: the input is split on NUL bytes
// into at most 64 words. Every line either parses into a record whose tag is
// in range and whose texts are views of the input words, or fails with one
// error that has a non-empty message and the exit status 1 or 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= input.size() && words.size() < kel::command::kMaxWords && size > 0) {
    auto nul = input.find('\0', start);
    words.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos
                                                                       : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  kel::command::ParseDiagnostics diag;
  auto cmd = kel::command::parseCommand(kel::command::Words(words), diag);
  if (cmd) {
    if (static_cast<std::size_t>(cmd->tag()) >= kel::command::kTagCount) std::abort();
    // The help name, when there is one, is a view of the input.
    if (cmd->tag() == kel::command::Tag::help) {
      const auto& name = cmd->as<kel::command::HelpArgs>().command;
      if (name && !name->empty() &&
          (name->data() < input.data() || name->data() + name->size() > input.data() + size)) {
        std::abort();
      }
    }
    return 0;
  }
  if (cmd.error() == kel::Error::HelpRequested) std::abort();  // the frame turns it into help
  if (kel::command::parseErrorMessage(cmd.error(), diag).empty()) std::abort();
  int code = kel::command::parseErrorExitCode(cmd.error(), diag);
  if (code != 1 && code != 2) std::abort();
  if (diag.token && !diag.token->empty() &&
      (diag.token->data() < input.data() || diag.token->data() + diag.token->size() > input.data() + size)) {
    // Tokens are views of the words, or one of the parser's own literals.
    if (*diag.token != "--enter" && *diag.token != "--" && *diag.token != "--relay-provenance-v1" &&
        *diag.token != "--key" && *diag.token != "provenance") {
      std::abort();
    }
  }
  return 0;
}
