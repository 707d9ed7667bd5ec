// Where the tests find the source tree and the programs they run. The paths
// come from one file the build writes (build_paths.cpp in the build tree),
// not from definitions on every test's command line, so that the test
// objects of two clones in different folders are the same and the compiler
// cache serves one clone's objects to the next.
#pragma once

namespace kel::test::build_paths {

const char* sourceDir();
const char* kelBinary();
const char* vtFeed();
const char* pairPayloadCheck();
const char* homeAgentLifecycle();
const char* orchDriver();
const char* presentationDriver();
const char* argvRecorder();
const char* threadCrowd();

}  // namespace kel::test::build_paths

#define KEL_SOURCE_DIR (::kel::test::build_paths::sourceDir())
#define KEL_BINARY (::kel::test::build_paths::kelBinary())
#define VT_FEED_BINARY (::kel::test::build_paths::vtFeed())
#define PAIR_PAYLOAD_CHECK (::kel::test::build_paths::pairPayloadCheck())
#define HOME_AGENT_LIFECYCLE (::kel::test::build_paths::homeAgentLifecycle())
#define ORCH_DRIVER (::kel::test::build_paths::orchDriver())
#define PRESENTATION_DRIVER (::kel::test::build_paths::presentationDriver())
#define ARGV_RECORDER (::kel::test::build_paths::argvRecorder())
#define THREAD_CROWD (::kel::test::build_paths::threadCrowd())
