// The help tables of the command line: the verb help texts, the root command
// rows of the usage page and the retired verbs. Usage and help output are
// generated from these rows.
#include <unistd.h>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "cli/help_topics.h"
#include "cli/io_bridge.h"

namespace kel::command {
namespace {

using std::string_view;

struct CommandHelp {
  string_view name;
  string_view text;
  // Subcommands that route `<verb> <sub> --help` here, ";"-separated.
  string_view subcommands;
  bool exit_codes;  // the text closes with the exit-code block
};

constexpr CommandHelp kHelp[] = {
    {"up",
     "Usage: kel up [host] [path] [options] [--exec -- <argv>]\n"
     "\n"
     "Ensure a host is connected (deploying kel and starting its daemon when\n"
     "needed), then attach to a shell there or create one. Without a host, the\n"
     "configured default host is used, else this machine.\n"
     "\n"
     "Arguments:\n"
     "  host                 Host alias or ssh destination (host:path was removed)\n"
     "  path                 Project directory; a first argument starting with / or ~\n"
     "                       is a path on the default host\n"
     "\n"
     "Options:\n"
     "  --exec -- <argv>     Run exactly this argv in a new shell (must come last)\n"
     "  --env NAME=VALUE     Give the new shell this variable (repeatable, 32 in all)\n"
     "  --inherit NAME       Give the new shell this caller's variable\n"
     "  --no-attach          Ensure the host only; attach or create nothing\n"
     "  --forward-agent      Forward the local SSH agent to the host\n"
     "  --no-forward-agent   Do not forward the SSH agent\n"
     "  --progress           Show progress lines\n"
     "  --no-progress        Hide progress lines\n"
     "  --log-json           Write phase logs as NDJSON\n"
     "  --log-file <path>    Write NDJSON phase logs to a file\n"
     "  --verbose            Print the resolved transport configuration\n"
     "  -h, --help           Show this help\n"
     "\n"
     "Examples:\n"
     "  kel up devhost ~/work\n"
     "  kel up devhost --exec -- make test\n",
     "", true},
    {"down",
     "Usage: kel down <host>\n"
     "\n"
     "Disconnect from a host: close its shared SSH transport and tunnels. Shells\n"
     "on the host keep running; attach again later with 'kel up <host>'. To\n"
     "destroy shells use 'kel kill --all <host>'.\n"
     "\n"
     "Arguments:\n"
     "  host         Host alias or ssh destination\n"
     "\n"
     "Options:\n"
     "  -h, --help   Show this help\n",
     "", true},
    {"doctor",
     "Usage: kel doctor [target] [options]\n"
     "\n"
     "Run a read-only diagnostics pipeline for this home or a host and report\n"
     "what it finds. Nothing is changed.\n"
     "\n"
     "Arguments:\n"
     "  target              host, host:project_root, or . for this machine\n"
     "\n"
     "Options:\n"
     "  --json              Print the report as JSON\n"
     "  --bundle [path]     Also write a redacted bundle (default kel-doctor-bundle.tar.gz)\n"
     "  --log-file <path>   Include an NDJSON phase log in the bundle\n"
     "  --shell <id>        Report on one handle or backing id only\n"
     "  -h, --help          Show this help\n"
     "\n"
     "Exit status:\n"
     "  0 healthy, 1 problems found, 2 the diagnosis itself failed, 130 interrupted\n",
     "", false},
    {"ls",
     "Usage: kel ls [host] [--deadline-ms N] [--prefix P] [--backing-ids] [--json]\n"
     "\n"
     "List shells by durable handle, as the daemons of this machine and the\n"
     "configured hosts report them. Hosts that do not answer in time are listed\n"
     "as unreachable.\n"
     "\n"
     "Arguments:\n"
     "  host               List only this host (exact slug or host name)\n"
     "\n"
     "Options:\n"
     "  --deadline-ms N    Per-host deadline, 1000 to 60000 (default 10000)\n"
     "  --prefix P         Keep rows whose backing id starts with P\n"
     "  --backing-ids      Print backing ids only\n"
     "  --json             One JSON object per line, ending with a summary\n"
     "  -h, --help         Show this help\n"
     "\n"
     "Output columns:\n"
     "  handle, status, foreground command, working directory, annotations\n",
     "", false},
    {"attach",
     "Usage: kel attach [<host>/]<handle>\n"
     "       kel attach [<host>/]<handle> -- <argv>\n"
     "\n"
     "Attach this terminal to a shell by its durable handle. Detach and the\n"
     "shell keeps running.\n"
     "\n"
     "Arguments:\n"
     "  [<host>/]<handle>       s3, or devhost/s3 for a shell on another host\n"
     "\n"
     "Options:\n"
     "  --no-create             Attach only; never create the backing\n"
     "  --exact-backing         Attach only the named generation (s3.g7)\n"
     "  --expect-backing <id>   Refuse unless the handle is this backing\n"
     "  --local-only            Refuse a shell on another host\n"
     "  -h, --help              Show this help\n"
     "\n"
     "Exit codes:\n"
     "  42 backing gone, 43 backing absent or end unconfirmed, 44 retry\n",
     "", false},
    {"send",
     "Usage: kel send [<host>/]<backing-id> [--enter] [--] [text...]\n"
     "       kel send [<host>/]<backing-id> --key <name> [--key <name> ...]\n"
     "\n"
     "Send text or named keys to a shell and wait for the acknowledgement.\n"
     "Without text, the text is read from standard input.\n"
     "\n"
     "Options:\n"
     "  --enter                   Submit with one carriage return\n"
     "  --key <name>              Send a named key (keys go last)\n"
     "  --expect-label k=v        Refuse unless the shell carries this label\n"
     "  --expect-fg <command>     Refuse unless this command is in the foreground\n"
     "  --expect-backing <id>     Refuse unless the target is this backing\n"
     "  --answer-from-human       Relay a human's answer for a reviewed screen\n"
     "  --expect-screen <hash>    The screen_hash from 'kel history --screen --json'\n"
     "  --local-only              Refuse a shell on another host\n"
     "  -h, --help                Show this help\n"
     "\n"
     "Exit codes:\n"
     "  45 target blocked on an open question, 46 attention state unknown\n",
     "", false},
    {"history",
     "Usage: kel history [<host>/]<target> --screen [--max-bytes B] [--json]\n"
     "       kel history [<host>/]<target> --tail N [--max-bytes B]\n"
     "       kel history [<host>/]<target> --all [--vt|--html] [--timeout S]\n"
     "\n"
     "Read a shell's visible screen, the newest rows of its scrollback, or its\n"
     "whole history.\n"
     "\n"
     "Options:\n"
     "  --screen               The current screen (max bytes 1024..1048576)\n"
     "  --json                 Screen as JSON (with --screen)\n"
     "  --schema-version 2|3   JSON schema (with --screen --json)\n"
     "  --styles               Styled cells (schema 3)\n"
     "  --tail N               The newest N rows, 1 to 200\n"
     "  --max-bytes B          Output bound (tail: 1024..65536)\n"
     "  --all                  The whole history\n"
     "  --vt, --html           Output format of --all\n"
     "  --timeout S            Limit of an --all read, 1 to 86400 seconds\n"
     "  --expect-backing <id>  Refuse unless the target is this backing\n"
     "  --local-only           Refuse a shell on another host\n"
     "  -h, --help             Show this help\n",
     "", false},
    {"daemon",
     "Usage: kel daemon --ensure [--budget-ms=N]\n"
     "       kel daemon --start-if-absent [--budget-ms=N]\n"
     "       kel daemon --stop\n"
     "       kel daemon --check-home\n"
     "       kel daemon --publish-launcher --from <path>\n"
     "\n"
     "Start, stop or check this home's kel daemon.\n"
     "\n"
     "Options:\n"
     "  --ensure            Make sure a daemon of this build serves the home\n"
     "  --start-if-absent   Start one only when none answers; prints existing or started\n"
     "  --stop              Stop the daemon and its watch hub\n"
     "  --check-home        Check that the home's state can be read\n"
     "  --budget-ms=N       Readiness budget, 100 to 600000 milliseconds\n"
     "  --home <path>       Refuse unless the home is this path\n"
     "  -h, --help          Show this help\n"
     "\n"
     "Exit codes:\n"
     "  2 --budget-ms out of range, 3 a successor daemon was left serving\n",
     "", false},
    {"attention",
     "Usage: kel attention [--state S] [--reason T] [--native-session ID] [--progress JSON] [--clear]\n"
     "       kel attention dismiss [<host>/]<handle> [--id ID] [--json]\n"
     "       kel attention --doctor [--json]\n"
     "\n"
     "Report attention for the calling shell (used by agent plugins), clear it,\n"
     "dismiss a program's attention, or check the plugin wiring.\n"
     "\n"
     "Options:\n"
     "  --state S            Attention state to report\n"
     "  --reason T           Human-readable reason\n"
     "  --native-session ID  The harness session id\n"
     "  --progress JSON      Token and cost figures\n"
     "  --clear              Clear this shell's attention\n"
     "  --doctor             Diagnose the plugin wiring\n"
     "  -h, --help           Show this help\n"
     "\n"
     "Exit status: 2 for usage errors, 47 for an indeterminate dismiss.\n",
     "dismiss", false},
    {"presence",
     "Usage: kel presence [--json]\n"
     "       kel presence here [--for DURATION]\n"
     "       kel presence away\n"
     "       kel presence --wait here [--timeout S]\n"
     "\n"
     "Read, set or wait for operator presence. Presence 'here' lapses after\n"
     "15 minutes unless --for says otherwise.\n"
     "\n"
     "Options:\n"
     "  --for DURATION   Lapse of 'here': s, m and h segments, 1s to 24h (1h30m)\n"
     "  --wait here      Block until the operator is here (prints JSON)\n"
     "  --timeout S      Wait limit, 1 to 86400 seconds (default 60)\n"
     "  --json           JSON output\n"
     "  -h, --help       Show this help\n"
     "\n"
     "Exit status: 2 for usage errors.\n",
     "here;away", false},
    {"provenance",
     "Usage: kel provenance match --pid PID --hook-output|--json\n"
     "\n"
     "Check the relay markers in a prompt handed to an agent hook on standard\n"
     "input, binding them to the shell that runs PID.\n"
     "\n"
     "Options:\n"
     "  --pid PID        The hook process\n"
     "  --hook-output    Print the hook's additional context\n"
     "  --json           Print the outcome as JSON\n"
     "  -h, --help       Show this help\n"
     "\n"
     "Exit status: 2 for usage errors.\n",
     "match", false},
    {"push",
     "Usage: kel push config [--gateway <url>|off] [--token-stdin]\n"
     "       kel push config --terminal-notifications on|off\n"
     "\n"
     "Show or change this home's push gateway setting. KEL_PUSH_GATEWAY\n"
     "overrides the stored URL.\n"
     "\n"
     "Options:\n"
     "  --gateway <url>|off              Gateway URL (https), or off\n"
     "  --token-stdin                    Read the gateway token from standard input\n"
     "  --terminal-notifications on|off  Push notifications for terminal bells",
     "config", false},
    {"push-gateway",
     "Usage: kel push-gateway [options]\n"
     "\n"
     "Run the push gateway server. Credentials come from the KEL_PUSH_*\n"
     "environment variables; without them the gateway runs in recording mode\n"
     "and prints each provider request.\n"
     "\n"
     "Options:\n"
     "  --bind A.B.C.D          IPv4 address to bind (default 127.0.0.1)\n"
     "  --port N                Port to bind (default: the system picks)\n"
     "  --policy P              Recording verdict: all_delivered, all_drop, all_retry\n"
     "  --attestation off       Ephemeral keys for wake capabilities (recording mode)\n"
     "  --attestation-replay google  Refuse replayed Android proofs\n"
     "  --trusted-proxy A/B     Trusted proxy range (up to 16)\n"
     "  --replicas N            Gateway processes sharing one integrity budget\n"
     "  -h, --help              Show this help\n",
     "", false},
    {"pair",
     "Usage: kel pair [options]\n"
     "\n"
     "Enroll a phone on this host: mint a pairing payload, show it as a QR code\n"
     "and wait for the phone to consume it. Run it on the machine the phone\n"
     "will dial; it takes no host.\n"
     "\n"
     "Options:\n"
     "  --name <text>                   Display name in the payload\n"
     "  --hostname <name>               Host name the phone dials\n"
     "  --port N                        SSH port the phone dials\n"
     "  --user <name>                   SSH user\n"
     "  --kel-home <path>               Home the phone addresses\n"
     "  --ttl S                         Token lifetime in seconds (default 120)\n"
     "  --listen-port N                 Consume port to bind (default: any)\n"
     "  --advertise-port N              Port to publish when NAT remaps it\n"
     "  --sshd <path>                   sshd whose host key to name\n"
     "  --expect-fingerprint SHA256:..  Asserted host-key fingerprint\n"
     "  --host-key-pub <path>           One trusted public host-key file\n"
     "  --json                          Inspect the identity only\n"
     "  -h, --help                      Show this help\n",
     "", false},
    {"app",
     "Usage: kel app list --home HOME [--host HOST] [--json]\n"
     "       kel app inspect --home HOME --app UUID [--contents]\n"
     "       kel app split|detach --home HOME --app UUID --pane UUID [--direction D]\n"
     "                   [--timeout-ms N] [--no-wait]\n"
     "       kel app plan split|detach ... | apply|operation|wait|cancel <operation>\n"
     "       kel app watch [--since CURSOR] | capture --window UUID [--output FILE]\n"
     "       kel app accessibility --window UUID | disconnect\n"
     "\n"
     "Control one explicitly addressed Kel.app through its app-control endpoint.\n"
     "\n"
     "Options:\n"
     "  --home HOME      The app's home (absolute)\n"
     "  --host HOST      Reach the endpoint over SSH\n"
     "  --app UUID       The app instance\n"
     "  --timeout-ms N   0 to 300000\n"
     "  --json           JSON output\n"
     "  -h, --help       Show this help\n"
     "\n"
     "Exit status: 2 for usage errors.\n",
     "list;inspect;split;detach;plan;plan split;plan detach;apply;operation;wait;cancel;watch;"
     "capture;accessibility;disconnect",
     false},
    {"new",
     "Usage: kel new [host] [--no-attach] [--label k=v ...] [--exec -- <argv>]\n"
     "\n"
     "Create a persistent shell on this machine or a host and attach to it.\n"
     "\n"
     "Options:\n"
     "  --no-attach          Create without attaching\n"
     "  --label k=v          Durable label (repeatable, 32 in all)\n"
     "  --exec -- <argv>     Run exactly this argv (must come last)\n"
     "  --env NAME=VALUE     Give the shell this variable\n"
     "  --inherit NAME       Give the shell this caller's variable\n"
     "  --no-grant-agent     No creation agent grant (needs --no-attach)\n"
     "  --forward-agent      Forward the local SSH agent\n"
     "  --no-forward-agent   Do not forward the SSH agent\n"
     "  -h, --help           Show this help\n"
     "\n"
     "Examples:\n"
     "  kel new --no-attach --label role=worker --exec -- make watch\n",
     "", false},
    {"kill",
     "Usage: kel kill <target>\n"
     "       kel kill --all <host> [--yes] [--home <path>]\n"
     "\n"
     "Kill a shell by durable handle or backing id, or every shell of a host\n"
     "after you assent to the live snapshot.\n"
     "\n"
     "Arguments:\n"
     "  target                  [<host>/]<handle> or [<host>/]<backing-id>\n"
     "\n"
     "Options:\n"
     "  --all <host>            Kill every shell of the host\n"
     "  --yes                   Assent to the kill-all plan\n"
     "  --home <path>           Assert the home of the kill-all\n"
     "  --expect-backing <id>   Refuse unless the target is this backing\n"
     "  --prove-gone            Assert the shell's processes are already gone\n"
     "  --local-only            Refuse a shell on another host\n"
     "  -h, --help              Show this help\n",
     "", false},
    {"which",
     "Usage: kel which <pid>\n"
     "\n"
     "Name the shell a process is running inside.\n"
     "\n"
     "Options:\n"
     "  -h, --help   Show this help\n",
     "", false},
    {"label",
     "Usage: kel label [<host>/]<backing-id> [k=v ...]\n"
     "\n"
     "Print a backing's durable labels, or set them.\n"
     "\n"
     "Options:\n"
     "  -h, --help   Show this help\n",
     "", false},
    {"watch",
     "Usage: kel watch [<host>/]<backing-id> --until done|blocked|gone|exited [--timeout S]\n"
     "       kel watch --all --json [--label k=v]\n"
     "\n"
     "Block until a backing reaches a state (default timeout 60 seconds), or\n"
     "stream every backing's changes as NDJSON.\n"
     "\n"
     "States:\n"
     "  done, blocked, gone, exited\n"
     "\n"
     "Options:\n"
     "  --until S      State to wait for\n"
     "  --timeout S    Give up after S seconds\n"
     "  --all --json   Stream every backing\n"
     "  --label k=v    Filter the stream (repeatable)\n"
     "  -h, --help     Show this help\n",
     "", false},
    {"wait",
     "Usage: kel wait [<host>/]<backing-id> [--timeout S]\n"
     "\n"
     "Block until a detached task exits and exit with its status (default\n"
     "timeout 600 seconds).\n"
     "\n"
     "Options:\n"
     "  --timeout S   Give up after S seconds\n"
     "  -h, --help    Show this help\n"
     "\n"
     "Exit status:\n"
     "  the task's own, 3 timed out, 42 gone or not recorded, 141 reader gone\n",
     "", false},
    {"completions",
     "Usage: kel completions [--deadline-ms N]\n"
     "\n"
     "Print shell handle candidates for shell completion, one per line.\n"
     "\n"
     "Options:\n"
     "  --deadline-ms N   Per-host deadline, 1000 to 60000\n"
     "  -h, --help        Show this help\n",
     "", false},
    {"host",
     "Usage: kel host ls\n"
     "       kel host rm <host>\n"
     "\n"
     "List the hosts this client connects to, or forget one.\n"
     "\n"
     "Subcommands:\n"
     "  ls          List hosts\n"
     "  rm <host>   Remove a host from config.json\n",
     "ls;rm", false},
    {"config",
     "Usage: kel config program-resume [on|off]\n"
     "\n"
     "Show or set whether programs that registered for resume are relaunched\n"
     "when a shell restarts on this device.\n"
     "\n"
     "Subcommands:\n"
     "  program-resume [on|off]   Show, or set, the switch\n",
     "program-resume", false},
};

const CommandHelp* findHelp(string_view verb) {
  if (verb == "__complete") verb = "completions";
  for (const auto& row : kHelp) {
    if (row.name == verb) return &row;
  }
  return nullptr;
}

struct RootCommand {
  string_view usage;
  string_view summary;
};

constexpr RootCommand kRootCommands[] = {
    {"push config", "Inspect or configure local push gateway"},
    {"up [host] [path] [options]", "Ensure a host and attach or create a shell"},
    {"down <host>", "Disconnect; leave shells running"},
    {"doctor [target]", "Run a read-only session diagnostics pipeline"},
    {"ls [host] [--deadline-ms N]", "Shell inventory by durable handle, from the daemons"},
    {"attach [host/]<handle>", "Attach to a shell by durable handle"},
    {"send [host/]<backing> [--enter|--key]", "Send acknowledged text or keys to a shell"},
    {"history [host/]<target> --tail N|--all|--screen", "Read history or visible screen"},
    {"new [host] [--no-attach]", "Create a persistent shell"},
    {"kill [host/]<handle>", "Kill a shell by durable handle"},
    {"kill --all <host> [--yes]", "Kill a live snapshot after assent"},
    {"which <pid>", "Name the shell a process is running inside"},
    {"label [host/]<backing> [k=v ...]", "Set or print a backing's durable labels"},
    {"watch [host/]<backing> --until S", "Block until a backing reaches a state"},
    {"wait [host/]<backing> [--timeout S]", "Block until a detached task exits; propagate its code"},
    {"completions", "Print shell handle candidates"},
    {"host ls|rm <host>", "List or remove the hosts this client connects to"},
    {"config program-resume [on|off]", "Inspect or set per-device program resume"},
    {"daemon --ensure|--stop", "Start or stop this home's kel daemon"},
    {"attention [--state S] [--clear]", "Submit surface attention (agent plugins)"},
    {"presence [here|away|--wait here]", "Read, set, or wait for operator presence"},
    {"pair [options]", "Enroll a phone on this host"},
    {"app <command> --home <path>", "Control one explicitly addressed Kel.app"},
    {"version", "Print version"},
    {"help [command|topic]", "Print help"},
};

struct RetiredVerb {
  string_view verb;
  string_view replacement;
};

constexpr RetiredVerb kRetiredVerbs[] = {
    {"list", "kel ls"},
    {"shell", "kel new"},
    {"status", "kel ls / kel doctor"},
    {"prune", "kel kill"},
    {"workspace", "no replacement; arrangements are client-owned"},
    {"project-config", "no replacement; project configuration was removed"},
};

std::string padded(string_view text, std::size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string exitCodeBlock() {
  std::string out = "Exit codes:\n";
  for (const auto& row : exit_codes::kTable) {
    if (row.usage.empty()) continue;
    string_view text = row.usage;
    bool first = true;
    while (true) {
      auto nl = text.find('\n');
      string_view line = text.substr(0, nl);
      if (first) {
        out += "  " + padded(std::to_string(row.code), 4);
      } else {
        out += "      ";
      }
      out.append(line).append("\n");
      first = false;
      if (nl == string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return out;
}

}  // namespace

bool hasHelpText(string_view verb) { return findHelp(verb) != nullptr; }

std::optional<std::string> commandHelpText(string_view verb) {
  const CommandHelp* row = findHelp(verb);
  if (row == nullptr) return std::nullopt;
  std::string text(row->text);
  if (row->exit_codes) text += "\n" + exitCodeBlock();
  return text;
}

std::optional<string_view> helpSubcommands(string_view verb) {
  const CommandHelp* row = findHelp(verb);
  if (row == nullptr || row->subcommands.empty()) return std::nullopt;
  return row->subcommands;
}

std::optional<string_view> verbSubcommands(string_view verb) {
  if (verb == "push") return "config";
  if (verb == "host") return "ls, rm";
  if (verb == "config") return "program-resume";
  return std::nullopt;
}

std::optional<string_view> retiredVerbReplacement(string_view word) {
  for (const auto& r : kRetiredVerbs) {
    if (r.verb == word) return r.replacement;
  }
  return std::nullopt;
}

std::string usageText() {
  std::string out = "Usage: kel <command> [options]\n\nCommands:\n";
  for (const auto& c : kRootCommands) {
    out += "  " + padded(c.usage, 47) + "  ";
    out.append(c.summary).append("\n");
  }
  out += "\nTopics:\n\n";
  for (const auto& t : help_topics::kTopics) {
    out += "  " + padded(t.name, 30) + " ";
    out.append(t.summary).append("\n");
  }
  out += "\nRun 'kel help <command>' for command-specific usage,\n"
         "or 'kel help <topic>' for the prose above.\n";
  out += exitCodeBlock();
  return out;
}

void printUsage() { io_bridge::writeAll(STDOUT_FILENO, usageText()); }

void printCommandHelp(string_view verb) {
  if (auto text = commandHelpText(verb)) io_bridge::writeAll(STDOUT_FILENO, *text);
}

void printHelpTopic(string_view name) {
  const help_topics::Topic* topic = help_topics::find(name);
  if (topic == nullptr) {
    fatal("no help for '" + std::string(name) + "'. Run 'kel help' for commands and topics.");
  }
  io_bridge::writeAll(STDOUT_FILENO, help_topics::renderPlain(topic->source));
}

}  // namespace kel::command
