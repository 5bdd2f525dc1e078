// A plan that differs from what the load does makes the load delete, evict or
// overwrite the wrong container, and the host's check report the wrong files.
#include "backup/load_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Vorn::Backup::LoadCandidate;
using Vorn::Backup::LoadDecision;
using Vorn::Backup::LoadLimits;
using Vorn::Backup::LoadOutcome;
using Vorn::Backup::Manager;
using Vorn::Backup::PlanLoad;
using Vorn::Backup::ReadFault;

// Short stand-ins for digests: the plan only compares them with names.
LoadCandidate Sound(const std::string& name, const std::string& digest, uint64_t size = 10) {
  LoadCandidate file;
  file.name = name;
  file.storeName = name.size() == 2 || name.rfind("tmp", 0) == 0;
  file.sound = true;
  file.record.sha256 = digest;
  file.record.size = size;
  return file;
}

LoadCandidate Refused(const std::string& name, ReadFault fault,
                      Vorn::LogPoint point = Vorn::LogPoint::kReadDigestMismatch) {
  LoadCandidate file = Sound(name, "");
  file.sound = false;
  file.record = {};
  file.problem.fault = fault;
  file.problem.point = point;
  return file;
}

// One decision as the table spells it: the outcome, then the steps of its turn.
std::string Spelled(const LoadDecision& decision) {
  static const char* const kNames[] =
      {"kept", "renamed", "evicted", "deleted damaged", "deleted too large", "deleted duplicate",
       "left"};
  std::string text = decision.admitted ? "admitted, " : "";
  text += kNames[static_cast<int>(decision.outcome)];
  if (decision.evictions != 0) {
    text += ", evicts " + std::to_string(decision.evictions);
  }
  if (decision.movesAside != Vorn::Backup::kNoFile) {
    text += ", moves aside " + std::to_string(decision.movesAside);
  }
  if (decision.movedAside) {
    text += ", moved aside";
  }
  return text;
}

// Each case beside its near miss: one byte over a limit and at it, a name of
// the store's and a foreign one, the owner of a digest name before and after
// the file lying under it.
TEST(LoadPlan, DecidesEachFileAsTheLoadRulesSay) {
  constexpr auto kDamaged = ReadFault::kDamaged;
  const LoadLimits wide{1000, 1u << 30, 1u << 20};
  const struct {
    const char* name;
    LoadLimits limits;
    std::vector<LoadCandidate> files;  // in the load order
    std::vector<std::string> decisions;
    std::deque<Manager::FileMetadata> indexed = {};
  } cases[] = {
      {"sound under its digest", wide, {Sound("d1", "d1")}, {"admitted, kept"}},
      {"sound under a foreign name", wide, {Sound("copy", "d1")}, {"admitted, renamed"}},
      {"sound under the old temporary name", wide, {Sound("tmp", "d1")}, {"admitted, renamed"}},
      {"damaged, the store's", wide, {Refused("d1", kDamaged)}, {"deleted damaged"}},
      {"damaged, foreign", wide, {Refused("notes", kDamaged)}, {"left"}},
      {"unreadable, the store's", wide, {Refused("d1", ReadFault::kUnreadable)}, {"left"}},
      {"gone before it was read", wide, {Refused("d1", ReadFault::kNone)}, {"left"}},
      {"above the limit when read with it, the store's",
       wide,
       {Refused("d1", kDamaged, Vorn::LogPoint::kReadTooLarge)},
       {"deleted too large"}},
      {"above the limit when read with it, foreign",
       wide,
       {Refused("big", kDamaged, Vorn::LogPoint::kReadTooLarge)},
       {"left"}},
      {"one byte over the file limit",
       {1000, 1000, 100},
       {Sound("d1", "d1", 101)},
       {"deleted too large"}},
      {"at the file limit", {1000, 1000, 100}, {Sound("d1", "d1", 100)}, {"admitted, kept"}},
      {"over the file limit, foreign", {1000, 1000, 100}, {Sound("big", "d1", 101)}, {"left"}},
      {"a duplicate under another name",
       wide,
       {Sound("d1", "d1"), Sound("again", "d1")},
       {"admitted, kept", "deleted duplicate"}},
      {"one over the count: the oldest goes",
       {2, 1u << 30, 1u << 20},
       {Sound("d1", "d1"), Sound("d2", "d2"), Sound("d3", "d3")},
       {"admitted, evicted", "admitted, kept", "admitted, kept, evicts 1"}},
      {"at the count",
       {3, 1u << 30, 1u << 20},
       {Sound("d1", "d1"), Sound("d2", "d2"), Sound("d3", "d3")},
       {"admitted, kept", "admitted, kept", "admitted, kept"}},
      {"a count of 0 still holds the newest",
       {0, 1u << 30, 1u << 20},
       {Sound("d1", "d1"), Sound("d2", "d2")},
       {"admitted, evicted", "admitted, kept, evicts 1"}},
      {"one byte over the total",
       {1000, 109, 100},
       {Sound("d1", "d1", 60), Sound("d2", "d2", 50)},
       {"admitted, evicted", "admitted, kept, evicts 1"}},
      {"at the total",
       {1000, 110, 100},
       {Sound("d1", "d1", 60), Sound("d2", "d2", 50)},
       {"admitted, kept", "admitted, kept"}},
      {"an evicted content comes back as a new backup",
       {1, 1u << 30, 1u << 20},
       {Sound("d1", "d1"), Sound("d2", "d2"), Sound("again", "d1")},
       {"admitted, evicted", "admitted, evicted, evicts 1", "admitted, renamed, evicts 1"}},
      {"the owner of a name first: what lies there moves aside and is read later",
       wide,
       {Sound("copy", "d1"), Sound("d1", "d2")},
       {"admitted, renamed, moves aside 1", "admitted, renamed, moved aside"}},
      {"the owner of a name last: the name is free by then",
       wide,
       {Sound("d1", "d2"), Sound("copy", "d1")},
       {"admitted, renamed", "admitted, renamed"}},
      {"a damaged file moved aside is still the store's",
       wide,
       {Sound("copy", "d1"), Refused("d1", kDamaged)},
       {"admitted, renamed, moves aside 1", "deleted damaged, moved aside"}},
      {"an unreadable file left under the name moves aside",
       wide,
       {Refused("d1", ReadFault::kUnreadable), Sound("copy", "d1")},
       {"left, moved aside", "admitted, renamed, moves aside 0"}},
      {"the oldest indexed already goes first",
       {1, 1u << 30, 1u << 20},
       {Sound("d1", "d1")},
       {"admitted, kept, evicts 1"},
       {Manager::FileMetadata{"/p", "p", 10, "d0", 0}}},
      {"a duplicate of one indexed already",
       wide,
       {Sound("copy", "d0")},
       {"deleted duplicate"},
       {Manager::FileMetadata{"/p", "p", 10, "d0", 0}}},
      {"the indexed container reached again by its own name stays",
       wide,
       {Sound("d0", "d0")},
       {"left"},
       {Manager::FileMetadata{"/p", "p", 10, "d0", 0}}},
  };
  for (const auto& test : cases) {
    const std::vector<LoadDecision> plan = PlanLoad(test.files, test.limits, test.indexed);
    std::vector<std::string> spelled;
    for (const LoadDecision& decision : plan) {
      spelled.push_back(Spelled(decision));
    }
    EXPECT_EQ(spelled, test.decisions) << test.name;
  }
}

}  // namespace
