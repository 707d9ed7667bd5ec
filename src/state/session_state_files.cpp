// The documents on disk: reading with the size cap and schema peek, the
// refusals and corrupt-registry moves, atomic writes, pre-upgrade copies, the
// schema upgrade of a home and the checks before a daemon starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/civil_date.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "state/owned_files.h"
#include "state/session_state.h"

namespace kel::session_state {

namespace {

constexpr auto log = kel::log::scoped("session_state");
using json::Value;

// Root members that belong to the daemon document from schema 4 on. Below schema 4 their presence
// marks a registry that was never split; at schema 4 or later their presence in the registry rules
// out recovery from a duplicate member.
constexpr std::string_view kDaemonMembers[] = {"shell_slots", "next_shell_durable_id",
                                               "next_shell_backing_generation",
                                               "retired_create_request_ids", "destructive_operations"};

// Sole owner of a descriptor, with -1 meaning none. Copying is deleted and a move leaves -1 in the
// source, so a descriptor is closed once however the value travels through a Result.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) posix_compat::close(fd);
    fd = -1;
  }
};

// A write may accept fewer bytes than it was given, so the accepted part is cut off the front and
// the loop goes on with the rest. Empty input succeeds without a system call.
Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = posix_compat::write(fd, bytes);
    if (!n) return std::unexpected(n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

// Time stamp for use inside file names: the colons of the ISO form become hyphens, and a time
// before the epoch counts as 0. For example, -5 gives 1970-01-01T00-00-00Z.
std::string changedStamp(std::int64_t seconds) {
  std::string stamp = isoTimestampAt(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return stamp;
}

// Creates the missing directories of an absolute path, each private (0700)
// whatever the umask; existing ones are left as they are.
Result<void> makeHomePath(std::string_view home) {
  if (home.empty()) return std::unexpected(Error::BadPathName);
  std::size_t pos = 0;
  for (;;) {
    // Searching from pos + 1 steps over the slash found last time. For "/a/b" the prefixes are
    // "/a" and then "/a/b"; on the second one no further slash is found, so the loop ends after
    // creating it.
    std::size_t slash = home.find('/', pos + 1);
    std::string_view prefix = home.substr(0, slash);
    if (!prefix.empty() && prefix != "/") {
      auto made = fs_compat::makePrivateDir(prefix);
      // An existing directory is the normal case for the upper components, so only other errors
      // end the walk.
      if (!made && made.error() != Error::PathAlreadyExists) return made;
    }
    if (slash == std::string_view::npos) return {};
    pos = slash;
  }
}

// O_DIRECTORY makes the open fail if the path names something other than a directory. The
// descriptor serves as the base for atomic replacements and for syncing directory entries.
Result<Fd> openDir(std::string_view home) {
  auto fd = posix_compat::open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(fd.error());
  return Fd(*fd);
}

}  // namespace

// ---- reading --------------------------------------------------------------------

Result<std::string> documentPath(std::string_view home, std::string_view name) {
  // The joined length, slash included, must stay strictly below kPathBuffer; a path of exactly
  // that many bytes is refused before anything is allocated.
  if (home.size() + 1 + name.size() >= kPathBuffer) return std::unexpected(Error::NoSpaceLeft);
  std::string path;
  path.reserve(home.size() + 1 + name.size());
  path.append(home).push_back('/');
  path.append(name);
  return path;
}

// Has three outcomes that callers must keep apart: an error, an empty optional when the file does
// not exist, and the bytes, which may themselves be empty.
name_refusal::Refused<std::optional<std::string>> readDocAlloc(std::string_view home, std::string_view name) {
  auto path = documentPath(home, name);
  if (!path) return std::unexpected(path.error());
  auto opened = owned_files::openRead(std::string(*path));
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return std::optional<std::string>{};
    return std::unexpected(opened.error());
  }
  Fd fd(*opened);
  std::string bytes;
  // The reported size only sizes the reservation. A failed fstat is ignored and the file may grow
  // while it is read, so the cap is enforced in the loop on the bytes that really arrive.
  if (auto st = posix_compat::fstat(fd.fd); st && st->st_size > 0) {
    bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st->st_size), kDocumentCap) + 1);
  }
  char buf[65536];
  for (;;) {
    auto n = posix_compat::read(fd.fd, std::span<char>(buf, sizeof buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Tested before the append, so the buffer never holds more than the cap. A document of exactly
    // kDocumentCap bytes is accepted; one byte more is refused.
    if (bytes.size() + *n > kDocumentCap) {
      // Every road that reads the document stops here: it says which file
      // and why once, whichever reader met it first.
      logStateRefusal(*path, {}, Error::StreamTooLong);
      return std::unexpected(Error::StreamTooLong);
    }
    bytes.append(buf, *n);
  }
  return std::optional<std::string>(std::move(bytes));
}

// Does the same read as readDocAlloc, but also gives the caller a sentence to show when the
// document is over the cap. On any other error, and on success, the refusal string is left
// untouched.
name_refusal::Refused<std::optional<std::string>> readDocRefusing(std::string_view home,
                                                                  std::string_view name,
                                                                  std::string* refusal) {
  auto bytes = readDocAlloc(home, name);
  if (!bytes && bytes.error() == Error::StreamTooLong && refusal) {
    if (auto path = documentPath(home, name)) *refusal = stateRefusalSentence(*path, {}, Error::StreamTooLong);
  }
  return bytes;
}

std::optional<std::uint64_t> peekSchemaVersion(std::string_view bytes) {
  return json::peekVersion(bytes);
}

bool docHoldsUnsplitDaemonSections(std::string_view bytes) {
  auto v = peekSchemaVersion(bytes);
  // From schema 4 on the daemon sections are not looked for at all. A schema 3 document with
  // "shell_slots" at its root answers true, the same document marked schema 4 answers false, and
  // so does one whose version cannot be read.
  if (!v || *v >= 4) return false;
  return json::topLevelHoldsAny(bytes, kDaemonMembers, std::size(kDaemonMembers));
}

// An empty result covers two cases, no registry file and a registry without a readable version. A
// caller that must tell them apart has to read the document itself.
name_refusal::Refused<std::optional<std::uint64_t>> readSchemaVersion(std::string_view home) {
  auto bytes = readDocAlloc(home, kClientDocName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::uint64_t>{};
  return peekSchemaVersion(**bytes);
}

name_refusal::Refused<std::optional<std::uint32_t>> onDiskSchemaVersion(std::string_view home) {
  auto v = readSchemaVersion(home);
  if (!v) return std::unexpected(v.error());
  // A version that does not fit 32 bits is reported as none, because the cast would wrap:
  // 4294967296 would come out as 0.
  if (!*v || **v > UINT32_MAX) return std::nullopt;
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

// The common road from bytes to state: parse, insist on an object at the root, then decode. The
// JSON parser's own error is passed on unchanged, which is how callers recognise DuplicateField.
Result<SessionState> parseStateForPurpose(std::string_view bytes, ParseDiagnostics diagnostics,
                                          StateReadPurpose purpose) {
  auto root = json::parse(bytes);
  if (!root) return std::unexpected(root.error());
  if (!root->isObject()) return std::unexpected(Error::StateRootNotObject);
  return decodeStateRoot(*root, diagnostics, purpose);
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
void skipSpace(std::string_view s, std::size_t& p) {
  while (p < s.size() && isSpace(s[p])) ++p;
}

// After a member or element: "," (true) or the closing byte (false).
Result<bool> separator(std::string_view s, std::size_t& p, char close) {
  // On success p stands just past the comma or closing byte, so the caller can go straight on to
  // the next item or to what follows the container.
  skipSpace(s, p);
  if (p >= s.size()) return std::unexpected(Error::UnexpectedEndOfInput);
  if (s[p] == ',') {
    ++p;
    return true;
  }
  if (s[p] == close) {
    ++p;
    return false;
  }
  return std::unexpected(Error::SyntaxError);
}

// Rebuilds the root with the rows that repeat a member name left out.
Result<Value> recoverRoot(std::string_view s, std::vector<DuplicateRegistryRow>* dropped) {
  // The root is walked by hand, member by member, so that a duplicate inside one "sessions" row
  // can be confined to that row. A duplicate anywhere else still fails the whole document.
  std::size_t p = 0;
  skipSpace(s, p);
  // Input that does not open an object cannot be recovered, so the answer is the same
  // DuplicateField error that led the caller here.
  if (p >= s.size() || s[p] != '{') return std::unexpected(Error::DuplicateField);
  Value root;
  root.kind = Value::Kind::Object;
  ++p;
  skipSpace(s, p);
  bool more = true;
  if (p < s.size() && s[p] == '}') {
    ++p;
    more = false;
  }
  while (more) {
    skipSpace(s, p);
    if (p >= s.size()) return std::unexpected(Error::UnexpectedEndOfInput);
    // This check also catches a trailing comma: after "," the loop expects another member, and a
    // "}" in its place is a syntax error.
    if (s[p] != '"') return std::unexpected(Error::SyntaxError);
    auto name = json::parseAt(s, p);
    if (!name) return std::unexpected(name.error());
    // A name repeated at the root is not recoverable, since nothing tells which of the two values
    // counts.
    if (root.find(name->text) != nullptr) return std::unexpected(Error::DuplicateField);
    skipSpace(s, p);
    if (p >= s.size()) return std::unexpected(Error::UnexpectedEndOfInput);
    if (s[p] != ':') return std::unexpected(Error::SyntaxError);
    ++p;
    skipSpace(s, p);
    json::Member member;
    member.name = std::move(name->text);
    // Only an array under "sessions" is taken row by row. Any other value under that name goes
    // through the ordinary parse below and is left for the decoder to judge.
    if (member.name == "sessions" && p < s.size() && s[p] == '[') {
      Value& arr = member.value;
      arr.kind = Value::Kind::Array;
      arr.begin = p++;
      skipSpace(s, p);
      bool elems = true;
      if (p < s.size() && s[p] == ']') {
        ++p;
        elems = false;
      }
      for (std::size_t index = 0; elems; ++index) {
        skipSpace(s, p);
        // The start of the row is kept because a failed parse may already have moved p into it,
        // and the row has to be read again from its first byte.
        std::size_t start = p;
        json::ParseFailure failure;
        auto elem = json::parseAt(s, p, {}, &failure);
        if (elem) {
          arr.items.push_back(std::move(*elem));
        } else if (elem.error() == Error::DuplicateField && start < s.size() && s[start] == '{') {
          // The second parse tolerates duplicates and serves to find where the row ends. The row
          // is then left out of arr.items, but it must still be well-formed: any other error in it
          // fails the whole document.
          p = start;
          auto whole = json::parseAt(s, p, json::ParseOptions{.refuse_duplicates = false});
          if (!whole) return std::unexpected(whole.error());
          if (dropped != nullptr) {
            DuplicateRegistryRow row;
            // The index counts rows as they stand in the file, dropped ones included, so it can
            // differ from the positions in arr.items. If row 0 is dropped, the row at index 1
            // becomes the first item.
            row.index = index;
            row.member = failure.duplicate_member;
            std::size_t slugs = 0;
            const Value* slug = nullptr;
            for (const auto& m : whole->members) {
              if (m.name == "slug") {
                ++slugs;
                slug = &m.value;
              }
            }
            // The slug is reported only when the row has exactly one and it is a string. If "slug"
            // is itself the repeated member, neither value is chosen.
            if (slugs == 1 && slug->isString()) row.slug = slug->text;
            dropped->push_back(std::move(row));
          }
        } else {
          return std::unexpected(elem.error());
        }
        auto sep = separator(s, p, ']');
        if (!sep) return std::unexpected(sep.error());
        elems = *sep;
      }
      // The span runs from the "[" to one past the "]", because p has already moved over the
      // closing bracket.
      arr.end = p;
    } else {
      auto v = json::parseAt(s, p);
      if (!v) return std::unexpected(v.error());
      member.value = std::move(*v);
    }
    root.members.push_back(std::move(member));
    auto sep = separator(s, p, '}');
    if (!sep) return std::unexpected(sep.error());
    more = *sep;
  }
  skipSpace(s, p);
  // Only white space may follow the closing brace; anything else means the bytes are not a single
  // JSON document.
  if (p != s.size()) return std::unexpected(Error::SyntaxError);
  return root;
}

}  // namespace

// Tries the strict parse first and turns to row recovery only for DuplicateField, and only when
// the caller passed a recovery setting. The tag tells the caller whether the state came from the
// strict parse or from recovery, in which case rows may be missing and writing it back would lose
// them.
Result<ClientRegistryRead> parseClientRegistryRead(std::string_view bytes, ParseDiagnostics diagnostics,
                                                   std::optional<ParseDiagnostics> recovery) {
  auto strict = parseStateForPurpose(bytes, diagnostics, StateReadPurpose::projection);
  if (strict) return ClientRegistryRead{ClientRegistryRead::Tag::complete, std::move(*strict)};
  if (strict.error() != Error::DuplicateField || !recovery) return std::unexpected(strict.error());
  ParseDiagnostics d = *recovery;
  std::vector<DuplicateRegistryRow> dropped;
  // Details of dropped rows are gathered only when they will be logged; in quiet mode the rows are
  // left out just the same, without a record.
  auto root = recoverRoot(bytes, d == ParseDiagnostics::emit ? &dropped : nullptr);
  if (!root) return std::unexpected(root.error());
  const Value* version = root->find("version");
  // Below schema 4 the registry may also hold the daemon sections, so leaving out part of it is
  // not allowed. A version 3 document gets its original DuplicateField back.
  if (version == nullptr || !version->isInteger() || version->integer < 4) {
    return std::unexpected(Error::DuplicateField);
  }
  // A registry marked schema 4 or later that still carries a daemon section contradicts the split,
  // so it is refused rather than partly read.
  for (auto name : kDaemonMembers) {
    if (root->find(name) != nullptr) return std::unexpected(Error::DuplicateField);
  }
  auto state = decodeStateRoot(*root, d, StateReadPurpose::projection);
  if (!state) return std::unexpected(state.error());
  // The warnings wait until decoding has succeeded, so no row is reported as skipped when the
  // document as a whole ends up refused.
  for (const auto& row : dropped) {
    std::string member;
    writeJsonString(member, row.member);
    // A row without a usable slug logs the bare word null, while a real slug is logged in quotes;
    // a slug spelled "null" therefore stays distinguishable.
    std::string slug = "null";
    if (row.slug) {
      slug.clear();
      writeJsonString(slug, *row.slug);
    }
    log.warn("skipping session registry row {} with duplicate member {} (slug {})", row.index + 1,
             member, slug);
  }
  return ClientRegistryRead{ClientRegistryRead::Tag::recovered, std::move(*state)};
}

namespace {

// What is wrong with a document whose schema this build reads, for the
// refusals that are damage; none for the others (a foreign schema included).
std::optional<std::string> damageOf(std::string_view bytes, Error error) {
  // Neither is a matter of schema: no Kel writes a document past the cap or
  // a member twice, so the file was damaged or edited by hand.
  if (error == Error::StreamTooLong)
    return fmt::format("is larger than the {} MiB a state document may hold", kDocumentCap >> 20);
  if (error == Error::DuplicateField)
    return std::string("is damaged: an object in it holds one member twice, which no Kel writes");
  // The remaining errors count as damage only if the schema is one this build reads. Otherwise the
  // content may be valid for another version, and the caller words the refusal as a schema matter.
  auto v = peekSchemaVersion(bytes);
  if (!v || *v < 1 || *v > kSchemaVersion) return std::nullopt;
  switch (error) {
    case Error::UnexpectedEndOfInput: return std::string("is cut short: it ends inside its JSON document");
    case Error::SyntaxError: return std::string("is damaged: it is no longer valid JSON");
    case Error::StateRootNotObject: return std::string("is damaged: it is not a JSON object");
    case Error::InvalidShellSlot:
    case Error::InvalidShellSlotCreationEpoch:
    case Error::InvalidShellSlots: {
      std::string where;
      // The document is parsed again to name the slot at fault. If that yields no position, the
      // text stays general. With index 2 and handle "x" it reads: has a damaged shell slot: entry
      // 3 of "shell_slots" (handle "x") does not read.
      if (auto root = json::parse(bytes); root && root->isObject()) {
        if (auto at = firstRefusedShellSlot(*root)) {
          where = ": entry " + std::to_string(*at + 1) + " of \"shell_slots\"";
          // The lookup is dereferenced unchecked: it relies on firstRefusedShellSlot returning an
          // index only when "shell_slots" exists and has that entry.
          const json::Value& slot = root->find("shell_slots")->items[*at];
          if (const json::Value* handle = slot.isObject() ? slot.find("handle") : nullptr; handle && handle->isString()) {
            where += " (handle ";
            writeJsonString(where, handle->text);
            where += ")";
          }
          where += " does not read";
        }
      }
      return "has a damaged shell slot" + where;
    }
    case Error::InvalidDestructiveOperation: return std::string("has a damaged destructive-operation record");
    case Error::InvalidJson:
    case Error::InvalidRoster: return std::string("is damaged: a member holds a value this schema does not allow");
    default: return std::nullopt;
  }
}

}  // namespace

void logStateRefusal(std::string_view path, std::string_view bytes, Error error) {
  {
    // Several readers of one process meet the same refusal; it is said once.
    static std::mutex mutex;
    // Grows by one entry for each distinct refusal and lives as long as the process; the mutex
    // guards it against readers on several threads.
    static std::set<std::string> said;
    std::lock_guard guard(mutex);
    // The key joins path, error and a hash of the content, so a document that changes and is
    // refused again gets a new line. The NUL bytes keep neighbouring parts from running together.
    // Callers that pass no bytes, as for an oversized file, are told apart by path and error
    // alone.
    std::string key = std::string(path) + '\0' + std::string(errorName(error)) + '\0' +
                      std::to_string(std::hash<std::string_view>{}(bytes));
    if (!said.insert(std::move(key)).second) return;
  }
  // Logged after the lock is released, so formatting, which parses the document again for a
  // damaged shell slot, does not hold up other readers.
  log.err("{}", stateRefusalLine(path, bytes, error));
}

// Builds the full log line in one of four forms: damage without a usable schema, damage within a
// schema this build reads, a refused document with a known version, and one with no readable
// version. Each form ends in what the user can do.
std::string stateRefusalLine(std::string_view path, std::string_view bytes, Error error) {
  auto v = peekSchemaVersion(bytes);
  if (auto damage = damageOf(bytes, error)) {
    // Only an oversized document or a duplicate member gets here, because damageOf requires a
    // supported version for everything else. The text therefore does not claim that this build
    // reads the schema.
    if (!v || *v < 1 || *v > kSchemaVersion) {
      return fmt::format("session state at {} {} ({}); this Kel will not read it. Move the file aside and restart "
                         "the sessions it listed.",
                         path, *damage, errorName(error));
    }
    return fmt::format("session state at {} {} ({}); this Kel reads its schema ({}) but will not repair it. Move the "
                       "file aside and restart the sessions it listed.",
                       path, *damage, errorName(error), *v);
  }
  if (v) {
    return fmt::format(
        "session state at {} is schema {}; this Kel reads schema 1 through 5 and refused it: {}. Run "
        "the Kel version that wrote it, or move the file aside and restart the sessions it listed.",
        path, *v, errorName(error));
  }
  return fmt::format(
      "session state at {} carries no readable schema version; this Kel reads schema 1 through 5 "
      "and refused it: {}. Run the Kel version that wrote it, or move the file aside and restart "
      "the sessions it listed.",
      path, errorName(error));
}

// The form for telling a user why the daemon will not start. It shares damageOf with
// stateRefusalLine, so both describe the same damage, but it falls back to its own wording for the
// other refusals.
std::string stateRefusalSentence(std::string_view path, std::string_view bytes, Error error) {
  if (auto damage = damageOf(bytes, error)) {
    std::string out = std::string(path) + " " + *damage + " (" + std::string(errorName(error)) +
                      "); this Kel will not start on it";
    if (error == Error::StreamTooLong || error == Error::DuplicateField)
      out += ". Move the file aside and restart the sessions it listed.";
    return out;
  }
  std::string_view what;
  switch (error) {
    case Error::UnexpectedEndOfInput: what = "is cut short: it ends inside its JSON document"; break;
    case Error::SyntaxError:
    case Error::InvalidJson: what = "is not valid JSON"; break;
    case Error::StateRootNotObject: what = "is not a JSON object"; break;
    case Error::FutureSchema: what = "is a newer schema than this Kel reads"; break;
    default: what = "holds a document this Kel refuses"; break;
  }
  std::string out = std::string(path) + " " + std::string(what);
  // The version is added only if it can be read. FutureSchema on a schema 7 document gives "is a
  // newer schema than this Kel reads (schema 7)".
  if (auto v = peekSchemaVersion(bytes)) out += " (schema " + std::to_string(*v) + ")";
  out += "; this Kel reads schema 1 through 5 and will not start on it (" + std::string(errorName(error)) + ")";
  return out;
}

// Turns the bytes of one document into state and decides what a failure costs. The daemon document
// and the strict and daemon_fallback registry modes log and refuse. Only lenient mode may move a
// damaged registry aside and go on with a fresh state.
Result<SessionState> parseDocState(std::string_view home, StateDocument document, std::string_view bytes) {
  bool daemon = document.kind == StateDocument::Kind::daemon;
  // The starting error is a placeholder; each path that reaches the check below has replaced it.
  Result<SessionState> decoded = std::unexpected(Error::Unexpected);
  if (daemon) {
    decoded = parseStateForPurpose(bytes, ParseDiagnostics::emit, StateReadPurpose::projection);
  } else {
    // Left unset, this forbids recovery, which is what strict mode relies on. Lenient mode
    // recovers and warns about each dropped row; daemon_fallback recovers without a word.
    std::optional<ParseDiagnostics> recovery;
    if (document.mode == ClientRegistryReadMode::lenient) recovery = ParseDiagnostics::emit;
    if (document.mode == ClientRegistryReadMode::daemon_fallback) recovery = ParseDiagnostics::quiet;
    auto read = parseClientRegistryRead(bytes, ParseDiagnostics::emit, recovery);
    if (read) {
      // Strict mode never yields a recovered result, so this is daemon_fallback. The registry
      // stands in for a missing daemon document there, and a partly dropped one is answered with a
      // fresh state instead of its remaining rows.
      if (read->tag == ClientRegistryRead::Tag::recovered &&
          document.mode != ClientRegistryReadMode::lenient) {
        return freshState();
      }
      return std::move(read->state);
    }
    decoded = std::unexpected(read.error());
  }
  if (decoded) return decoded;
  Error error = decoded.error();
  // Running out of memory says nothing about the document, so it must leave before the code that
  // logs a refusal or moves the file.
  if (error == Error::OutOfMemory) return std::unexpected(error);
  auto path = documentPath(home, daemon ? kDaemonDocName : kClientDocName);
  if (!path) return std::unexpected(path.error());
  // Past this point only lenient mode remains. DuplicateField is refused even there, so a registry
  // that could not be recovered row by row stays in place.
  if (daemon || document.mode != ClientRegistryReadMode::lenient || error == Error::DuplicateField) {
    logStateRefusal(*path, bytes, error);
    return std::unexpected(error);
  }
  // A newer schema is not damage, so the file must stay where the version that wrote it can find
  // it.
  if (error == Error::FutureSchema) {
    log.warn("session state at {} is a newer schema; leaving the file in place", text_sanitize::escapeControlsForLog(*path));
    return std::unexpected(error);
  }
  log.warn("session state at {} failed to parse ({}); backing up and starting fresh", text_sanitize::escapeControlsForLog(*path),
           errorName(error));
  // The fresh state is returned only once the old file has been moved. If the move fails, its
  // error is returned, so the caller does not carry on as if the path were free.
  if (auto moved = backupCorruptState(home, kClientDocName, *path); !moved) {
    return std::unexpected(moved.error());
  }
  return freshState();
}

// Moves the file to a name made of the document name, ".corrupt-" and a time stamp, for example
// doc.json.corrupt-1970-01-02T01-01-01Z, and then .1, .2 and so on after it.
Result<void> backupCorruptState(std::string_view home, std::string_view name, std::string_view path) {
  std::string stamp = changedStamp(io_ctx::systemClock().wallSeconds());
  auto base = documentPath(home, std::string(name) + ".corrupt-" + stamp);
  if (!base) return std::unexpected(base.error());
  // A second move within the same second takes the next free suffix, so no
  // earlier copy is ever replaced.
  for (unsigned n = 0;; ++n) {
    std::string target = n == 0 ? *base : *base + "." + std::to_string(n);
    // Checked for each candidate, since the numeric suffix can push a path over the limit that
    // documentPath accepted without it.
    if (target.size() >= kPathBuffer) return std::unexpected(Error::NoSpaceLeft);
    auto r = posix_compat::renameNoReplace(path, target);
    // Where a rename cannot refuse an existing target, a hard link followed by an unlink takes its
    // place. Creating a link also fails if the target exists, so the rule against replacing a copy
    // still holds.
    if (!r && r.error() == Error::RenameNoReplaceUnsupported) {
      r = posix_compat::link(path, target);
      if (r) (void)posix_compat::unlink(path);
    }
    if (r) {
      log.warn("corrupt session state moved to {}", text_sanitize::escapeControlsForLog(target));
      return {};
    }
    // Only a taken name leads to another attempt. Other errors end the loop at once, and so does a
    // collision on suffix 10000.
    if (r.error() != Error::PathAlreadyExists || n >= 10000) return std::unexpected(r.error());
  }
}

// Splits the time into whole days and a remainder, in UTC. For 90061 that is day 1 and 3661
// seconds, which gives 1970-01-02T01:01:01Z.
std::string isoTimestampAt(std::uint64_t seconds) {
  std::uint64_t rem = seconds % 86400;
  const civil_date::Date date = civil_date::fromDays(static_cast<std::int64_t>(seconds / 86400));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ", date.year, date.month, date.day, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                        static_cast<unsigned>(rem % 60));
  // A four-digit year yields 20 characters. A formatting failure or a text of 32 characters or
  // more falls back to the epoch, so callers always get a well-formed stamp.
  if (n < 0 || n >= 32) return "1970-01-01T00:00:00Z";
  return std::string(buf, static_cast<std::size_t>(n));
}

name_refusal::Refused<SessionState> readHomeState(std::string_view home, ClientRegistryReadMode mode) {
  auto bytes = readDocAlloc(home, kClientDocName);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing registry is not an error: a fresh state goes through the same merge, and the absent
  // bytes tell the merge that there was no registry document.
  if (!*bytes) return mergeHomeDocuments(home, freshState(), std::nullopt);
  auto registry = parseDocState(home, StateDocument::client(mode), **bytes);
  if (!registry) return std::unexpected(registry.error());
  return mergeHomeDocuments(home, std::move(*registry), std::string_view(**bytes));
}

// Chooses which document speaks for the daemon. Without a daemon document it is the registry. With
// one, an unsplit registry below schema 4 still takes precedence; otherwise the daemon document is
// read alone.
name_refusal::Refused<SessionState> readDaemonState(std::string_view home) {
  auto bytes = readDocAlloc(home, kDaemonDocName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return readHomeState(home, ClientRegistryReadMode::daemon_fallback);
  auto registry = readDocAlloc(home, kClientDocName);
  // Other failures to read the registry are passed over here, because it is consulted only to see
  // whether it still holds daemon sections.
  if (!registry && registry.error() == Error::OutOfMemory) return std::unexpected(registry.error());
  // Also covers a home where writeState replaced the daemon document but not yet the old registry:
  // the registry still holds the daemon sections and is read strictly, without recovery.
  if (registry && *registry && docHoldsUnsplitDaemonSections(**registry)) {
    return readHomeState(home, ClientRegistryReadMode::strict);
  }
  return parseDocState(home, StateDocument::daemon(), **bytes);
}

name_refusal::Refused<SessionState> readDaemonStateForMutation(std::string_view home) {
  auto state = readDaemonState(home);
  if (!state) {
    Error e = state.error().error;
    // The ways a document can fail as JSON are folded into one error for callers about to change
    // the state. Other errors, such as FutureSchema, pass through unchanged.
    if (e == Error::SyntaxError || e == Error::UnexpectedEndOfInput || e == Error::StateRootNotObject ||
        e == Error::InvalidJson) {
      return std::unexpected(Error::InvalidRosterJson);
    }
  }
  return state;
}

// Separates refusals caused by what a document says from other failures. Errors not listed, for
// instance a failed read, answer false, and daemonDocRefusalLine then gives no line.
bool documentRefusesResolution(Error error) {
  switch (error) {
    case Error::FutureSchema:
    case Error::StateRootNotObject:
    case Error::InvalidJson:
    case Error::InvalidShellSlot:
    case Error::InvalidDestructiveOperation:
    case Error::AmbiguousDaemonSections:
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::InvalidRoster:
    case Error::InvalidRosterJson: return true;
    default: return false;
  }
}

// ---- writing ------------------------------------------------------------------------

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and keep its number, leaving
  // the object with a handle it no longer owns.
  if (this != &o) {
    if (fd_ >= 0) posix_compat::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) posix_compat::close(fd_);
}

Result<void> defaultFileSync(int file_fd) { return posix_compat::fsync(file_fd); }

Result<void> defaultParentSync(int dir_fd) { return posix_compat::fsync(dir_fd); }

// The two sync steps are passed in as a pair so that a caller can substitute its own; these
// defaults call fsync on the file and on its directory.
StateWriteOps defaultWriteOps() { return {defaultFileSync, defaultParentSync}; }

// Writes a replacement beside the document and swaps it in only when it is complete, so readers
// opening the name meet the old content or the new. dir_fd is borrowed and must stay open for the
// whole call.
Result<void> writeDocAtomic(int dir_fd, std::string_view name, std::string_view bytes,
                            const StateWriteOps& ops) {
  private_file::Replacement file = KEL_TRY(private_file::Replacement::begin(dir_fd, name, 0600));
  KEL_TRY_VOID(writeAll(file.fd(), bytes));
  // The umask may have narrowed the creation mode; documents are exactly 0600.
  KEL_TRY_VOID(posix_compat::fchmod(file.fd(), 0600));
  // The content is synced before the commit. In the other order a crash could leave the document's
  // name pointing at data that never reached the disk.
  KEL_TRY_VOID(ops.sync_file(file.fd()));
  KEL_TRY_VOID(file.commit());
  // The new document is already in place here, so a failure does not mean the old one is still
  // there. The separate error tells the caller that only its survival across a crash is in doubt.
  if (auto r = ops.sync_parent(dir_fd); !r) return std::unexpected(Error::StateDurabilityUnknown);
  return {};
}

// Creates the home if it is missing and hands back an owning handle, which must outlive the writes
// made through it.
Result<DirFd> openStateWriteDirectory(std::string_view home) {
  if (auto r = makeHomePath(home); !r) return std::unexpected(r.error());
  auto fd = posix_compat::open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(fd.error());
  return DirFd(*fd);
}

name_refusal::Refused<void> writeDocForHome(std::string_view home, std::string_view name, std::string_view bytes,
                                            const StateWriteOps& ops) {
  auto dir = openStateWriteDirectory(home);
  if (!dir) return std::unexpected(dir.error());
  auto written = writeDocAtomic(dir->get(), name, bytes, ops);
  // Only a failed replacement is tied to the document's path; errors from creating or opening the
  // home are returned as they came.
  if (!written) return fail(name_refusal::replacing(std::string(home) + "/" + std::string(name), written.error()));
  return {};
}

Result<void> writeState(std::string_view home, const SessionState& state) {
  if (auto r = makeHomePath(home); !r) return r;
  // Both documents are serialized before either file is touched, so a state that cannot be
  // serialized leaves the home as it was.
  auto daemon = serializeDaemonDoc(state);
  if (!daemon) return std::unexpected(daemon.error());
  std::string registry = serializeClientDoc(state);
  auto dir = openDir(home);
  if (!dir) return std::unexpected(dir.error());
  auto ops = defaultWriteOps();
  // The daemon document goes first, and any error, an uncertain sync included, stops before the
  // registry. An old registry that still holds the daemon sections is thus not stripped of them
  // until they have been written to their own file.
  if (auto r = writeDocAtomic(dir->fd, kDaemonDocName, *daemon, ops); !r) return r;
  return writeDocAtomic(dir->fd, kClientDocName, registry, ops);
}

// Keeps a copy named after schema and stamp, for example doc.json.schema3-1970-01-02T01-01-01Z.
// The path is returned only after the copy and its directory entry have been synced, so the caller
// may then overwrite the original.
Result<std::string> backupHomeDocument(std::string_view home, std::string_view name,
                                       std::string_view bytes, std::uint32_t schema,
                                       std::string_view stamp) {
  auto path = documentPath(home, std::string(name) + ".schema" + std::to_string(schema) + "-" +
                                     std::string(stamp));
  if (!path) return std::unexpected(path.error());
  if (auto r = owned_files::writeReplacing(*path, bytes, /*durable=*/true); !r) return fail(name_refusal::dropPath(r.error()));
  auto dir = openDir(home);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = posix_compat::fsync(dir->fd); !r) return std::unexpected(r.error());
  return *path;
}

Result<void> upgradeHomeSchema(std::string_view home, std::int64_t now_s) {
  // The guard lives to the end of the function, so reading, copying and rewriting all happen under
  // one hold of the registry lock.
  auto guard = acquireClientRegistryLock(home);
  if (!guard) return std::unexpected(guard.error());
  auto bytes = readDocAlloc(home, kClientDocName);
  if (!bytes) return fail(name_refusal::dropPath(bytes.error()));
  if (!*bytes) return {};
  auto version = peekSchemaVersion(**bytes);
  // A registry without a readable version, or already at schema 5 or later, is left alone and
  // counts as success. This also keeps the narrowing of the version further down in range.
  if (!version || *version >= 5) return {};
  auto path = documentPath(home, kClientDocName);
  if (!path) return std::unexpected(path.error());
  auto registry = schemaUpgradeClient(home, *path, **bytes, *version, ParseDiagnostics::emit);
  if (!registry) return std::unexpected(registry.error());
  // No state here means that the registry could be read only by row recovery. Rewriting it would
  // delete the affected rows for good, so the upgrade is skipped without an error.
  if (!*registry) return {};
  auto merged = mergeHomeDocuments(home, std::move(**registry), std::string_view(**bytes));
  if (!merged) return fail(name_refusal::dropPath(merged.error()));
  // One stamp serves both copies, so the files from the same upgrade can be matched by name.
  std::string stamp = changedStamp(now_s);
  // The copies come before writeState. If either fails, the function returns with both documents
  // still in their old form.
  auto client_copy = backupHomeDocument(home, kClientDocName, **bytes,
                                        static_cast<std::uint32_t>(*version), stamp);
  if (!client_copy) return std::unexpected(client_copy.error());
  auto daemon_bytes = readDocAlloc(home, kDaemonDocName);
  if (!daemon_bytes) return fail(name_refusal::dropPath(daemon_bytes.error()));
  std::optional<std::string> daemon_copy;
  if (*daemon_bytes) {
    auto w = peekSchemaVersion(**daemon_bytes);
    // A daemon document whose version is unreadable or does not fit 32 bits is still copied, with
    // schema 0 in the name.
    std::uint32_t schema = w && *w <= UINT32_MAX ? static_cast<std::uint32_t>(*w) : 0;
    auto copy = backupHomeDocument(home, kDaemonDocName, **daemon_bytes, schema, stamp);
    if (!copy) return std::unexpected(copy.error());
    daemon_copy = std::move(*copy);
  }
  if (auto r = writeState(home, *merged); !r) return r;
  if (daemon_copy) {
    log.warn("session state at {} upgraded from schema {} to 5; pre-upgrade files kept at {} and {}",
             text_sanitize::escapeControlsForLog(*path), *version, *client_copy, *daemon_copy);
  } else {
    log.warn("session state at {} upgraded from schema {} to 5; pre-upgrade file kept at {}", text_sanitize::escapeControlsForLog(*path),
             *version, *client_copy);
  }
  return {};
}

// ---- schema refusals ------------------------------------------------------------------

name_refusal::Refused<void> refusalBeforeDaemonStart(std::string_view home) {
  auto bytes = readDocAlloc(home, kClientDocName);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) {
    // A silent probe, used only to sort out registry failures; what deserves a log line is
    // reported by readDaemonState below.
    auto read = parseClientRegistryRead(**bytes, ParseDiagnostics::quiet, ParseDiagnostics::quiet);
    if (!read) {
      Error e = read.error();
      if (e == Error::OutOfMemory) return std::unexpected(e);
      if (e == Error::SyntaxError || e == Error::UnexpectedEndOfInput || e == Error::StateRootNotObject) {
        // From schema 4 on the daemon sections have their own document, so a registry that is
        // merely broken as JSON does not refuse the start, and the check ends here. A broken
        // registry of schema 3 or older goes on to the full read.
        if (auto v = peekSchemaVersion(**bytes); v && *v > 3) return {};
      }
    }
  }
  // The verdict comes from the read that picks the daemon's state, so the check and the real load
  // apply the same rules. The state itself is discarded.
  auto state = readDaemonState(home);
  if (!state) return std::unexpected(state.error());
  return {};
}

// Checks the daemon document alone, without looking at the registry. A missing document passes. A
// refusal is logged and, if the caller gave a string, also worded there for display.
name_refusal::Refused<void> refuseUnreadableDaemonDoc(std::string_view home, std::string* refusal) {
  auto bytes = readDocRefusing(home, kDaemonDocName, refusal);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  auto state = parseStateForPurpose(**bytes, ParseDiagnostics::emit, StateReadPurpose::projection);
  if (state) return {};
  if (state.error() == Error::OutOfMemory) return std::unexpected(state.error());
  auto path = documentPath(home, kDaemonDocName);
  if (!path) return std::unexpected(path.error());
  logStateRefusal(*path, **bytes, state.error());
  if (refusal) *refusal = stateRefusalSentence(*path, **bytes, state.error());
  return std::unexpected(state.error());
}

std::optional<std::string> daemonDocRefusalLine(std::string_view home) {
  auto bytes = readDocAlloc(home, kDaemonDocName);
  if (!bytes || !*bytes) return std::nullopt;
  auto state = parseStateForPurpose(**bytes, ParseDiagnostics::quiet, StateReadPurpose::projection);
  // Yields a line only for refusals that concern the document's content. A missing file, a failed
  // read and a readable document all give nothing, so an empty result does not prove that the
  // document is sound.
  if (state || !documentRefusesResolution(state.error())) return std::nullopt;
  auto path = documentPath(home, kDaemonDocName);
  if (!path) return std::nullopt;
  return stateRefusalLine(*path, **bytes, state.error());
}

// Its result has three meanings: an error, a complete state ready to upgrade, or an empty optional
// when rows had to be dropped and the file must not be rewritten.
Result<std::optional<SessionState>> schemaUpgradeClient(std::string_view home, std::string_view path,
                                                        std::string_view bytes,
                                                        std::uint64_t on_disk_version,
                                                        ParseDiagnostics diagnostics) {
  std::optional<ParseDiagnostics> recovery;
  // Recovery applies only from schema 4 on, matching the limit in parseClientRegistryRead. It is
  // quiet because the recovered state is not used.
  if (on_disk_version >= 4) recovery = ParseDiagnostics::quiet;
  auto read = parseClientRegistryRead(bytes, diagnostics, recovery);
  if (!read) {
    if (read.error() != Error::OutOfMemory) logStateRefusal(path, bytes, read.error());
    return std::unexpected(read.error());
  }
  if (read->tag == ClientRegistryRead::Tag::complete) {
    return std::optional<SessionState>(std::move(read->state));
  }
  // Although the upgrade will be skipped, an unreadable daemon document is still reported as an
  // error here instead of passing as a harmless skip.
  if (auto r = refuseUnreadableDaemonDoc(home); !r) return fail(name_refusal::dropPath(r.error()));
  return std::optional<SessionState>{};
}

std::string futureSchemaMessage(std::optional<std::uint64_t> found) {
  std::string text = found ? "libkel-sessions.json is schema " + std::to_string(*found)
                           : std::string("libkel-sessions.json is a newer schema");
  text += "; this Kel reads schema 5 and older. Upgrade Kel, or move the file aside to start fresh.";
  // The message is held to 192 bytes. A longer one is swapped whole for a fixed text, so the
  // advice at its end is never cut off.
  if (text.size() > 192) {
    return "libkel-sessions.json is a newer schema than this Kel reads. Upgrade Kel, or move the file "
           "aside to start fresh.";
  }
  return text;
}

// Explains to a user on another machine why this binary leaves the home's schema alone, and where
// to start Kel instead. An empty machine name is replaced by a general phrase so that the
// sentences still read.
std::string foreignSchemaUpgradeMessage(std::string_view machine, std::uint32_t found,
                                        std::uint32_t written) {
  std::string m = machine.empty() ? std::string("the machine this home is on") : std::string(machine);
  std::string text = "session state at this home is schema " + std::to_string(found) +
                     " and this binary writes schema " + std::to_string(written) +
                     ". This home belongs to the Kel that runs on " + m +
                     ", and only that Kel upgrades it -- an attach or a deploy never does: start Kel on " +
                     m + ", then reconnect.";
  // The machine name appears twice, so its length counts double: a name of 200 bytes adds 400 and
  // passes the limit of 446 with the fixed words. The substitute text then leaves the name out.
  if (text.size() > 446) {
    return "this binary may not upgrade this home's session-state schema; start Kel on the machine "
           "that owns this home first";
  }
  return text;
}

}  // namespace kel::session_state
