// The attention store on real files in a temporary home: loading and saving
// attention.json, the plain-key rules, the roster view, the daemonless read,
// owner clearing, the lifecycle slot rules, and threads saving at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "attention/attention.h"
#include "attention/attention_lifecycle.h"
#include "base/strict_json.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::attention {
namespace attention_store_test {

using attention_lifecycle::Identity;
using test::readFile;
using test::TempHome;
using test::writeFile;

// It is 36 characters long. identity() and agentJson() both take it from here, so an identity
// built in code equals one loaded from a file.
const std::string kBoot = "0123abcd-0123-4567-89ab-0123456789ab";

// The copy has no bounds check, so boot_id must hold all of kBoot. Fields not set here keep their
// defaults, and comparisons with loaded identities need those to agree with what agentJson()
// writes.
Identity identity(std::int32_t pid, std::uint64_t start) {
  Identity id;
  id.pid = pid;
  id.start = start;
  std::copy(kBoot.begin(), kBoot.end(), id.boot_id.begin());
  return id;
}

// The stored form of identity() for the same pid and start. A test writes this into the file as an
// owner and later names that owner to clearOwner through identity().
std::string agentJson(std::int32_t pid, std::uint64_t start) {
  return "{\"pid\":" + std::to_string(pid) + ",\"start\":" + std::to_string(start) + ",\"micros\":0,\"boot_id\":\"" +
         kBoot + "\"}";
}

// The clock handed to the roster: with last_output at 100 it gives an idle_sec of 1000 - 100 =
// 900.
std::int64_t fixedNow() { return 1000; }

// Building and loading are separate calls. Tests that fill the cache by hand, or that only need a
// save to fail, stop after init.
std::unique_ptr<Store> loaded(const TempHome& home) {
  auto store = Store::init(home.path());
  store->load();
  return store;
}

// Takes no lock itself, since it is also called while the caller holds the store's lock. Use it
// only when no other thread is changing the map.
std::vector<std::string> keys(Store& store) {
  std::vector<std::string> out;
  for (const auto& [k, e] : store.cache().map) out.push_back(k);
  return out;
}

// The key of 32 hex digits goes and s1.g1 stays. The file is compared before any explicit save, so
// the rewrite must come from the load, with last_output filled from ts and origin set to submit.
TEST(AttentionStore, PlainKeyDroppedAtLoadAndFileRewrittenWithDefaults) {
  TempHome home;
  writeFile(home.file("attention.json"),
            "{\"version\":1,\"envelopes\":{\"0123456789abcdef0123456789ABCDEF\":{\"state\":\"blocked\",\"ts\":100},"
            "\"s1.g1\":{\"state\":\"blocked\",\"reason\":\"needs input\",\"ts\":100}}}");
  // The file is 0666 less the umask.
  const mode_t old_mask = ::umask(027);
  // The load has to run under the changed umask because it creates the new file: 0666 without the
  // bits of 027 is 0640. The old mask is put back at once, as it belongs to the whole process.
  auto store = loaded(home);
  ::umask(old_mask);
  const std::string rewritten =
      "{\"version\":1,\"envelopes\":{\"s1.g1\":{\"state\":\"blocked\",\"reason\":\"needs input\",\"ts\":100,"
      "\"last_output\":100,\"origin\":\"submit\"}}}";
  EXPECT_EQ(readFile(home.file("attention.json")), rewritten);
  struct stat st {};
  ASSERT_EQ(::stat(home.file("attention.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Whatever lies at the one temporary name older kels used (here a
  // directory) stops no save: each save writes at a fresh name.
  ASSERT_EQ(::mkdir(home.file("attention.json.tmp").c_str(), 0700), 0);
  {
    // saveUnlocked leaves the locking to its caller. The scope releases the lock before
    // appendJsonMap, which is called without it.
    auto lock = store->lock();
    ASSERT_TRUE(store->saveUnlocked());
  }
  EXPECT_EQ(readFile(home.file("attention.json")), rewritten);
  EXPECT_TRUE(std::filesystem::is_directory(home.file("attention.json.tmp")));

  std::string roster;
  store->appendJsonMap(roster, fixedNow());
  // The roster differs from the file: last_output gives way to the computed idle_sec, and delivery
  // is added.
  EXPECT_EQ(roster,
            "{\"s1.g1\":{\"state\":\"blocked\",\"reason\":\"needs input\",\"idle_sec\":900,\"ts\":100,"
            "\"origin\":\"submit\",\"delivery\":\"shell_list_snapshot\"}}");

  // A second load of the rewritten file changes nothing.
  auto again = loaded(home);
  auto lock = again->lock();
  ASSERT_TRUE(again->saveUnlocked());
  EXPECT_EQ(keys(*again), std::vector<std::string>{"s1.g1"});
}

TEST(AttentionStore, LoadCases) {
  std::string wait = "{\"id\":\"t1\",\"ts\":5}";
  std::string seventeen;
  // The ids run from w0 to w16. They must differ, because repeated waits are merged and would not
  // reach the limit of sixteen.
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string("{\"id\":\"w") + std::to_string(i) + "\",\"ts\":5}";
  struct Case {
    std::string name;
    // Only the members of the envelopes object; the braces and the version are added when the file
    // is written.
    std::string envelopes;
    std::vector<std::string> kept;
    std::string log;  // a fragment the load must log, or empty for none
  };
  const Case cases[] = {
      {"key of 257 bytes skipped", "\"" + std::string(257, 'k') + "\":{\"state\":\"idle\",\"ts\":1}", {}, ""},
      {"unknown state without progress dropped", "\"a\":{\"state\":\"sleepy\",\"ts\":1}", {}, ""},
      {"progress alone kept", "\"a\":{\"progress\":{\"tokens\":5},\"ts\":1}", {"a"}, ""},
      {"not an object skipped", "\"a\":3,\"b\":{\"state\":\"done\",\"ts\":2}", {"b"}, ""},
      {"seventeen waits keep sixteen",
       "\"a\":{\"ts\":5,\"base\":{},\"waits\":[" + seventeen + "]}", {"a"}, "attention dropped excess tool wait"},
      {"id with sticky is malformed",
       "\"a\":{\"ts\":5,\"base\":{},\"waits\":[{\"id\":\"x\",\"sticky\":true,\"ts\":5}," + wait + "]}", {"a"},
       "attention dropped malformed tool wait"},
      {"uuid-form key dropped", "\"01234567-89ab-cdef-0123-456789abcdef\":{\"state\":\"blocked\",\"ts\":1}", {}, ""},
      // Saved, such a key would come back as another (its bytes escaped as
      // characters), naming a surface that is not this entry's.
      {"key not UTF-8 skipped", "\"s1.g\xc2" "1\":{\"state\":\"blocked\",\"ts\":1},\"b\":{\"state\":\"done\",\"ts\":2}",
       {"b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    writeFile(home.file("attention.json"), "{\"version\":1,\"envelopes\":{" + c.envelopes + "}}");
    // Descriptor 2 is captured around the load alone, so what is found in it was logged by the
    // load.
    test::FdCapture err(2);
    auto store = loaded(home);
    std::string logged = err.finish();
    EXPECT_EQ(keys(*store), c.kept);
    if (c.log.empty()) {
      // A row without a fragment demands that no drop message appears, so these entries must be
      // left out silently.
      EXPECT_EQ(logged.find("attention dropped"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
      // The first and the last match at the same position mean a single occurrence.
      EXPECT_EQ(logged.find(c.log), logged.rfind(c.log)) << "logged more than once";
    }
  }
}

// A native session that is not UTF-8 would be saved as other characters,
// so it is left out at load and the entry reads the same after a save.
TEST(AttentionStore, ANativeSessionThatIsNotUtf8IsLeftOut) {
  TempHome home;
  writeFile(home.file("attention.json"),
            "{\"version\":1,\"envelopes\":{\"s1.g1\":{\"state\":\"working\",\"ts\":1,\"native_session\":\"n\xff"
            "K\"},\"b\":{\"state\":\"done\",\"ts\":2,\"native_session\":\"ok\"}}}");
  auto store = loaded(home);
  auto& map = store->cache().map;
  ASSERT_EQ(map.size(), 2u);
  // The bad text costs the entry its session but not its place in the map. The other entry shows
  // that a valid session is kept.
  EXPECT_FALSE(map.at("s1.g1").native_session.has_value());
  EXPECT_EQ(map.at("b").native_session, std::optional<std::string>("ok"));
}

// The same for a wait's session and an agent's boot id: a store loaded and
// saved twice writes the same bytes both times, without the bad text.
TEST(AttentionStore, TextsThatAreNotUtf8AreLeftOutSoASaveReadsTheSame) {
  TempHome home;
  // One byte is replaced, not added, so the boot id keeps its length of 36 and can be refused only
  // for its content.
  const std::string bad_boot = "{\"pid\":100,\"start\":1,\"micros\":0,\"boot_id\":\"\xff" + kBoot.substr(1) + "\"}";
  writeFile(home.file("attention.json"),
            "{\"version\":1,\"envelopes\":{\"a\":{\"ts\":5,\"base\":{\"state\":\"working\",\"ts\":5,\"agent\":" +
                bad_boot + "},\"waits\":[{\"id\":\"t1\",\"session\":\"s\xff\",\"ts\":6}]}}}");
  auto store = loaded(home);
  const auto& slot = *store->cache().map.at("a").lifecycle;
  // An agent with a bad boot id is dropped as a whole, leaving the base without an owner.
  EXPECT_FALSE(slot.base.owner.has_value());
  // A bad session takes the whole wait with it. Keeping the wait without its session would turn it
  // into a different one.
  for (const auto& w : slot.waits) EXPECT_FALSE(w.has_value());
  {
    auto lock = store->lock();
    ASSERT_TRUE(store->saveUnlocked());
  }
  const std::string first = readFile(home.file("attention.json"));
  EXPECT_TRUE(kel::strict_json::validUtf8(first)) << first;
  // Loading the store's own output and saving it again must change nothing, which shows that the
  // first load had already removed all that a load refuses.
  auto reread = loaded(home);
  auto lock = reread->lock();
  ASSERT_TRUE(reread->saveUnlocked());
  EXPECT_EQ(readFile(home.file("attention.json")), first);
}

TEST(AttentionStore, FullSlotRulesFromTheFile) {
  TempHome home;
  // Written twice into the waits below. Id and session are equal in both, so the two count as one
  // wait.
  std::string same = "{\"id\":\"t1\",\"session\":\"s\",\"ts\":7,\"reason\":\"approve\"}";
  writeFile(home.file("attention.json"),
            "{\"version\":1,\"envelopes\":{\"a\":{\"state\":\"idle\",\"reason\":\"flat\",\"ts\":9,\"base\":"
            "{\"state\":\"idle\",\"ts\":9},\"waits\":[" +
                same + "," + same + "]},\"b\":{\"reason\":\"no state\",\"progress\":{\"tool_calls\":2},\"ts\":3}}}");
  auto store = loaded(home);
  auto& map = store->cache().map;
  ASSERT_EQ(map.size(), 2u);
  const auto& slot = *map.at("a").lifecycle;
  // The places are counted, not looked up, so the test does not depend on which place the wait was
  // given.
  int held = 0;
  for (const auto& w : slot.waits) held += w ? 1 : 0;
  EXPECT_EQ(held, 1);  // the repeated wait became one, silently
  auto served = slot.served();
  // The wait is served as blocked although the idle base is newer, 9 against 7, and the time and
  // reason come from the wait too.
  EXPECT_EQ(served.state, State::blocked);
  EXPECT_EQ(served.ts, 7);
  EXPECT_EQ(served.reason, std::optional<std::string_view>("approve"));
  EXPECT_FALSE(map.at("b").lifecycle->base.reason.has_value());  // a reason needs a state

  // Saved and loaded again, the slot survives whole.
  {
    auto lock = store->lock();
    ASSERT_TRUE(store->saveUnlocked());
  }
  std::string first = readFile(home.file("attention.json"));
  // The base comes out without a reason: the top-level "flat" is not taken over when the entry has
  // a base object of its own.
  EXPECT_NE(first.find("\"base\":{\"state\":\"idle\",\"ts\":9},\"waits\":[{\"id\":\"t1\",\"session\":\"s\","
                       "\"reason\":\"approve\",\"ts\":7}]"),
            std::string::npos)
      << first;
  auto reread = loaded(home);
  auto lock = reread->lock();
  ASSERT_TRUE(reread->saveUnlocked());
  EXPECT_EQ(readFile(home.file("attention.json")), first);
}

TEST(AttentionStore, UnreadableFilesStartEmptyAndAreReplaced) {
  struct Case {
    std::string content;
    std::string err;
  };
  // A version above the known one and a negative one are told apart: 2 is unsupported, while -1 is
  // malformed. A repeated field is refused even when both values agree.
  const Case cases[] = {
      {"{\"version\":2,\"envelopes\":{\"a\":{\"state\":\"done\",\"ts\":1}}}", "UnsupportedStoreVersion"},
      {"{\"version\":-1,\"envelopes\":{}}", "MalformedStore"},
      {"{\"version\":1,\"envelopes\":[]}", "MalformedStore"},
      {"{\"version\":1,\"version\":1,\"envelopes\":{}}", "DuplicateField"},
      {"{\"version\":1,", "InvalidDocument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempHome home;
    std::string path = home.file("attention.json");
    writeFile(path, c.content);
    test::FdCapture err(2);
    auto store = loaded(home);
    std::string logged = err.finish();
    EXPECT_NE(logged.find("attention store parse failed path=" + path + " err=" + c.err + "; starting empty"),
              std::string::npos)
        << logged;
    EXPECT_TRUE(store->cache().map.empty());
    // A failed parse must not write, unlike the load that drops a plain key and rewrites the file.
    // The content stays available until something is saved.
    EXPECT_EQ(readFile(path), c.content);  // left until the next save
    auto lock = store->lock();
    ASSERT_TRUE(store->saveUnlocked());
    // The save writes the empty store over the old content, so entries that could not be read are
    // gone from here on.
    EXPECT_EQ(readFile(path), "{\"version\":1,\"envelopes\":{}}");
  }
}

TEST(AttentionStore, MissingFileLogsNothingAndFirstSaveCreatesHome) {
  TempHome home;
  // Neither of the two directories exists yet, so the save has to create both levels.
  std::string nested = home.path() + "/new/home";
  test::FdCapture err(2);
  auto store = Store::init(nested);
  store->load();
  // A missing file is an ordinary first start and stays silent, while a file that is present but
  // does not parse is logged.
  EXPECT_EQ(err.finish(), "");
  auto lock = store->lock();
  ASSERT_TRUE(store->saveUnlocked());
  EXPECT_EQ(readFile(nested + "/attention.json"), "{\"version\":1,\"envelopes\":{}}");
}

TEST(AttentionStore, TemporaryPathTooLongLeavesFileAlone) {
  TempHome home;
  // A home whose attention.json still fits a path but whose temporary
  // sibling does not.
  std::string deep = home.path();
  while (deep.size() < 3850) deep += "/" + std::string(200, 'd');
  // The loop ends between 3850 and 4050 bytes, so this last part has 27 to 227 and is a valid
  // name. The home is then 4078 bytes long; "/attention.json" brings it to 4093, or 4094 with the
  // ending null, within Linux's 4096. A name three or more bytes longer no longer fits.
  deep += "/" + std::string(4078 - deep.size() - 1, 'e');
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  writeFile(deep + "/attention.json", "old");
  auto store = Store::init(deep);
  auto lock = store->lock();
  auto r = store->saveUnlocked();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NameTooLong);
  // The failure must come before the real file is touched, so the old content is still whole.
  EXPECT_EQ(readFile(deep + "/attention.json"), "old");
}

TEST(AttentionStore, InvalidUtf8KeysAreEscapedIntoValidJson) {
  TempHome home;
  auto store = Store::init(home.path());
  {
    // The entry is put in by hand, so the cache's own mutex is taken. The scope ends before
    // store->lock() is called for the save.
    std::lock_guard lock(store->cache().mu);
    AttentionEnvelope e;
    e.lifecycle = attention_lifecycle::init(3, std::nullopt);
    e.lifecycle->base.state = State::working;
    // The length is given as 9 bytes: k, a stray ff, a c3 that lacks its continuation byte, a
    // parenthesis, the three bytes of the euro sign, a quote and the control byte 01.
    std::string key = std::string("k\xff\xc3(\xe2\x82\xac\"\x01", 9);
    e.surface_key = key;
    store->cache().map.emplace(key, std::move(e));
  }
  auto lock = store->lock();
  ASSERT_TRUE(store->saveUnlocked());
  std::string text = readFile(home.file("attention.json"));
  EXPECT_NE(text.find("\"k\\u00ff\\u00c3(\xe2\x82\xac\\\"\\u0001\""), std::string::npos) << text;
  EXPECT_TRUE(strict_json::parseTree(text).has_value());
}

TEST(AttentionStore, ProgressWrittenInPlainShortestDecimal) {
  struct Case {
    Progress progress;
    std::string json;
  };
  // The initializers go tokens, cost, tool calls, while the output puts the cost last. Large and
  // small values are written without an exponent, so 1e21 takes 22 digits. Infinity has no JSON
  // form and its field is left out.
  const Case cases[] = {
      {{1, 0.1, 2}, "{\"tokens\":1,\"tool_calls\":2,\"cost_usd\":0.1}"},
      {{std::nullopt, 1e21, std::nullopt}, "{\"cost_usd\":1000000000000000000000}"},
      {{std::nullopt, 1.5e-7, std::nullopt}, "{\"cost_usd\":0.00000015}"},
      {{std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt}, "{}"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendProgressJson(out, c.progress);
    EXPECT_EQ(out, c.json);
  }
}

TEST(AttentionStore, ViewIdleSecondsNeverNegative) {
  EnvelopeView view;
  // Twice the clock value passed below: 1000 - 2000 would give -1000, and the view must show 0.
  view.last_output = 2000;
  view.ts = 5;
  std::string out;
  // The program text is inserted as JSON, not quoted as a string, and the last argument adds
  // activity_unknown. The view has no state, so that field is missing from the output.
  appendEnvelopeViewJson(out, view, 1000, std::string_view("{\"p\":1}"), true);
  EXPECT_EQ(out,
            "{\"idle_sec\":0,\"ts\":5,\"origin\":\"submit\",\"delivery\":\"shell_list_snapshot\",\"program\":{\"p\":1},"
            "\"activity_unknown\":true}");
}

TEST(AttentionStore, PlainKeyCapEvictsStalestThatIsNotBlockedOrDone) {
  // The directory is never needed, because this test works on the cache alone and saves nothing.
  auto store = Store::init("/nonexistent");
  auto& cache = store->cache();
  // Held for the whole test, since both the inserts and evictStalestPlainKeyLocked need the caller
  // to own the mutex.
  std::lock_guard lock(cache.mu);
  auto plain = [](int i) {
    // Room for 32 hex digits and the ending null. The zero padding is what makes each number a
    // plain key.
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", i);
    return std::string(buf);
  };
  auto put = [&](const std::string& key, State state, std::int64_t ts) {
    AttentionEnvelope e;
    e.lifecycle = attention_lifecycle::init(ts, std::nullopt);
    e.lifecycle->base.state = state;
    e.last_output = ts;
    e.surface_key = key;
    cache.map.insert_or_assign(key, std::move(e));
    // Eviction runs after the insert and is told the new key, so the map may briefly hold one
    // plain key too many and the newcomer can be spared.
    cache.evictStalestPlainKeyLocked(key);
  };
  // The times run from 100 to 355. Key 10 is the one entry that may go, although the ten before it
  // are older, because those are blocked.
  for (int i = 0; i < 256; ++i) put(plain(i), i == 10 ? State::idle : State::blocked, 100 + i);
  put(plain(1000), State::working, 1);  // the newcomer itself is never the victim
  EXPECT_EQ(cache.map.size(), 256u);
  EXPECT_FALSE(cache.map.contains(plain(10)));
  // The key added before is no longer the newcomer. It is working, so it is now the one that can
  // go.
  put(plain(1001), State::working, 1);
  EXPECT_FALSE(cache.map.contains(plain(1000)));
  // The newcomer is done, so once it is in, no plain key is left that a later insert could evict.
  put(plain(1002), State::done, 1);
  EXPECT_FALSE(cache.map.contains(plain(1001)));
  put(plain(1003), State::working, 1);
  // The limit gives way when there is no victim: 255 blocked, one done and the new working key
  // make 257.
  EXPECT_EQ(cache.map.size(), 257u);  // every other plain key is blocked or done
  // Inserting it evicts nothing either, although a working plain key could now go and the plain
  // keys are over the limit.
  put("s1.g1", State::idle, 0);       // a shell key is not counted
  EXPECT_EQ(cache.map.size(), 258u);
}

TEST(AttentionStore, ReadStoredLifecycleWithoutDaemon) {
  struct Case {
    std::string content;  // empty: no file
    std::string key;
    // These numbers are the positions of the alternatives in the returned variant, so reordering
    // its types would break the comparison with index().
    int expect;           // 0 absent, 1 unreadable, 2 entry
    Lifecycle plugin;
  };
  const std::string good = "{\"version\":1,\"envelopes\":{\"s1.g1\":{\"state\":\"blocked\",\"ts\":100},"
                           "\"s2.g1\":{\"state\":null,\"ts\":4},\"s3.g1\":{\"state\":\"odd\",\"ts\":4},"
                           "\"s4.g1\":{\"state\":\"done\"}}}";
  // A null state with a time is a valid entry that reports nothing. An unknown state or a missing
  // ts makes the entry unreadable, and a key that is not there is absent as long as the file
  // itself reads well.
  const Case cases[] = {
      {"", "s1.g1", 0, {}},
      {good, "s1.g1", 2, {100, State::blocked}},
      {good, "s2.g1", 2, {4, std::nullopt}},
      {good, "s9.g1", 0, {}},
      {good, "s3.g1", 1, {}},
      {good, "s4.g1", 1, {}},
      {"{\"version\":2,\"envelopes\":{\"s1.g1\":{\"state\":\"blocked\",\"ts\":100}}}", "s1.g1", 1, {}},
      {"{\"version\":1,\"envelopes\":{\"a\":{},\"a\":{}}}", "a", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " " + c.key);
    TempHome home;
    if (!c.content.empty()) writeFile(home.file("attention.json"), c.content);
    auto r = readStoredLifecycle(home.path(), c.key);
    ASSERT_EQ(static_cast<int>(r.index()), c.expect);
    if (c.expect == 2) {
      EXPECT_EQ(std::get<LifecycleSlots>(r).plugin, c.plugin);
      // The file supplies the plugin slot only.
      EXPECT_FALSE(std::get<LifecycleSlots>(r).program.has_value());
    }
  }
  TempHome home;
  writeFile(home.file("real.json"), good);
  // The target is the same good file that gave an entry for s1.g1 above, so the link alone makes
  // this read fail.
  ASSERT_EQ(::symlink(home.file("real.json").c_str(), home.file("attention.json").c_str()), 0);
  EXPECT_TRUE(std::holds_alternative<Unreadable>(readStoredLifecycle(home.path(), "s1.g1")));
}

TEST(AttentionStore, ClearOwnerRemovesOnlyWhatTheProcessOwned) {
  TempHome home;
  auto a = agentJson(100, 1), b = agentJson(200, 2);
  writeFile(home.file("attention.json"),
            "{\"version\":1,\"envelopes\":{"
            "\"shared.g1\":{\"ts\":5,\"base\":{\"state\":\"working\",\"ts\":5,\"agent\":" + a + "},"
            "\"waits\":[{\"id\":\"t\",\"agent\":" + b + ",\"ts\":6}]},"
            "\"progress.g1\":{\"state\":\"working\",\"ts\":8,\"agent\":" + a + ",\"progress\":{\"tokens\":9}},"
            "\"other.g1\":{\"state\":\"done\",\"ts\":1}}}");
  auto store = loaded(home);
  auto owners = store->owners();
  // The first process owns parts of two entries but is listed once, with the older of its times, 5
  // and not 8. The second follows with 6.
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].identity, identity(100, 1));  // oldest ts first
  EXPECT_EQ(owners[0].oldest_ts, 5);
  EXPECT_EQ(owners[1].identity, identity(200, 2));

  int calls = 0;
  // The observer is a plain function with a context pointer, so the counter must outlive the calls
  // made through it.
  store->setOwnerObserver(Store::OwnerObserver{&calls, [](void* c) { ++*static_cast<int*>(c); }});
  // The message about the exited agent is looked for below, so the level is set to info before the
  // capture starts.
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(2);
  auto touched = store->clearOwner(identity(200, 2));
  ASSERT_TRUE(touched);
  EXPECT_EQ(*touched, 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(err.text().find("attention agent exited key=shared.g1 pid=200"), std::string::npos);
  // The blocked wait belonged to the cleared process. With it gone, the base of the other process
  // shows through again.
  EXPECT_EQ(store->cache().map.at("shared.g1").lifecycle->served().state, State::working);

  touched = store->clearOwner(identity(100, 1));
  // Both entries that still name this process lose their last content and leave the map, so the
  // result counts entries touched, not entries left.
  EXPECT_EQ(*touched, 2u);
  EXPECT_EQ(keys(*store), std::vector<std::string>{"other.g1"});  // progress goes with its owner
  EXPECT_EQ(readFile(home.file("attention.json")),
            "{\"version\":1,\"envelopes\":{\"other.g1\":{\"state\":\"done\",\"ts\":1,\"last_output\":1,"
            "\"origin\":\"submit\"}}}");

  EXPECT_EQ(*store->clearOwner(identity(300, 3)), 0u);
  // Clearing two entries in one call gave one notice, and the clear that found nothing gave none.
  EXPECT_EQ(calls, 2);
  auto removed = store->remove("other.g1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removing a key that is not there succeeds with false and, as the count below shows, notifies
  // no one.
  EXPECT_FALSE(*store->remove("other.g1"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(readFile(home.file("attention.json")), "{\"version\":1,\"envelopes\":{}}");
}

TEST(AttentionStore, ThreadsSavingAtOnceAlwaysLeaveAWholeFile) {
  // Every save of a process writes the one temporary name: two stores of
  // the file, each saved both under its lock and through persist, from
  // threads at once, must publish whole files only.
  TempHome home;
  std::string path = home.file("attention.json");
  auto fileWith = [&](const std::string& key) {
    return "{\"version\":1,\"envelopes\":{\"" + key + "\":{\"state\":\"working\",\"ts\":1,\"last_output\":1,"
           "\"origin\":\"submit\"}}}";
  };
  // The second key is 251 bytes long, still short enough to load. The lengths differ so that a
  // mixture of the two files would match neither.
  const std::string contents[2] = {fileWith("writer-a.g1"), fileWith("writer-b.g1" + std::string(240, 'b'))};
  std::unique_ptr<Store> stores[2];
  for (int i = 0; i < 2; ++i) {
    writeFile(path, contents[i]);
    // The second round overwrites the file only after the first store has loaded it, so the two
    // stores hold different contents for one path.
    stores[i] = loaded(home);
  }
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. The rest
    // is captured by reference and lives until the joins below.
    threads.emplace_back([&, i] {
      // Threads 0 and 2 share one store, 1 and 3 the other, so each store is saved in both ways at
      // once.
      Store& store = *stores[i % 2];
      for (int n = 0; n < 300; ++n) {
        if (i < 2) {
          auto lock = store.lock();
          if (!store.saveUnlocked()) failures.fetch_add(1);
        } else {
          std::uint64_t want = 0;
          {
            auto lock = store.lock();
            // The snapshot number is taken under the lock, but the lock is released before persist
            // is called with it.
            want = store.nextSnapshotUnlocked();
          }
          if (!store.persist(want)) failures.fetch_add(1);
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      std::string now = readFile(path);
      // Each read must equal one of the two complete files. A missing, short or mixed file counts
      // as a failure.
      if (now != contents[0] && now != contents[1]) failures.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers have joined, so the reader watches all the saves. Without it the
  // reader would loop forever and its join would hang.
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  std::string last = readFile(path);
  EXPECT_TRUE(last == contents[0] || last == contents[1]) << last;
  // No temporary or lock file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"attention.json"}));
}

// ---- the lifecycle slot --------------------------------------------------------------

attention_lifecycle::Wait waitAt(std::int64_t ts, std::string_view reason, std::optional<Identity> owner = {}) {
  // Neither id nor session is set, so the tests tell such waits apart by place, time and reason.
  attention_lifecycle::Wait w;
  w.ts = ts;
  w.reason = attention_lifecycle::Text<256>::init(reason);
  w.scope.owner = owner;
  return w;
}

TEST(AttentionLifecycle, ServedRules) {
  struct Case {
    std::string name;
    std::optional<State> base_state;
    std::optional<std::int64_t> base_ts;
    std::vector<std::pair<std::size_t, std::int64_t>> waits;  // place, ts
    std::optional<State> state;
    std::int64_t ts;
    std::string reason;
  };
  // A held wait is served as blocked and outranks an idle base whatever its age. Against a blocked
  // base the older time decides: a base at 100 beats a wait at 150, and at 150 each the wait wins.
  const Case cases[] = {
      {"older blocked base wins", State::blocked, 100, {{0, 150}}, State::blocked, 100, "base"},
      {"equal ts goes to the wait", State::blocked, 150, {{0, 150}}, State::blocked, 150, "w0"},
      {"wait beats newer idle", State::idle, 500, {{0, 100}}, State::blocked, 100, "w0"},
      {"lower place on a tie", State::idle, 900, {{7, 50}, {3, 50}}, State::blocked, 50, "w3"},
      {"base alone", State::done, 20, {}, State::done, 20, "base"},
      {"nothing", std::nullopt, std::nullopt, {}, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = attention_lifecycle::init(c.base_ts, std::nullopt);
    slot->base.state = c.base_state;
    if (c.base_state) slot->base.reason = attention_lifecycle::Text<256>::init("base");
    // The tie row fills place 7 before place 3, so serving w3 must follow from the place and not
    // from the order of filling.
    for (auto [place, ts] : c.waits) slot->waits[place] = waitAt(ts, "w" + std::to_string(place));
    auto s = slot->served();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.ts, c.ts);
    EXPECT_EQ(std::string(s.reason.value_or("")), c.reason);
  }
}

// The slot keeps a summary of its held wait places; every read after a
// change, through whichever writable access, must see the change.
TEST(AttentionLifecycle, ReadsFollowEveryChangeOfTheWaits) {
  auto slot = attention_lifecycle::init(900, std::nullopt);
  slot->base.state = State::idle;
  // Asking before the first wait is set matters: a summary that missed the write below would keep
  // answering no.
  EXPECT_FALSE(slot->hasWait());  // settled: nothing held
  slot->waits[9] = waitAt(300, "set by place", identity(42, 7));
  EXPECT_TRUE(slot->hasWait());
  EXPECT_EQ(slot->served().state, State::blocked);
  ASSERT_NE(slot->oldestWait(), nullptr);
  EXPECT_EQ(slot->oldestWait()->ts, 300);

  auto copy = std::make_unique<attention_lifecycle::Slot>(*slot);
  // Clears the places by iterating, the other way to write to them besides an index. The copy must
  // notice it, and the original must not be affected.
  for (auto& w : copy->waits) w.reset();
  EXPECT_FALSE(copy->hasWait());
  EXPECT_EQ(copy->served().state, State::idle);
  EXPECT_TRUE(slot->hasWait());  // the original keeps its wait

  // This wait has no owner, so the list below still has one identity, yet at 100 it is older than
  // the one at 300 and is the one served.
  slot->waits[3] = waitAt(100, "older");
  std::vector<attention_lifecycle::Owner> owners;
  slot->owners(owners);
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].identity, identity(42, 7));
  EXPECT_EQ(std::string(slot->served().reason.value_or("")), "older");

  // Given nullopt, clear removes the owned and the unowned wait alike, and returns true as there
  // was something to remove.
  EXPECT_TRUE(attention_lifecycle::clear(*slot, std::nullopt));
  EXPECT_FALSE(slot->hasWait());
  EXPECT_EQ(slot->oldestWait(), nullptr);
}

// The base at 900 and the wait at 300 share an identity, so they give one owner with the older
// time. The wait at 100 has no owner and must not pull that down.
TEST(AttentionLifecycle, OwnersListedOnceWithOldestTs) {
  auto slot = attention_lifecycle::init(900, identity(42, 7));
  slot->waits[2] = waitAt(300, "x", identity(42, 7));
  slot->waits[5] = waitAt(100, "no owner");  // no scope owner and no birth
  std::vector<attention_lifecycle::Owner> owners;
  slot->owners(owners);
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].oldest_ts, 300);
}

TEST(AttentionLifecycle, ToolParse) {
  struct Case {
    std::string json;
    State state;
    bool ok;
  };
  // An id is optional for a plain start, may have up to 128 characters and takes letters, digits,
  // underscore and dash but no dot. An operator wait that is true needs both a start event and an
  // id. The states done, error and idle refuse even a bare start.
  const Case cases[] = {
      {"{}", State::working, false},
      {"{\"event\":\"stop\"}", State::working, false},
      {"{\"event\":\"start\",\"id\":\"" + std::string(129, 'a') + "\"}", State::working, false},
      {"{\"event\":\"start\",\"id\":\"a.b\"}", State::working, false},
      {"{\"event\":\"start\",\"id\":\"a\",\"operator_wait\":\"yes\"}", State::blocked, false},
      {"{\"event\":\"start\",\"id\":\"a\",\"operator_wait\":false}", State::working, false},
      {"{\"event\":\"end\",\"id\":\"a\",\"operator_wait\":true}", State::blocked, false},
      {"{\"event\":\"start\",\"operator_wait\":true}", State::blocked, false},
      {"{\"event\":\"start\"}", State::done, false},
      {"{\"event\":\"start\"}", State::error, false},
      {"{\"event\":\"start\"}", State::idle, false},
      {"{\"event\":\"start\"}", State::working, true},
      {"{\"event\":\"end\",\"id\":\"" + std::string(128, 'a') + "\"}", State::blocked, true},
      {"{\"event\":\"start\",\"id\":\"A_9-z\",\"operator_wait\":true}", State::blocked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto tree = strict_json::parseTree(c.json);
    // The text must be valid JSON first, so that a refusal below comes from the rules of
    // Tool::parse.
    ASSERT_TRUE(tree);
    auto tool = attention_lifecycle::Tool::parse(tree->root(), c.state);
    EXPECT_EQ(tool.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(tool.error(), Error::InvalidTool);
    }
  }
}

TEST(AttentionHelpers, PlainKeysAndIdentities) {
  // A plain key is 32 hex digits in either case, or the same digits in the dashed UUID form. An
  // underscore in the place of a dash is enough to refuse it.
  EXPECT_TRUE(isPlainSurfaceKey("01234567-89ab-CDEF-0123-456789abcdef"));
  EXPECT_TRUE(isPlainSurfaceKey(std::string(32, 'F')));
  EXPECT_FALSE(isPlainSurfaceKey(std::string(31, 'a')));
  EXPECT_FALSE(isPlainSurfaceKey("01234567-89ab-cdef-0123_456789abcdef"));
  EXPECT_FALSE(isPlainSurfaceKey("s1.g1"));
  struct Case {
    std::string json;
    bool ok;
  };
  // The lowest pid accepted here is 2, and 2147483648 is one more than a signed 32-bit number
  // holds. A negative start, a short boot id or a missing micros field also refuses the identity.
  const Case cases[] = {
      {agentJson(2, 0), true},
      {agentJson(1, 0), false},
      {"{\"pid\":2147483648,\"start\":0,\"micros\":0,\"boot_id\":\"" + kBoot + "\"}", false},
      {"{\"pid\":5,\"start\":-1,\"micros\":0,\"boot_id\":\"" + kBoot + "\"}", false},
      {"{\"pid\":5,\"start\":0,\"micros\":0,\"boot_id\":\"short\"}", false},
      {"{\"pid\":5,\"start\":0,\"boot_id\":\"" + kBoot + "\"}", false},
  };
  for (const auto& c : cases) {
    auto tree = strict_json::parseTree(c.json);
    ASSERT_TRUE(tree);
    EXPECT_EQ(parseAgentIdentity(tree->root()).has_value(), c.ok) << c.json;
  }
}

}  // namespace
}  // namespace kel::attention
