#include "push/push_transport.h"
#include "base/hex.h"
#include "push/push_server.h"

#include <cstring>

namespace kel::push_transport {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


bool containsNoCase(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (push_server::asciiEqualNoCase(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool tchar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool fieldChar(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7F); }

// One read; end of stream is reported as 0.
Result<std::size_t> readSome(const push_h2::Io& io, std::span<char> into) {
  auto r = io.read(into);
  if (!r) {
    if (r.error() == Error::ConnectionClosed) return std::size_t{0};
    return fail(Error::ProviderUnreachable);
  }
  return *r;
}

// A chunk-size line without its CR LF: hex digits, then extensions.
Result<std::uint64_t> chunkSize(std::string_view line) {
  std::size_t i = 0;
  std::uint64_t size = 0;
  while (i < line.size()) {
    char c = line[i];
    int v = hex::digitValue(c);
    if (v < 0) break;
    if (size >> 60) return fail(Error::ResponseTooLarge);
    size = size * 16 + static_cast<unsigned>(v);
    ++i;
  }
  if (i == 0) return fail(Error::ProviderProtocol);
  auto ws = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  while (i < line.size()) {
    ws();
    if (i >= line.size() || line[i] != ';') return fail(Error::ProviderProtocol);
    ++i;
    ws();
    std::size_t start = i;
    while (i < line.size() && tchar(static_cast<unsigned char>(line[i]))) ++i;
    if (i == start) return fail(Error::ProviderProtocol);
    std::size_t before_eq = i;
    ws();
    if (i < line.size() && line[i] == '=') {
      ++i;
      ws();
      if (i < line.size() && line[i] == '"') {
        ++i;
        bool closed = false;
        while (i < line.size()) {
          unsigned char c = static_cast<unsigned char>(line[i]);
          if (c == '"') {
            closed = true;
            ++i;
            break;
          }
          if (c == '\\') {
            if (++i >= line.size() || !fieldChar(static_cast<unsigned char>(line[i]))) return fail(Error::ProviderProtocol);
            ++i;
            continue;
          }
          if (!fieldChar(c)) return fail(Error::ProviderProtocol);
          ++i;
        }
        if (!closed) return fail(Error::ProviderProtocol);
      } else {
        std::size_t vs = i;
        while (i < line.size() && tchar(static_cast<unsigned char>(line[i]))) ++i;
        if (i == vs) return fail(Error::ProviderProtocol);
      }
    } else {
      i = before_eq;  // no value: whitespace after the name is not allowed
    }
  }
  return size;
}

Result<std::string_view> readChunked(const push_h2::Io& io, Http1Buffers& b, std::string_view already) {
  std::array<char, 8192> raw;
  std::size_t len = already.size();
  std::memcpy(raw.data(), already.data(), len);
  std::size_t at = 0, out = 0;
  auto need = [&](std::size_t n) -> Result<void> {
    while (len - at < n) {
      if (len == raw.size()) return fail(Error::ResponseTooLarge);
      std::size_t got = KEL_TRY(readSome(io, std::span<char>(raw.data() + len, raw.size() - len)));
      if (got == 0) return fail(Error::ProviderProtocol);
      len += got;
    }
    return {};
  };
  // The index of the CR LF ending the line at `at`, within `limit` bytes.
  auto lineEnd = [&](std::size_t limit) -> Result<std::size_t> {
    while (true) {
      std::string_view have(raw.data() + at, len - at);
      auto e = have.find("\r\n");
      if (e != std::string_view::npos && e + 2 <= limit) return e;
      if (have.size() >= limit) return fail(Error::ResponseTooLarge);
      KEL_TRY_VOID(need(have.size() + 1));
    }
  };
  while (true) {
    std::size_t e = KEL_TRY(lineEnd(128));
    std::uint64_t size = KEL_TRY(chunkSize(std::string_view(raw.data() + at, e)));
    at += e + 2;
    if (size == 0) break;
    if (size > b.body.size() - out) return fail(Error::ResponseTooLarge);
    if (size + 2 > raw.size() - at) return fail(Error::ResponseTooLarge);
    KEL_TRY_VOID(need(static_cast<std::size_t>(size) + 2));
    std::memcpy(b.body.data() + out, raw.data() + at, size);
    out += size;
    at += size;
    if (raw[at] != '\r' || raw[at + 1] != '\n') return fail(Error::ProviderProtocol);
    at += 2;
  }
  std::size_t trailer_start = at;
  while (true) {
    std::size_t limit = 1024 - (at - trailer_start);
    if (at - trailer_start >= 1024) return fail(Error::ResponseTooLarge);
    std::size_t e = KEL_TRY(lineEnd(limit));
    std::string_view line(raw.data() + at, e);
    at += e + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(Error::ProviderProtocol);
    for (std::size_t i = 0; i < colon; ++i) {
      if (!tchar(static_cast<unsigned char>(line[i]))) return fail(Error::ProviderProtocol);
    }
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
      if (!fieldChar(static_cast<unsigned char>(line[i]))) return fail(Error::ProviderProtocol);
    }
  }
  return std::string_view(b.body.data(), out);
}

}  // namespace

std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (push_server::asciiEqualNoCase(trim(line.substr(0, colon)), name)) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

Result<Http1Response> readHttp1(const push_h2::Io& io, Http1Buffers& b) {
  std::size_t len = 0, end = std::string_view::npos;
  while (true) {
    if (len == b.head.size()) return fail(Error::ResponseTooLarge);
    auto got = io.read(std::span<char>(b.head.data() + len, b.head.size() - len));
    if (!got) return fail(Error::ProviderUnreachable);
    if (*got == 0) return fail(Error::ProviderProtocol);
    std::size_t from = len >= 3 ? len - 3 : 0;
    len += *got;
    end = std::string_view(b.head.data(), len).find("\r\n\r\n", from);
    if (end != std::string_view::npos) break;
  }
  std::string_view head(b.head.data(), end + 4);
  std::string_view status_line = head.substr(0, head.find("\r\n"));
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return fail(Error::ProviderProtocol);
  std::string_view code = status_line.substr(sp + 1);
  code = code.substr(0, code.find(' '));
  if (code.size() != 3) return fail(Error::ProviderProtocol);
  std::uint16_t status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return fail(Error::ProviderProtocol);
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  std::string_view already(b.head.data() + end + 4, len - end - 4);
  Http1Response r;
  r.status = status;
  r.head = head;
  if (auto te = headerValue(head, "transfer-encoding"); te && containsNoCase(*te, "chunked")) {
    r.body = KEL_TRY(readChunked(io, b, already));
    return r;
  }
  std::memcpy(b.body.data(), already.data(), already.size());
  std::size_t have = already.size();
  if (auto cl = headerValue(head, "content-length")) {
    if (cl->empty()) return fail(Error::ProviderProtocol);
    std::uint64_t n = 0;
    for (char c : *cl) {
      if (c < '0' || c > '9') return fail(Error::ProviderProtocol);
      if (n > b.body.size()) return fail(Error::ResponseTooLarge);
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > b.body.size()) return fail(Error::ResponseTooLarge);
    while (have < n) {
      std::size_t got = KEL_TRY(readSome(io, std::span<char>(b.body.data() + have, b.body.size() - have)));
      if (got == 0) return fail(Error::ProviderProtocol);
      have += got;
    }
    r.body = std::string_view(b.body.data(), n);
    return r;
  }
  while (true) {
    if (have == b.body.size()) return fail(Error::ResponseTooLarge);
    std::size_t got = KEL_TRY(readSome(io, std::span<char>(b.body.data() + have, b.body.size() - have)));
    if (got == 0) break;
    have += got;
  }
  r.body = std::string_view(b.body.data(), have);
  return r;
}

}  // namespace kel::push_transport
