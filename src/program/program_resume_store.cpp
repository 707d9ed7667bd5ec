#include "program/program_resume_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"

namespace kel::program_resume_store {
namespace {

constexpr auto log = kel::log::scoped("program_resume_store");

Result<void> writeRecord(int dir, std::string_view bytes) {
  if (!private_file::writeOwnedAt(dir, std::string(kFileName).c_str(), bytes, 0600, true))
    return fail(Error::RecordWriteFailed);
  if (::fsync(dir) != 0) return fail(Error::RecordWriteFailed);
  return {};
}

}  // namespace

void release(Staged& staged) {
  if (!staged.bytes.empty()) {
    volatile char* p = staged.bytes.data();
    for (std::size_t i = 0; i < staged.bytes.size(); ++i) p[i] = '\xa5';
  }
  std::string().swap(staged.bytes);
}

std::optional<Staged> Mailbox::stage(Staged s) {
  std::optional<Staged> old = std::move(staged);
  staged = std::move(s);
  return old;
}

Mailbox::Take Mailbox::take(std::int64_t now_ms) {
  if (!staged) return {};
  if (last_commit && now_ms - *last_commit < kCommitSpacingMs) {
    return Take{Take::Kind::wait, kCommitSpacingMs - (now_ms - *last_commit), std::nullopt};
  }
  last_commit = now_ms;
  return Take{Take::Kind::due, 0, drain()};
}

std::optional<Staged> Mailbox::drain() {
  std::optional<Staged> out = std::move(staged);
  staged.reset();
  return out;
}

Result<void> commit(int dir, const Staged& staged) {
  if (staged.kind == Staged::Kind::write) return writeRecord(dir, staged.bytes);
  return remove(dir);
}

Result<void> remove(int dir) {
  if (::unlinkat(dir, std::string(kFileName).c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::RecordWriteFailed);
  }
  if (::fsync(dir) != 0) return fail(Error::RecordWriteFailed);
  return {};
}

Result<std::optional<std::string_view>> read(int dir, std::span<char> buf) {
  auto opened = private_file::openOwnedAt(dir, std::string(kFileName).c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return std::optional<std::string_view>{};
    return fail(Error::RecordReadFailed);
  }
  const int fd = *opened;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error::RecordReadFailed);
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  if (got.error != 0) return fail(Error::RecordReadFailed);
  if (got.count == buf.size()) {
    // Full: one more byte tells whether the file is larger.
    char extra;
    const posix_compat::Filled more = posix_compat::readUpTo(fd, {&extra, 1});
    if (more.error != 0 || more.count != 0) return fail(Error::RecordReadFailed);
  }
  return std::optional<std::string_view>(std::string_view(buf.data(), got.count));
}

// ---- writer -----------------------------------------------------------------

Result<std::unique_ptr<Writer>> Writer::start(int dir) {
  std::unique_ptr<Writer> w(new Writer(dir));
  w->thread_ = KEL_TRY(thread_start::Thread::start([raw = w.get()] { raw->run(); }));
  return w;
}

Writer::~Writer() { stopAndDiscard(); }

void Writer::stage(Staged s) {
  std::optional<Staged> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = mailbox_.stage(std::move(s));
  }
  // Work that replaced staged work changes nothing the writer waits for:
  // it is already waiting out the spacing since its last commit, or about
  // to take it. Waking it only for work into an empty mailbox keeps a
  // flood of reports from waking a thread once per report.
  if (replaced) {
    release(*replaced);
  } else {
    wake_.notify_one();
  }
}

void Writer::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto t = mailbox_.take(posix_compat::monotonicMs());
    switch (t.kind) {
      case Mailbox::Take::Kind::empty: wake_.wait(lock); break;
      case Mailbox::Take::Kind::wait: wake_.wait_for(lock, std::chrono::milliseconds(t.wait_ms)); break;
      case Mailbox::Take::Kind::due:
        lock.unlock();
        commitCounted(*t.work);
        lock.lock();
        break;
    }
  }
}

void Writer::commitCounted(Staged& s) {
  if (auto r = commit(dir_, s); !r) {
    {
      std::lock_guard lock(mu_);
      ++failures_;
    }
    log.warn("program resume record commit failed err={}", errorName(Error::RecordWriteFailed));
  }
  release(s);
}

void Writer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::stopAndFlush() {
  stop();
  std::optional<Staged> left;
  {
    std::lock_guard lock(mu_);
    left = mailbox_.drain();
  }
  if (left) commitCounted(*left);
}

void Writer::stopAndDiscard() {
  stop();
  std::optional<Staged> left;
  {
    std::lock_guard lock(mu_);
    left = mailbox_.drain();
  }
  if (left) release(*left);
}

#if defined(KEL_TEST_SEAMS)
std::uint32_t Writer::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}
#endif

Result<std::vector<resume_stage::RecordView>> recordViews(const program_resume::Table& table) {
  return out_of_memory::attempt([&]() -> Result<std::vector<resume_stage::RecordView>> {
    std::vector<resume_stage::RecordView> views;
    views.reserve(table.count);
    for (const program_resume::Record& r : table.inUse()) {
      resume_stage::RecordView v;
      v.owner = r.owner;
      v.start = r.birth.start;
      v.micros = r.birth.micros;
      v.boot = std::string_view(r.birth.boot.data(), r.birth.boot.size());
      v.accepted_s = r.accepted_s;
      v.seq = r.seq;
      v.ancestry = r.ancestors();
      for (std::size_t a = 0; a < r.command.argc; ++a) v.argv.push_back(r.command.arg(a));
      if (auto cwd = r.cwd()) {
        v.cwd_source = *r.cwd_source == program_resume::CwdSource::owner ? resume_stage::CwdSource::owner
                                                                         : resume_stage::CwdSource::report;
        v.cwd = *cwd;
      }
      views.push_back(std::move(v));
    }
    return views;
  });
}

// ---- decoding ---------------------------------------------------------------

namespace {

namespace pr = program_resume;
using strict_json::Value;
using K = Value::Kind;

constexpr std::size_t kMaxDepth = 5;

// An object whose members are exactly `required`, plus `optional` when given.
bool exactMembers(const Value& v, std::initializer_list<std::string_view> required,
                  std::optional<std::string_view> optional = std::nullopt) {
  if (v.kind != K::Object) return false;
  for (std::string_view n : required)
    if (!v.find(n)) return false;
  const std::size_t extra = optional && v.find(*optional) ? 1 : 0;
  return v.count == required.size() + extra;
}

template <class T>
std::optional<T> integer(const Value* v) {
  T out{};
  if (!v || v->kind != K::Number || !strict_json::detail::integerFrom(v->text, out)) return std::nullopt;
  return out;
}

// Checks one entry's shape; with a table, also its values, and restores it.
Result<void> entry(const Value& e, pr::Table* table) {
  auto bad = [] { return fail(Error::InvalidRecordFile); };
  if (!exactMembers(e, {"owner", "accepted_s", "ancestry", "argv"}, "cwd")) return bad();
  const Value& owner = *e.find("owner");
  if (!exactMembers(owner, {"pid", "start", "micros", "boot"})) return bad();
  const auto pid = integer<std::int32_t>(owner.find("pid"));
  const auto start = integer<std::uint64_t>(owner.find("start"));
  const auto micros = integer<std::uint64_t>(owner.find("micros"));
  const Value& boot = *owner.find("boot");
  const auto accepted = integer<std::int64_t>(e.find("accepted_s"));
  const Value& ancestry = *e.find("ancestry");
  const Value& argv = *e.find("argv");
  if (!pid || !start || !micros || boot.kind != K::String || !accepted || ancestry.kind != K::Array ||
      argv.kind != K::Array)
    return bad();
  for (std::size_t i = 0; i < ancestry.count; ++i)
    if (!integer<std::int32_t>(&ancestry.items[i])) return bad();
  for (std::size_t i = 0; i < argv.count; ++i)
    if (argv.items[i].kind != K::String) return bad();
  std::optional<std::string_view> path;
  std::optional<pr::CwdSource> source;
  if (const Value* cwd = e.find("cwd"); cwd && cwd->kind != K::Null) {
    if (!exactMembers(*cwd, {"path", "source"})) return bad();
    const Value& p = *cwd->find("path");
    const Value& s = *cwd->find("source");
    if (p.kind != K::String || s.kind != K::String) return bad();
    if (s.text == "report") source = pr::CwdSource::report;
    else if (s.text == "owner") source = pr::CwdSource::owner;
    else return bad();
    path = p.text;
  }
  if (!table) return {};
  if (boot.text.size() != pr::kBootIdBytes || ancestry.count > pr::kMaxAncestry || *pid < 1) return bad();
  auto record = std::make_unique<pr::Record>();
  pr::Record& r = *record;
  r.owner = *pid;
  r.birth.start = *start;
  r.birth.micros = *micros;
  std::memcpy(r.birth.boot.data(), boot.text.data(), pr::kBootIdBytes);
  r.accepted_s = *accepted;
  for (std::size_t i = 0; i < ancestry.count; ++i) r.ancestry[i] = *integer<std::int32_t>(&ancestry.items[i]);
  r.ancestry_len = static_cast<std::uint8_t>(ancestry.count);
  if (argv.count > pr::kMaxArgs) return bad();
  std::array<std::string_view, pr::kMaxArgs> args;
  for (std::size_t i = 0; i < argv.count; ++i) args[i] = argv.items[i].text;
  const std::span<const std::string_view> used(args.data(), argv.count);
  const bool reported = source == pr::CwdSource::report;
  if (!r.command.initElements(used, reported ? path : std::nullopt)) return bad();
  if (reported) r.cwd_source = pr::CwdSource::report;
  if (source == pr::CwdSource::owner && !r.keepOwnerCwd(*path)) return bad();
  return table->restore(r);
}

// Zeroes every string of a parsed tree that the parser copied out of the
// source (to unescape it): the caller wipes its own buffer, and the arena
// that holds the copies is freed without being cleared.
void wipeCopiedStrings(const Value& v, std::string_view source, std::size_t depth) {
  auto wipe = [&](std::string_view text) {
    const char* p = text.data();
    const bool inside = p >= source.data() && p < source.data() + source.size();
    if (!text.empty() && !inside) ::explicit_bzero(const_cast<char*>(p), text.size());
  };
  if (depth > kMaxDepth + 1) return;
  switch (v.kind) {
    case K::String: wipe(v.text); return;
    case K::Array:
      for (std::size_t i = 0; i < v.count; ++i) wipeCopiedStrings(v.items[i], source, depth + 1);
      return;
    case K::Object:
      for (std::size_t i = 0; i < v.count; ++i) {
        wipe(v.members[i].name);
        wipeCopiedStrings(v.members[i].value, source, depth + 1);
      }
      return;
    default: return;
  }
}

Result<std::uint32_t> decodeInto(std::string_view bytes, pr::Table& table) {
  auto bad = [] { return fail(Error::InvalidRecordFile); };
  if (bytes.size() > kReadBufferBytes) return bad();
  if (!strict_json::bounded(bytes, kMaxDepth) || !strict_json::validUtf8(bytes)) return bad();
  auto tree = strict_json::parseTree(bytes);
  if (!tree) return tree.error() == Error::OutOfMemory ? fail(Error::OutOfMemory) : bad();
  struct Wipe {
    const strict_json::Tree& tree;
    std::string_view source;
    ~Wipe() { wipeCopiedStrings(tree.root(), source, 0); }
  } wipe{*tree, bytes};
  const Value& root = tree->root();
  if (!exactMembers(root, {"schema", "uid", "records"})) return bad();
  const auto schema = integer<std::uint32_t>(root.find("schema"));
  const auto uid = integer<std::uint32_t>(root.find("uid"));
  const Value& records = *root.find("records");
  if (!schema || !uid || records.kind != K::Array) return bad();
  // The whole shape is checked before the schema is looked at.
  for (std::size_t i = 0; i < records.count; ++i) KEL_TRY_VOID(entry(records.items[i], nullptr));
  if (*schema != 1) return fail(Error::UnsupportedSchema);
  if (records.count > pr::kMaxRecords) return bad();
  for (std::size_t i = 0; i < records.count; ++i) KEL_TRY_VOID(entry(records.items[i], &table));
  return *uid;
}

}  // namespace

Result<std::uint32_t> decode(std::string_view bytes, pr::Table& table) {
  auto r = decodeInto(bytes, table);
  if (!r) {
    table.count = 0;
    table.generation = 0;
    table.next_seq = 0;
  }
  return r;
}

}  // namespace kel::program_resume_store
