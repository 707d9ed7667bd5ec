// `kel watch --all --json`: the attention state of every shell on every host
// this home selects, as a stream of JSON lines that change only when a host's
// reachability or a shell's state does (cli/attention_stream.h). Each cycle
// walks the hosts with the inventory walk of `ls`, keeping each host's
// connected orchestrator for the next cycle (or, with no host selected,
// reads this machine's daemon), prints what changed in one write, then waits
// 2 s. A shell of this machine that began and ended between two walks is
// never in a roster; this machine's deaths journal holds its birth and its
// end, and the cycle that reads them prints both. It ends at its timeout
// (0), when the reader of standard output goes away (141), or on a fatal
// message (1).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "cli/attention_stream.h"
#include "cli/cli_verbs.h"
#include "cli/label_verb.h"
#include "cli/shell_inventory.h"
#include "cli/command.h"
#include "cli/watch_verb.h"
#include "daemon/shell_labels.h"
#include "ssh/host_config.h"
#include "state/lifecycle_journal.h"

namespace kel::watch_verb {

using cli_verbs::HostTable;
using cli_verbs::loadHostTable;

using label_verb::labelErrorText;
using shell_inventory::collectDaemonRoster;
using shell_inventory::DaemonRoster;
using shell_inventory::InventoryCapability;
using shell_inventory::LocalInventoryFailure;
using shell_inventory::localInventoryFailureReason;
using shell_inventory::localInventoryRoster;
using shell_inventory::selectWalkTargets;
using shell_inventory::SurfaceRosterEntry;
using shell_inventory::WatchHosts;

namespace {

using std::string;
using std::string_view;

constexpr std::int64_t kCycleMs = 2000;
constexpr std::uint32_t kWalkBudgetMs = 10000;
constexpr std::int64_t kLocalMarginMs = 500;
constexpr int kObserverGone = 141;

// Whether the reader of standard output is gone: an error or hang-up on
// descriptor 1, without waiting.
bool readerGone() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// The cycle's lines in one write; a failed write means the reader is gone.
void emitOrExit(const string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(kObserverGone);
    done += static_cast<std::size_t>(n);
  }
}

attention_stream::RowSample rowOf(const SurfaceRosterEntry& e) {
  attention_stream::RowSample r;
  r.host = e.host.empty() ? string("local") : e.host;
  r.backing_id = e.durable_id;
  r.target = attention_stream::targetOf(r.host, e.ssh_host, e.durable_id);
  r.ts_s = e.attention_ts_s;
  r.reason = e.attention_reason;
  r.native_session = e.native_session;
  r.labels = e.labels;
  r.lifecycle = attention_stream::stateOfAttention(e.attention ? std::optional<string_view>(*e.attention)
                                                               : std::nullopt);
  return r;
}

void addRows(attention_stream::Sample& sample, const std::vector<SurfaceRosterEntry>& entries) {
  for (const auto& e : entries)
    if (!e.reserved) sample.rows.push_back(rowOf(e));
}

// The births and ends this machine's deaths journal holds past what the
// previous cycles read. A shell born and ended within them, which no walk
// could see, joins the sample of the host that stands for this machine.
class BriefShells {
 public:
  explicit BriefShells(string_view home) : socket_dir_(home_dirs::kDod.at(home)) {
    // Shells that ended before the watch began are not its business.
    if (auto all = lifecycle_journal::readSince(socket_dir_, std::nullopt))
      cursor_ = all->empty() ? 0 : all->back().cursor;
  }

  // `host` is the sample's name for this machine, when it answered; the
  // journal is read on only then, so a host that comes back still shows
  // what lived while it did not answer.
  void add(attention_stream::Sample& sample, std::optional<string_view> host) {
    if (!host) return;
    auto entries = read();
    if (!entries) return;
    std::vector<string> born;
    std::vector<string> ended;
    for (const auto& e : *entries) {
      if (const auto* c = std::get_if<watch::ShellCreated>(&e.event)) born.push_back(c->meta.name);
      else ended.push_back(std::get<watch::ShellDied>(e.event).name);
    }
    if (!entries->empty()) cursor_ = entries->back().cursor;
    for (const string& name : born) {
      if (std::find(ended.begin(), ended.end(), name) == ended.end()) continue;
      attention_stream::RowSample r;
      r.host = string(*host);
      r.backing_id = name;
      r.target = name;
      sample.brief.push_back(std::move(r));
    }
  }

 private:
  Result<std::vector<watch::LifecycleJournalEntry>> read() {
    if (!cursor_) {
      // No baseline yet (the journal could not be read at the start): take
      // one now and report nothing before it.
      auto all = KEL_TRY(lifecycle_journal::readSince(socket_dir_, std::nullopt));
      cursor_ = all.empty() ? 0 : all.back().cursor;
      return std::vector<watch::LifecycleJournalEntry>{};
    }
    auto since = lifecycle_journal::readSince(socket_dir_, *cursor_);
    if (since || (since.error() != Error::JournalCursorExpired && since.error() != Error::JournalCursorAhead))
      return since;
    // Compacted past the cursor: what is retained after it. Begun again:
    // all of it is new to this watch.
    const std::uint64_t after = since.error() == Error::JournalCursorAhead ? 0 : *cursor_;
    auto all = KEL_TRY(lifecycle_journal::readSince(socket_dir_, std::nullopt));
    std::erase_if(all, [&](const watch::LifecycleJournalEntry& e) { return e.cursor <= after; });
    return all;
  }

  string socket_dir_;
  std::optional<std::uint64_t> cursor_;
};

// One cycle's sample, or none when the deadline cut it short.
std::optional<attention_stream::Sample> takeSample(string_view home, std::optional<std::int64_t> deadline_ms,
                                                   WatchHosts& hosts, BriefShells& brief) {
  attention_stream::Sample sample;
  const HostTable table = loadHostTable(home);
  if (!selectWalkTargets(table.registryRoutes(), std::nullopt).empty()) {
    std::uint32_t budget = kWalkBudgetMs;
    if (deadline_ms) {
      const std::int64_t left = *deadline_ms - io_ctx::systemClock().wallMs();
      if (left <= 0) return std::nullopt;
      budget = static_cast<std::uint32_t>(std::min<std::int64_t>(budget, left));
    }
    DaemonRoster roster = collectDaemonRoster(home, table, std::nullopt, budget, InventoryCapability::observe, &hosts);
    if (deadline_ms && io_ctx::systemClock().wallMs() >= *deadline_ms) return std::nullopt;
    for (const auto& h : roster.answered) sample.hosts.push_back({h.empty() ? string("local") : h, {}});
    for (const auto& u : roster.unreached)
      sample.hosts.push_back({u.host.empty() ? string("local") : u.host, {false, u.reason, u.ssh_error}});
    addRows(sample, roster.entries);
    // This machine is the first answering host that dials it (a local entry
    // names this very home).
    std::optional<string> here;
    for (const auto& r : table.registryRoutes()) {
      if (!host_config::isLocalName(r.target.dial())) continue;
      if (std::find(roster.answered.begin(), roster.answered.end(), r.target.name) != roster.answered.end())
        here = r.target.name.empty() ? string("local") : r.target.name;
      break;
    }
    brief.add(sample, here);
    return sample;
  }
  std::int64_t budget = kWalkBudgetMs;
  bool cut = false;
  if (deadline_ms) {
    const std::int64_t left = *deadline_ms - kLocalMarginMs - io_ctx::systemClock().wallMs();
    if (left <= 0) return std::nullopt;
    cut = left < budget;
    budget = std::min(budget, left);
  }
  LocalInventoryFailure failure;
  std::size_t started = 0;
  auto rows = localInventoryRoster(home, static_cast<std::uint32_t>(budget), InventoryCapability::observe, &failure,
                                   &started);
  if (!rows) {
    if (rows.error() == Error::OutOfMemory) command::fatal("out of memory");
    if (cut && (rows.error() == Error::AdmissionDeadline ||
                io_ctx::systemClock().wallMs() >= *deadline_ms - kLocalMarginMs))
      return std::nullopt;
    sample.hosts.push_back({"local", {false, localInventoryFailureReason(rows.error(), failure), std::nullopt}});
    return sample;
  }
  sample.hosts.push_back({"local", {}});
  addRows(sample, *rows);
  brief.add(sample, "local");
  return sample;
}

// Waits the cycle's delay, or what is left to the deadline; exits when the
// deadline has passed or the reader went away.
void waitForNextCycle(std::optional<std::int64_t> deadline_ms) {
  std::int64_t delay = kCycleMs;
  if (deadline_ms) {
    const std::int64_t left = *deadline_ms - io_ctx::systemClock().wallMs();
    if (left <= 0) std::exit(0);
    delay = std::min(delay, left);
  }
  pollfd p{STDOUT_FILENO, 0, 0};
  const int r = ::poll(&p, 1, static_cast<int>(delay));
  if (r == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) std::exit(kObserverGone);
  if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

}  // namespace

namespace {

// The hosts' orchestrators this run keeps between its walks.
WatchHosts* kept_hosts = nullptr;
void dropKeptHosts() {
  delete kept_hosts;
  kept_hosts = nullptr;
}

}  // namespace

void runWatchAll(string_view home, const command::WatchArgs& args) {
  std::vector<string> filters;
  for (std::size_t i = 0; i < args.labels.len; ++i) {
    const string_view a = args.labels.items[i];
    if (auto pair = shell_labels::parseAssignment(a); !pair)
      command::fatal("invalid --label '" + command::terminalSafe(a) + "': " + string(labelErrorText(pair.error())));
    filters.emplace_back(a);
  }
  std::optional<std::int64_t> deadline_ms;
  if (args.timeout_s) deadline_ms = io_ctx::systemClock().wallMs() + static_cast<std::int64_t>(*args.timeout_s) * 1000;
  attention_stream::Stream stream(std::move(filters));
  // Every way out ends the process; the kept orchestrators withdraw their
  // forwards on the way.
  kept_hosts = new WatchHosts();
  std::atexit(dropKeptHosts);
  BriefShells brief(home);
  for (;;) {
    if (deadline_ms && io_ctx::systemClock().wallMs() >= *deadline_ms) std::exit(0);
    if (readerGone()) std::exit(kObserverGone);
    if (auto sample = takeSample(home, deadline_ms, *kept_hosts, brief)) {
      string out;
      const auto outcome = stream.process(*sample, io_ctx::systemClock().wallMs(), out);
      emitOrExit(out);
      if (outcome == attention_stream::Stream::Outcome::too_many_rows)
        command::fatal(attention_stream::kTooManyRowsText);
    }
    waitForNextCycle(deadline_ms);
  }
}

}  // namespace kel::watch_verb
