// Program resume staging: the document a table becomes, in the exact form
// the store's reader takes, and the removal an empty table stages.
#include <gtest/gtest.h>

#include "session_host/resume_stage.h"

namespace kel::resume_stage {
namespace resume_stage_test {

TEST(ResumeStage, DocumentOrderFormsAndRemoval) {
  const std::string boot(36, 'b');
  const std::int32_t anc[] = {10, 1};
  std::vector<RecordView> rs(2);
  rs[0].owner = 7;
  rs[0].seq = 7;
  rs[0].boot = boot;
  rs[0].start = 18446744073709551615ull;
  rs[0].accepted_s = 1700000000;
  rs[0].argv = {"vim", "\xff", "a\"b\n"};
  rs[0].cwd_source = CwdSource::owner;
  rs[0].cwd = "/home/u";
  rs[1].owner = 3;
  rs[1].seq = 3;
  rs[1].boot = boot;
  rs[1].micros = 5;
  rs[1].ancestry = anc;
  rs[1].argv = {"htop"};
  std::vector<std::optional<std::string>> staged;
  stageResumeTable(rs, 1000, [&](std::optional<std::string> d) { staged.push_back(std::move(d)); });
  ASSERT_EQ(staged.size(), 1u);
  ASSERT_TRUE(staged[0]);
  EXPECT_EQ(*staged[0],
            "{\"schema\":1,\"uid\":1000,\"records\":["
            "{\"owner\":{\"pid\":3,\"start\":0,\"micros\":5,\"boot\":\"" + boot +
                "\"},\"accepted_s\":0,\"ancestry\":[10,1],\"argv\":[\"htop\"],\"cwd\":null},"
                "{\"owner\":{\"pid\":7,\"start\":18446744073709551615,\"micros\":0,\"boot\":\"" + boot +
                "\"},\"accepted_s\":1700000000,\"ancestry\":[],\"argv\":[\"vim\",[255],\"a\\\"b\\n\"],"
                "\"cwd\":{\"path\":\"/home/u\",\"source\":\"owner\"}}]}");
  stageResumeTable({}, 1000, [&](std::optional<std::string> d) { staged.push_back(std::move(d)); });
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_FALSE(staged[1]);
}

}  // namespace
}  // namespace kel::resume_stage
