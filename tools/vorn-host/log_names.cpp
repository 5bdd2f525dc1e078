#include "tools/vorn-host/log_names.h"

#include <cstdio>
#include <map>
#include <utility>

namespace Vorn::HostTool {

namespace {

constexpr uint32_t kModuleFile = 0x72D918C0;
constexpr uint32_t kManagerFile = 0xC642E257;
constexpr uint32_t kContainerFile = 0x82E96A3A;
constexpr uint32_t kPathFile = 0xC9E9E428;
constexpr uint32_t kExclusionsFile = 0xD8408D8B;
constexpr uint32_t kListFile = 0xBFFEAA1B;

std::string Hex(uint32_t value) {
  // "0x", eight digits and the ending zero take 11 bytes, so nothing is cut: 26 gives 0x0000001A.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

const std::map<uint32_t, const char*>& Sources() {
  static const std::map<uint32_t, const char*> sources = {
      {kModuleFile, "module/backup_module"},  {kManagerFile, "backup/manager"},
      {kContainerFile, "backup/container"},   {kPathFile, "backup/paths"},
      {kExclusionsFile, "exclusions/exclusions"}, {kListFile, "exclusions/list_setting"}};
  return sources;
}

const std::map<uint32_t, const char*>& Functions() {
  static const std::map<uint32_t, const char*> functions = {
      {0x45DBF538, "HandleEvent"},
      {0x327E8AC5, "Start"},
      {0x022E0B6C, "Refresh"},
      {0xECBE2D48, "Stop"},
      {0x990DE47D, "Initialise"},
      {0x952B734D, "IsReady1"},
      {0xC277897A, "IsReady2"},
      {0xEE6004AA, "IsReady3"},
      {0x96DE1F93, "Manager::Init"},
      {0x87A62738, "ReadString"},
      {0x2B19D97D, "WriteString"},
      {0x295C5A9E, "CopyStream"},
      {0x4ADDE30C, "NormalizeStorePath"},
      {0x22E4F8AC, "Manager::GetFileMetadata"},
      {0xDFD175E3, "BackupRequest"},
      {0xFFBA12E3, "Manager::FeedFile"},
      {0x1B755457, "LoadBackups"},
      {0x75E75CCB, "AddBackup"},
      {0x506EF497, "Manager::RestoreFile"},
      {0xBEAFF7F7, "RestoreAll"},
      {0x10843A9C, "ReportList"},
      {0x99989374, "Exclusions::Initialize"},
      {0x25A88E9D, "Exclusions::BuildAutomaton"},
      {0x1085FBF8, "ReadListSetting"},
      {0x929F24C5, "CanonicalizePath"},
      {0x64ECDDB2, "Exclusions::ShouldBackup"},
  };
  return functions;
}

// What each log point says, by source file and line.
const std::map<std::pair<uint32_t, uint32_t>, const char*>& Messages() {
  static const std::map<std::pair<uint32_t, uint32_t>, const char*> messages = {
      {{kModuleFile, 18}, "event refused: the module is not initialised and started"},
      {{kModuleFile, 25}, "event 403 (back up a file) failed"},
      {{kModuleFile, 31}, "event 400 (list backups) failed"},
      {{kModuleFile, 37}, "event 401 (restore one backup) failed"},
      {{kModuleFile, 43}, "event 402 (restore all backups) failed"},
      {{kModuleFile, 52}, "start refused: not initialised, or started already"},
      {{kModuleFile, 53}, "the store's start step failed"},
      {{kModuleFile, 60}, "refresh refused: the module is not initialised and started"},
      {{kModuleFile, 61}, "the store's refresh step failed"},
      {{kModuleFile, 67}, "stop refused: the module is not initialised and started"},
      {{kModuleFile, 104}, "initialisation refused: initialised or started already"},
      {{kModuleFile, 105}, "initialisation refused: no host object"},
      {{kModuleFile, 106}, "the store's initialisation failed"},
      {{kModuleFile, 113}, "not ready: the module is not initialised and started"},
      {{kModuleFile, 119}, "not ready: the module is not initialised and started"},
      {{kModuleFile, 125}, "not ready: the module is not initialised and started"},

      {{kManagerFile, 11}, "no host object"},
      {{kManagerFile, 12}, "no settings provider"},
      {{kManagerFile, 68}, "a file in the backup directory is no valid container"},
      {{kManagerFile, 69}, "a container found in the backup directory was not admitted"},
      {{kManagerFile, 96}, "the container has no file name"},
      {{kManagerFile, 100}, "the container's target path could not be made"},
      {{kManagerFile, 101}, "the container could not be moved to its digest name"},
      {{kManagerFile, 124}, "container path is empty"},
      {{kManagerFile, 126}, "container path is empty once normalised"},
      {{kManagerFile, 127}, "container does not exist"},
      {{kManagerFile, 130}, "container path has no file name"},
      {{kManagerFile, 133}, "container is empty"},
      {{kManagerFile, 134}, "container size could not be read"},
      {{kManagerFile, 136}, "container could not be opened"},
      {{kManagerFile, 139}, "container magic could not be read"},
      {{kManagerFile, 140}, "not a container: wrong magic"},
      {{kManagerFile, 143}, "container version could not be read"},
      {{kManagerFile, 144}, "container of an unknown version"},
      {{kManagerFile, 148}, "container digest could not be read"},
      {{kManagerFile, 149}, "container digest is cut short"},
      {{kManagerFile, 152}, "container name field could not be read"},
      {{kManagerFile, 155}, "container path field could not be read"},
      {{kManagerFile, 161}, "container content larger than the size limit"},
      {{kManagerFile, 167}, "container content could not be hashed"},
      {{kManagerFile, 171}, "container content does not match its digest"},
      {{kManagerFile, 185}, "file path is empty"},
      {{kManagerFile, 187}, "file path is empty once normalised"},
      {{kManagerFile, 188}, "file does not exist"},
      {{kManagerFile, 189}, "file is a symbolic link, which is not followed"},
      {{kManagerFile, 191}, "file path has no file name"},
      {{kManagerFile, 194}, "file is empty"},
      {{kManagerFile, 195}, "file larger than the size limit"},
      {{kManagerFile, 198}, "temporary container could not be created"},
      {{kManagerFile, 200}, "container magic could not be written"},
      {{kManagerFile, 202}, "container version could not be written"},
      {{kManagerFile, 204}, "room for the digest could not be left"},
      {{kManagerFile, 206}, "file name could not be written"},
      {{kManagerFile, 208}, "file path could not be written"},
      {{kManagerFile, 210}, "file could not be opened for reading"},
      {{kManagerFile, 211}, "file size and change time could not be read"},
      {{kManagerFile, 219}, "file content could not be copied"},
      {{kManagerFile, 220}, "file changed while it was copied; not stored"},
      {{kManagerFile, 223}, "digest could not be written"},
      {{kManagerFile, 225}, "the index did not admit the backup"},
      {{kManagerFile, 233}, "container path could not be made"},
      {{kManagerFile, 235}, "container is missing or empty"},
      {{kManagerFile, 236}, "destination is empty"},
      {{kManagerFile, 237}, "destination is no directory"},
      {{kManagerFile, 239}, "target path could not be made (the original name is no plain file name)"},
      {{kManagerFile, 241}, "container could not be opened"},
      {{kManagerFile, 242}, "container shorter than its content size"},
      {{kManagerFile, 243}, "container read position could not be set"},
      {{kManagerFile, 244}, "target file could not be created"},
      {{kManagerFile, 251}, "content could not be copied to the target"},
      {{kManagerFile, 253}, "restored content does not match the digest"},
      {{kManagerFile, 259}, "refused by the exclusion filter"},
      {{kManagerFile, 260}, "the backup failed"},
      {{kManagerFile, 278}, "list report"},
      {{kManagerFile, 280}, "the report could not be made into a tree"},
      {{kManagerFile, 281}, "the host did not take the report"},
      {{kManagerFile, 288}, "no backup with that digest"},
      {{kManagerFile, 289}, "the restore failed"},
      {{kManagerFile, 297}, "one restore failed; the others go on"},

      {{kContainerFile, 6}, "copy source is not open"},
      {{kContainerFile, 7}, "copy destination is not open"},
      {{kContainerFile, 15}, "reading a chunk failed"},
      {{kContainerFile, 16}, "a chunk was read short"},
      {{kContainerFile, 20}, "writing a chunk failed"},
      {{kContainerFile, 21}, "a chunk was written short"},
      {{kContainerFile, 26}, "reading the last chunk failed"},
      {{kContainerFile, 27}, "the last chunk was read short"},
      {{kContainerFile, 31}, "writing the last chunk failed"},
      {{kContainerFile, 32}, "the last chunk was written short"},
      {{kContainerFile, 37}, "flushing the copy failed"},
      {{kContainerFile, 45}, "string field: file not open"},
      {{kContainerFile, 47}, "string field: length not read"},
      {{kContainerFile, 53}, "string field: bytes not read"},
      {{kContainerFile, 54}, "string field: bytes read short"},
      {{kContainerFile, 65}, "string field: file not open"},
      {{kContainerFile, 66}, "string field: length not written"},
      {{kContainerFile, 74}, "string field: bytes not written"},
      {{kContainerFile, 75}, "string field: bytes written short"},

      {{kPathFile, 12}, "path could not be normalised"},
      {{kPathFile, 19}, "path could not be normalised (an empty list item or path)"},
      {{kPathFile, 20}, "path could not be anonymised"},
      {{kPathFile, 21}, "environment variables in the path could not be expanded"},

      {{kExclusionsFile, 32}, "exclusion list is empty or unset: not in force"},
      {{kExclusionsFile, 39}, "list could not be compiled: not in force"},
      {{kExclusionsFile, 47}, "the module's own process id could not be learnt"},
      {{kExclusionsFile, 75}, "the file was changed by the module's own process"},
      {{kExclusionsFile, 83}, "the path is in no included folder"},
      {{kExclusionsFile, 84}, "the path is in no included folder"},
      {{kExclusionsFile, 89}, "the path is in an excluded folder"},
      {{kExclusionsFile, 97}, "the extension is not included"},
      {{kExclusionsFile, 98}, "the extension is not included"},
      {{kExclusionsFile, 103}, "the extension is excluded"},

      {{kListFile, 17}, "an empty list item was dropped"},
  };
  return messages;
}

}  // namespace

std::string LevelName(uint32_t level) {
  switch (level) {
    case 1:
      return "debug";
    case 3:
      return "warning";
    case 5:
      return "error";
    default:
      return "level " + std::to_string(level);
  }
}

std::string SourceName(uint32_t fileId) {
  const auto found = Sources().find(fileId);
  return found == Sources().end() ? Hex(fileId) : found->second;
}

std::string FunctionName(uint32_t functionId) {
  const auto found = Functions().find(functionId);
  return found == Functions().end() ? Hex(functionId) : found->second;
}

std::string DescribeEntry(const Tarnel::Log::Entry& entry) {
  const auto found = Messages().find({entry.fileId, entry.line});
  std::string text = found == Messages().end() ? "message " + Hex(entry.messageId) : found->second;
  if (entry.sizeCount == 2) {
    // Every entry with two sizes says that the first exceeds the second, but
    // for the short container, which says the reverse.
    const bool shorter = entry.fileId == kManagerFile && entry.line == 242;
    text += ": " + std::to_string(entry.sizes[0]) + (shorter ? " < " : " > ") +
            std::to_string(entry.sizes[1]);
  }
  return text;
}

}  // namespace Vorn::HostTool
