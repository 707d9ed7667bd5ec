// The device store: the file form it writes and the entries it refuses on
// load, mode repair and the "starting empty" warnings, registration with
// eviction under KEL_PUSH_DEVICES_MAX, send notes and removal of dead
// credentials that only touch the credential that was sent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "push/push_devices.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace push_devices_test {

using push_devices::Platform;
using push_devices::Registration;
using push_devices::Store;
using push_devices::Token;

// lstat reports on a symbolic link itself instead of its target. EXPECT is used because a gtest
// ASSERT returns void and cannot stand in a function with a result; on failure the zeroed struct
// yields 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PushDevices, WritesVersionTwoAndReadsItBack) {
  TempHome home;
  {
    // The inner block ends this store before the file is read back, so what follows rests on the
    // disk alone.
    Store store(home.path());
    store.load();
    EXPECT_EQ(*store.registerDevice("d1", Token{"T1"}, Platform::apns, 10), push_devices::RegisterOutcome::added);
    push_devices::Credential cap = Registration{"klc1.x_y-z", "HTTPS://GW.Example", 99};
    ASSERT_TRUE(push_devices::validateCredential(cap));
    EXPECT_EQ(*store.registerDevice("d2", cap, Platform::fcm, 11), push_devices::RegisterOutcome::added);
  }
  // A byte-for-byte comparison, so field order and the absence of spaces are part of the format. A
  // token entry has "token"; a capability entry has "capability", "gateway" and
  // "capability_expires_at_ms" in its place.
  EXPECT_EQ(readFile(home.file("push-devices.json")),
            "{\"version\":2,\"devices\":[{\"device_id\":\"d1\",\"platform\":\"apns\",\"token\":\"T1\","
            "\"registered_at_ms\":10},{\"device_id\":\"d2\",\"platform\":\"fcm\",\"capability\":\"klc1.x_y-z\","
            "\"gateway\":\"https://gw.example\",\"capability_expires_at_ms\":99,\"registered_at_ms\":11}]}");
  EXPECT_EQ(modeOf(home.file("push-devices.json")), 0600u);
  Store again(home.path());
  again.load();
  auto devices = again.snapshot();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(std::get<Token>(devices[0].credential).push_token, "T1");
  EXPECT_EQ(devices[1].registered_at_ms, 11);
  EXPECT_EQ(again.counts().capability, 1u);
  EXPECT_EQ(again.counts().token_only, 1u);
}

TEST(PushDevices, LoadSkipsEntriesThatBreakARule) {
  TempHome home;
  // Three of the ten entries survive: the first "ok", "both" and the second "ok". A null
  // capability drops its entry even beside a good token, and 9007199254740992, which is 2^53, is
  // too large an expiry. Platform names are case-sensitive, an empty id is refused, "push_token"
  // is not read as a token, and the bare 7 is skipped without losing the entries after it. The
  // missing "version" is accepted.
  writeFile(home.file("push-devices.json"),
            "{\"devices\":["
            "{\"device_id\":\"ok\",\"platform\":\"fcm\",\"token\":\"t\",\"registered_at_ms\":1.5},"
            "{\"device_id\":\"nullcap\",\"platform\":\"fcm\",\"capability\":null,\"token\":\"t\"},"
            "{\"device_id\":\"both\",\"platform\":\"apns\",\"capability\":\"c\",\"gateway\":\"https://G.example\","
            "\"capability_expires_at_ms\":1,\"token\":\"t\"},"
            "{\"device_id\":\"big\",\"platform\":\"fcm\",\"capability\":\"c\",\"gateway\":\"https://g.example\","
            "\"capability_expires_at_ms\":9007199254740992},"
            "{\"device_id\":\"neg\",\"platform\":\"fcm\",\"capability\":\"c\",\"gateway\":\"https://g.example\","
            "\"capability_expires_at_ms\":-1},"
            "{\"device_id\":\"APNS\",\"platform\":\"APNS\",\"token\":\"t\"},"
            "{\"device_id\":\"\",\"platform\":\"fcm\",\"token\":\"t\"},"
            "{\"device_id\":\"old\",\"platform\":\"fcm\",\"push_token\":\"t\"},"
            "7,"
            "{\"device_id\":\"ok\",\"platform\":\"apns\",\"token\":\"second\"}]}");
  ::chmod(home.file("push-devices.json").c_str(), 0644);
  Store store(home.path());
  store.load();
  // The mode was widened to 0644 just above, so load itself must have narrowed it.
  EXPECT_EQ(modeOf(home.file("push-devices.json")), 0600u);
  auto devices = store.snapshot();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].device_id, "ok");
  // A fractional time is replaced by 0 and the device kept, while a bad expiry costs the whole
  // entry.
  EXPECT_EQ(devices[0].registered_at_ms, 0);
  EXPECT_EQ(devices[1].device_id, "both");
  // With both credentials in one entry the capability is the one kept, and its gateway is lowered
  // on load.
  EXPECT_EQ(std::get<Registration>(devices[1].credential).gateway, "https://g.example");
  EXPECT_EQ(devices[2].device_id, "ok");
  // Acts on the first of two entries with one id.
  EXPECT_TRUE(store.unregister("ok"));
  // Removing the first "ok" leaves "both" at index 0 and the later entry at index 1.
  EXPECT_EQ(std::get<Token>(store.snapshot()[1].credential).push_token, "second");
}

TEST(PushDevices, RefusedFilesStartEmptyWithTheirWarning) {
  TempHome home;
  std::string path = home.file("push-devices.json");
  struct Case {
    // Builds one unusable state at path. The oversized file is 1048577 bytes, one above 2^20. In
    // the schema row "devices" is an object instead of an array; in the last row the key appears
    // twice, and the expected text stops before the error name, so that name is not pinned.
    std::function<void()> make;
    std::string warning;
  } cases[] = {
      {[&] { ::symlink("/etc/hostname", path.c_str()); },
       "push device store open failed path=" + path + " err=SymLinkLoop; starting empty"},
      {[&] { ::mkdir(path.c_str(), 0700); },
       "push device store open failed path=" + path + " err=PushDeviceStoreNotRegular; starting empty"},
      {[&] { writeFile(path, std::string((1u << 20) + 1, ' ')); },
       "push device store read failed path=" + path + " err=StreamTooLong; starting empty"},
      {[&] { writeFile(path, "{\"version\":1,\"devices\":{}}"); },
       "push device store parse failed path=" + path + " err=InvalidSchema; starting empty"},
      {[&] { writeFile(path, "{\"devices\":[],\"devices\":[]}"); }, "push device store parse failed path=" + path},
  };
  // The previous row may have left a link, a file or a directory. unlink clears the first two and
  // rmdir the third; the call that does not apply just fails.
  for (auto& c : cases) {
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    c.make();
    std::string err;
    {
      // Must start before load(), which prints the warning, and be finished before err is
      // compared.
      FdCapture capture(STDERR_FILENO);
      Store store(home.path());
      store.load();
      EXPECT_TRUE(store.snapshot().empty());
      err = capture.finish();
    }
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
  }
  // A symbolic link destination is never replaced.
  ::rmdir(path.c_str());
  ::unlink(path.c_str());
  std::string target = home.file("elsewhere");
  writeFile(target, "x");
  ::symlink(target.c_str(), path.c_str());
  Store store(home.path());
  FdCapture capture(STDERR_FILENO);
  // Registration succeeds although the save fails: the device stays in memory, as the count at the
  // end shows, and the failure appears on stderr. Following the link would have overwritten the
  // "x" in the target file.
  EXPECT_TRUE(store.registerDevice("d", Token{"t"}, Platform::fcm, 1));
  EXPECT_NE(capture.finish().find("push device store save failed path=" + path + " err=SymLinkLoop"),
            std::string::npos);
  EXPECT_EQ(readFile(target), "x");
  EXPECT_EQ(store.counts().token_only, 1u);
}

TEST(PushDevices, EvictionKeepsTheLimitAndTheOrder) {
  EnvGuard env;
  env.set("KEL_PUSH_DEVICES_MAX", "3");
  TempHome home;
  Store store(home.path());
  store.registerDevice("a", Token{"ta"}, Platform::apns, 5);
  store.registerDevice("b", Token{"tb"}, Platform::apns, 5);
  store.registerDevice("c", Token{"tc"}, Platform::apns, 7);
  // b is already known, so the full list evicts nothing. Its time becomes 9 while its place in the
  // list stays the same.
  EXPECT_EQ(*store.registerDevice("b", Token{"tb2"}, Platform::fcm, 9), push_devices::RegisterOutcome::refreshed);
  // The eviction line is logged at info level, so the level is set before the registration that
  // causes it.
  LogLevelGuard level(log_sink::Level::info);
  FdCapture capture(STDERR_FILENO);
  // The times are now a 5, b 9 and c 7, so a is the oldest and makes room for d. Without the
  // refresh a and b would tie at 5.
  EXPECT_EQ(*store.registerDevice("d", Token{"td"}, Platform::apns, 10), push_devices::RegisterOutcome::evicted);
  EXPECT_NE(capture.finish().find("push device evicted to stay within 3: a apns:" + Token{"ta"}.fingerprint()),
            std::string::npos);
  std::vector<std::string> ids;
  for (const auto& d : store.snapshot()) ids.push_back(d.device_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));

  // Every refused value falls back to 16. Zero has a message of its own, while a negative, empty
  // or overflowing value counts as not a number. An empty value is thus not treated as unset here,
  // unlike in KEL_PUSH_GATEWAY.
  struct Case {
    const char* value;
    std::size_t want;
    const char* warning;
  } cases[] = {{"1", 1, nullptr},
               {"0", 16, "KEL_PUSH_DEVICES_MAX=0 would silence every phone; using 16"},
               {"-3", 16, "KEL_PUSH_DEVICES_MAX is not a number; using 16"},
               {"", 16, "KEL_PUSH_DEVICES_MAX is not a number; using 16"},
               {"99999999999999999999999", 16, "KEL_PUSH_DEVICES_MAX is not a number; using 16"}};
  for (const auto& c : cases) {
    env.set("KEL_PUSH_DEVICES_MAX", c.value);
    // Capturing starts before the store is built, so the warning is seen whether the constructor
    // or devicesMax() prints it.
    FdCapture warn(STDERR_FILENO);
    Store s(home.path());
    EXPECT_EQ(s.devicesMax(), c.want) << c.value;
    if (c.warning) {
      EXPECT_NE(warn.finish().find(c.warning), std::string::npos) << c.value;
    }
  }
}

TEST(PushDevices, ALoweredLimitEvictsOnePerNewIdAndKeepsTheListSize) {
  EnvGuard env;
  env.set("KEL_PUSH_DEVICES_MAX", "4");
  TempHome home;
  {
    Store store(home.path());
    // Registers a, b, c and d at times 10, 11, 12 and 13; for example i = 2 gives 'c' at 12.
    for (int i = 0; i < 4; ++i)
      store.registerDevice(std::string(1, static_cast<char>('a' + i)), Token{"t"}, Platform::fcm, 10 + i);
  }
  env.set("KEL_PUSH_DEVICES_MAX", "2");
  Store store(home.path());
  store.load();
  auto ids = [&] {
    std::string out;
    for (const auto& d : store.snapshot()) out += d.device_id;
    return out;
  };
  ASSERT_EQ(ids(), "abcd");  // loading applies no limit
  LogLevelGuard level(log_sink::Level::info);
  FdCapture capture(STDERR_FILENO);
  // One new id removes one old one, here a at time 10. The list therefore stays at four entries,
  // above the limit of 2, instead of being cut down at once.
  EXPECT_EQ(*store.registerDevice("e", Token{"te"}, Platform::apns, 20), push_devices::RegisterOutcome::evicted);
  EXPECT_EQ(ids(), "bcde");
  // c takes time 21 but keeps its slot. The next evictions go by time: b at 11 leaves for f, then
  // d at 13 leaves for g, although c stands ahead of d in the list.
  EXPECT_EQ(*store.registerDevice("c", Token{"tc"}, Platform::apns, 21), push_devices::RegisterOutcome::refreshed);
  EXPECT_EQ(*store.registerDevice("f", Token{"tf"}, Platform::apns, 22), push_devices::RegisterOutcome::evicted);
  EXPECT_EQ(ids(), "cdef");
  EXPECT_EQ(*store.registerDevice("g", Token{"tg"}, Platform::apns, 23), push_devices::RegisterOutcome::evicted);
  EXPECT_EQ(ids(), "cefg");  // d is now the oldest; c moved forward when it was refreshed
  // A device id a client chose reaches the log with its control and
  // invalid bytes escaped, so it cannot start a line of its own.
  env.set("KEL_PUSH_DEVICES_MAX", "1");
  // A separate home gives this store its own empty list. With a limit of 1, registering y evicts
  // the device with the hostile id and so logs that id.
  Store one(home.file("one"));
  one.registerDevice("x\n\x1b[2Jwarning (daemon): \xff\xc3\xa9", Token{"t"}, Platform::fcm, 1);
  one.registerDevice("y", Token{"t"}, Platform::fcm, 2);
  // The capture opened before the first eviction is still running, so this text holds the lines of
  // both stores.
  std::string err = capture.finish();
  EXPECT_NE(err.find("push device evicted to stay within 2: a fcm:" + Token{"t"}.fingerprint() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("push device evicted to stay within 2: b fcm:"), std::string::npos) << err;
  EXPECT_NE(err.find("push device evicted to stay within 2: d fcm:"), std::string::npos) << err;
  // The newline becomes \x0a and the escape byte \x1b. 0xff cannot occur in UTF-8 and is escaped
  // too, while 0xc3 0xa9 is a valid two-byte character and passes through unchanged.
  EXPECT_NE(err.find("push device evicted to stay within 1: x\\x0a\\x1b[2Jwarning (daemon): \\xff\xc3\xa9 fcm:"),
            std::string::npos)
      << err;
}

TEST(PushDevices, SendNotesAndRemovalTouchOnlyTheSentCredential) {
  TempHome home;
  Store store(home.path());
  push_devices::Credential cap = Registration{"cap1", "https://g.example", 1};
  store.registerDevice("t", Token{"old"}, Platform::apns, 1);
  store.registerDevice("c", cap, Platform::fcm, 1);
  // Takes note of the credential as it was when sent, so that a late result can be compared with
  // what the device holds by then.
  auto sent_old = push_devices::Sent::of(Token{"old"});
  auto sent_cap = push_devices::Sent::of(cap);
  // The same capability at another gateway is a different credential, and a token does not match a
  // capability.
  EXPECT_FALSE(sent_cap.matches(Registration{"cap1", "https://h.example", 1}));
  EXPECT_FALSE(sent_old.matches(cap));
  store.noteSend("t", sent_old, push_devices::DeviceResult::needs_app_update);
  store.noteSend("c", sent_cap, push_devices::DeviceResult::address_forbidden);
  EXPECT_EQ(store.counts().needs_app_update, 1u);
  EXPECT_EQ(store.counts().address_forbidden, 1u);
  // A delivery replaces the earlier note, so the device leaves the address_forbidden count.
  store.noteSend("c", sent_cap, push_devices::DeviceResult::delivered);
  EXPECT_EQ(store.counts().address_forbidden, 0u);
  // Re-registered meanwhile: the dead old token removes nothing.
  store.registerDevice("t", Token{"new"}, Platform::apns, 2);
  // The device now holds "new", so the result for "old" no longer applies and the device stays. c
  // still has the credential that was sent and is removed, which leaves one entry.
  EXPECT_FALSE(store.removeIfCurrent("t", sent_old));
  EXPECT_TRUE(store.removeIfCurrent("c", sent_cap));
  EXPECT_EQ(store.snapshot().size(), 1u);
}

}  // namespace
}  // namespace kel::test
