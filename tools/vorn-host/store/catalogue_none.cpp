// The catalogue where the build has no SQLite (the Windows cross build): a
// store keeps no history there, and every command works from the containers
// alone, as it did before there was a catalogue.
#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

namespace {

constexpr const char* kNoCatalogue = "this build of vorn-host keeps no catalogue";

}  // namespace

Catalogue::~Catalogue() = default;

bool Catalogue::Available() { return false; }

bool Catalogue::Open(const std::string& /*storeDirectory*/, std::string& /*aside*/,
                     std::string& error) {
  error = kNoCatalogue;
  return false;
}

bool Catalogue::Add(std::vector<CatalogueRow>& /*rows*/, std::string& error) {
  error = kNoCatalogue;
  return false;
}

bool Catalogue::Check(std::string& error) const {
  error = kNoCatalogue;
  return false;
}

std::vector<CatalogueRow> Catalogue::History(const std::string& /*path*/) const { return {}; }
std::vector<CatalogueRow> Catalogue::StateAt(int64_t /*time*/) const { return {}; }
std::vector<CatalogueRow> Catalogue::Newest() const { return {}; }
std::vector<CatalogueRow> Catalogue::PathsBelow(const std::string& /*folder*/) const { return {}; }
std::optional<CatalogueRow> Catalogue::NewestOf(const std::string& /*path*/) const {
  return std::nullopt;
}
bool Catalogue::Names(const std::string& /*digest*/) const { return false; }
std::map<std::string, int64_t> Catalogue::ContentEnds() const { return {}; }
std::optional<int64_t> Catalogue::FirstTime() const { return std::nullopt; }

bool Catalogue::AddIncident(Incident& /*incident*/, std::string& error) {
  error = kNoCatalogue;
  return false;
}
std::vector<Incident> Catalogue::Incidents() const { return {}; }
std::optional<Incident> Catalogue::FindIncident(int64_t /*id*/) const { return std::nullopt; }
bool Catalogue::SetIncidentState(int64_t /*id*/, IncidentState /*state*/, std::string& error) {
  error = kNoCatalogue;
  return false;
}

bool Catalogue::UpdateIncident(int64_t /*id*/, const std::vector<std::string>& /*files*/,
                               int64_t /*firstChange*/,
                               const std::vector<IncidentProcess>& /*joined*/, std::string& error) {
  error = "this build of vorn-host keeps no catalogue";
  return false;
}

}  // namespace Vorn::HostTool
