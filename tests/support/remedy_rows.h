// The remedy table: every sentence kel prints that names a command for the
// user to type, one row each (a row whose name ends in a space stands for
// the family of sentences the parse table names with that prefix, one per
// error, verb or refusal kind). Two tests read it. The parse table
// (tests/cli/remedy_commands_test.cpp) builds each sentence from the
// function src/ uses and parses the commands it names; it fails on a
// sentence without a row here or a row without a sentence. The run table
// (tests/e2e/remedy_runs_test.cpp) checks that `run` names a test of the e2e
// binary that reaches the sentence through the real kel, types the command
// it names and checks what it promised, and prints the count of rows run and
// of those only parsed; `host` names a test that does the same through
// another host, for a sentence that host words or this side relays. A row
// not run says why in `only_parsed`: the state its sentence needs and why
// no machine here gives it, or the row whose run covers it.
#pragma once

#include <string_view>

namespace kel::test {

// An aggregate that the table fills by position, so the order of the fields is part of every row.
// They share one type, so the compiler accepts a reason written where a test name belongs, or the
// reverse. In the table exactly one of `run` and `only_parsed` is non-empty in each row, and
// `host` is set only beside a non-empty `run`. `host` comes last and has a default so that a row
// may stop after three values: "no scrollback" leaves it empty, while "history of a cold shell"
// gives a fourth value for the same sentence met over ssh.
struct RemedyRow {
  // The row's key, matched as text, so spelling, commas and a trailing space all count. "create
  // build skew" and "create build skew on a host" are two separate sentences although one begins
  // with the other, because neither ends in a space; "launcher remedy " does, and so stands for a
  // family. Some reasons in `only_parsed` quote another row by this name, as "presentation
  // creation unknown here" quotes 'presentation inspect here'. Those quotes are plain prose that
  // the compiler can't tie to the row, so renaming a row means searching this table for its old
  // name too.
  std::string_view what;
  // A full GoogleTest name, suite and test joined by a dot. A parameterized test also carries its
  // instantiation before the suite and its parameter after the test, as in
  // "Exec/ShellPrograms.AShellEndsWithWhatItsProgramsNameOrRefusesWithinTheBudget/ForgedRecords".
  // It is a string and not a symbol, so renaming a test still compiles and the row has to be
  // changed along with it. One test may serve several rows: "stale generation" and "unstarted
  // successor" name the same one, so a count of rows is not a count of tests, and removing a test
  // can leave more than one row without its run. Empty when `only_parsed` gives a reason.
  std::string_view run;          // the e2e test that types its command
  // Filled exactly where `run` is empty. The reasons are of three kinds: a state that can't be
  // produced here, as for "no installed daemon"; another row that covers the sentence, as with the
  // two shared texts below; and usage lines whose placeholders the user fills, the case of "parse
  // refusal ". A reason of the first kind rests on how kel behaves now, for instance on the start
  // proving the daemon by the pid in kel.pid, so a change to that behaviour can make the state
  // reachable and the reason untrue. A row that gains a test gives its name in `run` and empties
  // this field.
  std::string_view only_parsed;  // why none does
  // The e2e test that reaches the sentence through another host (the
  // loopback sshd, its key in a real ssh-agent) and types its commands where
  // it says, from here or on that host; empty for a row no host relays.
  std::string_view host = {};
};

namespace remedy_rows_detail {
// Shared by "kill of a cold shell, local only" and "kill not delivered", the two sentences worded
// on the far side. The row it quotes is the one with a run, which types the relayed kill over ssh,
// so that row has to keep both its name and its test for this reason to hold. The text is two
// adjacent literals that the compiler joins into one; the space that ends the first keeps "row"
// apart from the quoted name. Being inline, the constant is a single object however many units
// include the header.
inline constexpr std::string_view kRelayed =
    "the form another host's kel words for this side to name the host in; what this side prints is the row "
    "'remote kill refusal, host named'";
// Fits only a row whose uncut form has a test in `run`, since it says the command is run there.
// Four rows use it, among them "create build skew, cut short", whose full form "create build skew"
// is run. The two cut forms of "running shell build skew" carry texts of their own instead,
// because their full rows are themselves only parsed and this sentence would be untrue of them. If
// the uncut row of a user of this text loses its test, that user needs another reason as well.
inline constexpr std::string_view kCut =
    "the same function's form cut to its length limit; the command it names is the one of the uncut row, run there";
}  // namespace remedy_rows_detail

// The array's length comes from its initializers, so a row is added without changing a count. Two
// families stand beside rows for single members: "start failure " follows four named errors, and
// "agent grant refused " follows nine named refusals. Their reasons list just what is left,
// SystemFdQuotaExceeded for the first, self and endpoint_changed for the second, so giving one of
// these a row of its own means rewording the family's reason. Mind the commas: adjacent literals
// join, so a comma lost between name and test makes one long `what`, moves the later values up a
// field and still compiles.
inline constexpr RemedyRow kRemedyRows[] = {
    {"agent refused by the live shell of up",
     "RemedyRunsOverSsh.AnUpForwardingTheAgentToALiveShellThatRefusedItNamesTheAttachWithout", ""},
    {"agent not forwarded", "RemedyRunsOverSsh.AWithheldAgentAndATransportOfAnotherContextNameTheirDisconnects", ""},
    {"ssh executable changed", "RemedyRunsOverSsh.AnSshReplacedUnderItsMasterNamesTheDisconnectThatRetakesIt", ""},
    {"launcher remedy ", "RemedyLaunchers.EachWordAnOlderLauncherRefusesNamesTheRefreshThatTakesIt", ""},
    {"remote pty rejection", "RemedyLaunchers.AVerbInATerminalThatTheLauncherRejectsNamesTheRefreshThatTakesIt", ""},
    {"remote pty rejection, host that needs quotes",
     "RemedyLaunchers.AVerbInATerminalThatTheLauncherRejectsNamesTheRefreshThatTakesIt", ""},
    {"send bare handle on a host", "RemedyRunsOverSsh.RefusalsOfAShellThereNameCommandsThatWorkThere", ""},
    {"send bare handle here", "RemedyRuns.ASendToABareHandleNamesTheBackingThatTakesIt", ""},
    {"send bare handle, no backing named", "RemedyStates.ABareHandleSendNoDaemonNamedNamesTheListingAndTheSpelling", ""},
    {"stale generation", "RemedyRuns.AnAttachWhoseSpawnTheDaemonRefusesOrNeverAnswersNamesWhatToType", ""},
    {"unstarted successor", "RemedyRuns.AnAttachWhoseSpawnTheDaemonRefusesOrNeverAnswersNamesWhatToType", ""},
    {"history of a cold shell", "RemedyRuns.AHistoryOfAColdShellNamesTheAttachThatRevivesIt", "",
     "RemedyRunsOverSsh.AHistoryOfAColdShellThereNamesTheAttachThatRevivesIt"},
    {"screen socket taken", "RemedyRuns.AScreenReadStoppedByWhatLiesAtItsSocketNamesTheAttachThatShowsIt", "",
     "RemedyRunsOverSsh.FilesThereThatStopASendOrAScreenReadAreMendedThere"},
    {"host disconnected by down", "RemedyRunsOverSsh.AWatchOfAHostTakenDownNamesTheStartThatReconnectsIt",
     ""},
    {"which, daemon ", "RemedyRuns.AWhichBesideADaemonWithoutShellPidsOrOfAnotherVersionNamesItsReplacement", ""},
    {"kill of a host that did not answer", "HomeResilience.AProveGoneKillOfAStoppedHostSaysHowToResumeIt", "",
     "RemedyRunsOverSsh.AStoppedHostThereIsResumedThereBeforeTheKillNamed"},
    {"kill of a running host that did not answer", "RemedyRuns.AShellSilentWhileItsHostRunsIsKilledOnceItAnswers", ""},
    {"kill of a host not in the ledger", "RemedyRuns.AShellSilentWhileItsHostRunsIsKilledOnceItAnswers", ""},
    {"kill past the census's limit 0", "CensusLimitRoads.AKillPastTheLimitSaysWhichLimitAndItsRemedyEndsTheShell", ""},
    {"kill past the census's limit 1",
     "RemedyWorkload.AKillPastTheThreadLimitNamesTheKillOfThatProcessAndThenEndsTheShell", ""},
    {"kill past the census's limit 2", "RemedyWorkload.AKillPastTheProcessLimitEndsTheShellOnceSomeOfThemEnd", ""},
    {"kill whose proofs ran out of budget",
     "Exec/ShellPrograms.AShellEndsWithWhatItsProgramsNameOrRefusesWithinTheBudget/ForgedRecords", ""},
    {"kill of a cold shell", "RemedyRuns.AColdShellsKillRefusalNamesTheKillThatRemovesIt", ""},
    {"kill of a cold shell, local only", "", remedy_rows_detail::kRelayed},
    {"kill with no gone proof", "RemedyRuns.AShellWithNoGoneProofIsRemovedByTheAssertionNamed", ""},
    {"kill-all of a host whose ssh was replaced",
     "RemedyRunsOverSsh.AKillAllWhoseReplacedSshsMasterIsNotRetiredNamesTheDisconnectAndTheRetry", ""},
    {"kill-all ended before the answer",
     "RemedyRunsOverSsh.AKillAllOfAHostWhoseDaemonDiedInTheBatchIsFinishedByTheRunNamed", "",
     "RemedyRunsOverSsh.AKillAllOfAHostWhoseDaemonDiedInTheBatchIsFinishedByTheRunNamed"},
    {"kill-all here ended before the answer", "HomeResilience.ADaemonKilledDuringKillAllSaysToRunItAgain", ""},
    {"prove-gone of a shell whose daemon runs", "RemedyRuns.AShellWhoseHostRunsNamesTheHostToEndFirst", ""},
    {"prove-gone of a shell whose workload outlived its host",
     "PaneHome.AProveGoneOfAShellWhoseHostWasKilledRefusesWhileItsJobRuns", ""},
    {"prove-gone of a shell whose workload outlived its host, sessions apart",
     "RemedyWorkload.AProveGoneOfAShellWhoseJobsRunInSessionsApartNamesTheKillOfEach", ""},
    {"prove-gone of a shell whose workload ended meanwhile",
     "RemedyRuns.AShellWithNoGoneProofIsRemovedByTheAssertionNamed", ""},
    {"kill not delivered", "", remedy_rows_detail::kRelayed},
    {"kill not delivered, host running", "RemedyRuns.APlainKillOfAStoppedHostSaysHowToResumeItBeforeTheRetry", "",
     "RemedyRunsOverSsh.APlainKillOfAStoppedHostThereNamesTheSshThatResumesIt"},
    {"kill not delivered, host running and silent", "RemedyRuns.AShellSilentWhileItsHostRunsIsKilledOnceItAnswers", ""},
    {"kill not delivered, host not in the ledger", "RemedyRuns.AShellSilentWhileItsHostRunsIsKilledOnceItAnswers", ""},
    {"prove-gone of a shell that answered", "RemedyRuns.AnAssertedKillOfALiveShellNamesThePlainKill", ""},
    {"remote kill refusal, host named", "RemedyRunsOverSsh.ARelayedKillRefusalNamesTheKillThatEndsTheShellThere", ""},
    {"remote send screen unavailable, host named",
     "RemedyStandInsOverSsh.AShellThereWhoseHostCannotCheckItsScreenNamesTheReadOfANewShellThere", ""},
    {"remote send of a retired generation, host named",
     "RemedyRunsOverSsh.SendsToARetiredGenerationAndAnotherScreenThereNameWhatTakesThem", ""},
    {"daemon downgrade refused", "RemedyRuns.ADaemonOfAnotherBuildHandsTheHomeOverAsTheStartSays", ""},
    {"two daemon builds of one order", "RemedyRuns.ADaemonOfAnotherBuildHandsTheHomeOverAsTheStartSays", ""},
    {"old install started again", "RemedyBuilds.AnOldInstallStartedAgainIsStoppedAsTheRefusalSaysAndTheHomeTakenBack",
     ""},
    {"daemon start recovery ", "",
     "its one sentence (AmbiguousDaemonSections) needs two running generations of one handle, each claimed by one "
     "of the home's two state documents: this build never runs two generations of one handle at once (a successor "
     "starts only once the one before is cold), and the attach it names must reach a real shell of each to end one "
     "from inside it, which a stand-in host is not"},
    {"read-only daemon unreachable", "RemedyRuns.ADaemonSocketThatNeverAnswersIsReplacedByTheStartNamed", ""},
    {"read-only daemon of another build", "RemedyRuns.ADaemonThatLacksAVerbsMethodIsReplacedByTheStartNamed", ""},
    {"read-only daemon unreachable on a host",
     "RemedyStandInsOverSsh.ADaemonThereThatCannotStartNamesItsLogAndTheStartFromHere", ""},
    {"read-only daemon of another build on a host",
     "RemedyStandInsOverSsh.ADaemonThereOfAnotherBuildIsReplacedAsItsRefusalsSay", ""},
    {"create build skew, cut short", "", remedy_rows_detail::kCut},
    {"running shell build skew, cut short", "",
     "the same function's form cut to its length limit; it names the command of the row 'running shell build "
     "skew', which needs what that row needs"},
    {"unusable configured route", "RemedyRuns.RegistryHostsNoConnectionCanUseNameTheirRemoval", ""},
    {"qualifier of two configured hosts", "RemedyRuns.RegistryHostsNoConnectionCanUseNameTheirRemoval", ""},
    {"host rm of no configured host", "RemedyRuns.ARemovalOfNoConfiguredHostNamesTheHostListing", ""},
    {"remote history screen unsupported",
     "RemedyStandInsOverSsh.AShellThereWhoseHostCannotCheckItsScreenNamesTheReadOfANewShellThere", ""},
    {"cold restart, directory gone", "RemedyRuns.TheColdRestartRemediesRestartTheShellOrRemoveItsRow", "",
     "RemedyRunsOverSsh.AColdShellThereNamesTheHostInBothRemedies"},
    {"handle resolver unanswered", "RemedyRuns.ADaemonSocketThatNeverAnswersIsReplacedByTheStartNamed", ""},
    {"creator unanswered", "RemedyRuns.AnAttachWhoseSpawnTheDaemonRefusesOrNeverAnswersNamesWhatToType", ""},
    {"attach with a create argv, no shell", "RemedyRuns.AnAttachOfAFreeHandleWithAnArgvNamesTheStart", "",
     "Host/HostAttachWords.NameTheHostInEveryFormAndTheirRemediesWorkThere/0"},
    {"handle resolver of another build", "RemedyRuns.ADaemonThatLacksAVerbsMethodIsReplacedByTheStartNamed", ""},
    {"reservation released", "RemedyRuns.AnAttachWhoseSpawnTheDaemonRefusesOrNeverAnswersNamesWhatToType", ""},
    {"send screen unavailable", "RemedyStandIns.AShellWhoseHostCannotCheckItsScreenNamesTheReadOfANewShell", ""},
    {"send foreground unsampled", "RemedyRuns.ASendBesideADaemonWithoutForegroundFactsNamesItsReplacement", ""},
    {"send foreground without a pid", "RemedyRuns.ASendBesideADaemonWithoutForegroundFactsNamesItsReplacement", ""},
    {"send foreground unsampled on a host",
     "RemedyRunsOverSsh.ASendBesideADaemonThereWithoutForegroundFactsNamesItsReplacement", ""},
    {"send foreground without a pid on a host",
     "RemedyRunsOverSsh.ASendBesideADaemonThereWithoutForegroundFactsNamesItsReplacement", ""},
    {"history screen unsupported", "RemedyStandIns.AShellWhoseHostCannotCheckItsScreenNamesTheReadOfANewShell", ""},
    {"ls of an unconfigured host", "RemedyRunsOverSsh.AListingOfAnUnconfiguredHostNamesTheConnection", ""},
    {"agent refusal not recorded",
     "RemedyRunsOverSsh.AnUpForwardingTheAgentToALiveShellThatRefusedItNamesTheAttachWithout", ""},
    {"start failure ProcessFdQuotaExceeded", "RemedyRuns.AStartBesideADaemonOutOfFilesNamesTheStopAfterWhichItStarts",
     ""},
    {"start failure LocalDaemonNotStarted",
     "RemedyRuns.AStartOnAHostBesideALocalDaemonThatCannotStartNamesTheEnsureThatSaysWhy", ""},
    {"start failure SshExecutableChanged", "RemedyRunsOverSsh.AnSshReplacedUnderItsMasterNamesTheDisconnectThatRetakesIt",
     ""},
    {"start failure SshExecutableUnavailable",
     "RemedyRunsOverSsh.AnSshRemovedUnderItsMasterNamesTheDisconnectAndTheStart", ""},
    {"start failure ", "",
     "the start error left, SystemFdQuotaExceeded, is met only when this machine's whole open-file table is full, "
     "which no test may make on a machine whose every other process would then fail its opens too"},
    {"label of a handle", "RemedyRuns.ALabelOfAHandleNamesTheBackingSpelling", ""},
    {"help of no command", "RemedyRuns.UnknownAndRetiredWordsNameCommandsThatRun", ""},
    {"no shell on this host", "RemedyRuns.AKillOfNoShellNamesTheListingThatShowsTheShells", "",
     "Host/HostAttachWords.NameTheHostInEveryFormAndTheirRemediesWorkThere/0"},
    {"no shell on this host, long name", "", remedy_rows_detail::kCut},
    {"unknown command", "RemedyRuns.UnknownAndRetiredWordsNameCommandsThatRun", ""},
    {"attach of a shell with no socket path", "RemedyStates.AnAttachOfAShellWithNoSocketNamesTheKillThatReapsItsRow", ""},
    {"local start, state needs an upgrade", "RemedyStates.AStateOnlyTheDaemonUpgradesIsUpgradedByTheEnsureNamed", ""},
    {"local start, state needs an upgrade, home that cannot be quoted",
     "RemedyStates.AStateOnlyTheDaemonUpgradesIsUpgradedByTheEnsureNamed", ""},
    {"damaged birth ledger", "RemedyStates.ADamagedLedgerIsMovedAsideAfterTheKillNamedAndANewOneBegins", "",
     "Host/HostDamagedLedger.EveryStartThereNamesTheHostAndTypesTheRemedyFromHere/0"},
    {"birth ledger refusal ", "DamagedLedgerHome.AnythingButAFileAtTheLockIsNamedWithACommandThatClearsIt", ""},
    {"kill --all here, disk full", "HomeResilience.AKillAllOnAFullDiskEndsEveryShell", ""},
    {"kill --all on a host, disk full", "RemedyRunsOverSsh.AKillAllOfAHostWhoseDiskIsFullNamesWhatDropsItsRows", ""},
    {"kill on a host, disk full", "RemedyRunsOverSsh.AKillAllOfAHostWhoseDiskIsFullNamesWhatDropsItsRows", ""},
    {"kill --all on a host, disk full, shells", "",
     "the plural form of the row 'kill --all on a host, disk full', whose run meets it instead when no ended shell "
     "frees room for another's record; it names the same two commands"},
    {"replaced ssh", "RemedyRunsOverSsh.AnSshReplacedUnderItsMasterNamesTheDisconnectThatRetakesIt", ""},
    {"a transport of another context", "RemedyRunsOverSsh.AWithheldAgentAndATransportOfAnotherContextNameTheirDisconnects",
     ""},
    {"create build skew", "RemedyRuns.ADaemonThatLacksAVerbsMethodIsReplacedByTheStartNamed", ""},
    {"create build skew on a host", "RemedyStandInsOverSsh.ADaemonThereOfAnotherBuildIsReplacedAsItsRefusalsSay", ""},
    {"running shell build skew on a host", "",
     "needs what the row 'running shell build skew' needs, on lo: there too the start's ensure proves the daemon by "
     "the pid its kel.pid names, so a relay at lo's socket that refuses the recording is met as no daemon "
     "(DaemonReadyTimeout) before any shell starts"},
    {"create build skew on a host, cut short", "", remedy_rows_detail::kCut},
    {"running shell build skew on a host, cut short", "",
     "the same function's form cut to its length limit; it names the start of the row 'running shell build skew on "
     "a host', which needs what that row needs"},
    {"running shell build skew", "",
     "needs a daemon build that answers a shell's reservation and then lacks the method that records the started "
     "shell: every kel build here has both, and a stand-in before the daemon is not the process kel.pid names, which "
     "the start proves the daemon by"},
    {"retired slot reoccupied", "RemedyRuns.ARetiredGenerationNamesTheAttachOfTheLiveOne", ""},
    {"owner unsupported", "RemedyStandIns.AnOlderDaemonsOwnerServiceIsReplacedByTheStartItNames", ""},
    {"unusable registry host", "RemedyRuns.ARegistryHostOfAReservedNameNamesItsRemoval", ""},
    {"unreachable registry host", "RemedyRuns.AnUnreachableHostNamesTheSshTryThatAsksTheSameEndpoint", ""},
    {"unreachable typed host", "RemedyRuns.AnUnreachableHostNamesTheSshTryThatAsksTheSameEndpoint", ""},
    {"presentation inspect", "RemedyStatesOverSsh.ThePresentationClientsRecoveriesOfAShellThereListAndAttachIt", ""},
    {"presentation attach recovery", "RemedyStatesOverSsh.ThePresentationClientsRecoveriesOfAShellThereListAndAttachIt",
     ""},
    {"presentation creation unknown", "",
     "needs the host's daemon to stop answering between the app's claim and the up's create request: the up's "
     "ensure there proves the daemon by the pid its kel.pid names, so a relay at that socket that holds the create "
     "is met as no daemon (DaemonReadyTimeout), and nothing outside the up tells that moment to stop the daemon "
     "itself"},
    {"presentation inspect here", "RemedyStates.ThePresentationClientsRecoveriesListAndAttachTheShell", ""},
    {"presentation attach recovery here", "RemedyStates.ThePresentationClientsRecoveriesListAndAttachTheShell", ""},
    {"presentation creation unknown here", "",
     "as the row 'presentation creation unknown', for a local `kel up --exec`: the up ends any other process that "
     "listens at this home's socket as a stray daemon (a relay there that holds the create is ended by it); the "
     "listing it names is the one the row 'presentation inspect here' types"},
    {"no installed daemon", "",
     "reached only by a kel that cannot read its own executable's path (/proc hidden, as by a tmpfs "
     "mounted over it in a mount namespace); there the `kel up --no-attach` it names finds no binary to run either, "
     "so no state here lets the start it names keep its promise"},
    {"no installed daemon on a host", "RemedyRunsOverSsh.AHostWithNoKelNamesTheStartThatInstallsIt", "",
     "RemedyRunsOverSsh.EveryVerbOfAHostWithoutKelNamesTheStartThatInstallsIt"},
    {"daemon of another version here",
     "RemedyRuns.ADaemonOfAnotherVersionKelBinaryPathSelectsIsReplacedOnceItIsUndone", ""},
    {"daemon of another version on a host", "",
     "needs a daemon of another version to take lo's home after the start's ensure there and before its check from "
     "here: that ensure refuses a daemon of another version it meets and replaces a stand-in at the socket even "
     "when it answers as this very build (one answering the deploy and ensure as this build and the check as "
     "another is gone before the check), so only a second real start winning the home in that moment reaches it, "
     "which nothing outside the two starts tells; the daemon of another version that KEL_BINARY_PATH deploys there is met "
     "by RemedyRunsOverSsh.ADaemonOfANewerVersionKelBinaryPathDeploysIsJoinedByTheKelNamed, whose sentence names "
     "that kel's own start (no kel command this table parses)"},
    {"daemon of another version here, this kel selected", "",
     "needs the check after this kel's own ensure to meet another version: with no other build selected that "
     "ensure replaces an older daemon and refuses a newer one, and the check then takes the daemon only as the "
     "very build it joined (its order, commit and hash, served by the pid kel.pid names) and meets any other "
     "answer as a stale binary before it compares versions, so no daemon here reaches it; the stop it names is the "
     "one of the row 'daemon of another version here', run there"},
    {"send screen mismatch", "RemedyRuns.ASendExpectingAnotherScreenNamesTheReadOfTheOneShown", ""},
    {"remote send screen mismatch, host named",
     "RemedyRunsOverSsh.SendsToARetiredGenerationAndAnotherScreenThereNameWhatTakesThem", ""},
    {"send bare handle, name past the cut", "", remedy_rows_detail::kCut},
    {"wait for a login shell", "RemedyRuns.AWaitOnALoginShellNamesATaskThatCanBeWaitedFor", ""},
    {"remote wait for a login shell, host named", "RemedyRunsOverSsh.RefusalsOfAShellThereNameCommandsThatWorkThere",
     ""},
    {"host ls of no hosts", "RemedyRunsOverSsh.AHostListingOfNoHostsNamesTheStartThatAddsOne", ""},
    {"shell spelling with two slashes", "RemedyRuns.AShellSpellingWithTwoSlashesNamesTheLineToPass", ""},
    {"host word of no configured host", "RemedyRuns.AHostWordOfNoConfiguredHostNamesTheHostListing", ""},
    {"kill accepted, not yet exited", "RemedyRuns.AKillAllNotSeenThroughNamesTheListingOfWhatStillRuns", ""},
    {"kill accepted on a host", "RemedyRunsOverSsh.AKillThereNotSeenThroughNamesTheListingOfWhatStillRuns", ""},
    {"kill of no shell there", "RemedyRuns.AKillOfNoShellNamesTheListingThatShowsTheShells", ""},
    {"local-only kill of no shell, host named", "RemedyRunsOverSsh.RefusalsOfAShellThereNameCommandsThatWorkThere", ""},
    {"kill-all unanswered", "RemedyRuns.AKillAllNotSeenThroughNamesTheListingOfWhatStillRuns", ""},
    {"raw history on a terminal", "RemedyRuns.RawHistoryOnATerminalNamesTheRedirectedRead", ""},
    {"no scrollback", "RemedyRuns.NoScrollbackNamesTheScreenRead", ""},
    {"dismiss failed", "RemedyRuns.ADismissRefusedOrUnansweredNamesTheListingAndIsNotRetried", ""},
    {"dismiss indeterminate", "RemedyRuns.ADismissRefusedOrUnansweredNamesTheListingAndIsNotRetried", ""},
    {"agent grant refused insecure_directory", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused wrong_owner", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused kel_endpoint", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused loop", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused not_forwarded", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused not_sshd", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused peer_unavailable", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused unresolved", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused host_policy", "RemedyRuns.EachAgentGrantRefusalReachedNamesTheHelpThatExplainsIt", ""},
    {"agent grant refused ", "",
     "self and endpoint_changed, which only the birth's own qualification meets: self needs the offered socket to "
     "be the shell's own listener, which is bound only at the birth, yet answer the client's probe of the offer "
     "before it; endpoint_changed needs the file replaced between two stats of one qualification, whose only wait "
     "between them is the proof of an sshd peer, which only sshd's own socket passes and sshd tells no one of"},
    {"registration naming a stranger", "RemedyRuns.ARegistrationNamingAStrangerNamesTheStartAfterItsRemoval", ""},
    {"doctor, terminal-notification switch unreadable", "RemedyRuns.AnUnreadableNotificationSwitchIsSetAsTheDoctorSays",
     ""},
    {"doctor, machine name record invalid", "RemedyRuns.ADamagedMachineNameIsMendedAsTheDoctorSays", ""},
    {"doctor, no local socket", "RemedyRuns.TheDoctorOfAHomeWithNoDaemonNamesTheStartHere", ""},
    {"retired verb list", "RemedyRuns.UnknownAndRetiredWordsNameCommandsThatRun", ""},
    {"retired verb status", "RemedyRuns.UnknownAndRetiredWordsNameCommandsThatRun", ""},
    {"retired verb shell", "RemedyRuns.RetiredVerbsNameTheVerbsThatReplacedThem", ""},
    {"retired verb prune", "RemedyRuns.RetiredVerbsNameTheVerbsThatReplacedThem", ""},
    {"parse refusal ", "",
     "usage lines whose placeholders the user fills; the parse table types the filled form into the parser"},
    {"kill of a shell whose socket was replaced", "LocalRows.EachWrongKindIsToldWhereAVerbUsesItAndStopsNoVerbElsewhere",
     "", "RemedyRunsOverSsh.AKillOfAShellThereWhoseSocketWasReplacedEndsItsHostThere"},
};

}  // namespace kel::test
