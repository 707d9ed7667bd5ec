// Bundle redaction.
#include "doctor/doctor_redact.h"

#include "base/ascii.h"

namespace kel::doctor_redact {

namespace {

using std::string;
using std::string_view;

// Each entry also matches as a suffix after "_", "-" or ".", so adding one widens both tests in
// isSensitiveKey.
constexpr string_view kSensitive[] = {"token",    "secret", "apikey",      "api_key",       "api-key",
                                      "password", "passwd", "private_key", "authorization", "OSC7577_TOKEN"};

bool isDelimiter(char c) {
  return c == '\t' || c == ' ' || c == '(' || c == ',' || c == ':' || c == ';' || c == '=' || c == '[' || c == '{' ||
         c == '?' || c == '&';
}

bool isQuote(char c) { return c == '"' || c == '\'' || c == '{' || c == '[' || c == ','; }

string_view trimBlanks(string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Trimming lets indented markers and CRLF endings match. Both parts are required, so a
// certificate's BEGIN line does not open a block.
bool isKeyLine(string_view line, string_view marker) {
  const string_view t = trimBlanks(line);
  return t.starts_with(marker) && t.find("PRIVATE KEY-----") != string_view::npos;
}
bool isPemBegin(string_view line) { return isKeyLine(line, "-----BEGIN "); }
bool isPemEnd(string_view line) { return isKeyLine(line, "-----END "); }

// The key before the separator at `p`, quote characters trimmed.
string_view lastToken(string_view content, std::size_t p) {
  // For `"DB_PASSWORD" : x` with p at the colon, e steps back over the blank, s walks to the start
  // of the word, and trimming the quotes leaves DB_PASSWORD.
  std::size_t e = p;
  while (e > 0 && (content[e - 1] == ' ' || content[e - 1] == '\t')) --e;
  std::size_t s = e;
  while (s > 0 && !isDelimiter(content[s - 1])) --s;
  string_view key = content.substr(s, e - s);
  while (!key.empty() && isQuote(key.front())) key.remove_prefix(1);
  while (!key.empty() && isQuote(key.back())) key.remove_suffix(1);
  return key;
}

// Tries each separator from the left and cuts at the first sensitive key: "level=info token=abc"
// passes "level" and becomes "level=info token=<redacted>". The rest of the line is dropped with
// the value.
void appendRedactedLine(string& out, string_view line) {
  const bool newline = !line.empty() && line.back() == '\n';
  string_view content = newline ? line.substr(0, line.size() - 1) : line;
  // Removed from the scanned view only: an uncut line is appended whole with its CR, while a cut
  // one ends in a bare line feed.
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  if (content.empty()) {
    out.append(line);
    return;
  }
  for (std::size_t p = 0; p < content.size(); ++p) {
    const char c = content[p];
    if (c != ':' && c != '=') continue;
    if (!isSensitiveKey(lastToken(content, p))) continue;
    out.append(content.substr(0, p + 1));
    if (c == ':') out += ' ';
    out += kRedacted;
    if (newline) out += '\n';
    return;
  }
  out.append(line);
}

}  // namespace

bool isSensitiveKey(string_view key) {
  for (string_view k : kSensitive) {
    if (ascii::equalsIgnoringCase(key, k)) return true;
    // Strictly longer, so the index of the character before the suffix cannot wrap below zero. For
    // access_token it is 12 - 5 - 1 = 6, the underscore.
    if (key.size() > k.size()) {
      const char sep = key[key.size() - k.size() - 1];
      if ((sep == '_' || sep == '-' || sep == '.') && ascii::equalsIgnoringCase(key.substr(key.size() - k.size()), k)) {
        return true;
      }
    }
  }
  return false;
}

// Walks the input line by line with two flags that carry the key-block state across lines.
string redact(string_view input) {
  string out;
  out.reserve(input.size());
  bool in_pem = false;
  bool marker_written = false;
  std::size_t i = 0;
  while (i < input.size()) {
    const std::size_t nl = input.find('\n', i);
    const std::size_t end = nl == string_view::npos ? input.size() : nl + 1;
    const string_view line = input.substr(i, end - i);
    i = end;
    if (isPemBegin(line)) {
      out.append(line);
      in_pem = true;
      marker_written = false;
    } else if (isPemEnd(line)) {
      // A block with no body still gets its one marker. An END line outside a block is copied
      // unchanged.
      if (in_pem && !marker_written) {
        out += kRedacted;
        out += '\n';
      }
      out.append(line);
      in_pem = false;
      marker_written = false;
    } else if (in_pem) {
      // Only the first body line writes the marker. If the block never ends, everything up to the
      // end of the input is dropped.
      if (!marker_written) {
        out += kRedacted;
        out += '\n';
        marker_written = true;
      }
    } else {
      appendRedactedLine(out, line);
    }
  }
  return out;
}

}  // namespace kel::doctor_redact
