// The sentences that name what lies at one of a home's directories: each
// form says what is there and the command that mends it, a path no quoting
// makes safe gets no command, and the refusal crosses to another process as
// fields it words again the same way.
#include "base/name_refusal.h"

#include <gtest/gtest.h>

#include <string>

namespace kel {
namespace name_refusal_test {

TEST(NameRefusal, ADirectorySentenceNamesWhatIsThereAndItsFieldsWordItAgain) {
  struct Case {
    Error cause;
    std::string path;
    std::string opening;  // after the path
    std::string command;  // the command's start, empty when none is safe
  };
  const Case cases[] = {
      {Error::NotDir, "/h/dod", " is not a directory (NotDir): move it aside and make it again (`mv /h/dod /h/dod.aside-",
       " && mkdir -m 700 /h/dod`), then retry"},
      {Error::PrivateFileNotPrivate, "/h/dod/logs",
       " is a directory of another account (PrivateFileNotPrivate): move it aside and make it again (`mv /h/dod/logs ",
       " && mkdir -m 700 /h/dod/logs`), then retry"},
      {Error::AccessDenied, "/h a/dod",
       " is a directory this account cannot enter or write (AccessDenied): give it back to this account (`chmod "
       "u+rwx '/h a/dod'`), then retry",
       ""},
      {Error::NotDir, "/h'/dod", " is not a directory (NotDir): move it aside, then make it again, then retry", ""},
      {Error::InsecureDirectory, "/h/attach-transfers",
       " is a directory other accounts may open (InsecureDirectory): close it to them (`chmod go= "
       "/h/attach-transfers`), then retry",
       ""},
      {Error::InsecureDirectory, "/h a/attach-transfers",
       " is a directory other accounts may open (InsecureDirectory): close it to them (`chmod go= "
       "'/h a/attach-transfers'`), then retry",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const name_refusal::Refusal r = name_refusal::atDirectory(c.path, c.cause);
    const std::string said = r.sentence();
    EXPECT_TRUE(said.starts_with(c.path + c.opening)) << said;
    if (!c.command.empty()) {
      EXPECT_TRUE(said.ends_with(c.command)) << said;
    }
    auto back = name_refusal::fromFieldsText(name_refusal::fieldsJson(r));
    ASSERT_TRUE(back.has_value()) << said;
    EXPECT_EQ(back->error, c.cause);
    EXPECT_EQ(back->path, c.path);
    EXPECT_EQ(back->cause, c.cause);
    EXPECT_TRUE(back->directory);
    EXPECT_TRUE(back->sentence().starts_with(c.path + c.opening)) << back->sentence();
  }
  // An error that says nothing of what lies at the name names no file.
  EXPECT_EQ(name_refusal::atDirectory("/h/dod", Error::FileNotFound).sentence(), "");
  // The file form is left as it is.
  EXPECT_EQ(name_refusal::at("/h/kel.pid", Error::PrivateFileNotRegular).sentence(),
            "/h/kel.pid is not a regular file of this account that kel may use (PrivateFileNotRegular): move it "
            "aside, then retry");
}

// The shell logs directory a shell's host could not make its log in: each
// state it names has its remedy, typed here or through the ssh that reaches
// that host, and its fields come back as the same sentence; fields naming
// a state this build does not know are no refusal.
TEST(NameRefusal, TheShellLogsDirectorysSentenceCrossesAsFields) {
  using State = name_refusal::LogsState;
  const std::string logs = "/h/dod/logs";
  const std::string ssh = "ssh -F /c lo";
  struct Case {
    State state;
    Error cause;
    std::string what;    // after the path
    std::string here;    // the remedy typed here, from its opening
    std::string there;   // and through ssh
  };
  const Case cases[] = {
      {State::missing, Error::FileNotFound, " is missing (FileNotFound)", "make it again (`mkdir -m 700 /h/dod/logs`).",
       "make it again (`" + ssh + " mkdir -m 700 /h/dod/logs`)."},
      {State::not_directory, Error::NotDir, " is not a directory (NotDir)",
       "move it aside and make it again (`mv /h/dod/logs /h/dod/logs.aside-",
       "move it aside and make it again (`" + ssh + " mv /h/dod/logs /h/dod/logs.aside-"},
      {State::foreign, Error::PrivateFileNotPrivate, " belongs to another account (PrivateFileNotPrivate)",
       "move it aside and make it again (`mv ", "move it aside and make it again (`" + ssh + " mv "},
      {State::closed, Error::AccessDenied, " cannot be written by this account (AccessDenied)",
       "give it back to this account (`chmod u+rwx /h/dod/logs`).",
       "give it back to this account (`" + ssh + " chmod u+rwx /h/dod/logs`)."},
      {State::unwritable, Error::AccessDenied, " cannot be written by this account (AccessDenied)",
       "move it aside and make it again (`mv ", "move it aside and make it again (`" + ssh + " mv "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const name_refusal::Refusal r = name_refusal::atLogs(logs, c.cause, c.state);
    const std::string opening = "shell logs directory " + logs + c.what + ", so no shell was started. To start shells again, ";
    EXPECT_EQ(name_refusal::sentenceOpening(r), "shell logs directory " + logs);
    const std::string said = r.sentence();
    EXPECT_TRUE(said.starts_with(opening + c.here)) << said;
    auto back = name_refusal::fromFieldsText(name_refusal::fieldsJson(r));
    ASSERT_TRUE(back.has_value()) << name_refusal::fieldsJson(r);
    EXPECT_EQ(back->error, Error::ShellLogUnavailable);
    EXPECT_EQ(back->cause, c.cause);
    EXPECT_TRUE(back->sentence().starts_with(opening + c.here)) << back->sentence();
    const std::string told = name_refusal::thereSentence(*back, ssh);
    EXPECT_TRUE(told.starts_with(opening + c.there)) << told;
    if (c.state != State::missing && c.state != State::closed) {
      EXPECT_TRUE(told.ends_with(" && " + ssh + " mkdir -m 700 " + logs + "`).")) << told;
    }
  }
  // A path no quoting makes safe gets no command, here or there.
  const auto quoted = name_refusal::atLogs("/h'/logs", Error::NotDir, State::not_directory);
  EXPECT_TRUE(quoted.sentence().ends_with("To start shells again, move it aside, then make it again.")) << quoted.sentence();
  EXPECT_TRUE(name_refusal::thereSentence(quoted, ssh).ends_with("move it aside, then make it again."));
  std::string fields = name_refusal::fieldsJson(name_refusal::atLogs(logs, Error::NotDir, State::not_directory));
  fields.replace(fields.find("not_directory"), 13, "sideways");
  EXPECT_FALSE(name_refusal::fromFieldsText(fields).has_value()) << fields;
}

// A directory of another host's home: the chmod that closes it is typed
// through the ssh that reaches that host, for a path no shell there reads
// again differently; the refusal read back from the fields of the host's
// line is told in that form.
TEST(NameRefusal, AHostsDirectoryOpenToOthersIsClosedThroughItsSsh) {
  const std::string ssh = "ssh -F /c/ssh_config lo";
  EXPECT_EQ(name_refusal::directorySentence("/r/.kel/attach-transfers", Error::InsecureDirectory, ssh),
            "/r/.kel/attach-transfers is a directory other accounts may open (InsecureDirectory): close it to them "
            "(`ssh -F /c/ssh_config lo chmod go= /r/.kel/attach-transfers`), then retry");
  EXPECT_EQ(name_refusal::directorySentence("/r a/attach-transfers", Error::InsecureDirectory, ssh),
            "/r a/attach-transfers is a directory other accounts may open (InsecureDirectory): close it to other "
            "accounts, then retry");
  name_refusal::Refusal open(Error::ReleaseTransferDirectoryInsecure, "/r/.kel/attach-transfers",
                             Error::InsecureDirectory);
  open.directory = true;
  const std::string host_said = name_refusal::withFields("kel: refused", open);
  auto back = name_refusal::closingFields(host_said);
  ASSERT_TRUE(back.has_value()) << host_said;
  EXPECT_EQ(name_refusal::toldThrough(*back, ssh).sentence(),
            name_refusal::directorySentence("/r/.kel/attach-transfers", Error::InsecureDirectory, ssh));
  // Another form keeps the host's words.
  name_refusal::Refusal not_dir(Error::Unexpected, "/r/.kel/attach-transfers", Error::NotDir);
  not_dir.directory = true;
  // The directory form stamps its aside with the time it is worded at: the
  // two are the same but for that stamp.
  const auto unstamped = [](std::string said) {
    for (std::size_t at = said.find(".aside-"); at != std::string::npos; at = said.find(".aside-", at + 7)) {
      std::size_t end = at + 7;
      while (end < said.size() && said[end] >= '0' && said[end] <= '9') ++end;
      said.erase(at + 7, end - at - 7);
    }
    return said;
  };
  const auto back_not_dir = name_refusal::closingFields(name_refusal::withFields("x", not_dir));
  ASSERT_TRUE(back_not_dir.has_value());
  EXPECT_EQ(unstamped(name_refusal::toldThrough(*back_not_dir, ssh).sentence()),
            unstamped(name_refusal::directorySentence("/r/.kel/attach-transfers", Error::NotDir)));
}

// A file whose directory refuses its replacement (append-only, or closed to
// this account) is named, and its fields read back as itself; any other
// failure of a write names no file unless what lay at the name is foreign.
TEST(NameRefusal, AReplacementItsDirectoryRefusesNamesTheFile) {
  const name_refusal::Refusal r = name_refusal::replacing("/h/keld-state.json", Error::AccessDenied);
  const std::string said = r.sentence();
  EXPECT_EQ(said,
            "/h/keld-state.json cannot be replaced in its directory (AccessDenied): the directory refuses this "
            "account's new files, renames or removals there; give them back to this account, then retry");
  auto back = name_refusal::closingFields(name_refusal::withFields("kel: refused", r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->error, r.error);
  EXPECT_EQ(back->path, "/h/keld-state.json");
  EXPECT_EQ(back->cause, Error::AccessDenied);
  EXPECT_EQ(back->sentence(), said);
  EXPECT_EQ(name_refusal::replacing("/h/keld-state.json", Error::NoSpaceLeft).sentence(), "");
  EXPECT_EQ(name_refusal::replacing("/h/keld-state.json", Error::SymLinkLoop).sentence(),
            name_refusal::sentence("/h/keld-state.json", Error::SymLinkLoop));
}

// At a socket's name: what is there, the command that moves it aside, and
// the same sentence read back from another process's line.
TEST(NameRefusal, ASocketSentenceNamesWhatIsThereAndItsFieldsWordItAgain) {
  struct Case {
    Error cause;
    std::string path;
    std::string said;  // up to the aside's time, or whole when no command is safe
  };
  const Case cases[] = {
      {Error::IsDir, "/h/kel.sock",
       "/h/kel.sock is not a socket of this account that kel may replace (IsDir): move it aside (`mv /h/kel.sock "
       "/h/kel.sock.aside-"},
      {Error::SymLinkLoop, "/h a/agent/s1.sock",
       "/h a/agent/s1.sock is not a socket of this account that kel may replace (SymLinkLoop): move it aside (`mv "
       "'/h a/agent/s1.sock' '/h a/agent/s1.sock.aside-"},
      {Error::PrivateFileNotPrivate, "/h'/dod/s1.g2",
       "/h'/dod/s1.g2 is not a socket of this account that kel may replace (PrivateFileNotPrivate): move it aside, "
       "then retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string said = name_refusal::atSocket(c.path, c.cause).sentence();
    EXPECT_TRUE(said.starts_with(c.said)) << said;
    EXPECT_TRUE(said.ends_with(", then retry")) << said;
    auto back = name_refusal::fromFieldsText(name_refusal::fieldsJson(name_refusal::atSocket(c.path, c.cause)));
    ASSERT_TRUE(back.has_value()) << said;
    EXPECT_EQ(back->path, c.path);
    EXPECT_EQ(back->cause, c.cause);
    EXPECT_TRUE(back->sentence().starts_with(c.said)) << back->sentence();
  }
  EXPECT_EQ(name_refusal::atSocket("/h/kel.sock", Error::AddressInUse).sentence(), "");
}

TEST(NameRefusal, AStoreRefusalAtOneOfItsDirectoriesIsToldInTheDirectoryForm) {
  struct Case {
    Error cause;
    bool foreign;
    bool directory;  // told in the directory form
    Error told;      // the cause the sentence names
  };
  const Case cases[] = {
      {Error::SymLinkLoop, false, true, Error::NotDir},
      {Error::PrivateFileNotRegular, false, true, Error::NotDir},
      {Error::PrivateFileNotPrivate, true, true, Error::PrivateFileNotPrivate},
      // This account's own directory with a wider mode is no other account's.
      {Error::PrivateFileNotPrivate, false, false, Error::PrivateFileNotPrivate},
      {Error::StorageConflict, false, false, Error::StorageConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(errorName(c.cause));
    const auto r =
        name_refusal::asDirectory(name_refusal::Refusal(Error::StorageConflict, "/h/peek/budget", c.cause), c.foreign);
    EXPECT_EQ(r.error, Error::StorageConflict);
    EXPECT_EQ(r.directory, c.directory);
    EXPECT_EQ(r.cause, c.told);
    if (c.directory) {
      EXPECT_EQ(r.sentence().substr(0, 60), name_refusal::directorySentence("/h/peek/budget", c.told).substr(0, 60));
    }
  }
  // A refusal that names no file stays one.
  EXPECT_EQ(name_refusal::asDirectory(name_refusal::Refusal(Error::NotDir), false).sentence(), "");
}

// A line one process prints for another closes with the refusal's fields:
// they come back whole whatever the path holds (a quote, a backslash, the
// mark itself), a refusal with no sentence adds none, and a line whose
// fields are cut, followed by more, or absent (the sentence alone, as an
// older build printed it) gives none: the sentence is never read back.
TEST(NameRefusal, TheFieldsThatCloseALineComeBackWhole) {
  const name_refusal::Refusal kinds[] = {
      name_refusal::at("/h/kel.pid", Error::PrivateFileNotRegular),
      name_refusal::at("/h/x refusal={\"error\":\"a\"} \\ \"q\"", Error::PrivateFileNotPrivate),
      name_refusal::atDirectory("/h/dod/logs", Error::PrivateFileNotPrivate),
      name_refusal::atSocket("/h/kel.sock", Error::SymLinkLoop),
      name_refusal::worded(Error::DaemonStartupFailed, "/h/kel.pid", "the record at /h/kel.pid names pid 7; retry"),
  };
  for (const name_refusal::Refusal& r : kinds) {
    SCOPED_TRACE(r.path);
    const std::string line = name_refusal::withFields("kel: " + r.sentence(), r);
    auto back = name_refusal::closingFields(line);
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(back->error, r.error);
    EXPECT_EQ(back->path, r.path);
    EXPECT_EQ(back->cause, r.cause);
    EXPECT_EQ(back->directory, r.directory);
    EXPECT_EQ(back->socket, r.socket);
    EXPECT_EQ(back->worded, r.worded);
    // The directory and socket forms stamp their aside with the time.
    const std::string said = r.sentence();
    EXPECT_EQ(back->sentence().substr(0, said.find(".aside-")), said.substr(0, said.find(".aside-")));
    EXPECT_FALSE(name_refusal::closingFields("kel: " + r.sentence()).has_value());
    EXPECT_FALSE(name_refusal::closingFields(line + " and more").has_value());
    EXPECT_FALSE(name_refusal::closingFields(line.substr(0, line.size() - 1)).has_value());
    EXPECT_FALSE(name_refusal::closingFields("kel: x\n" + line).has_value());
  }
  const name_refusal::Refusal bare(Error::FileNotFound);
  EXPECT_EQ(name_refusal::withFields("kel: gone", bare), "kel: gone");
  EXPECT_EQ(name_refusal::withFields("kel: gone", name_refusal::at("/h/f", Error::FileNotFound)), "kel: gone");
  // Fields of another build's making: an unknown error or form is none.
  EXPECT_FALSE(name_refusal::closingFields(
                   R"(x refusal={"error":"NoSuchError","path":"/h/f","cause":"NotDir","form":"file"})")
                   .has_value());
  EXPECT_FALSE(name_refusal::closingFields(
                   R"(x refusal={"error":"NotDir","path":"/h/f","cause":"NotDir","form":"other"})")
                   .has_value());
}

}  // namespace name_refusal_test
}  // namespace kel
