/*
 * Carries push requests to the providers and reads back status and reason. A fixed pool of TLS
 * links does the dialling; FCM, Play Integrity and the OAuth exchange open a link for one HTTP/1.1
 * request and close it, while the APNs sender keeps one HTTP/2 connection between sends. Responses
 * are parsed into caller-owned buffers, and the returned views stay valid only until those buffers
 * are used again. The last class ties pool, token minters and senders together, and its abort cuts
 * the pool's sockets so that blocked calls return.
 */
#include "push/push_transport.h"

#include <sodium.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "push/push_server.h"

namespace kel::push_transport {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool tchar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
// Tab, space, visible ASCII and bytes from 0x80 up; CR, LF, NUL and the other control characters
// are refused.
bool fieldChar(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7F); }

// One read; end of stream is reported as 0.
Result<std::size_t> readSome(const push_h2::Io& io, std::span<char> into) {
  // A close becomes 0 instead of an error because its meaning depends on the caller: it ends a
  // body without a length, but cuts short one that has a length or chunks.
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
    // Checked before the multiplication: if any of the top four bits is set, another hex digit
    // would overflow 64 bits. In the normal case "1a" goes 1, then 1 * 16 + 10 = 26.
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
    // Blanks after the size or an extension need a ';' behind them: "5 ;a" yields 5, while "5 " is
    // refused.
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
            // A backslash takes the next character with it, so an escaped quote doesn't close the
            // string. A backslash at the end of the line has nothing to escape and is refused.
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

// Decodes a chunked body into b.body. `already` holds the bytes that arrived behind the head and
// must fit in `raw`. Consumed bytes are not shifted out, so the whole encoded form, with size
// lines and trailers, is limited to 8192 bytes. For "5\r\nhello\r\n0\r\n\r\n", `at` moves to 3
// after the size line, to 8 after the data and to 10 after its CR LF; the zero chunk and the empty
// line then end the body.
Result<std::string_view> readChunked(const push_h2::Io& io, Http1Buffers& b, std::string_view already) {
  std::array<char, 8192> raw;
  std::size_t len = already.size();
  std::memcpy(raw.data(), already.data(), len);
  // `at` is the read position in raw, `out` the number of decoded bytes in b.body, and `len` the
  // end of what was received.
  std::size_t at = 0, out = 0;
  // Reads until at least n unconsumed bytes lie at `at`. A single read may bring more, which later
  // calls find already there. The stream ending here is a protocol error, since the final chunk
  // hasn't been seen.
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
      // The index is relative to `at`, and the CR LF counts towards the limit: with a limit of 128
      // a line has at most 126 characters.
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
    // Must come before the next check: once size is bounded by the body buffer, adding 2 to it
    // can't wrap around.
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
    // lineEnd() keeps each line within what is left of the 1024 bytes, so the subtraction reaches
    // 0 at the lowest, and the next line refuses that case.
    std::size_t limit = 1024 - (at - trailer_start);
    if (at - trailer_start >= 1024) return fail(Error::ResponseTooLarge);
    std::size_t e = KEL_TRY(lineEnd(limit));
    std::string_view line(raw.data() + at, e);
    at += e + 2;
    if (line.empty()) break;
    // Trailer fields are checked for form and then dropped; callers don't get to see them.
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

// Looks a field up by name, ignoring case, and returns the trimmed value as a view into `head`.
// The first match wins. Lines without a colon, such as the empty one that ends the head, are
// passed over. A field that is present but blank gives an empty view, not nullopt, and the
// content-length check in readHttp1() relies on that difference.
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
    if (ascii::equalsIgnoringCase(trim(line.substr(0, colon)), name)) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Reads one response: the head into b.head, then the body by chunks, by content-length or up to
// the end of the stream. The views in the result point into `b`, so they outlive the connection
// but not the next use of the buffers.
Result<Http1Response> readHttp1(const push_h2::Io& io, Http1Buffers& b) {
  std::size_t len = 0, end = std::string_view::npos;
  while (true) {
    if (len == b.head.size()) return fail(Error::ResponseTooLarge);
    auto got = io.read(std::span<char>(b.head.data() + len, b.head.size() - len));
    if (!got) return fail(Error::ProviderUnreachable);
    if (*got == 0) return fail(Error::ProviderProtocol);
    // The blank line may be split between two reads, so the search steps back three bytes: with
    // 100 bytes held before the read it starts at 97.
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
  // For "HTTP/1.1 200 OK" the first space is at 8 and the code is "200". The text after it is
  // optional, because find() returning npos keeps the whole rest.
  code = code.substr(0, code.find(' '));
  if (code.size() != 3) return fail(Error::ProviderProtocol);
  std::uint16_t status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return fail(Error::ProviderProtocol);
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  // The last read may have gone past the head; these bytes are the start of the body and must not
  // be lost.
  std::string_view already(b.head.data() + end + 4, len - end - 4);
  Http1Response r;
  r.status = status;
  r.head = head;
  // Tested before content-length, so chunked framing decides when a response carries both fields.
  if (auto te = headerValue(head, "transfer-encoding"); te && ascii::containsIgnoringCase(*te, "chunked")) {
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
      // Testing before each further digit keeps n small enough that the multiplication can't
      // overflow, however long the digit string is.
      if (n > b.body.size()) return fail(Error::ResponseTooLarge);
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > b.body.size()) return fail(Error::ResponseTooLarge);
    while (have < n) {
      // The read may deliver more than n bytes, as it is bounded by the buffer; the view below is
      // cut to n.
      std::size_t got = KEL_TRY(readSome(io, std::span<char>(b.body.data() + have, b.body.size() - have)));
      if (got == 0) return fail(Error::ProviderProtocol);
      have += got;
    }
    r.body = std::string_view(b.body.data(), n);
    return r;
  }
  // Without a length the end of the stream ends the body. The full-buffer test comes before the
  // read that would report the end, so such a body has to be at least one byte shorter than the
  // buffer.
  while (true) {
    if (have == b.body.size()) return fail(Error::ResponseTooLarge);
    std::size_t got = KEL_TRY(readSome(io, std::span<char>(b.body.data() + have, b.body.size() - have)));
    if (got == 0) break;
    have += got;
  }
  r.body = std::string_view(b.body.data(), have);
  return r;
}

// ---- the reason scan ----

namespace {

// Counts commas as blank space, so the loop in reasonAt() needs no separate step between members.
void skipSpace(std::string_view b, std::size_t& i) {
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n' || b[i] == ',')) ++i;
}

// At a double quote: the raw text up to the closing quote; i after it.
std::optional<std::string_view> scanString(std::string_view b, std::size_t& i) {
  std::size_t start = ++i;
  while (i < b.size() && b[i] != '"') i += b[i] == '\\' ? 2 : 1;
  // A backslash as the last character moves i to one past the end, which is why the test is >= and
  // not ==. The returned text keeps its escapes undecoded.
  if (i >= b.size()) return std::nullopt;
  return b.substr(start, i++ - start);
}

// Moves i past one JSON value without checking its grammar; false means that the input ended
// inside a string, object or array, or before the value began.
bool skipValue(std::string_view b, std::size_t& i) {
  if (i >= b.size()) return false;
  if (b[i] == '"') return scanString(b, i).has_value();
  if (b[i] == '{' || b[i] == '[') {
    int depth = 0;
    while (i < b.size()) {
      char c = b[i];
      // Strings are skipped whole, so brackets inside them don't change the depth.
      if (c == '"') {
        if (!scanString(b, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  while (i < b.size() && b[i] != ',' && b[i] != ']' && b[i] != '}') ++i;
  return true;
}

}  // namespace

// Follows `keys` down through nested objects and returns the string at the last one, or an empty
// Reason if the text doesn't fit. With keys "error", "status" and body
// {"error":{"code":404,"status":"NOT_FOUND"}}, the first round stops at the inner brace, the
// second skips 404 and yields NOT_FOUND.
push_server::Reason reasonAt(std::string_view body, std::initializer_list<std::string_view> keys) {
  std::size_t i = 0;
  std::size_t k = 0;
  for (std::string_view want : keys) {
    ++k;
    i = body.find('{', i);
    if (i == std::string_view::npos) return {};
    ++i;
    bool found = false;
    while (true) {
      skipSpace(body, i);
      // The closing brace fails this test too, which is how a missing key ends the search.
      if (i >= body.size() || body[i] != '"') return {};
      auto key = scanString(body, i);
      if (!key) return {};
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
      if (i >= body.size() || body[i] != ':') return {};
      ++i;
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
      // Compared in raw form, so a key written with escapes doesn't match. On a match i stands at
      // the value, where the next round or the final step picks up.
      if (*key == want) {
        found = true;
        break;
      }
      if (!skipValue(body, i)) return {};
    }
    if (!found) return {};
    if (k == keys.size()) {
      if (i >= body.size() || body[i] != '"') return {};
      // The first quote is enough here: if it was an escaped one, the text in front ends in a
      // backslash and is refused below.
      std::size_t end = body.find('"', i + 1);
      if (end == std::string_view::npos) return {};
      std::string_view text = body.substr(i + 1, end - i - 1);
      if (text.find('\\') != std::string_view::npos || text.size() > 64) return {};
      return push_server::Reason::of(text);
    }
  }
  return {};
}

// ---- the link pool ----

TlsDial::TlsDial(std::string anchors, std::uint32_t read_timeout_ms, std::uint32_t connect_timeout_ms)
    : anchors_(std::move(anchors)), read_timeout_ms_(read_timeout_ms), connect_timeout_ms_(connect_timeout_ms & 0x7fffffffu) {}

// Each session goes before its descriptor, because its destructor still writes close_notify to the
// socket.
TlsDial::~TlsDial() {
  for (auto& l : links_) {
    l.session.reset();
    if (l.fd >= 0) ::close(l.fd);
  }
}

// Takes the descriptor out of the link under the lock, so abort() can't shut down a number that
// has been closed and perhaps reused. The caller becomes responsible for closing it.
int TlsDial::detach(Link& link) {
  mutex_.lock();
  int fd = link.fd;
  link.fd = -1;
  mutex_.unlock();
  return fd;
}

// Has to be the last step of giving up a link: once `live` is false, another open() may claim the
// slot.
void TlsDial::release(Link& link) {
  mutex_.lock();
  link.live = false;
  mutex_.unlock();
}

#if defined(KEL_TEST_SEAMS)
std::size_t TlsDial::liveLinks() {
  mutex_.lock();
  std::size_t n = 0;
  for (const auto& l : links_) n += l.live ? 1 : 0;
  mutex_.unlock();
  return n;
}
#endif

// Claims a slot, resolves, connects and handshakes. The lock is held only for short state changes,
// never across network calls, so abort() can get in while one is blocked. Each failure after the
// claim releases the slot; success leaves it live until close().
Result<push_h2::Io> TlsDial::open(const char* host, std::uint16_t port, push_tls::Alpn alpn) {
  mutex_.lock();
  if (aborted_) {
    mutex_.unlock();
    return fail(Error::DialAborted);
  }
  Link* link = nullptr;
  for (auto& l : links_) {
    if (!l.live) {
      link = &l;
      break;
    }
  }
  if (!link) {
    mutex_.unlock();
    return fail(Error::NoFreeLink);
  }
  // Claimed before unlocking, so two callers can't pick the same slot.
  link->live = true;
  mutex_.unlock();

  std::array<net_compat::Address, 8> storage;
  auto addresses = net_compat::resolveTcp(host, port, storage);
  if (!addresses) {
    release(*link);
    return fail(addresses.error());
  }
  if (addresses->empty()) {
    release(*link);
    return fail(Error::ProviderUnreachable);
  }
  // One deadline covers all addresses together, and counting starts after name resolution: if the
  // first address uses up the time, nothing is left for the others.
  std::int64_t deadline = posix_compat::monotonicMs() + connect_timeout_ms_;
  std::optional<net_compat::Stream> stream;
  Error last = Error::ProviderUnreachable;
  for (const auto& a : *addresses) {
    mutex_.lock();
    // During a connect the socket isn't in the link yet, so abort() can't reach it; the flag is
    // read again before each address instead.
    bool stop = aborted_;
    mutex_.unlock();
    if (stop) {
      release(*link);
      return fail(Error::DialAborted);
    }
    auto s = net_compat::tcpConnectToAddressUntil(a, deadline);
    if (s) {
      stream.emplace(std::move(*s));
      break;
    }
    last = s.error();
  }
  if (!stream) {
    release(*link);
    return fail(last);
  }
  mutex_.lock();
  // Testing the flag and publishing the descriptor happen under one lock. Either abort() ran first
  // and is seen here, or it runs later and finds the descriptor to shut down, which also covers
  // the handshake below.
  if (aborted_) {
    mutex_.unlock();
    stream->close();
    release(*link);
    return fail(Error::DialAborted);
  }
  link->fd = stream->release();
  mutex_.unlock();
  // Requests are small and answered at once: no waiting to fill packets.
  int one = 1;
  (void)::setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto session = push_tls::Session::openWithAnchors(link->fd, host, alpn, push_tls::PerOperationMs{read_timeout_ms_},
                                                    anchors_);
  if (!session) {
    int fd = detach(*link);
    if (fd >= 0) ::close(fd);
    release(*link);
    return fail(session.error());
  }
  link->session = std::move(*session);
  push_h2::Io io = push_h2::sessionIo(*link->session);
  // close() recognises the link by this pointer, so the slot's address replaces the ctx set by
  // sessionIo().
  io.ctx = link;
  return io;
}

// Returns a link to the pool. An Io whose ctx matches no live slot is ignored.
void TlsDial::close(const push_h2::Io& io) {
  mutex_.lock();
  Link* link = nullptr;
  for (auto& l : links_) {
    if (l.live && &l == io.ctx) link = &l;
  }
  mutex_.unlock();
  if (!link) return;
  // Detaching first hides the socket from abort(). The session keeps its own copy of the number,
  // so close_notify still goes out before the descriptor is closed.
  int fd = detach(*link);
  link->session.reset();  // close_notify, then the TLS state is freed
  if (fd >= 0) ::close(fd);
  release(*link);
}

void TlsDial::abort() {
  mutex_.lock();
  aborted_ = true;
  for (auto& l : links_) {
    // Shuts the socket down without closing it: calls blocked on it return, and the number stays
    // reserved until the thread using the link closes it.
    if (l.live && l.fd >= 0) (void)::shutdown(l.fd, SHUT_RDWR);
  }
  mutex_.unlock();
}

// The callbacks hold a plain pointer to this pool, so it must outlive every copy of the Dial.
Dial TlsDial::dial() {
  Dial d;
  d.open = [this](const char* host, std::uint16_t port, push_tls::Alpn alpn) { return open(host, port, alpn); };
  d.close = [this](const push_h2::Io& io) { close(io); };
  return d;
}

// ---- HTTP/1.1 requests ----

Result<Http1Response> postHttp1(const Dial& dial, const Endpoint& endpoint, std::string_view path,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> lines,
                                std::string_view body, Http1Buffers& b) {
  // The request may carry a bearer or other credentials, so both request buffers are cleared on
  // each way out, a failed dial included. The response buffers are left alone because the result
  // still points into them.
  struct Wipe {
    Http1Buffers& b;
    ~Wipe() {
      sodium_memzero(b.request_head.data(), b.request_head.size());
      sodium_memzero(b.request.data(), b.request.size());
    }
  } wipe{b};
  auto io = dial.open(endpoint.host.c_str(), endpoint.port, push_tls::Alpn::none);
  if (!io) return fail(Error::ProviderUnreachable);
  std::size_t len = 0;
  bool room = true;
  auto put = [&](std::string_view text) {
    // Written as a subtraction so that it can't overflow. After a miss, later shorter pieces may
    // still be appended, but `room` stays false and the request is never sent.
    if (text.size() > b.request_head.size() - len) {
      room = false;
      return;
    }
    std::memcpy(b.request_head.data() + len, text.data(), text.size());
    len += text.size();
  };
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%zu", body.size());
  put("POST "), put(path), put(" HTTP/1.1\n");
  put("host: "), put(endpoint.host), put("\n");
  for (const auto& [name, value] : lines) put(name), put(": "), put(value), put("\n");
  put("content-length: "), put(std::string_view(digits, static_cast<std::size_t>(n))), put("\n");
  put("connection: close\n\n");
  std::size_t out = 0;
  // The head is composed with bare LF and expanded here to CR LF. Up to two bytes are written per
  // character, hence the test for out + 2.
  for (std::size_t i = 0; room && i < len; ++i) {
    if (out + 2 > b.request.size()) {
      room = false;
      break;
    }
    if (b.request_head[i] == '\n') b.request[out++] = '\r';
    b.request[out++] = b.request_head[i];
  }
  if (!room) {
    dial.close(*io);
    return fail(Error::ProviderProtocol);
  }
  // The body rides in the head's write when it fits (one record, one packet).
  bool together = body.size() <= b.request.size() - out;
  if (together && !body.empty()) {
    std::memcpy(b.request.data() + out, body.data(), body.size());
    out += body.size();
  }
  // A body too large for the buffer goes out in a second write, straight from the caller's memory.
  if (!io->write(std::string_view(b.request.data(), out)) || (!together && !io->write(body))) {
    dial.close(*io);
    return fail(Error::ProviderUnreachable);
  }
  auto r = readHttp1(*io, b);
  dial.close(*io);
  return r;
}

// Token responses pass through this buffer, and a failed exchange can leave part of one behind, so
// it is cleared once more at the end.
GoogleOAuth::~GoogleOAuth() { sodium_memzero(buffers_->body.data(), buffers_->body.size()); }

Result<push_jwt::OAuthResponse> GoogleOAuth::exchange(std::string_view body) {
  auto r = KEL_TRY(postHttp1(dial_, endpoint_, "/token", {{"content-type", "application/x-www-form-urlencoded"}},
                             body, *buffers_));
  push_jwt::OAuthResponse out;
  out.status = r.status;
  // The copy has to come before the wipe, since r.body is a view of the buffer being cleared.
  out.body.assign(r.body);
  sodium_memzero(buffers_->body.data(), r.body.size());
  return out;
}

// ---- Play Integrity ----

Result<push_attest_google::Reply> PlayIntegrity::decode(std::string_view token) {
  // The permitted characters need no escaping in JSON, which lets the token be pasted into the
  // body below. Checking comes before authorization_(), so a malformed token costs no credential
  // lookup. A token made only of dots is refused as well.
  bool dots_only = true;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return fail(Error::TokenInvalid);
    dots_only = dots_only && c == '.';
  }
  if (token.empty() || token.size() > 8'192 || dots_only) return fail(Error::TokenInvalid);
  std::string_view authorization = KEL_TRY(authorization_());
  std::string body = "{\"integrityToken\":\"" + std::string(token) + "\"}";
  std::string path = "/v1/" + package_ + ":decodeIntegrityToken";
  auto r = KEL_TRY(postHttp1(dial_, endpoint_, path,
                             {{"authorization", authorization}, {"content-type", "application/json"}}, body,
                             *buffers_));
  return push_attest_google::Reply{std::string(r.body), r.status};
}

// ---- FCM ----

Result<push_server::Reply> FcmProvider::send(const push_provider::FcmRequest& request) {
  // Held for the whole exchange because sends share one set of buffers; a second caller waits for
  // the first response.
  std::lock_guard<io_ctx::Mutex> hold(mutex_);
  std::string_view authorization;
  // The callback takes precedence over the fixed bearer, and with neither set nothing is dialled.
  if (cfg_.authorization) {
    authorization = KEL_TRY(cfg_.authorization());
  } else if (cfg_.bearer) {
    authorization = *cfg_.bearer;
  } else {
    return fail(Error::ProviderUnconfigured);
  }
  auto r = KEL_TRY(postHttp1(cfg_.dial, cfg_.endpoint, request.path,
                             {{"authorization", authorization}, {"content-type", "application/json"}}, request.body,
                             *buffers_));
  return push_server::Reply{r.status, reasonAt(r.body, {"error", "status"})};
}

// ---- APNs ----

ApnsProvider::ApnsProvider(ApnsProviderConfig config) : cfg_(std::move(config)) {}

ApnsProvider::~ApnsProvider() { dropLink(); }

// Closes the link if there is one and replaces the connection too, since its HTTP/2 state belongs
// to that link. Calling it without a link is harmless, as the destructor may do.
void ApnsProvider::dropLink() {
  if (link_) cfg_.dial.close(*link_);
  link_.reset();
  connection_ = push_h2::Connection();
}

// Sends over the kept connection, dialling only when there is none. The lock covers the
// connection, the link and the shared buffers, so requests go out one after another.
Result<push_server::Reply> ApnsProvider::send(const push_provider::ApnsRequest& request) {
  std::lock_guard<io_ctx::Mutex> hold(mutex_);
  // A connection whose stream ids ran out is replaced before the request.
  if (link_ && !connection_.streamIdsLeft()) dropLink();
  // The provider may have closed the kept connection since the last send, so a lost link gets one
  // more attempt on a new one. A failed dial or setup returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!link_) {
      auto io = cfg_.dial.open(cfg_.endpoint.host.c_str(), cfg_.endpoint.port, push_tls::Alpn::h2);
      if (!io) return fail(Error::ProviderUnreachable);
      ++dials_;
      link_ = *io;
      connection_ = push_h2::Connection(*link_);
      if (!connection_.setup(*buffers_)) {
        dropLink();
        return fail(Error::ProviderUnreachable);
      }
    }
    std::string_view authorization;
    if (cfg_.authorization) {
      // Fetched anew in each attempt. If it fails, the link stays open for the next send.
      authorization = KEL_TRY(cfg_.authorization());
    } else if (cfg_.bearer) {
      authorization = *cfg_.bearer;
    } else {
      return fail(Error::ProviderUnconfigured);
    }
    // Seven slots match the seven add() calls below; empty values are left out, so n may end up
    // lower.
    std::array<push_hpack::Field, 7> fields;
    std::size_t n = 0;
    char expiration[24];
    int elen = std::snprintf(expiration, sizeof expiration, "%lld", static_cast<long long>(request.expiration));
    auto add = [&](std::string_view name, std::string_view value) {
      if (!value.empty()) fields[n++] = {name, value};
    };
    // The topic comes from the configuration, not from request.topic.
    add("apns-topic", cfg_.topic);
    add("apns-push-type", request.push_type);
    add("apns-priority", request.priority);
    add("apns-expiration", std::string_view(expiration, static_cast<std::size_t>(elen)));
    add("apns-id", request.id);
    add("apns-collapse-id", request.collapse_id);
    add("authorization", authorization);
    auto r = connection_.exchange(*buffers_, {cfg_.endpoint.host, request.path, std::span(fields.data(), n),
                                              request.body});
    // The request block held the bearer.
    sodium_memzero(buffers_->request_head.data(), buffers_->request_head.size());
    // Any HTTP status counts as an answer, rejections included; retries concern only the
    // connection.
    if (r) return push_server::Reply{r->status, reasonAt(r->body, {"reason"})};
    Error e = r.error();
    if (e == Error::ConnectionClosed || e == Error::TransportFailed || e == Error::GoAway || e == Error::StreamReset ||
        e == Error::WouldBlock) {
      dropLink();
      // A timed-out answer is not tried again: the provider may have it.
      if (e == Error::WouldBlock) return fail(e);
      continue;
    }
    // Other errors don't drop the link, and the next send uses it again.
    return fail(e);
  }
  return fail(Error::ProviderUnreachable);
}

// ---- the credentialed transport ----

CredentialedProviders::CredentialedProviders(CredentialedConfig c)
    : dialer_(std::move(c.anchors), c.read_timeout_ms, c.connect_timeout_ms) {
  // Created before the FCM minter, whose callback keeps a plain pointer to it.
  oauth_ = std::make_unique<GoogleOAuth>(dialer_.dial(), c.oauth_endpoint);
  if (c.apns) {
    apns_minter_ = std::make_unique<push_jwt::ApnsMinter>(std::move(c.apns->key));
    ApnsProviderConfig a;
    a.dial = dialer_.dial();
    a.endpoint = c.apns_endpoint;
    a.topic = c.apns->topic;
    // The sender holds only a plain pointer to the minter, which therefore has to live longer; the
    // destructor resets the senders first.
    a.authorization = [m = apns_minter_.get()] { return m->authorization(io_ctx::systemClock().wallSeconds()); };
    apns_ = std::make_unique<ApnsProvider>(std::move(a));
  }
  if (c.fcm_account) {
    fcm_minter_ = std::make_unique<push_jwt::FcmMinter>(
        std::move(c.fcm_account), [o = oauth_.get()](std::string_view body) { return o->exchange(body); },
        std::string(push_jwt::kFirebaseScope));
    FcmProviderConfig f;
    f.dial = dialer_.dial();
    f.endpoint = c.fcm_endpoint;
    f.authorization = [m = fcm_minter_.get()] { return m->authorization(io_ctx::systemClock().wallSeconds()); };
    fcm_ = std::make_unique<FcmProvider>(std::move(f));
  }
}

CredentialedProviders::~CredentialedProviders() {
  // The senders close their links through the pool, which outlives them.
  apns_.reset();
  fcm_.reset();
}

Result<push_server::Reply> CredentialedProviders::sendApns(const push_provider::ApnsRequest& request) {
  // Without APNs credentials no sender was built, and the request is refused before any network
  // work.
  if (!apns_) return fail(Error::ProviderUnconfigured);
  return apns_->send(request);
}

Result<push_server::Reply> CredentialedProviders::sendFcm(const push_provider::FcmRequest& request) {
  if (!fcm_) return fail(Error::ProviderUnconfigured);
  auto r = fcm_->send(request);
  if (!r && (r.error() == Error::DialAborted || r.error() == Error::NoFreeLink)) return fail(Error::ProviderUnreachable);
  return r;
}

// Takes no sender lock, since a blocked send() holds it; going straight to the pool is what lets
// that send() return.
void CredentialedProviders::abort() { dialer_.abort(); }

// The callbacks hold a plain pointer to this object, so the transport must not be used after it is
// destroyed.
push_server::Transport CredentialedProviders::transport() {
  push_server::Transport t;
  t.sendApns = [this](const push_provider::ApnsRequest& r) { return sendApns(r); };
  t.sendFcm = [this](const push_provider::FcmRequest& r) { return sendFcm(r); };
  t.abort = [this] { abort(); };
  return t;
}

}  // namespace kel::push_transport

#if defined(KEL_TEST_SEAMS)
namespace kel::push_transport {
auto CredentialedProviders::apnsConfigured() const -> bool { return apns_ != nullptr; }
}  // namespace kel::push_transport
#endif
