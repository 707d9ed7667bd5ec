// The verb dispatcher of the kel client: `run` carries out one parsed command
// line. Each arm answers its verb's --help before it touches anything,
// resolves the home the verb acts on, and then does the verb's work or hands
// it to the subsystem that owns it. An arm that returns means success (the
// entry point exits 0); every failure ends the process inside the arm with a
// fatal message and its status.
//
// Client process, main thread, entered once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "daemon/shell_rpc.h"

namespace kel::cli_verbs {

// The dispatcher's table of the local shell roads, filled only by the entry
// point. A road that this build does not carry is null.
struct DaemonExtent {
  std::optional<std::int64_t> process_started_ms;
  void (*attach)(std::string_view home, const command::AttachRequest& request) = nullptr;
  void (*kill)(std::string_view home, const command::KillArgs& args) = nullptr;
  void (*history)(std::string_view home, const command::HistoryArgs& args) = nullptr;
  void (*send)(std::string_view home, const command::SendArgs& args,
               std::string_view body) = nullptr;
};

void run(const command::Command& cmd, const DaemonExtent& extent);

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

// The outcome of one home-agent step, as `down` prints it.
struct HomeStep {
  enum class State : std::uint8_t { not_applicable, not_attempted, complete, failed, unknown };
  State state = State::not_applicable;
  std::string_view failure;  // at most 256 bytes; failed and unknown only
};
void printHomeStep(std::string_view label, const HomeStep& step);

void printLine(std::string_view text);
void printErrLine(std::string_view text);

// "kel: '<verb>' is not available in this build." and exit 1: the arm of a
// verb whose road this build does not carry.
[[noreturn]] void fatalUnavailable(std::string_view verb);

[[noreturn]] void fatalNoShellOnThisHost(std::string_view handle);

// The version verb's outputs.
std::string versionLine();

// ---- which and label (cli_verbs_which_label.cpp) ----

// Why this home's listing could not be had.
struct LocalInventoryFailure {
  enum class Phase : std::uint8_t { transport = 0, rpc = 1 };
  std::string refusal;  // the daemon's refusal text, when it gave one
  std::optional<std::string> detail;
  Phase phase = Phase::transport;
};
// This home daemon's shell_list answer (RpcError for a refusal).
Result<std::string> localShellListSnapshot(std::string_view home, std::uint32_t deadline_ms,
                                           LocalInventoryFailure* failure);
std::string unreachedReasonSentence(std::string_view refusal);
std::string whichRefusalSentence(std::string_view home, std::int32_t pid, Error error,
                                 const LocalInventoryFailure& failure);
std::string_view labelErrorText(Error error);
Result<std::optional<std::string>> labelsThroughOwningDaemon(std::string_view home,
                                                             const shell_rpc::ShellLabelRequest& request,
                                                             shell_rpc::RefusalToken* refusal);
void runWhich(std::string_view home, const command::WhichArgs& args);
void runLabel(std::string_view home, const command::LabelArgs& args);

}  // namespace kel::cli_verbs
