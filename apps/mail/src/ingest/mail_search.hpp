// The mail client's side of the platform search catalogue: keeps the catalogue filled with one
// entry per standard folder and one per message outside Trash, rebuilt from the mailbox model
// whenever its revision changes, and resolves query results back to messages and folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "doc/mail_records.hpp"

namespace vemo::ui {
class SearchCatalog;
}

namespace vemo::mail {

class MailboxModel;

// One query result, resolved from its catalogue address.
struct MailSearchHit {
  enum class Kind { Message, Folder };
  Kind kind = Kind::Message;
  Uuid message;                            // for Message
  FolderRole folder = FolderRole::Inbox;   // for Folder
};

class MailSearchIndex {
 public:
  // The catalogue is the platform's; it must outlive this object.
  explicit MailSearchIndex(vemo::ui::SearchCatalog& catalog);

  // Replaces the catalogue's contents from the model unless it already holds the model's
  // revision. On failure the previous contents stay, the error text ("Mail search could not
  // replace its catalogue: " + cause) is kept as the status and returned; the next call retries.
  std::optional<std::string> refresh(const MailboxModel& model);

  // The recorded replacement error, while there is one (the "mail.search-status" resource).
  const std::optional<std::string>& status_error() const { return status_error_; }

  // The first page (SearchCatalog::kPageSize, 256) of matches for the trimmed query; addresses that name neither a message
  // nor a standard folder are dropped.
  std::vector<MailSearchHit> query(std::string_view text) const;

 private:
  // What the last build knew of one message: its address and its body's hash, kept with a cheap
  // signature of the body (length, buffer, first and last bytes) so the body is rehashed only
  // when the signature changes. Kept in model order, so a refresh walks it in step with the
  // model and looks ids up only where the order changed.
  struct Known {
    Uuid id;
    std::string address;
    std::uint64_t body_signature = 0;
    std::uint64_t body_hash = 0;
  };

  vemo::ui::SearchCatalog* catalog_;
  std::optional<std::uint64_t> indexed_revision_;
  std::optional<std::string> status_error_;
  std::vector<Known> known_;
};

// "mail.message:<id>" or "mail.folder:<key>" to a hit; nullopt for any other address.
std::optional<MailSearchHit> resolve_search_address(std::string_view address);

}  // namespace vemo::mail
