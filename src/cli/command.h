// The command grammar of the kel client: every command line parses into one
// `Command`, a verb tag with that verb's argument record, or into one named
// parse error that `fatalParseError` turns into the system's message and exit
// status. The process entry admits at most 64 words after the program name
// (admitWordCount): `send` alone takes every word (its body and keys have
// their own limits), and any other longer line is refused whole, never cut.
//
// Parsers judge form only (words, counts, numeric ranges, exclusions); they
// read no file, environment or clock and allocate nothing: every text in a
// record is a view of the caller's argument words, which outlive the record.
// Runs on the main thread of the client process, once per process.
//
// The module also owns the usage page, the verb help texts and the fatal
// family ("kel: " + message on standard error, then the exit status).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent/agent_grant.h"
#include "app/app_home.h"
#include "app/presentation_cli.h"
#include "app/presentation_id.h"
#include "base/error.h"
#include "cli/neighbour_forms.h"
#include "history/history_screen.h"
#include "program/program_resume_exec.h"
#include "program/program_resume_switch.h"
#include "push/push_admission.h"
#include "push/push_gateway.h"
#include "session_host/history_page.h"
#include "session_host/history_tail.h"
#include "session_host/ipc.h"
#include "session_host/release_authority.h"
#include "ssh/ssh_command.h"

namespace kel::command {

// Process-wide marker of a native launch; a native attach request points at it.
struct Isolation {};

using Words = std::span<const std::string_view>;

inline constexpr std::size_t kMaxWords = 64;
// The one verb whose command line may run past kMaxWords.
inline constexpr std::string_view kUnboundedVerb = "send";

enum class Tag : std::uint8_t {
  up = 0, down, doctor, ls, attach, send, history, new_, kill, which, label, watch, wait,
  completions, host, config, daemon, attention, presence, provenance, pair, push_gateway, push,
  app, version, help, mobile_file_read, release_transfer_stage, release_transfer_ssh, ssh_ride,
  ssh_launch, unknown,
};
inline constexpr std::size_t kTagCount = 32;

struct HelpRouting {
  bool requested = false;
};

struct ParseDiagnostics {
  std::string_view verb;
  std::optional<std::string_view> token;
  HelpRouting* help_routing = nullptr;
  // The line ran past kMaxWords: `token` is its first word beyond them.
  bool past_word_limit = false;
};

// The backing a caller asserts stands behind its target.
struct TargetExpectation {
  enum class Kind : std::uint8_t { none = 0, named = 1, generated = 2 };
  Kind kind = Kind::none;
  std::string_view id;
  std::optional<std::string_view> backingId() const {
    if (kind == Kind::none) return std::nullopt;
    return id;
  }
  bool operator==(const TargetExpectation&) const = default;
};

// A shell as the user named it, `[host/]name`, read once by the parser: the
// drivers read its fields and never classify the text again.
struct ShellReference {
  enum class Kind : std::uint8_t {
    label = 0,    // a name that is neither a handle nor a backing id
    handle = 1,   // an ordinal handle: "s0", or "s<n>" without a leading zero
    backing = 2,  // a backing id: handle + ".g" + generation
  };
  Kind kind = Kind::label;
  std::string_view qualifier;  // the host before the first "/"; empty without one
  std::string_view name;       // the text after the qualifier
  std::string_view handle;     // the handle part of a backing id; the name otherwise
  // Whether the name is a shell id (a handle or a backing id).
  bool identified() const { return kind != Kind::label; }
  bool operator==(const ShellReference&) const = default;
};
// The reference a target word spells; the parsers judge its form first.
ShellReference shellReference(std::string_view word);

struct SendHandle {
  std::string_view handle;
  std::optional<std::string_view> expect_backing;
};

struct MintEnvForwards {
  enum class Kind : std::uint8_t { assign = 0, inherit = 1 };
  struct Entry {
    std::string_view arg;
    Kind kind = Kind::assign;
  };
  static constexpr std::size_t kCapacity = 32;
  std::array<Entry, kCapacity> entries{};
  std::size_t len = 0;
};

struct NewLabels {
  static constexpr std::size_t kCapacity = 32;
  std::array<std::string_view, kCapacity> items{};
  std::size_t len = 0;
};

struct UpArgs {
  std::optional<std::string_view> host;
  std::optional<std::string_view> project_root;
  std::optional<Words> exec_argv;
  MintEnvForwards env_forwards;
  std::optional<std::string_view> log_file;
  std::optional<bool> forward_agent;
  bool no_attach = false;
  kel::agent_grant::Mode creation_agent = kel::agent_grant::Mode::none;
  std::optional<bool> progress_stream;
  bool log_json = false;
  bool verbose = false;
  bool show_help = false;
};

struct NewArgs {
  std::optional<std::string_view> host;
  std::optional<Words> exec_argv;
  MintEnvForwards env_forwards;
  NewLabels labels;
  bool no_attach = false;
  kel::agent_grant::Mode agent_grant = kel::agent_grant::Mode::auto_;
  std::optional<bool> forward_agent;
  bool show_help = false;
};

struct DownArgs {
  std::optional<std::string_view> host;
  bool show_help = false;
};

struct ReleaseTokenSource {
  enum class Kind : std::uint8_t { none = 0, fd = 1, file = 2 };
  Kind kind = Kind::none;
  std::int32_t fd = -1;
  release_authority::Reference file;
};

struct AttachRequest {
  ReleaseTokenSource release_token;
  std::optional<std::string_view> handle;
  // The handle word as a reference; once the target is routed to this
  // machine its qualifier is gone and `handle` is its name.
  std::optional<ShellReference> reference;
  const Isolation* native_channel = nullptr;
  TargetExpectation expect_backing;
  std::optional<Words> replay_args;
  std::optional<std::size_t> handle_index;
  std::optional<std::size_t> release_token_option_index;
  std::optional<std::string_view> fallback_cwd;
  Words create_cmd;
  std::optional<ipc::Resize> native_size;
  bool no_create = false;
  bool native_active = false;
  bool detached = false;
  kel::agent_grant::Mode agent_grant = kel::agent_grant::Mode::none;
  // The start that creates the shell refused the user's agent: the shell it
  // spawns takes no agent from any attach for its whole life.
  bool agent_refused = false;
  // The start that creates the shell forwarded the user's agent over a
  // connection kept for the shell.
  bool agent_forwarded = false;
  // Only asks whether a live backing of the named handle refused the agent
  // at its start, and prints the answer (attach_verb::kAgentChoice*).
  bool agent_choice = false;
  bool local_only = false;
  bool exact_backing = false;
  std::optional<presentation_id::ViewId> presentation_view;
  std::optional<presentation_cli::Ineligible> presentation_notice;
  bool show_help = false;
};

struct SendIntent {
  enum class Kind : std::uint8_t { guarded = 0, answer_from_human = 1 };
  Kind kind = Kind::guarded;
  cli::snapshot::ScreenHash screen_hash{};
};

struct SendArgs {
  std::optional<std::string_view> handle;
  // The handle word as a reference (its generation taken into
  // `expect_backing`); routed to this machine, as for attach.
  std::optional<ShellReference> reference;
  Words keys;
  std::optional<std::string_view> expect_label;
  TargetExpectation expect_backing;
  std::optional<std::string_view> expect_fg;
  Words text;
  std::optional<std::string_view> relay_provenance;
  std::optional<std::string_view> refusal_host;
  bool enter = false;
  bool local_only = false;
  SendIntent intent;
  bool show_help = false;
};

struct HistoryAll {
  std::optional<std::uint32_t> timeout_s;
  history_page::Format format = history_page::Format::plain;
  bool operator==(const HistoryAll&) const = default;
};

using HistoryRead = std::variant<history_tail::Request, HistoryAll, history_screen::Request>;

struct HistoryArgs {
  std::optional<std::string_view> handle;
  // The handle word as a reference, as for send.
  std::optional<ShellReference> reference;
  TargetExpectation expect_backing;
  HistoryRead read;
  bool local_only = false;
  bool show_help = false;
};

struct KillArgs {
  std::optional<std::string_view> host;  // the host of --all, else the handle word
  // The handle word as a reference, as for send; none for --all.
  std::optional<ShellReference> reference;
  std::optional<std::string_view> home;
  TargetExpectation expect_backing;
  std::optional<std::string_view> addressed_qualifier;
  bool all = false;
  bool yes = false;
  bool prove_gone = false;
  bool local_only = false;
  bool show_help = false;
};

struct WhichArgs {
  std::optional<std::string_view> pid;
  bool show_help = false;
};

struct LabelArgs {
  std::optional<std::string_view> backing;
  Words assignments;
  TargetExpectation expect_backing;
  bool local_only = false;
  bool show_help = false;
};

struct WatchArgs {
  std::optional<std::string_view> backing;
  std::optional<std::string_view> until;
  TargetExpectation expect_backing;
  NewLabels labels;
  std::optional<std::uint32_t> timeout_s;
  bool local_only = false;
  bool all = false;
  bool json = false;
  bool show_help = false;
};

struct WaitArgs {
  std::optional<std::string_view> backing;
  TargetExpectation expect_backing;
  std::optional<std::uint32_t> timeout_s;
  bool local_only = false;
  bool show_help = false;
};

struct LsArgs {
  std::optional<std::string_view> host_filter;
  std::optional<std::string_view> prefix;
  std::optional<std::uint32_t> deadline_ms;
  bool backing_ids = false;
  bool json = false;
  bool show_help = false;
};

struct CompletionsArgs {
  std::optional<std::uint32_t> deadline_ms;
  bool show_help = false;
};

struct DoctorArgs {
  std::optional<std::string_view> target;
  std::optional<std::string_view> bundle_path;
  std::optional<std::string_view> log_file;
  std::optional<std::string_view> shell;
  bool json = false;
  bool show_help = false;
  bool bundle = false;
};

struct HostArgs {
  enum class Action : std::uint8_t { ls = 0, rm = 1 };
  std::optional<std::string_view> name;
  Action action = Action::ls;
  bool show_help = false;
};

struct ConfigArgs {
  std::optional<program_resume_switch::Switch> value;
  bool show_help = false;
};

struct DaemonArgs {
  enum class Action : std::uint8_t {
    ensure = 0, start_if_absent = 1, stop = 2, check_home = 3, publish_launcher = 4,
  };
  std::optional<Action> action;  // absent only together with show_help
  std::string_view publish_from;  // the staged file of publish_launcher
  std::optional<std::string_view> invalid_budget_raw;
  std::optional<std::string_view> home;
  std::optional<std::uint32_t> budget_ms;
  bool foreign_home = false;
  bool show_help = false;
};

struct SshRideArgs {
  std::optional<std::string_view> creator_json;
  std::string_view socket;
  std::string_view digest_hex;
  Words ssh_words;
  kel::ssh_command::Role role = kel::ssh_command::Role::session;
};

struct AttentionDismissArgs {
  std::string_view target;
  std::optional<std::string_view> id;
  bool json = false;
  bool local_only = false;
};

struct AttentionArgs {
  std::optional<AttentionDismissArgs> dismiss;
  std::optional<std::string_view> state;
  std::optional<std::string_view> reason;
  std::optional<std::string_view> native_session;
  std::optional<std::string_view> progress;
  bool clear = false;
  bool doctor = false;
  bool json = false;
};

struct PresenceAction {
  enum class Kind : std::uint8_t { read = 0, set_here = 1, set_away = 2, wait_here = 3 };
  Kind kind = Kind::read;
  std::uint32_t ttl_ms = 0;     // set_here
  std::uint32_t timeout_s = 0;  // wait_here
};

struct PresenceArgs {
  PresenceAction action;
  bool json = false;
};

struct ProvenanceArgs {
  enum class Output : std::uint8_t { hook = 0, json = 1 };
  std::optional<std::string_view> pid;
  std::optional<Output> output;
  bool show_help = false;
};

struct PairArgs {
  std::optional<std::string_view> name;
  std::optional<std::string_view> hostname;
  std::optional<std::string_view> user;
  std::optional<std::string_view> remote_kel_home;
  std::optional<std::string_view> sshd;
  std::optional<std::string_view> expect_fingerprint;
  std::optional<std::string_view> host_key_pub;
  std::uint32_t ttl_s = 120;
  std::optional<std::uint16_t> port;
  std::uint16_t listen_port = 0;
  std::optional<std::uint16_t> advertise_port;
  bool json = false;
  bool show_help = false;
};

struct PushConfigArgs {
  std::optional<std::string_view> gateway;
  bool token_stdin = false;
  std::optional<bool> terminal_notifications;
};

struct PushGatewayArgs {
  static constexpr std::size_t kMaxTrustedProxies = 16;
  std::optional<std::uint32_t> replicas;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> bind_address{127, 0, 0, 1};
  push_gateway::StubPolicy policy = push_gateway::StubPolicy::all_delivered;
  bool attestation_off = false;
  bool attestation_replay_google = false;
  std::array<push_admission::Cidr, kMaxTrustedProxies> trusted_proxy_storage{};
  std::uint8_t trusted_proxy_count = 0;
  bool show_help = false;
};

struct AppBaseArgs {
  std::optional<std::string_view> home;
  std::optional<std::string_view> host;
  std::optional<std::string_view> app;
  bool json = false;
  bool show_help = false;
};

// One app subcommand; the fields a subcommand does not accept stay empty.
struct AppArgs {
  enum class Sub : std::uint8_t {
    list = 0, inspect, split, detach, plan, apply, operation, wait, cancel, watch, capture,
    accessibility, disconnect,
  };
  Sub sub = Sub::list;
  AppBaseArgs base;  // for list: home, host, json, show_help
  bool contents = false;
  std::optional<std::string_view> pane;
  std::optional<std::string_view> direction;
  std::optional<std::uint32_t> timeout_ms;
  bool no_wait = false;
  std::optional<std::string_view> mutation;   // plan
  std::optional<std::string_view> operation;  // apply, operation, wait, cancel
  std::optional<std::string_view> since;
  std::optional<std::string_view> window;
  std::optional<std::string_view> output;
};

struct VersionArgs {
  bool verbose = false;
};

struct HelpArgs {
  std::optional<std::string_view> command;
};

struct MobileFileReadArgs {};

struct ReleaseTransferStageArgs {
  std::string_view target;
  std::optional<std::string_view> expect_backing;
};

struct ReleaseTransferSshArgs {
  release_authority::Reference reference;
  std::string_view target;
  std::string_view stage_command;
  std::string_view command_before_reference;
  std::string_view command_after_reference;
};

struct SshLaunchArgs {
  Words chunks;
  std::optional<presentation_id::ViewId> view;
};

struct UnknownArgs {
  std::string_view word;
};

// Alternatives in tag order: payload.index() == static_cast<size_t>(tag).
using Payload = std::variant<UpArgs, DownArgs, DoctorArgs, LsArgs, AttachRequest, SendArgs,
                             HistoryArgs, NewArgs, KillArgs, WhichArgs, LabelArgs, WatchArgs,
                             WaitArgs, CompletionsArgs, HostArgs, ConfigArgs, DaemonArgs,
                             AttentionArgs, PresenceArgs, ProvenanceArgs, PairArgs,
                             PushGatewayArgs, PushConfigArgs, AppArgs, VersionArgs, HelpArgs,
                             MobileFileReadArgs, ReleaseTransferStageArgs,
                             ReleaseTransferSshArgs, SshRideArgs, SshLaunchArgs, UnknownArgs>;
static_assert(std::variant_size_v<Payload> == kTagCount);

struct Command {
  Payload payload;
  Tag tag() const { return static_cast<Tag>(payload.index()); }
  template <class T>
  const T& as() const { return std::get<T>(payload); }
};

// A row's parser from a verb's own: its args record becomes the command.
template <class T, Result<T> (*Parse)(Words, ParseDiagnostics&)>
Result<Command> parseAs(Words words, ParseDiagnostics& diag) {
  auto r = Parse(words, diag);
  if (!r) return fail(r.error());
  return Command{Payload{std::move(*r)}};
}

// ---- the verb table ----

// How a verb's arm answers its help flag before anything else.
enum class HelpForm : std::uint8_t {
  none,          // no help flag reaches the arm
  command_help,  // printCommandHelp(verb)
  help_text,     // commandHelpText(verb) when there is one
};

// How a verb's arm obtains its home before the verb's road.
enum class HomeForm : std::uint8_t {
  none,      // the road the arm hands over to resolves it
  or_fatal,  // resolveKelHomeOrFatal
  inline_,   // resolveKelHome, the refusal reported by the arm
};

// Where one option of a verb's parser stands in the verb's "Options:" block.
enum class Listing : std::uint8_t {
  own_line,       // a line of its own
  with_previous,  // named on the line of the row before it ("-h, --help")
  unlisted,       // accepted, but internal or shown by the usage lines only
};

// One row of a verb's option table as the help sees it.
struct OptionInfo {
  std::string_view name = {};     // the word the parser matches ("--home=" matches a prefix)
  std::string_view column = {};   // the block's left column ("--log-file <path>")
  std::string_view summary = {};  // the block's right column
  Listing listing = Listing::own_line;
  bool takes_value = false;  // the next word is the option's value
};

// The shell target a verb's row says its line names: the dispatcher binds
// the word and routes it once (cli_verbs::VerbTarget), and the verb reads
// the routed target.
enum class TargetForm : std::uint8_t {
  none,   // the line names no shell target the frame routes
  shell,  // `[host/]name`: a configured host's name routes there, refused under --local-only
};

// A line's target word and its --local-only flag.
struct TargetWord {
  std::string_view spelling;
  // The parser's reading of the word, when it made one.
  std::optional<ShellReference> reference;
  bool local_only = false;
};
// The target word of each verb whose row names a target; none where the
// line leaves it out (or names a host, not a shell, as `kill --all` does).
std::optional<TargetWord> targetWordOf(const AttachRequest& a);
std::optional<TargetWord> targetWordOf(const SendArgs& a);
std::optional<TargetWord> targetWordOf(const HistoryArgs& a);
std::optional<TargetWord> targetWordOf(const KillArgs& a);
std::optional<TargetWord> targetWordOf(const LabelArgs& a);
std::optional<TargetWord> targetWordOf(const WatchArgs& a);
std::optional<TargetWord> targetWordOf(const WaitArgs& a);
std::optional<TargetWord> targetWordOf(const AttentionArgs& a);
// The target word of a parsed line (the overload of its payload), or none.
std::optional<TargetWord> lineTargetWord(const Payload& payload);

// What the dispatcher hands a verb's run besides the parsed command.
struct RunContext {
  std::string_view home;  // the admitted home as the row's HomeForm obtains it; empty for none
  std::int64_t process_started_ms = 0;  // the process start on the monotonic clock
};

// The hidden words the system itself puts first on a command line, served
// from the raw words before the grammar reads the line (main.cpp's table).
inline constexpr std::string_view kProgramResumeWord = program_resume_exec::kSupervisorVerb;
inline constexpr std::string_view kProgramResumeExecWord = program_resume_exec::kExecHelperVerb;
inline constexpr std::string_view kAppBackendWord = "_app-backend-v1";
inline constexpr std::string_view kAppBackendEnsureWord = app_home::kBackendEnsureWord;
inline constexpr std::string_view kNativeAttachWord = "--kel-internal-native-attach-v1";
inline constexpr std::string_view kLaunchDiagnosticsWord = "_launch-diagnostics-v1";
inline constexpr std::string_view kHomeAgentTargetWord = "_home-agent-target-v1";
inline constexpr std::string_view kPairResolveWord = "--kel-internal-pair-resolve";
// (The daemon continuation's word is daemon_exec::kContinueWord.)

// One row per word the first argument can be: the public verbs, the hidden
// entry verbs, the unknown word and the retired verbs. The usage page, the
// help texts and the hidden-verb list are generated from these rows, and the
// dispatcher (cli_verbs::run) deals with a command line's help, home and
// shell target through its row before it calls the verb's run from its own
// table (in tag order, checked when it compiles). Each verb's row is defined
// in its own header (`<verb>_verb::kRow`) and the table only lists it: adding
// a verb is its header and files, one entry in each table. The rows name no
// run, so that what reads the command line (its parsers and texts) needs none
// of the verbs' code.
struct VerbRow {
  Tag tag = Tag::unknown;
  std::string_view word = {};  // the first word that selects it
  // The usage page's rows for the verb and their summaries, one per line
  // ("\n"-separated, pairwise); empty: not on the usage page.
  std::string_view usage = {};
  std::string_view summary = {};
  // The help text: `help`, then the "Options:" block printed from the
  // option table (its last line unterminated), then `help_after`, which
  // starts with that line's newline. Empty `help`: the verb has none.
  std::string_view help = {};
  std::string_view help_after = {};
  std::span<const OptionInfo> (*options)() = nullptr;  // the parser's option table
  std::uint8_t option_column = 0;  // width of the block's left column
  bool exit_codes = false;         // the help closes with the exit-code block
  // Subcommands that route `<verb> <sub> --help` to the help, ";"-separated
  // entries of space-separated words.
  std::string_view subcommands = {};
  // The subcommands as refusals name them ("ls, rm"); empty: not named.
  std::string_view named_subcommands = {};
  bool hidden = false;         // an internal entry verb: no help, not a public verb
  std::string_view retired = {};    // the replacement of a retired word
  // The parser of the remaining words; null where the frame parses them.
  Result<Command> (*parse)(Words, ParseDiagnostics&) = nullptr;
  HelpForm help_form = HelpForm::none;
  HomeForm home = HomeForm::none;
  TargetForm target = TargetForm::none;  // the shell target the line names
};

// Every row: public verbs in usage-page order, then the rest.
std::span<const VerbRow> verbTable();
// The row of a tag.
const VerbRow& verbRow(Tag tag);
// The public verb selected by a first word ("__complete" selects completions
// with its own parser), or null.
const VerbRow* publicVerb(std::string_view word);
// The row of a public verb that has a help text ("__complete" reads as
// "completions"), or null.
const VerbRow* helpRow(std::string_view verb);

// ---- grammar ----
// The process entry's word limit: at most kMaxWords words, except a send's.
// UnexpectedArgument naming the first word beyond them otherwise.
Result<void> admitWordCount(Words words, ParseDiagnostics& diag);
Result<Command> parseCommand(Words words, ParseDiagnostics& diag);

Result<UpArgs> parseUpArgs(Words words, ParseDiagnostics& diag);
Result<NewArgs> parseNewArgs(Words words, ParseDiagnostics& diag);
Result<DownArgs> parseDownArgs(Words words, ParseDiagnostics& diag);
Result<AttachRequest> parseAttachArgs(Words words, ParseDiagnostics& diag);
Result<SendArgs> parseSendArgs(Words words, ParseDiagnostics& diag);
Result<HistoryArgs> parseHistoryArgs(Words words, ParseDiagnostics& diag);
Result<KillArgs> parseKillArgs(Words words, ParseDiagnostics& diag);
Result<WhichArgs> parseWhichArgs(Words words, ParseDiagnostics& diag);
Result<LabelArgs> parseLabelArgs(Words words, ParseDiagnostics& diag);
Result<WatchArgs> parseWatchArgs(Words words, ParseDiagnostics& diag);
Result<WaitArgs> parseWaitArgs(Words words, ParseDiagnostics& diag);
Result<LsArgs> parseLsArgs(Words words, ParseDiagnostics& diag);
Result<CompletionsArgs> parseCompletionsArgs(Words words, ParseDiagnostics& diag);
Result<CompletionsArgs> parseCompleteArgs(Words words, ParseDiagnostics& diag);
Result<DoctorArgs> parseDoctorArgs(Words words, ParseDiagnostics& diag);
Result<HostArgs> parseHostArgs(Words words, ParseDiagnostics& diag);
Result<ConfigArgs> parseConfigArgs(Words words, ParseDiagnostics& diag);
Result<DaemonArgs> parseDaemonArgs(Words words, ParseDiagnostics& diag);
// The hidden entry verbs.
Result<MobileFileReadArgs> parseMobileFileReadArgs(Words words, ParseDiagnostics& diag);
Result<ReleaseTransferStageArgs> parseReleaseTransferStageArgs(Words words, ParseDiagnostics& diag);
Result<ReleaseTransferSshArgs> parseReleaseTransferSshArgs(Words words, ParseDiagnostics& diag);
Result<SshLaunchArgs> parseSshLaunchArgs(Words words, ParseDiagnostics& diag);
Result<SshRideArgs> parseSshRideArgs(Words words, ParseDiagnostics& diag);
Result<AttentionArgs> parseAttentionArgs(Words words, ParseDiagnostics& diag);
Result<PresenceArgs> parsePresenceArgs(Words words, ParseDiagnostics& diag);
Result<ProvenanceArgs> parseProvenanceArgs(Words words, ParseDiagnostics& diag);
Result<PairArgs> parsePairArgs(Words words, ParseDiagnostics& diag);
Result<PushConfigArgs> parsePushConfigArgs(Words words, ParseDiagnostics& diag);
Result<PushGatewayArgs> parsePushGatewayArgs(Words words, ParseDiagnostics& diag);
Result<AppArgs> parseAppArgs(Words words, ParseDiagnostics& diag);

// ---- shared option forms ----
bool isOption(std::string_view word);
bool isHelpFlag(std::string_view word);
bool takeHelpOption(std::string_view word, ParseDiagnostics& diag);
Result<void> finishHelpOptions(const ParseDiagnostics& diag);
// A deadline option at words[pos]: a value, none (not this option) or an error.
Result<std::optional<std::uint32_t>> parseDeadlineMsFlag(Words words, std::size_t& pos,
                                                         ParseDiagnostics& diag);
Result<SendHandle> splitSendHandle(std::string_view word);
Result<TargetExpectation> reconcileTargetExpectation(TargetExpectation flagged,
                                                     std::optional<std::string_view> embedded,
                                                     ParseDiagnostics& diag);
bool isWatchState(std::string_view state);
std::optional<std::uint32_t> parsePresenceDurationMs(std::string_view text);
std::optional<std::array<std::uint8_t, 4>> parseIpv4DottedQuad(std::string_view text);
std::optional<std::uint32_t> historyInteger(std::string_view text, std::uint32_t min,
                                            std::uint32_t max);

// ---- tables ----
// The help text of a public verb ("__complete" reads as "completions").
std::optional<std::string> commandHelpText(std::string_view verb);
// Whether the verb is in the help table that help routing and the parse
// messages' "Run 'kel help <verb>'" pointers name: the verbs with a parser of
// their own. `version` and `help` read their words in the frame, where a help
// word is one of their words; their texts are printed by `kel help` alone.
bool hasHelpText(std::string_view verb);
// The subcommands named in error messages ("push" -> "config", ...).
std::optional<std::string_view> verbSubcommands(std::string_view verb);
// The subcommands of a help-table entry that route `<verb> <sub> --help` to the
// verb's help, ";"-separated (each entry's words separated by spaces).
std::optional<std::string_view> helpSubcommands(std::string_view verb);
std::optional<std::string_view> retiredVerbReplacement(std::string_view word);
// The usage page exactly as `kel help` prints it.
std::string usageText();

// ---- messages and the fatal family ----
std::string parseErrorMessage(Error error, const ParseDiagnostics& diag);
int parseErrorExitCode(Error error, const ParseDiagnostics& diag);
// A cleanup the fatal family runs once, after its line and before the
// process ends (the fatal family ends with _exit, which runs no exit hook);
// the start verbs' reservation owner installs its release there.
void setFatalCleanup(void (*cleanup)());
[[noreturn]] void fatalParseError(Error error, const ParseDiagnostics& diag);
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatalWithExitCode(int code, std::string_view message);
// Exit `code` as the fatal family does, for a failure whose one line another
// process has already written: nothing more is said.
[[noreturn]] void exitAlreadySaid(int code);
// "kel: <what> failed: <ErrorName>" and exit `code` (1 unless the verb has
// its own table): the one line of an operation that failed with a named
// error.
[[noreturn]] void fatalFailed(std::string_view what, Error error, int code = 1);
// "kel: <what>: <ErrorName>" and exit 1: the line of a step that stopped on a
// named error, where the step's own words say what went wrong.
[[noreturn]] void fatalWithError(std::string_view what, Error error);

// A word from the user, a peer, a shell or another host as a message may
// quote it: printable text (valid non-ASCII UTF-8 included) unchanged,
// controls as "\xHH", zero-width and bidirectional formatting removed.
std::string terminalSafe(std::string_view text);

void printUsage();
void printCommandHelp(std::string_view verb);
void printHelpTopic(std::string_view name);
// The refusal of `kel help` for a word that is neither a command nor a topic.
std::string noHelpSentence(std::string_view name);

}  // namespace kel::command
