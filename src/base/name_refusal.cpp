#include "base/name_refusal.h"

#include "base/private_file.h"

namespace kel::name_refusal {

std::string Refusal::sentence() const { return path.empty() ? std::string() : name_refusal::sentence(path, cause); }

Refusal at(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return Refusal(e);
  return Refusal(e, std::string(path));
}

std::string sentence(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return {};
  return std::string(path) + " is not a regular file of this account that kel may use (" +
         std::string(errorName(e)) + "): move it aside, then retry";
}

bool isSentence(std::string_view text) {
  constexpr std::string_view kRemedy = "): move it aside, then retry";
  return text.size() > kRemedy.size() && text.substr(text.size() - kRemedy.size()) == kRemedy &&
         text.find(" is not a regular file of this account that kel may use (") != std::string_view::npos;
}

std::optional<Refusal> fromSentence(std::string_view text, Error e) {
  constexpr std::string_view kMiddle = " is not a regular file of this account that kel may use (";
  constexpr std::string_view kRemedy = "): move it aside, then retry";
  if (!isSentence(text) || text.find('\n') != std::string_view::npos) return std::nullopt;
  const std::size_t middle = text.rfind(kMiddle);
  const std::string_view path = text.substr(0, middle);
  const std::string_view name =
      text.substr(middle + kMiddle.size(), text.size() - kRemedy.size() - middle - kMiddle.size());
  for (const ErrorRow& row : kErrorTable) {
    if (row.name != name || !private_file::refusedAsForeign(row.error)) continue;
    return Refusal(e, std::string(path), row.error);
  }
  return std::nullopt;
}

}  // namespace kel::name_refusal
