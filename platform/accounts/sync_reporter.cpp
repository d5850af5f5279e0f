// Account synchronisation status, kept as sync-status.json:
//   {"version": 1, "accounts": {"<label>": {"status": "failed", "detail": "…", "at": <unix seconds>}}}
#include "accounts/sync_reporter.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "accounts/config_root.hpp"
#include "qdoc/atomic_file.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::accounts {

namespace {

// The status file's name inside dir_; report() writes it and last() reads it.
constexpr const char* kFileName = "sync-status.json";
// Every SyncStatus value; last() maps a stored status string back to its enum through this list,
// so a value missing here reads back as unknown and last() returns none.
constexpr SyncStatus kAll[] = {SyncStatus::started, SyncStatus::succeeded, SyncStatus::offline,
                               SyncStatus::needs_authentication, SyncStatus::failed};

// Reports from several reporters in one process must not interleave their read-modify-write.
std::mutex& file_mutex() {
  // A function-local static, so all reporters in the process share one mutex. It orders only this
  // process's calls, not other processes writing the same file.
  static std::mutex m;
  return m;
}

// Returns only the "accounts" object. Content that can't be used sets damaged and yields an empty
// object, so a later report overwrites the file rather than failing.
nlohmann::json read_all(const std::filesystem::path& path, bool& damaged) {
  damaged = false;
  auto text = qdoc::private_files::read(path, 16u << 20);
  // An error from read counts as damaged; an empty inner value gives an empty object with damaged
  // left false.
  if (!text || !*text) {
    damaged = !text;
    return nlohmann::json::object();
  }
  // Parsing with exceptions off returns a discarded value on bad JSON instead of throwing.
  auto json = nlohmann::json::parse(**text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || (json.contains("accounts") && !json["accounts"].is_object())) {
    damaged = true;
    return nlohmann::json::object();
  }
  // A valid file without an "accounts" key reads as no accounts.
  return json.value("accounts", nlohmann::json::object());
}

}  // namespace

std::string_view sync_status_key(SyncStatus status) {
  switch (status) {
    case SyncStatus::started: return "started";
    case SyncStatus::succeeded: return "succeeded";
    case SyncStatus::offline: return "offline";
    case SyncStatus::needs_authentication: return "needs_authentication";
    case SyncStatus::failed: return "failed";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to
  // SyncStatus.
  return "failed";
}

// state_root() may give no path; dir_ then stays empty and report() fails at once.
AccountSyncReporter::AccountSyncReporter() : dir_(state_root()) {}
AccountSyncReporter::AccountSyncReporter(std::filesystem::path dir) : dir_(std::move(dir)) {}

Result<void> AccountSyncReporter::started(std::string_view l) { return report(l, SyncStatus::started, {}); }
Result<void> AccountSyncReporter::succeeded(std::string_view l) { return report(l, SyncStatus::succeeded, {}); }
Result<void> AccountSyncReporter::offline(std::string_view l) { return report(l, SyncStatus::offline, {}); }
Result<void> AccountSyncReporter::needs_authentication(std::string_view l) {
  return report(l, SyncStatus::needs_authentication, {});
}
Result<void> AccountSyncReporter::failed(std::string_view l, std::string_view reason) {
  return report(l, SyncStatus::failed, reason);
}

Result<void> AccountSyncReporter::report(std::string_view label, SyncStatus status, std::string_view detail) {
  if (!dir_) return fail("sync.no_home", "The sync status has no place: neither XDG_STATE_HOME nor HOME is set.");
  if (label.empty()) return fail("sync.label", "A sync status needs an account label.");
  // Held across read, change and write so that two reports in this process can't both read the old
  // file and drop one another's entry.
  std::lock_guard lock(file_mutex());
  auto path = *dir_ / kFileName;
  // The flag is not consulted; a damaged file reads as empty, so the write keeps only this label's
  // entry.
  bool damaged = false;
  auto accounts = read_all(path, damaged);  // a damaged file is replaced by a fresh one
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json entry = {{"status", sync_status_key(status)}, {"at", now}};
  // An empty detail leaves the key out, so last() returns an empty detail for it.
  if (!detail.empty()) entry["detail"] = std::string(detail);
  std::string text;
  // nlohmann's dump throws a type_error on invalid UTF-8, whether it comes from the label key or
  // the detail.
  try {
    accounts[std::string(label)] = std::move(entry);
    text = nlohmann::json{{"version", 1}, {"accounts", accounts}}.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return fail("sync.invalid", "The account label or failure text is not valid UTF-8 text.");
  }
  // The folder is made only after the text is built, so a rejected label leaves nothing on disk.
  if (auto r = qdoc::private_files::ensure_folder(*dir_); !r) return fail("sync.io", r.error().message);
  // Written with mode 0600; the test expects exactly owner read and write.
  if (auto r = qdoc::atomic_file::write(path, text, {0600}); !r) return fail("sync.io", r.error().message);
  return {};
}

// A missing directory, a damaged file, an unknown label, a non-object entry or an unrecognised
// status string each give no state.
std::optional<AccountSyncState> AccountSyncReporter::last(std::string_view label) const {
  if (!dir_) return std::nullopt;
  std::lock_guard lock(file_mutex());
  bool damaged = false;
  auto accounts = read_all(*dir_ / kFileName, damaged);
  auto it = accounts.find(std::string(label));
  if (it == accounts.end() || !it->is_object()) return std::nullopt;
  AccountSyncState state;
  auto status = it->value("status", std::string());
  bool known = false;
  for (auto s : kAll) {
    if (sync_status_key(s) == status) {
      state.status = s;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // Fields of the wrong type are skipped: an "at" stored as text leaves at_unix at 0.
  if (it->contains("detail") && (*it)["detail"].is_string()) state.detail = (*it)["detail"].get<std::string>();
  if (it->contains("at") && (*it)["at"].is_number_integer()) state.at_unix = (*it)["at"].get<std::int64_t>();
  return state;
}

}  // namespace vemo::accounts
