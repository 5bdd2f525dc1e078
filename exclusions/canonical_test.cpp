#include "exclusions/canonical.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "exclusions/exclusions.h"
#include "host/tarnel/path.h"
#include "host/tarnel/string.h"
#include "tests/support/heap_count.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

// The three rewrites on a String, one after the other: what the form in the
// caller's memory must equal; the failed step's number, or 0.
uint32_t ThroughAString(const std::string& path, std::string& form) {
  Tarnel::Utils::String text(path.c_str(), false);
  if (!Tarnel::OS::Path::Normalize(text)) {
    return 1;
  }
  if (!Tarnel::OS::Path::Anonymize(text)) {
    return 2;
  }
  if (!Tarnel::OS::Path::ApplyEnvironmentVariables(text)) {
    return 3;
  }
  form.assign(text.text == nullptr ? "" : text.text, text.length);
  return 0;
}

// The form made in the caller's memory takes another road than the String
// rewrites: a separator, a ".." or a home folder treated otherwise there would
// make the decision and the lists disagree on a path.
TEST(Canonicalize, GivesWhatTheThreeRewritesGive) {
  std::vector<std::string> paths = {
      "/",
      "//",
      "/.",
      "/..",
      ".",
      "..",
      "a",
      "a/",
      "a/..",
      "a/../..",
      "../a",
      "./a/./b/",
      "/a//b///c/",
      "/a/b/../../..",
      "/a/./../b",
      "/home",
      "/home/",
      "/home//x",
      "/home/bob",
      "/home/bob/",
      "/home/bob/doc.txt",
      "/home/bob/../alice/x",
      "/root/x",
      "/root",
      "/rootx",
      "${HOME}/x",
      "${HOME}",
      "/srv/${USER}/x",
      "/srv/${UNSET_VORN_X}/y",
      "/srv/${unclosed",
      "/home/~/x",
      "/srv/a/b/c/d/e/f/g/h/summary.DOCX",
  };
  paths.push_back("/" + std::string(3000, 'd') + "/x");  // longer than the caller's room
  std::mt19937 engine(9);
  for (int i = 0; i < 3000; ++i) {
    static const char* const kPieces[] = {"/", "a", "..", ".", "home", "bob", "${HOME}", "~", "x"};
    std::string path;
    for (uint32_t n = 1 + static_cast<uint32_t>(engine() % 8); n > 0; --n) {
      path += kPieces[engine() % (sizeof kPieces / sizeof kPieces[0])];
    }
    paths.push_back(path);
  }
  for (const char* home : {"/home/bob", "/root", "/home", "/", "/srv/homes/carol/"}) {
    Vorn::Testing::SetEnvironment(Vorn::Testing::HomeVariable(), home);
    for (const std::string& path : paths) {
      std::string expected;
      const uint32_t expectedStep = ThroughAString(path, expected);
      char room[64];
      uint32_t length = 0;
      uint32_t step =
          Tarnel::OS::Path::Canonicalize(path.data(), static_cast<uint32_t>(path.size()), room,
                                         sizeof room - 1, length);
      ASSERT_EQ(step, expectedStep) << home << " " << path;
      std::string form;
      if (length <= sizeof room - 1) {
        form.assign(room, length);
        EXPECT_EQ(room[length], '\0');
      } else {
        std::vector<char> more(length + 1);
        step = Tarnel::OS::Path::Canonicalize(path.data(), static_cast<uint32_t>(path.size()),
                                              more.data(), length, length);
        ASSERT_EQ(step, 0u);
        form.assign(more.data(), length);
      }
      EXPECT_EQ(form, expected) << home << " " << path;
    }
  }
  Vorn::Testing::SetEnvironment(Vorn::Testing::HomeVariable(), "/home/bench");
  uint32_t untouched = 77;
  EXPECT_EQ(Tarnel::OS::Path::Canonicalize("", 0, nullptr, 0, untouched), 1u);
  EXPECT_EQ(untouched, 77u);
}

// Each decision copied the reported path and its canonical form through the
// heap, a few blocks every time; a reported file must be decided without one.
TEST(Canonicalize, TheDecisionTakesNoBlock) {
  if (!Vorn::Testing::HeapCountAvailable()) {
    GTEST_SKIP() << "the heap is not counted in this build (a sanitizer, or Windows)";
  }
  Vorn::Testing::SetEnvironment(Vorn::Testing::HomeVariable(), "/home/bench");
  Vorn::HostTool::SettingsProvider provider;
  provider.SetString(Vorn::Backup::Exclusions::kIncludePathsId, "/srv/projects|/home/bench/docs");
  provider.SetString(Vorn::Backup::Exclusions::kIncludeExtensionsId, "docx|xlsx");
  Vorn::Backup::Exclusions exclusions;
  exclusions.Initialize(&provider);
  const struct {
    const char* path;
    bool admitted;
  } cases[] = {
      {"/srv/projects/clients/archive/Reports/Q3/summary.DOCX", true},
      {"/home/bench/docs/budget.xlsx", true},
      {"/srv/projects/clients/archive/./Reports//Q3/../Q4/plan.docx", true},
      {"/home/bench/Downloads/installer/setup-1234.exe", false},
  };
  for (const auto& test : cases) {
    const std::string path = test.path;
    const uint64_t before = Vorn::Testing::HeapBlocksTaken();
    const bool admitted = exclusions.ShouldBackup(path, 42);
    EXPECT_EQ(Vorn::Testing::HeapBlocksTaken() - before, 0u) << path;
    EXPECT_EQ(admitted, test.admitted) << path;
  }
}

// The forms pass only A to Z and the bytes of 0x80 and above through tolower:
// a locale that lowered some other byte, or lowered A to Z otherwise (Turkish
// lowers I to a dotless i), would make a list item and a path meet in another
// form than tolower gives them, and the same file be decided otherwise.
TEST(ToLower, GivesWhatTolowerGivesForEveryByteInEveryLocale) {
  std::string everyByte;
  for (int byte = 1; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  // Locales with their own case rules, made for the test where the system has
  // their sources: none of them need be installed.
  Vorn::Testing::TempDir made;
  std::vector<std::string> locales = {"C", "POSIX", "C.UTF-8"};
  std::string commands;
  for (const auto& [source, charset] :
       {std::pair{"tr_TR", "ISO-8859-9"}, {"de_DE", "ISO-8859-1"}}) {
    if (std::filesystem::exists(std::string("/usr/share/i18n/locales/") + source)) {
      const std::string locale = std::string(source) + "." + charset;
      commands += std::string("localedef -c -i ") + source + " -f " + charset + " '" +
                  (made / locale) + "' >/dev/null 2>&1 & ";
      locales.push_back(locale);
    }
  }
  if (!commands.empty() && std::system((commands + "wait").c_str()) != 0) {
    locales.resize(3);  // no shell to make them with
  }
  Vorn::Testing::SetEnvironment("LOCPATH", made.Path());
  bool turkish = false;
  for (const std::string& locale : locales) {
    if (std::setlocale(LC_CTYPE, locale.c_str()) == nullptr) {
      continue;
    }
    std::string expected = everyByte;
    for (char& byte : expected) {
      byte = static_cast<char>(std::tolower(static_cast<unsigned char>(byte)));
    }
    turkish = turkish || expected['I' - 1] != 'i';
    EXPECT_EQ(Vorn::Backup::ToLower(everyByte), expected) << locale;
    char room[Vorn::Backup::kFormRoom];
    std::string spill;
    EXPECT_EQ(Vorn::Backup::LowerForm(everyByte, room, spill), expected) << locale;
    // A relative path of one component is its own canonical form.
    std::string name = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
    name += everyByte.substr(0x7F);
    std::string lowered = name;
    for (char& byte : lowered) {
      byte = static_cast<char>(std::tolower(static_cast<unsigned char>(byte)));
    }
    EXPECT_EQ(Vorn::Backup::PathFormInto(name, room, spill), lowered) << locale;
  }
  std::setlocale(LC_CTYPE, previous.c_str());
  Vorn::Testing::UnsetEnvironment("LOCPATH");
  if (!turkish) {
    std::printf("note: no locale with its own rule for A to Z could be made here\n");
  }
}

}  // namespace
