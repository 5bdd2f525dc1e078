#pragma once

// Every log point of the module, in one table: the module's log calls take
// their numbers from it, the host decodes entries with it, and tests name the
// points they look for through it. An entry carries numbers only; the names
// and texts here never reach the log, they are for the people who read it.
//
// The numbers are a contract with the host product and never change: a point
// keeps its file id and line even when the code around it moves.

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace Vorn {

// The module's component number in every log entry.
inline constexpr uint32_t kLogComponent = 35;

enum LogLevel : uint32_t {
  kLogDebug = 1,      // the debug copy of the list report
  kLogTolerated = 3,  // a condition the module works around
  kLogFailure = 5,    // a failure or a refusal
};

// The source a file id stands for. The manager's files share one id, as they
// log as one source; the store's path helper and the exclusions' canonical
// forms share one too, so only the line tells those two apart.
struct LogSource {
  uint32_t fileId;
  const char* name;
};

inline constexpr LogSource kModuleSource{0x72D918C0, "module/backup_module"};
inline constexpr LogSource kManagerSource{0xC642E257, "backup/manager"};
inline constexpr LogSource kContainerSource{0x82E96A3A, "backup/container"};
inline constexpr LogSource kStorePathSource{0xC9E9E428, "backup/paths"};
inline constexpr LogSource kCanonicalSource{0xC9E9E428, "exclusions/canonical"};
inline constexpr LogSource kExclusionsSource{0xD8408D8B, "exclusions/exclusions"};
inline constexpr LogSource kListSettingSource{0xBFFEAA1B, "exclusions/list_setting"};

// A function that logs. `Manager::RestoreFile` and `RestoreByDigest` share one
// function id; each keeps its own name here.
struct LogFunction {
  const LogSource* source;
  uint32_t id;
  const char* name;
};

namespace LogFunctions {
inline constexpr LogFunction kHandleEvent{&kModuleSource, 0x45DBF538, "HandleEvent"};
inline constexpr LogFunction kStart{&kModuleSource, 0x327E8AC5, "Start"};
inline constexpr LogFunction kRefresh{&kModuleSource, 0x022E0B6C, "Refresh"};
inline constexpr LogFunction kStop{&kModuleSource, 0xECBE2D48, "Stop"};
inline constexpr LogFunction kInitialise{&kModuleSource, 0x990DE47D, "Initialise"};
inline constexpr LogFunction kIsReady1{&kModuleSource, 0x952B734D, "IsReady1"};
inline constexpr LogFunction kIsReady2{&kModuleSource, 0xC277897A, "IsReady2"};
inline constexpr LogFunction kIsReady3{&kModuleSource, 0xEE6004AA, "IsReady3"};
inline constexpr LogFunction kManagerInit{&kManagerSource, 0x96DE1F93, "Manager::Init"};
inline constexpr LogFunction kGetFileMetadata{&kManagerSource, 0x22E4F8AC,
                                              "Manager::GetFileMetadata"};
inline constexpr LogFunction kBackupRequest{&kManagerSource, 0xDFD175E3, "BackupRequest"};
inline constexpr LogFunction kFeedFile{&kManagerSource, 0xFFBA12E3, "Manager::FeedFile"};
inline constexpr LogFunction kLoadBackups{&kManagerSource, 0x1B755457, "LoadBackups"};
inline constexpr LogFunction kAddBackup{&kManagerSource, 0x75E75CCB, "AddBackup"};
inline constexpr LogFunction kRestoreFile{&kManagerSource, 0x506EF497, "Manager::RestoreFile"};
inline constexpr LogFunction kRestoreByDigest{&kManagerSource, 0x506EF497, "RestoreByDigest"};
inline constexpr LogFunction kRestoreAll{&kManagerSource, 0xBEAFF7F7, "RestoreAll"};
inline constexpr LogFunction kReportList{&kManagerSource, 0x10843A9C, "ReportList"};
inline constexpr LogFunction kReadString{&kContainerSource, 0x87A62738, "ReadString"};
inline constexpr LogFunction kWriteString{&kContainerSource, 0x2B19D97D, "WriteString"};
inline constexpr LogFunction kCopyStream{&kContainerSource, 0x295C5A9E, "CopyStream"};
inline constexpr LogFunction kNormalizeStorePath{&kStorePathSource, 0x4ADDE30C,
                                                 "NormalizeStorePath"};
inline constexpr LogFunction kCanonicalizePath{&kCanonicalSource, 0x929F24C5, "CanonicalizePath"};
inline constexpr LogFunction kExclusionsInitialize{&kExclusionsSource, 0x99989374,
                                                   "Exclusions::Initialize"};
inline constexpr LogFunction kBuildAutomaton{&kExclusionsSource, 0x25A88E9D,
                                             "Exclusions::BuildAutomaton"};
inline constexpr LogFunction kShouldBackup{&kExclusionsSource, 0x64ECDDB2,
                                           "Exclusions::ShouldBackup"};
inline constexpr LogFunction kReadListSetting{&kListSettingSource, 0x1085FBF8, "ReadListSetting"};
}  // namespace LogFunctions

// The points, by the name the code uses. Each has exactly one row in
// kLogPoints, at the index of its value (checked below).
enum class LogPoint : uint16_t {
  // The module object.
  kEventNotReady,
  kFileChangeFailed,
  kListFailed,
  kRestoreOneFailed,
  kRestoreAllFailed,
  kStartWrongState,
  kStartFailed,
  kRefreshWrongState,
  kRefreshFailed,
  kStopWrongState,
  kInitialiseWrongState,
  kInitialiseHostNull,
  kInitialiseFailed,
  kIsReady1NotReady,
  kIsReady2NotReady,
  kIsReady3NotReady,
  // The manager's set-up.
  kInitHostObjectNull,
  kInitSettingsProviderNull,
  kInitProductDirectoryNotMade,
  kInitStorePathNotMade,
  // Reading a container.
  kReadEmptyPath,
  kReadEmptyNormalized,
  kReadMissing,
  kReadNoName,
  kReadEmptyFile,
  kReadNotOpened,
  kReadMagicNotRead,
  kReadWrongMagic,
  kReadVersionNotRead,
  kReadWrongVersion,
  kReadDigestNotRead,
  kReadDigestShort,
  kReadNameNotRead,
  kReadPathNotRead,
  kReadTooLarge,
  kReadNotHashed,
  kReadDigestMismatch,
  // Backing a file up.
  kBackupRefused,
  kBackupFailed,
  kFeedEmptyPath,
  kFeedEmptyNormalized,
  kFeedMissing,
  kFeedLinkNotFollowed,
  kFeedNoName,
  kFeedEmptyFile,
  kFeedTooLarge,
  kFeedNotCreated,
  kFeedMagicNotWritten,
  kFeedVersionNotWritten,
  kFeedNoDigestRoom,
  kFeedNameNotWritten,
  kFeedPathNotWritten,
  kFeedSourceNotOpened,
  kFeedSourceNotStamped,
  kFeedNotCopied,
  kFeedChangedWhileCopied,
  kFeedDigestNotWritten,
  kFeedNotAdmitted,
  // The index.
  kLoadCandidateUnreadable,
  kLoadCandidateNotAdmitted,
  kLoadDirectoryNotRead,
  kAddNoName,
  kAddTargetNotJoined,
  kAddNotMoved,
  // Restoring.
  kRestoreContainerNotJoined,
  kRestoreContainerMissing,
  kRestoreEmptyDestination,
  kRestoreNoDirectory,
  kRestoreTargetNotJoined,
  kRestoreContainerNotOpened,
  kRestoreContainerShort,
  kRestorePositionNotSet,
  kRestoreTargetNotCreated,
  kRestoreNotCopied,
  kRestoreDigestMismatch,
  kRestoreNoSuchBackup,
  kRestoreByDigestFailed,
  kRestoreAllOneFailed,
  // The list report.
  kReportDebugCopy,
  kReportNotATree,
  kReportNotTaken,
  // String fields and the copy loop of the container format.
  kReadStringNotOpen,
  kReadStringNoLength,
  kReadStringNoBytes,
  kReadStringShort,
  kWriteStringNotOpen,
  kWriteStringNoLength,
  kWriteStringNoBytes,
  kWriteStringShort,
  kCopyNoSource,
  kCopyNoDestination,
  kCopyChunkNotRead,
  kCopyChunkShort,
  kCopyChunkNotWritten,
  kCopyChunkWrittenShort,
  kCopyTailNotRead,
  kCopyTailShort,
  kCopyTailNotWritten,
  kCopyTailWrittenShort,
  kCopyNotFlushed,
  // The store's path form.
  kStorePathNotNormalized,
  // The exclusion filter: set-up and decision.
  kProcessNotOpened,
  kEmptyList,
  kListNotBuilt,
  kOwnProcess,
  kNoIncludedPath,
  kIncludedPathNotAtStart,
  kExcludedPath,
  kNoIncludedExtension,
  kIncludedExtensionNotWhole,
  kExcludedExtension,
  kEmptyListItem,
  kCanonicalNotNormalized,
  kCanonicalNotAnonymized,
  kCanonicalNotExpanded,

  kCount  // not a point: the number of points
};

// What an entry's two sizes say, for the points that carry them.
enum class LogSizePair : uint8_t {
  kNone,
  kAboveLimit,   // the first exceeds the second, a limit
  kBelowNeeded,  // the first falls short of the second
  kBeforeAfter,  // a size before and after a change
};

// One row of the table.
struct LogPointInfo {
  LogPoint point;
  uint32_t level;
  const LogFunction* function;
  uint32_t messageId;
  uint32_t line;
  uint32_t extraId;
  const char* text;  // what the entry says, in a few words
  LogSizePair sizes = LogSizePair::kNone;

  constexpr uint32_t FileId() const { return function->source->fileId; }
  constexpr uint32_t FunctionId() const { return function->id; }
};

namespace LogTable {

using P = LogPoint;
namespace F = LogFunctions;
constexpr uint32_t kNotReady = 0x9B693F26;       // message of every not-ready refusal
constexpr uint32_t kNotReadyExtra = 0x4C80B480;  // and its extra id

inline constexpr LogPointInfo kRows[] = {
    {P::kEventNotReady, kLogFailure, &F::kHandleEvent, kNotReady, 18, kNotReadyExtra,
     "event refused: the module is not initialised and started"},
    {P::kFileChangeFailed, kLogFailure, &F::kHandleEvent, 0x6389F7D7, 25, 0x1BD19793,
     "event 403 (back up a file) failed"},
    {P::kListFailed, kLogFailure, &F::kHandleEvent, 0x42A0F63A, 31, 0x97E28460,
     "event 400 (list backups) failed"},
    {P::kRestoreOneFailed, kLogFailure, &F::kHandleEvent, 0x9EAAB38E, 37, 0x2209B053,
     "event 401 (restore one backup) failed"},
    {P::kRestoreAllFailed, kLogFailure, &F::kHandleEvent, 0xCC9C3C0F, 43, 0x4565389B,
     "event 402 (restore all backups) failed"},
    {P::kStartWrongState, kLogFailure, &F::kStart, 0x3020550F, 52, 0x2B5134D8,
     "start refused: not initialised, or started already"},
    {P::kStartFailed, kLogFailure, &F::kStart, 0xA952A913, 53, 0x596E1B36,
     "the store's start step failed"},
    {P::kRefreshWrongState, kLogFailure, &F::kRefresh, kNotReady, 60, kNotReadyExtra,
     "refresh refused: the module is not initialised and started"},
    {P::kRefreshFailed, kLogFailure, &F::kRefresh, 0xD065D3CA, 61, 0xE11F10FF,
     "the store's refresh step failed"},
    {P::kStopWrongState, kLogFailure, &F::kStop, kNotReady, 67, kNotReadyExtra,
     "stop refused: the module is not initialised and started"},
    {P::kInitialiseWrongState, kLogFailure, &F::kInitialise, 0x58431D32, 104, 0x6827D1C1,
     "initialisation refused: initialised or started already"},
    {P::kInitialiseHostNull, kLogFailure, &F::kInitialise, 0x058E8AA1, 105, 0x04D42F47,
     "initialisation refused: no host object"},
    {P::kInitialiseFailed, kLogFailure, &F::kInitialise, 0xF3245E09, 106, 0xEEA1634E,
     "the store's initialisation failed"},
    {P::kIsReady1NotReady, kLogFailure, &F::kIsReady1, kNotReady, 113, kNotReadyExtra,
     "not ready: the module is not initialised and started"},
    {P::kIsReady2NotReady, kLogFailure, &F::kIsReady2, kNotReady, 119, kNotReadyExtra,
     "not ready: the module is not initialised and started"},
    {P::kIsReady3NotReady, kLogFailure, &F::kIsReady3, kNotReady, 125, kNotReadyExtra,
     "not ready: the module is not initialised and started"},

    {P::kInitHostObjectNull, kLogFailure, &F::kManagerInit, 0x058E8AA1, 11, 0xA16157DC,
     "no host object"},
    {P::kInitSettingsProviderNull, kLogFailure, &F::kManagerInit, 0x5F42F1CD, 12, 0x49BF1ED6,
     "no settings provider"},
    {P::kInitProductDirectoryNotMade, kLogTolerated, &F::kManagerInit, 0xB04DAB1D, 13, 0xC4A51A4F,
     "the product directory could not be made"},
    {P::kInitStorePathNotMade, kLogFailure, &F::kManagerInit, 0x2BF28AA7, 14, 0x54B0C0B9,
     "the store's paths could not be made (out of memory)"},

    {P::kReadEmptyPath, kLogFailure, &F::kGetFileMetadata, 0x112BE88C, 124, 0x6BE03EE8,
     "container path is empty"},
    {P::kReadEmptyNormalized, kLogFailure, &F::kGetFileMetadata, 0x112BE88C, 126, 0x014D23CD,
     "container path is empty once normalised"},
    {P::kReadMissing, kLogFailure, &F::kGetFileMetadata, 0xC5A59CE0, 127, 0x610C092E,
     "container does not exist"},
    {P::kReadNoName, kLogFailure, &F::kGetFileMetadata, 0x479B9EE0, 130, 0xE69AD6BD,
     "container path has no file name"},
    {P::kReadEmptyFile, kLogFailure, &F::kGetFileMetadata, 0x694BDC93, 133, 0xBFD50E61,
     "container is empty"},
    {P::kReadNotOpened, kLogFailure, &F::kGetFileMetadata, 0x2B43FDB8, 136, 0x5925298C,
     "container could not be opened"},
    {P::kReadMagicNotRead, kLogFailure, &F::kGetFileMetadata, 0x500D9D9E, 139, 0xB3998E28,
     "container magic could not be read"},
    {P::kReadWrongMagic, kLogFailure, &F::kGetFileMetadata, 0x2CF1D6FE, 140, 0xA28C6B50,
     "not a container: wrong magic"},
    {P::kReadVersionNotRead, kLogFailure, &F::kGetFileMetadata, 0x59FE67EF, 143, 0xDF53A313,
     "container version could not be read"},
    {P::kReadWrongVersion, kLogFailure, &F::kGetFileMetadata, 0x12B4A6E0, 144, 0x4AF99991,
     "container of an unknown version"},
    {P::kReadDigestNotRead, kLogFailure, &F::kGetFileMetadata, 0xEE5F97AE, 148, 0x00B93575,
     "container digest could not be read"},
    {P::kReadDigestShort, kLogFailure, &F::kGetFileMetadata, 0xB8086531, 149, 0x00B93575,
     "container digest is cut short"},
    {P::kReadNameNotRead, kLogFailure, &F::kGetFileMetadata, 0xD49305E6, 152, 0xDA5B30D7,
     "container name field could not be read"},
    {P::kReadPathNotRead, kLogFailure, &F::kGetFileMetadata, 0xF7EBB7C2, 155, 0x59A9E6FB,
     "container path field could not be read"},
    {P::kReadTooLarge, kLogFailure, &F::kGetFileMetadata, 0x8354A491, 161, 0x81962683,
     "container content larger than the size limit", LogSizePair::kAboveLimit},
    {P::kReadNotHashed, kLogFailure, &F::kGetFileMetadata, 0x0FFA7791, 167, 0xD6745F2E,
     "container content could not be hashed"},
    {P::kReadDigestMismatch, kLogFailure, &F::kGetFileMetadata, 0x90A72242, 171, 0x14DF593B,
     "container content does not match its digest"},

    {P::kBackupRefused, kLogFailure, &F::kBackupRequest, 0xED5BAF21, 259, 0xEF5AB520,
     "refused by the exclusion filter"},
    {P::kBackupFailed, kLogFailure, &F::kBackupRequest, 0x84E7CFB1, 260, 0xF35A6B87,
     "the backup failed"},
    {P::kFeedEmptyPath, kLogFailure, &F::kFeedFile, 0x112BE88C, 185, 0x6BE03EE8,
     "file path is empty"},
    {P::kFeedEmptyNormalized, kLogFailure, &F::kFeedFile, 0x112BE88C, 187, 0x014D23CD,
     "file path is empty once normalised"},
    {P::kFeedMissing, kLogFailure, &F::kFeedFile, 0xC5A59CE0, 188, 0x610C092E,
     "file does not exist"},
    {P::kFeedLinkNotFollowed, kLogFailure, &F::kFeedFile, 0x5C7A1E03, 189, 0x610C092E,
     "file is a symbolic link, which is not followed"},
    {P::kFeedNoName, kLogFailure, &F::kFeedFile, 0x479B9EE0, 191, 0xE69AD6BD,
     "file path has no file name"},
    {P::kFeedEmptyFile, kLogFailure, &F::kFeedFile, 0x694BDC93, 194, 0xBFD50E61, "file is empty"},
    {P::kFeedTooLarge, kLogFailure, &F::kFeedFile, 0xA5AFACAB, 195, 0x81962683,
     "file larger than the size limit", LogSizePair::kAboveLimit},
    {P::kFeedNotCreated, kLogFailure, &F::kFeedFile, 0xE24AA608, 198, 0x3948DFB3,
     "temporary container could not be created"},
    {P::kFeedMagicNotWritten, kLogFailure, &F::kFeedFile, 0x101FCF95, 200, 0x3F343645,
     "container magic could not be written"},
    {P::kFeedVersionNotWritten, kLogFailure, &F::kFeedFile, 0xAC0FDA74, 202, 0xF411B41A,
     "container version could not be written"},
    {P::kFeedNoDigestRoom, kLogFailure, &F::kFeedFile, 0x6B4AEBCC, 204, 0x143275E0,
     "room for the digest could not be left"},
    {P::kFeedNameNotWritten, kLogFailure, &F::kFeedFile, 0xE968B3B8, 206, 0x8B3FDFF3,
     "file name could not be written"},
    {P::kFeedPathNotWritten, kLogFailure, &F::kFeedFile, 0x4CFFE910, 208, 0x0122FAD7,
     "file path could not be written"},
    {P::kFeedSourceNotOpened, kLogFailure, &F::kFeedFile, 0x2B43FDB8, 210, 0x5925298C,
     "file could not be opened for reading"},
    {P::kFeedSourceNotStamped, kLogFailure, &F::kFeedFile, 0x7A3F0C61, 211, 0xBFD50E61,
     "file size and change time could not be read"},
    {P::kFeedNotCopied, kLogFailure, &F::kFeedFile, 0x49A88291, 219, 0x63402A5F,
     "file content could not be copied"},
    // The file was written while it was copied: the copy would match no
    // version the file ever had.
    {P::kFeedChangedWhileCopied, kLogFailure, &F::kFeedFile, 0x1D6B93E7, 220, 0x63402A5F,
     "file changed while it was copied; not stored", LogSizePair::kBeforeAfter},
    {P::kFeedDigestNotWritten, kLogFailure, &F::kFeedFile, 0x9E985535, 223, 0x5DAC8EEF,
     "digest could not be written"},
    {P::kFeedNotAdmitted, kLogFailure, &F::kFeedFile, 0xAD036B6C, 225, 0x61DC05F9,
     "the index did not admit the backup"},

    {P::kLoadCandidateUnreadable, kLogTolerated, &F::kLoadBackups, 0xE221B843, 68, 0x57E4FB42,
     "a file in the backup directory is no valid container"},
    {P::kLoadCandidateNotAdmitted, kLogTolerated, &F::kLoadBackups, 0x258280D2, 69, 0x61DC05F9,
     "a container found in the backup directory was not admitted"},
    {P::kLoadDirectoryNotRead, kLogTolerated, &F::kLoadBackups, 0xBC933E17, 70, 0x66A40FD0,
     "the backup directory could not be read in full"},
    {P::kAddNoName, kLogFailure, &F::kAddBackup, 0x479B9EE0, 96, 0xE69AD6BD,
     "the container has no file name"},
    {P::kAddTargetNotJoined, kLogFailure, &F::kAddBackup, 0xDFA54A86, 100, 0x65BFD997,
     "the container's target path could not be made"},
    {P::kAddNotMoved, kLogFailure, &F::kAddBackup, 0xCB09EA2E, 101, 0xDC098E14,
     "the container could not be moved to its digest name"},

    {P::kRestoreContainerNotJoined, kLogFailure, &F::kRestoreFile, 0x1E11BEA0, 233, 0x65BFD997,
     "container path could not be made"},
    {P::kRestoreContainerMissing, kLogFailure, &F::kRestoreFile, 0x773F26ED, 235, 0xBFD50E61,
     "container is missing or empty"},
    {P::kRestoreEmptyDestination, kLogFailure, &F::kRestoreFile, 0x875E60C7, 236, 0x331337FD,
     "destination is empty"},
    {P::kRestoreNoDirectory, kLogFailure, &F::kRestoreFile, 0xCBE6E744, 237, 0xE242F02E,
     "destination is no directory"},
    {P::kRestoreTargetNotJoined, kLogFailure, &F::kRestoreFile, 0x35F819E4, 239, 0x65BFD997,
     "target path could not be made (the original name is no plain file name)"},
    {P::kRestoreContainerNotOpened, kLogFailure, &F::kRestoreFile, 0x997419EE, 241, 0x5925298C,
     "container could not be opened"},
    {P::kRestoreContainerShort, kLogFailure, &F::kRestoreFile, 0x9DBABE21, 242, 0x97653F73,
     "container shorter than its content size", LogSizePair::kBelowNeeded},
    {P::kRestorePositionNotSet, kLogFailure, &F::kRestoreFile, 0x027EF07A, 243, 0x143275E0,
     "container read position could not be set"},
    {P::kRestoreTargetNotCreated, kLogFailure, &F::kRestoreFile, 0x52B4CCFA, 244, 0xBF299A10,
     "target file could not be created"},
    {P::kRestoreNotCopied, kLogFailure, &F::kRestoreFile, 0xF53F6570, 251, 0xC70D455C,
     "content could not be copied to the target"},
    {P::kRestoreDigestMismatch, kLogFailure, &F::kRestoreFile, 0xCF8DB649, 253, 0x14DF593B,
     "restored content does not match the digest"},
    {P::kRestoreNoSuchBackup, kLogFailure, &F::kRestoreByDigest, 0x128B9101, 288, 0xC1A8212C,
     "no backup with that digest"},
    {P::kRestoreByDigestFailed, kLogFailure, &F::kRestoreByDigest, 0x7FE907EA, 289, 0x2209B053,
     "the restore failed"},
    {P::kRestoreAllOneFailed, kLogTolerated, &F::kRestoreAll, 0x306DD53B, 297, 0x2209B053,
     "one restore failed; the others go on"},

    {P::kReportDebugCopy, kLogDebug, &F::kReportList, 0, 278, 0x46B9D129, "list report"},
    {P::kReportNotATree, kLogFailure, &F::kReportList, 0x6A6F94AD, 280, 0x22823E41,
     "the report could not be made into a tree"},
    {P::kReportNotTaken, kLogFailure, &F::kReportList, 0xA05EFD8D, 281, 0x1BA746D8,
     "the host did not take the report"},

    {P::kReadStringNotOpen, kLogFailure, &F::kReadString, 0xC00848EE, 45, 0x7ADCF5D4,
     "string field: file not open"},
    {P::kReadStringNoLength, kLogFailure, &F::kReadString, 0xDCF396AF, 47, 0xF73CEC40,
     "string field: length not read"},
    {P::kReadStringNoBytes, kLogFailure, &F::kReadString, 0x6338E998, 53, 0x59B80DE4,
     "string field: bytes not read"},
    {P::kReadStringShort, kLogFailure, &F::kReadString, 0x3B91B60F, 54, 0xCC8B263A,
     "string field: bytes read short"},
    {P::kWriteStringNotOpen, kLogFailure, &F::kWriteString, 0xC00848EE, 65, 0x7ADCF5D4,
     "string field: file not open"},
    {P::kWriteStringNoLength, kLogFailure, &F::kWriteString, 0x7BC800D9, 66, 0x60367235,
     "string field: length not written"},
    {P::kWriteStringNoBytes, kLogFailure, &F::kWriteString, 0x1240BEF2, 74, 0xF4082887,
     "string field: bytes not written"},
    {P::kWriteStringShort, kLogFailure, &F::kWriteString, 0x8A9C5F48, 75, 0x020F25D3,
     "string field: bytes written short"},
    {P::kCopyNoSource, kLogFailure, &F::kCopyStream, 0x54136B29, 6, 0x2F5DB1D7,
     "copy source is not open"},
    {P::kCopyNoDestination, kLogFailure, &F::kCopyStream, 0xBE71590D, 7, 0x35807D6B,
     "copy destination is not open"},
    {P::kCopyChunkNotRead, kLogFailure, &F::kCopyStream, 0x8D4D5948, 15, 0x996F62AD,
     "reading a chunk failed"},
    {P::kCopyChunkShort, kLogFailure, &F::kCopyStream, 0x6BA933CF, 16, 0xB073A17F,
     "a chunk was read short"},
    {P::kCopyChunkNotWritten, kLogFailure, &F::kCopyStream, 0x32C63723, 20, 0x87F1DFB7,
     "writing a chunk failed"},
    {P::kCopyChunkWrittenShort, kLogFailure, &F::kCopyStream, 0xC83DB3C4, 21, 0x121C7B8B,
     "a chunk was written short"},
    {P::kCopyTailNotRead, kLogFailure, &F::kCopyStream, 0x40EE7912, 26, 0x996F62AD,
     "reading the last chunk failed"},
    {P::kCopyTailShort, kLogFailure, &F::kCopyStream, 0x6177ADA9, 27, 0xB073A17F,
     "the last chunk was read short"},
    {P::kCopyTailNotWritten, kLogFailure, &F::kCopyStream, 0x987C27D9, 31, 0x87F1DFB7,
     "writing the last chunk failed"},
    {P::kCopyTailWrittenShort, kLogFailure, &F::kCopyStream, 0x3EE93D96, 32, 0x121C7B8B,
     "the last chunk was written short"},
    {P::kCopyNotFlushed, kLogFailure, &F::kCopyStream, 0xF310E97F, 37, 0x1963ECA3,
     "flushing the copy failed"},

    {P::kStorePathNotNormalized, kLogFailure, &F::kNormalizeStorePath, 0xC11AE2BC, 12, 0xDE3783E5,
     "path could not be normalised"},

    {P::kProcessNotOpened, kLogTolerated, &F::kExclusionsInitialize, 0, 47, 0x04DA623B,
     "the module's own process id could not be learnt"},
    {P::kEmptyList, kLogFailure, &F::kBuildAutomaton, 0x66942D49, 32, 0xE0F821EF,
     "exclusion list is empty or unset: not in force"},
    {P::kListNotBuilt, kLogFailure, &F::kBuildAutomaton, 0x3FE1EDB2, 39, 0x001388A9,
     "list could not be compiled: not in force"},
    {P::kOwnProcess, kLogFailure, &F::kShouldBackup, 0x3AC053EF, 75, 0x54F2D8A0,
     "the file was changed by the module's own process"},
    {P::kNoIncludedPath, kLogFailure, &F::kShouldBackup, 0xEE8D34B1, 83, 0x08E86FBD,
     "the path is in no included folder"},
    {P::kIncludedPathNotAtStart, kLogFailure, &F::kShouldBackup, 0xC982E944, 84, 0x2573A648,
     "the path is in no included folder"},
    {P::kExcludedPath, kLogFailure, &F::kShouldBackup, 0x5FC86D71, 89, 0x074D4CB3,
     "the path is in an excluded folder"},
    {P::kNoIncludedExtension, kLogFailure, &F::kShouldBackup, 0x438FFF37, 97, 0xD1CEC859,
     "the extension is not included"},
    {P::kIncludedExtensionNotWhole, kLogFailure, &F::kShouldBackup, 0xC982E944, 98, 0xA553C6D8,
     "the extension is not included"},
    {P::kExcludedExtension, kLogFailure, &F::kShouldBackup, 0x5FC86D71, 103, 0xF5CD5818,
     "the extension is excluded"},
    {P::kEmptyListItem, kLogTolerated, &F::kReadListSetting, 0xACD8F180, 17, 0xD9077086,
     "an empty list item was dropped"},
    {P::kCanonicalNotNormalized, kLogFailure, &F::kCanonicalizePath, 0xC11AE2BC, 19, 0xDE3783E5,
     "path could not be normalised (an empty list item or path)"},
    {P::kCanonicalNotAnonymized, kLogFailure, &F::kCanonicalizePath, 0xCD20F60F, 20, 0x30ED29C2,
     "path could not be anonymised"},
    {P::kCanonicalNotExpanded, kLogFailure, &F::kCanonicalizePath, 0xC5E99EC3, 21, 0xCCDA605D,
     "environment variables in the path could not be expanded"},
};

// Each point has its row at its own index, and every point has one.
constexpr bool RowsInOrder() {
  if (std::size(kRows) != static_cast<size_t>(LogPoint::kCount)) {
    return false;
  }
  for (size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<size_t>(kRows[i].point) != i) {
      return false;
    }
  }
  return true;
}

// A file id and a line name one point: the host tells the points apart by
// them alone.
constexpr bool PlacesUnique() {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    for (size_t j = i + 1; j < std::size(kRows); ++j) {
      if (kRows[i].FileId() == kRows[j].FileId() && kRows[i].line == kRows[j].line) {
        return false;
      }
    }
  }
  return true;
}

static_assert(RowsInOrder(), "every LogPoint needs its row, in the order of the enum");
static_assert(PlacesUnique(), "two log points share a file id and a line");

}  // namespace LogTable

// All points, in the order of LogPoint.
inline constexpr auto& kLogPoints = LogTable::kRows;

// The row of `point`.
constexpr const LogPointInfo& Info(LogPoint point) {
  return LogTable::kRows[static_cast<size_t>(point)];
}

// The row of the entry with `fileId` and `line`, or null for a place that
// writes none.
constexpr const LogPointInfo* FindLogPoint(uint32_t fileId, uint32_t line) {
  for (const LogPointInfo& row : LogTable::kRows) {
    if (row.FileId() == fileId && row.line == line) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace Vorn
