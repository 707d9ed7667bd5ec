// The "shell_meta" member of the shell listing: what each started shell's
// host reports for display (title, directories, launch command, foreground
// program, labels, clients), the label chosen between a restored and a live
// title, the last directory of a shell whose host is gone, and whether the
// foreground program is a workload or just the interactive shell. Runs on the
// connection worker that serves the listing; takes no lock.
#include <time.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "daemon/rpc_server.h"
#include "daemon/shell_label.h"
#include "session_host/dod_dir.h"
#include "state/owned_files.h"

namespace kel::rpc_server {

namespace {

using session_liveness::SessionEntry;
using session_state::ShellSlot;

constexpr std::string_view kWhitespace = " \t\n\r\v\f";
// Quotes, brackets and separators a launch command wraps words in.
constexpr std::string_view kWordWrap = "'\"()[]{};,";
constexpr std::string_view kNameWrap = "'\"()[]{};, \t\n\r\v\f";
constexpr std::string_view kTokenBreak = " \t\r\n'\"";
constexpr std::size_t kColdCwdMax = 65537;
constexpr std::size_t kPathMax = 4096;

constexpr std::array<std::string_view, 14> kShellNames = {"sh",  "ash",  "bash", "csh",  "dash", "elvish", "fish",
                                                          "ksh", "mksh", "nu",   "pwsh", "tcsh", "xonsh",  "zsh"};

std::string_view trimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }
bool nonBlank(const std::optional<std::string>& v) { return v && !trimSet(*v, " \t\r\n").empty(); }

std::vector<std::string_view> tokens(std::string_view c) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && kTokenBreak.find(c[i]) != std::string_view::npos) ++i;
    std::size_t start = i;
    while (i < c.size() && kTokenBreak.find(c[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(c.substr(start, i - start));
  }
  return out;
}

// "--command", or a cluster of short options holding "c" ("-lc").
bool commandOption(std::string_view t) {
  if (ascii::equalsIgnoringCase(t, "--command")) return true;
  return t.size() >= 2 && t[0] == '-' && t[1] != '-' && t.substr(1).find('c') != std::string_view::npos;
}

bool commandExecsInteractiveIdentity(std::string_view c) {
  if (c.find("exec ${SHELL") != std::string_view::npos || c.find("exec $SHELL") != std::string_view::npos)
    return true;
  auto at = c.rfind("exec ");
  if (at == std::string_view::npos) return false;
  auto words = tokens(c.substr(at + 5));
  if (words.empty() || !isInteractiveShellName(words[0])) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view t = trimSet(words[i], kWordWrap);
    if (commandOption(t)) return false;
    if (t.empty() || t[0] == '-') continue;
    return false;
  }
  return true;
}

bool launchInvokesShellCommandMode(std::string_view c) {
  bool after_shell = false;
  for (std::string_view word : tokens(c)) {
    std::string_view t = trimSet(word, kWordWrap);
    if (isInteractiveShellName(t)) {
      after_shell = true;
      continue;
    }
    if (!after_shell) continue;
    if (commandOption(t)) return true;
    if (t.empty() || t[0] == '-') continue;
    after_shell = false;
  }
  return false;
}

void appendMember(std::string& out, std::string_view key, std::string_view value, bool& first) {
  if (!first) out += ',';
  first = false;
  appendJsonStringValue(out, key);
  out += ':';
  appendJsonStringValue(out, value);
}

}  // namespace

bool isInteractiveShellName(std::string_view name) {
  name = trimSet(name, kNameWrap);
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty()) return false;
  return std::any_of(kShellNames.begin(), kShellNames.end(),
                     [&](std::string_view shell) { return ascii::equalsIgnoringCase(name, shell); });
}

bool foregroundNamesWorkload(std::string_view foreground, const std::optional<std::string>& command) {
  std::string_view fg = trimSet(foreground, kWhitespace);
  if (fg.empty()) return false;
  if (!isInteractiveShellName(fg)) return true;
  if (!command) return false;
  std::string_view c = trimSet(*command, kWhitespace);
  if (c.empty()) return false;
  // A launch that replaces itself with an interactive shell runs no workload.
  if (commandExecsInteractiveIdentity(c)) return false;
  return launchInvokesShellCommandMode(c);
}

std::optional<std::string> coldObservedCwd(std::string_view home, std::string_view backing_id) {
  auto dir = dod_dir::shellStateDirPath(home, backing_id);
  if (!dir) return std::nullopt;
  std::string path = *dir + "/kel-cwd";
  if (path.size() >= kPathMax) return std::nullopt;
  auto file = owned_files::openForReading(path);
  if (!file) return std::nullopt;
  auto text = file->readToEndAlloc(kColdCwdMax);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

void appendShellMetaKey(std::string& out, bool& wrote_map, std::string_view key) {
  if (!wrote_map) {
    out += ",\"shell_meta\":{";
    wrote_map = true;
  } else {
    out += ',';
  }
  appendJsonStringValue(out, key);
  out += ":{";
}

void appendShellMetaJsonIfAny(std::string& out, std::string_view home, const std::vector<ShellSlot>& slots,
                              const std::vector<SessionEntry>& rows, const std::vector<std::string_view>& walked) {
  bool wrote_map = false;
  // The first slot of each backing and the walked names, looked up by map:
  // a scan per row and per slot made a listing of many shells quadratic.
  std::unordered_map<std::string_view, const ShellSlot*> first_slot;
  first_slot.reserve(slots.size());
  for (const auto& s : slots) first_slot.try_emplace(s.backing_id, &s);
  auto firstSlot = [&](std::string_view backing) -> const ShellSlot* {
    auto hit = first_slot.find(backing);
    return hit == first_slot.end() ? nullptr : hit->second;
  };
  const std::unordered_set<std::string_view> walked_set(walked.begin(), walked.end());
  for (const auto& row : rows) {
    const ShellSlot* slot = firstSlot(row.name);
    if (!slot || !slot->materialized || row.lingering_task) continue;
    std::optional<std::string> cold;
    if (row.is_error && row.error_name == std::optional<std::string_view>(errorName(Error::ConnectionRefused)))
      cold = coldObservedCwd(home, row.name);
    std::optional<std::string> observed = present(row.observed_cwd) ? row.observed_cwd : cold;
    std::string_view label_dir = observed ? std::string_view(*observed)
                                 : present(row.cwd) ? std::string_view(*row.cwd)
                                                    : std::string_view{};
    std::optional<std::string> label;
    const std::optional<std::string> restored = nonBlank(row.restored_title) ? row.restored_title : std::nullopt;
    if (restored) {
      auto home_env = env_vars::get(env_vars::Var::HOME);
      std::optional<std::string_view> home_dir =
          home_env ? std::optional<std::string_view>(*home_env) : std::nullopt;
      if (nonBlank(row.title) && !shell_label::titleIsJustTheDirectory(*row.title, label_dir, home_dir)) {
        label = row.title;
      } else {
        label = restored;
      }
    } else if (nonBlank(row.title)) {
      label = row.title;
    }
    if (label && row.title && *label == *row.title) label.reset();
    const std::uint64_t clients = row.clients_len.value_or(0);
    const bool any = present(row.title) || present(row.cwd) || observed || present(row.cmd) ||
                     present(row.foreground) || label || row.labels || clients != 0 || row.unsaved;
    if (!any) continue;
    appendShellMetaKey(out, wrote_map, row.name);
    bool first = true;
    if (present(row.title)) appendMember(out, "title", *row.title, first);
    if (present(row.cwd)) appendMember(out, "cwd", *row.cwd, first);
    if (observed) appendMember(out, "observed_cwd", *observed, first);
    if (present(row.cmd)) appendMember(out, "cmd", *row.cmd, first);
    if (present(row.foreground)) {
      appendMember(out, "foreground", *row.foreground, first);
      out += foregroundNamesWorkload(*row.foreground, present(row.cmd) ? row.cmd : std::nullopt)
                 ? ",\"foreground_workload\":true"
                 : ",\"foreground_workload\":false";
    }
    if (label) appendMember(out, "label", *label, first);
    if (row.labels) appendMember(out, "labels", *row.labels, first);
    if (row.unsaved) {
      if (!first) out += ',';
      out += "\"unsaved\":true";
      first = false;
    }
    if (!first) out += ',';
    out += "\"clients\":" + std::to_string(clients) + "}";
  }
  for (const auto& s : slots) {
    if (!s.materialized) continue;
    if (walked_set.contains(s.backing_id)) continue;
    auto cold = coldObservedCwd(home, s.backing_id);
    if (!cold) continue;
    appendShellMetaKey(out, wrote_map, s.backing_id);
    out += "\"observed_cwd\":";
    appendJsonStringValue(out, *cold);
    out += ",\"clients\":0}";
  }
  if (wrote_map) out += '}';
}

RosterViews RpcServer::rosterViews(const std::vector<ShellSlot>& slots) {
  // Without a program-status broker the attention map is the store's own.
  RosterViews views;
  const std::int64_t now_s = io_ctx::systemClock().wallSeconds();
  if (attention_store_) {
    views.attention.clear();
    if (program_broker_) {
      appendResolvedAttentionMap(views.attention, slots);
    } else {
      attention_store_->appendJsonMap(views.attention, now_s);
    }
  }
  if (presence_cache_) {
    views.viewers.clear();
    presence_cache_->appendViewersJsonMap(views.viewers, now_s);
  }
  return views;
}

}  // namespace kel::rpc_server
