// The host registry's writers: minting, the document bytes, connection
// records, the import merge rules and the route revision.
#include <gtest/gtest.h>

#include <filesystem>

#include "ssh/host_config.h"
#include "ssh/host_route_revision.h"
#include "support/temp_home.h"

namespace kel::host_config {
namespace host_registry_test {

// Fills only the name and the destination; a test that needs the agent flag sets it together with
// its stated companion afterwards.
HostSpec spec(std::string name, std::string dest) { return HostSpec{std::move(name), std::move(dest), {}, {}, false, false}; }

TEST(HostRegistryWrite, MintingSplitsAtTheLastAt) {
  // Only the last @ separates user from host, so "a@b@host" gives user "a@b" and host "host". With
  // no @ at all, as in the bare case below, the whole word is the host and the user stays empty.
  auto e = entryFromSpec(spec("n", "a@b@host"), true);
  EXPECT_EQ(e.username, "a@b");
  EXPECT_EQ(e.hostname, "host");
  EXPECT_EQ(e.port, 22);
  EXPECT_TRUE(e.connected);
  // The id is a two-character prefix and 16 lowercase hex digits, 18 in all; the digit check below
  // starts at index 2 to step over the prefix.
  ASSERT_EQ(e.source_id.size(), 18u);
  EXPECT_EQ(e.source_id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  auto bare = entryFromSpec(spec("n", "host"), false);
  EXPECT_EQ(bare.username, "");
  EXPECT_EQ(bare.hostname, "host");
  // Both entries carry the display name "n", so the id has to differ by more than the name.
  EXPECT_NE(bare.source_id, e.source_id);
}

TEST(HostRegistryWrite, SerializedDocumentReadsBack) {
  // The quote inside the destination makes the writer escape it and the reader undo that; without
  // escaping, the document would end its string early and not decode.
  DocumentBody body{"web", {entryFromSpec(spec("web", "u@w\"1"), true)}};
  body.hosts[0].term = "xterm";
  std::string bytes = serialize(body);
  // The head and tail pin the layout byte for byte: two-space indents, the version first, and no
  // newline after the last brace. Other tests compare whole files with serialize, so a layout
  // change shows there too.
  EXPECT_TRUE(bytes.starts_with("{\n  \"version\": 1,\n  \"default_host\": \"web\",\n  \"hosts\": [\n    {\n"));
  EXPECT_TRUE(bytes.ends_with("\n    }\n  ]\n}"));
  auto c = decode(bytes, ReadDiagnostics::quiet);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->hosts.size(), 1u);
  EXPECT_EQ(c->hosts[0].ssh_host, "u@w\"1");
  EXPECT_EQ(c->hosts[0].term, "xterm");
  EXPECT_EQ(c->default_host, "web");
}

TEST(HostRegistryConnect, RecordsOnceAndRefusesPartialFiles) {
  test::TempDir home;
  const std::string h = home.path();
  // ssh would read a destination starting with a dash as an option. It is refused before the first
  // write, so the home still has no config.json.
  EXPECT_EQ(recordConnect(h, spec("box", "-x")).error(), Error::UnusableHost);
  EXPECT_FALSE(std::filesystem::exists(home.file("config.json")));

  ASSERT_EQ(recordConnect(h, spec("box", "u@box")), ConnectOutcome::added);
  auto mtime = std::filesystem::last_write_time(home.file("config.json"));
  const std::string before = test::readFile(home.file("config.json"));
  // A record is matched by its destination, not by its display name: "other-name" dials the same
  // u@box and so finds the existing entry.
  EXPECT_EQ(recordConnect(h, spec("other-name", "u@box")), ConnectOutcome::present);
  EXPECT_EQ(test::readFile(home.file("config.json")), before);
  // Equal bytes alone would also pass if the file had been rewritten with the same content; the
  // unchanged time shows that it was not written at all.
  EXPECT_EQ(std::filesystem::last_write_time(home.file("config.json")), mtime);

  // Same destination again, but now with an agent choice marked as stated: the existing entry is
  // changed in place, and the host count stays at 1.
  HostSpec stated = spec("box", "u@box");
  stated.forward_agent = true;
  stated.forward_agent_stated = true;
  EXPECT_EQ(recordConnect(h, stated), ConnectOutcome::updated);
  auto c = load(h);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->hosts.size(), 1u);
  EXPECT_TRUE(c->hosts[0].forward_agent);

  // A different remote home is another entry.
  HostSpec elsewhere = spec("box2", "u@box");
  elsewhere.kel_home = "/srv/kel";
  EXPECT_EQ(recordConnect(h, elsewhere), ConnectOutcome::added);

  std::string partial = test::readFile(home.file("config.json"));
  // The text searched for is 10 characters long, so the broken entry lands right after the opening
  // bracket, as the first array element. The file is still valid JSON, but that one entry lacks
  // the fields a host needs.
  partial.insert(partial.find("\"hosts\": [") + 10, "{\"display_name\":\"broken\"},");
  test::writeFile(home.file("config.json"), partial);
  // Writing back only what could be read would lose the unreadable entry, so both recording and
  // removing refuse, and the file keeps its bytes.
  EXPECT_EQ(recordConnect(h, spec("new", "n1")).error(), Error::ConfigPartiallyReadable);
  EXPECT_EQ(test::readFile(home.file("config.json")), partial);
  EXPECT_EQ(remove(h, "box").error(), Error::ConfigPartiallyReadable);
}

// The registry a record leaves is the document on disk, whichever way the
// record went; a refused one leaves the caller's copy alone.
TEST(HostRegistryConnect, TheRegistryARecordLeavesIsTheOneOnDisk) {
  test::TempDir home;
  const std::string h = home.path();
  HostSpec stated = spec("box", "u@box");
  stated.forward_agent = true;
  stated.forward_agent_stated = true;
  const struct {
    HostSpec spec;
    ConnectOutcome outcome;
  } steps[] = {{spec("box", "u@box"), ConnectOutcome::added},
               {spec("other-name", "u@box"), ConnectOutcome::present},
               {stated, ConnectOutcome::updated}};
  // The steps share one home and depend on their order: the first adds the entry, the second finds
  // it, the third changes its flag. A fresh Config each time means that a call which left it
  // unfilled would fail the comparison, even when nothing was written to disk.
  for (const auto& step : steps) {
    Config after;
    ASSERT_EQ(recordConnect(h, step.spec, &after), step.outcome) << step.spec.name;
    EXPECT_EQ(serialize({after.default_host, after.hosts}), test::readFile(home.file("config.json"))) << step.spec.name;
  }
  Config kept;
  kept.default_host = "kept";
  EXPECT_EQ(recordConnect(h, spec("bad", "-x"), &kept).error(), Error::UnusableHost);
  EXPECT_EQ(kept.default_host, "kept");
  EXPECT_TRUE(kept.hosts.empty());
}

TEST(HostRegistryConnect, SixtyFifthHostIsRefused) {
  test::TempDir home;
  // Names and destinations all differ, so each call adds an entry: h0 to h63 fill the 64 places
  // and h64 is one too many.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(recordConnect(home.path(), spec("h" + std::to_string(i), "d" + std::to_string(i))));
  EXPECT_EQ(recordConnect(home.path(), spec("h64", "d64")).error(), Error::TooManyHosts);
}

TEST(HostRegistryImport, MergeRules) {
  test::TempDir home;
  test::TempDir account;
  const std::string toml = account.file("config.toml");
  test::writeFile(toml, "[hosts.alias]\nssh = \"u@web\"\nterm = \"vt100\"\nforward_agent = true\n");
  // The first session dials u@web like the alias above, so the two become one host under the
  // alias's name. "solo" has no ssh_host and is dialed by its name. The session without a host and
  // the bare 7 are passed over without failing the import, which leaves a count of 2.
  test::writeFile(home.file("libkel-sessions.json"),
                  "{\"version\":3,\"sessions\":[{\"host\":\"typed\",\"ssh_host\":\"u@web\",\"created_at\":\"9\"},"
                  "{\"host\":\"solo\"},{\"ssh_host\":\"nameless\"},7]}");
  {
    auto lock = Lock::acquire(home.path());
    ASSERT_TRUE(lock);
    auto out = importLocked(home.path(), ImportSources{toml});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->created);
    EXPECT_EQ(out->count, 2u);
    // The first import has already created the registry, so a repeat reports that it created
    // nothing.
    auto again = importLocked(home.path(), ImportSources{toml});
    EXPECT_FALSE(again->created);
  }
  auto c = readWithDiagnostics(home.path(), ReadDiagnostics::quiet);
  // Two levels to check: the outer result says the read worked, the inner one that there is a
  // document.
  ASSERT_TRUE(c && *c);
  ASSERT_EQ((*c)->hosts.size(), 2u);
  const auto& a = (*c)->hosts[0];
  EXPECT_EQ(a.display_name, "alias");
  EXPECT_EQ(a.term, "vt100");
  EXPECT_TRUE(a.forward_agent);
  EXPECT_TRUE(a.connected);
  EXPECT_EQ((*c)->hosts[1].display_name, "solo");
  EXPECT_EQ((*c)->hosts[1].ssh_host, "solo");

  test::TempDir schema;
  // The session itself is well formed; the version is what differs from the file above. Such a
  // file adds no hosts, and the import still succeeds with a count of 0.
  test::writeFile(schema.file("libkel-sessions.json"), "{\"version\":6,\"sessions\":[{\"host\":\"x\"}]}");
  auto lock = Lock::acquire(schema.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(importLocked(schema.path(), ImportSources::none())->count, 0u);
}

TEST(HostRouteRevision, ChangesWithRouteFieldsOnly) {
  Config c;
  c.hosts.push_back(entryFromSpec(spec("web", "u@web"), true));
  auto base = host_route_revision::lookupIn(c, "web");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);
  // The canonical text holds just the fields that decide where and how a connection goes, in a
  // fixed order. The term is not among them, so setting it below keeps the revision, while a port
  // change from 22 to 2222 gives a new one.
  EXPECT_EQ(host_route_revision::canonicalOf(c.hosts[0]),
            "{\"forward_agent\":false,\"host_key\":\"web\",\"hostname\":\"web\",\"port\":22,\"kel_home\":null,"
            "\"ssh_destination\":\"u@web\",\"username\":\"u\",\"version\":1}");
  c.hosts[0].term = "xterm";
  EXPECT_EQ(host_route_revision::lookupIn(c, "web"), base);
  c.hosts[0].port = 2222;
  auto moved = host_route_revision::lookupIn(c, "web");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, base);
  // Two entries now answer to "web", so the name no longer picks one route and there is no
  // revision, rather than that of the first match.
  c.hosts.push_back(entryFromSpec(spec("web", "other"), true));
  EXPECT_FALSE(host_route_revision::lookupIn(c, "web"));
  Config local;
  local.hosts.push_back(entryFromSpec(spec("here", "localhost"), true));
  local.hosts.push_back(entryFromSpec(spec("bad", "-o"), true));
  // No revision either for a host that dials localhost, for a destination no connection can use,
  // or for a name that is not registered.
  EXPECT_FALSE(host_route_revision::lookupIn(local, "here"));
  EXPECT_FALSE(host_route_revision::lookupIn(local, "bad"));
  EXPECT_FALSE(host_route_revision::lookupIn(local, "nosuch"));
}

}  // namespace
}  // namespace kel::host_config
