/*
 * Turns a one-line record file and the host name into a checked machine name and carries both to a
 * peer as JSON. readRecordedAt sorts the file into absent, valid or invalid, fromOs reduces what
 * gethostname gives, and observe joins the two in an Observed. establish goes on from there: it
 * publishes the OS name only where no record exists, and reads the other writer's record when it
 * loses that race. Names from the file, the OS and a peer's reply all pass validName before they
 * are used.
 */
#include "ssh/machine_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "base/ascii.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::machine_name {

namespace {

constexpr auto kLog = log::scoped("machine_name");

bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

std::string recordPath(std::string_view home) { return std::string(home) + "/" + std::string(kFilename); }

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return false;
  // front() and back() need a non-empty name, so the size test has to come first.
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!nameChar(c)) return false;
  }
  return !ascii::equalsIgnoringCase(name, "localhost") && !ascii::equalsIgnoringCase(name, "local");
}

std::optional<std::string> parse(std::string_view text) {
  if (!validName(text)) return std::nullopt;
  return std::string(text);
}

std::string_view reasonName(InvalidReason reason) {
  switch (reason) {
    case InvalidReason::unreadable: return "unreadable";
    case InvalidReason::too_long: return "too_long";
    case InvalidReason::not_a_name: return "not_a_name";
  }
  return "unreadable";
}

std::optional<std::string_view> Observed::reported() const {
  if (recorded.state != Recorded::State::valid) return std::nullopt;
  // The view points into recorded.name, so it lasts only as long as this Observed and its record
  // stay unchanged.
  return std::string_view{recorded.name};
}

bool Observed::renamed() const {
  auto r = reported();
  // Compared byte for byte: a record "Web1" beside the OS name "web1" counts as renamed, because
  // the record keeps its letter case while reduceHostName lowers letters.
  return r && os && *r != *os;
}

Result<Recorded> readRecordedAt(std::string_view path) {
  std::array<char, kRecordMax> buf{};
  // The owned open: a pipe or a link another program put at the name is
  // refused at once, and the record then reads as unreadable.
  auto n = [&]() -> Result<std::size_t> {
    const std::string named(path);
    fs_compat::File file(KEL_TRY(private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_RDONLY)));
    return fs_compat::readAllFd(file.handle(), buf);
  }();
  Recorded out;
  if (!n) {
    // A missing file is the default Recorded, whose state is absent. OutOfMemory is the one error
    // passed up; the others become an invalid record, so a damaged file does not fail the caller.
    if (n.error() == Error::FileNotFound) return out;
    if (n.error() == Error::OutOfMemory) return fail(n.error());
    out.state = Recorded::State::invalid;
    if (n.error() == Error::StreamTooLong) {
      out.reason = InvalidReason::too_long;
    } else {
      kLog.warn("cannot read {} err={}", text_sanitize::escapeControlsForLog(path), errorName(n.error()));
      out.reason = InvalidReason::unreadable;
    }
    return out;
  }
  std::string_view text(buf.data(), *n);
  // CR LF is tested first, or "web\r\n" would keep its '\r'. One line end goes at most: "web\n\n"
  // still holds a line feed afterwards and is not_a_name.
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with('\n')) text.remove_suffix(1);
  if (!validName(text)) {
    out.state = Recorded::State::invalid;
    out.reason = InvalidReason::not_a_name;
    return out;
  }
  out.state = Recorded::State::valid;
  out.name = std::string(text);
  return out;
}

// "Build_Box.lan" is cut to "Build_Box", loses the '_' and becomes "buildbox"; a name without a
// dot is used whole. The result can still be no name, as with "-web" or "localhost.lan", so it
// goes through parse at the end.
std::optional<std::string> reduceHostName(std::string_view host_name) {
  std::string_view head = host_name.substr(0, host_name.find('.'));
  std::string name;
  for (char c : head) {
    if (nameChar(c)) name += ascii::lower(c);
  }
  if (name.size() > kNameMax) return std::nullopt;
  return parse(name);
}

Result<std::optional<std::string>> fromOs() {
  std::array<char, 256> buf{};
  // The length passed leaves out the last byte of the zeroed buffer, so the text stays terminated
  // even if the host name is cut to fit.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    kLog.warn("hostname unavailable err={}", errorName(Error::Unexpected));
    // No host name is a normal answer here and not a failure; callers get an empty optional.
    return std::optional<std::string>{};
  }
  std::string_view host(buf.data());
  auto name = reduceHostName(host);
  if (!name) kLog.warn("hostname '{}' yields no usable machine name", text_sanitize::escapeControlsForLog(host));
  return name;
}

Result<Observed> observe(std::string_view home) {
  Observed out;
  out.recorded = KEL_TRY(readRecordedAt(recordPath(home)));
  out.os = KEL_TRY(fromOs());
  return out;
}

Result<std::optional<std::string>> ofHome(std::string_view home) {
  auto recorded = KEL_TRY(readRecordedAt(recordPath(home)));
  // Absent and invalid records both fall through to the OS name, unlike Observed::reported, which
  // gives nothing for either.
  if (recorded.state == Recorded::State::valid) return std::optional<std::string>{std::move(recorded.name)};
  return fromOs();
}

std::string homeMachineName(std::string_view home) {
  auto name = ofHome(home);
  if (!name || !*name || (*name)->size() > kNameMax) return {};
  return std::move(**name);
}

Result<void> publish(std::string_view home, std::string_view path, std::string_view name) {
  // Create only: a name another kel recorded first is kept.
  private_file::Replacement file = KEL_TRY(private_file::Replacement::begin(AT_FDCWD, path, 0644));
  KEL_TRY_VOID(file.writeAll(std::string(name) + "\n"));
  KEL_TRY_VOID(file.commitNew(true));
  // The new entry lives in the directory, so the directory is synced as well; otherwise a crash
  // could lose the name although the file was written. `home` must be the directory that holds
  // `path`. An error from here on is returned with the record already in place.
  auto dir = KEL_TRY(fs_compat::openDirAbsolute(home));
  if (::fsync(dir.fd()) != 0) return fail(Error::InputOutput);
  return {};
}

Result<Observed> establish(std::string_view home) {
  const std::string path = recordPath(home);
  Observed observed = KEL_TRY(observe(home));
  using State = Recorded::State;
  switch (observed.recorded.state) {
    case State::absent: {
      // Without an OS name there is nothing to record: the state stays absent and reported() is
      // empty.
      if (!observed.os) break;
      auto published = publish(home, path, *observed.os);
      if (published) {
        observed.recorded.state = State::valid;
        observed.recorded.name = *observed.os;
      } else if (published.error() == Error::PathAlreadyExists) {
        // Another writer created the record after observe looked. Reading its file makes both
        // report the same name.
        observed.recorded = KEL_TRY(readRecordedAt(path));
      } else if (published.error() == Error::OutOfMemory) {
        return fail(published.error());
      } else {
        kLog.warn("could not record {} err={}; reporting no machine name", text_sanitize::escapeControlsForLog(path), errorName(published.error()));
      }
      break;
    }
    case State::valid:
      if (observed.renamed()) {
        kLog.info(
            "recorded machine name '{}' differs from the OS name '{}'; keeping it (remove {} while the daemon is "
            "stopped to take the OS name)",
            observed.recorded.name, *observed.os, text_sanitize::escapeControlsForLog(path));
      }
      break;
    case State::invalid:
      kLog.warn("ignoring {} reason={}; reporting no machine name", text_sanitize::escapeControlsForLog(path), reasonName(observed.recorded.reason));
      break;
  }
  return observed;
}

std::string encode(const Observed& o) {
  using State = Recorded::State;
  auto put = [](std::string& out, std::string_view s) { strict_json::writeString(out, s, strict_json::string_policy::kBytes); };
  // A valid record "web1" on a host now called "web2" gives
  // {"state":"valid","name":"web1","os":"web2"}.
  std::string out = "{\"state\":";
  switch (o.recorded.state) {
    case State::absent: out += "\"absent\""; break;
    case State::valid:
      out += "\"valid\",\"name\":";
      put(out, o.recorded.name);
      break;
    case State::invalid:
      out += "\"invalid\",\"invalid\":";
      put(out, reasonName(o.recorded.reason));
      break;
  }
  if (o.os) {
    out += ",\"os\":";
    put(out, *o.os);
  }
  out += "}";
  return out;
}

Result<Observed> decode(std::string_view reply) {
  using Kind = strict_json::Value::Kind;
  auto bad = [] { return Result<Observed>(std::unexpected(Error::InvalidMachineNameReply)); };
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return bad();
  const auto& root = tree->root();
  const auto* state = root.find("state");
  const auto* name = root.find("name");
  const auto* invalid = root.find("invalid");
  const auto* os = root.find("os");
  // The 1 stands for "state", whose presence is tested next. An extra member makes root.count
  // larger than this sum: {"state":"absent","x":1} has a count of 2 against 1 known, and is
  // refused.
  std::size_t known = 1 + (name != nullptr) + (invalid != nullptr) + (os != nullptr);
  if (!state || state->kind != Kind::String || known != root.count) return bad();
  Observed o;
  if (state->text == "absent") {
    if (name || invalid) return bad();
  } else if (state->text == "valid") {
    if (!name || invalid || name->kind != Kind::String) return bad();
    auto n = parse(name->text);
    if (!n || *n != name->text) return bad();
    o.recorded.state = Recorded::State::valid;
    o.recorded.name = *n;
  } else if (state->text == "invalid") {
    if (name || !invalid || invalid->kind != Kind::String) return bad();
    bool found = false;
    for (auto r : {InvalidReason::unreadable, InvalidReason::too_long, InvalidReason::not_a_name}) {
      // Matching through reasonName keeps one spelling for encode and decode; a new reason must
      // also be added to this loop's list, or replies that carry it are refused.
      if (reasonName(r) == invalid->text) {
        o.recorded.reason = r;
        found = true;
      }
    }
    if (!found) return bad();
    o.recorded.state = Recorded::State::invalid;
  } else {
    return bad();
  }
  if (os) {
    if (os->kind != Kind::String) return bad();
    auto n = parse(os->text);
    if (!n || *n != os->text) return bad();
    o.os = *n;
  }
  return o;
}

}  // namespace kel::machine_name
