/*
 * Exercises how a home directory is chosen, spelled and admitted or refused, using real
 * directories, links, modes and owners under a temporary directory. Tests set variables or file
 * modes first, then call resolve and compare the path or error, often along with the wording of
 * the matching refusal. KEL_HOME reaches resolve as an argument while HOME comes from the
 * environment, so HOME must be set before the call. Cases that need another owner or user id run
 * under root and are passed over otherwise; the fallback test forks so that the change of user
 * stays in a child.
 */
#include "base/home_admission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/kel_home.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::home_admission {
namespace home_admission_test {

// Saves and restores the variables, working directory and umask a test changes.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask can be read just by setting it, so a value is put in and the old one goes straight
    // back.
    umask_ = ::umask(022);
    ::umask(umask_);
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    // The temporary directory may itself lie behind a link; expected values for resolved paths are
    // built from this real spelling, or they would not match.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), real), nullptr);
    real_tmp_ = real;
  }
  void TearDown() override {
    (void)::chdir(cwd_.c_str());
    ::umask(umask_);
  }
  // No value removes the variable, while an empty string leaves it set but empty; the tests need
  // both states.
  static void set(const char* name, std::optional<std::string> value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  test::EnvGuard env_{"HOME", "KEL_HOME", "KEL_ATTENTION_HOME"};
  std::string cwd_;
  mode_t umask_ = 022;
  test::TempDir tmp_;
  std::string real_tmp_;
};

TEST_F(HomeEnv, AdmissionTable) {
  ASSERT_EQ(::mkdir(tmp_.file("real").c_str(), 0700), 0);
  // The target is relative, so it is looked up from the directory that holds the link, not from
  // the working directory.
  ASSERT_EQ(::symlink("real", tmp_.file("via").c_str()), 0);
  // The relative values in the table (via, real/, missing) are resolved against the working
  // directory, so it must be the temporary one before resolve runs.
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  const std::string account = account_home::alloc().value_or("");
  ASSERT_FALSE(account.empty()) << "the test account has a home directory";

  // An absolute value loses its trailing slashes and is otherwise kept as spelled, dots included:
  // /abs/path/// gives /abs/path and /// gives /. A relative one must name an existing directory
  // and comes back as its real path, so via gives the path of real.
  struct Case {
    std::optional<std::string> kel_home, home;
    std::optional<std::string> want;  // none: KelHomeNotAbsolute
  } cases[] = {
      {std::nullopt, "/h", "/h/.kel"},
      {"", "/h", "/h/.kel"},                            // empty counts as unset
      {std::nullopt, std::nullopt, account + "/.kel"},  // the account's home, not /tmp
      {std::nullopt, "", account + "/.kel"},
      {std::nullopt, "~", std::nullopt},                // HOME never expanded
      {"~/x", "/h", std::nullopt},
      {"~", "/h", std::nullopt},
      {"/abs/path///", "/h", "/abs/path"},
      {"///", "/h", "/"},
      {"/does/not/exist", "/h", "/does/not/exist"},     // absolute: not checked
      {"/with/./dots/../kept", "/h", "/with/./dots/../kept"},
      {"via", "/h", real_tmp_ + "/real"},               // relative: resolved through links
      {"real/", "/h", real_tmp_ + "/real"},
      {"missing", "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    // "/" is root's: another account is refused it as a home not its own.
    if (c.want == "/" && ::getuid() != 0) continue;
    set("HOME", c.home);
    auto r = resolve(c.kel_home ? std::optional<std::string_view>(*c.kel_home) : std::nullopt);
    std::string label = "KEL_HOME=" + c.kel_home.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)");
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << label << ": " << errorName(r.error());
      EXPECT_EQ(r->path(), *c.want) << label;
      EXPECT_EQ(r->uid(), ::getuid());
      // A home chosen by path alone carries no account name and no open directory.
      EXPECT_TRUE(r->account().empty());
      EXPECT_FALSE(r->directory().has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << label << " admitted " << r->path();
      EXPECT_EQ(r.error(), Error::KelHomeNotAbsolute) << label;
    }
  }
}

TEST_F(HomeEnv, RefusalTexts) {
  // The buffer is shared by the calls below, so a result is compared before the next call writes
  // again.
  kel_home::RefusalBuffer buf;
  EXPECT_EQ(kel_home::refusalMessageFor(buf, "~/x", Error::KelHomeNotAbsolute),
            "KEL_HOME must be an absolute path or an existing directory (a leading '~' means the "
            "shell that set it never expanded it): got '~/x'");
  EXPECT_EQ(kel_home::refusalMessageFor(buf, std::nullopt, Error::KelHomeNotAbsolute),
            std::string(kel_home::kNotAbsoluteSentence) + ": got ''");
  EXPECT_EQ(kel_home::refusalMessageFor(buf, "/x", Error::KelHomeProtected),
            "non-release Kel refuses this home: use an absolute isolated KEL_HOME outside the "
            "account's .kel, or use the release app; selected KEL_HOME='/x' (KelHomeProtected)");
  // With no value selected, this form prints a fixed phrase in its place, whereas the not-absolute
  // form above prints empty quotes.
  EXPECT_EQ(kel_home::refusalMessageFor(buf, std::nullopt, Error::SocketPathTooLong),
            std::string(kel_home::kNonReleaseSentence) +
                "; selected KEL_HOME='compiled private default' (SocketPathTooLong)");
  // A value too long for the message is dropped whole: the fixed sentence comes back alone, with
  // no shortened value and no error name.
  std::string huge(4600, 'v');
  EXPECT_EQ(kel_home::refusalMessageFor(buf, huge, Error::KelHomeNotAbsolute),
            kel_home::kNotAbsoluteSentence);
  EXPECT_EQ(kel_home::refusalMessageFor(buf, huge, Error::KelHomeUnresolved),
            kel_home::kNonReleaseSentence);

  // The variant without a value argument reads KEL_HOME from the environment, so the variable is
  // set before the call; unset reads as empty.
  kel_home::NotAbsoluteBuffer nbuf;
  set("KEL_HOME", "rel");
  EXPECT_EQ(kel_home::notAbsoluteMessageWithValue(nbuf),
            std::string(kel_home::kNotAbsoluteSentence) + ": got 'rel'");
  set("KEL_HOME", std::nullopt);
  EXPECT_EQ(kel_home::notAbsoluteMessageWithValue(nbuf),
            std::string(kel_home::kNotAbsoluteSentence) + ": got ''");
  EXPECT_EQ(kel_home::notAbsoluteMessageFor(nbuf, std::string(4300, 'v')),
            kel_home::kNotAbsoluteSentence);
}

// A home that exists must be this account's alone: owned by it and
// writable by nobody else. The refusal names the path, what is wrong and
// the fix; a link to a private home is judged by the home it names.
TEST_F(HomeEnv, AHomeThatIsNotPrivateIsRefusedWithItsFix) {
  // Write permission for group or others decides, not read or search: 0755 and 0711 pass, while
  // 0702 fails on the others' write bit alone. The sticky bit does not excuse the home itself, so
  // 01777 fails here although a parent directory may have it.
  struct Case {
    mode_t mode;
    bool admitted;
    const char* says;
  } cases[] = {
      {0700, true, ""},
      {0755, true, ""},
      {0711, true, ""},
      {0777, false, "is writable by group or others (mode 0777)"},
      {01777, false, "is writable by group or others (mode 1777)"},
      {0770, false, "is writable by group or others (mode 0770)"},
      {0702, false, "is writable by group or others (mode 0702)"},
  };
  const std::string home = tmp_.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(home.c_str(), tmp_.file("link").c_str()), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    // The link leads to the same directory, so one chmod covers both spellings, yet the sentence
    // must quote the spelling that was asked for.
    for (const std::string& spelled : {home, tmp_.file("link")}) {
      SCOPED_TRACE(spelled + " mode " + std::to_string(c.mode));
      auto r = resolve(spelled);
      std::string sentence = notPrivateSentence(spelled);
      if (c.admitted) {
        EXPECT_TRUE(r.has_value()) << errorName(r.error());
        // An empty sentence means there is nothing to object to, so it must agree with resolve
        // admitting the home.
        EXPECT_EQ(sentence, "");
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::KelHomeStateNotIsolated);
      // A find result of 0 means the sentence begins with this text; what follows it is checked
      // separately.
      EXPECT_EQ(sentence.find("the home " + spelled + " " + c.says), 0u) << sentence;
      EXPECT_NE(sentence.find("'chmod 700 " + spelled + "'"), std::string::npos) << sentence;
      kel_home::RefusalBuffer buf;
      // For this error the message is the sentence about the path followed by the error name, in
      // place of the general non-release wording.
      EXPECT_EQ(kel_home::refusalMessageFor(buf, spelled, Error::KelHomeStateNotIsolated),
                sentence + " (KelHomeStateNotIsolated)");
    }
  }
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  // A home that does not exist yet is admitted (it is made private later).
  EXPECT_TRUE(resolve(tmp_.file("later")).has_value());
  // Control bytes of the path are escaped in the sentence.
  const std::string ctl = tmp_.file("c\x1b[2J");
  ASSERT_EQ(::mkdir(ctl.c_str(), 0777), 0);
  // The umask clears write bits from the mode given to mkdir, so the mode is set again to make the
  // directory truly open and get a sentence.
  ASSERT_EQ(::chmod(ctl.c_str(), 0777), 0);
  const std::string said = notPrivateSentence(ctl);
  EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  // The one control byte becomes the four characters \x1B, while the printable [2J after it stays
  // as it is.
  EXPECT_NE(said.find(tmp_.path() + "/c\\x1B[2J"), std::string::npos) << said;
  // Another account's home, as root can make one.
  if (::geteuid() == 0) {
    // The mode is 0700 again by now, so the owner is the sole reason for the refusal.
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    auto r = resolve(home);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::KelHomeStateNotIsolated);
    std::string sentence = notPrivateSentence(home);
    EXPECT_EQ(sentence.find("the home " + home + " is owned by uid 65534, not by this account (uid 0)"), 0u)
        << sentence;
    EXPECT_NE(sentence.find("'chmod 700 " + home + "'"), std::string::npos) << sentence;
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  }
}

// Whoever may rename or replace an entry of a directory above the home can
// move the home away and put another in its place: such a home is refused
// with the directory, its owner and mode, whether the home exists yet or
// not. A sticky directory of this account or root (/tmp) stays allowed.
TEST_F(HomeEnv, AHomeBelowADirectoryAnotherAccountMayChangeIsRefused) {
  // Giving a directory to another uid takes root, so the foreign cases are skipped without it.
  const bool root = ::geteuid() == 0;
  // An owner may rename entries whatever the mode, so a foreign parent fails even at 0755, and the
  // sticky bit does not help at 01777. With our own parent, 01777 passes because sticky stops
  // others from renaming entries they do not own, while 0775 fails on group write.
  struct Case {
    mode_t mode;
    bool foreign;
    bool admitted;
    std::string says;
  } cases[] = {
      {0755, false, true, ""},
      {01777, false, true, ""},
      {0777, false, false, "which group or others may write (mode 0777, owned by uid " + std::to_string(::getuid()) + ")"},
      {0775, false, false, "which group or others may write (mode 0775, owned by uid " + std::to_string(::getuid()) + ")"},
      {0755, true, false, "which uid 65534 owns (mode 0755)"},
      {01777, true, false, "which uid 65534 owns (mode 1777)"},
  };
  for (const Case& c : cases) {
    if (c.foreign && !root) continue;
    // The mode is printed in decimal and foreign cases get a suffix, so directory names stay
    // distinct: 0755 gives p493 and p493f.
    const std::string parent = tmp_.file("p" + std::to_string(c.mode) + (c.foreign ? "f" : ""));
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    const std::string home = parent + "/sub";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    // The home is made first, while the parent is still private; the mode under test and then the
    // owner are applied afterwards.
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    }
    // The second path does not exist, which shows that the parent is judged even when there is no
    // home to look at.
    for (const std::string& spelled : {home, parent + "/later"}) {
      SCOPED_TRACE(spelled);
      auto r = resolve(spelled);
      const std::string sentence = notPrivateSentence(spelled);
      if (c.admitted) {
        EXPECT_TRUE(r.has_value()) << errorName(r.error());
        EXPECT_EQ(sentence, "");
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::KelHomeStateNotIsolated);
      EXPECT_EQ(sentence.find("the home " + spelled + " is inside " + parent + ", " + c.says +
                              ": another account could move the home away and put another in its place. "),
                0u)
          << sentence;
    }
  }
  // A link on the way that another account owns (in a sticky directory it
  // may point it elsewhere at will).
  if (root) {
    const std::string target = tmp_.file("real");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    const std::string link = tmp_.file("via");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(resolve(link + "/home").has_value());
    // lchown changes the link itself and leaves its target alone. The same path was admitted just
    // above, so the link's owner is what turns the answer.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    ASSERT_FALSE(resolve(link + "/home").has_value());
    EXPECT_EQ(notPrivateSentence(link + "/home").find("the home " + link + "/home is reached through the link " +
                                                      link + ", which uid 65534 owns"),
              0u);
    // Where a link leads is judged too.
    const std::string open_dir = tmp_.file("open");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((open_dir + "/x").c_str(), 0700), 0);
    // Here the link is our own and the directory it names is ours too; the foreign owner sits one
    // level above the target, which is seen just by following the link and checking the
    // directories on that side.
    ASSERT_EQ(::chown(open_dir.c_str(), 65534, 65534), 0);
    const std::string to_open = tmp_.file("to-open");
    ASSERT_EQ(::symlink((open_dir + "/x").c_str(), to_open.c_str()), 0);
    EXPECT_FALSE(resolve(to_open + "/home").has_value());
  }
}

// The attention home is taken from KEL_ATTENTION_HOME, then KEL_HOME, then .kel under HOME. An
// empty KEL_HOME counts as unset, hence the default source at the start.
TEST_F(HomeEnv, SourcesAndAttentionHome) {
  set("HOME", "/h");
  set("KEL_HOME", "");
  set("KEL_ATTENTION_HOME", std::nullopt);
  EXPECT_EQ(kel_home::homeSource(), kel_home::HomeSource::default_home);
  EXPECT_EQ(kel_home::attentionHomeSource(), kel_home::AttentionHomeSource::default_home);
  EXPECT_EQ(kel_home::resolveAttentionHome().value(), "/h/.kel");
  set("KEL_HOME", "/k/");
  EXPECT_EQ(kel_home::homeSource(), kel_home::HomeSource::kel_home_env);
  EXPECT_EQ(kel_home::defaultHome().value(), "/h/.kel") << "KEL_HOME is not consulted";
  EXPECT_EQ(kel_home::resolveAttentionHome().value(), "/k");
  set("KEL_ATTENTION_HOME", "/att//");
  EXPECT_EQ(kel_home::attentionHomeSource(), kel_home::AttentionHomeSource::attention_home);
  EXPECT_EQ(kel_home::resolveAttentionHome().value(), "/att");
  set("KEL_ATTENTION_HOME", "~/att");
  // A value that is set but unusable is an error and does not fall through to KEL_HOME, which
  // still holds /k/ here.
  EXPECT_EQ(kel_home::resolveAttentionHome().error(), Error::KelHomeNotAbsolute);
}

TEST_F(HomeEnv, CanonicalPath) {
  ASSERT_EQ(::mkdir(tmp_.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.file("real").c_str(), tmp_.file("link").c_str()), 0);
  // The target is not created, so this link exists but leads nowhere.
  ASSERT_EQ(::symlink(tmp_.file("gone").c_str(), tmp_.file("dangling").c_str()), 0);
  const std::string real = real_tmp_ + "/real";
  // The part that exists is resolved through its links and the missing tail is appended, with dots
  // folded: //link/./x/../y gives real/y although x does not exist. A dangling link is an error
  // instead of being taken for a missing tail.
  struct Case {
    std::string path;
    Result<std::string> want;
  } cases[] = {
      {tmp_.file("link/new/home"), real + "/new/home"},  // middle link resolved, tail kept
      {tmp_.file("link"), real},
      {tmp_.path() + "//link/./x/../y", real + "/y"},
      {tmp_.file("dangling/home"), fail(Error::KelHomeUnresolved)},
      {tmp_.file("dangling"), fail(Error::KelHomeUnresolved)},
      {"relative/home", fail(Error::KelHomeNotAbsolute)},
      {"", fail(Error::KelHomeNotAbsolute)},
      {"/" + std::string(4096, 'a'), fail(Error::NameTooLong)},
      {"/", std::string("/")},
  };
  for (const auto& c : cases) {
    auto got = canonicalPath(c.path);
    if (c.want) {
      // The path is cut to 80 characters in the output because one case is 4097 long.
      ASSERT_TRUE(got.has_value()) << c.path.substr(0, 80) << ": " << errorName(got.error());
      EXPECT_EQ(*got, *c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path.substr(0, 80) << " gave " << *got;
      EXPECT_EQ(got.error(), c.want.error()) << c.path.substr(0, 80);
    }
  }
}

TEST_F(HomeEnv, AppBindingAndDefaultHomeSpellings) {
  EXPECT_FALSE(appBindingPresent(tmp_.path()).value());
  ASSERT_EQ(::symlink(tmp_.file("nowhere").c_str(), tmp_.file("app-binding").c_str()), 0);
  EXPECT_TRUE(appBindingPresent(tmp_.path()).value()) << "a dangling link counts as present";
  // An overlong home reports an error, which callers can tell apart from a plain absence.
  EXPECT_EQ(appBindingPresent(std::string(4090, '/')).error(), Error::NoSpaceLeft);

  ASSERT_EQ(::mkdir(tmp_.file("home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.file("home").c_str(), tmp_.file("alias").c_str()), 0);
  // Two existing paths match when they lead to the same directory, even through a link.
  EXPECT_TRUE(kel_home::isDefaultHomePath(tmp_.file("alias"), tmp_.file("home")));
  EXPECT_FALSE(kel_home::isDefaultHomePath(tmp_.file("alias"), tmp_.path()));
  EXPECT_TRUE(kel_home::isDefaultHomePath(tmp_.file("none"), tmp_.file("none")));
  // For a path that does not exist, equal spellings match, but one added slash is enough to make
  // them differ.
  EXPECT_FALSE(kel_home::isDefaultHomePath(tmp_.file("none"), tmp_.file("none/")));
}

// Runs `body` as a user id no account has, so the account database gives
// no home directory; returns its exit status.
template <class F>
int asUserWithoutAccount(uid_t uid, F body) {
  // The user id is given up in a child, because the parent must remain root for the chown and
  // cleanup steps that follow.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, setgid to a new group would be refused.
    // Exit status 77 marks a failed switch, apart from the codes that body returns.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(77);
    ::unsetenv(env_vars::name(env_vars::Var::HOME).data());
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so 200 stands for it and matches none of the
  // expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(HomeEnv, PrivateFallbackWithoutAnyHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account";
  // Derived from the process id so that concurrent runs rarely share a path under /tmp: pid 123456
  // gives 3900000 + 23456 = 3923456.
  const uid_t uid = 3'900'000 + static_cast<uid_t>(::getpid() % 50'000);
  const std::string path = privateFallbackPath(uid);
  ASSERT_EQ(path, "/tmp/.kel-" + std::to_string(uid));
  struct Cleanup {
    std::string p;
    // The path may end up as a directory or as a link, so both removals are tried and the one that
    // does not fit simply fails. Being a destructor, it also runs when an ASSERT leaves the test
    // early.
    ~Cleanup() {
      ::rmdir(p.c_str());
      ::unlink(p.c_str());
    }
  } cleanup{path};
  ::rmdir(path.c_str());

  // Runs in the child, so getuid yields the borrowed id. The result becomes the exit status: 0 for
  // the expected path, 3 for a home refused as not isolated, 4 for another error, 5 for a
  // different path.
  auto admitted = [] {
    auto r = resolve(std::nullopt);
    if (!r) return r.error() == Error::KelHomeStateNotIsolated ? 3 : 4;
    return r->path() == privateFallbackPath(::getuid()) ? 0 : 5;
  };
  // Created 0700 and owned by the user, whatever the umask.
  ::umask(077);
  EXPECT_EQ(asUserWithoutAccount(uid, admitted), 0);
  struct stat st {};
  // lstat does not follow links, so a link at this path would fail the directory check below.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
  ::umask(022);
  EXPECT_EQ(asUserWithoutAccount(uid, admitted), 0) << "an existing private one is reused";

  // Refused when it is wider, someone else's, or not a directory.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  // The fallback is held to a stricter rule than a home named by the user: 0755 is admitted there
  // but refused here.
  EXPECT_EQ(asUserWithoutAccount(uid, admitted), 3);
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  // The mode was put back to 0700 first, so this refusal rests on the owner alone.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(asUserWithoutAccount(uid, admitted), 3);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // The link leads to a real directory, yet the fallback path must itself be a directory.
  ASSERT_EQ(::symlink(tmp_.path().c_str(), path.c_str()), 0);
  EXPECT_EQ(asUserWithoutAccount(uid, admitted), 3);
}

// Needs an entry in the account database for the user running the tests, with a home and a name
// that is not empty.
TEST(AccountHome, LooksUpTheRealUser) {
  auto home = account_home::alloc();
  ASSERT_TRUE(home.has_value());
  auto name = account_home::username();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace kel::home_admission
