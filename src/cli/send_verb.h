// `kel send <target> ...`: acknowledged input into a live shell. The verb's
// road, top to bottom: the target routed (a remote one goes over ssh), the
// bare-handle refusal, the sender the relay records, the body from the words
// or standard input (or key tokens), then the delivery through the home's
// daemon and the shell's session host with the foreground sample, the
// attention observation and the send guard before anything is written.
// Failures that end the verb exit through the fatal family; everything read
// from a daemon, a host or a shell is made terminal safe before it is
// printed. Nothing is ever sent twice: once the delivery is written, a lost
// answer is reported as indeterminate.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "attention/attention.h"
#include "base/error.h"
#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "state/socket_witness.h"
#include "cli/command_options.h"
#include "daemon/shell_rpc.h"
#include "relay/relay_provenance.h"

namespace kel::remote_runner {
struct RemoteHandle;
struct RemoteVerb;
}  // namespace kel::remote_runner

namespace kel::send_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::send,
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
    .options = command::sendOptions,
    .option_column = 26,
    .parse = command::parseAs<command::SendArgs, command::parseSendArgs>,
    .help_form = command::HelpForm::command_help,
    .home = command::HomeForm::or_fatal,
    .target = command::TargetForm::shell,
};

// The verb row's run.
void runSend(std::string_view home, const command::SendArgs& args, cli_verbs::VerbTarget& target);

// The body sent to a shell on another host (send_verb_remote.cpp).
[[noreturn]] void runRemoteSend(std::string_view home, const remote_runner::RemoteHandle& remote,
                                const command::SendArgs& args, std::string text);
remote_runner::RemoteVerb remoteSendRequest(std::string_view alias, std::string_view name, const command::SendArgs& args,
                                          std::string text);
// The backing the staged refusal lines of a remote send name: the expected
// one, else the name as written.
std::string stagedSendBacking(std::string_view name, const command::SendArgs& args);

// ---- body and keys ----

inline constexpr std::size_t kSendBodyMax = 262144;
// The refusal of a send that does not fit beside the input the shell has not
// read yet: `bytes` of text (its carriage return counted), or keys.
std::string queueFullSentence(std::size_t bytes, bool keys);
inline constexpr std::size_t kKeysMax = 4096;

// The identifier of a key token (ASCII case-insensitive), or none.
std::optional<std::uint8_t> keyTokenId(std::string_view token);
// The body of a send: key identifiers for --key, else the text or standard
// input; ends the process with its message on any refusal.
std::string readSendBody(const command::SendArgs& args);

// ---- foreground and attention ----

enum class SendObservation : std::uint8_t {
  blocked = 0, unreadable = 1, undelivered_submit = 2, none = 3, no_state = 4,
  working = 5, done = 6, idle = 7, error = 8,
};
std::string_view observationName(SendObservation o);
enum class SendForegroundClass : std::uint8_t { harness = 0, plain = 1, unsampled = 2 };
std::string_view foregroundClassName(SendForegroundClass c);
enum class Harness : std::uint8_t { claude = 0, codex = 1, grok = 2 };
std::string_view harnessName(Harness h);
enum class SendAttentionVerdict : std::uint8_t { deliver = 0, refuse_blocked = 1, refuse_unknown = 2 };

struct SendGuardFacts {
  SendObservation observation = SendObservation::none;
  SendForegroundClass foreground_class = SendForegroundClass::unsampled;
  std::optional<Harness> harness;
};
struct SendGuardRefusal {
  std::string message;
  std::uint8_t exit_code = 1;
  // The facts of a session host that kept the sample from being taken, for
  // a relayed send to close its message with (silent_refusal).
  std::optional<socket_witness::Silence> host_silent = {};
  // The daemon predates shell pids: the foreground program and why its
  // attention is unknown, for a relayed send to close its message with.
  bool daemon_predates = false;
  std::string harness = {};
  std::string reason = {};
};

// The class of a foreground program name: exactly claude, codex or grok is
// a harness.
SendGuardFacts classifyForeground(std::optional<std::string_view> name);
// Samples the foreground program of the terminal whose session leader is
// `shell_pid` (three attempts, 20 ms apart); unsampled without a pid.
SendGuardFacts sampleForeground(std::optional<std::int32_t> shell_pid);

struct SubmitFailure {
  std::int64_t time = 0;
  bool found = false;
};
// The latest hook failure recorded for `backing` in
// <home>/attention-hook-failures.log, "progress" records left out.
SubmitFailure readSubmitFailure(std::string_view home, std::string_view backing);
SendObservation observeHome(const attention::StoredLifecycle& stored, std::int64_t failure_time, bool failed);

// The attention observation of `backing` for the send guard (home, then an
// attention home elsewhere whose blocked state wins).
SendObservation observeAttention(std::string_view home, std::string_view backing);

SendAttentionVerdict sendAttentionVerdict(const SendGuardFacts& facts);
// Why the guard had no shell pid to sample the foreground of.
struct NoPid {
  // The daemon's listing carried no "shell_pids" at all: it predates them.
  bool daemon_predates = false;
  // The daemon's probe of the session host ran out of time: what was seen
  // of the host since.
  std::optional<socket_witness::Silence> host_silent;
};
// The guard's refusal, or none to deliver. `no_pid` (none when the pid was
// known) words an unknown-attention refusal by what kept the pid away: a
// silent host is told as seen, and only a daemon that predates pid facts is
// called older.
std::optional<SendGuardRefusal> sendGuardRefusal(std::string_view backing, const SendGuardFacts& facts,
                                                 const std::optional<NoPid>& no_pid);
// The refusal of a send whose session host did not answer within the
// send's deadline before anything was delivered; `backing` is safe for the
// terminal.
std::string unansweredSendSentence(std::string_view backing, const socket_witness::Silence& silence,
                                   std::string_view through = {});
// A send whose shell's host could not record the relay because of what lay
// in the relay store: its directory open to other accounts (`path`, closed
// by a chmod), or a name there kel may not use (the owned open's error
// `cause`; the store under `home` moved aside). `backing` is safe for the
// terminal; each command is typed through `through` (the ssh words that
// reach the shell's host) when it is not here.
std::string relayStoreOpenSentence(std::string_view backing, std::string_view path, std::string_view through = {});
std::string relayStoreUnusableSentence(std::string_view backing, std::string_view home, std::string_view path,
                                       std::string_view cause, std::string_view through = {});
// What to do about a host that did not answer: resume it when it is
// stopped (through `through`, the ssh that reaches its host, when not
// here), else send again once it answers.
std::string sendAgainAfter(const socket_witness::Silence& silence, std::string_view through = {});
// A send whose delivery its session host did not acknowledge within the
// send's deadline: what was seen of the host; the delivery may have
// happened, so it is not offered again.
std::string unacknowledgedSendSentence(const socket_witness::Silence& silence, std::string_view through = {});
// The refusal of a send whose foreground could not be sampled because its
// session host did not answer; `backing` is safe for the terminal.
std::string silentHostRefusal(std::string_view backing, const socket_witness::Silence& silence,
                              std::string_view through = {});
std::string unknownAttentionRefusalFallback(std::string_view harness, std::string_view reason);
std::string expectForegroundRefusal(std::string_view backing, std::string_view expected,
                                    std::string_view foreground);

// ---- the bare-handle refusal, the listing and the relay sender ----

// The bare-handle refusal.
struct QualifiedHandle {
  std::string_view scope;  // empty: none
  std::string_view durable;
};
struct CurrentBacking {
  std::string backing_id;
  std::optional<std::uint64_t> created_at_s;
  std::optional<std::string> cwd;
  std::optional<std::string> foreground;
};
struct SendRefusal {
  std::optional<CurrentBacking> current;
  // What was seen of a daemon that did not answer the listing in time.
  std::optional<std::string> unanswered;
};
std::string sendRefusalMessage(const QualifiedHandle& target, std::string_view handle, const SendRefusal& refusal);
// The screen the human answered is no longer the target's; `backing` is
// safe for the terminal.
std::string screenMismatchSentence(std::string_view backing);
// A screen expectation the target shell cannot validate; `backing` is safe
// for the terminal.
std::string screenUnavailableSentence(std::string_view backing);
// An --expect-fg the owning daemon could not sample; `shown` is the backing as
// printed, `no_pid` why no shell pid came with the listing (none: it came).
std::string foregroundUnsampledSentence(std::string_view expected, std::string_view shown,
                                        const std::optional<NoPid>& no_pid);
// "send refused: <backing> is running <harness> and its attention state is
// unknown (<reason>); …", cut to the fallback past its buffer.
std::string unknownAttentionSentence(std::string_view backing, std::string_view harness, std::string_view reason);
// Said after a foreground refusal when the daemon gave no shell PID.
inline constexpr std::string_view kNoPidSentence =
    " The owning daemon supplied no shell PID for a live foreground sample. Older daemons may omit PID facts; "
    "run 'kel daemon --ensure' from this binary.";
std::string localSendRefusalMessage(std::string_view home, const QualifiedHandle& target, std::string_view handle);
// A local send that names no backing (a bare handle is lineage-blind): refused
// before anything is delivered, with localSendRefusalMessage.
bool refusesBareHandle(const command::SendArgs& args);

// One shell_list reply that several steps of a verb read: each of the two
// readers parses it once, on first use. A listing of many shells is large,
// and parsing it again for every question was most of a send's own work.
class ListingReads {
 public:
  explicit ListingReads(std::string text);
  ListingReads(ListingReads&&) noexcept;
  ListingReads& operator=(ListingReads&&) noexcept;
  ~ListingReads();
  const std::string& text() const { return text_; }
  // The strict reader's tree, or the error of its parse.
  Result<const strict_json::Value*> strictRoot() const;
  // The state documents' reader's tree (shell_rpc's readers), or its error.
  const Result<session_state::json::Value>& stateRoot() const;

 private:
  struct Parses;
  std::string text_;
  std::unique_ptr<Parses> parses_;
};

// The sender of a send run here: forwarded on the command line (carried as
// forwarded and unverified), unknown under --local-only, else observed.
// The daemon's shell listing an observation took goes into `listing`, when
// one is given, for the rest of the send to use.
relay_provenance::Sender relaySenderAtOwner(std::string_view home, const command::SendArgs& args,
                                            std::optional<ListingReads>* listing = nullptr);
relay_provenance::Sender observeRelaySender(std::string_view home, std::optional<ListingReads>* listing = nullptr);

// ---- delivery ----

// `listing` is the daemon's shell listing this send took moments ago to find
// its sender, when it did (none otherwise): a listing that shows the resolved
// backing present stands in for a second one.
void daemonSend(std::string_view home, const command::SendArgs& args, std::string_view body,
                const relay_provenance::Sender& sender, const std::optional<ListingReads>& listing);

// ---- the stat line ----

// The fields of /proc/<pid>/stat after the command name, or none when the
// file is gone or its line does not parse.
struct StatFields {
  std::int64_t session = 0;
  std::int64_t tty = 0;
  std::int64_t tpgid = 0;
};
std::optional<StatFields> readStat(std::int32_t pid);

}  // namespace kel::send_verb
