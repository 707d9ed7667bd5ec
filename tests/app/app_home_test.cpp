// The app-generation receipt of a launcher generation directory, read from
// real files (absent, a link, at and past its size, malformed, matching or
// not), the refusal texts with their shortened, neutralised paths, and a
// backend found and opened in a bundle directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_home.h"
#include "base/build_hash.h"
#include "base/io_ctx.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace kel::app_home {
namespace app_home_test {

using test::TempDir;

const std::string kDigest(64, 'c');

// The marker text is copied into a string of its own before buf, the local array it is written
// into, goes out of scope.
std::string marker() {
  std::array<char, build_order_marker::kMarkerMax> buf{};
  auto b = build_order_marker::Build::init("1.2.3", "abcdef0", 100, 200);
  EXPECT_TRUE(b);
  return std::string(b->marker(buf));
}

// A JSON string of a marker line (its one newline escaped).
std::string jsonQuote(std::string text) {
  // Only a final newline is escaped: "x" plus a newline becomes x, a backslash and the letter n.
  // Quotes, backslashes or inner newlines would go into the JSON as they are, so the text passed
  // in must hold none.
  if (text.ends_with('\n')) text = text.substr(0, text.size() - 1) + "\\n";
  return "\"" + text + "\"";
}

// The extra text lands inside the binding object, right after the bundle member, so it has to
// begin with a comma. The build text goes through jsonQuote, but the digest and cohort are pasted
// in raw.
std::string receiptText(const std::string& build, const std::string& digest, const std::string& cohort = "debug",
                        const std::string& extra = "") {
  return R"({"binding":{"schema":1,"home":"/h","cohort":")" + cohort + R"(","bundle":"/A/Kel.app")" + extra +
         R"(},"build":)" + jsonQuote(build) + R"(,"digest":")" + digest + "\"}";
}

// The identity that receiptText(marker(), kDigest) describes with its default cohort. A change to
// home, bundle, schema or cohort in one of the two must be made in the other, or the matching
// cases fail.
Receipt::Identity expected() {
  Receipt::Identity id;
  id.binding = Binding{"/h", "/A/Kel.app", 1, home_policy::Policy::debug};
  id.build = *build_order_marker::parse(marker());
  id.digest = kDigest;
  return id;
}

TEST(AppHome, ReceiptsAreReadFromTheirGenerationDirectory) {
  TempDir dir;
  // Absence is not a failure: the result is a success holding an empty optional. Callers therefore
  // have two levels to test, the result first and then the optional inside it.
  auto none = Receipt::read(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no file, no receipt";

  ASSERT_EQ(::symlink("/etc/hostname", dir.file("app-generation").c_str()), 0);
  auto link = Receipt::read(dir.path());
  ASSERT_FALSE(link);
  EXPECT_NE(link.error(), Error::AppBindingUnreadable) << "a link is the open's error";
  ::unlink(dir.file("app-generation").c_str());

  const std::string good = receiptText(marker(), kDigest);
  test::writeFile(dir.file("app-generation"), good);
  auto read = Receipt::read(dir.path());
  ASSERT_TRUE(read && *read) << (read ? "" : errorName(read.error()));
  EXPECT_TRUE((*read)->matches(expected()));

  // Padding after the document keeps it valid JSON: exactly the limit reads,
  // one byte more does not.
  std::string at_limit = good + std::string(Receipt::kMaxBytes - good.size(), ' ');
  test::writeFile(dir.file("app-generation"), at_limit);
  EXPECT_TRUE(Receipt::read(dir.path()));
  // The added byte is one more space, so the text is still a valid document and only its length
  // can cause the refusal.
  test::writeFile(dir.file("app-generation"), at_limit + " ");
  auto over = Receipt::read(dir.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::AppBindingUnreadable);

  ::unlink(dir.file("app-generation").c_str());
  // The name is now taken by a directory. Unlike the link above, this gives AppBindingUnreadable.
  ASSERT_EQ(::mkdir(dir.file("app-generation").c_str(), 0700), 0);
  auto directory = Receipt::read(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), Error::AppBindingUnreadable);
}

TEST(AppHome, OnlyTheExactDocumentReadsAndOnlyTheExactIdentityMatches) {
  // In order: an unknown member in the binding, a cohort that is no policy, an object without its
  // members, text that is no JSON, and a schema of 256, which would turn into 0 if it were cut to
  // eight bits.
  for (const auto& bad : {receiptText(marker(), kDigest, "debug", R"(,"extra":1)"),
                          receiptText(marker(), kDigest, "nightly"), std::string("{}"), std::string("not json"),
                          std::string(R"({"binding":{"schema":256,"home":"/h","cohort":"debug","bundle":"b"},"build":"x","digest":"d"})")}) {
    auto r = Receipt::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error::AppBindingUnreadable) << bad;
  }
  // These receipts parse and differ in just one value from the expected identity, so the mismatch
  // must come from matches. Even "no build" is accepted by parse as a build text and turned down
  // only in the comparison.
  std::string near = kDigest;
  near[10] = 'd';
  EXPECT_FALSE(Receipt::parse(receiptText(marker(), near))->matches(expected()));
  EXPECT_FALSE(Receipt::parse(receiptText("no build", kDigest))->matches(expected()));
  EXPECT_FALSE(Receipt::parse(receiptText(marker(), kDigest, "e2e"))->matches(expected()));
  EXPECT_TRUE(Receipt::parse(receiptText(marker(), kDigest))->matches(expected()));
}

TEST(AppHome, RefusalTextsShortenAndNeutraliseTheirPaths) {
  EXPECT_EQ(entryErrorLine(std::nullopt, Error::AppBindingUnreadable),
            "Kel.app backend for KEL_HOME '(default)': AppBindingUnreadable.");
  EXPECT_EQ(entryErrorLine("/h\nx", Error::FileNotFound), "Kel.app backend for KEL_HOME '/h?x': FileNotFound.");

  // The path is 200 characters long. Its last 160 are kept behind three dots, so the shown text
  // has 163; the end of a path is what survives.
  const std::string long_home = "/" + std::string(199, 'h');
  auto shown = DisplayPath::init(long_home);
  EXPECT_EQ(shown.text(), "..." + long_home.substr(40));
  EXPECT_EQ(DisplayPath::init("/short").text(), "/short");

  Refusal r;
  r.unconfirmed(Error::AppBindingUnreadable, shown, DisplayPath::init("/A/Kel.app"));
  EXPECT_EQ(r.name, Error::AppBindingUnreadable);
  EXPECT_EQ(r.bytes, "No shells were stopped. Quit Kel.app and open it again. If this repeats, reinstall Kel.app. "
                     "Kel could not confirm the backend in /A/Kel.app for Kel home ..." +
                         long_home.substr(40) + " (AppBindingUnreadable).");
  // The same Refusal is filled a second time. Here the 80 letters of the last argument are cut to
  // 64 with no dots, unlike the home path, and "/bin" is added to the home.
  r.payloadGeneration(Error::AccessDenied, "/h", std::string(80, 't'));
  EXPECT_TRUE(r.bytes.ends_with("Kel cannot read the launcher generations in /h/bin (AccessDenied), so it cannot "
                                "deploy to " +
                                std::string(64, 't') + "."))
      << r.bytes;
}

// A Kel.app directory holding the built executable: the backend is its
// Contents/Resources/bin/keld, hashed for the build and digest a receipt
// of that bundle matches; a missing, inert, linked or unmarked member is
// refused.
TEST(AppHome, ABackendIsOpenedFromItsBundle) {
  TempDir dir;
  const std::string bundle = dir.path() + "/Kel.app";
  const std::string bin = bundle + "/Contents/Resources/bin";
  std::filesystem::create_directories(bin);
  // The bundle path ends in a slash, yet the paths expected below have a single slash before
  // Contents. The binding itself must come back unchanged, slash included.
  Binding binding{"/h", bundle + "/", 1, home_policy::Policy::debug};
  // Computed anew at each call, so every open gets a full minute of wall time however long the
  // earlier steps took.
  auto deadline = [] { return io_ctx::systemClock().wallMs() + 60000; };
  EXPECT_EQ(Backend::open(binding, std::nullopt, deadline()).error(), Error::MissingMember);

  std::filesystem::copy_file(KEL_BINARY, bin + "/keld");
  // The second binding names another bundle. It does not stop the open and is handed back as
  // prior.
  auto backend = Backend::open(binding, Binding{"/h", "/Old.app", 1, home_policy::Policy::debug}, deadline());
  ASSERT_TRUE(backend) << errorName(backend.error());
  EXPECT_EQ(backend->path, bin + "/keld");
  EXPECT_EQ(backend->resources, bundle + "/Contents/Resources");
  EXPECT_EQ(backend->binding, binding);
  ASSERT_TRUE(backend->prior);
  EXPECT_EQ(backend->prior->bundle, "/Old.app");
  // Descriptors 0 to 2 are the standard streams, so the executable must not sit on one of them.
  EXPECT_GE(backend->executable.handle(), 3);
  // The source binary is hashed separately, so the backend's digest and build are compared with
  // values that did not come from the backend.
  auto self = build_hash::Executable::fromOwnedFile(fs_compat::File(::open(KEL_BINARY, O_RDONLY | O_CLOEXEC)),
                                                    std::uint64_t{1} << 32, deadline());
  ASSERT_TRUE(self);
  EXPECT_EQ(backend->digest, std::string(self->digest().data(), self->digest().size()));
  EXPECT_TRUE(backend->build == self->build());
  std::array<char, build_order_marker::kMarkerMax> buf{};
  Receipt receipt;
  receipt.binding = binding;
  receipt.build = std::string(backend->build.marker(buf));
  receipt.digest = backend->digest;
  EXPECT_TRUE(receipt.matches({binding, backend->build, backend->digest}));

  // Without its execute bits the file is reported just like one that is not there.
  ASSERT_EQ(::chmod((bin + "/keld").c_str(), 0644), 0);
  EXPECT_EQ(Backend::open(binding, std::nullopt, deadline()).error(), Error::MissingMember);
  // The renamed file keeps mode 0644, so following the link to it would end in MissingMember as
  // above. A different error shows that the link itself was refused.
  ASSERT_EQ(::rename((bin + "/keld").c_str(), (bin + "/real").c_str()), 0);
  ASSERT_EQ(::symlink("real", (bin + "/keld").c_str()), 0);
  auto linked = Backend::open(binding, std::nullopt, deadline());
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error(), Error::MissingMember);
  // The link has to go before the write, which could otherwise go through it into the file named
  // real.
  ASSERT_EQ(::unlink((bin + "/keld").c_str()), 0);
  // An executable file that carries no build marker gets past the member check and fails when its
  // build is read.
  test::writeFile(bin + "/keld", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((bin + "/keld").c_str(), 0755), 0);
  EXPECT_EQ(Backend::open(binding, std::nullopt, deadline()).error(), Error::DaemonBuildOrderUnreadable);
}

}  // namespace
}  // namespace kel::app_home
