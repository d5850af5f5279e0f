// Where a MailApp keeps its files: the configuration root of a live run, or a preview's throw-away
// sample directory.
#include <cstdlib>
#include <string>
#include <system_error>

#include "accounts/config_root.hpp"
#include "app/mail_app.hpp"

namespace vemo::mail {

namespace fs = std::filesystem;

// mkdtemp fills the XXXXXX in `pattern` itself, so afterwards pattern holds the directory actually
// made. A missing temp directory or a failed mkdtemp gives null.
std::shared_ptr<SampleStorage> SampleStorage::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return nullptr;
  std::string pattern = (base / "vemo-mail-sample-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return nullptr;
  return std::shared_ptr<SampleStorage>(new SampleStorage(fs::path(pattern)));
}

// The error_code overload keeps the destructor from throwing, and a directory that cannot be
// removed stays behind.
SampleStorage::~SampleStorage() {
  std::error_code ec;
  fs::remove_all(path_, ec);  // nothing to report to anyone at this point
}

AppStorage AppStorage::config_root() { return AppStorage{StorageChoice::ConfigRoot, nullptr, std::nullopt}; }

// A null sample falls back to none().
AppStorage AppStorage::sample_directory(std::shared_ptr<SampleStorage> sample) {
  if (!sample) return none();
  return AppStorage{StorageChoice::SampleDirectory, std::move(sample), std::nullopt};
}

// An override beats accounts::config_root(). The return after the switch covers a choice value
// outside the enum.
std::optional<fs::path> AppStorage::directory() const {
  switch (choice) {
    case StorageChoice::ConfigRoot:
      if (config_root_override) return config_root_override;
      return accounts::config_root();
    case StorageChoice::SampleDirectory:
      if (sample) return sample->path();
      return std::nullopt;
    case StorageChoice::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// No directory means no preferences file.
std::optional<fs::path> AppStorage::preferences_file() const {
  auto dir = directory();
  if (!dir) return std::nullopt;
  return *dir / kLocalPreferencesFile;
}

}  // namespace vemo::mail
