// The one table of error names of kel, and the Result type every fallible
// function returns. Nothing else turns an error into text: the edges (the
// "kel: " line, an RPC "error" member) print errorName().
//
// Rows are grouped by the folder that introduced them; a name used by several
// folders stands once, where it first appeared. Add new names at the end of
// your folder's group.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace kel {

// An X-macro: the caller passes a macro X, and the list applies it to every name in turn, so the
// enumerators and their texts can't drift apart. A row has no number of its own; its position sets
// it, with Unexpected at 0 and OutOfMemory at 1. Adding or moving a row in the middle renumbers
// the rows after it, so a stored or transmitted number doesn't survive such a change, while the
// name does. Each line but the last must end in a backslash. Notes inside must be block comments,
// because a // comment would swallow the joined lines after it.
#define KEL_ERROR_ROWS(X)                                                       \
  /* ---- process base: core ---- */                                                 \
  X(Unexpected)                                                                 \
  X(OutOfMemory)                                                                \
  X(Interrupted)                                                                \
  X(WouldBlock)                                                                 \
  X(BrokenPipe)                                                                 \
  X(Timeout)                                                                    \
  X(FileNotFound)                                                               \
  X(AccessDenied)                                                               \
  X(PathAlreadyExists)                                                          \
  X(NotDir)                                                                     \
  X(IsDir)                                                                      \
  X(NameTooLong)                                                                \
  X(InvalidArgument)                                                            \
  X(StreamTooLong)                                                              \
  X(EndOfStream)                                                                \
  X(ConnectionRefused)                                                          \
  X(ConnectionResetByPeer)                                                      \
  X(ChildMissing)                                                               \
  X(InvalidDocument)                                                            \
  X(NotOpenForReading)                                                          \
  X(NotOpenForWriting)                                                          \
  X(InputOutput)                                                                \
  X(FileTooBig)                                                                 \
  X(NoSpaceLeft)                                                                \
  X(DestinationAddressRequired)                                                 \
  X(DiskQuota)                                                                  \
  X(BadFileDescriptor)                                                          \
  X(ProcessFdQuotaExceeded)                                                     \
  X(SystemFdQuotaExceeded)                                                      \
  X(DescriptorFlagsFailed)                                                      \
  X(DescriptorDupFailed)                                                        \
  X(SystemResources)                                                            \
  X(DeviceBusy)                                                                 \
  X(BadPathName)                                                                \
  X(FileBusy)                                                                   \
  X(SymLinkLoop)                                                                \
  X(ReadOnlyFileSystem)                                                         \
  X(RenameAcrossMountPoints)                                                    \
  X(LinkQuotaExceeded)                                                          \
  X(RenameNoReplaceUnsupported)                                                 \
  X(RenameExchangeUnsupported)                                                  \
  X(BlockedByFirewall)                                                          \
  X(ProtocolFailure)                                                            \
  X(FileDescriptorNotASocket)                                                   \
  X(OperationNotSupported)                                                      \
  X(ConnectionAborted)                                                          \
  X(AddressFamilyNotSupported)                                                  \
  X(AddressInUse)                                                               \
  X(AddressNotAvailable)                                                        \
  X(SocketNotConnected)                                                         \
  X(OptionUnsupported)                                                          \
  X(PeerForeignNamespace)                                                       \
  X(PeerIdentityUnavailable)                                                    \
  X(DirNotEmpty)                                                                \
  X(PeerIdentityChanged)                                                        \
  X(PeerIdentityUnsupported)                                                    \
  X(PeerSocketAttestationDenied)                                                \
  X(NotLink)                                                                    \
  X(PrivateFilePathNotAbsolute)                                                 \
  X(PrivateFileNotRegular)                                                      \
  X(PrivateFileNotPrivate)                                                      \
  X(KelHomeNotAbsolute)                                                         \
  X(KelHomeProtected)                                                           \
  X(KelHomeUnresolved)                                                          \
  X(SocketPathTooLong)                                                          \
  X(NoHomeDirectory)                                                            \
  X(KelHomeStateTreeTooDeep)                                                    \
  X(KelHomeStateTreeTooLarge)                                                   \
  X(KelHomeStateNotIsolated)                                                    \
  X(PermissionDenied)                                                           \
  X(ProtocolNotSupported)                                                       \
  X(ConnectionTimedOut)                                                         \
  X(NetworkUnreachable)                                                         \
  X(InvalidPort)                                                                \
  X(NameResolutionFailed)                                                       \
  X(Cancelled)                                                                  \
  /* end of process base: core */                                        \
  /* ---- process base: json, text, config, build identity ---- */          \
  X(Utf8InvalidStartByte)                                                       \
  X(Utf8ExpectedContinuation)                                                   \
  X(Utf8OverlongEncoding)                                                       \
  X(Utf8EncodesSurrogateHalf)                                                   \
  X(Utf8CodepointTooLarge)                                                      \
  X(BuildOrderUnreadable)                                                       \
  X(BuildOrderSectionMissing)                                                   \
  X(DaemonReadyTimeout)                                                         \
  X(Unseekable)                                                                 \
  X(ImageMetadataUnavailable)                                                   \
  X(InvalidExecutable)                                                          \
  X(DaemonBuildOrderUnreadable)                                                 \
  X(ReadFailed)                                                                 \
  X(ExecutableChanged)                                                          \
  X(InstalledBuildOrderUnreadable)                                              \
  X(InvalidConfig)                                                              \
  X(InvalidSyntax)                                                              \
  X(AppResourcesNotADirectory)                                                  \
  X(MissingMember)                                                              \
  X(PathTooLong)                                                                \
  X(BundleResourcesUnset)                                                       \
  /* end of process base: json, text, config, build identity */            \
  /* ---- process base: observability ---- */                                \
  X(PhaseAlreadyActive)                                                         \
  X(PhaseNotActive)                                                             \
  X(PhaseMismatch)                                                              \
  /* end of process base: observability */                                  \
  /* ---- crypto ---- */                                                    \
  /* end of crypto */                                                      \
  /* ---- datastruct and terminal pages ---- */                             \
  X(NeedsRehash)                                                             \
  X(OutOfSpace)                                                              \
  X(StyleSetOutOfMemory)                                                     \
  X(StyleSetNeedsRehash)                                                     \
  X(StringAllocOutOfMemory)                                                  \
  X(HyperlinkSetOutOfMemory)                                                 \
  X(HyperlinkSetNeedsRehash)                                                 \
  X(HyperlinkMapOutOfMemory)                                                 \
  X(GraphemeMapOutOfMemory)                                                  \
  X(GraphemeAllocOutOfMemory)                                                \
  X(StringsOutOfMemory)                                                      \
  X(SetOutOfMemory)                                                          \
  X(SetNeedsRehash)                                                          \
  X(TruncatedInput)                                                          \
  X(InvalidOffset)                                                           \
  X(OutputTooSmall)                                                          \
  X(OutputSizeMismatch)                                                      \
  X(RowCountOverflow)                                                        \
  X(PageSizeOverflow)                                                        \
  X(MaxSizeExceeded)                                                         \
  X(MaxLinesExceeded)                                                        \
  X(NoPages)                                                                 \
  X(InsufficientRows)                                                        \
  /* end of datastruct and terminal pages */                               \
  /* ---- terminal parser and osc ---- */                                   \
  X(InvalidFormat)                                                              \
  X(Base64Invalid)                                                              \
  X(InvalidText)                                                                \
  X(TooLong)                                                                    \
  X(InvalidId)                                                                  \
  X(InvalidState)                                                               \
  X(WriteFailed)                                                                \
  /* end of terminal parser and osc */                                     \
  /* ---- terminal screen and stream ---- */                                \
  X(InvalidValue)                                                           \
  /* end of terminal screen and stream */                                  \
  /* ---- terminal formatter ---- */                                        \
  /* end of terminal formatter */                                          \
  /* ---- terminal protocols ---- */                                       \
  X(InvalidCharacter)                                                       \
  X(Overflow)                                                               \
  X(InvalidData)                                                            \
  X(UnsupportedFormat)                                                      \
  X(UnsupportedMedium)                                                      \
  X(TemporaryFileNotInTempDir)                                              \
  X(TemporaryFileNotNamedCorrectly)                                         \
  X(DimensionsTooLarge)                                                     \
  X(DimensionsRequired)                                                     \
  X(DecompressionFailed)                                                    \
  X(InsufficientData)                                                       \
  X(OutOfNamespace)                                                         \
  X(CompositeUnsupported)                                                   \
  X(HintingUnsupported)                                                     \
  X(MalformedPayload)                                                       \
  X(InvalidOptions)                                                         \
  /* end of terminal protocols */                                         \
  /* ---- cli ---- */                                                       \
  X(AnswerRemoved)                                                      \
  X(AnswerNeedsScreen)                                                  \
  X(ScreenNeedsAnswer)                                                  \
  X(InvalidScreenHash)                                                  \
  X(RepeatedAnswerOption)                                               \
  X(InvalidPairIdentityArgument)                                        \
  X(RetiredUpTarget)                                                    \
  X(NoAttachExecOnUp)                                                   \
  X(ConflictingKillAllOptions)                                          \
  X(KillAssentWithoutAll)                                               \
  X(TooManyEnvForwards)                                                 \
  X(TooManyLabels)                                                      \
  X(InvalidEnvAssignment)                                               \
  X(MissingValue)                                                       \
  X(RepeatedReleaseTokenSource)                                         \
  X(RetiredReleaseTokenArgv)                                            \
  X(InvalidReleaseTokenFd)                                              \
  X(InvalidReleaseTokenFile)                                            \
  X(InvalidTtl)                                                         \
  X(ExecMissingSeparator)                                               \
  X(ExecEmptyArgv)                                                      \
  X(ExecOnAttachVerb)                                                   \
  X(InvalidShellName)                                                   \
  X(MissingHistoryTarget)                                               \
  X(MissingHistoryTail)                                                 \
  X(InvalidHistoryRows)                                                 \
  X(InvalidHistoryBytes)                                                \
  X(InvalidScreenBytes)                                                 \
  X(HistoryJsonNeedsScreen)                                             \
  X(HistorySchemaNeedsJson)                                             \
  X(InvalidHistorySchema)                                               \
  X(HistoryStylesNeedV3)                                                \
  X(ConflictingScreenRead)                                              \
  X(RepeatedHistoryOption)                                              \
  X(ConflictingHistoryRead)                                             \
  X(HistoryOptionNeedsAll)                                              \
  X(WatchAllConflict)                                                   \
  X(WatchAllNeedsJson)                                                  \
  X(WatchStreamNeedsAll)                                                \
  X(InvalidHistoryTimeout)                                              \
  X(MissingDaemonAction)                                                \
  X(InvalidWatchUntil)                                                  \
  X(InvalidTerminalNotifications)                                       \
  X(InvalidProgramResumeValue)                                          \
  X(InvalidTimeout)                                                     \
  X(InvalidPresenceDuration)                                            \
  X(InvalidPresenceWaitTarget)                                          \
  X(ConflictingPresenceOptions)                                         \
  X(InvalidAppArgument)                                                 \
  X(InvalidAppTimeout)                                                  \
  X(DetachedWithNoCreate)                                               \
  X(AgentGrantNeedsDetached)                                            \
  X(InvalidAgentGrantMode)                                              \
  X(ExactBackingNeedsGeneration)                                        \
  X(ExactBackingWithCreateAuthority)                                    \
  X(InvalidPresentationView)                                            \
  X(InvalidPresentationNotice)                                          \
  X(MissingHost)                                                        \
  X(MissingSubcommand)                                                  \
  X(UnknownSubcommand)                                                  \
  X(PairHostNotSupported)                                               \
  X(InvalidDeadlineMs)                                                  \
  X(ConflictingBackingExpectation)                                      \
  X(InvalidPolicy)                                                      \
  X(InvalidBindAddress)                                                 \
  X(InvalidPushGatewayValue)                                            \
  X(UnexpectedArgument)                                                 \
  X(UnknownFlag)                                                        \
  X(HelpRequested)                                                      \
  X(AppBackendPlacementMismatch)                                        \
  X(InvalidShellIdentity)                                               \
  X(VerbUnavailable)                                                    \
  X(NoInstalledDaemon)                                                  \
  X(DaemonStartupRefused)                                               \
  X(DaemonStartupReplyInvalid)                                          \
  /* end of cli */                                                         \
  /* ---- session host ---- */                                              \
  X(SignalInterrupt)                                                            \
  X(ProcessNotFound)                                                            \
  X(MessageTooLarge)                                                            \
  X(MessageRefused)                                                             \
  X(Transport)                                                                  \
  X(SessionAbsent)                                                              \
  X(Malformed)                                                                  \
  X(SessionNameRequired)                                                        \
  X(InvalidSessionName)                                                         \
  X(FileNotUnixSocket)                                                          \
  X(BackingAlreadyExists)                                                       \
  X(PeerRefused)                                                                \
  X(InvalidSpawnArgv)                                                           \
  X(SpawnArgvTooLarge)                                                          \
  X(StartupUncertain)                                                           \
  X(StartupFailed)                                                              \
  X(ShellBirthNoEffect)                                                         \
  X(BirthRecordFailed)                                                          \
  X(ChildEnvFailed)                                                             \
  X(ForkPtyFailed)                                                              \
  X(PtyGroupUnavailable)                                                        \
  X(ChildNotOwned)                                                              \
  X(ChildWaitFailed)                                                            \
  X(MissingExecutable)                                                          \
  X(ChildSetupFailed)                                                           \
  X(ProcessGroupCapacity)                                                       \
  X(TooManyInheritedDescriptors)                                                \
  X(InvalidInheritedDescriptor)                                                 \
  X(RepeatedInheritedDescriptor)                                                \
  X(UnsupportedPlatform)                                                        \
  X(ProcessNotStarted)                                                          \
  X(InvalidExe)                                                                 \
  X(FileSystem)                                                                 \
  X(NoBudget)                                                                   \
  X(OutputTooLarge)                                                             \
  X(Deadline)                                                                   \
  X(CancelledHup)                                                               \
  X(CancelledInt)                                                               \
  X(CancelledTerm)                                                              \
  X(WaitFailed)                                                                 \
  X(InvalidFallbackCwd)                                                         \
  X(InputQueueFull)                                                             \
  /* end of session host */                                                \
  /* ---- snapshot ---- */                                                  \
  X(InvalidMagic)                                                              \
  X(UnsupportedVersion)                                                        \
  X(PayloadTooLarge)                                                           \
  X(PayloadNotExhausted)                                                       \
  X(InvalidChecksum)                                                           \
  X(UnexpectedRecordTag)                                                       \
  X(InvalidManifest)                                                           \
  X(UnsupportedStoreVersion)                                                   \
  X(EmptySnapshot)                                                             \
  X(InvalidKey)                                                                \
  X(HistoryPageCountOverflow)                                                  \
  X(FileTooLarge)                                                              \
  X(InvalidColorKind)                                                          \
  X(InvalidColor)                                                              \
  X(InvalidFlags)                                                              \
  X(InvalidUnderline)                                                          \
  X(InvalidReserved)                                                           \
  X(InvalidKind)                                                               \
  X(InvalidExplicitId)                                                         \
  X(InvalidUri)                                                                \
  X(StringTooLong)                                                             \
  X(TableCountMismatch)                                                        \
  X(InvalidWideCell)                                                           \
  X(TooManyGraphemes)                                                          \
  X(InvalidDimensions)                                                         \
  X(CapacityTooLarge)                                                          \
  X(InvalidRowCellCount)                                                       \
  X(InvalidDestinationCapacity)                                                \
  X(InvalidPageDimensions)                                                     \
  X(InvalidPreviousCodepoint)                                                 \
  X(InvalidTabStops)                                                          \
  X(InvalidPalette)                                                           \
  X(InvalidScreenCount)                                                       \
  X(PageCountOverflow)                                                        \
  X(InvalidPageCount)                                                         \
  X(UnexpectedScreenKey)                                                      \
  X(DuplicateScreen)                                                          \
  X(UnexpectedKittyKey)                                                       \
  X(ContinuationLimitExceeded)                                                \
  X(NoPendingState)                                                           \
  X(NonCanonicalContinuation)                                                 \
  X(ReplayWouldCommit)                                                        \
  X(TrailingData)                                                             \
  X(DecoderNotReady)                                                          \
  X(DecoderFailed)                                                            \
  X(UnexpectedHistoryKey)                                                     \
  X(DuplicateHistory)                                                         \
  X(ReadyTooLarge)                                                            \
  X(UnrestorableSnapshot)                                                     \
  X(ManifestDimensionsMismatch)                                               \
  X(ReadyManifestMismatch)                                                    \
  X(HistoryManifestMismatch)                                                  \
  X(CommittedManifestUnavailable)                                             \
  X(MissingReadyCheckpoint)                                                   \
  X(AppendWithoutCommittedHistory)                                            \
  X(MissingHistoryFingerprint)                                                \
  X(InvalidHistoryFingerprint)                                                \
  X(CommittedHistoryTruncated)                                                \
  X(FinishHistoryDropped)                                                     \
  /* end of snapshot */                                                        \
  X(TooManyOperations)                                                        \
  /* ---- state: home epoch ---- */                                          \
  X(BootIdUnavailable)                                                        \
  X(MalformedBootId)                                                          \
  /* end of state: home epoch */                                              \
  /* ---- state: process identity, pid files, birth ledger, kept tables ---- */\
  X(ProcessIdentityUnknown)                                                   \
  X(ProcessIdentityMismatch)                                                  \
  X(ProcessIdentityUnsupported)                                               \
  X(PrivateMasterStopFailed)                                                  \
  X(PrivateMasterStillRunning)                                                \
  X(BootIdentityInvalid)                                                      \
  X(ProcessImageUnknown)                                                      \
  X(BirthLedgerDamaged)                                                       \
  X(BirthLedgerFull)                                                          \
  X(BirthLedgerLockBusy)                                                      \
  X(BirthLedgerClockUnavailable)                                              \
  X(BirthLedgerWriteIncomplete)                                               \
  X(BirthLedgerTruncateFailed)                                                \
  X(HostCapacity)                                                             \
  X(TooManyLifecycleTargets)                                                  \
  /* end of state: process identity */                                        \
  /* ---- state: lifecycle journals ---- */                                   \
  X(MissingField)                                                             \
  X(InvalidFieldType)                                                         \
  X(InvalidNumber)                                                            \
  X(MissingPid)                                                               \
  X(MissingClients)                                                           \
  X(MissingCreatedAt)                                                         \
  X(InvalidUtf8LifecycleString)                                               \
  X(InvalidLifecycleJournalEntry)                                             \
  X(MissingCursor)                                                            \
  X(InvalidLifecycleJournalCursor)                                            \
  X(MissingEvent)                                                             \
  X(MissingType)                                                              \
  X(InvalidType)                                                              \
  X(JournalCursorMismatch)                                                    \
  X(UnknownLifecycleJournalKind)                                              \
  X(DuplicateField)                                                           \
  X(SyntaxError)                                                              \
  X(UnexpectedEndOfInput)                                                     \
  X(DeathJournalBusy)                                                         \
  X(LifecycleJournalTooLarge)                                                 \
  X(UnexpectedEndOfJournal)                                                   \
  X(JournalCursorExpired)                                                     \
  X(JournalCursorAhead)                                                       \
  X(NonContiguousJournalCursor)                                               \
  X(DirectorySyncFailed)                                                      \
  X(DeathJournalCursorExhausted)                                              \
  X(JournalRecordExceedsRetention)                                            \
  X(JournalTailReadFailed)                                                    \
  X(UnterminatedJournal)                                                      \
  X(InvalidDeathJournalCursor)                                                \
  X(FileLocksNotSupported)                                                    \
  X(InvalidEpochStamp)                                                        \
  X(JournalCursorExhausted)                                                   \
  X(JournalRecordTooLarge)                                                    \
  X(InvalidJournalEntry)                                                      \
  X(InvalidCursor)                                                            \
  X(InvalidEvent)                                                             \
  X(MissingKind)                                                              \
  X(InvalidField)                                                             \
  X(MissingSourceCursor)                                                      \
  X(InvalidSourceCursor)                                                      \
  X(InvalidExitCode)                                                          \
  X(FutureLifecycleJournalSchema)                                             \
  X(CorruptJournalSegmentIndex)                                               \
  X(InvalidJournalCursor)                                                     \
  X(CorruptLifecycleJournalSegment)                                           \
  X(CorruptLifecycleJournal)                                                  \
  X(InvalidJournalPath)                                                       \
  X(LifecycleJournalChangedDuringLoad)                                        \
  X(LifecycleJournalChangedUnexpectedly)                                      \
  X(PartialLifecycleJournalAppend)                                            \
  X(CorruptJournalStartCursor)                                                \
  X(DeathMirrorHighWaterAhead)                                                \
  X(MirroredDeathNotFound)                                                    \
  X(JournalCacheMissing)                                                      \
  X(NonMonotonicDeathMirrorCursor)                                            \
  X(NonMonotonicJournalCursor)                                                \
  X(InvalidJournalEvent)                                                      \
  X(MissingDeathTimestamp)                                                    \
  X(LifecycleJournalSegmentExists)                                            \
  X(CorruptJournalCompactionIntent)                                           \
  X(UnrecoverableLegacyCompactionIntent)                                      \
  X(CorruptJournalEpochCursor)                                                \
  /* ---- session_host: live shell i/o (history, snapshot endpoint) ---- */   \
  X(ReplyQueued)                                                              \
  X(BudgetExhausted)                                                          \
  X(ActiveExceedsCap)                                                         \
  X(Estimate)                                                                 \
  X(InvalidRequest)                                                           \
  X(StorageConflict)                                                          \
  X(InvalidStorage)                                                           \
  X(InvalidBacking)                                                           \
  X(SourceRedirected)                                                         \
  X(NamespaceOverlap)                                                         \
  X(ProvisionTimeout)                                                         \
  X(InvalidReply)                                                             \
  X(Version)                                                                  \
  X(ReplayPaintTooLarge)                                                      \
  X(InvalidReplayRows)                                                        \
  X(Closed)                                                                   \
  /* end of session_host: live shell i/o */                                   \
  /* ---- session host: shell workload checks ---- */                         \
  X(ShellProcessStillRunning)                                                 \
  X(ShellAncestryUnproven)                                                    \
  X(ShellSeparateCustodyRoot)                                                 \
  X(ShellChildIdentityUnknown)                                                \
  X(ShellInventoryIncomplete)                                                 \
  X(ShellLineageUnreadable)                                                   \
  X(ShellChildrenUnreadable)                                                  \
  /* end of session host: shell workload checks */                            \
  /* ---- app: native channel and presentation ---- */                        \
  X(Truncated)                                                                \
  X(InvalidLength)                                                            \
  X(UnknownKind)                                                              \
  X(WrongDirection)                                                           \
  X(InvalidIdentity)                                                          \
  X(InvalidOperation)                                                         \
  X(ReservedField)                                                            \
  X(BufferTooSmall)                                                           \
  X(Unnegotiated)                                                             \
  X(WrongConnection)                                                          \
  X(NativeConnectionCapacity)                                                 \
  X(IdentityContention)                                                       \
  X(IdentityExhausted)                                                        \
  X(EntropyInterrupted)                                                       \
  X(EntropyIncomplete)                                                        \
  X(EntropyUnavailable)                                                       \
  X(HandshakeTimeout)                                                         \
  X(InvalidFragment)                                                          \
  X(ControlOverflow)                                                          \
  X(OutputOverflow)                                                           \
  X(WriteZero)                                                                \
  X(ClockRegressed)                                                           \
  X(Capacity)                                                                 \
  X(UnknownConnection)                                                        \
  X(ProtocolViolation)                                                        \
  X(InvalidCapture)                                                           \
  X(InvalidPorts)                                                             \
  X(UnexpectedAcceptance)                                                     \
  X(ServerClosed)                                                             \
  X(EngineClosed)                                                             \
  X(TerminalRestoreFailed)                                                    \
  X(InvalidShape)                                                             \
  X(Unavailable)                                                              \
  X(InvalidQuery)                                                             \
  X(PeerClosed)                                                               \
  X(SocketWrite)                                                              \
  /* end of app: native channel and presentation */                           \
  /* ---- session start failures (deploy, SSH, RPC; exit codes 10 to 29) ---- */\
  X(ArchDetectionFailed)                                                      \
  X(NoBinaryForArch)                                                          \
  X(RemoteDeployNoSpace)                                                      \
  X(RemoteDeployPermissionDenied)                                             \
  X(RemoteDeployFailed)                                                       \
  X(DeployTimeout)                                                            \
  X(LocalBinaryMissing)                                                       \
  X(RemoteHashCheckFailed)                                                    \
  X(SshConnectFailed)                                                         \
  X(SshMasterUnhealthy)                                                       \
  X(SshExecutableNotFound)                                                    \
  X(SshExecutableUnavailable)                                                 \
  X(SshExecutableChanged)                                                     \
  X(OwnerUnsupported)                                                         \
  X(RpcMasterLost)                                                            \
  X(RpcTunnelFailed)                                                          \
  X(RpcDaemonUnreachable)                                                     \
  X(DaemonEnsureTimeout)                                                      \
  X(DaemonVersionMismatch)                                                    \
  X(RemoteHomeUnreadable)                                                     \
  X(DaemonStartupFailed)                                                      \
  X(DaemonEnsureFailedOnDeploy)                                               \
  X(AppBackendRefused)                                                        \
  X(RpcRouteLost)                                                             \
  /* end of session start failures */                                         \
  /* ---- state: session-state documents and births ---- */                   \
  X(InvalidJson)                                                              \
  X(FutureSchema)                                                             \
  X(InvalidShellSlots)                                                        \
  X(InvalidShellSlot)                                                         \
  X(InvalidShellSlotCreationEpoch)                                            \
  X(InvalidDestructiveOperation)                                              \
  X(InvalidForwardOwnership)                                                  \
  X(ClientRegistryLockTimeout)                                                \
  X(StateRootNotObject)                                                       \
  X(AmbiguousDaemonSections)                                                  \
  X(InvalidRoster)                                                            \
  X(InvalidRosterJson)                                                        \
  X(StateDurabilityUnknown)                                                   \
  X(ClientRegistryUnmigrated)                                                 \
  X(InvalidBirthResult)                                                       \
  X(InvalidBirthRecord)                                                       \
  X(UnsupportedBirthPolicy)                                                   \
  X(ResurrectHandoffIncomplete)                                               \
  X(ShellBirthMaterializing)                                                  \
  X(BirthPending)                                                             \
  X(HomeAgentUnavailable)                                                     \
  X(InvalidBirthIdentity)                                                     \
  X(BirthCapacity)                                                            \
  X(InvalidBirthReady)                                                        \
  X(UnsupportedHomeRoute)                                                     \
  X(InvalidHomeRoute)                                                         \
  X(InvalidCounters)                                                          \
  /* end of state: session-state documents and births */                      \
  /* ---- doctor: workload census, kill receipts, diagnostics ---- */        \
  X(ShellProcessLimit)                                                        \
  X(PtyLeaderStillRunning)                                                    \
  X(KillProcessesRemain)                                                      \
  X(MalformedKillFailure)                                                     \
  X(RpcTransportLost)                                                         \
  X(InvalidMachineNameReply)                                                  \
  X(InvalidDoctorShellsResponse)                                              \
  X(InvalidPushStatusResponse)                                                \
  X(PushStatusRefused)                                                        \
  X(DaemonMethodUnavailable)                                                  \
  X(DoctorWorkerWaitFailed)                                                   \
  X(DoctorWorkerReapTimeout)                                                  \
  X(DoctorWorkerGroupFailed)                                                  \
  X(DoctorReclamationFailed)                                                  \
  X(DoctorCancelled)                                                          \
  X(InvalidDoctorHost)                                                        \
  X(MakeTempDirFailed)                                                        \
  X(UnsafeDoctorTempRoot)                                                     \
  X(UnexpectedDoctorRegistryEntry)                                            \
  X(DoctorRegistryFull)                                                       \
  X(DoctorRegistryBusy)                                                       \
  X(TarFailed)                                                                \
  X(SshConfigLimitExceeded)                                                   \
  X(InvalidDoctorHome)                                                        \
  X(InvalidDoctorOwnerRecord)                                                 \
  /* end of doctor                 */                                         \
  /* ---- state: shell slots and liveness ---- */                             \
  X(ShellSlotNotFound)                                                        \
  X(LivenessEpochMissing)                                                     \
  X(ResurrectUnmaterializedReservation)                                       \
  X(SessionNotFound)                                                          \
  X(SessionRefused)                                                           \
  X(SocketProbeTimeout)                                                       \
  X(SocketProbeMalformed)                                                     \
  X(SocketProbeTransport)                                                     \
  X(ShellHandleNotFound)                                                      \
  X(RawBackingIdRequiresExpectation)                                          \
  X(StaleShellHandle)                                                         \
  X(LineageRetired)                                                           \
  X(LineageRetiredSlotReoccupied)                                             \
  X(ShellExpectationMismatch)                                                 \
  X(InvalidSocketDir)                                                         \
  X(DurableShellIdExhausted)                                                  \
  X(NonMonotonicBackingGeneration)                                            \
  X(ResurrectAlreadyMaterialized)                                             \
  X(ResurrectUnknownBacking)                                                  \
  X(ShellMaterializeEpochChanged)                                             \
  X(ShellBirthNotStarting)                                                    \
  X(ShellSlotMaterialized)                                                    \
  X(ShellSlotReleaseTokenMismatch)                                            \
  X(ShellSlotReservedSuccessor)                                               \
  X(DestructiveOperationNotFound)                                             \
  X(DestructiveOperationOriginConflict)                                       \
  X(KillUnmaterializedReservation)                                            \
  X(KillAssertedGoneButReachable)                                             \
  X(KillAssertedGoneButDaemonAlive)                                           \
  X(KillAssertedGoneDaemonUnverified)                                         \
  X(KillNoGoneProof)                                                          \
  X(NoGoneProof)                                                              \
  X(DestructiveOperationRecoveryPending)                                      \
  X(KillNotDelivered)                                                         \
  X(KillNotConfirmed)                                                         \
  /* end of state: shell slots */                                             \
  /* ---- daemon: state store and slot ledger ---- */                         \
  X(DaemonStateAlreadyClaimed)                                                \
  X(DaemonStateRegistryFull)                                                  \
  X(DaemonStateBusy)                                                          \
  X(DaemonStateNotClaimed)                                                    \
  X(DaemonStateForeignProcess)                                                \
  /* end of daemon: state store */                                            \
  /* ---- daemon: rpc server ---- */                                          \
  X(InvalidMessage)                                                           \
  X(UnknownMethod)                                                            \
  X(VersionMismatch)                                                          \
  X(ServerBusy)                                                               \
  X(ChmodFailed)                                                              \
  X(SocketNotListening)                                                       \
  X(Canceled)                                                                 \
  X(EmptyPath)                                                                \
  X(NotAbsolute)                                                              \
  X(HomeEmpty)                                                                \
  X(UnsupportedTildeForm)                                                     \
  X(NotADirectory)                                                            \
  X(InvalidJsonAlias)                                                         \
  X(ConflictingJsonAliases)                                                   \
  X(InvalidSourceUuid)                                                        \
  X(DanglingSourceUuid)                                                       \
  X(SourceUuidQuarantineCollision)                                            \
  X(SourceUuidUnstable)                                                       \
  X(SourceIdTooLong)                                                          \
  X(AppControlHandshakeRequired)                                              \
  X(ProgramStatusUnavailable)                                                 \
  X(ProgramDismissUnsupported)                                                \
  X(ProgramRequestRequiresConnection)                                         \
  X(PresentationRequiresConnection)                                           \
  X(InvalidProgramRequest)                                                    \
  X(InvalidProgramBacking)                                                    \
  X(InvalidProgramReceipt)                                                    \
  X(InvalidProgramTable)                                                      \
  X(InvalidProgramField)                                                      \
  X(InvalidProgramSequence)                                                   \
  X(TooManyProgramRecords)                                                    \
  X(InvalidProgramRecord)                                                     \
  X(InvalidProgramKind)                                                       \
  X(InvalidProgramProgress)                                                   \
  X(InvalidProgramTimestamp)                                                  \
  X(InvalidProgramApp)                                                        \
  X(InvalidProgramText)                                                       \
  X(DuplicateProgramId)                                                       \
  X(InvalidProgramDeadline)                                                   \
  X(MixedProgramUpdate)                                                       \
  X(ProgramBackingUnverified)                                                 \
  X(ProgramInstanceMismatch)                                                  \
  X(ProgramValidationSuperseded)                                              \
  X(ProgramValidationExpired)                                                 \
  X(ProgramBackingRetired)                                                    \
  X(ProgramBrokerStopping)                                                    \
  X(ProgramReplyCapacity)                                                     \
  X(ProgramStoreTooLarge)                                                     \
  X(InvalidProgramStore)                                                      \
  X(UnsupportedProgramStore)                                                  \
  X(ProgramStoreKeyMismatch)                                                  \
  X(ProgramOwnerCapacity)                                                     \
  X(InvalidInstance)                                                          \
  X(InvalidActivity)                                                          \
  X(ProgramDismissRefused)                                                    \
  X(ProgramDismissIndeterminate)                                              \
  X(ProgramSequenceConflict)                                                  \
  X(ProgramBaselineUnavailable)                                               \
  X(MissingSurfaceKey)                                                        \
  X(SurfaceKeyTooLong)                                                        \
  X(ProgramTextTooLong)                                                       \
  X(ProgramBrokerMismatch)                                                    \
  X(ProgramGenerationExhausted)                                               \
  X(ProgramBackingBusy)                                                       \
  X(ProgramPublisherUnavailable)                                              \
  X(ProgramSessionUnavailable)                                                \
  X(ProgramReadyCapacity)                                                     \
  X(ProgramQuarantineScanCapacity)                                            \
  X(ProgramBaselineIndexCapacity)                                             \
  X(InvalidWorkspaceSlug)                                                     \
  X(PeerUidMismatch)                                                          \
  X(UnsupportedScheme)                                                        \
  X(MalformedUrl)                                                             \
  X(PushGatewayUrlTooLong)                                                    \
  X(PushGatewayConfigNotRegular)                                              \
  X(PushGatewayConfigUnreadable)                                              \
  X(PushKeychainTokenInvalid)                                                 \
  X(InvalidSchema)                                                            \
  X(ResultCountMismatch)                                                      \
  X(UnknownStatus)                                                            \
  X(PushGatewayAddressForbidden)                                              \
  X(PushGatewayTokenMissing)                                                  \
  X(PushTransportUnavailable)                                                 \
  X(InvalidLabelRequest)                                                      \
  X(InvalidLabelBacking)                                                      \
  X(LabelBackingMismatch)                                                     \
  X(UnknownLabelBacking)                                                      \
  X(EmptyKey)                                                                 \
  X(KeyTooLong)                                                               \
  X(ValueTooLong)                                                             \
  X(LabelMismatch)                                                            \
  X(ResurrectRevertIncomplete)                                                \
  /* end of daemon: rpc server */                                             \
  /* ---- daemon: hand-off to a selected run target ---- */                   \
  X(RunTargetUnreadable)                                                      \
  X(RunTargetNotExecutableHere)                                               \
  X(HandoffDirectoryFailed)                                                   \
  X(HandoffCloseFailed)                                                       \
  X(HandoffDigestMismatch)                                                    \
  X(HandoffMarkerMismatch)                                                    \
  /* end of daemon: hand-off */                                               \
  /* ---- session_host: the host's event loop ---- */                         \
  X(EmptyGrid)                                                                \
  X(WrongNonce)                                                               \
  X(WrongBacking)                                                             \
  X(WrongInstance)                                                            \
  X(InvalidChallenge)                                                         \
  X(InvalidProgramId)                                                         \
  X(InvalidProgramInstance)                                                   \
  /* end of session_host: event loop */                                       \
  /* ---- daemon: shell methods ---- */                                       \
  X(ShellMaterializeUnproven)                                                 \
  X(ShellBirthClaimMismatch)                                                  \
  X(InvalidBirthClaim)                                                        \
  X(UnsupportedShellBirth)                                                    \
  X(UnsupportedBirthResult)                                                   \
  X(ShellCreateOriginConflict)                                                \
  X(ShellCreateRequestRetired)                                                \
  X(ShellCwdUnavailable)                                                      \
  X(ServerStopping)                                                           \
  X(LifecycleResolveTooLarge)                                                 \
  X(TransportLost)                                                            \
  X(ReadOnlyCompatibilityRefused)                                             \
  /* end of daemon: shell methods */                                          \
  /* ---- history: the screen read ---- */                                    \
  X(ScreenUnavailable)                                                        \
  X(ScreenInvalidReply)                                                       \
  X(ScreenLimit)                                                              \
  X(ScreenTimeout)                                                            \
  /* end of history: the screen read */                                       \
  /* ---- cli: the shell I/O verbs and relay senders ---- */                  \
  X(MalformedShellList)                                                       \
  X(DaemonPredatesShellPids)                                                  \
  X(Oversized)                                                                \
  X(ReaderLimit)                                                              \
  X(ScreenBusy)                                                               \
  X(HistoryReadTimeout)                                                       \
  X(SinkFailed)                                                               \
  X(MetadataTooLarge)                                                         \
  X(ScreenProbeDisconnected)                                                  \
  X(ScreenProbeTransport)                                                     \
  X(ScreenProbeMalformed)                                                     \
  X(ScreenProbeFailed)                                                        \
  X(ScreenMismatch)                                                           \
  X(KeysTooLarge)                                                             \
  X(QueueFull)                                                                \
  X(CheckedSendUnsupported)                                                   \
  X(ProvenanceUnsupported)                                                    \
  X(ProvenanceUnavailable)                                                    \
  X(SendBodyEndsPasteFence)                                                   \
  X(DeliveryIndeterminate)                                                    \
  /* end of cli: the shell I/O verbs */                                       \
  /* ---- attention: store, agent watch, presence lease and beacons ---- */   \
  X(MalformedStore)                                                           \
  X(UnknownField)                                                             \
  X(InvalidOp)                                                                \
  X(UnsupportedSource)                                                        \
  X(InvalidTimestamp)                                                         \
  X(InvalidTarget)                                                            \
  X(SetTimestampTooFarAhead)                                                  \
  X(PresenceRequiresConnection)                                               \
  X(PresenceWaitersFull)                                                      \
  X(MissingClientId)                                                          \
  X(ClientIdTooLong)                                                          \
  X(ClientIdContainsNul)                                                      \
  X(MissingDurableId)                                                         \
  X(DurableIdTooLong)                                                         \
  X(DurableIdContainsNul)                                                     \
  X(AmbiguousPresenceFrame)                                                   \
  X(PayloadMustBeObjectOrArray)                                               \
  X(RetractMustBeBool)                                                        \
  X(MalformedJson)                                                            \
  X(PayloadMustBeObject)                                                      \
  X(MissingSchema)                                                            \
  X(UnsupportedSchema)                                                        \
  X(UnknownOperation)                                                         \
  X(WrongSource)                                                              \
  X(InvalidTestSource)                                                        \
  X(TestSourceUnavailable)                                                    \
  X(InvalidRetract)                                                           \
  X(UnknownState)                                                             \
  X(MissingSince)                                                             \
  X(InvalidSince)                                                             \
  X(InvalidFocusedBacking)                                                    \
  X(ClientOwnedByAnotherProducer)                                             \
  X(TooManyClients)                                                           \
  X(TooManyProducerClients)                                                   \
  X(ProgressMustBeObject)                                                     \
  X(UnknownOrigin)                                                            \
  X(InvalidTool)                                                              \
  X(MalformedNotification)                                                    \
  X(NotRegularFile)                                                           \
  X(OpenFailed)                                                               \
  X(InvalidNativeSession)                                                     \
  X(NativeSessionTooLong)                                                     \
  X(EmptyAttentionUpdate)                                                     \
  X(NotificationWithState)                                                    \
  X(ToolWaitsFull)                                                            \
  X(MalformedProgramStatus)                                                   \
  /* end of attention */                                                      \
  /* ---- daemon: rpc client, release transfers, shell codecs ---- */         \
  X(ResponseMalformed)                                                        \
  X(MethodMismatch)                                                           \
  X(RpcError)                                                                 \
  X(ProjectRootInvalidResponse)                                               \
  X(ReleaseTokenEmpty)                                                        \
  X(ReleaseTokenTooLarge)                                                     \
  X(ReleaseTokenByteDomainInvalid)                                            \
  X(ReleaseTokenPreloadIncomplete)                                            \
  X(ReleaseTransferReferenceInvalid)                                          \
  X(ReleaseTransferBindingInvalid)                                            \
  X(ReleaseTransferHomeInvalid)                                               \
  X(ReleaseTransferDirectoryInsecure)                                         \
  X(ReleaseTransferBusy)                                                      \
  X(ReleaseTransferMissing)                                                   \
  X(ReleaseTransferInvalid)                                                   \
  X(ReleaseTransferTooLarge)                                                  \
  X(ReleaseTransferExpired)                                                   \
  X(ReleaseTransferBindingMismatch)                                           \
  X(ReleaseTransferCapacity)                                                  \
  X(InvalidShellResolveResponse)                                              \
  X(ShellResolveRefused)                                                      \
  X(ShellBirthPolicyConflict)                                                 \
  X(ShellCreateResponseMustBeObject)                                          \
  X(ShellCreateMissingDurableId)                                              \
  X(ShellCreateDurableIdMustBeString)                                         \
  X(ShellCreateStringFieldInvalid)                                            \
  X(InvalidShellListResponse)                                                 \
  X(InvalidShellKillBatchResponse)                                            \
  /* end of daemon: rpc client */                                             \
  /* ---- session_host: persistence and resurrection ---- */                  \
  X(ResurrectRevertDestinationOccupied)                                       \
  X(UnknownVersion)                                                           \
  X(InvalidNotice)                                                            \
  X(AgentSocketNotOwned)                                                      \
  X(AgentSocketHomeMissing)                                                   \
  X(EnvironmentBindingFailed)                                                 \
  X(ShortLogWrite)                                                            \
  /* end of session_host: persistence */                                      \
  /* ---- relay: wire and sender ---- */                                      \
  X(InvalidMetadata)                                                          \
  X(InvalidSender)                                                            \
  X(InvalidRecord)                                                            \
  X(MalformedWire)                                                            \
  X(InvalidDeclaration)                                                       \
  X(EndpointConflict)                                                         \
  X(StoreInvalid)                                                             \
  X(StoreUnavailable)                                                         \
  X(StoreFull)                                                                \
  X(LockTimeout)                                                              \
  X(DeliveryIdCollision)                                                      \
  /* end of relay: wire and sender */                                         \
  /* ---- daemon: lifecycle (ensure, launch, continuation, stop) ---- */         \
  X(DaemonContinuationInvalid)                                                \
  X(DaemonImageChangedAcrossExec)                                             \
  X(DaemonNotRunning)                                                         \
  X(DaemonImageUnavailable)                                                   \
  X(BirthRecordUnavailable)                                                   \
  X(BirthRecordUnreadable)                                                    \
  X(BirthWireShort)                                                           \
  X(BirthWireMagic)                                                           \
  X(BirthWireVersion)                                                         \
  X(BirthWireSize)                                                            \
  X(BirthWireKind)                                                            \
  X(BirthWireField)                                                           \
  X(BirthPreparedBeforeExec)                                                  \
  X(ControlPlaneBusy)                                                         \
  X(BuildOrderLockBusy)                                                       \
  X(BuildOrderWriteFailed)                                                    \
  X(DeployDowngradeRefused)                                                   \
  X(ForeignHomeSchemaUpgrade)                                                 \
  X(DaemonBuildConflict)                                                      \
  X(DaemonOldInstallConflict)                                                 \
  X(OwnerIdentityUnknown)                                                     \
  X(ControlPlaneStillOwned)                                                   \
  X(DaemonStartupContended)                                                   \
  X(LauncherDirectoryTooLarge)                                                \
  X(HubStillRunning)                                                          \
  X(ForeignWatchHubPresent)                                                   \
  X(ControlPlaneReplaced)                                                     \
  X(InvalidLauncherStage)                                                     \
  X(AppOwnedHome)                                                             \
  X(LauncherGenerationNamesExhausted)                                         \
  /* end of daemon: lifecycle */                                              \
  /* ---- cli: native attach ---- */                                          \
  X(TerminalUnavailable)                                                      \
  /* end of cli: native attach */                                             \
  /* ---- cli: the attach road and the owning daemon ---- */                  \
  X(DaemonUnreachable)                                                        \
  X(DaemonBusy)                                                               \
  X(DaemonRpcTimeout)                                                         \
  X(DaemonBuildSkew)                                                          \
  X(ShellListRefused)                                                         \
  X(DaemonStartRefused)                                                       \
  X(UnsafeTerm)                                                               \
  X(SessionTransport)                                                         \
  X(OutputDrainTimeout)                                                       \
  X(CreationUnavailable)                                                      \
  X(EnvironmentUnavailable)                                                   \
  X(ShellBirthRefused)                                                        \
  X(ShellBirthNoEffectUnacknowledged)                                         \
  X(AppMintOutcomeUnknown)                                                    \
  X(AppMintAttachFailed)                                                      \
  X(LaunchdMintOutcomeUnknown)                                                \
  /* end of cli: the attach road */                                           \
  /* ---- daemon: resurrect, kill batch, labels and client exchanges ---- */ \
  X(MalformedAssignment)                                                      \
  X(LabelRefused)                                                             \
  X(InvalidLabelResponse)                                                     \
  X(ResurrectBackingLive)                                                     \
  X(ResurrectNoGoneProof)                                                     \
  X(ResurrectLineageRetired)                                                  \
  X(ResurrectStartDirectoryConflict)                                          \
  X(ResurrectCreationEpochMissing)                                            \
  X(ShellResurrectPayloadMustBeObject)                                        \
  X(ShellResurrectMissingDeadBackingId)                                       \
  X(ShellResurrectDeadBackingIdMustBeString)                                  \
  X(ShellCreateMissingCmd)                                                    \
  X(ShellCreateCmdMustBeArray)                                                \
  X(ShellCreateCmdArgMustBeString)                                            \
  X(OperationRecordConflict)                                                  \
  X(RecordedFailure)                                                          \
  X(ReleaseTokenDescriptorInvalid)                                            \
  X(ReleaseTokenPipeRequired)                                                 \
  X(ReleaseTokenUnreadable)                                                   \
  X(ReleaseTokenTimeout)                                                      \
  X(ReleaseTokenReadFailed)                                                   \
  X(MissingReleaseTokenInvocation)                                            \
  X(MissingAttachReplayHandle)                                                \
  X(InvalidCompatibilityIdentity)                                             \
  X(RpcListenerUnverified)                                                    \
  X(RpcListenerConfirmationTimeout)                                           \
  X(RpcListenerInspectionFailed)                                              \
  X(RpcListenerInspectionTooLarge)                                            \
  X(AppControlSizeLimit)                                                      \
  X(InvalidAppDeadline)                                                       \
  X(AppControlTimeout)                                                        \
  X(AppChannelIdle)                                                           \
  X(AppChannelClosed)                                                         \
  X(AppSocketPollFailed)                                                      \
  X(TruncatedAppFrame)                                                        \
  X(AppControlHomeNotAbsolute)                                                \
  X(UnsafeAppEndpoint)                                                        \
  X(AppBusy)                                                                  \
  X(AppUnavailable)                                                           \
  X(AppControlCapacity)                                                       \
  X(InvalidAppControlId)                                                      \
  X(InvalidAppRegistration)                                                   \
  X(AppControlWrongHome)                                                      \
  X(InvalidAppAction)                                                         \
  X(AppControlVersionMismatch)                                                \
  X(StaleAppChannel)                                                          \
  X(InvalidAppRequest)                                                        \
  X(InvalidAppChannelMethod)                                                  \
  X(InvalidAppChannelDirection)                                               \
  X(InvalidAppReply)                                                          \
  X(UnsupportedAppAction)                                                     \
  X(PresenceUnsupported)                                                      \
  X(MuxForwardFailed)                                                         \
  X(ExecTimeout)                                                              \
  X(InvalidShellIdentityPrefix)                                               \
  X(ConflictingShellAdvertisedPrefix)                                         \
  X(InvalidShellIdentityEpoch)                                                \
  X(ConflictingShellCreationEpoch)                                            \
  X(MalformedShellPids)                                                       \
  /* end of daemon: resurrect, kill batch, labels */                         \
  /* ---- lifecycle watch: hub, supervision, watch stream, watcher ---- */    \
  X(WatchHubWaitFailed)                                                       \
  X(WatchHubExited)                                                           \
  X(WatchHubReadinessTimeout)                                                 \
  X(WatchHubRespawnBackoff)                                                   \
  X(WatchHubSpawnFailed)                                                      \
  X(WatchHubImageUnavailable)                                                 \
  X(WatchHubDisconnected)                                                     \
  X(MissingOp)                                                                \
  X(MissingPrefix)                                                            \
  X(InvalidPrefix)                                                            \
  X(MissingSubscriber)                                                        \
  X(InvalidSubscriber)                                                        \
  X(InvalidWatchAckClient)                                                    \
  X(InvalidWatchBootstrap)                                                    \
  X(InvalidWatchLiveness)                                                     \
  X(InvalidWatchPresentation)                                                 \
  X(InvalidWatchRequest)                                                      \
  X(MissingLifecycleCursor)                                                   \
  X(InvalidLifecycleCursor)                                                   \
  X(MirroredCreationNotFound)                                                 \
  X(InvalidWatchSnapshot)                                                     \
  X(JournalReplayMadeNoProgress)                                              \
  X(WatchClientClosed)                                                        \
  X(WatchClientFrameInvalid)                                                  \
  X(WatchPongUnknownSeq)                                                      \
  X(AckRegistryFull)                                                          \
  X(InvalidDurableClientId)                                                   \
  X(RpcNotConnected)                                                          \
  X(UnsupportedJournalSchema)                                                 \
  X(InvalidJournalSchema)                                                     \
  X(InvalidWatchStart)                                                        \
  X(MissingShellDiedCallbackContext)                                          \
  X(MissingEpochCallbackContext)                                              \
  X(OperationAborted)                                                         \
  X(HostUnreachable)                                                          \
  /* end of lifecycle watch */                                                \
  /* ---- program: resume reports, owners and store ---- */                   \
  X(OwnerCheckUnsupported)                                                    \
  X(OwnerGone)                                                                \
  X(OwnerUnknown)                                                             \
  X(OwnerWrongTerminal)                                                       \
  X(OwnerWrongUser)                                                           \
  X(OwnerZombie)                                                              \
  X(RecordReadFailed)                                                         \
  X(RecordWriteFailed)                                                        \
  X(InvalidRecordFile)                                                        \
  X(InvalidLaunchFile)                                                        \
  X(LaunchFileTooLarge)                                                       \
  X(LaunchWriteFailed)                                                        \
  X(DirCreateFailed)                                                          \
  X(DirOpenFailed)                                                            \
  X(InsecureDir)                                                              \
  /* end of program resume */                                                 \
  /* ---- agent: creation grants and retained keys ---- */                    \
  X(AgentGrantSelf)                                                           \
  X(AgentGrantKelEndpoint)                                                    \
  X(AgentGrantLoop)                                                           \
  X(AgentGrantUnresolved)                                                     \
  X(AgentGrantHostPolicy)                                                     \
  X(AgentGrantNoAttachedAgent)                                                \
  X(NotForwarded)                                                             \
  X(WrongOwner)                                                               \
  X(WrongPeer)                                                                \
  X(InsecureDirectory)                                                        \
  X(EndpointChanged)                                                          \
  X(EndpointReplaced)                                                         \
  X(SocketAttestationRequired)                                                \
  X(RecordTooLarge)                                                           \
  X(InvalidSocketPath)                                                        \
  X(SocketMissing)                                                        \
  X(IoFailed)                                                             \
  X(ProtocolError)                                                        \
  X(InvalidRemoteHome)                                                    \
  X(AdmissionReservationsExhausted)                                       \
  X(InvalidTokenPath)                                                     \
  X(GateDirUntrusted)                                                     \
  X(InvalidGateDir)                                                       \
  X(MissingExecHolder)                                                    \
  /* end of agent */                                                          \
  /* ---- ssh: process layer (runs, pinning, targets, sockets, launch) ---- */\
  X(StdoutStreamTooLong)                                                      \
  X(StderrStreamTooLong)                                                      \
  X(CommandInputIncomplete)                                                   \
  X(ProbeDeadline)                                                            \
  X(DeadlineExceeded)                                                         \
  X(NoProgress)                                                               \
  X(MissingHostname)                                                          \
  X(MissingUser)                                                              \
  X(MissingPort)                                                              \
  X(UnusableDestination)                                                      \
  X(OwnerGenerationChanged)                                                   \
  X(OwnerDisconnected)                                                        \
  X(OwnerDestinationChanged)                                                  \
  X(MasterUnhealthy)                                                          \
  X(CooloffActive)                                                            \
  X(AdmissionDeadline)                                                        \
  X(GateStopping)                                                             \
  X(ConnectionFailed)                                                         \
  X(NetworkDown)                                                              \
  X(ChannelLockTimeout)                                                       \
  X(InvalidControlSocket)                                                     \
  X(InvalidControlPath)                                                       \
  X(SshDirectoryInsecure)                                                     \
  X(InvalidDigest)                                                            \
  X(ControlMasterAbsent)                                                      \
  X(ControlSocketUnverified)                                                  \
  X(ConflictingMuxOperation)                                                  \
  X(MissingControlSocket)                                                     \
  X(MissingMuxTarget)                                                         \
  X(InvalidEvidencePath)                                                      \
  X(RemoteCommandTooLong)                                                     \
  X(InvalidRemoteCommand)                                                     \
  X(PreparedLaunchAdmissionRefused)                                           \
  X(InvalidPreparedSshLaunch)                                                 \
  X(ReleaseTransferStageRefused)                                              \
  /* ---- ssh: the master pool ---- */                                      \
  X(TooManyHosts)                                                          \
  X(ResolveFailed)                                                         \
  X(AgentProxyUnsupported)                                                 \
  X(HomeAccountChanged)                                                    \
  X(HomeAgentConflict)                                                     \
  X(MasterExitFailed)                                                      \
  X(MasterPresenceUnknown)                                                 \
  X(OwnerPredecessorLive)                                                  \
  X(OwnerCancelled)                                                        \
  X(OwnerCapacity)                                                         \
  X(OwnerReplyMalformed)                                                   \
  X(PrivateMasterIdentityMissing)                                          \
  X(PrivateMasterIdentityNotLive)                                          \
  X(InvalidUploadStatus)                                                   \
  /* ---- ssh: the owner service ---- */                                    \
  X(InvalidOwnerRequest)                                                    \
  X(InvalidOwnerRecovery)                                                   \
  X(InvalidOwnerMethod)                                                     \
  X(OwnerRequestInFlight)                                                   \
  X(OwnerDisconnectInProgress)                                              \
  X(OwnerPurposeConflict)                                                   \
  X(InvalidOwnerRevocation)                                                 \
  X(LengthMismatch)                                                         \
  X(OwnerFailed)                                                            \
  X(OwnerReplyMismatch)                                                     \
  X(OwnerRequestTooLarge)                                                   \
  X(EnrollmentRevoked)                                                      \
  X(InvalidEnrollment)                                                      \
  X(HomeTransportUpgradeRequired)                                           \
  X(StaleSuspension)                                                        \
  X(HomeForwardBusy)                                                        \
  X(TargetIdentityConflict)                                                 \
  /* ---- ssh: transport settings, host registry, tunnels ---- */            \
  X(UnknownBackend)                                                         \
  X(BackendTargetMismatch)                                                  \
  X(MalformedConfig)                                                        \
  X(HostConfigLockTimeout)                                                  \
  X(ConfigPartiallyReadable)                                                \
  X(HostConfigMissing)                                                      \
  X(UnusableHost)                                                           \
  X(InvalidTunnelRecord)                                                    \
  X(UnexpectedToken)                                                        \
  X(ForwardCapacity)                                                        \
  X(InvalidForwardTicket)                                                   \
  X(RpcForwardCancelFailed)                                                 \
  X(TunnelOwnershipCapacity)                                                \
  X(MasterIdentityChanged)                                                  \
  X(MasterIdentityUnknown)                                                  \
  X(TunnelVerifyFailed)                                                     \
  X(RuntimeForwardOwnerUnknown)                                             \
  X(StampLockTimeout)                                                       \
  X(ForwardCleanupDeadline)                                                 \
  X(ForwardTicketTooLarge)                                                  \
  X(ForwardDestinationChanged)                                              \
  X(ForwardNamespaceCapacity)                                               \
  X(DaemonBinaryStale)                                                        \
  X(LocalLauncherInstallFailed)                                               \
  X(MintBackendChanged)                                                       \
  X(PreparationListenFailed)                                                  \
  X(PreparationSocketOccupied)                                                \
  X(RemoteHomeCommandFailed)                                                  \
  X(RemoteHomeEmpty)                                                          \
  X(RemoteHomeExecutionFailed)                                                \
  X(RemoteInstalledVersionInspectionUnreadable)                               \
  X(RemoteSocketInspectionUnreadable)                                         \
  X(RemoteSocketPathTooLong)                                                  \
  X(TunnelAlreadyInstalled)                                                   \
  X(DeployFailed)                                                             \
  X(DeployVersionCheckFailed)                                                 \
  X(PayloadVersionUnreadable)                                                 \
  X(RemoteNoSpace)                                                            \
  X(RemotePermissionDenied)                                                   \
  X(RemoteVersionUnreadable)                                                  \
  X(LocalBinaryNotFound)                                                      \
  X(DeadlineExpired)                                                          \
  X(UnsafeRemoteHome)                                                         \
  X(LocalServicesMissing)                                                     \
  X(UnsupportedRemotePlatform)                                                \
  X(RouteNotInstalled)                                                        \
  /* ---- ssh: recovery, daemon exchanges, launch diagnostics ---- */       \
  X(InvalidWorkspaceReadResponse)                                           \
  X(WorkspaceReadJsonMustBeStringOrNull)                                    \
  X(DetachedAgentGrantUnsupported)                                          \
  X(DetachedAgentGrantCapabilityInvalid)                                    \
  X(ShellCreateRefused)                                                     \
  X(ProjectRootEmptyPath)                                                   \
  X(ProjectRootHomeEmpty)                                                   \
  X(ProjectRootUnsupportedTildeForm)                                        \
  X(ProjectRootNotAbsolute)                                                 \
  X(ProjectRootNotADirectory)                                               \
  X(AttemptsExhausted)                                                      \
  X(InvalidObservation)                                                     \
  X(InvalidDiscovery)                                                       \
  X(UnknownPeer)                                                            \
  X(SocketPairFailed)                                                       \
  X(PollFailed)                                                             \
  X(MissingResolvedSshTarget)                                               \
  X(TargetHomeRefused)                                                      \
  /* ---- manager: writer guard, arrangement reading ---- */                \
  X(EmptyWorkspaceSlug)                                                     \
  X(InvalidWorkspaceWriterClaim)                                            \
  X(WorkspaceWriterBusy)                                                    \
  X(WorkspaceWriterRevoked)                                                 \
  X(WorkspaceWriterLockTimeout)                                             \
  X(ArrangementUnreadable)                                                  \
  X(ArrangementCorrupt)                                                     \
  X(ArrangementFutureSchema)                                                \
  X(TabLayoutMismatch)                                                      \
  X(WindowNotFound)                                                         \
  /* ---- push gateway ---- */                                                \
  X(AaguidMismatch)                                                          \
  X(AcceptFailed)                                                            \
  X(AccessTokenTooLong)                                                      \
  X(AlpnNotNegotiated)                                                       \
  X(AndroidPackageInvalid)                                                   \
  X(AndroidPackageTooLong)                                                   \
  X(ApnsEnvInvalid)                                                          \
  X(ApnsEnvMismatch)                                                         \
  X(ApnsEnvironmentInvalid)                                                  \
  X(ApnsKeyIdMissing)                                                        \
  X(ApnsKeyMissing)                                                          \
  X(ApnsTeamIdInvalid)                                                       \
  X(ApnsTeamIdMissing)                                                       \
  X(ApnsTopicInvalid)                                                        \
  X(ApnsTopicTooLong)                                                        \
  X(AppIdMismatch)                                                           \
  X(AppUnrecognized)                                                         \
  X(AssertionMalformed)                                                      \
  X(AttestationMalformed)                                                    \
  X(AttestationOffRefusesCapabilityKeys)                                     \
  X(AttestationOffRefusesProviderCredentials)                                \
  X(AttestationOffRequiresLoopback)                                          \
  X(AttestationOffRequiresOneReplica)                                        \
  X(BindFailed)                                                              \
  X(BodyTooLarge)                                                            \
  X(BuffersTooSmall)                                                         \
  X(CapabilityExpired)                                                       \
  X(CapabilityInputEmpty)                                                    \
  X(CapabilityInputWithoutKeys)                                              \
  X(CapabilityInputWithoutProviders)                                         \
  X(CapabilityInvalid)                                                       \
  X(CapabilityKeysActiveMissing)                                             \
  X(CapabilityKeysDuplicateName)                                             \
  X(CapabilityKeysEmpty)                                                     \
  X(CapabilityKeysKeyEncoding)                                               \
  X(CapabilityKeysKeyLength)                                                 \
  X(CapabilityKeysKeyReused)                                                 \
  X(CapabilityKeysMalformed)                                                 \
  X(CapabilityKeysMissing)                                                   \
  X(CapabilityKeysMissingField)                                              \
  X(CapabilityKeysNameInvalid)                                               \
  X(CapabilityKeysNotPrivate)                                                \
  X(CapabilityKeysNotRegular)                                                \
  X(CapabilityKeysPathEmpty)                                                 \
  X(CapabilityKeysPathNotAbsolute)                                           \
  X(CapabilityKeysSymlink)                                                   \
  X(CapabilityKeysTooLarge)                                                  \
  X(CapabilityKeysTooManyKeys)                                               \
  X(CapabilityKeysTooManyRevoked)                                            \
  X(CapabilityKeysUnknownField)                                              \
  X(CapabilityKeysUnreadable)                                                \
  X(CapabilityKeysVersionUnsupported)                                        \
  X(CapabilityMalformed)                                                     \
  X(CapabilityOriginInvalid)                                                 \
  X(CapabilityTooLong)                                                       \
  X(CertificateMismatch)                                                     \
  X(ChainInvalid)                                                            \
  X(CollapseKeyTooLong)                                                      \
  X(ConfigurationRefused)                                                    \
  X(ConnectionClosed)                                                        \
  X(CoreDumpDisableFailed)                                                   \
  X(CounterNonZero)                                                          \
  X(CredentialIdMismatch)                                                    \
  X(DecodeBurstBelowOnePerPool)                                              \
  X(DecodeRateBelowOnePerPool)                                               \
  X(DialAborted)                                                             \
  X(DuplicateHeader)                                                         \
  X(DynamicTableForbidden)                                                   \
  X(FcmServiceAccountMissing)                                                \
  X(FieldTooLong)                                                            \
  X(FlowControlTooSmall)                                                     \
  X(FormatUnsupported)                                                       \
  X(FrameTooLarge)                                                           \
  X(GatewayStopping)                                                         \
  X(GoAway)                                                                  \
  X(HandshakeFailed)                                                         \
  X(HeaderNameNotLowercase)                                                  \
  X(HeadersTooLarge)                                                         \
  X(HuffmanInvalid)                                                          \
  X(Incomplete)                                                              \
  X(IntegerTooLarge)                                                         \
  X(IntegrityInsufficient)                                                   \
  X(InvalidAssertion)                                                        \
  X(InvalidExpiry)                                                           \
  X(InvalidPrivateKey)                                                       \
  X(InvalidProjectId)                                                        \
  X(InvalidResponse)                                                         \
  X(InvalidServiceAccount)                                                   \
  X(KcidRevoked)                                                             \
  X(KeyCertExpired)                                                          \
  X(KeyCertForged)                                                           \
  X(KeyCertKeyRevoked)                                                       \
  X(KeyCertMalformed)                                                        \
  X(KeyIdMismatch)                                                           \
  X(KeyIdTooLong)                                                            \
  X(LabelInvalid)                                                            \
  X(LabelTooLong)                                                            \
  X(MalformedDer)                                                            \
  X(MalformedHttp)                                                           \
  X(MalformedResponse)                                                       \
  X(MissingShellIdentity)                                                    \
  X(NoFreeLink)                                                              \
  X(NonceMismatch)                                                           \
  X(NotP256)                                                                 \
  X(NotPem)                                                                  \
  X(NotPkcs8)                                                                \
  X(OriginHasPath)                                                           \
  X(OriginHasUserinfo)                                                       \
  X(OriginIpLiteral)                                                         \
  X(OriginMalformed)                                                         \
  X(OriginNotHttps)                                                          \
  X(OriginTooLong)                                                           \
  X(PackageMismatch)                                                         \
  X(PeerUnverified)                                                          \
  X(PlayCertSha256Invalid)                                                   \
  X(PlayCertSha256Missing)                                                   \
  X(ProviderProtocol)                                                        \
  X(ProviderUnconfigured)                                                    \
  X(ProviderUnreachable)                                                     \
  X(RandomUnavailable)                                                       \
  X(RecordMalformed)                                                         \
  X(RecordTooLong)                                                           \
  X(ReplicasRequired)                                                        \
  X(RequestHashMismatch)                                                     \
  X(RequestInvalid)                                                          \
  X(ResponseTooLarge)                                                        \
  X(RpIdMismatch)                                                            \
  X(RsaKeyTooSmall)                                                          \
  X(ScratchExhausted)                                                        \
  X(SignatureMismatch)                                                       \
  X(SigningFailed)                                                           \
  X(SocketDeadlineRefused)                                                   \
  X(StreamReset)                                                             \
  X(TargetNotServed)                                                         \
  X(TeamIdTooLong)                                                           \
  X(TimeInvalid)                                                             \
  X(TimestampStale)                                                          \
  X(TokenInvalid)                                                            \
  X(TooManyTargets)                                                          \
  X(TopicInvalid)                                                            \
  X(TopicNotServed)                                                          \
  X(TransportFailed)                                                         \
  X(TrustAnchorsUnusable)                                                    \
  X(UnexpectedTokenUri)                                                      \
  X(UnknownEvent)                                                            \
  X(UnknownKcid)                                                             \
  X(UnknownKid)                                                              \
  X(UnknownPlatform)                                                         \
  X(UnknownTier)                                                             \
  X(UnsafeHeaderValue)                                                       \
  X(UnsupportedServiceAccount)                                               \
  X(UnsupportedTokenType)                                                    \
  X(VerdictMalformed)                                                        \
  X(ViaRevoked)                                                              \
  X(ZeroIndex)                                                               \
  /* push client and pairing */                                              \
  X(MissingDeviceId)                                                         \
  X(DeviceIdTooLong)                                                         \
  X(MissingToken)                                                            \
  X(TokenTooLong)                                                            \
  X(MissingCapability)                                                       \
  X(CapabilityExpiryInvalid)                                                 \
  X(PushDeviceStoreNotRegular)                                               \
  X(PushDeviceStoreNotPrivate)                                               \
  X(ResolverBusy)                                                            \
  X(ResolveTimedOut)                                                         \
  X(ConnectFailed)                                                           \
  X(GatewayStatus)                                                           \
  X(ResultTargetMismatch)                                                    \
  X(InvalidPushGatewayUrl)                                                   \
  X(PairHomeNotLoginDefault)                                                 \
  X(UnanchoredAssertion)                                                     \
  X(InvalidInvocation)                                                       \
  X(TokenExpired)                                                            \
  X(TokenReused)                                                             \
  X(TokenUnknown)                                                            \
  X(ListenFailed)                                                            \
  X(InvalidPublicKey)                                                        \
  X(QrEncodeFailed)                                                          \
  X(MalformedResolverOutput)                                                 \
  X(ResolverFailed)                                                          \
  X(EmptyAnchors)                                                            \
  X(AmbiguousAnchors)                                                        \
  X(ObservedMismatch)                                                        \
  X(InvalidFingerprint)                                                      \
  X(UnsupportedHostKey)                                                      \
  X(UnsupportedSchemaVersion)                                                \
  X(PrivateKeyInPayload)                                                     \
  X(PeerSilent)                                                              \
  X(HomeUnavailable)                                                         \
  /* end of push gateway */                                                  \
  /* end of the table */

enum class Error : std::uint16_t {
// Each row becomes one enumerator followed by a comma, with no explicit value, so the values run
// from 0 upward without gaps. errorName() indexes the table by that value; giving a row a value of
// its own here would break the match. The comma after the last row is allowed in an enumerator
// list.
#define KEL_ERROR_ENUM(name) name,
  // A name listed twice in the rows would declare the same enumerator twice, so the duplicate
  // stops the build here. This is why a name shared by several folders can have only one row. The
  // 16-bit underlying type leaves room for 65,536 values, and the compiler rejects an enumerator
  // that no longer fits.
  KEL_ERROR_ROWS(KEL_ERROR_ENUM)
#undef KEL_ERROR_ENUM
};

// Pairs an error with its text, so that one table serves both directions: errorName() uses the
// row's position and reads the name, and errorFromName() searches the names and returns the error.
struct ErrorRow {
  // Equal to the row's own index in kErrorTable, since both come from the same list in the same
  // order. Storing it spares the search by name a cast from an index back to the enum.
  Error error;
  // A view of a string literal, which lives as long as the program. What errorName() returns can
  // therefore be kept without copying, and it doesn't depend on any Result or other object that
  // carried the error.
  std::string_view name;
};

// The second expansion of the same rows. #name turns the identifier into its own text, so the row
// for FileNotFound holds Error::FileNotFound and "FileNotFound", and renaming a row changes the
// text that peers and users see. Row i describes the error with value i, which is what lets
// errorName() index without a search. Being inline and constexpr, the table is one object shared
// by all sources that include it, and both lookups can run at compile time.
inline constexpr ErrorRow kErrorTable[] = {
#define KEL_ERROR_ROW(name) {Error::name, #name},
    KEL_ERROR_ROWS(KEL_ERROR_ROW)
#undef KEL_ERROR_ROW
};

// The number of rows, and so one more than the highest enumerator value. It is computed from the
// array, so adding a row needs no change here, and it is the bound that errorName() checks before
// indexing.
inline constexpr std::size_t kErrorCount = sizeof(kErrorTable) / sizeof(kErrorTable[0]);

// The name of an error exactly as the table spells it.
constexpr std::string_view errorName(Error e) {
  // A scoped enum doesn't convert to an integer by itself, so the cast is needed. It gives the
  // row's position directly: FileNotFound is the seventh row, so its value and index are 6.
  auto i = static_cast<std::size_t>(e);
  // An Error can hold a number without a row when it was cast from an integer, for example from
  // another process built with a longer list. Such a value is shown as "Unexpected" and doesn't
  // read past the table. The text is then the same as that of the real first row, so converting it
  // back with errorFromName() gives Error::Unexpected and not the number that was passed in.
  return i < kErrorCount ? kErrorTable[i].name : std::string_view{"Unexpected"};
}

// The error whose table name is `name`, for peers that send names back.
constexpr std::optional<Error> errorFromName(std::string_view name) {
  // The table is in order of introduction and not sorted by name, so the search walks it from the
  // start and its cost grows with the number of rows. That suits an occasional reply from a peer
  // better than a tight loop.
  for (const auto& row : kErrorTable) {
    // The comparison is exact and case-sensitive: "FileNotFound" matches, while "filenotfound" or
    // a name with a trailing space doesn't. Names are unique, so the first match is also the only
    // one.
    if (row.name == name) return row.error;
  }
  // A name without a row gives none and is not turned into Unexpected, so a caller can tell a peer
  // that really sent "Unexpected" from one that sent a name this build doesn't know, such as one
  // added or renamed in another build. What to do with an unknown name is left to the caller.
  return std::nullopt;
}

// Holds either a T or an Error, never both; Result<void> holds only success or an Error. Test it
// before using *, because dereferencing a failed result is undefined, whereas value() throws
// std::bad_expected_access. A function returns its value directly or fail(...) for an error. Since
// fail() yields std::unexpected<Error>, which carries no T, it converts to a Result of any value
// type; this is how KEL_TRY can pass an error from a Result<std::string> out of a function that
// returns Result<void>.
template <class T>
using Result = std::expected<T, Error>;

// `return fail(Error::X);` reads better than std::unexpected at call sites.
constexpr std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }

}  // namespace kel

// Propagate an error from an expression returning Result<T>; evaluates to the value.
#define KEL_TRY(expr)                                                   \
  ({                                                                    \
    auto&& kel_try_r_ = (expr);                                         \
    if (!kel_try_r_) return ::kel::fail(kel_try_r_.error());            \
    std::move(*kel_try_r_);                                             \
  })

// For Result<void>.
#define KEL_TRY_VOID(expr)                                              \
  do {                                                                  \
    auto&& kel_try_r_ = (expr);                                         \
    if (!kel_try_r_) return ::kel::fail(kel_try_r_.error());            \
  } while (0)
