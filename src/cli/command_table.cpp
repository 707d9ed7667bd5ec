// The verb table of the command line: one row per first word, from which
// the parser dispatch, the usage page, the verb help texts, the hidden-verb
// list and the retired-verb refusals are all read.
#include "cli/command.h"

#include <utility>
#include <variant>

#include "base/keld_launcher.h"
#include "cli/app_verb.h"
#include "cli/attach_verb.h"
#include "cli/attention_verb.h"
#include "cli/command_options.h"
#include "cli/completions_verb.h"
#include "cli/config_verb.h"
#include "cli/daemon_verb.h"
#include "cli/doctor_verb.h"
#include "cli/down_verb.h"
#include "cli/frame_verbs.h"
#include "cli/history_verb.h"
#include "cli/host_verb.h"
#include "cli/kill_verb.h"
#include "cli/label_verb.h"
#include "cli/ls_verb.h"
#include "cli/mobile_file_read_verb.h"
#include "cli/new_verb.h"
#include "cli/pair_verb.h"
#include "cli/presence_verb.h"
#include "cli/provenance_verb.h"
#include "cli/push_gateway_verb.h"
#include "cli/push_verb.h"
#include "cli/send_verb.h"
#include "cli/ssh_entry_verb.h"
#include "cli/up_verb.h"
#include "cli/wait_verb.h"
#include "cli/watch_verb.h"
#include "cli/which_verb.h"
#include "ssh/ssh_launch.h"

namespace kel::command {
namespace {

using std::string_view;

// The public verbs in the order of the usage page, then the frame's own
// verbs, the hidden entry verbs, the unknown word and the retired verbs.
constexpr VerbRow kVerbs[] = {
    push_verb::kRow,
    up_verb::kRow,
    down_verb::kRow,
    doctor_verb::kRow,
    ls_verb::kRow,
    attach_verb::kRow,
    send_verb::kRow,
    history_verb::kRow,
    new_verb::kRow,
    kill_verb::kRow,
    which_verb::kRow,
    label_verb::kRow,
    watch_verb::kRow,
    wait_verb::kRow,
    completions_verb::kRow,
    host_verb::kRow,
    config_verb::kRow,
    daemon_verb::kRow,
    attention_verb::kRow,
    presence_verb::kRow,
    provenance_verb::kRow,
    pair_verb::kRow,
    push_gateway_verb::kRow,
    app_verb::kRow,
    frame_verbs::kVersionRow,
    frame_verbs::kHelpRow,
    mobile_file_read_verb::kRow,
    ssh_entry_verb::kReleaseTransferStageRow,
    ssh_entry_verb::kReleaseTransferSshRow,
    ssh_entry_verb::kSshLaunchRow,
    ssh_entry_verb::kSshRideRow,
    {.tag = Tag::unknown, .word = ""},
    {.tag = Tag::unknown, .word = "list", .retired = "kel ls"},
    {.tag = Tag::unknown, .word = "shell", .retired = "kel new"},
    {.tag = Tag::unknown, .word = "status", .retired = "kel ls / kel doctor"},
    {.tag = Tag::unknown, .word = "prune", .retired = "kel kill"},
    {.tag = Tag::unknown, .word = "workspace", .retired = "no replacement; arrangements are client-owned"},
    {.tag = Tag::unknown,
     .word = "project-config",
     .retired = "no replacement; project configuration was removed"}
};

// The first row of each tag.
constexpr std::array<std::uint8_t, kTagCount> kRowOfTag = [] {
  // Tag::unknown is shared by the empty word and the retired verbs, so `seen` keeps the first row
  // met, and verbRow(Tag::unknown) gives the row with the empty word. That row therefore has to
  // stay ahead of the retired ones. An index fits its byte only while the table has at most 256
  // rows.
  std::array<std::uint8_t, kTagCount> out{};
  std::array<bool, kTagCount> seen{};
  for (std::size_t i = 0; i < std::size(kVerbs); ++i) {
    auto t = static_cast<std::size_t>(kVerbs[i].tag);
    if (!seen[t]) out[t] = static_cast<std::uint8_t>(i);
    seen[t] = true;
  }
  return out;
}();

// A tag left out of the table keeps index 0 above, and row 0 carries another tag, so the
// comparison fails and the build stops. Without this, verbRow would hand back another verb's row.
constexpr bool everyTagHasARow() {
  for (std::size_t t = 0; t < kTagCount; ++t) {
    if (static_cast<std::size_t>(kVerbs[kRowOfTag[t]].tag) != t) return false;
  }
  return true;
}
static_assert(everyTagHasARow());

// A row names a target exactly when its verb's arguments carry a target word.
template <std::size_t... I>
constexpr bool targetsMatchWords(std::index_sequence<I...>) {
  return (((kVerbs[kRowOfTag[I]].target != TargetForm::none) ==
           requires(const std::variant_alternative_t<I, Payload>& args) { targetWordOf(args); }) &&
          ...);
}
static_assert(targetsMatchWords(std::make_index_sequence<kTagCount>{}));

}  // namespace

std::span<const VerbRow> verbTable() { return kVerbs; }

namespace {

std::optional<TargetWord> wordOf(std::optional<string_view> word, const std::optional<ShellReference>& reference,
                                 bool local_only) {
  if (!word) return std::nullopt;
  return TargetWord{*word, reference, local_only};
}

}  // namespace

std::optional<TargetWord> targetWordOf(const AttachRequest& a) { return wordOf(a.handle, a.reference, a.local_only); }
std::optional<TargetWord> targetWordOf(const SendArgs& a) { return wordOf(a.handle, a.reference, a.local_only); }
std::optional<TargetWord> targetWordOf(const HistoryArgs& a) { return wordOf(a.handle, a.reference, a.local_only); }
std::optional<TargetWord> targetWordOf(const KillArgs& a) {
  // Under `--all` the host field holds a host rather than a shell, so there is no target word to
  // give.
  if (a.all) return std::nullopt;
  return wordOf(a.host, a.reference, a.local_only);
}
std::optional<TargetWord> targetWordOf(const LabelArgs& a) { return wordOf(a.backing, std::nullopt, a.local_only); }
std::optional<TargetWord> targetWordOf(const WatchArgs& a) {
  if (a.all) return std::nullopt;
  return wordOf(a.backing, std::nullopt, a.local_only);
}
std::optional<TargetWord> targetWordOf(const WaitArgs& a) { return wordOf(a.backing, std::nullopt, a.local_only); }
std::optional<TargetWord> targetWordOf(const AttentionArgs& a) {
  // Only a dismissal names a target, and the test also guards the dereference below.
  if (!a.dismiss) return std::nullopt;
  return TargetWord{a.dismiss->target, std::nullopt, a.dismiss->local_only};
}

std::optional<TargetWord> lineTargetWord(const Payload& payload) {
  return std::visit(
      [](const auto& args) -> std::optional<TargetWord> {
        // The overload is looked for at compile time, so a payload type without one yields nothing
        // and needs no entry here. It is the same test that the static assertion applies to the
        // table.
        if constexpr (requires { targetWordOf(args); }) return targetWordOf(args);
        else return std::nullopt;
      },
      payload);
}

// The assertion above proves a row for each tag, so there is no failure case as long as the tag
// lies below kTagCount.
const VerbRow& verbRow(Tag tag) { return kVerbs[kRowOfTag[static_cast<std::size_t>(tag)]]; }

const VerbRow* publicVerb(string_view word) {
  // The alias has its own row outside kVerbs, where the loop below cannot find it.
  if (word == completions_verb::kAliasRow.word) return &completions_verb::kAliasRow;
  for (const auto& row : kVerbs) {
    // A null parser marks a row that is no verb. This keeps out the retired words, and the empty
    // word too, although they match by name.
    if (row.parse != nullptr && !row.hidden && row.word == word) return &row;
  }
  return nullptr;
}

const VerbRow* helpRow(string_view verb) {
  // The alias row carries no help text, so its word is answered with the text of the full verb.
  // Unlike publicVerb, the loop below also takes a hidden row if it has help text.
  if (verb == "__complete") verb = "completions";
  for (const auto& row : kVerbs) {
    if (!row.help.empty() && row.word == verb) return &row;
  }
  return nullptr;
}

}  // namespace kel::command
