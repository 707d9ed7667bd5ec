// A refusal for what lay at a name of a home: the error the owned open gave
// and the path it gave it for, carried as the error of a Result from the
// open that met it up to the sentence a user reads, across every layer and
// the daemon's RPC reply, which carries it as fields (fieldsJson) that the
// process printing it words. A plain Error becomes a refusal that names no
// file; a refusal becomes a plain Error only by name (dropPath, and the
// KEL_TRY forms that say so), so every place a file's name stops is written
// where it stops.
// The one sentence for it is here, for a file and for a directory of the
// home. Any process, any thread; no system call but the clock's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace kel::strict_json {
struct Value;
}  // namespace kel::strict_json

namespace kel::name_refusal {

// What lay at the shell logs directory's name when a host could not make a
// shell's log in it.
enum class LogsState : std::uint8_t { missing, not_directory, foreign, closed, unwritable };

struct Refusal {
  Error error = Error::Unexpected;
  // The name that held what kel may not use; empty when the error says
  // nothing of a name (a missing file, a failing system).
  std::string path;
  // What was wrong with what lay there (the owned open's error), when the
  // step that met it fails with an error of its own.
  Error cause = Error::Unexpected;
  // What the step that met it says of the file beyond its error, for the
  // daemon's FATAL start-up line: a state document's damage and what to do
  // about it, or a journal's path and fault; for a directory refusal
  // another process worded, the words its fields carried. Empty otherwise.
  std::string detail;
  // The name is one of the home's directories: its sentence says what to
  // make there again rather than only what to move aside.
  bool directory = false;
  // The name is where a socket of kel's is bound: its sentence says what
  // kel may replace there.
  bool socket = false;
  // `detail` is the whole sentence, worded by the step that met the name
  // (a pid record kel cannot read, or one naming a process of no daemon).
  bool worded = false;
  // The name is a file kel replaces by a rename in its directory, and that
  // directory refused the write: its sentence says so of the file.
  bool replaced = false;
  // The name is the shell logs directory a shell's host could not make its
  // log in, and this is what lay there: its sentence is that directory's.
  std::optional<LogsState> logs;

  Refusal(Error e) : error(e), cause(e) {}  // NOLINT: a plain failure passes through as one
  Refusal(Error e, std::string at) : error(e), path(std::move(at)), cause(e) {}
  Refusal(Error e, std::string at, Error why) : error(e), path(std::move(at)), cause(why) {}
  // Only by name: a refusal turned into a bare Error loses the file it
  // names, so a caller that drops it says so (dropPath).
  explicit operator Error() const { return error; }
  friend bool operator==(const Refusal& r, Error e) { return r.error == e; }

  // The sentence naming the file, or empty when there is no name to tell.
  std::string sentence() const;
};

template <class T>
using Refused = std::expected<T, Refusal>;

// The refusal's error alone, where the caller's Result cannot carry the
// file it names: every such drop is written at its call site, so a path a
// user should read is not lost unseen.
inline Error dropPath(const Refusal& r) { return r.error; }
template <class T>
Result<T> dropPath(Refused<T>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return std::unexpected<Error>(r.error().error);
}

// KEL_TRY and KEL_TRY_VOID of a refusal into a plain Result, dropping its
// path where the call is written.
#define KEL_TRY_DROP_PATH(expr)                                                  \
  ({                                                                              \
    auto&& kel_try_r_ = (expr);                                                   \
    if (!kel_try_r_) return ::kel::fail(::kel::name_refusal::dropPath(kel_try_r_.error())); \
    std::move(*kel_try_r_);                                                       \
  })
#define KEL_TRY_VOID_DROP_PATH(expr)                                             \
  do {                                                                            \
    auto&& kel_try_r_ = (expr);                                                   \
    if (!kel_try_r_) return ::kel::fail(::kel::name_refusal::dropPath(kel_try_r_.error())); \
  } while (0)

// The error of a refusal, read where its name is not told (a log line, a
// branch on the error): reading it keeps nothing from the refusal.
inline std::string_view errorName(const Refusal& r) { return ::kel::errorName(r.error); }

// A refusal of `e` at `path`: the path is kept only when `e` says the name
// held something other than a regular file of this account.
Refusal at(std::string_view path, Error e);

// A refusal of `e` met replacing the file at `path` by a rename (a
// temporary beside it, renamed over it): the path is kept as by at(), and
// also for AccessDenied, the directory refusing the temporary, its rename
// or its removal (an append-only directory, one closed to this account).
Refusal replacing(std::string_view path, Error e);

// "<path> cannot be replaced in its directory (<Error>): the directory
// refuses this account's new files, renames or removals there; give them
// back to this account, then retry", or empty for another error.
std::string replacedSentence(std::string_view path, Error e);

// A refusal of `e` at `path` told in the words `told` of the step that met it.
Refusal worded(Error e, std::string_view path, std::string told);

// A host's refusal to make a shell's log in the shell logs directory at
// `path` (the error it met, `cause`), with what lay there.
Refusal atLogs(std::string_view path, Error cause, LogsState state);

// "shell logs directory <path> <what lay there> (<Error>), so no shell was
// started. To start shells again, <remedy>.", the remedy's command typed
// through `through` (the ssh words that reach the host it is on) as
// directorySentence does, and left out for a path no quoting makes safe.
std::string logsSentence(std::string_view path, Error cause, LogsState state, std::string_view through = {});

// What `r`'s sentence opens with, the words a verb's own lead goes before:
// a worded one's words, the shell logs form's opening and its path, else
// the path.
std::string sentenceOpening(const Refusal& r);

// "<path> is not a regular file of this account that kel may use (<Error>):
// move it aside, then retry", or empty for an error that says nothing of
// what lies at the name.
std::string sentence(std::string_view path, Error e);

// A refusal of what lies at the name of one of the home's directories:
// `e` is NotDir for anything but a directory there (a link to one
// included), PrivateFileNotPrivate for another account's directory and
// AccessDenied for one this account cannot enter or write, InsecureDirectory
// for one other accounts may open.
Refusal atDirectory(std::string_view path, Error e);

// `r`, met at one of the home's directories, told in the directory form
// when its cause is one: a link or anything but a directory at the name
// (told as NotDir), or another account's directory (`foreign`, told as
// PrivateFileNotPrivate). Any other refusal is returned as it is.
Refusal asDirectory(Refusal r, bool foreign);

// "<path> is not a directory (NotDir): move it aside and make it again
// (`mv <path> <path>.aside-<ms> && mkdir -m 700 <path>`), then retry", the
// forms for another account's directory and for one closed to this
// account ("… (`chmod u+rwx <path>`), then retry"), for one other accounts
// may open (InsecureDirectory: "<path> is a directory other accounts may
// open (InsecureDirectory): close it to them (`chmod go= <path>`), then
// retry"), or empty for any other error. The commands are left out for a
// path no quoting makes safe to show. With `through` (the ssh words that
// reach the host the directory is on), each command is typed through it
// (`<through> mv … && <through> mkdir …`), and shown only for a path that
// needs no quoting there.
std::string directorySentence(std::string_view path, Error e, std::string_view through = {});

// `r`, a directory refusal another host told for a directory of its home,
// with its remedy typed through `through` (the ssh words that reach that
// host from here): the chmod that closes a directory open to other
// accounts runs there. Any other refusal is returned as it is.
Refusal toldThrough(Refusal r, std::string_view through);

// `r`'s sentence for a name of another host's home, each command of its
// remedy typed through `through` (the ssh words that reach that host from
// here): the file form says how to move the file aside there ("… (<Error>):
// move it aside (`<through> mv <path> <path>.aside-<ms>`), then retry"), the
// directory and socket forms type theirs there; a worded or replaced one is
// its own sentence. Without `through`, r.sentence().
std::string thereSentence(const Refusal& r, std::string_view through);

// A refusal of what lies at the name a socket of the home is bound at: `e`
// is IsDir for a directory, SymLinkLoop for a link, PrivateFileNotPrivate
// for another account's entry and PrivateFileNotRegular for anything else
// but a socket.
Refusal atSocket(std::string_view path, Error e);

// "<path> is not a socket of this account that kel may replace (<Error>):
// move it aside (`mv <path> <path>.aside-<ms>`), then retry", or empty for
// an error that says nothing of what lies at the name. The command is left
// out for a path no quoting makes safe to show; with `through`, typed
// through it, as directorySentence does.
std::string socketSentence(std::string_view path, Error e, std::string_view through = {});

// `path` as it can be typed at a shell prompt (quoted when it needs it);
// none when no quoting makes it safe to show (a control byte, a quote).
std::optional<std::string> typedPath(std::string_view path);
// typedPath for a command typed through `through` (the ssh words that reach
// another host; empty: here), where the remote shell reads the path again:
// shown there only when it needs no quoting; none otherwise.
std::optional<std::string> typedThere(std::string_view path, std::string_view through);
// "`[<through> ]<verb> <path>`", or none for a path typedThere does not show.
std::optional<std::string> commandOn(std::string_view verb, std::string_view path, std::string_view through = {});
// "`[<through> ]mv <path> <path>.aside-<ms>`", or none as commandOn.
std::optional<std::string> asideCommand(std::string_view path, std::string_view through = {});

// The refusal as fields another process words for itself, a JSON object:
// {"error":"<Error>","path":"<name>","cause":"<Error>","form":"file"} with
// form "directory" or "socket" for those sentences, "logs" for the shell
// logs directory's (what lay there in "state": "missing", "not_directory",
// "foreign", "closed" or "unwritable") and "worded" for one the step that
// met it worded, whose words ride in "told" (as a directory's worded remedy
// does). Empty for a refusal with no sentence: its error
// alone says it.
std::string fieldsJson(const Refusal& r);

// The error named `name` in the error table; none for a name this build
// does not know.
std::optional<Error> errorNamed(std::string_view name);

// The refusal `fields` (a parsed fieldsJson object) carries; none when it is
// no such object (a member missing or of another type, an error name or a
// form this build does not know).
std::optional<Refusal> fromFields(const strict_json::Value& fields);

// The refusal carried by the fields text `text` (fieldsJson's bytes); none
// for text that is no such object.
std::optional<Refusal> fromFieldsText(std::string_view text);

// A line one process prints for another (a daemon's FATAL start-up line, a
// host's hidden verb's refusal) closes with this mark and the refusal's
// fields: "<words for a reader> refusal={…}".
inline constexpr std::string_view kFieldsMark = " refusal=";

// `line` closed by the refusal's fields, or `line` as it is for a refusal
// without a sentence.
std::string withFields(std::string line, const Refusal& r);

// What fields marked by `mark` close `line` (its first line) read as, given
// where the mark begins and the text after it: the last mark whose rest
// `fields_of` accepts. The fields are the last thing on the line, and no mark
// inside their escaped strings can open an object that runs to the line's
// end, so that mark is theirs. Every kind of fields a line closes with (a
// refusal's, a silence's, a ledger's) is found here.
template <class FieldsOf>
auto closingWith(std::string_view line, std::string_view mark, FieldsOf fields_of)
    -> decltype(fields_of(std::size_t{}, line)) {
  line = line.substr(0, line.find('\n'));
  for (std::size_t end = line.size(); end > 0;) {
    const auto found = line.rfind(mark, end - 1);
    if (found == std::string_view::npos) break;
    if (auto closing = fields_of(found, line.substr(found + mark.size()))) return closing;
    end = found;
  }
  return std::nullopt;
}

// The refusal whose fields close `line` (its first line), or none.
std::optional<Refusal> closingFields(std::string_view line);
// The same with where its mark begins in the line.
struct ClosingFields {
  std::size_t at = 0;
  Refusal refusal;
};
std::optional<ClosingFields> closingFieldsAt(std::string_view line);

}  // namespace kel::name_refusal
