#include "base/name_refusal.h"

#include "base/io_ctx.h"
#include "base/private_file.h"

namespace kel::name_refusal {
namespace {

constexpr std::string_view kFileMiddle = " is not a regular file of this account that kel may use (";
constexpr std::string_view kFileRemedy = "): move it aside, then retry";
constexpr std::string_view kDirRemedy = ", then retry";
constexpr std::string_view kSocketMiddle = " is not a socket of this account that kel may replace (";
constexpr std::string_view kReplacedMiddle = " cannot be replaced in its directory (";
constexpr std::string_view kReplacedRemedy =
    "): the directory refuses this account's new files, renames or removals there; give them back to this "
    "account";

// What a directory sentence says lies at the name, by its error.
struct DirForm {
  Error error;
  std::string_view middle;
};
constexpr DirForm kDirForms[] = {
    {Error::NotDir, " is not a directory ("},
    {Error::PrivateFileNotPrivate, " is a directory of another account ("},
    {Error::AccessDenied, " is a directory this account cannot enter or write ("},
    {Error::InsecureDirectory, " is a directory other accounts may open ("},
};

const DirForm* dirForm(Error e) {
  for (const DirForm& f : kDirForms) {
    if (f.error == e) return &f;
  }
  return nullptr;
}

}  // namespace

std::string Refusal::sentence() const {
  if (path.empty()) return {};
  // A directory refusal read back from another process's sentence is told
  // as that process worded it: its remedy names the aside it chose.
  if ((directory || worded) && !detail.empty()) return detail;
  if (socket) return socketSentence(path, cause);
  if (replaced) return replacedSentence(path, cause);
  return directory ? directorySentence(path, cause) : name_refusal::sentence(path, cause);
}

Refusal at(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return Refusal(e);
  return Refusal(e, std::string(path));
}

Refusal replacing(std::string_view path, Error e) {
  if (e != Error::AccessDenied) return at(path, e);
  Refusal r(e, std::string(path));
  r.replaced = true;
  return r;
}

std::string replacedSentence(std::string_view path, Error e) {
  if (e != Error::AccessDenied) return sentence(path, e);
  return std::string(path) + std::string(kReplacedMiddle) + std::string(errorName(e)) + std::string(kReplacedRemedy) +
         std::string(kDirRemedy);
}

Refusal worded(Error e, std::string_view path, std::string told) {
  Refusal r(e, std::string(path));
  r.detail = std::move(told);
  r.worded = true;
  return r;
}

std::string sentence(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return {};
  return std::string(path) + std::string(kFileMiddle) + std::string(errorName(e)) + std::string(kFileRemedy);
}

Refusal atDirectory(std::string_view path, Error e) {
  if (dirForm(e) == nullptr) return Refusal(e);
  Refusal r(e, std::string(path));
  r.directory = true;
  return r;
}

Refusal asDirectory(Refusal r, bool foreign) {
  if (r.path.empty()) return r;
  switch (r.cause) {
    case Error::SymLinkLoop:
    case Error::PrivateFileNotRegular:
    case Error::NotDir: r.cause = Error::NotDir; break;
    case Error::PrivateFileNotPrivate:
      if (!foreign) return r;
      break;
    default: return r;
  }
  r.directory = true;
  return r;
}

Refusal atSocket(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return Refusal(e);
  Refusal r(e, std::string(path));
  r.socket = true;
  return r;
}

std::string socketSentence(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return {};
  const auto typed = typedPath(path);
  const auto aside = typedPath(std::string(path) + ".aside-" + std::to_string(io_ctx::systemClock().wallMs()));
  const std::string remedy = typed && aside ? "move it aside (`mv " + *typed + " " + *aside + "`)" : "move it aside";
  return std::string(path) + std::string(kSocketMiddle) + std::string(errorName(e)) + "): " + remedy +
         std::string(kDirRemedy);
}

std::string directorySentence(std::string_view path, Error e, std::string_view through) {
  const DirForm* form = dirForm(e);
  if (form == nullptr) return {};
  // Typed through another host's ssh, the remote shell reads the path
  // again: only a path no shell reads specially is shown there.
  auto typed = typedPath(path);
  if (!through.empty() && typed && *typed != path) typed.reset();
  const std::string before = through.empty() ? std::string() : std::string(through) + " ";
  std::string remedy;
  if (e == Error::InsecureDirectory) {
    remedy = typed ? "close it to them (`" + before + "chmod go= " + *typed + "`)" : "close it to other accounts";
  } else if (e == Error::AccessDenied) {
    remedy = typed ? "give it back to this account (`chmod u+rwx " + *typed + "`)" : "give it back to this account";
  } else {
    const auto aside =
        typedPath(std::string(path) + ".aside-" + std::to_string(io_ctx::systemClock().wallMs()));
    remedy = typed && aside ? "move it aside and make it again (`mv " + *typed + " " + *aside + " && mkdir -m 700 " +
                                  *typed + "`)"
                            : "move it aside, then make it again";
  }
  return std::string(path) + std::string(form->middle) + std::string(errorName(e)) + "): " + remedy +
         std::string(kDirRemedy);
}

// A path as a shell takes it when typed: bare when it holds only characters
// no shell reads specially, else in single quotes; none when it holds a
// quote or a control byte, which a typed command could not carry safely.
std::optional<std::string> typedPath(std::string_view path) {
  bool plain = !path.empty();
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\'') return std::nullopt;
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || u >= 0x80;
    if (!safe) plain = false;
  }
  if (plain) return std::string(path);
  return "'" + std::string(path) + "'";
}

Refusal toldThrough(Refusal r, std::string_view through) {
  if (!r.directory || r.cause != Error::InsecureDirectory || r.path.empty() || through.empty()) return r;
  r.detail = directorySentence(r.path, r.cause, through);
  return r;
}

namespace {

// The directory refusal `text` tells, when it is one.
std::optional<Refusal> fromDirectorySentence(std::string_view text, Error e) {
  if (text.size() <= kDirRemedy.size() || !text.ends_with(kDirRemedy)) return std::nullopt;
  for (const DirForm& f : kDirForms) {
    const std::size_t middle = text.find(f.middle);
    if (middle == std::string_view::npos || middle == 0) continue;
    const std::string_view after = text.substr(middle + f.middle.size());
    const std::string name = std::string(errorName(f.error)) + "): ";
    if (!after.starts_with(name)) continue;
    Refusal r(e, std::string(text.substr(0, middle)), f.error);
    r.directory = true;
    r.detail = std::string(text);
    return r;
  }
  return std::nullopt;
}

// The socket refusal `text` tells, when it is one: kept in its words, whose
// remedy names the aside the process that met it chose.
std::optional<Refusal> fromSocketSentence(std::string_view text, Error e) {
  if (text.size() <= kDirRemedy.size() || !text.ends_with(kDirRemedy)) return std::nullopt;
  const std::size_t middle = text.find(kSocketMiddle);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  const std::string_view after = text.substr(middle + kSocketMiddle.size());
  for (const ErrorRow& row : kErrorTable) {
    if (!private_file::refusedAsForeign(row.error)) continue;
    if (!after.starts_with(std::string(row.name) + "): ")) continue;
    Refusal r = worded(e, text.substr(0, middle), std::string(text));
    r.cause = row.error;
    r.socket = true;
    return r;
  }
  return std::nullopt;
}

// The refusal of a replacement `text` tells, when it is one.
std::optional<Refusal> fromReplacedSentence(std::string_view text, Error e) {
  const std::string tail = std::string(errorName(Error::AccessDenied)) + std::string(kReplacedRemedy) +
                           std::string(kDirRemedy);
  if (!text.ends_with(tail)) return std::nullopt;
  const std::size_t middle = text.find(kReplacedMiddle);
  if (middle == std::string_view::npos || middle == 0 ||
      middle + kReplacedMiddle.size() + tail.size() != text.size()) {
    return std::nullopt;
  }
  Refusal r(e, std::string(text.substr(0, middle)), Error::AccessDenied);
  r.replaced = true;
  return r;
}

}  // namespace

bool isSentence(std::string_view text) {
  if (fromDirectorySentence(text, Error::Unexpected)) return true;
  if (fromSocketSentence(text, Error::Unexpected)) return true;
  if (fromReplacedSentence(text, Error::Unexpected)) return true;
  return text.size() > kFileRemedy.size() && text.substr(text.size() - kFileRemedy.size()) == kFileRemedy &&
         text.find(kFileMiddle) != std::string_view::npos;
}

std::optional<Refusal> fromSentence(std::string_view text, Error e) {
  constexpr std::string_view kMiddle = kFileMiddle;
  constexpr std::string_view kRemedy = kFileRemedy;
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  if (auto dir = fromDirectorySentence(text, e)) return dir;
  if (auto sock = fromSocketSentence(text, e)) return sock;
  if (auto replaced = fromReplacedSentence(text, e)) return replaced;
  if (!isSentence(text)) return std::nullopt;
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
