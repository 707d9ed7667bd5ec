/*
 * Turns the refusal of a file, directory, socket or shell logs directory into a sentence naming
 * the path, the cause and a remedy, often with a command to type. The at-style makers set a path
 * and at most one kind flag, and Refusal::sentence() and thereSentence() pick the wording from
 * those flags. The same flags go out as a JSON object at the end of a line (fieldsJson,
 * withFields) and are read back by fromFields, so another process can rebuild the refusal and word
 * it again. An empty path means there is nothing to tell. The tests of the flags run in the same
 * order in sentence() and formOf(), and a new kind has to be added to both as well as to
 * fromFields.
 */
#include "base/name_refusal.h"

#include "base/io_ctx.h"
#include "base/private_file.h"
#include "base/strict_json.h"

namespace kel::name_refusal {
namespace {

// A middle ends with an open bracket, the error name follows, and the remedy closes the bracket. A
// change to one piece has to keep that join.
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
// The table also decides which errors count as directory refusals, since atDirectory() drops the
// path for an error with no row here. SymLinkLoop and PrivateFileNotRegular have none, so
// asDirectory() turns them into NotDir.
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

// Told words come first, then logs, socket, replaced, directory and plain file. The wording
// follows `cause`, not `error`: for a logs refusal the two differ.
std::string Refusal::sentence() const {
  if (path.empty()) return {};
  // A directory refusal another process worded (its fields carry the
  // words) is told as that process worded it.
  if ((directory || worded) && !detail.empty()) return detail;
  if (logs) return logsSentence(path, cause, *logs);
  if (socket) return socketSentence(path, cause);
  if (replaced) return replacedSentence(path, cause);
  // The free function needs its namespace here, because inside the member the plain name finds
  // Refusal::sentence() and hides it.
  return directory ? directorySentence(path, cause) : name_refusal::sentence(path, cause);
}

// An error that is not a foreign-entry refusal comes back without the path, so callers can pass
// whatever error they got and still keep it.
Refusal at(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return Refusal(e);
  return Refusal(e, std::string(path));
}

// AccessDenied gets its own form because the fault lies with the directory around the name, and
// moving the entry aside would not help. Other errors are treated as in at().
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

// The path must still be given: with an empty one sentence() returns nothing, whatever `told`
// holds.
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

namespace {

// The trailing space lets the result stand directly before a command: "ssh h" gives "ssh h mv
// ...", and an empty `through` gives the bare command.
std::string before(std::string_view through) { return through.empty() ? std::string() : std::string(through) + " "; }

}  // namespace

// typedPath() returns a plain path unchanged, so a difference means it had to be quoted. "/a b"
// gives '/a b' locally and none through another host, where the local shell would strip the quotes
// and the remote one would split the path.
std::optional<std::string> typedThere(std::string_view path, std::string_view through) {
  auto typed = typedPath(path);
  if (!typed || (!through.empty() && *typed != path)) return std::nullopt;
  return typed;
}

// The clock is read on each call, so two calls may give different names; take the command once and
// reuse it. For "/a" at 1000 ms the result is `mv /a /a.aside-1000`, backquotes included, and
// callers that extend the command cut off the last one.
std::optional<std::string> asideCommand(std::string_view path, std::string_view through) {
  const auto typed = typedThere(path, through);
  const auto aside = typedThere(std::string(path) + ".aside-" + std::to_string(io_ctx::systemClock().wallMs()), through);
  if (!typed || !aside) return std::nullopt;
  return "`" + before(through) + "mv " + *typed + " " + *aside + "`";
}

// Only the path is checked and quoted; `verb` goes in as it stands, so options such as "chmod go="
// can be part of it.
std::optional<std::string> commandOn(std::string_view verb, std::string_view path, std::string_view through) {
  const auto typed = typedThere(path, through);
  if (!typed) return std::nullopt;
  return "`" + before(through) + std::string(verb) + " " + *typed + "`";
}

Refusal atDirectory(std::string_view path, Error e) {
  if (dirForm(e) == nullptr) return Refusal(e);
  Refusal r(e, std::string(path));
  r.directory = true;
  return r;
}

// Only `cause` and the flag change; `error` stays as first reported. AccessDenied and
// InsecureDirectory come back unmarked, although both have a directory wording.
Refusal asDirectory(Refusal r, bool foreign) {
  if (r.path.empty()) return r;
  switch (r.cause) {
    case Error::SymLinkLoop:
    case Error::PrivateFileNotRegular:
    case Error::NotDir: r.cause = Error::NotDir; break;
    case Error::PrivateFileNotPrivate:
      // Unless the caller says the entry belongs to another account, the directory wording for
      // this cause would claim something unproven, so the refusal keeps its form.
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

std::string socketSentence(std::string_view path, Error e, std::string_view through) {
  if (!private_file::refusedAsForeign(e)) return {};
  const auto aside = asideCommand(path, through);
  const std::string remedy = aside ? "move it aside (" + *aside + ")" : "move it aside";
  return std::string(path) + std::string(kSocketMiddle) + std::string(errorName(e)) + "): " + remedy +
         std::string(kDirRemedy);
}

std::string directorySentence(std::string_view path, Error e, std::string_view through) {
  const DirForm* form = dirForm(e);
  if (form == nullptr) return {};
  // Typed through another host's ssh, the remote shell reads the path
  // again: only a path no shell reads specially is shown there, and each
  // command of the remedy runs there.
  const auto typed = typedThere(path, through);
  const std::string there = before(through);
  std::string remedy;
  if (e == Error::InsecureDirectory) {
    // "go=" clears the group and other bits and leaves the owner's as they are.
    remedy = typed ? "close it to them (`" + there + "chmod go= " + *typed + "`)" : "close it to other accounts";
  } else if (e == Error::AccessDenied) {
    remedy = typed ? "give it back to this account (`" + there + "chmod u+rwx " + *typed + "`)"
                   : "give it back to this account";
  } else {
    const auto aside = asideCommand(path, through);
    // Cutting the closing backquote joins both commands in one quoted text. "/a" at 1000 ms
    // through "ssh h" gives `ssh h mv /a /a.aside-1000 && ssh h mkdir -m 700 /a`; the prefix is
    // repeated because the local shell splits at "&&".
    remedy = typed && aside ? "move it aside and make it again (" + aside->substr(0, aside->size() - 1) + " && " +
                                  there + "mkdir -m 700 " + *typed + "`)"
                            : "move it aside, then make it again";
  }
  return std::string(path) + std::string(form->middle) + std::string(errorName(e)) + "): " + remedy +
         std::string(kDirRemedy);
}

std::string thereSentence(const Refusal& r, std::string_view through) {
  if (r.path.empty()) return {};
  if (through.empty()) return r.sentence();
  // These two forms hold no command to run on the other host, so they read the same from anywhere.
  if (r.worded || r.replaced) return r.sentence();
  if (r.logs) return logsSentence(r.path, r.cause, *r.logs, through);
  if (r.socket) return socketSentence(r.path, r.cause, through);
  // Unlike sentence(), this ignores words told earlier and builds the sentence anew, so its
  // commands run through the given prefix.
  if (r.directory) return directorySentence(r.path, r.cause, through);
  if (!private_file::refusedAsForeign(r.cause)) return {};
  const auto aside = asideCommand(r.path, through);
  if (!aside) return r.sentence();
  return r.path + std::string(kFileMiddle) + std::string(errorName(r.cause)) + "): move it aside (" + *aside + ")" +
         std::string(kDirRemedy);
}

// A path as a shell takes it when typed: bare when it holds only characters
// no shell reads specially, else in single quotes; none when it holds a
// quote or a control byte, which a typed command could not carry safely.
std::optional<std::string> typedPath(std::string_view path) {
  // An empty path is not plain and comes out as a pair of single quotes, which a shell keeps as
  // one empty argument.
  bool plain = !path.empty();
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\'') return std::nullopt;
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || u >= 0x80;
    // The scan goes on after the first special character, since a quote or control byte further on
    // must still give none.
    if (!safe) plain = false;
  }
  if (plain) return std::string(path);
  return "'" + std::string(path) + "'";
}

namespace {

constexpr std::string_view kLogsOpening = "shell logs directory ";

struct LogsForm {
  LogsState state;
  std::string_view word;  // its fields' "state"
  std::string_view what;  // what the sentence says lay there
};
// `closed` and `unwritable` read alike but keep separate words, because logsSentence() gives them
// different remedies. The words travel in the JSON and are matched exactly by fromFields(), so
// they must stay distinct and the same in both processes.
constexpr LogsForm kLogsForms[] = {
    {LogsState::missing, "missing", "is missing"},
    {LogsState::not_directory, "not_directory", "is not a directory"},
    {LogsState::foreign, "foreign", "belongs to another account"},
    {LogsState::closed, "closed", "cannot be written by this account"},
    {LogsState::unwritable, "unwritable", "cannot be written by this account"},
};

const LogsForm& logsForm(LogsState s) {
  for (const LogsForm& f : kLogsForms) {
    if (f.state == s) return f;
  }
  return kLogsForms[0];
}

}  // namespace

// `error` is fixed for this form; the reason the directory could not be used is kept in `cause`
// and named in the sentence.
Refusal atLogs(std::string_view path, Error cause, LogsState state) {
  Refusal r(Error::ShellLogUnavailable, std::string(path), cause);
  r.logs = state;
  return r;
}

std::string logsSentence(std::string_view path, Error cause, LogsState state, std::string_view through) {
  const auto typed = typedThere(path, through);
  const std::string there = before(through);
  std::string remedy;
  // Only `closed` is answered with chmod. `unwritable` falls to the last branch with
  // `not_directory` and `foreign`, where the entry is moved aside and made again.
  if (state == LogsState::closed) {
    remedy = typed ? "give it back to this account (`" + there + "chmod u+rwx " + *typed + "`)"
                   : "give it back to this account";
  } else if (state == LogsState::missing) {
    remedy = typed ? "make it again (`" + there + "mkdir -m 700 " + *typed + "`)" : "make it again";
  } else {
    const auto aside = asideCommand(path, through);
    remedy = typed && aside ? "move it aside and make it again (" + aside->substr(0, aside->size() - 1) + " && " +
                                  there + "mkdir -m 700 " + *typed + "`)"
                            : "move it aside, then make it again";
  }
  return std::string(kLogsOpening) + std::string(path) + " " + std::string(logsForm(state).what) + " (" +
         std::string(errorName(cause)) + "), so no shell was started. To start shells again, " + remedy + ".";
}

std::string sentenceOpening(const Refusal& r) {
  if (r.worded) return r.detail;
  if (r.logs) return std::string(kLogsOpening) + r.path;
  return r.path;
}

// Only the chmod remedy for an open directory is worded ahead. With `detail` filled, sentence()
// repeats it and fieldsJson() sends it as told words, so a reader that does not know `through`
// still shows the right command.
Refusal toldThrough(Refusal r, std::string_view through) {
  if (!r.directory || r.cause != Error::InsecureDirectory || r.path.empty() || through.empty()) return r;
  r.detail = directorySentence(r.path, r.cause, through);
  return r;
}

namespace {

// The entries are used by index in formOf(), fieldsJson() and fromFields(): add new ones at the
// end and do not reorder.
constexpr std::string_view kForms[] = {"file", "directory", "socket", "worded", "replaced", "logs"};

std::string_view formOf(const Refusal& r) {
  if (r.worded || (r.directory && !r.detail.empty())) return kForms[3];
  if (r.logs) return kForms[5];
  if (r.socket) return kForms[2];
  if (r.replaced) return kForms[4];
  return r.directory ? kForms[1] : kForms[0];
}

// A missing member and one of another kind both give null, so callers reject them alike.
const strict_json::Value* stringMember(const strict_json::Value& object, std::string_view name) {
  const strict_json::Value* v = object.find(name);
  return v != nullptr && v->kind == strict_json::Value::Kind::String ? v : nullptr;
}

}  // namespace

// Gives an empty string when the refusal has no sentence, which withFields() takes as the sign to
// leave its line alone.
std::string fieldsJson(const Refusal& r) {
  if (r.sentence().empty()) return {};
  constexpr auto kText = strict_json::string_policy::kBytes;
  std::string out = "{\"error\":";
  strict_json::writeString(out, errorName(r.error), kText);
  out += ",\"path\":";
  strict_json::writeString(out, r.path, kText);
  out += ",\"cause\":";
  strict_json::writeString(out, errorName(r.cause), kText);
  const std::string_view form = formOf(r);
  out += ",\"form\":";
  strict_json::writeString(out, form, kText);
  if (form == kForms[3]) {
    out += ",\"told\":";
    strict_json::writeString(out, r.detail, kText);
    // A worded directory or socket refusal keeps its kind for the step
    // that reads it as one.
    out += r.directory ? ",\"of\":\"directory\"" : r.socket ? ",\"of\":\"socket\"" : "";
  }
  if (form == kForms[5]) {
    out += ",\"state\":";
    strict_json::writeString(out, logsForm(*r.logs).word, kText);
  }
  out += "}";
  return out;
}

std::optional<Error> errorNamed(std::string_view name) {
  for (const ErrorRow& row : kErrorTable) {
    if (row.name == name) return row.error;
  }
  return std::nullopt;
}

// A missing member, an unknown error name, form or state, or an empty path gives none rather than
// a partly filled refusal. Members it does not look for are ignored.
std::optional<Refusal> fromFields(const strict_json::Value& fields) {
  if (fields.kind != strict_json::Value::Kind::Object) return std::nullopt;
  const auto* error = stringMember(fields, "error");
  const auto* path = stringMember(fields, "path");
  const auto* cause = stringMember(fields, "cause");
  const auto* form = stringMember(fields, "form");
  if (!error || !path || !cause || !form || path->text.empty()) return std::nullopt;
  const auto e = errorNamed(error->text);
  const auto why = errorNamed(cause->text);
  if (!e || !why) return std::nullopt;
  Refusal r(*e, std::string(path->text), *why);
  if (form->text == kForms[0]) return r;
  if (form->text == kForms[1]) {
    r.directory = true;
    return r;
  }
  if (form->text == kForms[2]) {
    r.socket = true;
    return r;
  }
  if (form->text == kForms[4]) {
    r.replaced = true;
    return r;
  }
  if (form->text == kForms[5]) {
    const auto* state = stringMember(fields, "state");
    if (!state) return std::nullopt;
    for (const LogsForm& f : kLogsForms) {
      if (f.word == state->text) {
        r.logs = f.state;
        return r;
      }
    }
    return std::nullopt;
  }
  if (form->text != kForms[3]) return std::nullopt;
  const auto* told = stringMember(fields, "told");
  if (!told || told->text.empty()) return std::nullopt;
  r.detail = std::string(told->text);
  if (const auto* of = stringMember(fields, "of")) {
    if (of->text == kForms[1]) r.directory = true;
    else if (of->text == kForms[2]) r.socket = true;
    else return std::nullopt;
  }
  // A directory with told words is left unmarked: `detail` alone makes sentence() and formOf()
  // treat it as worded, while thereSentence() tests `worded` first and could then no longer build
  // its commands for another host.
  r.worded = !r.directory;
  return r;
}

std::optional<Refusal> fromFieldsText(std::string_view text) {
  auto tree = strict_json::parseTree(text);
  if (!tree) return std::nullopt;
  // The refusal holds its own copies of the strings, so it outlives the tree, which ends with this
  // function.
  return fromFields(tree->root());
}

std::string withFields(std::string line, const Refusal& r) {
  if (const std::string fields = fieldsJson(r); !fields.empty()) {
    line += kFieldsMark;
    line += fields;
  }
  return line;
}

std::optional<ClosingFields> closingFieldsAt(std::string_view line) {
  // Text after the mark counts only when it parses into a whole refusal; `at` is handed on so the
  // caller can tell where the fields begin.
  return closingWith(line, kFieldsMark, [](std::size_t at, std::string_view fields) -> std::optional<ClosingFields> {
    auto r = fromFieldsText(fields);
    if (!r) return std::nullopt;
    return ClosingFields{at, std::move(*r)};
  });
}

std::optional<Refusal> closingFields(std::string_view line) {
  auto found = closingFieldsAt(line);
  if (!found) return std::nullopt;
  return std::move(found->refusal);
}

}  // namespace kel::name_refusal
