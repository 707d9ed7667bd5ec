#include "cli/ledger_refusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "base/strict_json.h"
#include "cli/command.h"

namespace kel::ledger_refusal {
namespace {

using std::string;
using std::string_view;

constexpr string_view kOpening = "the birth ledger";
constexpr string_view kDamaged = " is damaged (BirthLedgerDamaged) and kel never repairs it";
constexpr string_view kNoStart = "so no shell of this account can start";

// Where the ledger is: here (no host), or on the host `host`, whose
// commands are typed through `through`.
struct Where {
  string_view host;
  string_view through;
  bool there() const { return !host.empty(); }
};

// `path` as a command typed where `where` says takes it: quoted here when
// it needs it; through ssh only when it needs no quoting, since the host's
// shell reads the words again.
std::optional<string> typedAt(string_view path, const Where& where) {
  auto typed = name_refusal::typedPath(path);
  if (!typed || (where.there() && *typed != path)) return std::nullopt;
  return typed;
}

// "`<through> <words>`" there, "`<words>`" here.
string command(string_view words, const Where& where) {
  return "`" + (where.there() ? string(where.through) + " " : string()) + string(words) + "`";
}

// Ending the shells first matters because readers take a missing ledger as
// empty, so a session host born before the move would read as gone to
// --prove-gone.
string moveLedgerAside(string_view path, const Where& where) {
  string end = "(`kel kill --all localhost` with KEL_HOME set to each)";
  string move = "move the file aside";
  if (where.there()) {
    // Those homes are the host's: the one kel reaches there is ended from
    // here, the file moved aside there.
    const auto host = name_refusal::typedPath(where.host);
    end = host ? "(`kel kill --all " + *host + "` for the one kel reaches there from here)" : "";
    const auto typed = typedAt(path, where);
    const auto aside = typedAt(string(path) + ".aside", where);
    if (typed && aside && !where.through.empty()) move += " (" + command("mv " + *typed + " " + *aside, where) + ")";
  }
  return ", " + string(kNoStart) + " until the next boot. To start shells sooner: end the shells of every kel home of " +
         "this account" + (end.empty() ? "" : " " + end) + ", then " + move +
         "; the next start begins a new ledger. Moving it aside while those shells run would lose their birth "
         "records, and kel kill --prove-gone could no longer tell whether their session hosts still run.";
}

string damagedBecause(string_view path, string_view cause, const Where& where) {
  return string(kOpening) + " " + command::terminalSafe(path) + string(kDamaged) + string(cause) +
         moveLedgerAside(path, where);
}

// The cause a damaged ledger's sentence adds for what its name holds; none
// for damage in the file's bytes, or a pipe or link at its name, which the
// sentence has always named alone.
string_view nameCause(Error e) {
  switch (e) {
    case Error::PrivateFileHardLinked: return ": it has another name, and kel writes only a ledger it made";
    case Error::PrivateFileNotPrivate: return ": another account owns it";
    case Error::IsDir: return ": it is a directory";
    default: return "";
  }
}

// Whether the directory at `path` is this account's.
bool ownDirectory(string_view path) {
  struct stat st{};
  return ::stat(string(path).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

string worded(const birth_ledger::Diagnosis& found, bool own, const Where& where) {
  using birth_ledger::Fault;
  switch (found.fault) {
    case Fault::damaged: return damagedBecause(found.path, nameCause(found.error), where);
    case Fault::doubled_root:
      return damagedBecause(found.path, ": it holds two different birth records of one process, which no kel writes",
                            where);
    case Fault::too_many_roots:
      return damagedBecause(found.path,
                            ": it holds more process records than the " + std::to_string(birth_ledger::kMaxRoots) +
                                " kel ever keeps",
                            where);
    case Fault::lock_not_file: {
      // The lock holds nothing: a fresh one made by the next start serves
      // as well, and no append can have taken the name while it held this.
      const string shown = command::terminalSafe(found.path);
      const auto typed = typedAt(found.path, where);
      const auto aside = typedAt(found.path + ".aside", where);
      const string move = typed && aside ? "move it aside (" + command("mv " + *typed + " " + *aside, where) + ")"
                                         : "move it aside";
      return string(kOpening) + "'s lock " + shown + " is not a file of this account that kel made (" +
             string(errorName(found.error)) + "), " + string(kNoStart) + ". To start shells again, " + move +
             "; the next start makes a new lock.";
    }
    case Fault::shut_out:
      return string(kOpening) + " file " + command::terminalSafe(found.path) + " cannot be opened by this account (" +
             string(errorName(found.error)) + "): another account owns it or its mode shuts this one out" +
             moveLedgerAside(found.path, where);
    case Fault::dir_shut_out: {
      // Its own directory is given back by a mode; another account's is
      // moved aside whole (its parent is this account's), and the next
      // start begins a new ledger beside it.
      const string shown = command::terminalSafe(found.path);
      const auto typed = typedAt(found.path, where);
      const auto aside = typedAt(found.path + ".aside-" + std::to_string(io_ctx::systemClock().wallMs()), where);
      string remedy;
      if (own) {
        remedy = typed ? "give it back to this account (" + command("chmod u+rwx " + *typed, where) + ")"
                       : "give it back to this account";
      } else {
        remedy = typed && aside ? "move it aside (" + command("mv " + *typed + " " + *aside, where) +
                                      "); the next start begins a new ledger"
                                : "move it aside; the next start begins a new ledger";
      }
      return string(kOpening) + "'s directory " + shown + " keeps this account out (" +
             string(errorName(found.error)) + "): " + (own ? "its mode" : "another account owns it") + ", " +
             string(kNoStart) + ". To start shells again, " + remedy + ".";
    }
  }
  return damagedBecause(found.path, "", where);
}

constexpr std::pair<birth_ledger::Fault, string_view> kFaultWords[] = {
    {birth_ledger::Fault::damaged, "damaged"},
    {birth_ledger::Fault::doubled_root, "doubled_root"},
    {birth_ledger::Fault::too_many_roots, "too_many_roots"},
    {birth_ledger::Fault::lock_not_file, "lock_not_file"},
    {birth_ledger::Fault::shut_out, "shut_out"},
    {birth_ledger::Fault::dir_shut_out, "dir_shut_out"},
};

const strict_json::Value* stringMember(const strict_json::Value& object, string_view name) {
  const strict_json::Value* v = object.find(name);
  return v != nullptr && v->kind == strict_json::Value::Kind::String ? v : nullptr;
}

}  // namespace

std::optional<string> typedPath(string_view path) { return name_refusal::typedPath(path); }

namespace {

// What was found, with what only this host can see of it.
Told toldOf(const birth_ledger::Diagnosis& found) {
  return {found, found.fault == birth_ledger::Fault::dir_shut_out && ownDirectory(found.path)};
}

}  // namespace

string refusalSentence(const birth_ledger::Diagnosis& found) {
  const Told told = toldOf(found);
  return worded(told.found, told.own, {});
}

string sentenceThere(const Told& told, string_view host, string_view through) {
  return worded(told.found, told.own, {host, through});
}

string fieldsJson(const birth_ledger::Diagnosis& found) {
  constexpr auto kText = strict_json::string_policy::kBytes;
  string word;
  for (const auto& [fault, name] : kFaultWords) {
    if (fault == found.fault) word = string(name);
  }
  string out = "{\"fault\":";
  strict_json::writeString(out, word, kText);
  out += ",\"path\":";
  strict_json::writeString(out, found.path, kText);
  out += ",\"error\":";
  strict_json::writeString(out, errorName(found.error), kText);
  out += toldOf(found).own ? ",\"own\":true}" : ",\"own\":false}";
  return out;
}

std::optional<Told> fromFieldsText(string_view text) {
  auto tree = strict_json::parseTree(text);
  if (!tree) return std::nullopt;
  const strict_json::Value& o = tree->root();
  if (o.kind != strict_json::Value::Kind::Object) return std::nullopt;
  const auto* fault = stringMember(o, "fault");
  const auto* path = stringMember(o, "path");
  const auto* error = stringMember(o, "error");
  const auto* own = o.find("own");
  if (!fault || !path || !error || !own || own->kind != strict_json::Value::Kind::Bool || path->text.empty()) {
    return std::nullopt;
  }
  Told told;
  bool known = false;
  for (const auto& [f, name] : kFaultWords) {
    if (name == fault->text) {
      told.found.fault = f;
      known = true;
    }
  }
  const auto e = name_refusal::errorNamed(error->text);
  if (!known || !e) return std::nullopt;
  told.found.path = string(path->text);
  told.found.error = *e;
  told.own = own->boolean;
  return told;
}

std::optional<Closing> closingAt(string_view line) {
  return name_refusal::closingWith(line, kFieldsMark, [](std::size_t at, string_view fields) -> std::optional<Closing> {
    auto told = fromFieldsText(fields);
    if (!told) return std::nullopt;
    return Closing{at, std::move(*told)};
  });
}

string toldLine(const birth_ledger::Diagnosis& found, const cli_verbs::RefusalTelling& telling) {
  const string said = refusalSentence(found);
  // Its fields only for a client on another host, which words them; a
  // start here reads this attach's words as they are.
  if (telling.relayed && !telling.host.empty()) return said + string(kFieldsMark) + fieldsJson(found);
  if (telling.relayed || telling.through.empty()) return said;
  // The client's own wording of the fields, so both ends say one sentence.
  return command::terminalSafe("on " + telling.host + ", " + sentenceThere(toldOf(found), telling.host, telling.through));
}

}  // namespace kel::ledger_refusal
