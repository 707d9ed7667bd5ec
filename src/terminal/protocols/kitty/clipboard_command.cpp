#include "terminal/protocols/kitty/clipboard_command.h"

#include <vector>

#include "base/utf8.h"
#include "simd/base64.h"
#include "terminal/protocols/kitty/clipboard_grants.h"

namespace kel::terminal::kitty::clipboard_command {
namespace {

std::optional<Operation> operationFromName(std::string_view s) {
  if (s == "read") return Operation::read;
  if (s == "write") return Operation::write;
  if (s == "wdata") return Operation::wdata;
  if (s == "walias") return Operation::walias;
  return std::nullopt;
}

Result<std::string> decodeStrict(std::string_view text) {
  std::vector<std::uint8_t> buf(simd::base64::maxLength(text));
  auto r = simd::base64::decodeStrict(text, buf, simd::base64::Padding::required);
  if (!r) {
    clipboard_grants::wipeBytes(buf.data(), buf.size());
    return fail(r.error());
  }
  std::string out(reinterpret_cast<const char*>(r->data()), r->size());
  // The buffer may hold a password: leave no copy in freed memory.
  clipboard_grants::wipeBytes(buf.data(), buf.size());
  return out;
}

}  // namespace

std::string_view operationName(Operation op) {
  switch (op) {
    case Operation::read: return "read";
    case Operation::walias: return "walias";
    case Operation::wdata: return "wdata";
    case Operation::write: return "write";
  }
  return "read";
}

std::string_view statusName(Status s) {
  static constexpr std::string_view kNames[] = {"DATA",  "DONE",   "EBUSY", "EFBIG", "EINVAL",
                                                "EIO",   "ENOSYS", "EPERM", "OK"};
  return kNames[static_cast<std::size_t>(s)];
}

Metadata::~Metadata() { clipboard_grants::wipeBytes(pw.data(), pw.size()); }

std::optional<Metadata::Raw> Metadata::Raw::parse(std::string_view metadata) {
  Raw raw;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = metadata.find(':', pos);
    const std::string_view field = metadata.substr(pos, end == std::string_view::npos ? end : end - pos);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "type") raw.op = value;
    else if (key == "loc") raw.loc = value;
    else if (key == "id") raw.id = value;
    else if (key == "mime") raw.mime = value;
    else if (key == "pw") raw.pw = value;
    else if (key == "name") raw.name = value;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return raw;
}

std::optional<Operation> Metadata::operation(std::string_view metadata) {
  auto raw = Raw::parse(metadata);
  if (!raw || !raw->op) return std::nullopt;
  return operationFromName(*raw->op);
}

Result<std::string> Metadata::decodeValue(std::string_view text, std::size_t max_len) {
  if (text.size() > clipboard::base64Length(max_len)) return fail(Error::Overflow);
  auto s = KEL_TRY(decodeStrict(text));
  if (!isValidUtf8(s) || s.size() > max_len) {
    clipboard_grants::wipeBytes(s.data(), s.size());
    return fail(Error::InvalidData);
  }
  return s;
}

std::string Metadata::sanitizeId(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() >= kMaxIdBytes) break;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (ok) out += c;
  }
  return out;
}

Result<std::optional<Metadata>> Metadata::parse(std::string_view metadata) {
  auto raw = Raw::parse(metadata);
  if (!raw || !raw->op) return std::optional<Metadata>{};
  auto op = operationFromName(*raw->op);
  if (!op) return std::optional<Metadata>{};
  Metadata m;
  m.op = *op;
  m.loc = raw->loc == "primary" ? clipboard::Location::primary : clipboard::Location::standard;
  m.id = sanitizeId(raw->id);
  if (!raw->mime.empty()) {
    m.mime = KEL_TRY(decodeValue(raw->mime, kMaxMimeBytes));
  }
  if (!raw->pw.empty()) {
    auto pw = decodeValue(raw->pw, kMaxPwBytes);
    if (pw) m.pw = std::move(*pw);
    else if (pw.error() != Error::Overflow) return fail(pw.error());
  }
  if (!raw->name.empty()) {
    m.name = KEL_TRY(decodeValue(raw->name, kMaxNameBytes));
  }
  return std::optional<Metadata>(std::move(m));
}

Result<Payload> Payload::init(std::string_view text) {
  auto s = KEL_TRY(decodeStrict(text));
  return Payload{std::move(s)};
}

bool Payload::isValidUtf8() const { return clipboard_command::isValidUtf8(data); }

bool isValidUtf8(std::string_view bytes) { return utf8::isValid(bytes); }

}  // namespace kel::terminal::kitty::clipboard_command
