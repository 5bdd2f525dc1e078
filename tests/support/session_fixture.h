#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "backup/paths.h"
#include "host/tarnel/path.h"
#include "tests/support/module_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/backup.h"

namespace Vorn::Testing {

// The built module opened in a session as vorn-host opens it, on a store of
// its own, with a folder of files to back up: for the tests of what the
// host's operations make of the module's answers.
class SessionFixture : public ::testing::Test {
 protected:
  // Settings the module reads at Initialise; called before the session opens.
  virtual void Configure(HostTool::SettingsProvider& /*settings*/) {}

  void SetUp() override {
    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
    ASSERT_TRUE(Tarnel::OS::Path::Init(false));
    HostTool::InstallLogSink(HostTool::LogFormat::kNone);
    Configure(session.Settings());
    std::string error;
    ASSERT_TRUE(session.Open(ModulePath(), error)) << error;
    rules = std::make_unique<HostTool::BackupRules>(session.Settings());
    backupDirectory = Backup::JoinPath(store.Path(), "backup");
  }

  void TearDown() override {
    std::string error;
    EXPECT_TRUE(session.Close(error)) << error;
    HostTool::RemoveLogSink();
  }

  // Writes `content` to `name` below the files' folder (unless null) and backs
  // it up as written by process 1.
  HostTool::BackupResult Back(const std::string& name, const char* content) {
    const std::string path = files / name;
    if (content != nullptr) {
      WriteFile(path, content);
    }
    return HostTool::BackUpFile(session, *rules, path, 1, backupDirectory);
  }

  TempDir store;
  TempDir files;
  HostTool::ModuleSession session;
  std::unique_ptr<HostTool::BackupRules> rules;
  std::string backupDirectory;
};

}  // namespace Vorn::Testing
