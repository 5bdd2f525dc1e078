#include "tools/vorn-host/driver/module_settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host/tarnel/string.h"

namespace {

using Vorn::HostTool::LoadSettings;
using Vorn::HostTool::ParseSettings;
using Vorn::HostTool::SettingsDocument;
using Vorn::HostTool::SettingsProvider;
using Vorn::HostTool::StoreSettings;

// A typo in a settings file must never drop a rule silently: every key the
// module does not know, and every value of the wrong kind, is an error that
// names the key.
TEST(HostSettings, RejectsUnknownKeysAndWrongTypesByName) {
  const std::string kDigest(64, 'a');
  const struct {
    std::string json;
    const char* errorMentions;  // null: accepted
  } cases[] = {
      {R"({})", nullptr},
      {R"({"max_backup_count": 4294967295, "max_total_size": 18446744073709551615})", nullptr},
      {R"({"include_paths": "/a|/b", "exclude_extensions": ""})", nullptr},
      {R"({"max_backup_count": 4294967296})", "max_backup_count"},
      {R"({"max_file_size": -1})", "max_file_size"},
      {R"({"max_file_size": 1.5})", "max_file_size"},
      {R"({"max_total_size": "10"})", "max_total_size"},
      {R"({"include_paths": ["/a"]})", "include_paths"},
      {R"({"exclude_path": "/a"})", "exclude_path"},
      {R"([])", "object"},
      {R"({"a":)", "JSON"},
      // The trust list: a path and a digest, both, or it is refused by entry.
      {R"({"allowed_executables": [], "builtin_allowed": false})", nullptr},
      {R"({"allowed_executables": [{"path": "/usr/bin/make", "sha256": ")" + kDigest + R"("}]})",
       nullptr},
      {R"({"allowed_executables": [{"path": "/usr/bin/make"}]})", "entry 1"},
      {R"({"allowed_executables": [{"sha256": ")" + kDigest + R"("}]})", "entry 1"},
      {R"({"allowed_executables": [{"path": "make", "sha256": ")" + kDigest + R"("}]})",
       "absolute"},
      {R"({"allowed_executables": [{"path": "/a", "sha256": ")" + kDigest +
           R"("}, {"path": "/b", "sha256": ")" + kDigest.substr(1) + R"("}]})",
       "entry 2 (/b)"},
      {R"({"allowed_executables": [{"path": "/a", "sha256": ")" + kDigest + R"(", "name": "a"}]})",
       "entry 1"},
      {R"({"allowed_executables": {"path": "/a"}})", "allowed_executables"},
      {R"({"builtin_allowed": 1})", "builtin_allowed"},
  };
  for (const auto& test : cases) {
    SettingsProvider provider;
    std::string error;
    const bool loaded = LoadSettings(test.json, provider, error);
    if (test.errorMentions == nullptr) {
      EXPECT_TRUE(loaded) << test.json << ": " << error;
    } else {
      EXPECT_FALSE(loaded) << test.json;
      EXPECT_NE(error.find(test.errorMentions), std::string::npos) << error;
    }
  }
}

// A setting read at the wrong id or width (a 64-bit size cut to 32 bits)
// would set the wrong limit; an unset one must give the module's default.
TEST(HostSettings, ProvidesValuesAtTheirIdsAndWidths) {
  SettingsProvider provider;
  std::string error;
  ASSERT_TRUE(LoadSettings(
      R"({"max_backup_count": 3, "max_total_size": 5000000000, "include_extensions": "doc|txt|"})",
      provider, error));
  uint32_t count = 0;
  provider.GetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, &count, 10, 0);
  EXPECT_EQ(count, 3u);
  uint64_t total = 0;
  provider.GetUInt64(Vorn::Backup::Manager::kMaxTotalSizeId, &total, 1, 0);
  EXPECT_EQ(total, 5000000000u);
  uint64_t file = 0;
  provider.GetUInt64(Vorn::Backup::Manager::kMaxFileSizeId, &file, 77, 0);
  EXPECT_EQ(file, 77u);  // unset: the default
  Tarnel::Utils::String text;
  provider.GetString(Vorn::Backup::Exclusions::kIncludeExtensionsId, &text);
  EXPECT_EQ(std::string(text.text, text.length), "doc|txt|");
  provider.GetString(Vorn::Backup::Exclusions::kIncludePathsId, &text);
  EXPECT_EQ(text.text, nullptr);
  EXPECT_TRUE(provider.WasRead(Vorn::Backup::Exclusions::kIncludePathsId));
  EXPECT_FALSE(provider.WasRead(Vorn::Backup::Exclusions::kExcludePathsId));
}

// The trust list is the host's: the module must never be given it, and a
// store's kept settings must bring it back as it was written, or a watch
// started later would trust another list than the one the user gave.
TEST(HostSettings, KeepsTheTrustListForTheHostAlone) {
  const std::string json = R"({"allowed_executables": [{"path": "/opt/b/sync", "sha256": ")" +
                           std::string(64, 'B') +
                           R"("}], "builtin_allowed": false, "max_backup_count": 9})";
  StoreSettings settings;
  std::set<uint32_t> given;
  std::string error;
  ASSERT_TRUE(ParseSettings(json, settings, given, error)) << error;
  ASSERT_EQ(settings.allowedExecutables.size(), 1u);
  EXPECT_EQ(settings.allowedExecutables[0].path, "/opt/b/sync");
  EXPECT_EQ(settings.allowedExecutables[0].sha256, std::string(64, 'b'));
  EXPECT_FALSE(settings.builtinAllowed);
  StoreSettings again;
  ASSERT_TRUE(ParseSettings(SettingsDocument(settings), again, given, error)) << error;
  EXPECT_EQ(again, settings);
  EXPECT_TRUE(StoreSettings().builtinAllowed);

  SettingsProvider provider;
  ASSERT_TRUE(LoadSettings(json, provider, error)) << error;
  Tarnel::Utils::String text;
  uint32_t flag = 0;
  for (const uint32_t id :
       {Vorn::HostTool::kAllowedExecutablesKey, Vorn::HostTool::kBuiltinAllowedKey}) {
    EXPECT_FALSE(provider.GetString(id, &text)) << id;
    EXPECT_FALSE(provider.GetUInt32(id, &flag, 0, 0)) << id;
  }
}

}  // namespace
