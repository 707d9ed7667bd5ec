// The verb frame of the kel client: `run` carries out one parsed command line
// through its verb row. The frame answers the row's --help before it touches
// anything, resolves the home the row asks for, and then calls the row's run,
// which does the verb's work or hands it to the subsystem that owns it. A
// run that returns means success (the entry point exits 0); every failure
// ends the process inside it with a fatal message and its status.
//
// Client process, main thread, entered once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/strict_json.h"
#include "cli/command.h"
#include "cli/host_table.h"
#include "ssh/host_config.h"
#include "ssh/host_target.h"
#include "ssh/ssh_endpoint.h"

namespace kel::cli_verbs {

class VerbTarget;

// Runs `cmd` through its row; `process_started_ms` is the process start on
// the monotonic clock.
void run(const command::Command& cmd, std::int64_t process_started_ms);

// ---- the rows' runs (each row names its run) ----
// The frame's own verbs (their rows: cli/frame_verbs.h) and the unknown word.
void runVersion(const command::VersionArgs& args);
void runHelp(const command::HelpArgs& args, const command::RunContext& context);
void runUnknown(const command::UnknownArgs& args);
// The refusal of a word that names no command; `word` is already made safe
// for the terminal.
std::string unknownCommandSentence(std::string_view word);

// A target routed to this machine: the driver reads the reference's name,
// its qualifier gone, and the handle is that name.
void routedHere(std::optional<std::string_view>& handle, std::optional<command::ShellReference>& reference);

// The admitted home from KEL_HOME, or the refusal sentence.
struct HomeResolution {
  std::optional<std::string> path;
  std::string refusal;
};
HomeResolution resolveKelHome();
// The admitted home, or "kel: " + the refusal and exit 1.
std::string resolveKelHomeOrFatal();

// "KEL_HOME=<escaped path>" on standard output unless `path` is the default home.
void printKelHomeHeader(std::string_view path);
// The escaped form of a path in that header line.
std::string escapeHomePath(std::string_view path);

void printLine(std::string_view text);
void printErrLine(std::string_view text);

// "kel: '<verb>' is not available in this build." and exit 1: the arm of a
// verb whose road this build does not carry.
[[noreturn]] void fatalUnavailable(std::string_view verb);

// The build description `version --verbose` prints after its marker line,
// and the same facts as one compact JSON object.
std::string buildIdentityText();
std::string buildIdentityJson();

[[noreturn]] void fatalNoShellOnThisHost(std::string_view handle);
// A verb on a running shell of this home first settles the directories it
// reads and records in (the socket directory and its journals' and
// records' directories, not the logs or the home's other directories):
// what lies at one of them in the way (a file, a link, another account's
// directory) stops the verb with the sentence naming it and its remedy,
// not with the bare error its daemon would meet.
// `uses` names the home's other directories the verb uses (relative to it).
// `relayed` as for fatalIfNamed: on a host, the refusal goes to the client
// as its fields, for the client to name the host and the ssh that reaches it.
void refuseUnusableShellDirs(std::string_view home, bool relayed, std::span<const std::string_view> uses = {});
// Its message: the handle, and how a shell of another host is named.
std::string noShellOnThisHostSentence(std::string_view handle);

// How the client on another host that runs a verb here with --local-only
// addresses this host, as it hands it over in KEL_HOST_QUALIFIER: that
// qualifier when a target can take it (letters, digits, "-", "." and "_",
// not led by "-", at most 128), else the literal "<host>" for that client to
// fill in.
std::string hostQualifierHere();

// Whether a client on another host runs this verb (`local_only`: it ran
// with --local-only, as every remote verb runs on its host) and reads its
// standard error from a pipe (no terminal).
bool relayedHere(bool local_only);
// `line`, a refusal naming what lay at a name of this home, as this
// process prints it: closed by the refusal's fields
// (name_refusal::withFields) when `relayed`, so that the client tells it
// naming the host and typing the remedy there; as it is otherwise.
std::string relayedRefusalLine(std::string line, const name_refusal::Refusal& r, bool relayed);
// How a verb tells a refusal naming what lay at a name of this home,
// settled once from what its run was given: closed by its fields for a
// client on another host that reads this verb's standard error and words
// them (`relayed`); for such a client's verb in a terminal, whose words no
// relay reads, worded here as that client words the fields: "on <host>, "
// and the sentence with its remedy typed through `through` (the ssh words
// that reach this host from there); else as it is. `host` and `through`
// are set whenever such a client handed them over.
struct RefusalTelling {
  bool relayed = false;
  std::string host;
  std::string through;
};
// `line` (a refusal's line, without "kel: ") as `telling` says.
std::string toldLine(std::string line, const name_refusal::Refusal& r, const RefusalTelling& telling);
// How a verb that a client on another host runs here (`local_only`) tells
// its refusals, from what that client handed over: the qualifier it
// addresses this host by (KEL_HOST_QUALIFIER) and the ssh words that reach
// this host from there (KEL_HOST_REACH), which a verb in a terminal types
// its remedies through.
RefusalTelling tellingHere(bool local_only);
// `line` (without "kel: "), a sentence of this host that names no file, as
// the client on another host that `telling` names words it (a shell named
// <host>/<name>), for a verb whose lines that client's relay passes on as
// they are; as it is without such a client.
std::string toldThere(std::string line, const RefusalTelling& telling);
// "kel: <lead><r's sentence>" told as `telling` says and exit 1, for a
// refusal with a sentence; returns for one without. A start's child hands
// its start the record of what it said (refusal_record::tell).
void fatalIfNamed(std::string_view lead, const name_refusal::Refusal& r, const RefusalTelling& telling);
// "kel: <lead><r's sentence>" (relayedRefusalLine) and exit 1, for a
// refusal with a sentence; returns for one without.
void fatalIfNamed(std::string_view lead, const name_refusal::Refusal& r, bool relayed = false);

// The version verb's outputs.
std::string versionLine();


// ---- reads several verbs share ----

// Any text from a daemon, a host or a shell, safe to print on a terminal.
using command::terminalSafe;

// ---- target routing (cli/host_table.h) ----

// The host table's names, as the verbs of the frame name them.
using host_table::entryTarget;
using host_table::fatalHostConfig;
using host_table::fatalUnusableRoute;
using host_table::HandleTarget;
using host_table::HostRoute;
using host_table::HostTable;
using host_table::hostTableOf;
using host_table::hostTarget;
using host_table::loadHostTable;
using host_table::qualifiedSpelling;
using host_table::QualifiedSpelling;
using host_table::qualifierRoute;
using host_table::RegistryFault;
using host_table::ResolvedHost;
using host_table::resolveHost;
using host_table::UnreadableHostFiles;
using host_table::UnusableTarget;

// A verb's shell target as its row names it (command::TargetForm), bound
// by the dispatcher from the parsed line and routed from the parser's
// reading of the word on the verb's first read, once. A verb refuses what
// is wrong with its own line (a missing target, a raw read to a terminal, a
// bad label) before it reads the target, so those refusals come first.
class VerbTarget {
 public:
  VerbTarget(command::TargetForm form, std::optional<command::TargetWord> word)
      : form_(form), word_(std::move(word)) {}
  // The word as typed; empty when the line names none.
  std::string_view spelling() const { return word_ ? word_->spelling : std::string_view(); }
  // The target, routed from `home` the first time; every refusal ends the
  // process. Only for a line that names a target.
  const HandleTarget& routed(std::string_view home);

 private:
  command::TargetForm form_;
  std::optional<command::TargetWord> word_;
  std::optional<HandleTarget> routed_;
};

}  // namespace kel::cli_verbs
