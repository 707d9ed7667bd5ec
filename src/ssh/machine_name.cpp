#include "ssh/machine_name.h"

#include <unistd.h>

#include <array>

#include "base/fs_compat.h"

namespace kel::machine_name {

namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    if (!nameChar(c)) return false;
  }
  return true;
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
  return std::string_view{recorded.name};
}

bool Observed::renamed() const {
  auto r = reported();
  return r && os && *r != *os;
}

Result<Recorded> readRecordedAt(std::string_view path) {
  std::array<char, kNameMax + 3> buf{};
  auto n = fs_compat::readFileUnsizedAbsolute(path, buf);
  Recorded out;
  if (!n) {
    if (n.error() == Error::FileNotFound) return out;
    if (n.error() == Error::OutOfMemory) return fail(n.error());
    out.state = Recorded::State::invalid;
    out.reason = n.error() == Error::StreamTooLong ? InvalidReason::too_long : InvalidReason::unreadable;
    return out;
  }
  std::string_view text(buf.data(), *n);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.size() > kNameMax) {
    out.state = Recorded::State::invalid;
    out.reason = InvalidReason::too_long;
    return out;
  }
  if (!validName(text)) {
    out.state = Recorded::State::invalid;
    out.reason = InvalidReason::not_a_name;
    return out;
  }
  out.state = Recorded::State::valid;
  out.name = std::string(text);
  return out;
}

Result<std::optional<std::string>> fromOs() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::optional<std::string>{};
  std::string_view name(buf.data());
  if (!validName(name)) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(name)};
}

Result<Observed> observe(std::string_view home) {
  Observed out;
  out.recorded = KEL_TRY(readRecordedAt(std::string(home) + "/host-name"));
  out.os = KEL_TRY(fromOs());
  return out;
}

Result<std::optional<std::string>> ofHome(std::string_view home) {
  auto recorded = KEL_TRY(readRecordedAt(std::string(home) + "/host-name"));
  if (recorded.state == Recorded::State::valid) return std::optional<std::string>{std::move(recorded.name)};
  return fromOs();
}

std::string homeMachineName(std::string_view home) {
  auto name = ofHome(home);
  if (!name || !*name || (*name)->size() > kNameMax) return {};
  return std::move(**name);
}

}  // namespace kel::machine_name
