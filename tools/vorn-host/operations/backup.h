#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exclusions/exclusions.h"
#include "tools/vorn-host/detect/content_profile.h"
#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/driver/module_settings.h"
#include "tools/vorn-host/operations/eviction_guard.h"
#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

// What came of one event 403.
enum class BackupOutcome {
  kBackedUp,     // the module stored a new container
  kAlreadyHeld,  // the module took the file; the store held its content before
  kRefused,      // the exclusion filter refused it (the module's own process included)
  kEmpty,        // an empty file: there is nothing to keep
  kTooLarge,     // larger than the store's limit for one file
  kGone,         // the file vanished before the module could read it
  kNoRoom,       // its admission would evict the newest version of another owner's file
  kFailed,       // anything else: the file is not protected
};

struct BackupResult {
  BackupOutcome outcome = BackupOutcome::kFailed;
  // For kBackedUp and kAlreadyHeld: the digest of a container the store holds
  // now, of the content the module copied. Empty when the host cannot tell
  // which content that was (the file changed while it was backed up).
  std::string digest;
  // For the others: why, with the system's reason where there is one.
  std::string reason;
  // kFailed because the file kept changing while it was copied: its writer's
  // next close brings it back, so it is no loss yet.
  bool stillChanging = false;
  // The backups the module evicted to make room for this one, oldest first
  // (known with a guard).
  std::vector<EvictionGuard::Evicted> evicted;
  // For kBackedUp and kAlreadyHeld: what the content the module copied looks
  // like, from the host's read of it (not known when the digest is not).
  ContentProfile profile;
  // A backup that the catalogue could not record: why. The content is held
  // all the same, and the catalogue learns of it from the container later.
  std::string unrecorded;
};

// The store's rules for one file as the module applies them before it copies
// anything: the exclusion lists and the size limits, read from the settings
// the module was given. The host decides with them why the module refused a
// file, since the module answers an event with a bool alone. Read-only once
// made; any thread.
class BackupRules {
 public:
  explicit BackupRules(SettingsProvider& settings);
  BackupRules(const BackupRules&) = delete;
  BackupRules& operator=(const BackupRules&) = delete;

  // The point the exclusion filter would log a refusal of `path`, written by
  // `processId`, at; nothing when it lets the file pass.
  std::optional<LogPoint> Refusal(const std::string& path, uint32_t processId) const;
  const StoreLimits& Limits() const { return limits; }

 private:
  Backup::Exclusions exclusions;
  StoreLimits limits;
};

// Delivers event 403 for `path`, changed by `processId`, on the calling thread
// and tells what came of it, from what the host sees itself: the file before
// and after the event, the store's rules, and the container of the file's
// digest in `backupDirectory`, the same before and after the event when the
// store held the content already. The host reads the file once, to learn its
// digest, besides what the module reads. A file written while the module
// copied it is tried again after a pause, a few times. A file of several
// names that its writer may not read is refused before the module sees it.
// With a `catalogue`, a content held under a known digest is recorded there
// as this path's, with the file's size, mode, owner, time and writer.
// With a `guard`, a new content whose admission would make the module evict
// the newest version of another owner's file is not fed (kNoRoom).
BackupResult BackUpFile(ModuleSession& session, const BackupRules& rules, const std::string& path,
                        uint32_t processId, const std::string& backupDirectory,
                        Catalogue* catalogue = nullptr, EvictionGuard* guard = nullptr);

}  // namespace Vorn::HostTool
