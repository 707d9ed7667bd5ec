// `kel watch --all --json`: the attention state of every shell on every host
// this home selects, as a stream of JSON lines that change only when a host's
// reachability or a shell's state does (cli/attention_stream.h). Each cycle
// walks the hosts with the inventory walk of `ls`, keeping each host's
// connected orchestrator for the next cycle (or, with no host selected,
// reads this machine's daemon), prints what changed in one write, then waits
// 2 s. It ends at its timeout (0), when the reader of standard output goes
// away (141), or on a fatal message (1).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/io_ctx.h"
#include "cli/attention_stream.h"
#include "cli/cli_verbs.h"
#include "cli/label_verb.h"
#include "cli/shell_inventory.h"
#include "cli/command.h"
#include "cli/watch_verb.h"
#include "daemon/shell_labels.h"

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

// One cycle's sample, or none when the deadline cut it short.
std::optional<attention_stream::Sample> takeSample(string_view home, std::optional<std::int64_t> deadline_ms,
                                                   WatchHosts& hosts) {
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
  for (;;) {
    if (deadline_ms && io_ctx::systemClock().wallMs() >= *deadline_ms) std::exit(0);
    if (readerGone()) std::exit(kObserverGone);
    if (auto sample = takeSample(home, deadline_ms, *kept_hosts)) {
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
