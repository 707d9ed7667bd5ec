// The verb table of the command line: one row per first word, from which
// the parser dispatch, the usage page, the verb help texts, the hidden-verb
// list and the retired-verb refusals are all read.
#include "cli/command.h"

#include <utility>
#include <variant>

#include "cli/attach_verb.h"
#include "cli/command_options.h"
#include "cli/history_verb.h"
#include "cli/kill_verb.h"
#include "cli/new_verb.h"
#include "cli/send_verb.h"
#include "cli/ssh_entry_verb.h"
#include "cli/up_verb.h"

namespace kel::command {
namespace {

using std::string_view;

// The public verbs in the order of the usage page, then the frame's own
// verbs, the hidden entry verbs, the unknown word and the retired verbs.
constexpr VerbRow kVerbs[] = {
    {.tag = Tag::push,
     .word = "push",
     .usage = "push config",
     .summary = "Inspect or configure local push gateway",
     .help = "Usage: kel push config [--gateway <url>|off] [--token-stdin]\n"
             "       kel push config --terminal-notifications on|off\n"
             "\n"
             "Show or change this home's push gateway setting. KEL_PUSH_GATEWAY\n"
             "overrides the stored URL.\n"
             "\n",
     .options = pushConfigOptions,
     .option_column = 33,
     .subcommands = "config",
     .named_subcommands = "config",
     .parse = parseAs<PushConfigArgs, parsePushConfigArgs>,
     .help_form = HelpForm::none,
     .home = HomeForm::inline_},
    up_verb::kRow,
    {.tag = Tag::down,
     .word = "down",
     .usage = "down <host>",
     .summary = "Disconnect; leave shells running",
     .help = "Usage: kel down <host>\n"
             "\n"
             "Disconnect from a host: close its shared SSH transport and tunnels. Shells\n"
             "on the host keep running; attach again later with 'kel up <host>'. To\n"
             "destroy shells use 'kel kill --all <host>'.\n"
             "\n"
             "Arguments:\n"
             "  host         Host alias or ssh destination\n"
             "\n",
     .help_after = "\n",
     .options = downOptions,
     .option_column = 13,
     .exit_codes = true,
     .parse = parseAs<DownArgs, parseDownArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::inline_},
    {.tag = Tag::doctor,
     .word = "doctor",
     .usage = "doctor [target]",
     .summary = "Run a read-only session diagnostics pipeline",
     .help = "Usage: kel doctor [target] [options]\n"
             "\n"
             "Run a read-only diagnostics pipeline for this home or a host and report\n"
             "what it finds. Nothing is changed.\n"
             "\n"
             "Arguments:\n"
             "  target              host, host:project_root, or . for this machine\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit status:\n"
                   "  0 healthy, 2 warnings, 1 failures or the diagnosis itself failed,\n"
                   "  70 the worker could not confirm its release, 128+n the worker died of\n"
                   "  signal n, 130 interrupted\n",
     .options = doctorOptions,
     .option_column = 20,
     .parse = parseAs<DoctorArgs, parseDoctorArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::none},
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
    attach_verb::kRow,
    send_verb::kRow,
    history_verb::kRow,
    new_verb::kRow,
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
    {.tag = Tag::host,
     .word = "host",
     .usage = "host ls|rm <host>",
     .summary = "List or remove the hosts this client connects to",
     .help = "Usage: kel host ls\n"
             "       kel host rm <host>\n"
             "\n"
             "List the hosts this client connects to, or forget one.\n"
             "\n"
             "Subcommands:\n"
             "  ls          List hosts\n"
             "  rm <host>   Remove a host from config.json\n",
     .options = hostOptions,
     .subcommands = "ls;rm",
     .named_subcommands = "ls, rm",
     .parse = parseAs<HostArgs, parseHostArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::inline_},
    {.tag = Tag::config,
     .word = "config",
     .usage = "config program-resume [on|off]",
     .summary = "Inspect or set per-device program resume",
     .help = "Usage: kel config program-resume [on|off]\n"
             "\n"
             "Show or set whether programs that registered for resume are relaunched\n"
             "when a shell restarts on this device.\n"
             "\n"
             "Subcommands:\n"
             "  program-resume [on|off]   Show, or set, the switch\n",
     .options = configOptions,
     .subcommands = "program-resume",
     .named_subcommands = "program-resume",
     .parse = parseAs<ConfigArgs, parseConfigArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::inline_},
    {.tag = Tag::daemon,
     .word = "daemon",
     .usage = "daemon --ensure|--stop",
     .summary = "Start or stop this home's kel daemon",
     .help = "Usage: kel daemon --ensure [--budget-ms=N]\n"
             "       kel daemon --start-if-absent [--budget-ms=N]\n"
             "       kel daemon --stop\n"
             "       kel daemon --check-home\n"
             "       kel daemon --publish-launcher --from <path>\n"
             "\n"
             "Start, stop or check this home's kel daemon.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit codes:\n"
                   "  2 --budget-ms out of range, 3 a successor daemon was left serving\n",
     .options = daemonOptions,
     .option_column = 20,
     .parse = parseAs<DaemonArgs, parseDaemonArgs>,
     // The daemon verb resolves (and may refuse) the home before its help.
     .help_form = HelpForm::none,
     .home = HomeForm::none},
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
    {.tag = Tag::pair,
     .word = "pair",
     .usage = "pair [options]",
     .summary = "Enroll a phone on this host",
     .help = "Usage: kel pair [options]\n"
             "\n"
             "Enroll a phone on this host: mint a pairing payload, show it as a QR code\n"
             "and wait for the phone to consume it. Run it on the machine the phone\n"
             "will dial; it takes no host.\n"
             "\n",
     .help_after = "\n",
     .options = pairOptions,
     .option_column = 32,
     .parse = parseAs<PairArgs, parsePairArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::none},
    {.tag = Tag::push_gateway,
     .word = "push-gateway",
     .help = "Usage: kel push-gateway [options]\n"
             "\n"
             "Run the push gateway server. Credentials come from the KEL_PUSH_*\n"
             "environment variables; without them the gateway runs in recording mode\n"
             "and prints each provider request.\n"
             "\n",
     .help_after = "\n",
     .options = pushGatewayOptions,
     .option_column = 24,
     .parse = parseAs<PushGatewayArgs, parsePushGatewayArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::none},
    {.tag = Tag::app,
     .word = "app",
     .usage = "app <command> --home <path>",
     .summary = "Control one explicitly addressed Kel.app",
     .help = "Usage: kel app list --home HOME [--host HOST] [--json]\n"
             "       kel app inspect --home HOME --app UUID [--host HOST] [--contents] [--json]\n"
             "       kel app split --home HOME --app UUID --pane UUID --direction D [--timeout-ms N] [--no-wait] [--json]\n"
             "       kel app detach --home HOME --app UUID --pane UUID [--timeout-ms N] [--no-wait] [--json]\n"
             "       kel app plan split|detach --home HOME --app UUID --pane UUID [--direction D] [--json]\n"
             "       kel app apply UUID --home HOME --app UUID [--timeout-ms N] [--no-wait] [--json]\n"
             "       kel app operation UUID --home HOME --app UUID [--json]\n"
             "       kel app wait UUID --home HOME --app UUID [--timeout-ms N] [--json]\n"
             "       kel app cancel UUID --home HOME --app UUID [--json]\n"
             "       kel app watch --home HOME --app UUID --since CURSOR [--timeout-ms N] [--json]\n"
             "       kel app capture --home HOME --app UUID --window UUID --output PATH [--json]\n"
             "       kel app accessibility --home HOME --app UUID --window UUID [--json]\n"
             "       kel app disconnect --home HOME --app UUID [--json]\n"
             "\n"
             "Control one explicitly addressed Kel.app through its app-control endpoint.\n"
             "HOME is the absolute home of that desktop endpoint, never an inferred\n"
             "workload source. With --host HOST the endpoint is reached over the existing\n"
             "SSH transport and HOME is its home on that host, written as a remote home:\n"
             "\"~/\" and a path of letters, digits, \".\", \"-\", \"_\" and \"/\" (an absolute path\n"
             "is refused there). Split directions are right, left, up and down. The app\n"
             "must have been launched with KEL_APP_CONTROL=local or connected from its\n"
             "application menu.\n"
             "Ordinary split and detach print a receipt before apply: a caller that loses\n"
             "the connection keeps the receipt's operation UUID and inspects or waits for\n"
             "it instead of repeating the action. --no-wait reports acceptance only.\n"
             "\n",
     .help_after = "\n"
                   "\n"
                   "Exit status: 0 success, 2 usage or invalid arguments, 3 timeout, 4 conflict,\n"
                   "5 unavailable, 6 failed, 7 cancelled, 8 version, 9 capacity or size,\n"
                   "10 too late, 11 OS observation unavailable.\n",
     .options = appOptions,
     .option_column = 17,
     .subcommands = "list;inspect;split;detach;plan;plan split;plan detach;apply;operation;wait;cancel;watch;"
     "capture;accessibility;disconnect",
     .parse = parseAs<AppArgs, parseAppArgs>,
     .help_form = HelpForm::help_text,
     .home = HomeForm::none},
    {.tag = Tag::version,
     .word = "version",
     .usage = "version",
     .summary = "Print version",
     .help = "Usage: kel version [--verbose]\n"
             "\n"
             "Print this build's version and commit. --verbose (or -v) also checks the\n"
             "build record carried in the executable against the build compiled into it\n"
             "and prints the full build description; a record that disagrees ends with\n"
             "status 1.\n"},
    {.tag = Tag::help,
     .word = "help",
     .usage = "help [command|topic]",
     .summary = "Print help",
     .help = "Usage: kel help [command|topic]\n"
             "\n"
             "Print the commands and topics, the usage of one command, or one topic.\n"
             "A name that is neither ends with status 1.\n"},
    {.tag = Tag::mobile_file_read,
     .word = "_mobile-file-read-v1",
     .hidden = true,
     .parse = parseAs<MobileFileReadArgs, parseMobileFileReadArgs>},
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
