// The command grammar over arbitrary words: the input is split on NUL bytes
// into at most 64 words. Every line either parses into a record whose tag is
// in range and whose texts are views of the input words, or fails with one
// error that has a non-empty message and the exit status 1 or 2.
// The same words go to the verbs' own readers: the first word as a pid
// (`kel which`, `provenance match --pid`, an attention hook's agent pid) and
// as a daemon's reply (a kill batch's, with the other words as the shells
// asked for; a shell listing and a program status reply, read for the
// second word's shell, and the listing's shell pids), and all of them as the words after the native attach
// flag.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.h"
#include "cli/command.h"
#include "cli/shell_program.h"
#include "cli/verb_readers.h"
#include "state/session_state_json.h"

namespace {

namespace vr = kel::verb_readers;

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void verbReaders(const std::vector<std::string_view>& words) {
  const std::string_view first = words.empty() ? std::string_view() : words[0];
  // Plain digits are a pid to every pid reader, the same pid; the wider
  // forms only ever give a pid above 0 to the verbs that want one.
  auto which = vr::parseWhichPid(first);
  auto match = vr::parseMatchPid(first);
  auto agent = vr::parseAgentPid(first);
  if ((which && *which <= 0) || (match && *match <= 0)) std::abort();
  if (match && (which != match || agent != match)) std::abort();

  std::vector<std::string> requested;
  for (std::size_t i = 1; i < words.size(); ++i) requested.emplace_back(words[i]);
  if (auto b = vr::parseBatchReply(first, requested)) {
    for (const auto* names : {&b->failed, &b->unresolved, &b->cancelled}) {
      for (const auto& n : *names) {
        if (!listed(requested, n)) std::abort();
      }
    }
    for (const auto& n : b->exit_pending) {
      if (!listed(b->failed, n)) std::abort();
    }
    for (const auto& [name, cause] : b->causes) {
      if (!listed(b->failed, name) || listed(b->exit_pending, name) || cause.empty()) std::abort();
    }
  }
  if (auto tree = kel::strict_json::parseTree(first)) {
    const std::string_view backing = words.size() > 1 ? words[1] : std::string_view();
    if (auto facts = vr::parseShellFacts(tree->root(), backing); facts && facts->pid && *facts->pid < 1) std::abort();
  }
  // Every shell pid `kel which` walks to is a pid, each with its name.
  if (auto pids = vr::readShellPids(kel::session_state::json::parse(first))) {
    if (pids->names.size() != pids->pids.size()) std::abort();
    for (std::int32_t pid : pids->pids) {
      if (pid < 1) std::abort();
    }
  }
  // A program status reply is an entry only when it fits and names the
  // shell asked for; a lifecycle it gives is never from before the epoch.
  {
    namespace sp = kel::shell_program;
    const std::string_view backing = words.size() > 1 ? words[1] : std::string_view();
    const sp::ProgramObservation program = sp::readProgramReply(backing, first);
    if (program.kind == sp::ProgramObservation::Kind::legacy) std::abort();
    if (program.kind == sp::ProgramObservation::Kind::entry && first.size() > 1024) std::abort();
    if (program.kind != sp::ProgramObservation::Kind::entry && program.lifecycle) std::abort();
    if (program.lifecycle && program.lifecycle->ts < 0) std::abort();
  }

  static const kel::command::Isolation channel;
  if (auto req = vr::parseNativeAttach(kel::command::Words(words), &channel)) {
    if (req->native_channel != &channel || !req->local_only || !req->no_create || req->detached || req->show_help) {
      std::abort();
    }
  }
}

}  // namespace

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
  verbReaders(words);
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
