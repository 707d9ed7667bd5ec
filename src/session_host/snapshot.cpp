/*
 * Builds and checks the bytes of the snapshot exchange and performs no I/O itself. endpointPath
 * gives the socket path, encodeRequest the bytes to send, and decodeReply judges a received
 * payload against that same request before it yields a viewport. encodeHeader also feeds
 * ScreenHash::of, so a change to its layout changes the hashes too. Integers pass through put and
 * get, which fix the byte order whatever the host uses.
 */
#include "session_host/snapshot.h"

#include <cstring>
#include <vector>

#include "base/sha256.h"

namespace kel::snapshot {

namespace {

template <class T>
void put(char* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}
template <class T>
T get(const char* p) {
  // Walking from the last byte down leaves the first byte lowest: the stored bytes 24, 0, 0, 0
  // come back as 24. The unsigned char cast keeps a byte above 127 from sign-extending over the
  // higher bits.
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = v << 8 | static_cast<unsigned char>(p[i]);
  return static_cast<T>(v);
}

bool validBacking(std::string_view b) {
  return !b.empty() && b != "." && b != ".." && b.find('/') == std::string_view::npos &&
         b.find('\0') == std::string_view::npos;
}

}  // namespace

std::array<char, kRequestSize> encodeRequest(const Request& r) {
  std::array<char, kRequestSize> b{};
  b[0] = static_cast<char>(kTag);
  put<std::uint32_t>(&b[1], 24);
  b[8] = static_cast<char>(r.version);
  put<std::uint64_t>(&b[12], r.run);
  put<std::uint64_t>(&b[20], r.after);
  return b;
}

std::string normalizeLexically(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // At the root there is nothing to pop, so "/../x" becomes "/x", while "/a/./b/../c/" becomes
      // "/a/c". Symbolic links are not consulted.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

Result<std::string> endpointPath(std::string_view root, std::string_view backing) {
  if (!validBacking(backing)) return fail(Error::InvalidBacking);
  if (root.empty() || root[0] != '/') return fail(Error::InvalidStorage);
  std::string dir = normalizeLexically(root);
  // Otherwise a root of "/" would give "//view/name".
  if (dir == "/") dir.clear();
  std::string path = dir + "/view/" + std::string(backing);
  // A Unix socket address on Linux holds 108 path bytes, one of them for the terminating zero.
  if (path.size() > kMaxEndpointPath) return fail(Error::NameTooLong);
  return path;
}

void encodeHeader(const Viewport& v, std::span<char, kReplyHeaderSize> out) {
  std::memset(out.data(), 0, out.size());
  out[0] = 1;
  out[1] = 0;
  out[2] = static_cast<char>((v.cursor_visible ? 1 : 0) | (v.alternate ? 2 : 0));
  put<std::uint64_t>(&out[4], v.run);
  put<std::uint64_t>(&out[12], v.revision);
  put<std::uint16_t>(&out[20], v.cols);
  put<std::uint16_t>(&out[22], v.rows);
  put<std::uint16_t>(&out[24], v.cursor_x);
  put<std::uint16_t>(&out[26], v.cursor_y);
  put<std::uint32_t>(&out[28], static_cast<std::uint32_t>(v.vt.size()));
}

std::array<char, kReplyHeaderSize> refusalHeader(Status s, Version v) {
  std::array<char, kReplyHeaderSize> h{};
  h[0] = static_cast<char>(v);
  h[1] = static_cast<char>(s);
  return h;
}

ScreenHash ScreenHash::of(std::string_view backing, const Viewport& v) {
  sha256::Hasher h;
  static constexpr char kDomain[] = "kel.screen-expectation.v1";
  h.update(kDomain, sizeof kDomain);  // with its terminating zero byte
  // The length ahead of the backing fixes where the name ends and the header begins in the hashed
  // bytes.
  char len[2];
  put<std::uint16_t>(len, static_cast<std::uint16_t>(backing.size()));
  h.update(len, 2);
  h.update(backing.data(), backing.size());
  std::array<char, kReplyHeaderSize> header;
  encodeHeader(v, header);
  h.update(header.data(), header.size());
  h.update(v.vt.data(), v.vt.size());
  ScreenHash out;
  out.bytes = h.finish();
  return out;
}

Result<Reply> decodeReply(std::string_view p, const Request& req) {
  if (p.size() < kReplyHeaderSize || p.size() > kMaxPayload) return fail(Error::InvalidReply);
  const auto version = static_cast<std::uint8_t>(p[0]);
  const auto status = static_cast<std::uint8_t>(p[1]);
  if (status > 7) return fail(Error::InvalidReply);
  if (version != static_cast<std::uint8_t>(req.version)) {
    const auto s = static_cast<Status>(status);
    // Without this exception a stamped request refused with a version-1 header would end as
    // Error::Version and lose the refusal's status.
    const bool early_refusal =
        req.version == Version::stamped && version == 1 &&
        (s == Status::version || s == Status::limit || s == Status::unavailable);
    if (!early_refusal) return fail(Error::Version);
  }
  const auto flags = static_cast<std::uint8_t>(p[2]);
  if (p[3] != 0 || flags >= 4) return fail(Error::InvalidReply);
  if (static_cast<Status>(status) != Status::ok) {
    if (p.size() != kReplyHeaderSize) return fail(Error::InvalidReply);
    for (std::size_t i = 2; i < kReplyHeaderSize; ++i)
      if (p[i] != 0) return fail(Error::InvalidReply);
    return Reply{static_cast<Status>(status)};
  }
  // In version 2 the 32-byte hash sits between header and body.
  const std::size_t body_start = version == 2 ? 64 : 32;
  if (p.size() < body_start) return fail(Error::InvalidReply);
  Viewport v;
  v.run = get<std::uint64_t>(&p[4]);
  v.revision = get<std::uint64_t>(&p[12]);
  v.cols = get<std::uint16_t>(&p[20]);
  v.rows = get<std::uint16_t>(&p[22]);
  v.cursor_x = get<std::uint16_t>(&p[24]);
  v.cursor_y = get<std::uint16_t>(&p[26]);
  const auto body_len = get<std::uint32_t>(&p[28]);
  // Cursor positions count from zero, so 80 columns allow x from 0 to 79. The body length must
  // account for the rest exactly: a 100-byte version-2 payload has to state 36.
  if (v.run == 0 || v.revision == 0 || v.cols < 1 || v.cols > kMaxCols || v.rows < 1 || v.rows > kMaxRows ||
      v.cursor_x >= v.cols || v.cursor_y >= v.rows || body_len != p.size() - body_start)
    return fail(Error::InvalidReply);
  if (req.run != 0 && v.run != req.run) return fail(Error::InvalidReply);
  // A reply must be newer than the revision the request says is already held.
  if (v.revision <= req.after) return fail(Error::InvalidReply);
  if (version == 2) {
    ScreenHash hash;
    std::memcpy(hash.bytes.data(), p.data() + 32, 32);
    v.screen_hash = hash;
  }
  // No copy is made, so the payload must outlive the viewport.
  v.vt = p.substr(body_start);
  v.cursor_visible = (flags & 1) != 0;
  v.alternate = (flags & 2) != 0;
  return Reply{v};
}

}  // namespace kel::snapshot
