// The desktop's account synchronisation status: the last outcome reported for each account label,
// kept in sync-status.json under $XDG_STATE_HOME/vemo (default ~/.local/state/vemo) or a given
// directory, so other parts of the desktop can show it. Every report is stored at once; a failure
// to store comes back as an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::accounts {

enum class SyncStatus { started, succeeded, offline, needs_authentication, failed };
std::string_view sync_status_key(SyncStatus status);  // "started", "succeeded", …

struct AccountSyncState {
  SyncStatus status = SyncStatus::started;
  std::string detail;        // the failure's reason, when given
  std::int64_t at_unix = 0;  // seconds since the epoch
};

class AccountSyncReporter {
 public:
  // The reporter at the default place (state_root()); reports fail when there is none.
  AccountSyncReporter();
  explicit AccountSyncReporter(std::filesystem::path dir);

  Result<void> started(std::string_view account_label);
  Result<void> succeeded(std::string_view account_label);
  Result<void> offline(std::string_view account_label);
  Result<void> needs_authentication(std::string_view account_label);
  Result<void> failed(std::string_view account_label, std::string_view reason = {});

  // The last stored state of an account, read from disk.
  std::optional<AccountSyncState> last(std::string_view account_label) const;

 private:
  Result<void> report(std::string_view account_label, SyncStatus status, std::string_view detail);
  std::optional<std::filesystem::path> dir_;
};

}  // namespace vemo::accounts
