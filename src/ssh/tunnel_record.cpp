#include "ssh/tunnel_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "base/fs_compat.h"
#include "base/errno_error.h"
#include "base/assert.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "state/session_state.h"

namespace kel::tunnel_record {

namespace {

constexpr auto kLog = log::scoped("tunnel_record");

using strict_json::Value;
using Kind = Value::Kind;

// ---- lenient reading with named errors ---------------------------------------------

template <class T>
Result<T> integerOf(const Value& v) {
  if (v.kind != Kind::Number) return fail(Error::UnexpectedToken);
  std::string_view t = v.text;
  if (t.find_first_of(".eE") != std::string_view::npos) return fail(Error::UnexpectedToken);
  // Parse wide first so that a value outside T is Overflow, not a syntax fault.
  __int128 wide = 0;
  bool negative = t.starts_with('-');
  if (negative) t.remove_prefix(1);
  if (t.empty()) return fail(Error::UnexpectedToken);
  for (char c : t) {
    if (c < '0' || c > '9') return fail(Error::UnexpectedToken);
    wide = wide * 10 + (c - '0');
    if (wide > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) return fail(Error::Overflow);
  }
  if (negative) wide = -wide;
  if (wide < static_cast<__int128>(std::numeric_limits<T>::min()) || wide > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return fail(Error::Overflow);
  }
  return static_cast<T>(wide);
}

template <std::size_t N, class Byte>
Result<void> bytesOf(const Value& v, std::array<Byte, N>& out) {
  if (v.kind == Kind::String) {
    if (v.text.size() != N) return fail(Error::LengthMismatch);
    std::memcpy(out.data(), v.text.data(), N);
    return {};
  }
  if (v.kind != Kind::Array) return fail(Error::UnexpectedToken);
  if (v.count != N) return fail(Error::LengthMismatch);
  for (std::size_t i = 0; i < N; ++i) {
    auto b = KEL_TRY(integerOf<std::uint8_t>(v.items[i]));
    out[i] = static_cast<Byte>(b);
  }
  return {};
}

Result<const Value*> objectMember(const Value& obj, std::string_view name, bool is_required) {
  const Value* v = obj.find(name);
  if (!v) {
    if (is_required) return fail(Error::MissingField);
    return nullptr;
  }
  if (v->kind != Kind::Object) return fail(Error::UnexpectedToken);
  return v;
}

template <class T>
Result<std::optional<T>> integerMember(const Value& obj, std::string_view name, bool is_required) {
  const Value* v = obj.find(name);
  if (!v) {
    if (is_required) return fail(Error::MissingField);
    return std::optional<T>{};
  }
  return std::optional<T>{KEL_TRY(integerOf<T>(*v))};
}

Result<rpc_listener::Listener> listenerOf(const Value& obj) {
  rpc_listener::Listener l;
  const Value* birth = KEL_TRY(objectMember(obj, "birth", true));
  l.birth.pid = *KEL_TRY(integerMember<std::int32_t>(*birth, "pid", true));
  l.birth.start = *KEL_TRY(integerMember<std::uint64_t>(*birth, "start", true));
  l.birth.micros = KEL_TRY(integerMember<std::uint64_t>(*birth, "micros", false)).value_or(0);
  const Value* boot = birth->find("boot_id");
  if (!boot) return fail(Error::MissingField);
  KEL_TRY_VOID(bytesOf(*boot, l.birth.boot_id));
  l.fd = *KEL_TRY(integerMember<std::int32_t>(obj, "fd", true));
  l.object = *KEL_TRY(integerMember<std::uint64_t>(obj, "object", true));
  l.pcb = KEL_TRY(integerMember<std::uint64_t>(obj, "pcb", false)).value_or(0);
  l.generation = KEL_TRY(integerMember<std::uint64_t>(obj, "generation", false)).value_or(0);
  return l;
}

Result<ForwardOwner> ownerOf(const Value& obj) {
  ForwardOwner o;
  if (const Value* spec = obj.find("spec_bytes")) KEL_TRY_VOID(bytesOf(*spec, o.spec_bytes));
  o.spec_len = *KEL_TRY(integerMember<std::uint16_t>(obj, "spec_len", true));
  o.master_listener_pid = *KEL_TRY(integerMember<std::int32_t>(obj, "master_listener_pid", true));
  const Value* listener = KEL_TRY(objectMember(obj, "listener", true));
  o.listener = KEL_TRY(listenerOf(*listener));
  return o;
}

bool valid(const Record& r, std::string_view home) {
  if (!isTunnelSocketPath(home, r.rpc_tunnel_socket)) return false;
  if (!r.owner) return true;
  const ForwardOwner& o = *r.owner;
  if (o.spec_len < 1 || o.spec_len > kSpecBytes) return false;
  if (o.master_listener_pid <= 0 || o.listener.birth.pid <= 0 || o.listener.fd < 0) return false;
  std::string_view spec = o.spec();
  if (spec.find('\0') != std::string_view::npos) return false;
  return spec.size() > r.rpc_tunnel_socket.size() && spec.starts_with(r.rpc_tunnel_socket) &&
         spec[r.rpc_tunnel_socket.size()] == ':';
}

// ---- writing ---------------------------------------------------------------------------

template <std::size_t N, class Byte>
void putBytes(std::string& out, const std::array<Byte, N>& bytes) {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), N);
  if (strict_json::validUtf8(view)) {
    strict_json::writeString(out, view, strict_json::string_policy::kBytes);
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<std::uint8_t>(bytes[i]));
  }
  out += ']';
}

std::string recordPath(std::string_view home, const MasterIdentity& identity) {
  return std::string(home) + "/" + std::string(kDirectory) + "/" + fileName(identity);
}

// An existing directory must be a real one of ours; a missing one is made 0700.
Result<void> privateDir(const std::string& path) {
  auto dir = fs_compat::privateDir(path, {.not_dir = Error::InsecureDirectory, .foreign = Error::InsecureDirectory});
  if (!dir) return fail(dir.error() == Error::InsecureDirectory ? Error::InsecureDirectory : Error::AccessDenied);
  return {};
}

}  // namespace

MasterIdentity MasterIdentity::forInstance(std::string_view scope, const std::array<std::uint8_t, 32>& instance) {
  sha256::Hasher h;
  h.update(scope.data(), scope.size());
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
  h.update(instance.data(), instance.size());
  return {h.finish()};
}

std::string fileName(const MasterIdentity& identity) {
  std::string out;
  hex::appendLower(out, identity.digest.data(), identity.digest.size());
  return out + ".json";
}

std::string_view ForwardOwner::spec() const {
  KEL_ASSERT(spec_len >= 1 && spec_len <= kSpecBytes);
  return {reinterpret_cast<const char*>(spec_bytes.data()), spec_len};
}

bool ForwardOwner::sameAs(const ForwardOwner& o) const {
  const auto& a = listener;
  const auto& b = o.listener;
  return spec_bytes == o.spec_bytes && spec_len == o.spec_len && master_listener_pid == o.master_listener_pid &&
         a.birth.pid == b.birth.pid && a.birth.start == b.birth.start && a.birth.micros == b.birth.micros &&
         a.birth.boot_id == b.birth.boot_id && a.fd == b.fd && a.object == b.object && a.pcb == b.pcb &&
         a.generation == b.generation;
}

ForwardOwner ForwardOwner::of(std::string_view spec, std::int32_t master_listener_pid,
                              const rpc_listener::Listener& listener) {
  ForwardOwner o;
  KEL_ASSERT(!spec.empty() && spec.size() <= kSpecBytes);
  std::memcpy(o.spec_bytes.data(), spec.data(), spec.size());
  o.spec_len = static_cast<std::uint16_t>(spec.size());
  o.master_listener_pid = master_listener_pid;
  o.listener = listener;
  return o;
}

bool isTunnelSocketPath(std::string_view home, std::string_view path) {
  std::string prefix = std::string(home) + "/" + std::string(kSocketDirectory) + "/";
  if (!path.starts_with(prefix)) return false;
  std::string_view name = path.substr(prefix.size());
  return name.size() == 21 && name.ends_with(".sock") && hex::isLowerHex(name.substr(0, 16));
}

Result<Record> parseRecord(std::string_view bytes, std::string_view home) {
  auto tree = KEL_TRY(strict_json::parseTreeDetailed(bytes));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::UnexpectedToken);
  Record r;
  const Value* socket = root.find("rpc_tunnel_socket");
  if (!socket) return fail(Error::MissingField);
  if (socket->kind != Kind::String) return fail(Error::UnexpectedToken);
  r.rpc_tunnel_socket = std::string(socket->text);
  const Value* pid = root.find("rpc_tunnel_pid");
  if (!pid) return fail(Error::MissingField);
  if (pid->kind != Kind::Null) r.rpc_tunnel_pid = KEL_TRY(integerOf<std::int32_t>(*pid));
  if (const Value* owner = root.find("owner"); owner && owner->kind != Kind::Null) {
    if (owner->kind != Kind::Object) return fail(Error::UnexpectedToken);
    r.owner = KEL_TRY(ownerOf(*owner));
  }
  if (!valid(r, home)) return fail(Error::InvalidTunnelRecord);
  return r;
}

std::string encode(const Record& r) {
  std::string out = "{\"rpc_tunnel_socket\":";
  strict_json::writeString(out, r.rpc_tunnel_socket, strict_json::string_policy::kBytes);
  out += ",\"rpc_tunnel_pid\":null,\"owner\":";
  if (!r.owner) return out + "null}";
  const ForwardOwner& o = *r.owner;
  out += "{\"spec_bytes\":";
  putBytes(out, o.spec_bytes);
  out += ",\"spec_len\":" + std::to_string(o.spec_len);
  out += ",\"master_listener_pid\":" + std::to_string(o.master_listener_pid);
  out += ",\"listener\":{\"birth\":{\"pid\":" + std::to_string(o.listener.birth.pid) +
         ",\"start\":" + std::to_string(o.listener.birth.start) + ",\"micros\":" + std::to_string(o.listener.birth.micros) +
         ",\"boot_id\":";
  putBytes(out, o.listener.birth.boot_id);
  out += "},\"fd\":" + std::to_string(o.listener.fd) + ",\"object\":" + std::to_string(o.listener.object) +
         ",\"pcb\":" + std::to_string(o.listener.pcb) + ",\"generation\":" + std::to_string(o.listener.generation) + "}}}";
  return out;
}

Result<fs_compat::Dir> openRecordsDir(std::string_view home) {
  KEL_ASSERT(home.starts_with('/'));
  std::string path(home);
  for (std::string_view part : {"run", "tunnels", "2"}) {
    path += "/" + std::string(part);
    KEL_TRY_VOID(privateDir(path));
  }
  return fs_compat::openDirAbsolute(path, {.iterate = true, .follow_symlinks = false});
}

Result<std::string> socketDirectory(std::string_view home) {
  KEL_ASSERT(home.starts_with('/'));
  std::string path(home);
  for (std::string_view part : {"run", "tunnels", "s"}) {
    path += "/" + std::string(part);
    KEL_TRY_VOID(privateDir(path));
  }
  return path;
}

Result<fs_compat::File> lockRecords(std::string_view home) {
  auto dir = KEL_TRY(openRecordsDir(home));
  auto opened = private_file::openOwnedAt(dir.fd(), std::string(kLockName).c_str(), O_RDWR | O_CREAT);
  if (!opened) return fail(opened.error() == Error::SymLinkLoop ? Error::InsecureDirectory : opened.error());
  const int fd = *opened;
  fs_compat::File lock(fd);
  KEL_TRY_VOID(posix_compat::flock(fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB));
  return lock;
}

std::optional<Record> read(std::string_view home, const MasterIdentity& identity) {
  const std::string path = recordPath(home, identity);
  if (path.size() >= 4096) return std::nullopt;
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return std::nullopt;
  fs_compat::File file(*opened);
  auto bytes = file.readToEndAlloc(kMaxRecordBytes);
  if (!bytes) {
    kLog.warn("tunnel record {} unreadable: {}", text_sanitize::escapeControlsForLog(path), errorName(bytes.error()));
    return std::nullopt;
  }
  auto r = parseRecord(*bytes, home);
  if (!r) {
    kLog.warn("tunnel record {} unparseable: {}", text_sanitize::escapeControlsForLog(path), errorName(r.error()));
    return std::nullopt;
  }
  return std::move(*r);
}

Result<void> writeUnlocked(std::string_view home, const MasterIdentity& identity, const Record& record) {
  auto dir = KEL_TRY(openRecordsDir(home));
  return session_state::writeDocAtomic(dir.fd(), fileName(identity), encode(record), session_state::defaultWriteOps());
}

Result<void> removeUnlocked(std::string_view home, const MasterIdentity& identity) {
  const std::string path = recordPath(home, identity);
  if (path.size() >= 4096) return fail(Error::NoSpaceLeft);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  return {};
}

void remove(std::string_view home, const MasterIdentity& identity) {
  auto lock = lockRecords(home);
  if (!lock) return;
  if (auto r = removeUnlocked(home, identity); !r) kLog.warn("tunnel record not removed: {}", errorName(r.error()));
}

Result<void> removeConfirmed(std::string_view home, const MasterIdentity& identity) {
  auto lock = KEL_TRY(lockRecords(home));
  return removeUnlocked(home, identity);
}

void removeIfOwner(std::string_view home, const MasterIdentity& identity, std::string_view socket,
                   const std::optional<ForwardOwner>& owner) {
  auto lock = lockRecords(home);
  if (!lock) return;
  auto existing = read(home, identity);
  if (!existing || existing->rpc_tunnel_socket != socket) return;
  bool same = (!existing->owner && !owner) || (existing->owner && owner && existing->owner->sameAs(*owner));
  if (!same) return;
  if (auto r = removeUnlocked(home, identity); !r) kLog.warn("tunnel record not removed: {}", errorName(r.error()));
}

Result<Ownership> Ownership::inspect(std::string_view home) {
  Ownership o;
  o.guard_ = KEL_TRY(lockRecords(home));
  o.dir_ = KEL_TRY(openRecordsDir(home));
  o.home_ = std::string(home);
  return o;
}

Result<bool> Ownership::retains(std::string_view socket, std::int32_t master_pid, std::string_view spec) const {
  auto it = dir_.iterate();
  std::size_t seen = 0;
  for (;;) {
    auto entry = KEL_TRY(it.next());
    if (!entry) return false;
    if (++seen > kOwnershipEntriesMax) return fail(Error::TunnelOwnershipCapacity);
    const std::string& name = entry->name;
    if (name.size() != 69 || !name.ends_with(".json")) continue;
    fs_compat::File file(KEL_TRY(private_file::openOwnedAt(dir_.fd(), name.c_str(), O_RDONLY)));
    auto bytes = KEL_TRY(file.readToEndAlloc(kMaxRecordBytes));
    auto r = KEL_TRY(parseRecord(bytes, home_));
    if (r.owner && r.rpc_tunnel_socket == socket && r.owner->master_listener_pid == master_pid && r.owner->spec() == spec) {
      return true;
    }
  }
}

}  // namespace kel::tunnel_record
