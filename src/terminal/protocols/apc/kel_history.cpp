#include "terminal/protocols/apc/kel_history.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/hex.h"
#include "base/out_of_memory.h"
#include "simd/base64.h"
#include "terminal/primitives/int_text.h"

namespace kel::terminal::apc::kel_history {
namespace {

using Reason = Command::InvalidPage::Reason;

Command invalidPage(std::uint64_t nonce, Reason reason) {
  return Command{Command::InvalidPage{nonce, reason}};
}

}  // namespace

bool CommandParser::Budget::reserve(std::size_t n) {
  if (refused) return false;
  std::size_t next;
  if (__builtin_add_overflow(used, n, &next) || next > limit) {
    refused = true;
    return false;
  }
  used = next;
  return true;
}

Result<std::uint64_t> parseNonce(std::string_view bytes) {
  if (bytes.size() < 16) return fail(Error::InvalidFormat);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = bytes[i];
    if (!hex::isLowerDigit(c)) return fail(Error::InvalidFormat);
    v = (v << 4) | static_cast<std::uint64_t>(hex::lowerDigitValue(c));
  }
  return v;
}

Result<Command> parse(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[1] != ';') return fail(Error::InvalidFormat);
  const char kind = bytes[0];
  std::string_view rest = bytes.substr(2);
  switch (kind) {
    case 'e': {
      const std::uint64_t nonce = KEL_TRY(parseNonce(rest));
      if (rest.size() == 16) return Command{Command::End{nonce, false}};
      if (rest.substr(16) == ";truncated") return Command{Command::End{nonce, true}};
      return fail(Error::InvalidFormat);
    }
    case 'p': {
      const std::uint64_t nonce = KEL_TRY(parseNonce(rest));
      if (rest.size() == 16 || rest[16] != ';') return invalidPage(nonce, Reason::malformed);
      const std::string_view text = rest.substr(17);
      const std::size_t n = text.size();
      if (n % 4 != 0) return invalidPage(nonce, Reason::malformed);
      std::size_t size = n / 4 * 3;
      if (n > 0 && text[n - 1] == '=') {
        --size;
        if (text[n - 2] == '=') --size;
      }
      if (size == 0) return invalidPage(nonce, Reason::malformed);
      if (size > kMaxRecordBytes) return invalidPage(nonce, Reason::record_too_large);
      std::vector<std::uint8_t> record;
      if (!out_of_memory::attempt([&] {
        record.resize(size);
      })) {
        return fail(Error::OutOfMemory);
      }
      auto decoded = simd::base64::decodeStrict(text, record, simd::base64::Padding::required);
      if (!decoded || decoded->size() != size) return invalidPage(nonce, Reason::malformed);
      return Command{Command::Page{nonce, std::move(record), 0, 0}};
    }
    case 'b': {
      std::string_view fields[3];
      std::size_t count = 0;
      std::size_t start = 0;
      for (;;) {
        const std::size_t semi = rest.find(';', start);
        const std::string_view field = rest.substr(start, semi == std::string_view::npos ? semi : semi - start);
        if (count == 3) return fail(Error::InvalidFormat);  // a fourth field
        fields[count++] = field;
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
      if (count != 3 || fields[0].size() != 16) return fail(Error::InvalidFormat);
      const std::uint64_t nonce = KEL_TRY(parseNonce(fields[0]));
      const int_text::Form digits{10, false};
      auto rows = int_text::parseUnsigned(fields[1], UINT64_MAX, digits);
      auto cols = int_text::parseUnsigned(fields[2], UINT16_MAX, digits);
      if (!rows || !cols || *cols == 0) return fail(Error::InvalidFormat);
      return Command{Command::Begin{nonce, *rows, static_cast<std::uint16_t>(*cols)}};
    }
    default: return fail(Error::InvalidFormat);
  }
}

bool CommandParser::beginsWithPage() const { return data_len_ >= 2 && held().substr(0, 2) == "p;"; }

Result<void> CommandParser::checkPageHeader() {
  const std::string_view h = held();
  auto nonce = parseNonce(h.substr(2));
  if (!nonce || h[18] != ';') {
    invalid_header_ = true;
    return {};
  }
  std::array<std::uint8_t, 12> head{};
  auto decoded = simd::base64::decodeStrict(h.substr(19, 16), head, simd::base64::Padding::required);
  if (!decoded || decoded->size() != head.size()) {
    invalid_header_ = true;
    return {};
  }
  const std::uint16_t tag = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
  if (tag != 3) {
    invalid_header_ = true;
    return {};
  }
  const std::uint32_t len = static_cast<std::uint32_t>(head[2]) | (static_cast<std::uint32_t>(head[3]) << 8) |
                            (static_cast<std::uint32_t>(head[4]) << 16) |
                            (static_cast<std::uint32_t>(head[5]) << 24);
  if (len > kMaxRecordPayload) {
    invalid_header_ = true;
    invalid_reason_ = Reason::record_too_large;
    return {};
  }
  const std::size_t expected = 19 + 4 * ((std::size_t{len} + 10 + 2) / 3);
  if (expected > max_bytes_ || !budget_.reserve(expected)) {
    overflowed_ = true;
    return {};
  }
  if (!out_of_memory::attempt([&] {
    page_data_.emplace(expected);
  })) {
    return fail(Error::OutOfMemory);
  }
  std::memcpy(page_data_->data(), inline_data_.data(), kPageHeaderBytes);
  page_len_ = kPageHeaderBytes;
  record_len_ = std::size_t{len} + 10;
  return {};
}

Result<void> CommandParser::feedByte(std::uint8_t c) {
  const bool prefix_of_page = (data_len_ == 0) || (data_len_ == 1 && inline_data_[0] == 'p') || beginsWithPage();
  const bool inside_header = prefix_of_page && data_len_ < 18;
  if ((!inside_header && data_len_ >= max_bytes_) || data_len_ == inline_data_.size()) {
    overflowed_ = true;
    return {};
  }
  inline_data_[data_len_++] = c;
  if (data_len_ == 18 && max_bytes_ < 19 && beginsWithPage()) {
    overflowed_ = true;
    return {};
  }
  if (data_len_ == kPageHeaderBytes && beginsWithPage()) return checkPageHeader();
  return {};
}

Result<void> CommandParser::feedSlice(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (overflowed_ || invalid_header_) return {};
    if (page_data_) {
      const std::size_t room = page_data_->size() - page_len_;
      const std::size_t n = std::min(room, bytes.size() - i);
      std::memcpy(page_data_->data() + page_len_, bytes.data() + i, n);
      page_len_ += n;
      i += n;
      if (i < bytes.size()) overflowed_ = true;
      return {};
    }
    KEL_TRY_VOID(feedByte(static_cast<std::uint8_t>(bytes[i++])));
  }
  return {};
}

Result<Command> CommandParser::complete() {
  if (overflowed_ || invalid_header_) {
    if (beginsWithPage()) {
      if (auto nonce = parseNonce(held().substr(2))) {
        return invalidPage(*nonce, invalid_header_ ? invalid_reason_ : Reason::apc_too_large);
      }
    }
    return fail(Error::InvalidFormat);
  }
  if (page_data_) {
    const std::uint64_t nonce = *parseNonce(held().substr(2));
    if (page_len_ < page_data_->size()) return invalidPage(nonce, Reason::malformed);
    if (!budget_.reserve(record_len_)) return invalidPage(nonce, Reason::record_too_large);
    const std::string_view text(reinterpret_cast<const char*>(page_data_->data()), page_data_->size());
    Command cmd = KEL_TRY(parse(text));
    if (auto* page = std::get_if<Command::Page>(&cmd.v)) {
      page->apc_bytes = page_data_->size();
      page->charged_aux_bytes = budget_.used;
    }
    return cmd;
  }
  // A page shorter than its fixed header cannot carry a checked record.
  if (beginsWithPage()) {
    if (auto nonce = parseNonce(held().substr(2))) return invalidPage(*nonce, Reason::malformed);
    return fail(Error::InvalidFormat);
  }
  return parse(held());
}

}  // namespace kel::terminal::apc::kel_history
