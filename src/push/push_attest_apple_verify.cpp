// The App Attest verifier behind push_attest_apple.h: strict CBOR and DER
// readers, certificate shape and constraint checks, and the attestation and
// assertion steps in their order.
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstring>

#include "base/log.h"
#include "base/sha256.h"
#include "push/push_attest_apple.h"
#include "push/push_capability.h"
#include "simd/base64.h"

namespace kel::push_attest_apple {
namespace {

#include "push/push_attest_apple_root.inc"

constexpr auto log = kel::log::scoped("push_attest_apple");

// DER content bytes of the object identifiers compared.
constexpr std::uint8_t kOidBasicConstraints[] = {0x55, 0x1d, 0x13};
constexpr std::uint8_t kOidKeyUsage[] = {0x55, 0x1d, 0x0f};
constexpr std::uint8_t kOidAppAttestNonce[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x08, 0x02};

constexpr std::size_t kDecodedMax = 12'288;

// The empty case is answered before memcmp, because an empty span may hold a null pointer.
bool equal(Bytes a, Bytes b) { return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0); }
template <std::size_t N>
bool equal(Bytes a, const std::uint8_t (&b)[N]) {
  return equal(a, Bytes(b, N));
}

// Hashes the parts back to back with no separator, so two parts a and b give SHA-256(a || b).
std::array<std::uint8_t, 32> sha(std::initializer_list<Bytes> parts) {
  sha256::Hasher h;
  for (auto p : parts) h.update(p.data(), p.size());
  auto d = h.finish();
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), d.data(), 32);
  return out;
}

// Standard base64 with padding, at most 12,288 decoded bytes.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
  // The size is worked out from the text before anything is allocated: 8 characters with one '='
  // give 8 / 4 * 3 - 1 = 5 bytes.
  if (text.size() / 4 * 3 - pad > kDecodedMax) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  auto d = simd::base64::decodeStrict(text, out, simd::base64::Padding::required);
  if (!d) return std::nullopt;
  out.resize(d->size());
  return out;
}

// The algorithm's parameters may be absent, so one or two elements pass; the first has to be an
// object identifier.
bool algorithmShaped(const Tlv& t) {
  auto parts = derSequence(t, 2);
  return parts && !parts->empty() && (*parts)[0].tag == 0x06;
}
bool validityShaped(const Tlv& t) {
  auto parts = derSequence(t, 2);
  if (!parts || parts->size() != 2) return false;
  for (const auto& p : *parts) {
    // Tags 23 and 24 are UTCTime and GeneralizedTime, the two time forms X.509 allows.
    if (p.tag != 23 && p.tag != 24) return false;
  }
  return true;
}
bool nameShaped(const Tlv& t) {
  auto rdns = derSequence(t, 16);
  if (!rdns) return false;
  for (const auto& rdn : *rdns) {
    if (rdn.tag != 0x31) return false;
    // Each relative name is a SET (0x31). Relabelling its content as a SEQUENCE lets derSequence
    // split it, since the two differ in tag and not in layout.
    Tlv as_seq{rdn.body, 0x30};
    auto attrs = derSequence(as_seq, 16);
    if (!attrs) return false;
    for (const auto& a : *attrs) {
      auto pair = derSequence(a, 2);
      if (!pair || pair->size() != 2 || (*pair)[0].tag != 0x06) return false;
    }
  }
  return true;
}
// The first content byte of a BIT STRING counts unused bits. Keys and signatures are whole bytes,
// so it has to be 0, with at least one data byte after it.
bool bitStringShaped(const Tlv& t) { return t.tag == 0x03 && t.body.size() >= 2 && t.body[0] == 0; }
bool keyInfoShaped(const Tlv& t) {
  auto parts = derSequence(t, 2);
  if (!parts || parts->size() != 2) return false;
  auto alg = derSequence((*parts)[0], 2);
  // The second identifier is the named curve of an EC key. An RSA key carries NULL there and is
  // refused at this point.
  if (!alg || alg->size() != 2 || (*alg)[0].tag != 0x06 || (*alg)[1].tag != 0x06) return false;
  return bitStringShaped((*parts)[1]);
}

// The extensions of a shaped certificate: (id, critical, value) each.
struct Extension {
  Bytes id;
  bool critical = false;
  Bytes value;
};
std::optional<std::vector<Extension>> extensionsOf(Bytes der) {
  auto content = certificateShaped(der);
  if (!content) return std::nullopt;
  std::vector<Extension> out;
  std::size_t pos = 0;
  while (pos < content->size()) {
    if (out.size() == 16) return std::nullopt;
    auto ext = derNext(*content, pos);
    if (!ext) return std::nullopt;
    auto parts = derSequence(*ext, 3);
    if (!parts) return std::nullopt;
    Extension e;
    // Indexing without a check is possible because certificateShaped has already required two or
    // three parts in each extension, with the identifier first and the value last.
    e.id = (*parts)[0].body;
    e.value = parts->back().body;
    // The critical flag defaults to false and is then left out, so it exists only in the
    // three-part form.
    e.critical = parts->size() == 3 && (*parts)[1].body.size() == 1 && (*parts)[1].body[0] != 0;
    out.push_back(e);
  }
  return out;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March so that the leap
// day falls last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 = 0.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// Takes the broken-down time as UTC. The 64-bit day count widens the whole sum, so dates after
// 2038 do not overflow.
std::int64_t secondsOf(const mbedtls_x509_time& t) {
  return daysFromCivil(t.year, static_cast<unsigned>(t.mon), static_cast<unsigned>(t.day)) * 86'400 +
         t.hour * 3'600 + t.min * 60 + t.sec;
}

}  // namespace

std::span<const std::uint8_t> appleRootDer() { return {kAppleRootDer, sizeof kAppleRootDer}; }

// ---- DER ----

std::optional<Tlv> derNext(Bytes b, std::size_t& pos) {
  // Testing pos against the size first keeps the subtraction from wrapping. Two bytes are the
  // least a TLV can have: tag and length.
  if (pos > b.size() || b.size() - pos < 2) return std::nullopt;
  std::uint8_t tag = b[pos];
  // Five set low bits announce a tag number that continues in further bytes, a form this reader
  // does not take.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::uint8_t first = b[pos + 1];
  std::size_t at = pos + 2;
  std::size_t len = first;
  if (first >= 0x80) {
    std::size_t n = first - 0x80;
    // A count of 0 would mean BER's indefinite length, and a leading zero byte a length that is
    // not minimal; DER forbids both.
    if (n == 0 || n > 4 || b.size() - at < n || b[at] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | b[at + i];
    at += n;
    // Lengths below 128 have to use the one-byte form, so every length has one encoding. 82 01 2c
    // reads as 300, while 81 7f is refused.
    if (len < 128) return std::nullopt;
  }
  if (b.size() - at < len) return std::nullopt;
  Tlv t{b.subspan(at, len), tag};
  // The position moves only on success; after a refusal the caller's pos is unchanged.
  pos = at + len;
  return t;
}

// Accepts exactly one TLV that fills the input, so trailing bytes and empty input both fail.
std::optional<Tlv> derOnly(Bytes b) {
  std::size_t pos = 0;
  auto t = derNext(b, pos);
  if (!t || pos != b.size()) return std::nullopt;
  return t;
}

std::optional<std::vector<Tlv>> derSequence(const Tlv& tlv, std::size_t max) {
  if (tlv.tag != 0x30) return std::nullopt;
  std::vector<Tlv> out;
  std::size_t pos = 0;
  while (pos < tlv.body.size()) {
    // The limit is tested before another element is read, so a list of exactly max elements passes
    // and one more fails the whole sequence.
    if (out.size() == max) return std::nullopt;
    auto t = derNext(tlv.body, pos);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

// Walks constructed elements (bit 0x20) and leaves primitive content unread, so DER wrapped in an
// OCTET STRING is not examined here. Starting from depth 0, at most 16 levels of elements are
// read, which bounds the recursion. Empty input counts as well formed.
bool derWellFormed(Bytes b, int depth) {
  std::size_t pos = 0;
  while (pos < b.size()) {
    auto t = derNext(b, pos);
    if (!t) return false;
    if (t->tag & 0x20) {
      if (depth >= 15 || !derWellFormed(t->body, depth + 1)) return false;
    }
  }
  return true;
}

std::optional<Bytes> certificateShaped(Bytes der) {
  if (!derWellFormed(der, 0)) return std::nullopt;
  auto cert = derOnly(der);
  if (!cert) return std::nullopt;
  auto top = derSequence(*cert, 3);
  if (!top || top->size() != 3) return std::nullopt;
  if (!algorithmShaped((*top)[1]) || !bitStringShaped((*top)[2])) return std::nullopt;
  // The eight places are version, serial, signature algorithm, issuer, validity, subject, key and
  // extensions. The optional unique identifiers have no place: one at index 7 fails the 0xa3 test
  // below.
  auto tbs = derSequence((*top)[0], 8);
  if (!tbs || tbs->size() < 7) return std::nullopt;
  const auto& t = *tbs;
  // Version 3 is written as the INTEGER 2, because X.509 counts versions from zero.
  const std::uint8_t v3[] = {0x02, 0x01, 0x02};
  if (t[0].tag != 0xa0 || !equal(t[0].body, v3)) return std::nullopt;
  if (t[1].tag != 0x02 || !algorithmShaped(t[2]) || t[3].tag != 0x30 || !validityShaped(t[4]) ||
      !nameShaped(t[5]) || !keyInfoShaped(t[6])) {
    return std::nullopt;
  }
  // An empty span means a certificate in good shape without extensions, which callers must keep
  // apart from nullopt.
  if (t.size() == 7) return Bytes{};
  if (t[7].tag != 0xa3) return std::nullopt;
  auto inner = derOnly(t[7].body);
  if (!inner) return std::nullopt;
  auto exts = derSequence(*inner, 16);
  if (!exts) return std::nullopt;
  for (const auto& e : *exts) {
    auto parts = derSequence(e, 3);
    // The optional BOOLEAN sits in the middle, so the value is read as the last part whether there
    // are two or three.
    if (!parts || parts->size() < 2 || (*parts)[0].tag != 0x06 || parts->back().tag != 0x04) return std::nullopt;
    if (parts->size() == 3 && (*parts)[1].tag != 0x01) return std::nullopt;
  }
  return inner->body;
}

std::optional<Constraints> constraints(Bytes der) {
  auto exts = extensionsOf(der);
  if (!exts) return std::nullopt;
  Constraints c;
  for (std::size_t i = 0; i < exts->size(); ++i) {
    const auto& e = (*exts)[i];
    for (std::size_t j = 0; j < i; ++j) {
      // A repeated identifier fails the certificate; otherwise a later extension could replace the
      // constraints taken from an earlier one.
      if (equal((*exts)[j].id, e.id)) return std::nullopt;
    }
    if (equal(e.id, kOidBasicConstraints)) {
      auto seq = derOnly(e.value);
      if (!seq) return std::nullopt;
      auto parts = derSequence(*seq, 2);
      if (!parts) return std::nullopt;
      BasicConstraints bc;
      std::size_t k = 0;
      if (k < parts->size() && (*parts)[k].tag == 0x01) {
        // DER writes true as 0xff and omits false because it is the default, so an explicit false
        // is refused too.
        if ((*parts)[k].body.size() != 1 || (*parts)[k].body[0] != 0xff) return std::nullopt;
        bc.ca = true;
        ++k;
      }
      if (k < parts->size()) {
        const auto& n = (*parts)[k];
        // A path length has meaning only for a CA. Nine bytes are allowed because a 64-bit value
        // with its top bit set needs a leading zero byte to stay positive.
        if (!bc.ca || n.tag != 0x02 || n.body.empty() || n.body.size() > 9 || (n.body[0] & 0x80)) return std::nullopt;
        // A leading zero is accepted only where the sign bit requires it: 00 80 is 128, while 00
        // 05 is refused because 05 alone would do.
        if (n.body.size() > 1 && n.body[0] == 0 && !(n.body[1] & 0x80)) return std::nullopt;
        if (n.body.size() == 9 && n.body[0] != 0) return std::nullopt;
        std::uint64_t v = 0;
        for (auto byte : n.body) v = (v << 8) | byte;
        bc.path_len = v;
        ++k;
      }
      // Anything not consumed by the two optional fields is unexpected, for example a BOOLEAN in
      // second place.
      if (k != parts->size()) return std::nullopt;
      c.basic_constraints = bc;
    } else if (equal(e.id, kOidKeyUsage)) {
      auto bits = derOnly(e.value);
      if (!bits || bits->tag != 0x03 || bits->body.size() < 2 || bits->body[0] > 7) return std::nullopt;
      // Keeps the first byte of usage bits, which holds both flags tested by chainConstrained:
      // 0x80 for digital signatures and 0x04 for signing certificates.
      c.key_usage = KeyUsage{bits->body[1]};
    } else if (e.critical) {
      // X.509 requires a certificate to be rejected when a critical extension is not understood.
      // Other unknown extensions are passed over, the App Attest nonce among them when it is not
      // critical.
      return std::nullopt;
    }
  }
  return c;
}

// Judges what the certificates permit; their signatures and dates are left to signedBy. Absent
// constraints are tolerated on the root and the leaf, but the intermediate has to state that it is
// a CA and may sign certificates.
bool chainConstrained(Bytes root, Bytes intermediate, Bytes leaf) {
  auto r = constraints(root), i = constraints(intermediate), l = constraints(leaf);
  if (!r || !i || !l) return false;
  // A path length of 0 allows no intermediate below the root, and this chain always has one.
  if (r->basic_constraints && r->basic_constraints->path_len && *r->basic_constraints->path_len == 0) return false;
  if (!i->basic_constraints || !i->basic_constraints->ca) return false;
  if (!i->key_usage || !(i->key_usage->bits & KeyUsage::key_cert_sign)) return false;
  if (l->key_usage && !(l->key_usage->bits & KeyUsage::digital_signature)) return false;
  return true;
}

std::optional<std::array<std::uint8_t, 32>> appAttestNonce(Bytes der) {
  auto exts = extensionsOf(der);
  if (!exts) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> nonce;
  bool seen = false;
  for (const auto& e : *exts) {
    if (!equal(e.id, kOidAppAttestNonce)) continue;
    if (seen) return std::nullopt;
    seen = true;
    // The value is nested as SEQUENCE, then context tag 1, then a 32-byte OCTET STRING. Using
    // derOnly at each level rules out neighbours and trailing bytes.
    auto seq = derOnly(e.value);
    if (!seq || seq->tag != 0x30) return std::nullopt;
    auto tagged = derOnly(seq->body);
    if (!tagged || tagged->tag != 0xa1) return std::nullopt;
    auto octets = derOnly(tagged->body);
    if (!octets || octets->tag != 0x04 || octets->body.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> n;
    std::memcpy(n.data(), octets->body.data(), 32);
    nonce = n;
  }
  return nonce;
}

// ---- CBOR ----

std::optional<CborItem> cborNext(Bytes b, std::size_t& pos, int depth) {
  if (pos >= b.size()) return std::nullopt;
  // This call measures the whole item, nested content included; the code below then splits its
  // head from its body.
  auto len = push_attest::cborItem(b.subspan(pos), depth);
  if (!len) return std::nullopt;
  Bytes whole = b.subspan(pos, *len);
  std::uint8_t major = whole[0] >> 5, info = whole[0] & 31;
  std::size_t head = 1;
  std::uint64_t arg = info;
  if (info >= 24) {
    // Info values 24 to 27 put the argument in the next 1, 2, 4 or 8 bytes, big-endian. The head
    // 59 01 2c has major type 2 and info 25, so two bytes follow and the argument is 300.
    std::size_t n = std::size_t{1} << (info - 24);
    arg = 0;
    for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | whole[1 + i];
    head += n;
  }
  CborItem item;
  item.major = major;
  item.argument = arg;
  // Integers (0, 1) and simple values (7) are complete in their head and leave body empty.
  if (major >= 2 && major <= 6) item.body = whole.subspan(head);
  pos += *len;
  return item;
}

// Keys and values are views into the encoded bytes, so the decoded buffer has to outlive the
// result. A repeated key fails the map, which leaves cborFind with one possible answer.
std::optional<std::vector<CborField>> cborMap(const CborItem& item) {
  if (item.major != 5 || item.argument > 8) return std::nullopt;
  std::vector<CborField> out;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < item.argument; ++i) {
    // Children start at depth 1, so the map around them counts toward the nesting limit.
    auto k = cborNext(item.body, pos, 1);
    if (!k || k->major != 3) return std::nullopt;
    std::string_view key(reinterpret_cast<const char*>(k->body.data()), k->body.size());
    for (const auto& f : out) {
      if (f.key == key) return std::nullopt;
    }
    auto v = cborNext(item.body, pos, 1);
    if (!v) return std::nullopt;
    out.push_back({key, *v});
  }
  return out;
}

// The pointer refers to an element of fields and lasts only as long as that vector is alive and
// unmodified.
const CborItem* cborFind(const std::vector<CborField>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

std::optional<std::array<Bytes, 2>> cborByteStrings(const CborItem& item) {
  if (item.major != 4 || item.argument != 2) return std::nullopt;
  std::size_t pos = 0;
  std::array<Bytes, 2> out;
  for (auto& o : out) {
    auto s = cborNext(item.body, pos, 1);
    if (!s || s->major != 2) return std::nullopt;
    o = s->body;
  }
  return out;
}

// ---- X.509 ----

struct Certificate::State {
  mbedtls_x509_crt crt;
  // Initialising first lets the destructor free the structure even when parsing stopped halfway or
  // did not begin.
  State() { mbedtls_x509_crt_init(&crt); }
  ~State() { mbedtls_x509_crt_free(&crt); }
};

Certificate::Certificate(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here, where State is complete, because the header only declares it and unique_ptr needs
// the full type to delete it.
Certificate::~Certificate() = default;

std::unique_ptr<Certificate> Certificate::parse(Bytes der) {
  // The strict shape check runs first, so the library's parser sees only input that has passed it.
  if (!certificateShaped(der)) return nullptr;
  auto s = std::make_unique<State>();
  if (mbedtls_x509_crt_parse_der(&s->crt, der.data(), der.size()) != 0) return nullptr;
  if (mbedtls_pk_get_type(&s->crt.pk) != MBEDTLS_PK_ECKEY) return nullptr;
  // These fields describe how the issuer signed this certificate, which is separate from the
  // subject key tested above.
  if (s->crt.sig_pk != MBEDTLS_PK_ECDSA || (s->crt.sig_md != MBEDTLS_MD_SHA256 && s->crt.sig_md != MBEDTLS_MD_SHA384)) {
    return nullptr;
  }
  return std::unique_ptr<Certificate>(new Certificate(std::move(s)));
}

std::optional<std::array<std::uint8_t, 65>> Certificate::p256Key() const {
  const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(s_->crt.pk);
  if (!ec || ec->grp.id != MBEDTLS_ECP_DP_SECP256R1) return std::nullopt;
  std::array<std::uint8_t, 65> out;
  std::size_t n = 0;
  // 65 bytes are the 0x04 marker and two 32-byte coordinates, the same layout that assertion reads
  // back.
  if (mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &n, out.data(), out.size()) != 0 ||
      n != 65 || out[0] != 0x04) {
    return std::nullopt;
  }
  return out;
}

Result<void> signedBy(const Certificate& subject, const Certificate& issuer, std::int64_t unexpired_at_s,
                      std::int64_t valid_by_s) {
  const auto& s = subject.state().crt;
  const auto& i = issuer.state().crt;
  std::int64_t not_before = secondsOf(s.valid_from), not_after = secondsOf(s.valid_to);
  // The two times may differ. With validity 1000 to 2000, unexpired_at_s 1900 and valid_by_s 2100,
  // the certificate passes although it has ended by 2100.
  if (not_before < 0 || not_after < 0 || not_before > valid_by_s || not_after < unexpired_at_s ||
      not_before > not_after) {
    return fail(Error::ChainInvalid);
  }
  // Names are compared as raw DER, so two spellings of the same name in different string types do
  // not match.
  if (s.issuer_raw.len != i.subject_raw.len || std::memcmp(s.issuer_raw.p, i.subject_raw.p, s.issuer_raw.len) != 0) {
    return fail(Error::ChainInvalid);
  }
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(s.sig_md);
  if (!md || s.sig_md == MBEDTLS_MD_MD5 || s.sig_md == MBEDTLS_MD_MD2) return fail(Error::ChainInvalid);
  unsigned char hash[MBEDTLS_MD_MAX_SIZE];
  if (mbedtls_md(md, s.tbs.p, s.tbs.len, hash) != 0) return fail(Error::ChainInvalid);
  // The digest covers the signed part as it was received, without re-encoding. The cast is there
  // because the library takes a non-const key context.
  if (mbedtls_pk_verify_ext(s.sig_pk, s.sig_opts, const_cast<mbedtls_pk_context*>(&i.pk), s.sig_md, hash,
                            mbedtls_md_get_size(md), s.sig.p, s.sig.len) != 0) {
    return fail(Error::ChainInvalid);
  }
  return {};
}

std::array<std::uint8_t, 32> rpIdHash(std::string_view app_id) {
  return sha({Bytes(reinterpret_cast<const std::uint8_t*>(app_id.data()), app_id.size())});
}

bool keyIdMatches(std::string_view key_id, const std::array<std::uint8_t, 32>& expected) {
  if (key_id.size() != 44) return false;
  // 44 characters can decode to 33 bytes when unpadded, so the buffer has room for that; the size
  // test below then admits only the 32-byte result of a single '='.
  std::array<std::uint8_t, 33> out;
  auto d = simd::base64::decodeStrict(key_id, out, simd::base64::Padding::required);
  return d && d->size() == 32 && std::memcmp(d->data(), expected.data(), 32) == 0;
}

// ---- the verifier ----

Result<push_attest::AttestedKey> AppleVerifier::attest(const push_attest::Input& input, std::string_view key_id,
                                                       std::string_view attestation) const {
  // The steps run from parsing, through the fields that tie the attestation to this request and
  // app, to the certificate chain. Until the chain is verified at the end, the fields are just
  // claims, so no key is returned before then.
  auto raw = decodeBase64(attestation);
  if (!raw) return fail(Error::AttestationMalformed);
  std::size_t pos = 0;
  auto top = cborNext(*raw, pos);
  // The item has to end where the decoded bytes end; data after it makes the attestation
  // malformed.
  if (!top || pos != raw->size()) return fail(Error::AttestationMalformed);
  auto map = cborMap(*top);
  if (!map) return fail(Error::AttestationMalformed);
  const CborItem* fmt = cborFind(*map, "fmt");
  if (!fmt || fmt->major != 3) return fail(Error::AttestationMalformed);
  if (std::string_view(reinterpret_cast<const char*>(fmt->body.data()), fmt->body.size()) != "apple-appattest") {
    return fail(Error::FormatUnsupported);
  }
  const CborItem* auth = cborFind(*map, "authData");
  const CborItem* stmt = cborFind(*map, "attStmt");
  if (!auth || auth->major != 2 || !stmt) return fail(Error::AttestationMalformed);
  auto stmt_map = cborMap(*stmt);
  if (!stmt_map) return fail(Error::AttestationMalformed);
  const CborItem* x5c = cborFind(*stmt_map, "x5c");
  if (!x5c) return fail(Error::AttestationMalformed);
  auto certs = cborByteStrings(*x5c);
  if (!certs) return fail(Error::AttestationMalformed);

  Bytes ad = auth->body;
  // The fixed part is 32 bytes of application id hash, 1 of flags, 4 of counter, 16 of AAGUID and
  // 2 of credential length: 55 in all.
  if (ad.size() < 55) return fail(Error::AttestationMalformed);
  std::size_t cred_len = (std::size_t{ad[53]} << 8) | ad[54];
  // Bytes after the credential id are permitted and not read; the public key is taken from the
  // leaf certificate.
  if (cred_len > ad.size() - 55) return fail(Error::AttestationMalformed);
  auto leaf = Certificate::parse((*certs)[0]);
  auto intermediate = Certificate::parse((*certs)[1]);
  if (!leaf || !intermediate) return fail(Error::AttestationMalformed);
  auto leaf_key = leaf->p256Key();
  auto nonce = appAttestNonce((*certs)[0]);
  if (!leaf_key || !nonce) return fail(Error::AttestationMalformed);

  // The leaf has to carry the hash of this authenticator data and this request hash, so an
  // attestation made for another request does not match.
  if (sha({ad, input.request_hash}) != *nonce) return fail(Error::NonceMismatch);
  auto rp = rpIdHash(cfg_.app_id);
  if (!equal(ad.subspan(0, 32), rp)) return fail(Error::RpIdMismatch);
  // The four counter bytes are OR-ed together, so one nonzero byte is enough to refuse; a newly
  // attested key starts at 0.
  if (ad[33] | ad[34] | ad[35] | ad[36]) return fail(Error::CounterNonZero);
  if (!equal(ad.subspan(37, 16), kProductionAaguid)) return fail(Error::AaguidMismatch);
  auto key_hash = sha({*leaf_key});
  // The length test comes first and, with the bound checked earlier, guarantees that the 32-byte
  // slice exists. The credential id has to be the SHA-256 of the leaf's public key.
  if (cred_len != 32 || !equal(ad.subspan(55, 32), key_hash)) return fail(Error::CredentialIdMismatch);
  if (!keyIdMatches(key_id, key_hash)) return fail(Error::KeyIdMismatch);

  Bytes root_der(cfg_.root_der.data(), cfg_.root_der.size());
  if (!chainConstrained(root_der, (*certs)[1], (*certs)[0])) return fail(Error::ChainInvalid);
  auto root = Certificate::parse(root_der);
  if (!root) return fail(Error::ChainInvalid);
  // The leaf needs to be unexpired at the challenge time rather than now, so one that ran out
  // between challenge and submission still passes. The two certificates above it have to be valid
  // now.
  KEL_TRY_VOID(signedBy(*leaf, *intermediate, input.challenge_t_s, input.now_s));
  KEL_TRY_VOID(signedBy(*intermediate, *root, input.now_s, input.now_s));
  // The root is checked against itself, which covers its own dates and its self-signature.
  KEL_TRY_VOID(signedBy(*root, *root, input.now_s, input.now_s));
  push_attest::AttestedKey key;
  key.key_id = key_hash;
  key.public_key = *leaf_key;
  return key;
}

Result<void> AppleVerifier::assertion(const push_attest::Input& input, const push_attest::CertifiedKey& certified,
                                      std::string_view text) const {
  auto raw = decodeBase64(text);
  if (!raw) return fail(Error::AssertionMalformed);
  std::size_t pos = 0;
  auto top = cborNext(*raw, pos);
  if (!top || pos != raw->size()) return fail(Error::AssertionMalformed);
  auto map = cborMap(*top);
  if (!map || map->empty()) return fail(Error::AssertionMalformed);
  const CborItem* sig = cborFind(*map, "signature");
  const CborItem* auth = cborFind(*map, "authenticatorData");
  // 37 bytes are the application id hash, the flags and the counter; an assertion needs no
  // credential data after them.
  if (!sig || sig->major != 2 || !auth || auth->major != 2 || auth->body.size() < 37) {
    return fail(Error::AssertionMalformed);
  }
  auto der = derOnly(sig->body);
  if (!der) return fail(Error::AssertionMalformed);
  auto rs = derSequence(*der, 2);
  // An ECDSA signature is a SEQUENCE of the INTEGERs r and s. The outer shape is settled here,
  // before the library reads the numbers.
  if (!rs || rs->size() != 2 || (*rs)[0].tag != 0x02 || (*rs)[1].tag != 0x02) return fail(Error::AssertionMalformed);

  mbedtls_ecdsa_context ctx;
  mbedtls_ecdsa_init(&ctx);
  // Releases the context on every return below, including the early failures.
  struct Free {
    mbedtls_ecdsa_context* c;
    ~Free() { mbedtls_ecdsa_free(c); }
  } free_ctx{&ctx};
  // The order matters: the curve has to be loaded before the point can be read, and the point read
  // before it can be checked to lie on the curve.
  if (mbedtls_ecp_group_load(&ctx.grp, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
      mbedtls_ecp_point_read_binary(&ctx.grp, &ctx.Q, certified.key.public_key.data(), 65) != 0 ||
      mbedtls_ecp_check_pubkey(&ctx.grp, &ctx.Q) != 0) {
    return fail(Error::SignatureMismatch);
  }
  auto nonce = sha({auth->body, input.request_hash});
  // The nonce is itself the signed message, and ECDSA with SHA-256 hashes its message, hence the
  // second hash.
  auto digest = sha({nonce});
  if (mbedtls_ecdsa_read_signature(&ctx, digest.data(), digest.size(), sig->body.data(), sig->body.size()) != 0) {
    return fail(Error::SignatureMismatch);
  }
  // Compared after the signature has been verified, so RpIdMismatch means a correctly signed
  // assertion for a different application id.
  if (!equal(auth->body.subspan(0, 32), rpIdHash(cfg_.app_id))) return fail(Error::RpIdMismatch);
  return {};
}

// Callers get the same refusal for every failed check; the specific error goes to the log only.
push_attest::Verdict AppleVerifier::appAttest(const push_attest::Input& input, std::string_view key_id,
                                              std::string_view attestation) {
  auto r = attest(input, key_id, attestation);
  if (!r) {
    log.info("attestation refused err={}", errorName(r.error()));
    return push_attest::Refusal::proof_invalid;
  }
  return push_attest::Accepted{*r};
}

push_attest::Verdict AppleVerifier::appAssert(const push_attest::Input& input,
                                              const push_attest::CertifiedKey& certified, std::string_view text) {
  auto r = assertion(input, certified, text);
  if (!r) {
    log.info("assertion refused err={}", errorName(r.error()));
    return push_attest::Refusal::proof_invalid;
  }
  // No key is returned, since the caller already supplied the certified one.
  return push_attest::Accepted{};
}

// Forwards the call unchanged, so android_ has to be non-null whenever this method is used.
push_attest::Verdict AppleVerifier::playIntegrity(const push_attest::Input& input, std::string_view token) {
  return android_->playIntegrity(input, token);
}

}  // namespace kel::push_attest_apple
