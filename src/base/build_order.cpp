/*
 * Reads a build's identity from an executable file or a version reply and words messages that
 * compare two builds. For files, the first four bytes pick the ELF, fat or Mach-O reader, and its
 * errors are split into observations and real failures. For replies, fromVersion yields a build
 * only when both epochs are present, while legacyFromVersion settles for version and sha. Labels
 * and refusals are assembled through Appender in fixed buffers, and the returned views live only
 * as long as those buffers.
 */
#include "base/build_order.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/assert.h"
#include "base/civil_date.h"
#include "base/errno_error.h"
#include "base/executable_order.h"

namespace kel::build_order {

namespace {

Inspection fold(const Result<Build>& r) {
  if (r) return *r;
  return build_order_marker::Unreadable{};
}

Error statErrno(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// Appends to a fixed buffer, silently stopping at its end.
struct Appender {
  char* out;
  std::size_t cap;
  std::size_t n = 0;
  void put(std::string_view s) {
    std::size_t k = std::min(s.size(), cap - n);
    std::memcpy(out + n, s.data(), k);
    n += k;
  }
  // Pads with leading zeros up to width and never shortens: 7 at width 2 gives "07". A 64-bit
  // value has at most 20 digits, so tmp suffices and ec needs no check.
  void putNumber(std::uint64_t v, int width = 0) {
    char tmp[24];
    auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
    (void)ec;
    for (int pad = width - static_cast<int>(end - tmp); pad > 0; --pad) put("0");
    put({tmp, static_cast<std::size_t>(end - tmp)});
  }
};

// Removes one "-dirty" suffix, which isSha would refuse: "abc1234-dirty" becomes "abc1234". A bare
// "-dirty" becomes empty, and Build::init then rejects it.
std::string_view stripDirty(std::string_view sha) {
  if (sha.size() > 5 && sha.ends_with("-dirty")) sha.remove_suffix(6);
  return sha;
}

}  // namespace

Result<Inspection> inspectOpenFileUntil(int fd, std::int64_t deadline_ms) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(statErrno(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > (1ull << 32)) {
    return Inspection{build_order_marker::Unreadable{}};
  }
  executable_order::Source src;
  src.fd = fd;
  src.range = {0, static_cast<std::uint64_t>(st.st_size)};
  src.deadline_ms = deadline_ms;
  std::uint8_t magic[4];
  Result<Build> r = [&]() -> Result<Build> {
    KEL_TRY_VOID(src.read(0, magic));
    // The literal is split because \x would otherwise take the E as a further hex digit.
    if (std::memcmp(magic, "\x7f" "ELF", 4) == 0) return executable_order::elf(src);
    // Assembled with the first byte on top, whatever the host's byte order, so the cases below
    // read as the bytes lie in the file: CA FE BA BE gives 0xCAFEBABE.
    std::uint32_t m = std::uint32_t(magic[0]) << 24 | std::uint32_t(magic[1]) << 16 |
                      std::uint32_t(magic[2]) << 8 | magic[3];
    switch (m) {
      case 0xCAFEBABE: return executable_order::fat(src, true, false);
      case 0xCAFEBABF: return executable_order::fat(src, true, true);
      case 0xBEBAFECA: return executable_order::fat(src, false, false);
      case 0xBFBAFECA: return executable_order::fat(src, false, true);
      case 0xCFFAEDFE: return executable_order::macho(src, std::nullopt);
      default: return fail(Error::BuildOrderUnreadable);
    }
  }();
  if (r) return Inspection{*r};
  // These two errors describe the file's content and become observations; others, such as a failed
  // read or a passed deadline, say nothing about the build and stay errors.
  if (r.error() == Error::BuildOrderUnreadable) return Inspection{build_order_marker::Unreadable{}};
  if (r.error() == Error::BuildOrderSectionMissing) return Inspection{build_order_marker::Unmarked{}};
  return fail(r.error());
}

Result<Inspection> inspectFile(const char* absolute_path) {
  KEL_ASSERT(absolute_path[0] == '/');
  // Never waiting on a named pipe at the path: its read fails at once.
  int fd = ::open(absolute_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(statErrno(errno));
  auto r = inspectOpenFileUntil(fd, INT64_MAX);
  ::close(fd);
  return r;
}

// ---- observations ------------------------------------------------------------

Result<LegacyBuild> LegacyBuild::init(std::string_view version, std::string_view sha) {
  // Borrows the marked build's validation, with zero epochs that are then dropped, so version and
  // sha obey the same limits.
  Build b = KEL_TRY(Build::init(version, sha, 0, 0));
  LegacyBuild l;
  l.version = b.version;
  l.version_len = b.version_len;
  l.sha = b.sha;
  l.sha_len = b.sha_len;
  return l;
}

bool LegacyBuild::newerThan(const Build& marked) const {
  return build_order_marker::semverOrder(versionText(), marked.versionText()) > 0;
}

Result<std::uint64_t> jsonEpoch(const strict_json::Value& v) {
  if (v.kind != strict_json::Value::Kind::Number) return fail(Error::BuildOrderUnreadable);
  std::string_view t = v.text;
  if (t.empty() || t.size() > 20) return fail(Error::BuildOrderUnreadable);
  for (char c : t) {
    if (c < '0' || c > '9') return fail(Error::BuildOrderUnreadable);
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Twenty digits can still exceed 64 bits: 18446744073709551615 fits, 18446744073709551616 sets
  // an out-of-range ec.
  if (ec != std::errc{} || end != t.data() + t.size()) return fail(Error::BuildOrderUnreadable);
  return out;
}

Result<Inspection> fromVersion(std::string_view reply) {
  using K = strict_json::Value::Kind;
  auto tree = strict_json::parseTree(reply);
  if (!tree) {
    if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return Inspection{build_order_marker::Unreadable{}};
  }
  const strict_json::Value& root = tree->root();
  if (root.kind != K::Object) return Inspection{build_order_marker::Unreadable{}};
  const auto* commit = root.find("commit_epoch");
  const auto* build = root.find("build_epoch");
  // Decided before version and sha are looked at, so an unmarked result does not vouch for either
  // of them. One epoch without the other is malformed rather than unmarked.
  if (!commit && !build) return Inspection{build_order_marker::Unmarked{}};
  if (!commit || !build) return Inspection{build_order_marker::Unreadable{}};
  const auto* version = root.find("version");
  const auto* sha = root.find("git_sha");
  if (!version || version->kind != K::String || !sha || sha->kind != K::String) {
    return Inspection{build_order_marker::Unreadable{}};
  }
  auto c = jsonEpoch(*commit);
  auto b = jsonEpoch(*build);
  if (!c || !b) return Inspection{build_order_marker::Unreadable{}};
  return fold(Build::init(version->text, stripDirty(sha->text), *c, *b));
}

// Does not look at the epochs, so a reply that has them can yield a legacy build as well;
// fromVersion is what tells the two kinds apart.
Result<std::optional<LegacyBuild>> legacyFromVersion(std::string_view reply) {
  using K = strict_json::Value::Kind;
  auto tree = strict_json::parseTree(reply);  // a repeated member fails here
  if (!tree) {
    if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return std::optional<LegacyBuild>{};
  }
  const strict_json::Value& root = tree->root();
  if (root.kind != K::Object) return std::optional<LegacyBuild>{};
  const auto* version = root.find("version");
  const auto* sha = root.find("git_sha");
  if (!version || version->kind != K::String || (sha && sha->kind != K::String)) {
    return std::optional<LegacyBuild>{};
  }
  std::string_view sha_text = sha ? stripDirty(sha->text) : std::string_view("unknown");
  if (auto l = LegacyBuild::init(version->text, sha_text)) return std::optional<LegacyBuild>{*l};
  // A sha that fails the check costs only the sha: version "1.2.0" with sha "abc" yields 1.2.0 and
  // "unknown". A bad version fails both attempts and gives none.
  if (auto l = LegacyBuild::init(version->text, "unknown")) return std::optional<LegacyBuild>{*l};
  return std::optional<LegacyBuild>{};
}

// ---- labels and refusals -----------------------------------------------------

std::string_view describe(const Build& b, LabelBuffer& buf) {
  Appender a{buf.data(), buf.size()};
  a.put("v");
  a.put(b.versionText());
  a.put(" (");
  a.put(b.shaText().substr(0, 7));
  a.put(", committed ");
  // The bound is the first second of year 10000, which keeps the year at four digits; later epochs
  // are printed as plain seconds. For 1704070923, day 19723 is 2024-01-01 and the remaining 3723
  // seconds give 01:02:03.
  if (b.commit_epoch < 253402300800ull) {
    std::uint64_t secs = b.commit_epoch % 86400;
    const civil_date::Date date = civil_date::fromDays(static_cast<std::int64_t>(b.commit_epoch / 86400));
    a.putNumber(static_cast<std::uint64_t>(date.year), 4);
    a.put("-");
    a.putNumber(date.month, 2);
    a.put("-");
    a.putNumber(date.day, 2);
    a.put("T");
    a.putNumber(secs / 3600, 2);
    a.put(":");
    a.putNumber(secs / 60 % 60, 2);
    a.put(":");
    a.putNumber(secs % 60, 2);
    a.put("Z");
  } else {
    a.putNumber(b.commit_epoch);
    a.put(" UTC");
  }
  a.put(", source ");
  a.putNumber(b.build_epoch);
  a.put(")");
  return {buf.data(), a.n};
}

std::string_view labelText(const Label& label, LabelBuffer& buf) {
  if (const auto* b = std::get_if<Build>(&label)) return describe(*b, buf);
  if (const auto* l = std::get_if<LegacyBuild>(&label)) {
    Appender a{buf.data(), buf.size()};
    a.put("v");
    a.put(l->versionText());
    a.put(" (");
    a.put(l->shaText().substr(0, 7));
    a.put(", unmarked)");
    return {buf.data(), a.n};
  }
  Appender a{buf.data(), buf.size()};
  a.put("unmarked/unreadable build");
  return {buf.data(), a.n};
}

void Refusal::setLabels(std::string_view headline, const Label& target, const Label& incumbent,
                        const Location& location, std::string_view remedy) {
  Appender a{bytes.data(), bytes.size()};
  LabelBuffer lb{};
  a.put(headline);
  a.put(": selected ");
  // One scratch buffer serves both labels because put copies the first into bytes before the
  // second overwrites it.
  a.put(labelText(target, lb));
  a.put("; incumbent ");
  a.put(labelText(incumbent, lb));
  a.put(" at ");
  a.put(location.host.substr(0, 64));
  a.put(":");
  // A long path keeps its last 160 bytes, since its end is what names the file.
  if (location.path.size() > 160) {
    a.put("...");
    a.put(location.path.substr(location.path.size() - 160));
  } else {
    a.put(location.path);
  }
  a.put(". ");
  a.put(remedy);
  len = a.n;
  body_start = std::min(headline.size() + 2, len);
  // Counted back from the end, so the remedy must stay the last piece put and must have fitted
  // whole.
  remedy_start = len >= remedy.size() ? len - remedy.size() : 0;
}

}  // namespace kel::build_order
