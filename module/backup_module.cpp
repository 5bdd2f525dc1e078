#include "module/backup_module.h"

#include <thread>

#include "backup/scope_guard.h"
#include "host/event_records.h"
#include "module/base/allocator.h"
#include "module/event_record.h"
#include "module/base/log_point.h"

namespace Vorn::Module {

namespace {

constexpr uint32_t kEventIds[] = {Events::kFileChange, Events::kList, Events::kRestoreOne,
                                  Events::kRestoreAll, Events::kEndOfList};

bool ReadyOrLog(bool ready, LogPoint point) {
  if (!ready) {
    Log(point);
  }
  return ready;
}

}  // namespace

// Every operation below is a thin wrapper: nothing may leave it towards the
// host, so each catches everything and answers its failure value.

bool Backup::HandleEvent(const void* record) {
  eventsInFlight.fetch_add(1);
  // Declared first so that it runs last: nothing of the object is touched once
  // the count has dropped.
  Vorn::Backup::ScopeGuard leave([this] { eventsInFlight.fetch_sub(1); });
  try {
    if (!Ready()) {
      Log(LogPoint::kEventNotReady);
      return false;
    }
    if (record == nullptr) {
      return false;
    }
    std::lock_guard lock(eventMutex);
    // A Stop may have come between the check above and the lock; the event
    // that waited for it must then leave the store alone.
    if (!Ready()) {
      Log(LogPoint::kEventNotReady);
      return false;
    }
    return Dispatch(static_cast<const unsigned char*>(record));
  } catch (...) {
    return false;
  }
}

bool Backup::Dispatch(const unsigned char* record) {
  const uint32_t id = ReadUInt32At(record, Events::kHeaderOffset) & Events::kIdMask;
  switch (id) {
    case Events::kList:
      if (!manager.ReportList()) {
        Log(LogPoint::kListFailed);
        return false;
      }
      return true;
    case Events::kRestoreOne:
      if (!manager.RestoreByDigest(TextByOffsetAt(record, Events::kRestoreOneDigestOffset),
                                   TextAt(record, Events::kRestoreOneDestination))) {
        Log(LogPoint::kRestoreOneFailed);
        return false;
      }
      return true;
    case Events::kRestoreAll:
      if (!manager.RestoreAll(TextAt(record, Events::kRestoreAllDestination))) {
        Log(LogPoint::kRestoreAllFailed);
        return false;
      }
      return true;
    case Events::kFileChange:
      if (!manager.BackupRequest(TextByOffsetAt(record, Events::kFileChangePathOffset),
                                 ReadUInt32At(record, Events::kFileChangeProcessId))) {
        Log(LogPoint::kFileChangeFailed);
        return false;
      }
      return true;
    default:
      return false;
  }
}

bool Backup::Start() {
  try {
    std::lock_guard lock(eventMutex);
    if (!initialised || started) {
      Log(LogPoint::kStartWrongState);
      return false;
    }
    if (!manager.Start()) {
      Log(LogPoint::kStartFailed);
      return false;
    }
    started = true;
    return true;
  } catch (...) {
    return false;
  }
}

bool Backup::Refresh() {
  try {
    std::lock_guard lock(eventMutex);
    if (!ReadyOrLog(Ready(), LogPoint::kRefreshWrongState)) {
      return false;
    }
    if (!manager.Refresh()) {
      Log(LogPoint::kRefreshFailed);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool Backup::Stop() {
  try {
    std::lock_guard lock(eventMutex);
    if (!ReadyOrLog(Ready(), LogPoint::kStopWrongState)) {
      return false;
    }
    // Under the mutex: once Stop returns, no event is inside the store, and
    // those waiting for the mutex find the flags cleared.
    initialised = false;
    started = false;
    manager.Stop();
    return true;
  } catch (...) {
    return false;
  }
}

bool Backup::Reserved4() { return true; }

void Backup::Reserved5() {}

bool Backup::Reserved6() { return true; }

const uint32_t* Backup::GetEventIds() { return kEventIds; }

void* Backup::QueryInterface(uint32_t id) {
  if (id != Comm::Interfaces::IBackup::kId) {
    return nullptr;
  }
  return static_cast<Comm::Interfaces::IBackup*>(this);
}

bool Backup::Initialise(Host::IHostObject* host, Host::ISettingsProvider* settings) {
  try {
    // Waits for the events in flight: the manager is set up anew below.
    std::lock_guard lock(eventMutex);
    if (initialised || started) {
      Log(LogPoint::kInitialiseWrongState);
      return false;
    }
    hostObject = host;
    if (hostObject == nullptr) {
      Log(LogPoint::kInitialiseHostNull);
      return false;
    }
    if (!manager.Init(host, settings)) {
      Log(LogPoint::kInitialiseFailed);
      return false;
    }
    initialised = true;
    return true;
  } catch (...) {
    return false;
  }
}

bool Backup::IsReady1() {
  try {
    return ReadyOrLog(Ready(), LogPoint::kIsReady1NotReady);
  } catch (...) {
    return false;
  }
}

bool Backup::IsReady2() {
  try {
    return ReadyOrLog(Ready(), LogPoint::kIsReady2NotReady);
  } catch (...) {
    return false;
  }
}

bool Backup::IsReady3() {
  try {
    return ReadyOrLog(Ready(), LogPoint::kIsReady3NotReady);
  } catch (...) {
    return false;
  }
}

uint64_t Backup::Reserved13() { return 0; }

void* Backup::Destroy(uint32_t flags) {
  // The members are destroyed in reverse order of their declaration: the
  // manager (with its index and filter), then the mutex. The interface's table
  // then takes the place of this class's, so that a host releasing the block
  // through slot 15 afterwards destroys nothing a second time.
  void* const storage = static_cast<Interface*>(this);
  {
    std::lock_guard lock(eventMutex);
    initialised = false;
    started = false;
  }
  // Events that entered before the flags were cleared leave without touching
  // the store; the mutex must outlive the last of them.
  while (eventsInFlight.load() != 0) {
    std::this_thread::yield();
  }
  this->~Backup();
  ResetTable(storage);
  if ((flags & 1u) != 0) {
    FreeBlock(storage);
  }
  return storage;
}

}  // namespace Vorn::Module
