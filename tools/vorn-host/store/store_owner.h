#pragma once

#include <string>

namespace Vorn::HostTool {

// Whether the store at `storeDirectory` is this process's own where that
// matters: when it runs privileged (as root, or set-user-id). Whoever else can
// write the store folder or the files in it can hold its lock and serve its
// socket, answering root's commands and learning every path root backs up; can
// set the limits its next load evicts by; or can put a link where the backup
// folder was and have root's module write and delete in a folder of theirs.
//
// So the store folder, and of backup/, vorn.lock, settings.json and
// watch-state.json those that exist, must each be of its kind (a folder, a
// file; no link), owned by the effective user and writable by no group and no
// other user. Each is opened without following a link, the store folder first
// and the others relative to it, and what was opened is what is looked at:
// once the folder passes, no other user can change what stands in it, so the
// paths the commands go on to use lead where the check looked. Folders above
// the store are the caller's to choose.
//
// True when the store passes, or when the process is not privileged (a user's
// own commands on a store of theirs, however they set it up). False with
// `error` naming the first that fails and what would make it pass.
bool StoreIsOwn(const std::string& storeDirectory, std::string& error);

}  // namespace Vorn::HostTool
