/*
 * Copies hyperlink entries between pages, frees their strings, and supplies the hashing and
 * comparison for a page's link set. An entry holds only offsets, so each read of its strings must
 * be paired with the page whose memory holds them. In Set, that is src_page for an added entry
 * when it is set, and page for a stored one.
 */
#include "terminal/model/hyperlink.h"

#include <cstring>

#include "terminal/model/page.h"
#include "base/wyhash.h"

namespace kel::terminal::hyperlink {
namespace {

std::string_view textOf(const page::Page& p, const StringSlice& s) {
  if (s.len == 0) return {};
  return {reinterpret_cast<const char*>(s.ptr(p.memory)), s.len};
}

void appendBytes(std::string& out, const void* p, std::size_t n) {
  out.append(static_cast<const char*>(p), n);
}

}  // namespace

std::string_view PageEntry::uriIn(const page::Page& p) const { return textOf(p, uri); }
std::string_view PageEntry::explicitIdIn(const page::Page& p) const {
  return id_tag == IdTag::explicit_ ? textOf(p, explicit_id) : std::string_view{};
}

Result<PageEntry> PageEntry::dupe(const page::Page& src, page::Page& dst) const {
  // The result shares its strings with this entry, so only one of the two may be freed.
  if (&src == &dst || src.memory == dst.memory) return *this;
  PageEntry out = *this;
  auto u = dst.string_alloc.alloc<std::uint8_t>(dst.memory, uri.len);
  if (!u) return std::unexpected(Error::OutOfMemory);
  std::memcpy(u->ptr(dst.memory), uri.ptr(src.memory), uri.len);
  out.uri = *u;
  if (id_tag == IdTag::explicit_) {
    auto id = dst.string_alloc.alloc<std::uint8_t>(dst.memory, explicit_id.len);
    if (!id) {
      // Gives the URI back, since no returned entry would own it and its bytes in dst would be
      // lost.
      dst.string_alloc.free<std::uint8_t>(dst.memory, *u);
      return std::unexpected(Error::OutOfMemory);
    }
    std::memcpy(id->ptr(dst.memory), explicit_id.ptr(src.memory), explicit_id.len);
    out.explicit_id = *id;
  }
  return out;
}

// The entry itself isn't changed: its slices still name the freed strings and must not be read
// afterwards.
void PageEntry::free(page::Page& page) const {
  if (id_tag == IdTag::explicit_ && explicit_id.len > 0)
    page.string_alloc.free<std::uint8_t>(page.memory, explicit_id);
  if (uri.len > 0) page.string_alloc.free<std::uint8_t>(page.memory, uri);
}

std::uint64_t Set::hash(const PageEntry& e) const {
  const page::Page* p = src_page != nullptr ? src_page : page;
  KEL_ASSERT(p != nullptr);
  // Fed in order: tag byte, the implicit number or the explicit id bytes and
  // their 64-bit length, the URI bytes and their length. Streaming and
  // one-shot Wyhash agree, so the pieces are joined and hashed once.
  char small[256];
  std::string big;
  std::string_view id = e.explicitIdIn(*p);
  std::string_view uri = e.uriIn(*p);
  // Must equal the bytes fed below, because it decides whether they fit the stack buffer. An
  // implicit link with a 20-byte URI takes 1 + 4 + 20 + 8 = 33; an explicit id of 3 bytes with the
  // same URI takes 40.
  std::size_t total = 1 + (e.id_tag == PageEntry::IdTag::implicit ? 4 : id.size() + 8) + uri.size() + 8;
  std::uint8_t tag = static_cast<std::uint8_t>(e.id_tag);
  std::uint64_t id_len = id.size(), uri_len = uri.size();
  if (total <= sizeof small) {
    std::size_t n = 0;
    auto put = [&](const void* src, std::size_t len) {
      std::memcpy(small + n, src, len);
      n += len;
    };
    put(&tag, 1);
    if (e.id_tag == PageEntry::IdTag::implicit) {
      put(&e.implicit_id, 4);
    } else {
      put(id.data(), id.size());
      // The length marks where the id ends: without it, id "ab" with URI "c" would feed the same
      // string bytes as id "a" with URI "bc".
      put(&id_len, 8);
    }
    put(uri.data(), uri.size());
    put(&uri_len, 8);
    return wyhash::hash(0, small, n);
  }
  big.reserve(total);
  appendBytes(big, &tag, 1);
  if (e.id_tag == PageEntry::IdTag::implicit) {
    appendBytes(big, &e.implicit_id, 4);
  } else {
    big.append(id);
    appendBytes(big, &id_len, 8);
  }
  big.append(uri);
  appendBytes(big, &uri_len, 8);
  return wyhash::hash(0, big.data(), big.size());
}

// Compares text, not offsets, since equal links in two pages usually lie at different offsets. The
// tag comes first because it says which id field counts.
bool Set::eql(const PageEntry& added, const PageEntry& stored) const {
  const page::Page* ap = src_page != nullptr ? src_page : page;
  KEL_ASSERT(ap != nullptr && page != nullptr);
  if (added.id_tag != stored.id_tag) return false;
  if (added.id_tag == PageEntry::IdTag::implicit) {
    if (added.implicit_id != stored.implicit_id) return false;
  } else if (added.explicitIdIn(*ap) != stored.explicitIdIn(*page)) {
    return false;
  }
  return added.uriIn(*ap) == stored.uriIn(*page);
}

void Set::deleted(const PageEntry& e) const {
  KEL_ASSERT(page != nullptr);
  // A stored entry's strings belong to page, even while src_page is set for an addition.
  e.free(*page);
}

}  // namespace kel::terminal::hyperlink
