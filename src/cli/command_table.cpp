// The verb table of the command line: one row per first word, from which
// the parser dispatch, the usage page, the verb help texts, the hidden-verb
// list and the retired-verb refusals are all read.
#include "cli/command.h"

#include <utility>
#include <variant>

#include "base/keld_launcher.h"
#include "cli/attention_verb.h"
#include "cli/command_options.h"
#include "cli/completions_verb.h"
#include "cli/kill_verb.h"
#include "cli/label_verb.h"
#include "cli/ls_verb.h"
#include "cli/presence_verb.h"
#include "cli/provenance_verb.h"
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
    attention_verb::kRow,
    presence_verb::kRow,
    provenance_verb::kRow,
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
