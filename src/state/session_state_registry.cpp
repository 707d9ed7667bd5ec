// The client registry: its rows as read and written, its lock, the row edit
// and the write of the file by a client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "base/wyhash.h"
#include "state/owned_files.h"
#include "state/session_state.h"

namespace kel::session_state {

namespace {

// Decodes rows of the client registry from JSON, edits them by slug, and writes the whole document
// back through an atomic replace. Rows become SessionEntry values in decodeSessionEntry, pass
// through upsertEntry inside a SessionState, and leave as text from serializeClientDoc.
// writeClientRegistry does not call acquireClientRegistryLock, so a caller that reads, edits and
// writes has to hold the guard across the three steps, or another client's edit in between is
// lost. Decoding is strict for the fields a session depends on and lenient for some pids and for
// the forward record, which read as absent when malformed.
constexpr auto log = kel::log::scoped("session_state");
using json::Value;

// Null, a value of another kind and a number outside the range give the same false, so callers can
// pass the result of find directly.
bool intIn(const Value* v, std::int64_t lo, std::int64_t hi) {
  return v != nullptr && v->isInteger() && v->integer >= lo && v->integer <= hi;
}

// A bad pid costs the field, not the row. Zero and negatives are dropped too: kill treats them as
// process groups, not as one process.
std::optional<std::int32_t> lenientPid(const Value* v) {
  if (intIn(v, 1, 2147483647)) return static_cast<std::int32_t>(v->integer);
  return std::nullopt;
}

}  // namespace

// The purpose decides what a malformed port means. With 70000 in the row, forward_cleanup fails
// with InvalidForwardOwnership, while other purposes read the row as having no port.
Result<std::optional<std::uint16_t>> parseRpcTunnelPort(const Value& row, StateReadPurpose purpose) {
  const Value* v = row.find("rpc_tunnel_port");
  std::optional<std::uint16_t> port;
  if (v == nullptr || v->isNull()) {
    // none
  } else if (intIn(v, 0, 65535)) {
    port = static_cast<std::uint16_t>(v->integer);
  } else if (purpose == StateReadPurpose::forward_cleanup) {
    return std::unexpected(Error::InvalidForwardOwnership);
  }
  // Port 0 passes the range check above but counts as no port here. Cleanup must not go on with a
  // recorded forward whose port is unknown, so such a row is an error; without rpc_forward it is
  // accepted.
  if (purpose == StateReadPurpose::forward_cleanup && (!port || *port == 0)) {
    const Value* fwd = row.find("rpc_forward");
    if (fwd != nullptr && !fwd->isNull()) return std::unexpected(Error::InvalidForwardOwnership);
  }
  return port;
}

// Returns nothing instead of an error, so a damaged forward leaves the rest of the row usable. An
// absent or null value is the normal case and is not logged; other refusals go through drop, which
// logs a reason when diagnostics ask for it.
std::optional<RowRpcForward> parseRowRpcForward(std::string_view slug, const Value* value,
                                                std::optional<std::uint16_t> tunnel_port,
                                                ParseDiagnostics diagnostics) {
  if (value == nullptr || value->isNull()) return std::nullopt;
  auto drop = [&](std::string_view reason) -> std::optional<RowRpcForward> {
    if (diagnostics == ParseDiagnostics::emit) {
      log.warn("session row rpc_forward ignored slug={} reason={}", slug, reason);
    }
    return std::nullopt;
  };
  if (!value->isObject()) return drop("not_an_object");
  const Value* port = value->find("port");
  const Value* sock = value->find("remote_sock");
  const Value* pid = value->find("master_pid");
  if (port == nullptr) return drop("missing_port");
  if (sock == nullptr) return drop("missing_remote_sock");
  if (pid == nullptr) return drop("missing_master_pid");
  if (!intIn(port, 1, 65535)) return drop("invalid_port");
  if (!intIn(pid, 1, 2147483647)) return drop("invalid_master_pid");
  // The emptiness test has to stay ahead of text[0]. The limit of 512 counts bytes, and the path
  // must be absolute.
  if (!sock->isString() || sock->text.empty() || sock->text.size() > 512 || sock->text[0] != '/') {
    return drop("invalid_remote_sock");
  }
  // The forward has to belong to the tunnel this row names: rpc_tunnel_port 4100 with a forward
  // port of 4101 is dropped, and so is a forward in a row with no tunnel port.
  if (!tunnel_port || *tunnel_port != port->integer) return drop("port_differs_from_rpc_tunnel_port");
  return RowRpcForward{sock->text, static_cast<std::int32_t>(pid->integer),
                       static_cast<std::uint16_t>(port->integer)};
}

// Stops at the first refused field and returns its error, so a caller does not see a half-filled
// entry. Keys that are not looked up here are ignored.
Result<SessionEntry> decodeSessionEntry(const Value& row, ParseDiagnostics diagnostics,
                                        StateReadPurpose purpose) {
  SessionEntry e;
  std::pair<std::string_view, std::string*> required[] = {
      {"host", &e.host},           {"ssh_host", &e.ssh_host},     {"slug", &e.slug},
      {"control_socket", &e.control_socket}, {"created_at", &e.created_at},
  };
  // A missing key gives MissingField and a value of another kind InvalidJson, as dupeString
  // reports them. Empty strings are accepted.
  for (auto& [name, dst] : required) {
    auto s = dupeString(row, name);
    if (!s) return std::unexpected(s.error());
    *dst = std::move(*s);
  }
  const Value* socks = row.find("socks_port");
  // The key is required because intIn refuses null. Zero has to stay in range, since
  // serializeClientDoc writes 0 for it.
  if (!intIn(socks, 0, 65535)) return std::unexpected(Error::InvalidJson);
  e.socks_port = static_cast<std::uint16_t>(socks->integer);
  if (const Value* pr = row.find("project_root"); pr != nullptr && !pr->isNull()) {
    if (!pr->isString()) return std::unexpected(Error::InvalidJson);
    e.project_root = pr->text;
  }
  // Absent and null differ: an explicit null leaves the raw root empty, while a missing key takes
  // the value of project_root. That fallback needs project_root decoded first.
  if (const Value* raw = row.find("raw_project_root")) {
    if (raw->isString()) {
      e.raw_project_root = raw->text;
    } else if (!raw->isNull()) {
      return std::unexpected(Error::InvalidJson);
    }
  } else {
    e.raw_project_root = e.project_root;
  }
  e.socks_tunnel_pid = lenientPid(row.find("socks_tunnel_pid"));
  // Stricter than lenientPid: an integer of 0 or -5 fails the row, while a string or null leaves
  // the pid empty.
  if (const Value* p = row.find("rpc_tunnel_pid"); p != nullptr && p->isInteger()) {
    if (!intIn(p, 1, 2147483647)) return std::unexpected(Error::InvalidJson);
    e.rpc_tunnel_pid = static_cast<std::int32_t>(p->integer);
  }
  e.chrome_pid = lenientPid(row.find("chrome_pid"));
  auto port = parseRpcTunnelPort(row, purpose);
  if (!port) return std::unexpected(port.error());
  e.rpc_tunnel_port = *port;
  const Value* fa = row.find("forward_agent");
  e.forward_agent = fa != nullptr && fa->isBool() && fa->boolean;
  // Absent capabilities, or an absent flag in them, keep the defaults of SessionEntry. A null here
  // is refused, unlike a null gui below.
  if (const Value* caps = row.find("capabilities")) {
    if (!caps->isObject()) return std::unexpected(Error::InvalidJson);
    std::pair<std::string_view, bool*> flags[] = {{"chrome", &e.capabilities.chrome},
                                                  {"mutagen", &e.capabilities.mutagen},
                                                  {"socks", &e.capabilities.socks}};
    for (auto& [name, dst] : flags) {
      const Value* f = caps->find(name);
      if (f == nullptr) continue;
      if (!f->isBool()) return std::unexpected(Error::InvalidJson);
      *dst = f->boolean;
    }
  }
  // The gui value is kept as compact JSON text without looking inside, so serializeClientDoc can
  // put it back unchanged in meaning.
  if (const Value* gui = row.find("gui"); gui != nullptr && !gui->isNull()) {
    std::string text;
    json::writeCompact(text, *gui);
    e.gui_json = std::move(text);
  }
  // One malformed forward refuses the whole row instead of being skipped. Both ports must be 1 to
  // 65535 and the name non-empty.
  if (const Value* fwds = row.find("forwards")) {
    if (!fwds->isArray()) return std::unexpected(Error::InvalidJson);
    for (const auto& f : fwds->items) {
      if (!f.isObject()) return std::unexpected(Error::InvalidJson);
      const Value* rp = f.find("remote_port");
      const Value* lp = f.find("local_port");
      const Value* name = f.find("name");
      if (!intIn(rp, 1, 65535) || !intIn(lp, 1, 65535) || name == nullptr || !name->isString() ||
          name->text.empty()) {
        return std::unexpected(Error::InvalidJson);
      }
      e.forwards.push_back({name->text, static_cast<std::uint16_t>(rp->integer),
                            static_cast<std::uint16_t>(lp->integer)});
    }
  }
  // Has to follow the slug and rpc_tunnel_port, because the first is logged and the second is
  // compared with the forward's own port.
  e.rpc_forward = parseRowRpcForward(e.slug, row.find("rpc_forward"), e.rpc_tunnel_port, diagnostics);
  return e;
}

// Keys go out in a fixed order and without whitespace, so equal states give equal bytes;
// writeClientRegistry relies on that to detect an unchanged file. The socks and chrome pids,
// capabilities and forwards are not written, so they do not survive a round trip.
std::string serializeClientDoc(const SessionState& state) {
  std::string out;
  bool birth = false;
  for (const auto& s : state.shell_slots) {
    birth = birth || s.birth.has_value() || s.create_origin_version == shell_birth::OriginVersion::v2;
  }
  // Shell slots are not written here but still influence the version. State version 4 with a birth
  // record gives 5, version 4 without one stays 4, and version 6 stays 6.
  std::uint32_t version = birth && state.version < 6 ? 5 : state.version;
  out += "{\"version\":" + std::to_string(version) + ",\"sessions\":[";
  for (std::size_t i = 0; i < state.sessions.size(); ++i) {
    const auto& e = state.sessions[i];
    if (i != 0) out.push_back(',');
    out.push_back('{');
    writeJsonField(out, "host", e.host, false);
    writeJsonField(out, "ssh_host", e.ssh_host, true);
    writeJsonField(out, "slug", e.slug, true);
    writeJsonField(out, "control_socket", e.control_socket, true);
    out += ",\"socks_port\":0";
    // Writes null instead of leaving the key out. For raw_project_root that matters: a missing key
    // would read back as project_root.
    auto optional = [&](std::string_view key, const std::optional<std::string>& v) {
      out += key;
      if (v) {
        writeJsonString(out, *v);
      } else {
        out += "null";
      }
    };
    optional(",\"raw_project_root\":", e.raw_project_root);
    optional(",\"project_root\":", e.project_root);
    writeJsonField(out, "created_at", e.created_at, true);
    // The decoder refuses a row whose rpc_tunnel_pid is an integer below 1, so such a value is
    // left out.
    if (e.rpc_tunnel_pid && *e.rpc_tunnel_pid > 0) {
      out += ",\"rpc_tunnel_pid\":" + std::to_string(*e.rpc_tunnel_pid);
    }
    if (e.rpc_tunnel_port) out += ",\"rpc_tunnel_port\":" + std::to_string(*e.rpc_tunnel_port);
    out += e.forward_agent ? ",\"forward_agent\":true" : ",\"forward_agent\":false";
    // Pasted in without escaping, so gui_json must hold one complete JSON value; anything else
    // would break the document.
    if (e.gui_json) out += ",\"gui\":" + *e.gui_json;
    if (e.rpc_forward) {
      out += ",\"rpc_forward\":{\"port\":" + std::to_string(e.rpc_forward->port) + ",\"remote_sock\":";
      writeJsonString(out, e.rpc_forward->remote_sock);
      out += ",\"master_pid\":" + std::to_string(e.rpc_forward->master_pid) + "}";
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

// ---- lock -------------------------------------------------------------------------

ClientRegistryGuard::ClientRegistryGuard(ClientRegistryGuard&& o) noexcept
    : tracker_key(o.tracker_key), fd(o.fd), tracked(o.tracked) {
  // The emptied source makes its own deinit do nothing, so the descriptor has one owner and is
  // closed once.
  o.fd = -1;
  o.tracked = false;
}

ClientRegistryGuard& ClientRegistryGuard::operator=(ClientRegistryGuard&& o) noexcept {
  // Without the self check, deinit would close the descriptor that is about to be taken over. Any
  // lock the target already held is released first.
  if (this != &o) {
    deinit();
    tracker_key = o.tracker_key;
    fd = o.fd;
    tracked = o.tracked;
    o.fd = -1;
    o.tracked = false;
  }
  return *this;
}

void ClientRegistryGuard::deinit() {
  // A descriptor of -1 marks an empty guard, so a repeated call does nothing.
  if (fd == -1) return;
  tracked = false;
  // flock belongs to the open file description, which a forked child may share, so closing alone
  // might leave the lock held. A failed unlock is logged and the descriptor is closed anyway.
  if (auto r = posix_compat::flock(fd, posix_compat::LOCK::UN); !r) {
    log.warn("client registry lock unlock failed fd={} err={}", fd, errorName(r.error()));
  }
  posix_compat::close(fd);
  fd = -1;
}

void warnClientRegistryLockTimeout(std::string_view home, std::uint64_t budget_ms,
                                   std::uint64_t elapsed_ms) {
  log.warn("client registry lock timeout home={} budget_ms={} elapsed_ms={} pid={}", text_sanitize::escapeControlsForLog(home), budget_ms,
           elapsed_ms, static_cast<long>(::getpid()));
}

// Polls instead of blocking, so the wait has a limit. A second call in the same process while a
// guard is alive also waits and times out, because flock treats separate opens as rivals.
Result<ClientRegistryGuard> acquireClientRegistryLock(std::string_view home) {
  std::uint64_t key = wyhash::hash(0, home.data(), home.size());
  if (auto dir = openStateWriteDirectory(home); !dir) return std::unexpected(dir.error());
  auto path = documentPath(home, kClientLockName);
  if (!path) return std::unexpected(path.error());
  auto fd = owned_files::openOrCreate(std::string(*path));
  if (!fd) return fail(name_refusal::dropPath(fd.error()));
  std::int64_t start = io_ctx::systemClock().wallMs();
  for (;;) {
    auto r = posix_compat::flock(*fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB);
    if (r) return ClientRegistryGuard(key, *fd);
    // WouldBlock means another holder and is worth waiting for. Other errors end the attempt at
    // once, closing the descriptor that no guard owns yet.
    if (r.error() != Error::WouldBlock) {
      posix_compat::close(*fd);
      return std::unexpected(r.error());
    }
    std::int64_t now = io_ctx::systemClock().wallMs();
    // Checked after a failed attempt, so the lock is tried at least once whatever the budget.
    if (now >= start + static_cast<std::int64_t>(kLockBudgetMs)) {
      warnClientRegistryLockTimeout(home, kLockBudgetMs,
                                    now > start ? static_cast<std::uint64_t>(now - start) : 0);
      posix_compat::close(*fd);
      return std::unexpected(Error::ClientRegistryLockTimeout);
    }
    // Milliseconds become nanoseconds: a pause of 5 would be passed as 5000000.
    io_ctx::sleep(kLockPauseMs * 1000000);
  }
}

// ---- row edit ------------------------------------------------------------------------

UpsertResult upsertEntry(const SessionState& state, const SessionEntry& entry) {
  // Builds a new state and leaves the input as it was. Rows keep their order and a new slug goes
  // to the end. If a slug occurs twice, both rows are rewritten, but replaced holds the first.
  UpsertResult result;
  result.state = dupeDaemonSections(state);
  auto& rows = result.state.sessions;
  rows.reserve(state.sessions.size() + 1);
  bool matched = false;
  for (const auto& row : state.sessions) {
    if (row.slug != entry.slug) {
      rows.push_back(row);
      continue;
    }
    if (!matched) result.replaced = row;
    matched = true;
    SessionEntry e = entry;
    // Fields the new entry leaves empty are inherited from the old row, so gui and the tunnel port
    // cannot be cleared through this call by leaving them out.
    if (!e.gui_json && row.gui_json) e.gui_json = row.gui_json;
    if (!e.rpc_tunnel_port && row.rpc_tunnel_port) e.rpc_tunnel_port = row.rpc_tunnel_port;
    // The inherited port must be settled first. If the old row has port 4100 and a forward, an
    // entry without a port gets both, while an entry with port 4200 does not get the old forward,
    // which belongs to another tunnel.
    if (!e.rpc_forward && e.rpc_tunnel_port && row.rpc_tunnel_port &&
        *row.rpc_tunnel_port == *e.rpc_tunnel_port && row.rpc_forward) {
      e.rpc_forward = row.rpc_forward;
    }
    rows.push_back(std::move(e));
  }
  if (!matched) rows.push_back(entry);
  for (auto& row : rows) {
    if (row.slug != entry.slug) continue;
    // Sessions on one control socket can share a forward. If this row has port 4100 and another
    // slug with the same control_socket records a forward on 4100, that record is copied. Matching
    // ports also keep the copy acceptable to parseRowRpcForward.
    if (!row.rpc_forward && row.rpc_tunnel_port) {
      for (const auto& other : rows) {
        if (other.slug != entry.slug && other.control_socket == row.control_socket &&
            other.rpc_forward && other.rpc_forward->port == *row.rpc_tunnel_port) {
          row.rpc_forward = other.rpc_forward;
          break;
        }
      }
    }
    break;
  }
  return result;
}

// ---- the client's write ------------------------------------------------------------------

namespace {

// Closes the descriptor on the early returns below. It must not be copied, since both copies would
// close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) posix_compat::close(fd);
  }
};

}  // namespace

// Work goes through one directory handle, so reading, checking and replacing concern the same
// directory even if its path is renamed meanwhile.
Result<void> writeClientRegistry(std::string_view home, const SessionState& state) {
  auto dir = openStateWriteDirectory(home);
  if (!dir) return std::unexpected(dir.error());
  Fd old;
  std::optional<std::string> old_bytes;
  auto opened = private_file::openOwnedAt(dir->get(), std::string(kClientDocName).c_str(), O_RDONLY);
  if (opened) {
    old.fd = *opened;
    std::string bytes;
    char buf[65536];
    for (;;) {
      auto n = posix_compat::read(old.fd, std::span<char>(buf, sizeof buf));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // Tested before appending, so the buffer stays within kDocumentCap. An existing file above
      // the cap stops the write instead of being replaced.
      if (bytes.size() + *n > kDocumentCap) return std::unexpected(Error::StreamTooLong);
      bytes.append(buf, *n);
    }
    old_bytes = std::move(bytes);
  } else if (opened.error() != Error::FileNotFound && !private_file::refusedAsForeign(opened.error())) {
    // Anything but a regular file of this account at the name (a pipe, a
    // link) is not read: the fresh file renamed below replaces it.
    return std::unexpected(opened.error());
  }
  if (old_bytes) {
    // A registry that still carries the daemon's sections waits for the
    // daemon's upgrade; a client never overwrites it.
    if (auto v = peekSchemaVersion(*old_bytes); v && *v <= 3) {
      // Version 3 stops here and version 4 goes on. Old bytes from which no version can be read do
      // not stop the write.
      return std::unexpected(Error::ClientRegistryUnmigrated);
    }
  }
  std::string bytes = serializeClientDoc(state);
  if (old_bytes && *old_bytes == bytes) {
    // The very file that was read, still private and singly linked, is only
    // synced; anything else about the name gets a fresh private file.
    auto named = posix_compat::openat(dir->get(), kClientDocName,
                                      O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    // O_PATH with O_NOFOLLOW gives a handle on the name itself, even if it is a symbolic link, so
    // the checks below judge what is there now.
    if (named) {
      Fd named_fd{*named};
      auto named_stat = posix_compat::fstat(named_fd.fd);
      if (!named_stat) return std::unexpected(named_stat.error());
      auto opened_stat = posix_compat::fstat(old.fd);
      if (!opened_stat) return std::unexpected(opened_stat.error());
      // Device and inode together show that the name still leads to the file that was read. The
      // mask covers the setuid, setgid and sticky bits too, so a mode of 0644 or 04600 falls
      // through to a fresh write.
      if (S_ISREG(named_stat->st_mode) && named_stat->st_nlink == 1 &&
          (named_stat->st_mode & 07777) == 0600 && named_stat->st_ino == opened_stat->st_ino &&
          named_stat->st_dev == opened_stat->st_dev) {
        // File contents are synced before the directory entry. If the second sync fails, the bytes
        // are right but their survival of a crash is unproven, hence the separate error.
        if (auto r = posix_compat::fsync(old.fd); !r) return r;
        if (auto r = posix_compat::fsync(dir->get()); !r) {
          return std::unexpected(Error::StateDurabilityUnknown);
        }
        return {};
      }
    } else if (named.error() != Error::FileNotFound) {
      return std::unexpected(named.error());
    }
  }
  // Reached without readable old bytes, with different ones, or when the name vanished or failed
  // the identity checks.
  return writeDocAtomic(dir->get(), kClientDocName, bytes, defaultWriteOps());
}

}  // namespace kel::session_state
