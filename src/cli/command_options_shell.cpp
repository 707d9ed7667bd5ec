// The option parsers of the shell lifecycle verbs: up, new, down, attach and
// kill, each with its option table.
#include "cli/command_options.h"
#include "state/shell_identity.h"

namespace kel::command {
namespace {

using enum Form;
using std::optional;
using std::string_view;

// Present for the help only: the exec split takes `--exec -- <argv>` off the
// line before the walk, so the walk never meets it.
template <class A>
Result<Step> takenByExecSplit(A&, Cursor&, ParseDiagnostics&) {
  return Step::decline;
}

// One handler serves both `--env` and `--inherit`. The word under the cursor tells them apart, so
// addEnvForward gets true for `--env NAME=VALUE` and false for `--inherit NAME`, and both kinds go
// to the one env_forwards list.
template <class A>
Result<Step> envForward(A& a, Cursor& c, ParseDiagnostics&) {
  KEL_TRY_VOID(addEnvForward(c.words, c.i, a.env_forwards, c.word() == "--env"));
  return Step::next;
}

// ---- up ----

// The value comes from the whole line, so it may be `--exec` itself.
Result<Step> upLogFile(UpArgs& a, Cursor& c, ParseDiagnostics&) {
  auto v = valueAfter(c.whole, c.i);
  if (!v) return fail(Error::MissingValue);
  a.log_file = *v;
  ++c.i;
  return Step::next;
}

using UpOption = Option<UpArgs>;
constexpr UpOption kUpOptions[] = {
    {"--exec", Custom, &takenByExecSplit<UpArgs>, "--exec -- <argv>",
     "Run exactly this argv in a new shell (must come last)"},
    {"--env", CustomValue, &envForward<UpArgs>, "--env NAME=VALUE",
     "Give the new shell this variable (repeatable, 32 in all)"},
    {"--inherit", CustomValue, &envForward<UpArgs>, "--inherit NAME",
     "Give the new shell this caller's variable"},
    {"--no-attach", Flag, &UpArgs::no_attach, "", "Ensure the host only; attach or create nothing"},
    {"--forward-agent", On, &UpArgs::forward_agent, "", "Forward the local SSH agent to the host"},
    {"--no-forward-agent", Off, &UpArgs::forward_agent, "", "Do not forward the SSH agent"},
    {"--progress", On, &UpArgs::progress_stream, "", "Show progress lines"},
    {"--no-progress", Off, &UpArgs::progress_stream, "", "Hide progress lines"},
    {"--log-json", Flag, &UpArgs::log_json, "", "Write phase logs as NDJSON"},
    {"--log-file", CustomValue, &upLogFile, "--log-file <path>", "Write NDJSON phase logs to a file"},
    {"--verbose", Flag, &UpArgs::verbose, "", "Print the resolved transport configuration"},
    {"-h", Flag, &UpArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &UpArgs::show_help, "", "", Listing::with_previous},
};
constexpr auto kUpInfo = describe(kUpOptions);

// ---- new ----

Result<Step> newNoGrant(NewArgs& a, Cursor&, ParseDiagnostics&) {
  // The need for `--no-attach` is checked in parseNewArgs after the walk, because that flag may
  // still follow this one on the line.
  a.agent_grant = kel::agent_grant::Mode::none;
  return Step::next;
}

Result<Step> newLabel(NewArgs& a, Cursor& c, ParseDiagnostics&) {
  KEL_TRY_VOID(addLabel(c.words, c.i, a.labels));
  return Step::next;
}

using NewOption = Option<NewArgs>;
constexpr NewOption kNewOptions[] = {
    {"--no-attach", Flag, &NewArgs::no_attach, "", "Create without attaching"},
    {"--label", CustomValue, &newLabel, "--label k=v", "Durable label (repeatable, 32 in all)"},
    {"--exec", Custom, &takenByExecSplit<NewArgs>, "--exec -- <argv>",
     "Run exactly this argv (must come last)"},
    {"--env", CustomValue, &envForward<NewArgs>, "--env NAME=VALUE", "Give the shell this variable"},
    {"--inherit", CustomValue, &envForward<NewArgs>, "--inherit NAME",
     "Give the shell this caller's variable"},
    {"--no-grant-agent", Custom, &newNoGrant, "", "No creation agent grant (needs --no-attach)"},
    {"--forward-agent", On, &NewArgs::forward_agent, "", "Forward the local SSH agent"},
    {"--no-forward-agent", Off, &NewArgs::forward_agent, "", "Do not forward the SSH agent"},
    {"-h", Flag, &NewArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &NewArgs::show_help, "", "", Listing::with_previous},
};
constexpr auto kNewInfo = describe(kNewOptions);

// ---- down ----

using DownOption = Option<DownArgs>;
constexpr DownOption kDownOptions[] = {
    {"-h", Flag, &DownArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &DownArgs::show_help, "", "", Listing::with_previous},
};
constexpr auto kDownInfo = describe(kDownOptions);

// ---- attach ----

Result<Step> attachExec(AttachRequest&, Cursor&, ParseDiagnostics&) {
  // The row is there so that `attach dev --exec -- ls` gets an error of its own; without it
  // parseAttachArgs would report `--exec` as an unknown flag.
  return fail(Error::ExecOnAttachVerb);
}

Result<Step> attachPresentationView(AttachRequest& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  auto id = presentation_id::ViewId::parse(*v);
  // A second use is refused with the same error as an id that does not parse, so the first id is
  // never silently replaced.
  if (a.presentation_view || !id) return fail(Error::InvalidPresentationView);
  a.presentation_view = *id;
  return Step::next;
}

Result<Step> attachPresentationNotice(AttachRequest& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  auto notice = presentation_cli::parseNoticeToken(*v);
  if (a.presentation_notice || !notice) return fail(Error::InvalidPresentationNotice);
  a.presentation_notice = *notice;
  return Step::next;
}

Result<Step> attachAgentGrant(AttachRequest& a, Cursor& c, ParseDiagnostics&) {
  // Fourteen is the length of `--agent-grant=`, and the mode is what follows the sign in the same
  // word. The number has to change with the row's name: substr throws on a word shorter than that.
  string_view mode = c.word().substr(14);
  auto parsed = kel::agent_grant::modeNamed(mode);
  if (!parsed) return fail(Error::InvalidAgentGrantMode);
  a.agent_grant = *parsed;
  return Step::next;
}

Result<Step> attachExpectBacking(AttachRequest& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  a.expect_backing = {TargetExpectation::Kind::generated, *v};
  return Step::next;
}

Result<Step> attachRetiredToken(AttachRequest&, Cursor&, ParseDiagnostics&) {
  return fail(Error::RetiredReleaseTokenArgv);
}

Result<Step> attachReleaseToken(AttachRequest& a, Cursor& c, ParseDiagnostics&) {
  // Both token options share this check, so a line may name one source in all:
  // `--release-token-fd` after `--release-token-file` is refused just like the same option twice.
  if (a.release_token.kind != ReleaseTokenSource::Kind::none) {
    return fail(Error::RepeatedReleaseTokenSource);
  }
  // The index and the spelling are read before take(), which moves the cursor on to the value. For
  // the words `dev --release-token-fd 5` the recorded index is 1, the option, not 2, the value.
  const std::size_t at = c.i;
  const bool fd = c.word() == "--release-token-fd";
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  if (fd) {
    // The lower bound of 3 keeps out the standard streams 0, 1 and 2, and the upper bound lets the
    // cast below lose nothing.
    auto n = historyInteger(*v, 3, INT32_MAX);
    if (!n) return fail(Error::InvalidReleaseTokenFd);
    a.release_token.kind = ReleaseTokenSource::Kind::fd;
    a.release_token.fd = static_cast<std::int32_t>(*n);
  } else {
    auto ref = release_authority::Reference::parse(*v);
    if (!ref) return fail(Error::InvalidReleaseTokenFile);
    a.release_token.kind = ReleaseTokenSource::Kind::file;
    a.release_token.file = *ref;
  }
  a.release_token_option_index = at;
  return Step::next;
}

using AttachOption = Option<AttachRequest>;
constexpr AttachOption kAttachOptions[] = {
    {"--no-create", Flag, &AttachRequest::no_create, "", "Attach only; never create the backing"},
    {"--exact-backing", Flag, &AttachRequest::exact_backing, "",
     "Attach only the named generation (s3.g7)"},
    {"--expect-backing", CustomValue, &attachExpectBacking, "--expect-backing <id>",
     "Refuse unless the handle is this backing"},
    {"--local-only", Flag, &AttachRequest::local_only, "", "Refuse a shell on another host"},
    {"-h", Flag, &AttachRequest::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &AttachRequest::show_help, "", "", Listing::with_previous},
    // The generated attaches of launchers and peers.
    {"--exec", Custom, &attachExec, "", "", Listing::unlisted},
    {"--kel-internal-presentation-view-v1", CustomValue, &attachPresentationView, "", "",
     Listing::unlisted},
    {"--kel-internal-presentation-notice-v1", CustomValue, &attachPresentationNotice, "", "",
     Listing::unlisted},
    {"--detached", Flag, &AttachRequest::detached, "", "", Listing::unlisted},
    {"--agent-grant=", Custom, &attachAgentGrant, "", "", Listing::unlisted},
    {"--agent-refused", Flag, &AttachRequest::agent_refused, "", "", Listing::unlisted},
    {"--agent-forwarded", Flag, &AttachRequest::agent_forwarded, "", "", Listing::unlisted},
    {"--agent-choice", Flag, &AttachRequest::agent_choice, "", "", Listing::unlisted},
    {"--release-token", Custom, &attachRetiredToken, "", "", Listing::unlisted},
    {"--release-token-fd", CustomValue, &attachReleaseToken, "", "", Listing::unlisted},
    {"--release-token-file", CustomValue, &attachReleaseToken, "", "", Listing::unlisted},
    {"--fallback-cwd", Value, &AttachRequest::fallback_cwd, "", "", Listing::unlisted},
};
constexpr auto kAttachInfo = describe(kAttachOptions);

// Narrows an attach to one named generation and forbids creation. The handle is split from the
// generation it may carry, that generation is reconciled with `--expect-backing`, and the result
// is checked against the handle's name. The handle itself may be rewritten, so parseAttachArgs has
// to call this before it derives the reference.
Result<void> pinExactBacking(AttachRequest& a, ParseDiagnostics& diag) {
  if (a.release_token.kind != ReleaseTokenSource::Kind::none || !a.create_cmd.empty() ||
      a.fallback_cwd || a.detached || a.agent_grant == kel::agent_grant::Mode::auto_) {
    return fail(Error::ExactBackingWithCreateAuthority);
  }
  if (!a.handle) return fail(Error::ExactBackingNeedsGeneration);
  auto split = KEL_TRY(splitSendHandle(*a.handle));
  a.handle = split.handle;
  a.expect_backing = KEL_TRY(reconcileTargetExpectation(a.expect_backing, split.expect_backing, diag));
  // A handle without a generation is accepted as long as `--expect-backing` supplies one; with
  // neither there is nothing to pin.
  if (a.expect_backing.kind == TargetExpectation::Kind::none) {
    return fail(Error::ExactBackingNeedsGeneration);
  }
  auto expected_handle = shell_identity::handleForBackingId(a.expect_backing.id);
  if (!expected_handle) return fail(Error::InvalidShellName);
  // Compares the handle that the id implies with the last part of the one the caller named, so
  // `--expect-backing` cannot turn the attach towards a shell of another name.
  if (*expected_handle != afterLastSlash(*a.handle)) {
    return refuse(diag, Error::ConflictingBackingExpectation, a.expect_backing.id);
  }
  a.no_create = true;
  return {};
}

// ---- kill ----

struct KillWalk : KillArgs {
  // Holds the id from `--expect-backing` until the whole line is read; parseKillArgs then refuses
  // it under `--all` or reconciles it with the id in the target word.
  TargetExpectation flagged;
  // Records that the option was written, whatever its value, so that parseKillArgs can refuse it
  // without `--all`.
  bool home_given = false;
};

Result<Step> killHome(KillWalk& a, Cursor& c, ParseDiagnostics&) {
  if (c.word() == "--home") {
    auto v = c.take();
    if (!v) return fail(Error::MissingValue);
    a.home = *v;
  } else {
    // The one-word spelling: `--home=` is seven characters, so `--home=/srv/k` gives `/srv/k`. A
    // bare `--home=` gives an empty path, while `--home` as the last word is a missing value.
    a.home = c.word().substr(7);
  }
  a.home_given = true;
  return Step::next;
}

Result<Step> killExpectBacking(KillWalk& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  a.flagged = {TargetExpectation::Kind::generated, *v};
  return Step::next;
}

using KillOption = Option<KillWalk>;
// The table is typed on KillWalk so that its handlers reach the two extra fields; the KillArgs
// member pointers convert to it. `--all` is a plain flag despite its help text: the host is the
// line's positional word, so `--all box` and `box --all` mean the same.
constexpr KillOption kKillOptions[] = {
    {"--all", Flag, &KillArgs::all, "--all <host>", "Kill every shell of the host"},
    {"--yes", Flag, &KillArgs::yes, "", "Assent to the kill-all plan"},
    {"--home", CustomValue, &killHome, "--home <path>", "Assert the home of the kill-all"},
    {"--expect-backing", CustomValue, &killExpectBacking, "--expect-backing <id>",
     "Refuse unless the target is this backing"},
    {"--prove-gone", Flag, &KillArgs::prove_gone, "", "Assert the shell's processes are already gone"},
    {"--local-only", Flag, &KillArgs::local_only, "", "Refuse a shell on another host"},
    {"-h", Flag, &KillArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &KillArgs::show_help, "", "", Listing::with_previous},
    {"--home=", Custom, &killHome, "", "", Listing::unlisted},
};
constexpr auto kKillInfo = describe(kKillOptions);

}  // namespace

std::span<const OptionInfo> upOptions() { return kUpInfo; }
std::span<const OptionInfo> newOptions() { return kNewInfo; }
std::span<const OptionInfo> downOptions() { return kDownInfo; }
std::span<const OptionInfo> attachOptions() { return kAttachInfo; }
std::span<const OptionInfo> killOptions() { return kKillInfo; }

Result<UpArgs> parseUpArgs(Words words, ParseDiagnostics& diag) {
  UpArgs a;
  auto split = KEL_TRY(splitExecArgv(words));
  a.exec_argv = split.argv;
  Words head = split.head;
  std::size_t positionals = 0;
  KEL_TRY_VOID(walkWords(kUpOptions, a, head, words, diag, [&](string_view w) -> Result<void> {
    // The first bare word is judged by its form. `/srv/app` or `~/app` is the project root and
    // leaves the host unset; `box` is the host, and a second word is then the root, as in `box
    // src`. Once a root is set, a further word is refused, so `/srv/app box` fails on `box`.
    if (positionals++ == 0) {
      if (!w.empty() && (w[0] == '/' || w[0] == '~')) {
        a.project_root = w;
      } else if (w.find(':') != string_view::npos && w != "::1") {
        // `::1` is let through as a host, being the IPv6 loopback address; `box:dir` ends here.
        return refuse(diag, Error::RetiredUpTarget, w);
      } else {
        a.host = w;
      }
    } else if (!a.project_root) {
      a.project_root = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
    return {};
  }));
  if (a.no_attach && a.exec_argv) return fail(Error::NoAttachExecOnUp);
  return a;
}

Result<NewArgs> parseNewArgs(Words words, ParseDiagnostics& diag) {
  NewArgs a;
  auto split = KEL_TRY(splitExecArgv(words));
  a.exec_argv = split.argv;
  Words head = split.head;
  // For `new --exec -- ls` nothing is left before the exec part, so there is no option or host to
  // read, and the argv already stored is returned as it is.
  if (head.empty()) return a;
  KEL_TRY_VOID(walkWords(kNewOptions, a, head, words, diag, onePositional(a.host, diag)));
  if (a.agent_grant == kel::agent_grant::Mode::none && !a.no_attach) {
    return fail(Error::AgentGrantNeedsDetached);
  }
  return a;
}

Result<DownArgs> parseDownArgs(Words words, ParseDiagnostics& diag) {
  DownArgs a;
  KEL_TRY_VOID(walkWords(kDownOptions, a, words, diag, onePositional(a.host, diag)));
  if (!a.host && !a.show_help) return fail(Error::MissingHost);
  return a;
}

Result<AttachRequest> parseAttachArgs(Words words, ParseDiagnostics& diag) {
  AttachRequest a;
  auto sep = splitAtSeparator(words);
  a.create_cmd = sep.tail;
  // The full line is kept, separator and command included. handle_index and
  // release_token_option_index count from the start of the line, so they apply to this list as
  // well as to the head.
  a.replay_args = words;
  Words head = sep.head;
  for (std::size_t i = 0; i < head.size(); ++i) {
    string_view w = head[i];
    auto took = KEL_TRY(takeOption(kAttachOptions, a, {head, i, words}, diag));
    if (took != Took::none) continue;
    if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!a.handle) {
      if (!shell_identity::handleForBackingId(afterLastSlash(w))) {
        return fail(Error::InvalidShellName);
      }
      a.handle = w;
      a.handle_index = i;
    } else {
      // A second bare word is taken for a command given without its separator, as in `attach dev
      // ls`.
      return fail(Error::ExecMissingSeparator);
    }
  }
  // A line that ends in `--` announces a command and gives none; without the separator an empty
  // command is normal.
  if (sep.separated && sep.tail.empty()) return fail(Error::ExecEmptyArgv);
  // A help request skips the pinning, so `--exact-backing --help` needs no handle. The other
  // branch has nothing to add after a pinning, which has already refused `--detached`.
  if (a.exact_backing && !a.show_help) {
    KEL_TRY_VOID(pinExactBacking(a, diag));
  } else if (a.detached && a.no_create) {
    return fail(Error::DetachedWithNoCreate);
  }
  // A grant is taken by a fresh shell only: one started detached, or the
  // reserved backing an attached start of a host names.
  if (a.agent_grant == kel::agent_grant::Mode::auto_ && !a.detached &&
      !(a.handle && shell_identity::parseSplitBackingId(afterLastSlash(*a.handle)))) {
    return fail(Error::AgentGrantNeedsDetached);
  }
  // Comes last because pinExactBacking may have replaced the handle with the one split from its
  // generation.
  if (a.handle) a.reference = shellReference(*a.handle);
  return a;
}

Result<KillArgs> parseKillArgs(Words words, ParseDiagnostics& diag) {
  KillWalk a;
  optional<string_view> positional;
  KEL_TRY_VOID(walkWords(kKillOptions, a, words, diag, onePositional(positional, diag)));
  const TargetExpectation flagged = a.flagged;
  // Copies the KillArgs part alone; flagged and home_given stay behind in the walk.
  KillArgs out = a;
  if (out.all) {
    if (!positional && !out.show_help) return fail(Error::MissingHost);
    // These options speak of a single shell, so none of them can go with a kill-all. The
    // positional word is then a host and is passed on without being split.
    if (flagged.kind != TargetExpectation::Kind::none || out.prove_gone || out.local_only) {
      return fail(Error::ConflictingKillAllOptions);
    }
    out.host = positional;
    return out;
  }
  if (out.yes || a.home_given) return fail(Error::KillAssentWithoutAll);
  out.expect_backing = flagged;
  // A line with no target still parses: host and reference stay unset, and it is for the caller to
  // notice.
  if (positional) {
    auto split = KEL_TRY(splitSendHandle(*positional));
    out.host = split.handle;
    out.reference = shellReference(split.handle);
    out.expect_backing = KEL_TRY(reconcileTargetExpectation(flagged, split.expect_backing, diag));
  }
  return out;
}

}  // namespace kel::command
