#include "ssh/host_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/errno_error.h"
#include "base/config.h"
#include "base/env_vars.h"
#include "base/home_admission.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "state/session_state.h"

namespace kel::host_config {

namespace {

constexpr auto kLog = log::scoped("host_config");

using strict_json::Value;
using Kind = Value::Kind;

std::optional<std::int64_t> integer(const Value& v) {
  if (v.kind != Kind::Number) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

// A member that is a string or null: absent/null none; false for another type.
bool optionalString(const Value& obj, std::string_view name, std::optional<std::string>& out) {
  const Value* v = obj.find(name);
  if (!v || v->kind == Kind::Null) return true;
  if (v->kind != Kind::String) return false;
  out = std::string(v->text);
  return true;
}

bool flag(const Value& obj, std::string_view name) {
  const Value* v = obj.find(name);
  return v && v->kind == Kind::Bool && v->boolean;
}

std::optional<HostEntry> decodeEntry(const Value& obj) {
  if (obj.kind != Kind::Object) return std::nullopt;
  HostEntry e;
  const Value* id = obj.find("source_id");
  if (!id || id->kind != Kind::String) return std::nullopt;
  e.source_id = std::string(id->text);
  const Value* name = obj.find("display_name");
  if (!name || name->kind != Kind::String || name->text.empty()) return std::nullopt;
  e.display_name = std::string(name->text);
  const Value* ssh = obj.find("ssh_host");
  if (!ssh || ssh->kind != Kind::String) return std::nullopt;
  e.ssh_host = std::string(ssh->text);
  const Value* host = obj.find("hostname");
  e.hostname = host && host->kind == Kind::String ? std::string(host->text) : e.ssh_host;
  if (const Value* port = obj.find("port")) {
    auto n = integer(*port);
    if (!n || *n < 0 || *n > 65535) return std::nullopt;
    e.port = static_cast<std::uint16_t>(*n);
  }
  const Value* user = obj.find("username");
  if (user && user->kind == Kind::String) e.username = std::string(user->text);
  if (!optionalString(obj, "kel_home", e.kel_home)) return std::nullopt;
  if (!optionalString(obj, "term", e.term)) return std::nullopt;
  e.forward_agent = flag(obj, "forward_agent");
  e.connected = flag(obj, "connected");
  return e;
}

}  // namespace

const HostEntry* Config::find(std::string_view name) const {
  for (const auto& h : hosts) {
    if (entryAnswersTo(h, name)) return &h;
  }
  return nullptr;
}

Result<Config> decode(std::string_view bytes, ReadDiagnostics diagnostics) {
  auto tree = strict_json::parseTree(bytes);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedConfig);
  const Value& root = tree->root();
  if (root.kind != Kind::Object) return fail(Error::MalformedConfig);
  const Value* version = root.find("version");
  auto v = version ? integer(*version) : std::nullopt;
  if (!v) return fail(Error::MalformedConfig);
  if (*v > 1) return fail(Error::FutureSchema);
  if (*v != 1) return fail(Error::MalformedConfig);
  Config c;
  if (const Value* d = root.find("default_host"); d && d->kind != Kind::Null) {
    if (d->kind != Kind::String) return fail(Error::MalformedConfig);
    c.default_host = std::string(d->text);
  }
  const Value* hosts = root.find("hosts");
  if (!hosts || hosts->kind != Kind::Array) return fail(Error::MalformedConfig);
  for (std::size_t i = 0; i < hosts->count; ++i) {
    auto e = c.hosts.size() < kMaxHosts ? decodeEntry(hosts->items[i]) : std::nullopt;
    if (e) c.hosts.push_back(std::move(*e));
    else ++c.skipped;
  }
  if (c.skipped > 0 && diagnostics == ReadDiagnostics::emit) {
    kLog.warn("config.json: skipped {} unreadable host entries", c.skipped);
  }
  return c;
}

Result<std::optional<Config>> readWithDiagnostics(std::string_view home, ReadDiagnostics diagnostics) {
  auto dir = fs_compat::openDirAbsolute(home);
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return std::optional<Config>();
    return fail(dir.error());
  }
  auto bytes = KEL_TRY(private_file::readOwnedAt(dir->fd(), std::string(kFilename).c_str(), kMaxDocumentBytes));
  if (!bytes) return std::optional<Config>();
  return std::optional<Config>(KEL_TRY(decode(*bytes, diagnostics)));
}

bool isLocalName(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1" || name == "local";
}

std::string_view daemonKeyFor(std::string_view destination) {
  return isLocalName(destination) ? std::string_view("local") : destination;
}

bool entryAnswersTo(const HostEntry& entry, std::string_view name) {
  return name == entry.display_name || name == entry.ssh_host || daemonKeyFor(name) == daemonKeyFor(entry.ssh_host);
}

std::optional<Unusable> unusableShape(std::string_view name, std::string_view destination) {
  using K = Unusable::Kind;
  if (destination.empty()) return Unusable{K::empty};
  if (destination.front() == '-') return Unusable{K::leading_dash};
  for (unsigned char c : destination) {
    if (c < 0x21 || c == 0x7F) return Unusable{K::whitespace_or_control};
  }
  if (isLocalName(name) && daemonKeyFor(destination) != "local") return Unusable{K::reserved_name};
  return std::nullopt;
}

std::string_view Unusable::sentence() const {
  switch (kind) {
    case Kind::reserved_name: return "its name is reserved for this machine's daemon, and it dials another host";
    case Kind::empty: return "its ssh destination is empty";
    case Kind::leading_dash: return "its ssh destination starts with '-', which ssh reads as an option";
    case Kind::whitespace_or_control: return "its ssh destination contains whitespace or a control byte";
  }
  return "";
}

// ---- file identity -----------------------------------------------------------------

namespace {

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size)};
}

std::string pathIn(std::string_view home, std::string_view name) {
  return std::string(home) + "/" + std::string(name);
}

}  // namespace

Result<Observed> readObserved(std::string_view home) {
  Observed out;
  const std::string path = pathIn(home, kFilename);
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound || opened.error() == Error::NotDir) return out;
    return fail(opened.error());
  }
  auto file = std::optional<fs_compat::File>(std::in_place, *opened);
  struct stat st {};
  if (::fstat(file->handle(), &st) != 0) return fail(Error::Unexpected);
  out.identity = identityOf(st);
  auto bytes = file->readToEndAlloc(kMaxDocumentBytes);
  if (!bytes) {
    if (bytes.error() == Error::OutOfMemory) return fail(bytes.error());
    out.error = bytes.error();
    return out;
  }
  auto c = decode(*bytes, ReadDiagnostics::quiet);
  if (!c) {
    if (c.error() == Error::OutOfMemory) return fail(c.error());
    out.error = c.error();
    return out;
  }
  out.config = std::move(*c);
  return out;
}

Result<std::optional<FileIdentity>> observeIdentity(std::string_view home) {
  struct stat st {};
  if (::stat(pathIn(home, kFilename).c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileIdentity>{};
    return fail(Error::Unexpected);
  }
  return std::optional<FileIdentity>{identityOf(st)};
}

// ---- the lock ---------------------------------------------------------------------

Result<Lock> Lock::acquire(std::string_view home) {
  KEL_ASSERT(home.starts_with('/'));
  KEL_TRY_VOID(home_admission::makeHome(home));
  std::string path = pathIn(home, kLockFilename);
  // A pipe or a link another program put at the name is refused at once.
  const int fd = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT));
  const auto deadline = io_ctx::MonotonicMs::now().plus(kLockBudgetMs);
  for (;;) {
    auto r = posix_compat::flock(fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB);
    if (r) return Lock(fd);
    if (r.error() != Error::WouldBlock) {
      ::close(fd);
      return fail(r.error());
    }
    auto now = io_ctx::MonotonicMs::now();
    if (now.value() >= deadline.value()) {
      kLog.warn("config lock timeout home={} budget_ms={}", text_sanitize::escapeControlsForLog(home), kLockBudgetMs);
      ::close(fd);
      return fail(Error::HostConfigLockTimeout);
    }
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min(kLockPollMs, deadline.value() - now.value())));
  }
}

void Lock::release() {
  if (fd_ < 0) return;
  if (auto r = posix_compat::flock(fd_, posix_compat::LOCK::UN); !r) {
    kLog.warn("config lock unlock failed fd={} err={}", fd_, errorName(r.error()));
  }
  ::close(fd_);
  fd_ = -1;
}

// ---- writing ------------------------------------------------------------------------

namespace {

void putString(std::string& out, std::string_view s) { strict_json::writeString(out, s, strict_json::string_policy::kBytes); }

void putOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) putString(out, *s);
  else out += "null";
}

}  // namespace

std::string serialize(const DocumentBody& body) {
  std::string out = "{\n  \"version\": 1,\n  \"default_host\": ";
  putOptional(out, body.default_host);
  out += ",\n  \"hosts\": [";
  for (std::size_t i = 0; i < body.hosts.size(); ++i) {
    const HostEntry& e = body.hosts[i];
    out += i == 0 ? "\n    {\n" : ",\n    {\n";
    out += "      \"source_id\": ";
    putString(out, e.source_id);
    out += ",\n      \"display_name\": ";
    putString(out, e.display_name);
    out += ",\n      \"hostname\": ";
    putString(out, e.hostname);
    out += ",\n      \"port\": " + std::to_string(e.port);
    out += ",\n      \"username\": ";
    putString(out, e.username);
    out += ",\n      \"kel_home\": ";
    putOptional(out, e.kel_home);
    out += ",\n      \"ssh_host\": ";
    putString(out, e.ssh_host);
    out += std::string(",\n      \"forward_agent\": ") + (e.forward_agent ? "true" : "false");
    out += ",\n      \"term\": ";
    putOptional(out, e.term);
    out += std::string(",\n      \"connected\": ") + (e.connected ? "true" : "false");
    out += "\n    }";
  }
  out += body.hosts.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

Result<void> writeLocked(std::string_view home, const DocumentBody& body) {
  KEL_ASSERT(body.hosts.size() <= kMaxHosts);
  std::string bytes = serialize(body);
  auto dir = KEL_TRY(fs_compat::openDirAbsolute(home, {.iterate = true}));
  // Only a writer that died leaves these: every writer holds the lock.
  std::vector<std::string> orphans;
  auto it = dir.iterate();
  while (orphans.size() < kMaxOrphanedTmpFiles) {
    auto entry = it.next();
    if (!entry || !*entry) break;
    const std::string& name = (*entry)->name;
    if (name.starts_with("config.json.tmp-") && name.size() < 256) orphans.push_back(name);
  }
  for (const auto& name : orphans) {
    if (auto r = dir.deleteFile(name); !r && r.error() != Error::FileNotFound) {
      kLog.warn("orphaned {} not removed: {}", name, errorName(r.error()));
    }
  }
  return session_state::writeDocAtomic(dir.fd(), kFilename, bytes, session_state::defaultWriteOps());
}

HostEntry entryFromSpec(const HostSpec& spec, bool connected) {
  HostEntry e;
  std::uint64_t r = io_ctx::randomInt<std::uint64_t>();
  e.source_id = "h-";
  for (int i = 7; i >= 0; --i) {
    auto byte = static_cast<std::uint8_t>(r >> (i * 8));
    e.source_id += hex::kLowerDigits[byte >> 4];
    e.source_id += hex::kLowerDigits[byte & 0xF];
  }
  e.display_name = spec.name;
  e.ssh_host = spec.ssh_host;
  if (auto at = spec.ssh_host.rfind('@'); at != std::string::npos) {
    e.username = spec.ssh_host.substr(0, at);
    e.hostname = spec.ssh_host.substr(at + 1);
  } else {
    e.hostname = spec.ssh_host;
  }
  e.port = kDefaultSshPort;
  e.kel_home = spec.kel_home;
  e.term = spec.term;
  e.forward_agent = spec.forward_agent;
  e.connected = connected;
  return e;
}

// ---- import ---------------------------------------------------------------------------

ImportSources ImportSources::forHome(std::string_view home) {
  ImportSources s;
  auto h = env_vars::get(env_vars::Var::HOME);
  if (!h || h->empty()) return s;
  std::string default_home = std::string(*h) + "/.kel";
  if (!kel_home::isDefaultHomePath(home, default_home)) return s;
  std::string path = std::string(*h) + "/.config/kel/config.toml";
  if (path.size() < 4096) s.toml_path = std::move(path);
  return s;
}

namespace {

struct Candidate {
  std::string display_name;
  std::string ssh_host;
  std::optional<std::string> term;
  std::string created_at;
  bool forward_agent = false;
  bool from_toml = false;
  bool connected = false;
};

Candidate* findCandidate(std::vector<Candidate>& cs, std::string_view destination) {
  for (auto& c : cs) {
    if (daemonKeyFor(c.ssh_host) == daemonKeyFor(destination)) return &c;
  }
  return nullptr;
}

struct ImportedRow {
  std::string host, ssh_host, created_at;
  bool forward_agent = false;
};

std::vector<ImportedRow> readClientRows(std::string_view home) {
  std::vector<ImportedRow> rows;
  auto dir = fs_compat::openDirAbsolute(home);
  if (!dir) return rows;
  auto read = private_file::readOwnedAt(dir->fd(), "libkel-sessions.json", kMaxClientRegistryBytes);
  if (!read || !*read) {
    if (!read && read.error() != Error::OutOfMemory) {
      kLog.warn("client registry unreadable ({}); importing no rows from it", errorName(read.error()));
    }
    return rows;
  }
  const std::string& bytes = **read;
  auto tree = strict_json::parseTree(bytes);
  if (!tree) {
    kLog.warn("client registry is not JSON ({}); importing no rows from it", errorName(tree.error()));
    return rows;
  }
  const Value& root = tree->root();
  if (root.kind != Kind::Object) return rows;
  const Value* version = root.find("version");
  auto v = version ? integer(*version) : std::nullopt;
  const Value* sessions = root.find("sessions");
  if (!v || !sessions || sessions->kind != Kind::Array) return rows;
  if (*v < 1 || *v > 5) {
    kLog.warn("client registry declares schema {}; importing no rows from it", *v);
    return rows;
  }
  for (std::size_t i = 0; i < sessions->count; ++i) {
    const Value& s = sessions->items[i];
    if (s.kind != Kind::Object) continue;
    const Value* host = s.find("host");
    if (!host || host->kind != Kind::String || host->text.empty()) continue;
    ImportedRow r;
    r.host = std::string(host->text);
    const Value* ssh = s.find("ssh_host");
    r.ssh_host = ssh && ssh->kind == Kind::String ? std::string(ssh->text) : r.host;
    const Value* created = s.find("created_at");
    if (created && created->kind == Kind::String) r.created_at = std::string(created->text);
    r.forward_agent = flag(s, "forward_agent");
    rows.push_back(std::move(r));
  }
  return rows;
}

bool fileExists(std::string_view home) {
  struct stat st {};
  return ::lstat(pathIn(home, kFilename).c_str(), &st) == 0;
}

}  // namespace

Result<ImportOutcome> importLocked(std::string_view home, const ImportSources& sources) {
  if (fileExists(home)) return ImportOutcome{false, 0};
  std::vector<Candidate> cs;
  if (sources.toml_path) {
    auto file = KEL_TRY(config::loadConfigFrom(*sources.toml_path));
    // The map iterates its aliases in byte order.
    for (const auto& [alias, h] : file.hosts) {
      std::string destination = h.ssh ? *h.ssh : alias;
      if (findCandidate(cs, destination)) continue;
      cs.push_back({alias, destination, h.term, {}, h.forward_agent, true, false});
    }
  }
  for (auto& row : readClientRows(home)) {
    Candidate* c = findCandidate(cs, row.ssh_host);
    if (!c) {
      cs.push_back({row.host, row.ssh_host, std::nullopt, row.created_at, row.forward_agent, false, true});
      continue;
    }
    c->connected = true;
    if (c->from_toml) continue;
    if (row.created_at > c->created_at) {
      c->display_name = row.host;
      c->ssh_host = row.ssh_host;
      c->created_at = row.created_at;
      c->forward_agent = row.forward_agent;
      c->term.reset();
    }
  }
  if (cs.size() > kMaxHosts) return fail(Error::TooManyHosts);
  DocumentBody body;
  for (const auto& c : cs) {
    HostSpec spec{c.display_name, c.ssh_host, c.term, std::nullopt, c.forward_agent, false};
    body.hosts.push_back(entryFromSpec(spec, c.connected));
  }
  KEL_TRY_VOID(writeLocked(home, body));
  kLog.info("imported {} hosts into {}/config.json", body.hosts.size(), text_sanitize::escapeControlsForLog(home));
  return ImportOutcome{true, body.hosts.size()};
}

Result<Config> load(std::string_view home) {
  ImportSources sources = ImportSources::forHome(home);
  if (!fileExists(home)) {
    auto lock = KEL_TRY(Lock::acquire(home));
    KEL_TRY(importLocked(home, sources));
  }
  auto c = KEL_TRY(readWithDiagnostics(home, ReadDiagnostics::emit));
  if (!c) return Config{};
  return std::move(*c);
}

namespace {

// Lock, import, read whole: what every rewrite starts from.
Result<Config> readForRewrite(std::string_view home) {
  KEL_TRY(importLocked(home, ImportSources::forHome(home)));
  auto c = KEL_TRY(readWithDiagnostics(home, ReadDiagnostics::emit));
  if (!c) return fail(Error::HostConfigMissing);
  if (c->skipped > 0) return fail(Error::ConfigPartiallyReadable);
  return std::move(*c);
}

}  // namespace

Result<ConnectOutcome> recordConnect(std::string_view home, const HostSpec& spec, Config* after) {
  if (unusableShape(spec.name, spec.ssh_host)) return fail(Error::UnusableHost);
  auto lock = KEL_TRY(Lock::acquire(home));
  Config c = KEL_TRY(readForRewrite(home));
  auto left = [&](ConnectOutcome outcome) -> Result<ConnectOutcome> {
    if (outcome != ConnectOutcome::present) KEL_TRY_VOID(writeLocked(home, {c.default_host, c.hosts}));
    if (after) *after = std::move(c);
    return outcome;
  };
  for (auto& e : c.hosts) {
    if (e.kel_home != spec.kel_home || daemonKeyFor(e.ssh_host) != daemonKeyFor(spec.ssh_host)) continue;
    bool agent = spec.forward_agent_stated && spec.forward_agent != e.forward_agent;
    if (!agent && e.connected) return left(ConnectOutcome::present);
    if (agent) e.forward_agent = spec.forward_agent;
    e.connected = true;
    return left(ConnectOutcome::updated);
  }
  if (c.hosts.size() >= kMaxHosts) return fail(Error::TooManyHosts);
  c.hosts.push_back(entryFromSpec(spec, true));
  return left(ConnectOutcome::added);
}

Result<bool> remove(std::string_view home, std::string_view name) {
  auto lock = KEL_TRY(Lock::acquire(home));
  Config c = KEL_TRY(readForRewrite(home));
  bool exact = std::any_of(c.hosts.begin(), c.hosts.end(), [&](const HostEntry& e) { return e.display_name == name; });
  DocumentBody body{c.default_host, {}};
  bool removed = false;
  for (auto& e : c.hosts) {
    bool match = exact ? e.display_name == name : entryAnswersTo(e, name);
    if (!match) {
      body.hosts.push_back(std::move(e));
      continue;
    }
    removed = true;
    if (body.default_host && entryAnswersTo(e, *body.default_host)) body.default_host.reset();
  }
  if (!removed) return false;
  KEL_TRY_VOID(writeLocked(home, body));
  return true;
}

}  // namespace kel::host_config
