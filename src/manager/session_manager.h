// The session manager behind `up` and `new`: one project session in the
// client process (one host, one project root or none, one workspace slug,
// one orchestrator connected to that host's daemon) and its session tree of
// windows, tabs and split panes.
//
// This header owns
//   - the session tree and its nodes, as the arrangement file fills them
//     (session_manager_tree.cpp);
//   - reading the arrangement file <home>/arrangements/<slug>.json
//     (readLocalArrangement) and writing one split node back as JSON.
//
// The arrangement file (read whole, at most 4 MiB; never changed here):
//   {"version": 1 | 2,                       3 or more: a newer schema
//    "tree": {"shellPrefix": string, "projectRoot": string (optional),
//             "windows": [{"id": 0..4294967294, "kind": null | "recovered",
//                          "tabs": [{"tree": node, "title": string,
//                                    "userTitle": string}]}]},
//    "closeIntents": [canonical backing ids "s<N>.g<M>"],
//    "borrowedShells": [strings]              required from version 2,
//    "closedWindows": [at most 16 {"id", "closedAt" (<= 64 bytes),
//                      "presentation", "tabs" (1..4096)}],
//    "presentationSeeds": [{"windowId", "presentation"}]}
//   node: {"type":"leaf","shell": name} (older files: "dod", "shell_name")
//       | {"type":"split","direction":"horizontal"|"vertical","ratio": n,
//          "left": node,"right": node}
// A member repeated in one object is DuplicateField; unknown members are
// ignored outside presentation records. Window ids persist; tab ids are
// handed out afresh from 1 on every read, live windows first. A refused file
// is ArrangementUnreadable, ArrangementCorrupt or ArrangementFutureSchema;
// the caller moves it aside and composes from the live shells.
//
//   - the session manager's start-up composition
//     (session_manager_startup.cpp): shared shell naming through the
//     daemon, adopting the stored tree or the fresh-device default around
//     the newest live shell, orphan adoption into a recovered window, the
//     pruning of close intents whose lineage the daemon retired, and the
//     seeding of a fresh shell; its workspace writer claim.
//
// Not built yet: the manager's construction for a host (initResources), its
// writers (arrangement, roster, journal beyond its records), its watch and
// lifecycle threads, reconnect grace and control-plane admission, and the
// lifecycle proofs and backing authority replayed during composition; tree
// helpers exist here only as far as reading and start-up composition need
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "base/phase_timer.h"
#include "base/strict_json.h"
#include "daemon/shell_watch.h"
#include "manager/arrangement_journal.h"
#include "manager/arrangement_store.h"
#include "manager/window_restore.h"
#include "session_host/release_authority.h"
#include "ssh/orchestrator.h"
#include "ssh/transport_config.h"

namespace kel::session_manager {

enum class SplitDirection : std::uint8_t { horizontal = 0, vertical = 1 };
std::optional<SplitDirection> splitDirectionFromString(std::string_view text);

struct SurfaceNode {
  struct Leaf {
    std::string shell_name;
  };
  struct Split {
    SplitDirection direction = SplitDirection::horizontal;
    double ratio = 0.5;
    std::unique_ptr<SurfaceNode> left;
    std::unique_ptr<SurfaceNode> right;
  };
  std::variant<Leaf, Split> value;

  static std::unique_ptr<SurfaceNode> leaf(std::string name);
  bool referencesShell(std::string_view name) const;
  // Leaf names, left before right (borrowed).
  void collectShellNames(std::vector<std::string_view>& out) const;
  // Compact JSON; a ratio with six decimals (0.500000).
  void writeJson(std::string& out) const;
  // One reference per leaf, left before right.
  void appendReferences(window_restore::TabLocation location, std::vector<window_restore::Reference>& refs);
};

struct TabState {
  std::optional<std::string> title;
  std::optional<std::string> user_title;
  std::unique_ptr<SurfaceNode> tree;
  std::uint32_t id = 0;
};

enum class WindowKind : std::uint8_t { recovered };

struct WindowState {
  std::vector<TabState> tabs;
  std::uint32_t window_id = 0;
  std::optional<WindowKind> kind;  // none: an arranged window
};

struct ClosedWindow {
  WindowState window;
  std::string closed_at;
  window_restore::OwnedPresentation presentation;
};
struct PresentationSeed {
  window_restore::OwnedPresentation presentation;
  std::uint32_t window_id = 0;
};

class SessionTree {
 public:
  SessionTree() = default;
  SessionTree(std::string shell_prefix, std::optional<std::string> project_root);

  // The "tree" object of an arrangement. InvalidJson for a shape violation,
  // the JSON reader's errors for malformed text.
  static Result<SessionTree> parseFromJson(std::string_view text);
  // "closedWindows" and "presentationSeeds" of the top-level object.
  Result<void> loadWindowRecords(const strict_json::Value& root);

  // Appends a tab of one leaf to the window; WindowNotFound.
  Result<window_restore::TabLocation> addTab(std::uint32_t window_id, std::string name);
  // A new window of the given kind; its id from next_window_id.
  std::uint32_t addWindow(std::optional<WindowKind> kind);
  void removeWindow(std::uint32_t window_id);
  // Drops from recovered windows each leaf an arranged window also shows;
  // how many it dropped.
  std::size_t pruneRecoveredDuplicates();
  bool referencesShell(std::string_view name) const;
  // Every backing reference of split trees and presentation records.
  std::vector<window_restore::Reference> backingReferences();
  std::uint32_t takeTabId();

  std::string shell_prefix;
  std::optional<std::string> project_root;
  std::vector<WindowState> windows;
  std::vector<ClosedWindow> closed_windows;
  std::vector<PresentationSeed> presentation_seeds;
  std::uint64_t revision = 0;
  std::uint32_t next_window_id = 1;
  std::uint32_t next_tab_id = 1;
};

struct LocalArrangement {
  SessionTree tree;
  std::set<std::string> close_intents;
};

enum class ArrangementRejection : std::uint8_t { unreadable = 0, corrupt = 1, future_schema = 2 };
std::string_view rejectionName(ArrangementRejection rejection);

// <home>/arrangements/<slug>.json; EmptyWorkspaceSlug, NoSpaceLeft beyond
// 4096 bytes.
Result<std::string> arrangementFilePath(std::string_view home, std::string_view slug);
// None when the file does not exist.
Result<std::optional<LocalArrangement>> readLocalArrangement(std::string_view home, std::string_view slug);

// ---- the session manager -------------------------------------------------------------

class SessionManager {
 public:
  enum class Mode : std::uint8_t { gui = 0, cli = 1 };
  enum class FirstShell : std::uint8_t { composed = 0, caller = 1 };
  enum class ClientBelief : std::uint8_t { live = 0, unknown = 1, cold = 2, exited = 3 };

  // A freshly minted shell name; holds one reference of its release token.
  struct AllocResult {
    std::string name;
    release_authority::ReleaseAuthority* release_token = nullptr;
    std::uint32_t index = 0;
    bool fresh_reservation = false;
    bool adopted = false;
    AllocResult() = default;
    AllocResult(AllocResult&& o) noexcept;
    AllocResult& operator=(AllocResult&&) = delete;
    ~AllocResult();
  };
  struct CreateAllowed {
    release_authority::ReleaseAuthority* release_token = nullptr;
    std::optional<std::string> create_cwd;
  };
  struct FreshShellSpec {
    std::string start_dir;
    std::string cmd;
  };

  // A manager for a connected orchestrator (borrowed), its workspace slug
  // and an empty tree with the prefix and root.
  SessionManager(orchestrator::SessionOrchestrator& orch, std::string workspace_slug, std::string shell_prefix,
                 std::optional<std::string> project_root);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ---- naming (session_manager_naming.cpp); the caller holds `mutex` ----
  Result<AllocResult> allocateSharedShellNameFromLocked();
  Result<std::uint32_t> seedWindowAfterMintLocked(std::uint32_t window_id, std::string_view shell_name);
  Result<FreshShellSpec> buildFreshShellSpecLocked() const;

  // ---- start-up composition (session_manager_startup.cpp) ----
  Result<void> composeStartupTreeLocked(std::optional<LocalArrangement>* arrangement, bool arrangement_rejected,
                                        bool watch_ready);
  Result<void> adoptOrphanLiveShellsLocked();
  Result<void> seedFreshShellLocked(std::optional<std::uint32_t> window_id);
  void pruneRetiredCloseIntentsLocked();
  bool sessionOwnsLiveShellLocked(std::string_view name, const shell_watch::ShellMeta& meta) const;
  bool backingIsPositivelyGoneLocked(std::string_view name) const;
  void rememberCloseIntentLocked(std::string_view id);

  // ---- the workspace writer claim ----
  Result<void> ensureWorkspaceWriterClaim();

  orchestrator::SessionOrchestrator* orch = nullptr;
  std::string home;
  std::string workspace_slug;
  SessionTree tree;
  std::uint64_t tree_replacements = 0;
  std::set<std::string> close_intents;
  shell_watch::ShellMap live_shells;
  std::map<std::string, ClientBelief, std::less<>> surface_beliefs;
  std::set<std::string, std::less<>> unanswered_backings;
  std::map<std::string, std::string, std::less<>> backing_creation_epochs;
  std::map<std::string, CreateAllowed, std::less<>> create_allowed_shells;
  shell_watch::WatchStatus watch_status = shell_watch::WatchStatus::connected;
  bool lifecycle_restore_supported = false;
  bool saved_restore = false;
  bool fresh_device_default = false;
  bool forward_agent = false;
  FirstShell first_shell = FirstShell::composed;
  Mode mode = Mode::cli;
  std::optional<arrangement_journal::ArrangementJournal> arrangement_journal;
  phase_timer::PhaseLog* phase_log = nullptr;

  arrangement_store::Token workspace_writer_token = 0;
  std::optional<arrangement_store::Token> displaced_workspace_writer_token;
  bool workspace_writer_claimed = false;

  io_ctx::Mutex mutex;
};

// ---- construction (session_manager_init.cpp) ------------------------------------------

struct InitOpts {
  transport_config::CliFlags transport_cli_flags;
  std::optional<transport_config::ParseError>* transport_diagnostic_out = nullptr;
  std::optional<std::string>* session_diagnostic_out = nullptr;
  std::optional<bool> forward_agent;
  std::optional<bool> stderr_is_tty;
  SessionManager::Mode mode = SessionManager::Mode::cli;
  SessionManager::FirstShell first_shell = SessionManager::FirstShell::composed;
  bool attach_history_apc = false;
  bool attach_operator_presence = false;
  std::optional<orchestrator::SelfIdentitySource> self_identity;
  // The daemon lifecycle's services for the local road (borrowed).
  const orchestrator::LocalServices* local_services = nullptr;
};

// What initResources builds: the orchestrator and phase log it owns, and the
// manager over them.
struct InitResult {
  std::unique_ptr<phase_timer::PhaseLog> phase_log;
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  bool has_existing_workspace = false;
  ~InitResult();
};

// One session for `host` and an optional start directory: transport
// settings, the host's configuration, the orchestrator connected, deployed
// and verified, the project root, the slugs, the conflict check, the manager
// with its writer claim. Every failure tears down what it built and names
// its error; the user's sentence goes to the diagnostic slots.
Result<std::unique_ptr<InitResult>> initResources(std::string_view host, std::optional<std::string_view> root,
                                                  const InitOpts& opts);

// Where a host's unusable destination comes from.
struct UnusableStart {
  enum class Source : std::uint8_t { host_config, config_toml, typed };
  std::string host;
  Source source = Source::typed;
  std::string path;  // the registry's home or the config.toml path
  std::string alias;
  std::string sentence;
};
std::string unusableStartMessage(const UnusableStart& start);

// The start refusal for a failed master establishment.
struct Endpoint {
  enum class Source : std::uint8_t { alias, config_toml, host_config };
  std::string alias;
  std::string dial;
  Source source = Source::alias;
  std::string path;  // config.toml path, or the registry's home
};
std::optional<std::string> establishRefusal(const Endpoint& endpoint, const ssh::EstablishFailed& failed);
std::string causeDetail(std::string_view cause, std::optional<std::string_view> reason);

// At most this many close intents are asked about in one pruning pass.
inline constexpr std::size_t kRetiredCandidatesPerPass = 32;

}  // namespace kel::session_manager
