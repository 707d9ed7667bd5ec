#include "ssh/host_config.h"

#include <charconv>

#include "base/fs_compat.h"
#include "base/log.h"
#include "base/strict_json.h"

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
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidConfig);
  const Value& root = tree->root();
  if (root.kind != Kind::Object) return fail(Error::InvalidConfig);
  const Value* version = root.find("version");
  auto v = version ? integer(*version) : std::nullopt;
  if (!v) return fail(Error::InvalidConfig);
  if (*v > 1) return fail(Error::FutureSchema);
  if (*v != 1) return fail(Error::InvalidConfig);
  Config c;
  if (const Value* d = root.find("default_host"); d && d->kind != Kind::Null) {
    if (d->kind != Kind::String) return fail(Error::InvalidConfig);
    c.default_host = std::string(d->text);
  }
  const Value* hosts = root.find("hosts");
  if (!hosts || hosts->kind != Kind::Array) return fail(Error::InvalidConfig);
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
  auto bytes = dir->readFileAlloc(kFilename, kMaxDocumentBytes + 1);
  if (!bytes) {
    if (bytes.error() == Error::FileNotFound) return std::optional<Config>();
    return fail(bytes.error());
  }
  if (bytes->size() > kMaxDocumentBytes) return fail(Error::StreamTooLong);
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

}  // namespace kel::host_config
