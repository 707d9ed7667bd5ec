#include "program/program_status_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_error.h"
#include "base/sha256.h"
#include "base/strict_json.h"

namespace kel::program_status_store {

std::string_view statusName(ReceiptStatus s) {
  switch (s) {
    case ReceiptStatus::committed: return "committed";
    case ReceiptStatus::applied: return "applied";
    case ReceiptStatus::staged: return "staged";
    case ReceiptStatus::absent: return "absent";
    case ReceiptStatus::instance_mismatch: return "instance_mismatch";
    case ReceiptStatus::retired: return "retired";
  }
  return "absent";
}

std::string filename(std::string_view surface_key) {
  const auto h = sha256::hex(sha256::digest(surface_key));
  // Appended, not concatenated: g++ 12's link-time optimiser misreads the
  // temporary's size in `string + ".json"` and warns of an overread.
  std::string name(h.data(), h.size());
  name += ".json";
  return name;
}

Result<std::string> encodeFile(std::string_view surface_key, const program_status::Snapshot& s) {
  std::string out = "{\"version\":1,\"surface_key\":";
  strict_json::writeString(out, surface_key, strict_json::string_policy::kBytes);
  out += ",\"program\":";
  out += s.json();
  out += '}';
  if (out.size() > kFileMax) return fail(Error::ProgramStoreTooLarge);
  return out;
}

Result<FileValue> decodeFile(std::string_view text, std::optional<std::string_view> expected_key) {
  using K = strict_json::Value::Kind;
  if (text.size() > kFileMax || !strict_json::bounded(text, 8)) return fail(Error::InvalidProgramStore);
  auto tree = strict_json::parseTree(text);
  if (!tree) return fail(Error::InvalidProgramStore);
  const auto& root = tree->root();
  const auto* version = root.find("version");
  const auto* key = root.find("surface_key");
  const auto* program = root.find("program");
  std::int64_t v = 0;
  if (root.kind != K::Object || !version || version->kind != K::Number ||
      !strict_json::detail::integerFrom(version->text, v) || !key || key->kind != K::String || !program)
    return fail(Error::InvalidProgramStore);
  if (v != 1) return fail(Error::UnsupportedProgramStore);
  if (expected_key && key->text != *expected_key) return fail(Error::ProgramStoreKeyMismatch);
  FileValue out;
  out.surface_key = std::string(key->text);
  out.program = KEL_TRY(program_status::decodeSnapshot(*program));
  return out;
}

Result<Disk> Disk::open(std::string_view home, session_state::StateWriteOps ops) {
  Disk d;
  d.root_ = std::string(home) + "/" + std::string(kDirName);
  if (d.root_.size() >= session_state::kPathBuffer) return fail(Error::NoSpaceLeft);
  // What programs put in their titles and messages is private: 0700.
  if (::mkdir(d.root_.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  struct stat st {};
  if (::lstat(d.root_.c_str(), &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::NotADirectory);
  if ((st.st_mode & 07777) != 0700 && ::chmod(d.root_.c_str(), 0700) != 0)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  const int fd = ::open(d.root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  d.dir_ = session_state::DirFd(fd);
  d.ops_ = std::move(ops);
  return d;
}

Result<void> Disk::write(std::string_view surface_key, const program_status::Snapshot& s) {
  if (surface_key.empty()) return fail(Error::MissingSurfaceKey);
  const std::string doc = KEL_TRY(encodeFile(surface_key, s));
  return session_state::writeDocAtomic(dir_.get(), filename(surface_key), doc, ops_);
}

Result<void> Disk::syncDirectory() { return ops_.sync_parent(dir_.get()); }

Result<void> Disk::remove(std::string_view surface_key) {
  const std::string name = filename(surface_key);
  if (::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  return ops_.sync_parent(dir_.get());
}

}  // namespace kel::program_status_store
