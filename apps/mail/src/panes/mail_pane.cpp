// MailPane: geometry, hit targets and input of the three panes.
#include "panes/mail_pane.hpp"

#include "ui/layout.hpp"

namespace vemo::mail {

std::optional<std::uint64_t> HitTarget::account() const {
  if (const auto* a = std::get_if<AccountPayload>(&payload)) return a->account;
  if (const auto* f = std::get_if<FolderPayload>(&payload)) return f->account;
  return std::nullopt;
}

RowMetrics RowMetrics::defaults() { return RowMetrics{}; }

MailPane::MailPane(PaneKind kind, std::shared_ptr<MailState> state) : kind_(kind), state_(std::move(state)) {
  if (kind_ == PaneKind::List) {
    search_field_.emplace(ui::TextInput::local());
    search_field_->with_placeholder_key("mail-search-placeholder").with_multiline(false);
  }
}

MailPane::~MailPane() = default;

std::string_view MailPane::type_name() const {
  switch (kind_) {
    case PaneKind::Sidebar: return "MailSidebar";
    case PaneKind::List: return "MailList";
    case PaneKind::Reader: return "MailReader";
  }
  return "MailPane";
}

std::string_view MailPane::widget_id() const {
  switch (kind_) {
    case PaneKind::Sidebar: return "mail_sidebar";
    case PaneKind::List: return "mail_list";
    case PaneKind::Reader: return "mail_reader";
  }
  return {};
}

}  // namespace vemo::mail
