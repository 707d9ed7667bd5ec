/*
 * Turns text from terminals and callers into checked values, refusing malformed input with an
 * empty optional or an error instead of repairing it. A directory report is split as a URL, its
 * path is percent-decoded, and its host is passed to the local-host test. The key parser walks one
 * index through the bytes and reports how many it used. The start-directory functions share one
 * rule for trimming the home; one probes the file system, the other just builds a path.
 */
#include "session_host/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "base/ascii.h"
#include "base/percent_decode.h"

namespace kel::util {
namespace {

constexpr std::size_t kPathMax = 4096;

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::string hostName() {
  char buf[64] = {};
  // The last byte is held back from the call, so the zeroed buffer stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool isLocalHost(std::optional<std::string_view> host, std::string_view host_name) {
  if (!host) return true;
  auto decoded = percent_decode::decode(*host, 64);
  if (!decoded) return false;
  if (decoded->empty()) return true;
  if (ascii::equalsIgnoringCase(*decoded, "localhost")) return true;
  if (ascii::equalsIgnoringCase(*decoded, host_name)) return true;
  // Just the first labels are compared, so "box.lan" matches a machine named "box.home".
  std::string_view mine = host_name.substr(0, host_name.find('.'));
  // Without this, an unreadable machine name would match a host such as ".lan", whose first label
  // is empty too.
  if (mine.empty()) return false;
  std::string_view theirs = std::string_view(*decoded).substr(0, decoded->find('.'));
  return ascii::equalsIgnoringCase(theirs, mine);
}

std::optional<Osc7Cwd> parseOsc7Cwd(std::string_view report, std::string_view host_name) {
  if (report.empty()) return std::nullopt;
  if (report[0] == '/') {
    if (report.size() > kPathMax) return std::nullopt;
    // A bare path is taken literally: "/a%20b" keeps its percent sign, unlike a URL's path.
    return Osc7Cwd{std::string(report), true};
  }
  // scheme ":"
  if (!std::isalpha(static_cast<unsigned char>(report[0]))) return std::nullopt;
  std::size_t colon = 0;
  while (colon < report.size() && isSchemeChar(report[colon])) ++colon;
  if (colon >= report.size() || report[colon] != ':') return std::nullopt;
  std::string_view scheme = report.substr(0, colon);
  std::string_view rest = report.substr(colon + 1);
  std::optional<std::string_view> host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view h = authority;
    std::string_view port;
    // A bracketed IPv6 address has colons of its own, so the port is sought after the bracket:
    // "[::1]:22" gives host "[::1]" and port "22".
    if (h.starts_with("[")) {
      auto close = h.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = h.substr(close + 1);
      h = h.substr(0, close + 1);
      if (!port.empty()) {
        if (port[0] != ':') return std::nullopt;
        port.remove_prefix(1);
      }
    } else if (auto c = h.find(':'); c != std::string_view::npos) {
      port = h.substr(c + 1);
      h = h.substr(0, c);
    }
    // The port is checked for form and then dropped; an empty one passes.
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (h.size() >= 255) return std::nullopt;
    host = h;
  }
  if (scheme != "file" && scheme != "kitty-shell-cwd") return std::nullopt;
  // The query is cut off before decoding, so an encoded question mark stays in the name:
  // "/a%3Fb?x" becomes "/a?b".
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = percent_decode::decode(path, kPathMax);
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return std::nullopt;
  return Osc7Cwd{*decoded, isLocalHost(host, host_name)};
}

std::string loginArgv0(std::string_view shell) {
  auto slash = shell.rfind('/');
  return "-" + std::string(slash == std::string_view::npos ? shell : shell.substr(slash + 1));
}

Result<std::string> getTaskExitMarker(std::string_view task_id) {
  std::string m = "DOD_TASK_COMPLETED:" + std::string(task_id) + ":";
  // The fixed text takes 20 bytes, which leaves 1,004 for the task id.
  if (m.size() > 1024) return fail(Error::NoSpaceLeft);
  return m;
}

// For "97;5u" the result is key 97, modifiers 4 and 5 bytes consumed; "97:65;2:3u" gives key 97,
// modifiers 1, event 3 and 10 bytes. Input that stops early returns none just as malformed input
// does, so a caller cannot tell the two apart.
std::optional<KittyCsiU> parseKittyCsiU(std::string_view b) {
  std::size_t i = 0;
  // A number past 32 bits is refused rather than wrapped: a wrapped key code
  // could read as another key.
  bool overflow = false;
  auto digits = [&](std::uint32_t& v) {
    std::size_t start = i;
    std::uint64_t wide = 0;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') {
      wide = wide * 10 + static_cast<std::uint64_t>(b[i++] - '0');
      if (wide > 0xFFFFFFFFu) {
        overflow = true;
        // Clamping keeps the 64-bit accumulator from wrapping on a long run of digits while the
        // index still moves past them.
        wide = 0xFFFFFFFFu;
      }
    }
    v = static_cast<std::uint32_t>(wide);
    return i > start;
  };
  KittyCsiU r;
  if (!digits(r.key_code) || i >= b.size()) return std::nullopt;
  while (i < b.size() && b[i] == ':') {
    ++i;
    std::uint32_t alt;
    // Alternate key codes are skipped and may be empty, as in "97::99;5u", but one past 32 bits
    // still refuses the report.
    digits(alt);
    if (i >= b.size()) return std::nullopt;
  }
  if (b[i] != ';' || i + 1 >= b.size()) return std::nullopt;
  ++i;
  std::uint32_t mods;
  // The wire value is the modifier bits plus one, so zero is invalid and would wrap in the
  // subtraction below.
  if (!digits(mods) || mods == 0 || i >= b.size()) return std::nullopt;
  r.modifiers = mods - 1;
  if (b[i] == ':') {
    ++i;
    std::uint32_t ev;
    if (!digits(ev) || i >= b.size()) return std::nullopt;
    r.event_type = ev;
  }
  if (b[i] == ';') {
    // The text field is passed over without being read as numbers, so its size cannot set the
    // overflow flag.
    ++i;
    while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == ':')) ++i;
    if (i >= b.size()) return std::nullopt;
  }
  if (b[i] != 'u' || overflow) return std::nullopt;
  r.consumed = i + 1;
  return r;
}

}  // namespace kel::util

namespace kel::spawn_cwd {
namespace {
// Stops at one character, so the root "/" survives.
std::string_view trimHome(std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  return home;
}
}  // namespace

// A lone "~" is not expanded here and gives false, as does a relative path.
bool available(std::string_view requested, std::string_view home) {
  std::string path;
  if (requested.starts_with("~/")) {
    if (home.empty()) return false;
    std::string_view rest = requested.substr(2);
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    path = std::string(trimHome(home)) + "/" + std::string(rest);
    if (path.size() > 4096) return false;
  } else {
    path = std::string(requested);
  }
  if (path.empty() || path[0] != '/') return false;
  // Opening tests existence, type and read permission in one step; the answer holds for that
  // moment.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Builds the path without checking that it exists. "~name" is refused, since no other user's home
// is looked up.
Result<std::string> expandFallback(std::string_view fallback, std::string_view home) {
  if (fallback.empty()) return fail(Error::InvalidFallbackCwd);
  if (fallback[0] == '/') return std::string(fallback);
  if (fallback[0] != '~') return fail(Error::InvalidFallbackCwd);
  std::string_view rest;
  if (fallback.size() == 1) {
    rest = {};
  } else if (fallback[1] == '/') {
    rest = fallback.substr(2);
  } else {
    return fail(Error::InvalidFallbackCwd);
  }
  if (home.empty() || home[0] != '/') return fail(Error::InvalidFallbackCwd);
  std::string h(trimHome(home));
  // For home "/" no second slash is added, so "~/tmp" becomes "/tmp".
  std::string out = rest.empty() ? h : h + (h == "/" ? "" : "/") + std::string(rest);
  if (out.size() > 4096) return fail(Error::InvalidFallbackCwd);
  return out;
}

}  // namespace kel::spawn_cwd
