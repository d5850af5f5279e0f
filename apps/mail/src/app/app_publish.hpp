// The live window's actions on the session bus: the resource tree built from the current state,
// invocations handed to MailApp's entry points, destructive actions confirmed in the window, and
// the OutcomeReady signal once a pending invocation's outcome can be taken.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "actions/action_bus.hpp"
#include "desktop/search_provider.hpp"
#include "base/result.hpp"
#include "publish/mail_bus.hpp"
#include "publish/mail_resources.hpp"

namespace vemo::mail {

class MailApp;

// Where the desktop shell's search finds mail (the search provider's .ini file names it).
inline constexpr const char* kMailSearchProviderPath = "/io/vemo/mail/SearchProvider";
inline constexpr std::size_t kMailSearchResults = 50;

class PublishedActions : public actions::InvocationTarget {
 public:
  // Publishes on the bus at `address` (empty: the session bus) under `bus_name`.
  static Result<std::unique_ptr<PublishedActions>> open(MailApp& app, const std::string& address,
                                                        const std::string& bus_name);

  // Once per frame: the document later calls act on, and the signals for outcomes now ready.
  void frame(qdoc::Document* document);
  // The user allowed (true) or refused the destructive action the window asks about.
  void answer_confirmation(bool confirmed);

  PublishedExtras extras() const;

  // The desktop search: result identifiers ("mail.message:" + id, "mail.folder:" + key) for the
  // words, what the shell shows of one, and opening one in the window.
  std::vector<std::string> search(const std::vector<std::string>& terms) const;
  std::optional<ui::SearchResultMeta> describe(const std::string& id) const;
  void activate(const std::string& id);
  void launch_search(const std::vector<std::string>& terms);
  std::string unique_name() const { return bus_->unique_name(); }

  actions::InvocationAnswer invoke_with_admission(std::string_view address, const actions::ActionArgs& args,
                                                  actions::AdmissionMode mode,
                                                  const actions::InvocationToken& token) override;
  std::optional<actions::InvocationOutcome> take_outcome(const actions::InvocationToken& token, bool cancel) override;
  actions::InvocationAnswer perform_now(std::string_view address, const actions::ActionArgs& args,
                                        actions::AdmissionMode mode) override;

 private:
  explicit PublishedActions(MailApp& app) : app_(app) {}

  MailApp& app_;
  qdoc::Document* document_ = nullptr;
  std::unique_ptr<actions::ActionBus> bus_;
  std::unique_ptr<ui::SearchProvider> search_;
  actions::ConfirmationAnswer confirmation_;
  std::optional<actions::InvocationToken> announced_refresh_;
  std::optional<actions::InvocationToken> announced_save_;
};

}  // namespace vemo::mail
