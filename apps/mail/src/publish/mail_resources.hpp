// The resource tree the mail client publishes through the action runtime: the mailbox with its
// accounts, folders, the current folder's threads with their messages and attachments, the
// current draft and the search status, every action with its parameters, JSON Schemas,
// destructive mark and availability contract. Handlers encode a MailAction ("mail.action") or a
// MailOperation ("mail.operation"); nothing here changes any state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/resource.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"

namespace vemo::mail {

struct MailState;

// What the tree is built from besides the window's state.
struct PublishedExtras {
  DraftData draft;                           // the local document's draft
  std::vector<MailFolder> custom_folders;    // the local document's custom folders
  bool connected = false;                    // an account is active and the engine runs
  std::optional<std::string> search_error;   // the search catalogue's recorded replacement error
};

inline constexpr std::string_view kMailboxAddress = "mail.mailbox";
inline constexpr std::string_view kAccountsAddress = "mail.accounts";
inline constexpr std::string_view kDraftAddress = "mail.draft:current";
inline constexpr std::string_view kSearchStatusAddress = "mail.search-status";
inline constexpr std::size_t kPublishedListingMessages = 100;

// The "ids" parameter's schema of the bulk actions.
inline constexpr std::string_view kMessageIdsSchema =
    R"({"type":"array","minItems":1,"maxItems":256,"items":{"type":"string","minLength":1,"maxLength":128}})";

// The whole tree, rooted at "mail.mailbox".
actions::Resource build_mail_resources(const MailState& state, const PublishedExtras& extras);

// One resource by its address: every loaded message, attachment and thread resolves directly,
// whether or not the tree lists it; other addresses are looked up in the tree. Nothing when the
// address names nothing.
std::optional<actions::Resource> resolve_mail_resource(const MailState& state, const PublishedExtras& extras,
                                                       std::string_view address);

// The four texts of an invitation request, checked in order; the first failure's sentence.
std::optional<std::string_view> check_invitation_texts(std::string_view to, std::string_view subject,
                                                       std::string_view body, std::string_view calendar_ics);

// The draft an accepted invitation request becomes: the trimmed recipient as "to", the trimmed
// subject, the body and the invitation, nothing else.
DraftData invitation_draft(std::string_view to, std::string_view subject, std::string_view body,
                           std::string_view calendar_ics);

}  // namespace vemo::mail
