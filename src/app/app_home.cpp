/*
 * Opens and hashes the backend executable inside an app bundle, reads the receipt kept in a
 * generation directory, and words the messages shown when either cannot be used. `Backend::open`
 * ties path, binding, build, digest and a held descriptor into one value that `clone` can
 * duplicate. `Receipt::read` bounds and loads the file, `parse` turns its bytes into a receipt,
 * and `matches` then compares that with what the caller expects. Message text goes through
 * `DisplayPath` for length and `sanitized` for unsafe bytes.
 */
#include "app/app_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/build_hash.h"
#include "base/errno_error.h"
#include "base/keld_launcher.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::app_home {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

constexpr std::string_view kReceiptName = "app-generation";
constexpr std::string_view kRetry =
    "No shells were stopped. Quit Kel.app and open it again. If this repeats, reinstall Kel.app. ";

std::string sanitized(std::string text) {
  text_sanitize::replaceUnsafeDiagnosticBytes(std::span<char>(text.data(), text.size()));
  return text;
}

// The object's members are exactly `names`.
bool exactly(const Value& v, std::initializer_list<std::string_view> names) {
  // An extra member fails the count and a missing one fails its lookup. After a true result
  // callers may therefore dereference `find` for these names without a null check, as
  // `Receipt::parse` does.
  if (v.kind != Kind::Object || v.count != names.size()) return false;
  for (auto n : names) {
    if (!v.find(n)) return false;
  }
  return true;
}

// Null stands for both an absent member and one that is not a string, so one test by the caller
// covers both.
const Value* text(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return v && v->kind == Kind::String ? v : nullptr;
}

}  // namespace

DisplayPath DisplayPath::init(std::string_view path) {
  DisplayPath d;
  std::string_view kept = path;
  std::size_t at = 0;
  // A path of 161 bytes loses its first byte and becomes "..." plus 160, which fills the 163-byte
  // array exactly. The end is kept because it tells paths under a common parent apart.
  if (path.size() > kKeep) {
    kept = path.substr(path.size() - kKeep);
    for (char c : std::string_view("...")) d.bytes[at++] = c;
  }
  for (char c : kept) d.bytes[at++] = c;
  d.len = at;
  return d;
}

void Refusal::unconfirmed(Error error, const DisplayPath& home, const DisplayPath& bundle) {
  // The advice goes first because `set` cuts the text at 1024 bytes: whatever is lost comes from
  // the end.
  std::string t(kRetry);
  t.append("Kel could not confirm the backend in ").append(bundle.text()).append(" for Kel home ");
  t.append(home.text()).append(" (").append(errorName(error)).append(").");
  set(error, sanitized(std::move(t)));
}

void Refusal::payloadGeneration(Error error, std::string_view home, std::string_view target) {
  std::string t(kRetry);
  t.append("Kel cannot read the launcher generations in ").append(DisplayPath::init(home).text()).append("/bin (");
  t.append(errorName(error)).append("), so it cannot deploy to ").append(target.substr(0, 64)).append(".");
  set(error, sanitized(std::move(t)));
}

Result<Backend> Backend::open(Binding binding, std::optional<Binding> prior, std::int64_t deadline_ms) {
  // The largest image the backend road hashes.
  constexpr std::uint64_t kImageMax = std::uint64_t{1} << 32;
  // Trailing slashes are trimmed from this copy only. "/Applications/Kel.app/" gives
  // "/Applications/Kel.app/Contents/Resources", while the stored binding keeps the caller's
  // spelling, which `Receipt::matches` would compare byte for byte.
  std::string bundle = binding.bundle;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  Backend b;
  b.resources = bundle + "/Contents/Resources";
  b.path = keld_launcher::of(b.resources);
  if (b.path.size() >= 4096) return fail(Error::PathTooLong);
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the regular-file
  // test below then turns it away. O_NOFOLLOW covers the last component only, so links in parent
  // directories are still followed.
  const int fd = ::open(b.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const Error e = errno_error::fromErrno(errno_error::Family::open, errno);
    return fail(e == Error::FileNotFound ? Error::MissingMember : e);
  }
  fs_compat::File file(fd);
  struct stat st{};
  // The checks use the open descriptor, not the path, so they apply to the same file that is
  // hashed next. One execute bit of owner, group or other is enough.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return fail(Error::MissingMember);
  auto image = KEL_TRY(build_hash::Executable::fromOwnedFile(std::move(file), kImageMax, deadline_ms));
  b.build = image.build();
  b.digest = std::string(image.digest().data(), image.digest().size());
  // The executable keeps the descriptor the image was hashed from.
  const int kept = ::fcntl(image.file().handle(), F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return fail(Error::DescriptorDupFailed);
  // `image` is local to this call, so the backend takes a duplicate of its descriptor, not a
  // borrowed handle.
  b.executable = fs_compat::File(kept);
  b.binding = std::move(binding);
  b.prior = std::move(prior);
  return b;
}

Result<Backend> Backend::clone() const {
  // A duplicate shares its file offset with the original, so a plain read through one moves the
  // position of the other.
  const int fd = ::fcntl(executable.handle(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(Error::DescriptorDupFailed);
  Backend copy;
  // The members are copied by hand: one added to `Backend` must be added here too, or clones carry
  // its default value.
  copy.path = path;
  copy.binding = binding;
  copy.prior = prior;
  copy.resources = resources;
  copy.build = build;
  copy.digest = digest;
  copy.executable = fs_compat::File(fd);
  return copy;
}

std::string entryErrorLine(std::optional<std::string_view> home, Error error) {
  std::string t = "Kel.app backend for KEL_HOME '";
  // Only an absent home prints "(default)"; one that is present but empty prints as ''.
  if (home) {
    t.append(DisplayPath::init(*home).text());
  } else {
    t.append("(default)");
  }
  t.append("': ").append(errorName(error)).append(".");
  return sanitized(std::move(t));
}

Result<Receipt> Receipt::parse(std::string_view bytes) {
  auto unreadable = fail(Error::AppBindingUnreadable);
  // These checks need only the raw bytes, so oversized or malformed input is dropped before a tree
  // is built.
  if (bytes.size() > kMaxBytes || !strict_json::bounded(bytes, 4) || !strict_json::validUtf8(bytes)) return unreadable;
  auto tree = strict_json::parseTree(bytes);
  if (!tree) return unreadable;
  const Value& root = tree->root();
  if (!exactly(root, {"binding", "build", "digest"})) return unreadable;
  const Value* binding = root.find("binding");
  if (!exactly(*binding, {"schema", "home", "cohort", "bundle"})) return unreadable;
  const Value* build = text(root, "build");
  const Value* digest = text(root, "digest");
  const Value* home = text(*binding, "home");
  const Value* bundle = text(*binding, "bundle");
  const Value* cohort = text(*binding, "cohort");
  const Value* schema = binding->find("schema");
  // `schema` needs no null test because `exactly` has shown it exists; the others are null when
  // they have the wrong type.
  if (!build || !digest || !home || !bundle || !cohort || schema->kind != Kind::Number) return unreadable;
  Receipt r;
  // No particular schema number is required here. A different one still parses and is told apart
  // later, when `matches` compares the bindings.
  if (!strict_json::detail::integerFrom(schema->text, r.binding.schema)) return unreadable;
  if (cohort->text == "release") {
    r.binding.cohort = home_policy::Policy::release;
  } else if (cohort->text == "debug") {
    r.binding.cohort = home_policy::Policy::debug;
  } else if (cohort->text == "e2e") {
    r.binding.cohort = home_policy::Policy::e2e;
  } else {
    return unreadable;
  }
  // The strings are copied because the tree ends with this call.
  r.binding.home = std::string(home->text);
  r.binding.bundle = std::string(bundle->text);
  // Kept as text without checking its form; an unparsable build makes `matches` return false, not
  // `parse` fail.
  r.build = std::string(build->text);
  r.digest = std::string(digest->text);
  return r;
}

Result<std::optional<Receipt>> Receipt::read(std::string_view dir) {
  std::string path = std::string(dir) + "/" + std::string(kReceiptName);
  if (path.size() >= 4096) return fail(Error::NameTooLong);
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) {
    // A missing receipt is a success holding no value, so callers must test both the result and
    // the optional inside it.
    if (opened.error() == Error::FileNotFound) return std::optional<Receipt>{};
    if (opened.error() == Error::PrivateFileNotRegular) return fail(Error::AppBindingUnreadable);
    return fail(opened.error());
  }
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The size is bounded before it is used to allocate the buffer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxBytes)
    return fail(Error::AppBindingUnreadable);
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the size, so a file that grew meanwhile is seen.
  std::string bytes(size + 1, '\0');
  const posix_compat::Filled got = posix_compat::readUpTo(fd, bytes);
  // With a stated size of 100 the buffer takes 101 bytes: a file grown to 120 yields 101 and one
  // cut to 80 yields 80, and both are refused.
  if (got.error != 0 || got.count != size) return fail(Error::AppBindingUnreadable);
  // Drops the spare byte, which would otherwise reach the parser as a trailing NUL.
  bytes.resize(size);
  return std::optional<Receipt>{KEL_TRY(parse(bytes))};
}

bool Receipt::matches(const Identity& expected) const {
  auto parsed = build_order_marker::parse(build);
  if (!parsed) return false;
  // Builds are compared in parsed form, digests as text. The length test stops an empty expected
  // digest from matching a receipt whose digest is also empty, which `parse` accepts.
  return binding == expected.binding && *parsed == expected.build && expected.digest.size() == 64 &&
         digest == expected.digest;
}

}  // namespace kel::app_home
