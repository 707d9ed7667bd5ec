// The verb table of the command line: one row per first word, from which
// the parser dispatch, the usage page, the verb help texts, the hidden-verb
// list and the retired-verb refusals are all read.
#include "cli/command.h"

#include <utility>
#include <variant>

#include "base/keld_launcher.h"
#include "cli/app_verb.h"
#include "cli/attention_verb.h"
#include "cli/command_options.h"
#include "cli/completions_verb.h"
#include "cli/config_verb.h"
#include "cli/daemon_verb.h"
#include "cli/doctor_verb.h"
#include "cli/down_verb.h"
#include "cli/frame_verbs.h"
#include "cli/host_verb.h"
#include "cli/kill_verb.h"
#include "cli/label_verb.h"
#include "cli/ls_verb.h"
#include "cli/mobile_file_read_verb.h"
#include "cli/pair_verb.h"
#include "cli/presence_verb.h"
#include "cli/provenance_verb.h"
#include "cli/push_gateway_verb.h"
#include "cli/push_verb.h"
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
    {.tag = Tag::up,
     .word = "up",
     .usage = "up [host] [path] [options]",
     .summary = "Ensure a host and attach or create a shell",
     .help = "Usage: kel up [host] [path] [options] [--exec -- <argv>]\n"
             "\n"
             "Ensure a host is connected (deploying kel and starting its daemon when\n"
             "needed), then attach to a shell there or create one. Without a host, the\n"
             "configured default host is used, else this machine.\n"
             "\n"
             "Arguments:\n"
             "  host                 Host alias or ssh destination (host:path was removed)\n"
             "  path                 Project directory; a first argument starting with / or ~\n"
             "                       is a path on the default host\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Examples:\n"
                   "  kel up devhost ~/work\n"
                   "  kel up devhost --exec -- make test\n",
     .options = upOptions,
     .option_column = 21,
     .exit_codes = true,
     .parse = parseAs<UpArgs, parseUpArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::none},
    down_verb::kRow,
    doctor_verb::kRow,
    ls_verb::kRow,
    {.tag = Tag::attach,
     .word = "attach",
     .usage = "attach [host/]<handle>",
     .summary = "Attach to a shell by durable handle",
     .help = "Usage: kel attach [<host>/]<handle>\n"
             "       kel attach [<host>/]<handle> -- <argv>\n"
             "\n"
             "Attach this terminal to a shell by its durable handle. Detach and the\n"
             "shell keeps running.\n"
             "\n"
             "Arguments:\n"
             "  [<host>/]<handle>       s3, or devhost/s3 for a shell on another host\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit codes:\n"
                   "  42 backing gone, 43 backing absent or end unconfirmed, 44 retry\n",
     .options = attachOptions,
     .option_column = 24,
     .parse = parseAs<AttachRequest, parseAttachArgs>,
     .help_form = HelpForm::command_help,
     .home = HomeForm::or_fatal,
     .target = TargetForm::shell},
    {.tag = Tag::send,
     .word = "send",
     .usage = "send [host/]<backing> [--enter|--key]",
     .summary = "Send acknowledged text or keys to a shell",
     .help = "Usage: kel send [<host>/]<backing-id> [--enter] [--] [text...]\n"
             "       kel send [<host>/]<backing-id> --key <name> [--key <name> ...]\n"
             "\n"
             "Send text or named keys to a shell and wait for the acknowledgement.\n"
             "Without text, the text is read from standard input.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit codes:\n"
                   "  45 target blocked on an open question, 46 attention state unknown\n",
     .options = sendOptions,
     .option_column = 26,
     .parse = parseAs<SendArgs, parseSendArgs>,
     .help_form = HelpForm::command_help,
     .home = HomeForm::or_fatal,
     .target = TargetForm::shell},
    {.tag = Tag::history,
     .word = "history",
     .usage = "history [host/]<target> --tail N|--all|--screen",
     .summary = "Read history or visible screen",
     .help = "Usage: kel history [<host>/]<target> --screen [--max-bytes B] [--json]\n"
             "       kel history [<host>/]<target> --tail N [--max-bytes B]\n"
             "       kel history [<host>/]<target> --all [--vt|--html] [--timeout S]\n"
             "\n"
             "Read a shell's visible screen, the newest rows of its scrollback, or its\n"
             "whole history.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "The plain text of --screen and --tail writes each backslash, control\n"
                   "character and byte of no valid UTF-8 sequence as \\xNN, so what is read\n"
                   "back cannot drive the terminal it is shown on: a backslash in the shell's\n"
                   "text reads back as \\x5c. --json escapes a backslash as \\\\.\n",
     .options = historyOptions,
     .option_column = 23,
     .parse = parseAs<HistoryArgs, parseHistoryArgs>,
     .help_form = HelpForm::command_help,
     // The run refuses a raw read to a terminal before it resolves the home.
     .home = HomeForm::none,
     .target = TargetForm::shell},
    {.tag = Tag::new_,
     .word = "new",
     .usage = "new [host] [--no-attach]",
     .summary = "Create a persistent shell",
     .help = "Usage: kel new [host] [--no-attach] [--label k=v ...] [--exec -- <argv>]\n"
             "\n"
             "Create a persistent shell on this machine or a host and attach to it.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Examples:\n"
                   "  kel new --no-attach --label role=worker --exec -- make watch\n",
     .options = newOptions,
     .option_column = 21,
     .parse = parseAs<NewArgs, parseNewArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::none},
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
    {.tag = Tag::release_transfer_stage,
     .word = keld_launcher::kReleaseTransferStage,
     .hidden = true,
     .parse = parseAs<ReleaseTransferStageArgs, parseReleaseTransferStageArgs>,
     .home = HomeForm::inline_},
    {.tag = Tag::release_transfer_ssh,
     .word = "_release-transfer-ssh-v1",
     .hidden = true,
     .parse = parseAs<ReleaseTransferSshArgs, parseReleaseTransferSshArgs>},
    {.tag = Tag::ssh_launch,
     .word = ssh_launch::kVerb,
     .hidden = true,
     .parse = parseAs<SshLaunchArgs, parseSshLaunchArgs>},
    {.tag = Tag::ssh_ride,
     .word = "_ssh-ride-v1",
     .hidden = true,
     .parse = parseAs<SshRideArgs, parseSshRideArgs>},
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
  std::array<std::uint8_t, kTagCount> out{};
  std::array<bool, kTagCount> seen{};
  for (std::size_t i = 0; i < std::size(kVerbs); ++i) {
    auto t = static_cast<std::size_t>(kVerbs[i].tag);
    if (!seen[t]) out[t] = static_cast<std::uint8_t>(i);
    seen[t] = true;
  }
  return out;
}();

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
  if (!a.dismiss) return std::nullopt;
  return TargetWord{a.dismiss->target, std::nullopt, a.dismiss->local_only};
}

std::optional<TargetWord> lineTargetWord(const Payload& payload) {
  return std::visit(
      [](const auto& args) -> std::optional<TargetWord> {
        if constexpr (requires { targetWordOf(args); }) return targetWordOf(args);
        else return std::nullopt;
      },
      payload);
}

const VerbRow& verbRow(Tag tag) { return kVerbs[kRowOfTag[static_cast<std::size_t>(tag)]]; }

const VerbRow* publicVerb(string_view word) {
  if (word == completions_verb::kAliasRow.word) return &completions_verb::kAliasRow;
  for (const auto& row : kVerbs) {
    if (row.parse != nullptr && !row.hidden && row.word == word) return &row;
  }
  return nullptr;
}

const VerbRow* helpRow(string_view verb) {
  if (verb == "__complete") verb = "completions";
  for (const auto& row : kVerbs) {
    if (!row.help.empty() && row.word == verb) return &row;
  }
  return nullptr;
}

}  // namespace kel::command
