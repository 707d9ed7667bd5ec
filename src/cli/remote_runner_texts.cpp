// What a remote verb reads from another host, apart from the verb's roads:
// the launcher's refusals and the history escaping. It comes from another
// build and may be damaged, cut short or in an older form, and reading it
// needs nothing of the connection that brought it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"
#include "cli/remote_runner.h"
#include "session_host/history_tail.h"

namespace kel::remote_runner {
namespace {

using std::string;
using std::string_view;

}  // namespace

// ---- launcher refusals ------------------------------------------------------------

std::optional<RemoteLauncherRefusal> parseLauncherRefusal(std::uint8_t code, string_view verb, string_view tail) {
  if (code != 1) return std::nullopt;
  using R = RemoteLauncherRefusal;
  struct Option {
    string_view option;
    bool send_only;
    R refusal;
  };
  constexpr Option kOptions[] = {
      {"--local-only", false, R::local_only},
      {"--attention-guard", true, R::send_guard},
      {"--answer-from-human", true, R::human_answer},
      {"--expect-screen", true, R::human_answer},
      {"--relay-provenance-v1", true, R::relay_provenance},
      {"--send-refusal-host", true, R::send_refusal_host},
  };
  std::vector<string> messages;
  for (const auto& o : kOptions) {
    if (o.send_only && verb != "send") {
      messages.emplace_back();
      continue;
    }
    command::ParseDiagnostics diag;
    diag.verb = verb;
    diag.token = o.option;
    string m = command::parseErrorMessage(Error::UnknownFlag, diag);
    if (m.size() > 1024) m.clear();
    messages.push_back(std::move(m));
  }
  while (!tail.empty()) {
    const std::size_t end = tail.find_first_of("\r\n");
    string_view line = tail.substr(0, end);
    tail.remove_prefix(end == string_view::npos ? tail.size() : end + 1);
    if (line.size() < 5 || !line.starts_with("kel: ")) continue;
    line.remove_prefix(5);
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
      if (!messages[i].empty() && line == messages[i]) return kOptions[i].refusal;
    }
  }
  return std::nullopt;
}

// ---- history staging --------------------------------------------------------------

bool historyEscapingValid(string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 4 > text.size()) return false;
      if (text[i + 1] != 'x' || !hex::isLowerDigit(text[i + 2]) || !hex::isLowerDigit(text[i + 3])) return false;
      i += 4;
      continue;
    }
    const auto d = utf8::decodeAt(text, i);
    if (!d) return false;
    if ((d->cp < 0x20 && d->cp != '\n') || (d->cp >= 0x7F && d->cp <= 0x9F)) return false;
    i += d->len;
  }
  return true;
}

std::size_t historyCompletePrefix(string_view text) {
  // A backslash escape needs its three following characters.
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    if (text[n - back] == '\\') {
      // A backslash itself inside an escape ("\x5c" is written with digits,
      // never a raw backslash), so the last backslash starts an escape.
      return n - back;
    }
  }
  // A UTF-8 sequence missing continuation bytes.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (utf8::leadLength(c) > back) return n - back;
    break;
  }
  return n;
}

bool plainScreenValid(string_view text) {
  if (text.empty() || text.back() != '\n') return false;
  std::size_t lines = 0;
  string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (++lines > 200) return false;
    if (!line.empty() && line.back() == ' ') return false;
    // Decoded and escaped again, the line must come out as it is.
    string decoded;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\\') {
        if (i + 4 > line.size() || line[i + 1] != 'x') return false;
        const int hi = hex::lowerDigitValue(line[i + 2]), lo = hex::lowerDigitValue(line[i + 3]);
        if (hi < 0 || lo < 0) return false;
        decoded += static_cast<char>(hi << 4 | lo);
        i += 4;
      } else {
        decoded += line[i++];
      }
    }
    string again;
    history_tail::writeEscaped(again, decoded);
    if (again != line) return false;
  }
  return true;
}

string escapedLines(string_view text) {
  string out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    string_view line = text.substr(0, nl);
    // ssh ends its lines with CR LF while the terminal is raw (and a chunk
    // may end between the two): that CR ends the line, it is no byte of it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    history_tail::writeEscaped(out, line);
    if (nl == string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool tailOutputValid(string_view out, const history_tail::Request& request) {
  if (out.size() > request.max_bytes) return false;
  if (out.empty()) return true;
  if (out.back() != '\n') return false;
  std::size_t feeds = 0;
  for (char c : out) feeds += c == '\n';
  if (feeds > request.rows) return false;
  return historyEscapingValid(out);
}

Result<void> appendScreenChunk(string& stage, std::uint32_t max_bytes, string_view chunk) {
  if (chunk.size() > max_bytes - std::min<std::size_t>(max_bytes, stage.size())) return fail(Error::ScreenLimit);
  stage.append(chunk);
  return {};
}

}  // namespace kel::remote_runner
