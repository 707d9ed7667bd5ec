// The verb table of the command line: one row per first word, from which
// the parser dispatch, the usage page, the verb help texts, the hidden-verb
// list and the retired-verb refusals are all read.
#include "cli/command.h"

#include <utility>
#include <variant>

#include "base/keld_launcher.h"
#include "cli/app_verb.h"
#include "cli/command_options.h"
#include "cli/config_verb.h"
#include "cli/daemon_verb.h"
#include "cli/doctor_verb.h"
#include "cli/down_verb.h"
#include "cli/frame_verbs.h"
#include "cli/host_verb.h"
#include "cli/kill_verb.h"
#include "cli/mobile_file_read_verb.h"
#include "cli/pair_verb.h"
#include "cli/push_gateway_verb.h"
#include "cli/push_verb.h"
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
    {.tag = Tag::ls,
     .word = "ls",
     .usage = "ls [host] [--deadline-ms N]",
     .summary = "Shell inventory by durable handle, from the daemons",
     .help = "Usage: kel ls [host] [--deadline-ms N] [--prefix P] [--backing-ids] [--json]\n"
             "\n"
             "List shells by durable handle, as the daemons of this machine and the\n"
             "configured hosts report them. Hosts that do not answer in time are listed\n"
             "as unreachable.\n"
             "\n"
             "Arguments:\n"
             "  host               List only this host (exact slug or host name)\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Output columns:\n"
                   "  handle, backing id, status, foreground command, working directory,\n"
                   "  annotations. The backing id (s0.g1: what send, wait and watch take) is\n"
                   "  printed only when standard output is not a terminal, so a pipe or a file\n"
                   "  gets it and a terminal shows the handle alone.\n",
     .options = lsOptions,
     .option_column = 19,
     .parse = parseAs<LsArgs, parseLsArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::inline_},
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
    {.tag = Tag::which,
     .word = "which",
     .usage = "which <pid>",
     .summary = "Name the shell a process is running inside",
     .help = "Usage: kel which <pid>\n"
             "\n"
             "Name the shell a process is running inside.\n"
             "\n",
     .help_after = "\n",
     .options = whichOptions,
     .option_column = 13,
     .parse = parseAs<WhichArgs, parseWhichArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::inline_},
    {.tag = Tag::label,
     .word = "label",
     .usage = "label [host/]<backing> [k=v ...]",
     .summary = "Set or print a backing's durable labels",
     .help = "Usage: kel label [<host>/]<backing-id> [k=v ...]\n"
             "\n"
             "Print a backing's durable labels, or set them.\n"
             "\n",
     .help_after = "\n",
     .options = labelOptions,
     .option_column = 13,
     .parse = parseAs<LabelArgs, parseLabelArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::inline_,
     .target = TargetForm::shell},
    {.tag = Tag::watch,
     .word = "watch",
     .usage = "watch [host/]<backing> --until S",
     .summary = "Block until a backing reaches a state",
     .help = "Usage: kel watch [<host>/]<backing-id> --until done|blocked|gone|exited [--timeout S]\n"
             "       kel watch --all --json [--label k=v]\n"
             "\n"
             "Block until a backing reaches a state (default timeout 60 seconds), or\n"
             "stream every backing's changes as NDJSON.\n"
             "\n"
             "States:\n"
             "  done, blocked, gone, exited\n"
             "\n",
     .help_after = "\n",
     .options = watchOptions,
     .option_column = 15,
     .parse = parseAs<WatchArgs, parseWatchArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::or_fatal,
     .target = TargetForm::shell},
    {.tag = Tag::wait,
     .word = "wait",
     .usage = "wait [host/]<backing> [--timeout S]",
     .summary = "Block until a detached task exits; propagate its code",
     .help = "Usage: kel wait [<host>/]<backing-id> [--timeout S]\n"
             "\n"
             "Block until a detached task exits and exit with its status (default\n"
             "timeout 600 seconds).\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit status:\n"
                   "  the task's own, 3 timed out, 42 gone or not recorded, 141 reader gone\n",
     .options = waitOptions,
     .option_column = 14,
     .parse = parseAs<WaitArgs, parseWaitArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::or_fatal,
     .target = TargetForm::shell},
    {.tag = Tag::completions,
     .word = "completions",
     .usage = "completions",
     .summary = "Print shell handle candidates",
     .help = "Usage: kel completions [--deadline-ms N]\n"
             "\n"
             "Print shell handle candidates for shell completion, one per line.\n"
             "\n",
     .help_after = "\n",
     .options = completionsOptions,
     .option_column = 18,
     .parse = parseAs<CompletionsArgs, parseCompletionsArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::inline_},
    host_verb::kRow,
    config_verb::kRow,
    daemon_verb::kRow,
    {.tag = Tag::attention,
     .word = "attention",
     .usage = "attention [--state S] [--clear]",
     .summary = "Submit surface attention (agent plugins)",
     .help = "Usage: kel attention [--state S] [--reason T] [--native-session ID] [--progress JSON] [--clear]\n"
             "       kel attention dismiss [<host>/]<handle> [--id ID] [--json]\n"
             "       kel attention --doctor [--json]\n"
             "\n"
             "Report attention for the calling shell (used by agent plugins), clear it,\n"
             "dismiss a program's attention, or check the plugin wiring.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit status: 2 for usage errors, 47 for an indeterminate dismiss.\n",
     .options = attentionOptions,
     .option_column = 21,
     .subcommands = "dismiss",
     .parse = parseAs<AttentionArgs, parseAttentionArgs>,
     .help_form = HelpForm::none,
     .home = HomeForm::none,
     .target = TargetForm::shell},
    {.tag = Tag::presence,
     .word = "presence",
     .usage = "presence [here|away|--wait here]",
     .summary = "Read, set, or wait for operator presence",
     .help = "Usage: kel presence [--json]\n"
             "       kel presence here [--for DURATION]\n"
             "       kel presence away\n"
             "       kel presence --wait here [--timeout S]\n"
             "\n"
             "Read, set or wait for operator presence. Presence 'here' lapses after\n"
             "15 minutes unless --for says otherwise.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit status: 2 for usage errors.\n",
     .options = presenceOptions,
     .option_column = 17,
     .subcommands = "here;away",
     .parse = parseAs<PresenceArgs, parsePresenceArgs>,
     .help_form = HelpForm::none,
     .home = HomeForm::none},
    {.tag = Tag::provenance,
     .word = "provenance",
     .help = "Usage: kel provenance match --pid PID --hook-output|--json\n"
             "\n"
             "Check the relay markers in a prompt handed to an agent hook on standard\n"
             "input, binding them to the shell that runs PID.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit status: 2 for usage errors.\n",
     .options = provenanceOptions,
     .option_column = 17,
     .subcommands = "match",
     .parse = parseAs<ProvenanceArgs, parseProvenanceArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::none},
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

// `__complete` is the completions verb read by a parser that never fails.
constexpr VerbRow kCompleteAlias = {.tag = Tag::completions,
                                    .word = "__complete",
                                    .parse = parseAs<CompletionsArgs, parseCompleteArgs>,
                                    .help_form = HelpForm::help_text,
                                    .home = HomeForm::inline_};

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
  if (word == kCompleteAlias.word) return &kCompleteAlias;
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
