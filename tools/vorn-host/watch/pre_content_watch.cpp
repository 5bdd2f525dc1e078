#include "tools/vorn-host/watch/pre_content_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/vorn-host/watch/watch_scope.h"

namespace Vorn::HostTool {

namespace {

// Newer than the system's headers.
#ifndef FAN_PRE_ACCESS
constexpr uint64_t FAN_PRE_ACCESS = 0x00100000;
#endif
constexpr uint32_t DenyWithErrno(int error) {
  return FAN_DENY | ((static_cast<uint32_t>(error) & 0xff) << 24);
}

constexpr uint64_t kEvents = FAN_PRE_ACCESS | FAN_OPEN_PERM;
constexpr auto kReaderTick = std::chrono::milliseconds(200);

bool IsOwnThread(pid_t thread) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(thread));
  return thread > 0 && access(path, F_OK) == 0;
}

std::string DescriptorPath(int descriptor) {
  char link[48];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char target[4096];
  const ssize_t size = readlink(link, target, sizeof target);
  return size > 0 && static_cast<size_t>(size) < sizeof target
             ? std::string(target, static_cast<size_t>(size))
             : std::string();
}

// The system call a thread is blocked in, as /proc/TID/syscall shows it.
struct BlockedCall {
  long number = -1;
  unsigned long arguments[6] = {};
};

bool ReadBlockedCall(pid_t thread, BlockedCall& call) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(thread));
  const Tarnel::Posix::Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.IsValid()) {
    return false;
  }
  char text[256];
  const ssize_t size = read(file.Get(), text, sizeof text - 1);
  if (size <= 0) {
    return false;
  }
  text[size] = '\0';
  // "running" or a bare "-1 ..." (not in a system call) tell nothing.
  return std::sscanf(text, "%ld %lx %lx %lx %lx %lx %lx", &call.number, &call.arguments[0],
                     &call.arguments[1], &call.arguments[2], &call.arguments[3], &call.arguments[4],
                     &call.arguments[5]) == 7 &&
         call.number >= 0;
}

// Whether descriptor `number` of `thread` refers to the file `file`.
bool SameFile(pid_t thread, unsigned long number, const struct stat& file) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%lu", static_cast<int>(thread), number);
  struct stat status {};
  return stat(path, &status) == 0 && status.st_dev == file.st_dev && status.st_ino == file.st_ino;
}

// Whether open flags can change a file's content.
bool WritesOnOpen(unsigned long flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

// Whether an access held at OPEN_PERM opens the file for writing. What cannot
// be told (an open from io_uring, a kernel thread) counts as writing.
bool OpenWrites(pid_t thread) {
  BlockedCall call;
  if (!ReadBlockedCall(thread, call)) {
    return true;
  }
  switch (call.number) {
#ifdef SYS_open
    case SYS_open:
      return WritesOnOpen(call.arguments[1]);
#endif
    case SYS_openat:
    case SYS_open_by_handle_at:
      return WritesOnOpen(call.arguments[2]);
#ifdef SYS_openat2
    case SYS_openat2: {
      // The flags are the first field of the caller's struct open_how.
      uint64_t flags = 0;
      iovec local{&flags, sizeof flags};
      iovec remote{reinterpret_cast<void*>(call.arguments[2]), sizeof flags};
      return process_vm_readv(thread, &local, 1, &remote, 1, 0) != sizeof flags ||
             WritesOnOpen(static_cast<unsigned long>(flags));
    }
#endif
    case SYS_execve:
    case SYS_execveat:
      return false;
    default:
      return true;
  }
}

// Whether an access held at PRE_ACCESS (reads and writes raise the same event)
// is about to change the file `file`. What cannot be told counts as a change.
bool AccessWrites(pid_t thread, const struct stat& file) {
  BlockedCall call;
  if (!ReadBlockedCall(thread, call)) {
    return true;
  }
  switch (call.number) {
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_readahead:
    case SYS_fadvise64:
    case SYS_madvise:
    case SYS_execve:
    case SYS_execveat:
      return false;
    case SYS_mmap:
      // Stores through a shared writable mapping raise no event of their own.
      return (call.arguments[2] & PROT_WRITE) != 0 && (call.arguments[3] & MAP_SHARED) != 0;
    case SYS_sendfile:
      return SameFile(thread, call.arguments[0], file);
    case SYS_splice:
    case SYS_copy_file_range:
      return SameFile(thread, call.arguments[2], file);
    default:
      return true;
  }
}

uint32_t ProcessOfThread(pid_t thread) {
  std::ifstream status("/proc/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      return static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
    }
  }
  return static_cast<uint32_t>(thread);
}

// "ext4 at /mnt" for the file system of device `device`, from mountinfo.
std::string DescribeDevice(dev_t device) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (numbers != wanted) {
      continue;
    }
    const size_t separator = line.find(" - ");
    std::string type = "file system";
    if (separator != std::string::npos) {
      std::istringstream rest(line.substr(separator + 3));
      rest >> type;
    }
    return type + " at " + point;
  }
  return "device " + wanted;
}

void CloseAllBut(int first, int second) {
  const unsigned low = static_cast<unsigned>(std::min(first, second));
  const unsigned high = static_cast<unsigned>(std::max(first, second));
  if (low > 3) {
    close_range(3, low - 1, 0);
  }
  if (high > low + 1) {
    close_range(low + 1, high - 1, 0);
  }
  close_range(high + 1, ~0u, 0);
}

[[noreturn]] void SuperviseAndExit(pid_t parent, int group, int channel, int timeoutMs) {
  for (;;) {
    pollfd wait{channel, POLLIN, 0};
    const int ready = poll(&wait, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      close(group);
      _exit(1);
    }
    if (ready == 0) {
      // Silent for too long: stopped or hung. Ending it and closing our copy
      // of the group lets every access it holds go on.
      kill(parent, SIGKILL);
      close(group);
      static const char kMessage[] =
          "vorn-host: the watch stopped answering file accesses; it was ended so that no "
          "writer stays blocked\n";
      const ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
      (void)ignored;
      _exit(1);
    }
    char beats[64];
    const ssize_t size = read(channel, beats, sizeof beats);
    if (size < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (size <= 0 || std::memchr(beats, 'q', static_cast<size_t>(size)) != nullptr) {
      // The process ended (its end of the connection closed) or is done.
      close(group);
      _exit(0);
    }
  }
}

}  // namespace

Supervisor::~Supervisor() { Finish(); }

bool Supervisor::Start(int group, std::chrono::milliseconds timeout, std::string& error) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("cannot start the supervisor: ") + std::strerror(errno);
    return false;
  }
  // Ours and the supervisor's end; the child leaves by _exit, so these close
  // in this process alone.
  Tarnel::Posix::Descriptor own(ends[0]);
  const Tarnel::Posix::Descriptor theirs(ends[1]);
  const pid_t parent = getpid();
  const int timeoutMs = static_cast<int>(std::max<int64_t>(timeout.count(), 100));
  pid = fork();
  if (pid < 0) {
    error = std::string("cannot start the supervisor: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
    CloseAllBut(group, ends[1]);
    SuperviseAndExit(parent, group, ends[1], timeoutMs);
  }
  channel = std::move(own);
  return true;
}

bool Supervisor::Beat() {
  if (!channel.IsValid()) {
    return false;
  }
  const char beat = 'b';
  return send(channel.Get(), &beat, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 || errno == EAGAIN ||
         errno == EINTR;
}

void Supervisor::Finish() {
  if (channel.IsValid()) {
    const char quit = 'q';
    const ssize_t ignored = send(channel.Get(), &quit, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    channel.Reset();
  }
  if (pid > 0) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

PreContentGuard::~PreContentGuard() {
  supervisor.Finish();
  group.Reset();
  wakeup.Reset();
}

bool PreContentGuard::Start(const PreContentOptions& given, std::string& error, bool& unavailable) {
  options = given;
  unavailable = false;
  // Unlimited queue: a full limited one lets accesses through unanswered.
  // Unlimited marks: without its ignore mark a copied file would be copied
  // again at every change.
  group.Reset(fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID |
                                FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!group.IsValid()) {
    unavailable = errno == EPERM || errno == EINVAL || errno == ENOSYS;
    error = errno == EPERM ? std::string("holding writers needs root (CAP_SYS_ADMIN)")
                           : std::string("fanotify: ") + std::strerror(errno);
    return false;
  }
  for (const std::string& directory : options.directories) {
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      error = directory + " is no directory";
      return false;
    }
    const bool known = std::any_of(fileSystems.begin(), fileSystems.end(), [&](const auto& marked) {
      return marked.first == status.st_dev;
    });
    if (known) {
      continue;
    }
    if (fanotify_mark(group.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEvents, AT_FDCWD,
                      directory.c_str()) != 0) {
      const int reason = errno;
      unavailable = true;
      const std::string where = DescribeDevice(status.st_dev);
      error = reason == EINVAL ? "this kernel has no pre-content events"
              : reason == EOPNOTSUPP || reason == ENODEV || reason == EXDEV
                  ? "the " + where + " has no pre-content events"
                  : "cannot hold writers on the " + where + ": " + std::strerror(reason);
      return false;
    }
    fileSystems.emplace_back(status.st_dev, DescribeDevice(status.st_dev));
  }
  wakeup.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup.IsValid()) {
    error = std::strerror(errno);
    return false;
  }
  if (options.supervisorTimeout.count() > 0 &&
      !supervisor.Start(group.Get(), options.supervisorTimeout, error)) {
    return false;
  }
  return true;
}

std::string PreContentGuard::Describe() const {
  std::string text;
  for (const auto& marked : fileSystems) {
    text += (text.empty() ? "" : ", ") + marked.second;
  }
  return text;
}

bool PreContentGuard::Protected(const std::string& path) const {
  for (const std::string& prefix : options.ignoredPrefixes) {
    if (path == prefix || Below(path, prefix)) {
      return false;
    }
  }
  return std::any_of(options.directories.begin(), options.directories.end(),
                     [&path](const std::string& root) { return Below(path, root); });
}

int PreContentGuard::RefusalOf(const Job::Waiter& waiter, bool refuse) const {
  if (!waiter.writes) {
    return 0;
  }
  if (options.blocked != nullptr && options.blocked->Contains(waiter.processId)) {
    return EPERM;
  }
  return refuse ? EIO : 0;
}

void PreContentGuard::Answer(int descriptor, bool allow, int error) {
  fanotify_response response{};
  response.fd = descriptor;
  response.response = allow ? FAN_ALLOW : error != 0 ? DenyWithErrno(error) : FAN_DENY;
  // A failure means the waiting access is gone (its process was killed).
  while (write(group.Get(), &response, sizeof response) < 0 && errno == EINTR) {
  }
}

bool PreContentGuard::Ignore(int descriptor, uint64_t mask) {
  // Evictable: the kernel may drop it with the inode, which costs one more
  // (harmless) backup of content already held.
  return fanotify_mark(group.Get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE, mask,
                       descriptor, nullptr) == 0;
}

void PreContentGuard::NewRound() {
  {
    std::lock_guard lock(mutex);
    roundRequested = true;
  }
  const uint64_t one = 1;
  const ssize_t ignored = write(wakeup.Get(), &one, sizeof one);
  (void)ignored;
}

void PreContentGuard::Stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  const uint64_t one = 1;
  const ssize_t ignored = write(wakeup.Get(), &one, sizeof one);
  (void)ignored;
}

void PreContentGuard::StartRound() {
  {
    std::lock_guard lock(mutex);
    ++round;
    roundRequested = false;
    copied.clear();
  }
  // Drops every ignore mark (the only inode marks of the group); the file
  // system marks stay.
  fanotify_mark(group.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  ++counters.rounds;
}

void PreContentGuard::Announce(std::string line) {
  std::lock_guard lock(mutex);
  notices.push_back(std::move(line));
  noticeReady.notify_all();
}

void PreContentGuard::HandleEvent(int descriptor, uint64_t mask, pid_t thread) {
  struct stat status {};
  if ((mask & kEvents) == 0 || IsOwnThread(thread) || fstat(descriptor, &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    Answer(descriptor, true);
    close(descriptor);
    ++counters.passed;
    return;
  }
  const std::string path = DescriptorPath(descriptor);
  if (!Protected(path)) {
    // Free for the rest of the round. A file with several names might be
    // reached through one in a folder later, so it keeps costing an event.
    if (status.st_nlink <= 1) {
      Ignore(descriptor, kEvents);
    }
    Answer(descriptor, true);
    close(descriptor);
    ++counters.passed;
    return;
  }
  const bool writes =
      (mask & FAN_OPEN_PERM) != 0 ? OpenWrites(thread) : AccessWrites(thread, status);
  const uint32_t processId = writes || options.onRead ? ProcessOfThread(thread) : 0;
  if (writes && options.blocked != nullptr && options.blocked->Contains(processId)) {
    // A writer stopped as an attack that the kernel still lets finish a call.
    Answer(descriptor, false, EPERM);
    close(descriptor);
    ++counters.denied;
    return;
  }
  const FileKey key{status.st_dev, status.st_ino};
  std::unique_lock lock(mutex);
  if (!stopping) {
    const auto found = jobs.find(key);
    if (copied.contains(key)) {
      // Copied in this round: an event raised before the ignore mark was
      // placed, or one the mark could not be placed for.
    } else if (found != jobs.end()) {
      if (writes && !found->second.abandoned) {
        // The backup under way is taken of the content before this change too.
        found->second.held.push_back({descriptor, true, processId});
        return;
      }
    } else if (status.st_size == 0) {
      // Nothing to keep; what is written now is new content for the next round.
      lock.unlock();
      Ignore(descriptor, kEvents);
    } else if (writes || options.onRead) {
      Job& job = jobs[key];
      job.file.path = path;
      job.file.processId = processId;
      job.file.forRead = !writes;
      job.round = round;
      job.held.push_back({descriptor, writes, processId});
      job.deadline = std::chrono::steady_clock::now() + options.holdLimit;
      queue.Push(static_cast<uint32_t>(status.st_uid), key);
      workReady.notify_one();
      ++counters.held;
      return;
    }
    // A read is answered at once but earns no ignore mark: truncate(2) by
    // name raises the very event a read does and nothing else, so a file only
    // read so far must keep raising it until it has been backed up.
  }
  if (lock.owns_lock()) {
    lock.unlock();
  }
  Answer(descriptor, true);
  close(descriptor);
  ++counters.passed;
}

void PreContentGuard::ReadEvents() {
  alignas(fanotify_event_metadata) char buffer[16384];
  // A bounded number of reads, so that under a flood of events the caller
  // still beats for the supervisor and lets writers go at the hold limit.
  for (int batch = 0; batch < 16; ++batch) {
    const ssize_t length = read(group.Get(), buffer, sizeof buffer);
    if (length <= 0) {
      return;
    }
    size_t offset = 0;
    while (offset + sizeof(fanotify_event_metadata) <= static_cast<size_t>(length)) {
      fanotify_event_metadata event;
      std::memcpy(&event, buffer + offset, sizeof event);
      if (event.event_len < sizeof event ||
          offset + event.event_len > static_cast<size_t>(length)) {
        break;
      }
      offset += event.event_len;
      if (event.fd < 0) {
        continue;
      }
      if (event.vers != FANOTIFY_METADATA_VERSION) {
        Answer(event.fd, true);
        close(event.fd);
        continue;
      }
      HandleEvent(event.fd, event.mask, event.pid);
    }
  }
}

void PreContentGuard::ExpireHolds(bool everything) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Job::Waiter> release;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex);
    for (auto entry = jobs.begin(); entry != jobs.end();) {
      Job& job = entry->second;
      if (job.abandoned || (!everything && job.deadline > now)) {
        ++entry;
        continue;
      }
      if (!job.held.empty() && !everything) {
        ++counters.timedOut;
        lines.push_back("let go       " + job.file.path + " (pid " +
                        std::to_string(job.file.processId) + "): no backup within " +
                        std::to_string(options.holdLimit.count()) + " ms" +
                        (options.denyOnFailure ? "; the change was refused" : ""));
      }
      release.insert(release.end(), job.held.begin(), job.held.end());
      job.held.clear();
      if (!job.started) {
        queue.Erase(entry->first);
        entry = jobs.erase(entry);
      } else {
        job.abandoned = true;
        ++entry;
      }
    }
  }
  for (const Job::Waiter& waiter : release) {
    const int error = RefusalOf(waiter, options.denyOnFailure && !everything);
    if (error != 0) {
      ++counters.denied;
    }
    Answer(waiter.descriptor, error == 0, error);
    close(waiter.descriptor);
  }
  for (std::string& line : lines) {
    Announce(std::move(line));
  }
}

void PreContentGuard::Work(const Backup& backup) {
  for (;;) {
    FileKey key{};
    HeldFile file;
    uint64_t jobRound = 0;
    {
      std::unique_lock lock(mutex);
      workReady.wait(lock, [this] { return finished || !queue.Empty(); });
      if (!queue.Pop(key)) {
        return;
      }
      Job& job = jobs.at(key);
      job.started = true;
      file = job.file;
      jobRound = job.round;
    }
    const BackupOutcome outcome = backup(file);
    // A failed backup is tried again at the next change only when that
    // change is refused; otherwise the file is left alone for the round.
    const bool refuse = outcome == BackupOutcome::kFailed && options.denyOnFailure;
    std::vector<Job::Waiter> held;
    {
      std::lock_guard lock(mutex);
      const auto found = jobs.find(key);
      held = std::move(found->second.held);
      jobs.erase(found);
      // Under the lock, so that a new round (which counts up under it, then
      // flushes) never finds an ignore mark of the round before.
      if (jobRound == round && !refuse) {
        copied.insert(key);
        if (!held.empty()) {
          Ignore(held.front().descriptor, kEvents);
        }
      }
    }
    for (const Job::Waiter& waiter : held) {
      const int error = RefusalOf(waiter, refuse);
      if (error != 0) {
        ++counters.denied;
      }
      Answer(waiter.descriptor, error == 0, error);
      close(waiter.descriptor);
    }
  }
}

void PreContentGuard::Run(const Backup& backup, const Notice& notice) {
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(1u, options.workers); ++i) {
    workers.emplace_back([this, &backup] { Work(backup); });
  }
  std::atomic<bool> noticesDone{false};
  std::thread announcer([this, &notice, &noticesDone] {
    std::unique_lock lock(mutex);
    for (;;) {
      noticeReady.wait(lock, [&] { return !notices.empty() || noticesDone.load(); });
      while (!notices.empty()) {
        std::string line = std::move(notices.front());
        notices.pop_front();
        lock.unlock();
        notice(line);
        lock.lock();
      }
      if (noticesDone) {
        return;
      }
    }
  });

  auto nextRound = std::chrono::steady_clock::now() + options.roundInterval;
  auto lastBeat = std::chrono::steady_clock::time_point{};
  bool supervised = supervisor.Pid() > 0;
  // While stopping, the reader keeps answering (at once) until the last
  // backup under way is over, since that backup's own reads raise events.
  const auto serve = [&](bool finishing) {
    pollfd waits[2] = {{group.Get(), POLLIN, 0}, {wakeup.Get(), POLLIN, 0}};
    if (poll(waits, 2, static_cast<int>(kReaderTick.count())) > 0 && waits[1].revents != 0) {
      uint64_t count = 0;
      const ssize_t ignored = read(wakeup.Get(), &count, sizeof count);
      (void)ignored;
    }
    ReadEvents();
    const auto now = std::chrono::steady_clock::now();
    if (supervised && now - lastBeat >= kReaderTick) {
      lastBeat = now;
      if (!supervisor.Beat()) {
        supervised = false;
        Announce("the supervisor has gone: a hung watch would now block writers");
      }
    }
    if (finishing) {
      return;
    }
    bool newRound = false;
    {
      std::lock_guard lock(mutex);
      newRound = roundRequested;
    }
    if (newRound || (options.roundInterval.count() > 0 && now >= nextRound)) {
      StartRound();
      nextRound = now + options.roundInterval;
    }
    ExpireHolds(false);
  };

  for (;;) {
    serve(false);
    std::lock_guard lock(mutex);
    if (stopping) {
      break;
    }
  }
  // Stopping: backups not yet begun are dropped and their writers go on;
  // those under way may finish within their hold limit.
  for (;;) {
    std::vector<Job::Waiter> release;
    {
      std::lock_guard lock(mutex);
      for (const FileKey& key : queue.TakeAll()) {
        const auto found = jobs.find(key);
        release.insert(release.end(), found->second.held.begin(), found->second.held.end());
        jobs.erase(found);
      }
    }
    for (const Job::Waiter& waiter : release) {
      Answer(waiter.descriptor, true);
      close(waiter.descriptor);
    }
    bool busy = false;
    {
      std::lock_guard lock(mutex);
      busy = std::any_of(jobs.begin(), jobs.end(),
                         [](const auto& entry) { return !entry.second.abandoned; });
    }
    if (!busy) {
      break;
    }
    serve(true);
    ExpireHolds(false);
  }
  ExpireHolds(true);
  {
    std::lock_guard lock(mutex);
    finished = true;
    workReady.notify_all();
  }
  // A worker still in an abandoned backup may need its reads answered.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    for (std::thread& worker : workers) {
      worker.join();
    }
    joined = true;
    const uint64_t one = 1;
    const ssize_t ignored = write(wakeup.Get(), &one, sizeof one);
    (void)ignored;
  });
  while (!joined) {
    serve(true);
  }
  joiner.join();
  // Closing the group answers anything left and removes every mark.
  fanotify_mark(group.Get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
  ReadEvents();
  group.Reset();
  supervisor.Finish();
  {
    std::lock_guard lock(mutex);
    noticesDone = true;
    noticeReady.notify_all();
  }
  announcer.join();
}

}  // namespace Vorn::HostTool
