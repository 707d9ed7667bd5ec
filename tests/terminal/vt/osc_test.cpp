/*
 * Checks the OSC parser by feeding it bodies and comparing a one-line text form of the resulting
 * command with an expected string, where `none` means that no command came out. Most tests go
 * through `Osc::feed`, which resets the parser, passes the body in and ends it with a chosen
 * terminator. One test drives the full byte parser instead, and the last ones call helpers
 * directly. Allocator, byte limit and unknown-body limit are set per `Osc`, and `LogCapture` shows
 * which message accompanied a refusal.
 */
#include "terminal/vt/osc.h"

#include <gtest/gtest.h>

#include <string>

#include "datastruct/limited_allocator.h"
#include "terminal/log_capture.h"
#include "support/osc_describe.h"
#include "simd/base64.h"
#include "support/base64.h"
#include "terminal/vt/osc/parsers/program_status.h"
#include "terminal/vt/osc/parsers/semantic_prompt.h"
#include "terminal/vt/parser.h"

namespace kel::terminal::osc {
namespace osc_test {

using ::kel::test::describeOsc;
using ::kel::test::LogCapture;
using V = std::vector<std::string>;

// BEL ends an OSC by itself, while ESC stands for the start of ST and shows up as `st` in the
// descriptions. CAN and SUB abort the sequence.
constexpr std::uint8_t BEL = 0x07, ESC = 0x1B, CAN = 0x18, SUB = 0x1A;

// One OSC parser fed whole bodies ("<number>;<payload>", as after "ESC ]").
struct Osc {
  // `max_alloc` bounds the captures that may grow on the heap; `unknown_max` is how many bytes of
  // an unrecognised body are kept, with 0 turning such reports off.
  explicit Osc(datastruct::Allocator* a = &datastruct::heapAllocator(),
               std::size_t max_alloc = 8'388'608, std::size_t unknown_max = 64)
      : p(a, max_alloc, unknown_max) {}
  // The reset lets one `Osc` serve many bodies in a row. The command is turned into an owned
  // string before returning, so a result stays usable after the next call resets the parser.
  std::string feed(std::string_view body, std::optional<std::uint8_t> term = BEL) {
    p.reset();
    // Two slices, to exercise the capture over more than one call.
    auto bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    // `0;hello` is split into `0;h` and `ello`, and `2;` between its number and its semicolon. An
    // empty body gives two empty slices, and a one-byte body an empty slice followed by the byte.
    std::size_t half = body.size() / 2;
    p.nextSlice({bytes, half});
    p.nextSlice({bytes + half, body.size() - half});
    return describeOsc(p.end(term));
  }
  Parser p;
};

struct Case {
  std::string body;
  std::string want;
};

// The cases share one parser, so state left over from one body would show in the next. EXPECT
// rather than ASSERT keeps the remaining cases running after a mismatch.
void runCases(Osc& osc, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(osc.feed(c.body), c.want) << c.body;
}

// A missing semicolon differs from an empty value: `2;` sets an empty title but `0` alone yields
// nothing. An empty clipboard kind becomes `c`, and an empty link id counts as no id. A link with
// no URI ends the current one only if it carries no id. The 1337 copy form is reported with `st`
// even though BEL ended it.
TEST(Osc, StandardCommands) {
  Osc osc;
  runCases(osc, {
      {"0;hello", "title:hello"},
      {"2;", "title:"},
      {"0", "none"},
      {"1;icon", "icon:icon"},
      {"7;file:///tmp", "pwd:file:///tmp"},
      {"22;pointer", "mouse:pointer"},
      {"52;;aGVsbG8=", "clip:c:aGVsbG8=:bel"},
      {"52;p;x", "clip:p:x:bel"},
      {"52;pc;x", "none"},
      {"52;", "none"},
      {"8;;", "link_end"},
      {"8;id=x;", "none"},
      {"8;id=a:foo=b;u", "link:a|u"},
      {"8;;http://x", "link:-|http://x"},
      {"8;id=;u", "link:-|u"},
      {"8;nouri", "none"},
      {"133;A;k=s", "prompt:1:k=s"},
      {"133;L", "prompt:0:"},
      {"133;L;x", "none"},
      {"133;Bx", "none"},
      {"133;Z", "none"},
      {"133;D;0", "prompt:7:0"},
      {"1337;copy=:aGk=", "clip:c:aGk=:st"},
      {"1337;Copy=:", "none"},
      {"1337;Copy=:?", "none"},
      {"1337;CurrentDir=/home", "pwd:/home"},
      {"1337;SetMark", "none"},
      {"777;notify;T;B", "notify:T|B"},
      {"777;notify;T;", "notify:T|"},
      {"777;notify;T", "none"},
      {"777;other;x", "none"},
      {"777;x", "none"},
  });
}

// A subcommand that does not parse falls back to a notification holding the text after `9;`, so
// `9;4;9` becomes a notification reading `4;9`. Sleep 20000 is clamped to 10000, but 250000 gets
// the default of 100, as a non-number does. Progress 150 is clamped to 100; `9;4;1` means 0, while
// `9;4;1;` has no value.
TEST(Osc, Osc9Family) {
  Osc osc;
  runCases(osc, {
      {"9;1;250000", "sleep:100"},
      {"9;1;20000", "sleep:10000"},
      {"9;1;250", "sleep:250"},
      {"9;1;", "sleep:100"},
      {"9;1;x", "sleep:100"},
      {"9;10", "xterm:1:1"},
      {"9;10;0", "xterm:0:0"},
      {"9;10;2", "xterm:-:0"},
      {"9;10;3zzz", "xterm:-:1"},
      {"9;10;7", "notify:|10;7"},
      {"9;11;note", "comment:note"},
      {"9;12", "prompt:1:"},
      {"9;2;box", "msgbox:box"},
      {"9;3;", "tab:-"},
      {"9;3;name", "tab:name"},
      {"9;4;0;50", "progress:0:-"},
      {"9;4;1", "progress:1:0"},
      {"9;4;1;", "progress:1:-"},
      {"9;4;1;150", "progress:1:100"},
      {"9;4;1;42", "progress:1:42"},
      {"9;4;2;7", "progress:2:7"},
      {"9;4;3;9", "progress:3:-"},
      {"9;4;4", "progress:4:-"},
      {"9;4;9", "notify:|4;9"},
      {"9;5", "wait"},
      {"9;6;m", "macro:m"},
      {"9;7;p", "run:p"},
      {"9;8;E", "env:E"},
      {"9;9;/tmp", "pwd:/tmp"},
      {"9;hello", "notify:|hello"},
      {"9;", "notify:|"},
      {"9;1", "notify:|1"},
      {"9", "none"},
  });
}

// In the expected text `s`, `q` and `r` are set, query and reset, followed by the colour's kind
// and index. Palette numbers from 256 on address special colours, so 256 becomes `1,0` and 258
// becomes `1,2`. A bad colour ends the list: after `1;nonsense` the query for 2 is dropped.
// Further values of `10` move on to 11 and so on, stopping after 19.
TEST(Osc, ColourOperations) {
  Osc osc;
  runCases(osc, {
      {"4;1;rgb:ff/00/00;2;?", "color:0:s(0,1,ff0000)q(0,2):bel"},
      {"4;999;?", "color:0::bel"},
      {"4;256;red", "color:0:s(1,0,ff0000):bel"},
      {"4;1;nonsense;2;?", "color:0::bel"},
      {"4;1", "color:0::bel"},
      {"5;2;?", "color:1:q(1,2):bel"},
      {"5;5;?", "color:1::bel"},
      {"10;?;?", "color:2:q(2,10)q(2,11):bel"},
      {"19;?;?", "color:11:q(2,19):bel"},
      {"12;#00ff00", "color:4:s(2,12,00ff00):bel"},
      {"104;x", "color:12:rp:bel"},
      {"104;3;258", "color:12:r(0,3)r(1,2):bel"},
      {"104", "color:12:rp:bel"},
      {"105;1;9", "color:13:r(1,1):bel"},
      {"105", "color:13:rs:bel"},
      {"110;0", "color:14::bel"},
      {"110", "color:14:r(2,10):bel"},
      {"119", "color:23:r(2,19):bel"},
  });
  // Many requests go on shelves past the two inline ones.
  std::string many = "4";
  // Built in step with the input, so a request that is lost, repeated or out of order changes the
  // result. The first round adds `;0;?` to the body and `q(0,0)` here.
  std::string want = "color:0:";
  for (int i = 0; i < 20; ++i) {
    many += ";" + std::to_string(i) + ";?";
    want += "q(0," + std::to_string(i) + ")";
  }
  EXPECT_EQ(osc.feed(many), want + ":bel");
}

// Colour commands need a heap to store their requests, so with a null allocator they are refused,
// whereas text captures can still use the fixed inline buffer.
TEST(Osc, ColourNumbersNeedAnAllocator) {
  LogCapture log;
  Osc osc(nullptr);
  EXPECT_EQ(osc.feed("4;1;?"), "none");
  EXPECT_EQ(osc.feed("104"), "none");
  EXPECT_EQ(osc.feed("21;foreground=?"), "none");
  // The whole log is compared, so this also checks that 104 is refused without adding a line of
  // its own.
  EXPECT_EQ(log.lines(),
            (V{"osc: An allocator is required to process OSC 4 but none was provided.",
               "osc: An allocator is required to process OSC 21 but none was provided."}));
  // Growable numbers fall back to the inline capture.
  EXPECT_EQ(osc.feed("52;;YQ=="), "clip:c:YQ==:bel");
  // `plan:` is 5 characters, so the size proves that all 2047 payload bytes survived. One byte
  // more is refused outright, not shortened.
  EXPECT_EQ(osc.feed("7727;" + std::string(2047, 'x')).size(), 5 + 2047u);
  EXPECT_EQ(osc.feed("7727;" + std::string(2048, 'x')), "none");
}

TEST(Osc, LimitsOfCaptures) {
  Osc osc;
  // Titles stay in the fixed buffer even though a heap allocator is present: 2047 bytes fit and
  // 2048 do not, whatever the growable limit is.
  EXPECT_EQ(osc.feed("0;" + std::string(2047, 'a')), "title:" + std::string(2047, 'a'));
  EXPECT_EQ(osc.feed("0;" + std::string(2048, 'a')), "none");
  EXPECT_EQ(osc.feed("2;" + std::string(5000, 'a')), "none");
  // Growable captures are bounded by max_allocating_bytes.
  Osc small(&datastruct::heapAllocator(), 4096, 0);
  // The capture starts after `52;`, so it holds one semicolon and 4094 letters, 4095 bytes, and
  // the closing NUL brings it to exactly 4096.
  EXPECT_EQ(small.feed("52;;" + std::string(4094, 'A')), "clip:c:" + std::string(4094, 'A') + ":bel");
  EXPECT_EQ(small.feed("52;;" + std::string(4095, 'A')), "none");  // no room for the NUL
  EXPECT_EQ(small.feed("52;;" + std::string(5000, 'A')), "none");
  // A limit of zero refuses even one byte. It does not lead to the inline buffer, unlike a null
  // allocator or a failed first allocation.
  Osc none(&datastruct::heapAllocator(), 0, 0);
  EXPECT_EQ(none.feed("52;;x"), "none");
}

TEST(Osc, AllocationFailures) {
  // A first buffer that cannot be allocated falls back to the inline capture.
  datastruct::limited_allocator::LimitedAllocator none(datastruct::heapAllocator(), 16);
  Osc fallback(&none, 8'388'608, 0);
  EXPECT_EQ(fallback.feed("52;;YQ=="), "clip:c:YQ==:bel");
  // 3000 letters are far below the 8 MiB limit but exceed the inline buffer that this parser had
  // to fall back to.
  EXPECT_EQ(fallback.feed("52;;" + std::string(3000, 'A')), "none");
  // A growth that fails drops bytes: the OSC is refused, not truncated.
  datastruct::limited_allocator::LimitedAllocator some(datastruct::heapAllocator(), 4096);
  Osc growth(&some, 8'388'608, 0);
  EXPECT_EQ(growth.feed("52;;" + std::string(4000, 'A')), "clip:c:" + std::string(4000, 'A') + ":bel");
  EXPECT_EQ(growth.feed("52;;" + std::string(5000, 'A')), "none");
  // Confirms that the allocator's 4096-byte budget was hit, since the parser's own limit of 8 MiB
  // is nowhere near reached.
  EXPECT_TRUE(some.limitExceeded());
}

// The expected text holds the kept bytes, a flag for truncation, and the terminator. With a limit
// of 4, `23;x` fits exactly and has flag 0, while `23;xyz` is cut to `23;x` with flag 1. Unlike
// known commands, an unknown body that is too long is shortened instead of refused.
TEST(Osc, UnknownAndInvalidNumbers) {
  Osc keep(&datastruct::heapAllocator(), 8'388'608, 4);
  EXPECT_EQ(keep.feed("23;x"), "unknown:23;x:0:bel");
  EXPECT_EQ(keep.feed("23;x", ESC), "unknown:23;x:0:st");
  EXPECT_EQ(keep.feed("23;xyz"), "unknown:23;x:1:bel");
  Osc wide(&datastruct::heapAllocator(), 8'388'608, 5000);
  EXPECT_EQ(wide.feed("3;x"), "unknown:3;x:0:bel");
  EXPECT_EQ(wide.feed("3"), "unknown:3:0:bel");
  EXPECT_EQ(wide.feed("x;y"), "unknown:x;y:0:bel");
  std::string big = "23;" + std::string(6000, 'q');
  EXPECT_EQ(wide.feed(big), "unknown:" + big.substr(0, 5000) + ":1:bel");
  // Bodies whose number starts like a known longer one, or runs past it, yield nothing even when
  // unknown bodies are kept, and so does an empty body.
  for (Osc* o : {&keep, &wide}) {
    EXPECT_EQ(o->feed("7720;x"), "none");
    EXPECT_EQ(o->feed("77271;x"), "none");
    EXPECT_EQ(o->feed("772"), "none");
    EXPECT_EQ(o->feed(""), "none");
  }
  Osc drop(&datastruct::heapAllocator(), 8'388'608, 0);
  for (const char* body : {"23;x", "3;x", "3", "x"}) EXPECT_EQ(drop.feed(body), "none") << body;
}

// The bodies cover a fixed capture, a growable one, an unknown number and a program status. Each
// would yield a command if BEL ended it, so `none` here is due to the terminator.
TEST(Osc, CancelledByCanAndSub) {
  Osc osc;
  for (auto t : {CAN, SUB}) {
    for (const char* body : {"0;t", "52;;YQ==", "23;x", "7501;state=idle"}) {
      EXPECT_EQ(osc.feed(body, t), "none") << body;
    }
  }
}

// A colour key without `=` is a reset, and one with `?` a query. In text sizing an invalid value
// leaves that key at its default and the rest still apply: `s=0:w=8:v=3:h=1` gives scale 1 and
// keeps only `h`. After a bar, `-` marks an absent payload, and nothing at all an empty one.
TEST(Osc, KittyCommands) {
  LogCapture log;
  Osc osc;
  runCases(osc, {
      {"21;foreground=?;background;17=#ff0000", "kcolor:q(1,0)r(1,1)s(0,17,ff0000):bel"},
      {"21;;", "kcolor::bel"},
      {"21;256=?", "kcolor::bel"},
      {"21;cursor= red ", "kcolor:s(1,4,ff0000):bel"},
      {"21;1=bogus", "kcolor::bel"},
      {"66;s=2:w=3;hi", "size:2,3,0,0,0,0:hi"},
      {"66;s=0:w=8:v=3:h=1;x", "size:1,0,0,0,0,1:x"},
      {"66;;plain", "size:1,0,0,0,0,0:plain"},
      {"66;x", "none"},
      {"66;s=1;\x01", "none"},
      {"72;type=drop", "dnd:type=drop|-:bel"},
      {"5522;type=read", "kclip:type=read|-:bel"},
      {"5522;type=read;", "kclip:type=read|:bel"},
      {"99;i=1;Hello", "knotify:i=1|Hello:bel"},
      {"99;nope", "none"},
      {"3008;start=abc;k=v", "ctx:0:abc|k=v"},
      {"3008;end=abc", "ctx:1:abc|"},
      {"3008;end=", "none"},
      {"3008;begin=x", "none"},
      {"3008;start=" + std::string(65, 'i'), "none"},
      {"3008;start=a\tb", "none"},
  });
  // `21;;` has two empty items after its number, hence two messages from a single body.
  EXPECT_EQ(log.count("osc_kitty_color: zero length key in kitty color protocol"), 2u);
  EXPECT_EQ(log.count("osc_kitty_color: unknown key in kitty color protocol: 256"), 1u);
  EXPECT_EQ(log.count("osc_kitty_color: invalid color format in kitty color protocol: bogus"), 1u);
  // Each message belongs to one fault in the cases above, so a count of 1 shows that it was logged
  // and not repeated. The first three come from the same body.
  for (const char* line : {"kitty_text_sizing: invalid value for key 's': error.InvalidValue",
                           "kitty_text_sizing: invalid value for key 'w': error.InvalidValue",
                           "kitty_text_sizing: invalid value for key 'v': error.InvalidValue",
                           "kitty_text_sizing: missing semicolon before payload",
                           "kitty_text_sizing: payload is not escape code safe UTF-8",
                           "kitty_desktop_notification: missing semicolon before payload",
                           "osc_hierarchical_context: OSC 3008: missing context ID",
                           "osc_hierarchical_context: OSC 3008: expected 'start=' or 'end=' "
                           "prefix, got: begin=x",
                           "osc_hierarchical_context: OSC 3008: context ID length 65 out of "
                           "range (1-64)",
                           "osc_hierarchical_context: OSC 3008: invalid character 0x09 in "
                           "context ID"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
}

TEST(Osc, KittyLimits) {
  LogCapture log;
  Osc osc;
  // 526 requests are accepted; a 527th item refuses the whole OSC.
  std::string items = "21";
  // The keys cycle through 0 to 9, so duplicates count towards the limit too. At two bytes an item
  // the body stays near 1 KiB, which leaves the item count as the reason for the refusal below.
  for (int i = 0; i < 526; ++i) items += ";" + std::to_string(i % 10);
  EXPECT_NE(osc.feed(items), "none");
  EXPECT_EQ(osc.feed(items + ";1"), "none");
  EXPECT_EQ(log.count("osc_kitty_color: exceeded limit for number of keys in kitty color "
                      "protocol, ignoring"),
            1u);
  // Notification payloads: 2048 bytes, or 4096 when declared base64.
  std::string b64(4096, 'Q');
  EXPECT_EQ(osc.feed("99;e=1;" + b64), "knotify:e=1|" + b64 + ":bel");
  EXPECT_EQ(osc.feed("99;e=0;" + b64), "none");
  EXPECT_EQ(osc.feed("99;;" + std::string(2048, 'x')).substr(0, 8), "knotify:");
  EXPECT_EQ(osc.feed("99;;" + std::string(2049, 'x')), "none");
  // The size is part of the message, so the 2049-byte refusal above is not counted here.
  EXPECT_EQ(log.count("kitty_desktop_notification: payload is too large: size=4096 max=2048"), 1u);
  // Text sizing: at most 4096 bytes of text.
  EXPECT_NE(osc.feed("66;;" + std::string(4096, 't')), "none");
  EXPECT_EQ(osc.feed("66;;" + std::string(4097, 't')), "none");
  EXPECT_EQ(log.count("kitty_text_sizing: payload is too long"), 1u);
}

// A report needs a valid state, and of repeated keys the last valid value wins: in
// `state=done:state=b!d` the malformed second value is ignored and `done` stands. Spaces around
// keys and values are tolerated, yet the description echoes the body unchanged.
TEST(Osc, ProgramStatusReports) {
  Osc osc;
  struct Row {
    std::string body;
    std::string want;    // "status:<state>" prefix or "none"
    std::string logged;  // expected log line or empty
  };
  // The title limit applies to the decoded text: 192 bytes encode to 256 characters and are
  // accepted, 193 encode to 260 and are refused as too long.
  const std::string title192 = kel::test::base64Encode(std::string(192, 't'));
  const std::string title193 = kel::test::base64Encode(std::string(193, 't'));
  const Row rows[] = {
      {"state=working", "status:1:state=working", ""},
      {"state=idle:state=done", "status:2:state=idle:state=done", ""},
      {"state=done:state=b!d", "status:2:state=done:state=b!d", ""},
      {" state = blocked :app=x", "status:3: state = blocked :app=x", ""},
      {"id=a/b/c/d/e/f/g/h:state=clear", "status:5:id=a/b/c/d/e/f/g/h:state=clear", ""},
      {"msg=aGk:state=error", "status:4:msg=aGk:state=error", ""},
      {"msg=aGk=:state=error", "status:4:msg=aGk=:state=error", ""},
      {"title=" + title192 + ":state=idle", "status:0:title=" + title192 + ":state=idle", ""},
      {"title=aGk=:title=x!:state=idle", "status:0:title=aGk=:title=x!:state=idle", ""},
      {"app=x", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidState"},
      {"state=busy", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidState"},
      {"state=", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidState"},
      {"state=Working", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidState"},
      {"id=a/b/c/d/e/f/g/h/i:state=idle", "none",
       "osc_program_status: invalid OSC 7501 report err=error.TooLong"},
      {"id=a//b:state=idle", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidId"},
      {"id=a,b:state=idle", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidId"},
      {"id=:state=idle", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidId"},
      {"abcdefghijklmnopq=1:state=idle", "none",
       "osc_program_status: invalid OSC 7501 report err=error.TooLong"},
      {"app=" + std::string(33, 'a') + ":state=idle", "none",
       "osc_program_status: invalid OSC 7501 report err=error.TooLong"},
      {"title=" + title193 + ":state=idle", "none",
       "osc_program_status: invalid OSC 7501 report err=error.TooLong"},
      {"msg=" + kel::test::base64Encode("a\tb") + ":state=idle", "none",
       "osc_program_status: invalid OSC 7501 report err=error.InvalidText"},
      {"msg=" + kel::test::base64Encode("a\x1b") + ":state=idle", "none",
       "osc_program_status: invalid OSC 7501 report err=error.InvalidText"},
      {"msg=a:state=idle", "none", "osc_program_status: invalid OSC 7501 report err=error.InvalidText"},
  };
  for (const auto& r : rows) {
    // A new capture for each row keeps earlier messages out, so the comparison below sees only
    // what this body logged.
    LogCapture log;
    EXPECT_EQ(osc.feed("7501;" + r.body), r.want) << r.body;
    if (r.logged.empty()) {
      EXPECT_TRUE(log.lines().empty()) << r.body;
    } else {
      EXPECT_EQ(log.lines(), V{r.logged}) << r.body;
    }
  }
  // A query is described with its terminator, whereas the status reports above are described
  // without one.
  EXPECT_EQ(osc.feed("7501;?", BEL), "status:query:bel");
  EXPECT_EQ(osc.feed("7501;?", ESC), "status:query:st");
  EXPECT_EQ(osc.feed("7501"), "none");
  // Body length: 4087 bytes are checked, 4088 refused with a message.
  LogCapture log;
  std::string filler = "state=idle:x=";
  // The prefix is 13 bytes, so 4074 `y` characters fill the body to 4087. They sit in the value of
  // an unknown key, which does not invalidate the report.
  std::string at = filler + std::string(4087 - filler.size(), 'y');
  EXPECT_EQ(osc.feed("7501;" + at).substr(0, 9), "status:0:");
  EXPECT_EQ(osc.feed("7501;" + at + "y"), "none");
  EXPECT_EQ(log.lines(), V{"osc_program_status: OSC 7501 sequence too long len=4088"});
  EXPECT_EQ(parsers::program_status::lastValue("title=a:title=b!:msg=c", "title"), "a");
}

TEST(Osc, ProgramResumeAndSessionPlan) {
  LogCapture log;
  Osc osc;
  const std::string b4088(4088, 'r');
  // Counting `ESC ]`, `7577;` and the terminator, 4088 payload bytes make 4096 with BEL but 4097
  // with the two-byte ST, so the same payload passes with one and fails with the other.
  EXPECT_EQ(osc.feed("7577;" + b4088, BEL), "resume:" + b4088);
  EXPECT_EQ(osc.feed("7577;" + b4088, ESC), "none");
  EXPECT_EQ(log.lines(), V{"osc_program_resume: OSC 7577 sequence too long len=4088"});
  EXPECT_EQ(osc.feed("7577;" + b4088 + "r", BEL), "none");  // over the capture limit, silently
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(osc.feed("7577;"), "resume:");
  EXPECT_EQ(osc.feed("7577"), "none");
  EXPECT_EQ(osc.feed("7727"), "none");
  EXPECT_EQ(osc.feed("7727;{}"), "plan:{}");
  // The payload is handed on as it came; being valid JSON is not a condition for the command.
  EXPECT_EQ(osc.feed("7727;not json"), "plan:not json");
  Osc fixed(nullptr);
  // Without an allocator this command takes 2048 bytes inline, one more than the 2047 that 7727
  // takes.
  EXPECT_EQ(fixed.feed("7577;" + std::string(2048, 'r')), "resume:" + std::string(2048, 'r'));
  EXPECT_EQ(fixed.feed("7577;" + std::string(2049, 'r')), "none");
}

// The 7577 body is cut off by `ESC X` instead of `ESC \`, so it must yield no command. `ESC X`
// opens a string of its own, which the next ST closes, and the clipboard sequence after it must
// parse normally.
TEST(Osc, ThroughTheByteParser) {
  terminal::Parser p(&datastruct::heapAllocator(), 8'388'608, 0);
  std::vector<std::string> got;
  auto feed = [&](std::string_view s) {
    for (char ch : s) {
      // One byte can give several actions, and slots may be empty, hence the null check. The
      // command is described at once, before the next byte changes the parser's state.
      for (auto& a : p.next(static_cast<std::uint8_t>(ch))) {
        if (a && a->tag == terminal::Parser::Action::Tag::osc_dispatch) got.push_back(describeOsc(a->osc));
      }
    }
  };
  feed("\x1b]0;hello\x07\x1b]7501;state=done\x1b\\\x1b]7577;x\x1bX\x1b\\\x1b]52;c;YQ==\x1b\\");
  EXPECT_EQ(got, (V{"title:hello", "status:2:state=done", "clip:c:YQ==:st"}));
}

TEST(Osc, SemanticPromptOptions) {
  using parsers::semantic_prompt::Command;
  using parsers::semantic_prompt::PromptKind;
  struct Row {
    const char* options;
    std::optional<PromptKind> kind;
  };
  // Other options are skipped, even `x` with no value, and the first `k` wins, so `k=i;k=s` is
  // initial. The value must be exactly one known letter: `ss` and `z` give nothing.
  for (Row r : {Row{"k=s", PromptKind::secondary}, Row{"aid=1;k=r", PromptKind::right},
                Row{"x;k=c", PromptKind::continuation}, Row{"k=i;k=s", PromptKind::initial},
                Row{"k=ss", std::nullopt}, Row{"k=z", std::nullopt}, Row{"", std::nullopt}}) {
    // The command is built by hand, so only the option lookup is tested and not the parsing of a
    // prompt sequence.
    Command c{r.options, Command::Action::fresh_line};
    EXPECT_EQ(c.readPromptKind(), r.kind) << r.options;
  }
}

TEST(Osc, SafeUtf8) {
  EXPECT_TRUE(encoding::isSafeUtf8("héllo ✓ 😀"));
  // In order: a tab, DEL, the C1 control U+0085, a three-byte sequence missing its last byte, the
  // surrogate U+D800, and an overlong slash. The first three are well-formed UTF-8 and fail only
  // for being control characters.
  for (std::string_view bad : {"a\tb", "\x7f", "\xc2\x85", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_FALSE(encoding::isSafeUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace kel::terminal::osc
