/*
 * Builds the text shown at a shell restart from a cause, a time and either a caller's clause or
 * the recorded command. composeResurrectDividerWithResume drives the rest: it formats the time,
 * returns early when a clause is given, and otherwise reads the sidecar, undoes its quoting and
 * unwraps it. A plain login shell blanks the command before the pieces are joined. The functions
 * keep no state between calls.
 */
#include "session_host/restart_divider.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "session_host/resurrect_seed.h"

#include "base/utf8.h"

namespace kel::restart_divider {

std::string_view label(RestartCause c) {
  switch (c) {
    case RestartCause::host_restart: return "host restarted";
    case RestartCause::session_daemon_ended: return "session daemon ended";
    case RestartCause::unknown: return "cause unknown";
  }
  // Reached only by a value outside the enumerators, which the cast of a raw byte can produce.
  return "cause unknown";
}

namespace {

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// The returned view points into `buf` or at a literal, so `buf` must outlive it.
std::string_view formatUtcTimestampForDivider(std::span<char, 64> buf, std::int64_t epoch_s) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (epoch_s < 0) return "unknown";
  std::int64_t days = epoch_s / 86400;
  const std::int64_t secs = epoch_s % 86400;
  std::int64_t year = 1970;
  // Whole years are taken off until the rest fits in one. Day 59 stays in 1970, then loses 31 and
  // 28 in the month loop below, which leaves day 0 of month 2: "Mar 1, 1970".
  for (;;) {
    const std::int64_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  const int month_days[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (days >= month_days[month]) {
    days -= month_days[month];
    ++month;
  }
  int n = std::snprintf(buf.data(), buf.size(), "%s %lld, %lld %02lld:%02lld:%02lld UTC", kMonths[month],
                        static_cast<long long>(days + 1), static_cast<long long>(year),
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  // snprintf reports the length it wanted, so a value at or above the buffer size means the text
  // was cut.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return "unknown";
  return std::string_view(buf.data(), static_cast<std::size_t>(n));
}

std::string sanitizeCommand(std::string_view command) {
  std::string out;
  out.reserve(std::min(command.size(), kMaxShownCommand));
  for (std::size_t i = 0; i < command.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(command[i]);
    if (b < 0x20 || b == 0x7F) continue;
    // U+0080..U+009F in UTF-8, and a lone C1 byte.
    if (b == 0xC2 && i + 1 < command.size()) {
      const unsigned char nb = static_cast<unsigned char>(command[i + 1]);
      if (nb >= 0x80 && nb <= 0x9F) {
        ++i;
        continue;
      }
    }
    // After a kept byte of 0x80 or more this one counts as a continuation byte, so E2 80 94
    // survives whole. At the start or after ASCII it stands alone and is dropped.
    if (b >= 0x80 && b <= 0x9F && (out.empty() || static_cast<unsigned char>(out.back()) < 0x80)) continue;
    out.push_back(static_cast<char>(b));
  }
  // The limit applies to what is left, so dropped controls do not use it up.
  if (out.size() > kMaxShownCommand) {
    out.resize(utf8::cutAtOrBefore(out, kMaxShownCommand));
  }
  return out;
}

std::string formatEpochDividerWithClause(std::string_view timestamp, std::string_view command, RestartCause cause,
                                         std::optional<std::string_view> clause) {
  std::string out;
  out += kOpening;
  out += timestamp;
  out += kSeparator;
  out += label(cause);
  // A clause that is present but empty still suppresses the command.
  if (clause) {
    out += kSeparator;
    out += *clause;
  } else {
    std::string shown = sanitizeCommand(command);
    if (!shown.empty()) {
      out += kCommandLeadIn;
      out += shown;
    }
  }
  out += kClosing;
  return out;
}

std::optional<std::string> decodeQuotedDividerCommand(std::string_view command, const WrappedUserCommand& wrapped) {
  const std::string_view prefix =
      command.size() >= 11 && command.starts_with("/bin/sh -c ") ? std::string_view("/bin/sh -c '")
                                                                 : std::string_view("bash -c '");
  // The size test rejects a command that is just the prefix, whose opening quote would otherwise
  // pass as the closing one and make the length below wrap around.
  if (!command.starts_with(prefix) || command.size() <= prefix.size() || command.back() != '\'') return std::nullopt;
  std::string_view body = command.substr(prefix.size(), command.size() - prefix.size() - 1);
  std::string decoded = "bash -c ";
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\'') {
      decoded.push_back(body[i++]);
      continue;
    }
    // A quote inside the body must be one of the two shell idioms for a literal quote. The body
    // echo '\''hi'\'' becomes echo 'hi'; any other quote ends the string early, so the command is
    // refused.
    if (body.substr(i).starts_with("'\\''")) {
      decoded.push_back('\'');
      i += 4;
    } else if (body.substr(i).starts_with("'\"'\"'")) {
      decoded.push_back('\'');
      i += 5;
    } else {
      return std::nullopt;
    }
  }
  if (!wrapped || !wrapped(decoded)) return std::nullopt;
  return decoded;
}

namespace {

constexpr std::string_view kLoginTail = "exec ${SHELL:-/bin/bash} -l";

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

bool isPlainLoginShell(std::string_view cmd) {
  if (cmd.ends_with(kLoginTail) || cmd == "${SHELL:-/bin/bash} -l") return true;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && cmd[i] == ' ') ++i;
    std::size_t start = i;
    while (i < cmd.size() && cmd[i] != ' ') ++i;
    if (i > start) words.push_back(cmd.substr(start, i - start));
  }
  // Exactly two words count: '/usr/bin/zsh' '-l' matches after trimming and taking the base name,
  // while bash -l -i does not.
  if (words.size() != 2 || trimQuotes(words[1]) != "-l") return false;
  std::string_view first = trimQuotes(words[0]);
  auto slash = first.rfind('/');
  std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
  for (std::string_view sh : {"sh", "bash", "zsh", "fish", "dash", "ksh"}) {
    if (base == sh) return true;
  }
  return false;
}

}  // namespace

bool isCanonicalLoginShellWrapper(std::string_view command, const WrappedUserCommand& wrapped) {
  if (command.starts_with("bash -c ")) {
    if (command.ends_with(kLoginTail)) return true;
    // A closing quote after the tail would defeat ends_with, so the quotes are trimmed from what
    // follows the 8 bytes of "bash -c ".
    if (trimQuotes(command.substr(8)).ends_with(kLoginTail)) return true;
  }
  if (wrapped) {
    if (auto user = wrapped(command)) return isPlainLoginShell(*user);
  }
  return false;
}

std::string composeResurrectDividerWithResume(std::string_view state_dir, RestartCause cause,
                                              std::optional<std::string_view> clause, std::int64_t now_s,
                                              const WrappedUserCommand& wrapped) {
  char buf[64];
  std::string_view when = formatUtcTimestampForDivider(std::span<char, 64>(buf), now_s);
  // With a clause the sidecar is not read at all.
  if (clause) return formatEpochDividerWithClause(when, {}, cause, clause);
  std::string sidecar = resurrect_seed::readCommandSidecar(state_dir).value_or("");
  std::optional<std::string> decoded = decodeQuotedDividerCommand(sidecar, wrapped);
  const std::string& judged = decoded ? *decoded : sidecar;
  std::string shown = judged;
  if (wrapped) {
    if (auto user = wrapped(judged)) shown = *user;
  }
  // The test needs the wrapped form, so it gets `judged` and not the unwrapped `shown`. Clearing
  // `shown` makes the formatter leave out the command part.
  if (isCanonicalLoginShellWrapper(judged, wrapped)) shown.clear();
  return formatEpochDividerWithClause(when, shown, cause, std::nullopt);
}

}  // namespace kel::restart_divider
