#include "daemon/shell_labels.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "state/owned_files.h"

namespace kel::shell_labels {

namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool pairLessThan(const Pair& a, const Pair& b) { return a.key < b.key; }

std::string_view trimLineEnds(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Through a fresh temporary renamed over the name, so a failed write never
// clobbers another's.
Result<void> writeAtomically(const fs_compat::Dir& dir, std::string_view text) {
  KEL_TRY_VOID(private_file::writeOwnedAt(dir.fd(), std::string(kFileName).c_str(), text, 0600, true));
  return posix_compat::fsync(dir.fd());
}

}  // namespace

bool isKeyByte(char c) { return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; }

Result<void> validateKey(std::string_view key) {
  if (key.empty()) return fail(Error::EmptyKey);
  if (key.size() > kKeyMax) return fail(Error::KeyTooLong);
  for (char c : key) {
    if (!isKeyByte(c)) return fail(Error::InvalidKey);
  }
  return {};
}

Result<void> validateValue(std::string_view value) {
  if (value.size() > kValueMax) return fail(Error::ValueTooLong);
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e || c == ',') return fail(Error::InvalidValue);
  }
  return {};
}

Result<void> validatePair(const Pair& pair) {
  KEL_TRY_VOID(validateKey(pair.key));
  return validateValue(pair.value);
}

Result<Pair> parseAssignment(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return fail(Error::MalformedAssignment);
  Pair pair{text.substr(0, eq), text.substr(eq + 1)};
  KEL_TRY_VOID(validatePair(pair));
  return pair;
}

Result<std::vector<Pair>> decodeWire(std::string_view wire) {
  std::vector<Pair> pairs;
  if (wire.empty()) return pairs;
  std::size_t start = 0;
  for (;;) {
    auto comma = wire.find(',', start);
    std::string_view segment =
        wire.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (segment.empty()) return fail(Error::MalformedWire);
    auto pair = KEL_TRY(parseAssignment(segment));
    for (const auto& seen : pairs) {
      if (seen.key == pair.key) return fail(Error::MalformedWire);
    }
    if (pairs.size() == kMaxLabels) return fail(Error::TooManyLabels);
    pairs.push_back(pair);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pairs;
}

Result<std::string> encodeWire(std::span<const Pair> pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    KEL_TRY_VOID(validatePair(pairs[i]));
    if (i > 0 && pairs[i].key == pairs[i - 1].key) return fail(Error::MalformedWire);
    if (i > 0) out += ',';
    out += pairs[i].key;
    out += '=';
    out += pairs[i].value;
  }
  return out;
}

bool matches(std::string_view filter, std::optional<std::string_view> labels) {
  auto want = parseAssignment(filter);
  if (!want || !labels) return false;
  std::string_view rest = *labels;
  while (true) {
    auto comma = rest.find(',');
    std::string_view segment = rest.substr(0, comma);
    auto eq = segment.find('=');
    if (eq != std::string_view::npos && segment.substr(0, eq) == want->key)
      return segment.substr(eq + 1) == want->value;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

name_refusal::Refused<std::optional<std::string>> read(std::string_view state_dir) {
  // Never read through a link at the directory's name: what it points at
  // is no shell's labels.
  auto dir = fs_compat::openDirAbsolute(state_dir, {.follow_symlinks = false});
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return std::optional<std::string>{};
    if (dir.error() == Error::SymLinkLoop || dir.error() == Error::NotDir)
      return fail(name_refusal::atDirectory(state_dir, Error::NotDir));
    return fail(dir.error());
  }
  auto opened = private_file::openOwnedAt(dir->fd(), std::string(kFileName).c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return std::optional<std::string>{};
    return fail(name_refusal::at(std::string(state_dir) + "/" + std::string(kFileName), opened.error()));
  }
  fs_compat::File file(*opened);
  auto text = KEL_TRY(file.readToEndAlloc(kReadMax));
  std::string_view trimmed = trimLineEnds(text);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

name_refusal::Refused<void> set(std::string_view state_dir, std::span<const Pair> assignments) {
  for (const auto& a : assignments) KEL_TRY_VOID(validatePair(a));
  auto current = KEL_TRY(read(state_dir));
  std::vector<Pair> merged;
  if (current) merged = KEL_TRY(decodeWire(*current));
  for (const auto& a : assignments) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Pair& p) { return p.key == a.key; });
    if (same != merged.end()) {
      same->value = a.value;
    } else {
      merged.push_back(a);
    }
  }
  if (merged.size() > kMaxLabels) return fail(Error::TooManyLabels);
  std::stable_sort(merged.begin(), merged.end(), pairLessThan);
  const std::string text = KEL_TRY(encodeWire(merged));
  // The state directory also holds persisted scrollback: private, and the
  // labels written through its handle, never through a link at its name.
  const fs_compat::Dir dir = KEL_TRY(owned_files::openPrivateDir(state_dir));
  if (auto wrote = writeAtomically(dir, text); !wrote)
    return fail(name_refusal::at(std::string(state_dir) + "/" + std::string(kFileName), wrote.error()));
  return {};
}

Result<std::string> parkedName(std::string_view backing_id) {
  if (kParkedPrefix.size() + backing_id.size() > kParkedNameMax) return fail(Error::NoSpaceLeft);
  return std::string(kParkedPrefix) + std::string(backing_id);
}

Result<void> renameWithin(std::string_view dir_path, std::string_view from, std::string_view to) {
  auto dir = fs_compat::openDirAbsolute(dir_path);
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return {};
    return fail(dir.error());
  }
  if (auto r = dir->rename(from, to); !r) {
    if (r.error() == Error::FileNotFound) return {};
    return r;
  }
  return {};
}

Result<void> park(std::string_view state_dir, std::string_view backing_id) {
  auto name = KEL_TRY(parkedName(backing_id));
  return renameWithin(state_dir, kFileName, name);
}

void discardParkedExcept(std::string_view dir_path, std::string_view kept) {
  auto dir = fs_compat::openDirAbsolute(dir_path, fs_compat::OpenDirOptions{.iterate = true});
  if (!dir) return;
  std::vector<std::string> doomed;
  auto it = dir->iterate();
  while (true) {
    auto entry = it.next();
    if (!entry || !*entry) break;
    const auto& e = **entry;
    if (e.kind != fs_compat::Kind::file) continue;
    if (!e.name.starts_with(kParkedPrefix)) continue;
    if (!kept.empty() && e.name == kept) continue;
    doomed.push_back(e.name);
  }
  for (const auto& name : doomed) {
    if (auto r = dir->deleteFile(name); !r && r.error() != Error::FileNotFound) return;
  }
}

std::optional<std::string> labelsJsonAlloc(std::optional<std::string_view> wire) {
  if (!wire || wire->empty()) return std::nullopt;
  std::string out = "{";
  // Every key is remembered, not only the first 32: a text with more keys
  // than a label set holds must still render each name once.
  std::set<std::string_view> seen;
  bool first = true;
  std::string_view rest = *wire;
  while (true) {
    auto comma = rest.find(',');
    std::string_view segment = rest.substr(0, comma);
    auto eq = segment.find('=');
    if (!segment.empty() && eq != std::string_view::npos) {
      std::string_view key = segment.substr(0, eq);
      if (seen.insert(key).second) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJsonString(out, segment.substr(eq + 1));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  out += '}';
  return out;
}

void appendJsonString(std::string& out, std::string_view bytes) {
  strict_json::writeString(out, bytes, strict_json::string_policy::kNoDel);
}

}  // namespace kel::shell_labels
