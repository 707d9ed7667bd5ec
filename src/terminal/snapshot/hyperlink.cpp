/*
 * Converts links to and from the byte form that snapshot records embed. Encoding ends in
 * encodeParts; reading splits in two, decode for a standalone Hyperlink and decodePage for an
 * entry placed in a page's own storage. The two differ on empty strings: decode fails, while
 * decodePage consumes the entry and returns 0. In decodePage the strings belong to the local entry
 * until the page's hyperlink set accepts it.
 */
#include "terminal/snapshot/hyperlink.h"

#include <limits>

#include "terminal/model/page.h"

namespace kel::terminal::snapshot::hyperlink {
namespace {

constexpr std::uint64_t kMaxString = std::numeric_limits<std::uint32_t>::max();

// The caller has checked that the size fits a u32. The string "ab" becomes 02 00 00 00 61 62.
Result<void> writeString(io::ByteWriter& out, std::string_view s) {
  KEL_TRY_VOID(io::writeInt<std::uint32_t>(out, static_cast<std::uint32_t>(s.size())));
  return out.write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Result<std::string> readString(io::ByteReader& in, std::uint32_t len) {
  std::string s;
  // Grown as bytes arrive so a lying length cannot reserve gigabytes.
  std::uint8_t buf[4096];
  // Up to 4096 bytes a round: a length of 5000 takes 4096, then 904.
  while (s.size() < len) {
    const std::size_t n = std::min<std::size_t>(sizeof buf, len - s.size());
    KEL_TRY_VOID(io::readExact(in, std::span(buf, n)));
    s.append(reinterpret_cast<const char*>(buf), n);
  }
  return s;
}

}  // namespace

Result<void> encodeParts(std::variant<std::string_view, std::uint32_t> id, std::string_view uri,
                         io::ByteWriter& out) {
  // Every check on the uri and the id comes before the first write, so a refused link leaves
  // nothing in out.
  if (uri.empty()) return fail(Error::InvalidUri);
  if (uri.size() > kMaxString) return fail(Error::StringTooLong);
  if (const auto* implicit = std::get_if<std::uint32_t>(&id)) {
    const std::uint8_t kind = static_cast<std::uint8_t>(Kind::implicit);
    KEL_TRY_VOID(out.write({&kind, 1}));
    KEL_TRY_VOID(io::writeInt<std::uint32_t>(out, *implicit));
  } else {
    const auto explicit_id = std::get<std::string_view>(id);
    if (explicit_id.empty()) return fail(Error::InvalidExplicitId);
    if (explicit_id.size() > kMaxString) return fail(Error::StringTooLong);
    const std::uint8_t kind = static_cast<std::uint8_t>(Kind::explicit_);
    KEL_TRY_VOID(out.write({&kind, 1}));
    KEL_TRY_VOID(writeString(out, explicit_id));
  }
  return writeString(out, uri);
}

Result<void> encode(const Hyperlink& link, io::ByteWriter& out) {
  if (const auto* s = std::get_if<std::string>(&link.id)) {
    return encodeParts(std::string_view(*s), link.uri, out);
  }
  return encodeParts(std::get<std::uint32_t>(link.id), link.uri, out);
}

Result<Hyperlink> decode(io::ByteReader& in) {
  const auto kind = KEL_TRY(io::readInt<std::uint8_t>(in));
  Hyperlink link;
  if (kind == static_cast<std::uint8_t>(Kind::implicit)) {
    link.id = KEL_TRY(io::readInt<std::uint32_t>(in));
  } else if (kind == static_cast<std::uint8_t>(Kind::explicit_)) {
    const auto len = KEL_TRY(io::readInt<std::uint32_t>(in));
    if (len == 0) return fail(Error::InvalidExplicitId);
    link.id = KEL_TRY(readString(in, len));
  } else {
    return fail(Error::InvalidKind);
  }
  const auto uri_len = KEL_TRY(io::readInt<std::uint32_t>(in));
  if (uri_len == 0) return fail(Error::InvalidUri);
  link.uri = KEL_TRY(readString(in, uri_len));
  return link;
}

Result<StringSlice> decodePageString(terminal::page::Page* page, io::ByteReader& in, std::uint32_t len) {
  // Both cases count as lack of room and are reported before a byte is read, so the caller can
  // still skip exactly len bytes.
  if (page == nullptr || len == 0) return fail(Error::StringsOutOfMemory);
  auto slice = page->string_alloc.alloc<std::uint8_t>(page->memory, len);
  if (!slice) return fail(Error::StringsOutOfMemory);
  auto read = io::readExact(in, std::span(slice->ptr(page->memory), len));
  if (!read) {
    // The slice has no other owner yet, so a short read must give it back here.
    page->string_alloc.free<std::uint8_t>(page->memory, *slice);
    return fail(read.error());
  }
  return *slice;
}

Result<std::uint16_t> decodePage(terminal::page::Page* page, io::ByteReader& in) {
  using terminal::hyperlink::PageEntry;
  const auto kind = KEL_TRY(io::readInt<std::uint8_t>(in));
  PageEntry e;
  bool dropped = false;
  // Copies one string or, once the entry is dropped, skips it.
  auto take = [&](std::uint32_t len, StringSlice& into) -> Result<void> {
    if (!dropped) {
      auto s = decodePageString(page, in, len);
      if (s) {
        into = *s;
        return {};
      }
      // Only lack of room drops the entry; its string is then still unread and the skip below
      // consumes it.
      if (s.error() != Error::StringsOutOfMemory) return fail(s.error());
      dropped = true;
    }
    return io::skip(in, len);
  };
  // Gives back whichever strings were already copied, for example an explicit id whose uri did not
  // fit.
  auto release = [&] {
    if (page != nullptr) e.free(*page);
  };

  if (kind == static_cast<std::uint8_t>(Kind::implicit)) {
    e.id_tag = PageEntry::IdTag::implicit;
    e.implicit_id = KEL_TRY(io::readInt<std::uint32_t>(in));
    const auto uri_len = KEL_TRY(io::readInt<std::uint32_t>(in));
    if (uri_len == 0) return std::uint16_t{0};
    // The uri is the only string of an implicit link, so a failure here leaves nothing to release.
    KEL_TRY_VOID(take(uri_len, e.uri));
  } else if (kind == static_cast<std::uint8_t>(Kind::explicit_)) {
    e.id_tag = PageEntry::IdTag::explicit_;
    const auto id_len = KEL_TRY(io::readInt<std::uint32_t>(in));
    // An empty id drops the link, yet the uri is still skipped so that the next entry starts at
    // the right byte.
    if (id_len == 0) {
      const auto uri_len = KEL_TRY(io::readInt<std::uint32_t>(in));
      KEL_TRY_VOID(io::skip(in, uri_len));
      return std::uint16_t{0};
    }
    // From here on an error has to pass through release() before returning, hence no KEL_TRY: the
    // id may already occupy page storage.
    auto id_ok = take(id_len, e.explicit_id);
    if (!id_ok) {
      release();
      return fail(id_ok.error());
    }
    auto uri_len = io::readInt<std::uint32_t>(in);
    if (!uri_len) {
      release();
      return fail(uri_len.error());
    }
    if (*uri_len == 0) {
      release();
      return std::uint16_t{0};
    }
    auto uri_ok = take(*uri_len, e.uri);
    if (!uri_ok) {
      release();
      return fail(uri_ok.error());
    }
  } else {
    return fail(Error::InvalidKind);
  }
  // A null page has set dropped by now, because each path to this point went through take(). Past
  // this check page can be dereferenced.
  if (dropped) {
    release();
    return std::uint16_t{0};
  }
  // The set owns the strings from here: it frees them itself when it finds
  // an equal entry already stored.
  auto id = page->hyperlink_set.add(page->memory, e, page->hyperlinkContext());
  if (!id) {
    release();
    return std::uint16_t{0};
  }
  return *id;
}

}  // namespace kel::terminal::snapshot::hyperlink
