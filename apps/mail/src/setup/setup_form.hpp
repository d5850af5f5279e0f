// The account setup form: an overlay that adds an account or edits or removes one. It owns its
// eight text fields, the sign-in and TLS choices, the error line, keyboard and pointer handling,
// provider discovery (the built-in table at once, the network lookup on "mail-provider-discovery")
// and the verification of the settings on "mail-account-validation". What it cannot do itself —
// saving a verified account, removing one, handing a sign-in to the engine — it queues as
// SetupRequests that the application carries out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "autoconfig/provider_discovery.hpp"
#include "base/channel.hpp"
#include "doc/stored_config.hpp"
#include "oauth/oauth_flow.hpp"
#include "ui/access.hpp"
#include "ui/text_renderer.hpp"
#include "ui/event.hpp"
#include "ui/geometry.hpp"
#include "ui/widget.hpp"
#include "validate/account_validation.hpp"
#include "widgets/text_input.hpp"

namespace vemo::ui {
class Painter;
class TextRenderer;
}  // namespace vemo::ui

namespace vemo::mail {

enum class SetupMode : std::uint8_t { Add, Edit };

// Field indexes, in the order of the focus ring.
enum SetupField : std::size_t {
  kFieldDisplayName = 0,
  kFieldEmail = 1,
  kFieldUsername = 2,
  kFieldPassword = 3,
  kFieldImapHost = 4,
  kFieldImapPort = 5,
  kFieldSmtpHost = 6,
  kFieldSmtpPort = 7,
  kSetupFieldCount = 8,
};

// What the form asks the application to do.
struct SetupRequest {
  // Verification passed and the form still holds what was verified: save it.
  struct Save {
    StoredConfig config;
    SetupMode mode = SetupMode::Add;
    std::size_t index = 0;
  };
  struct Remove {
    std::size_t index = 0;
  };
  // Everything the form can check passed; the application needs an engine to go on.
  struct SignIn {
    std::string address;
    OAuthProvider provider = OAuthProvider::google;
  };
  std::variant<Save, Remove, SignIn> value;
};

// Texts the form shows in its error line.
inline constexpr std::string_view kSettingsChanged = "Account settings changed; verify them again before saving";
inline constexpr std::string_view kVerificationNoResult = "Account verification ended without a result";
inline constexpr std::string_view kDiscoveryNoResult =
    "Provider discovery ended without a result; enter server details manually";

// The form's rectangles for one window, text scale and scroll offset (window coordinates).
struct SetupGeometry {
  ui::Rect panel;
  ui::Rect content;           // the scrolled area inside the panel (above the buttons)
  double content_height = 0;  // the whole content, unscrolled
  double max_scroll = 0;
  ui::Rect heading;
  ui::Rect subtitle;                             // empty in edit mode
  std::array<ui::Rect, kSetupFieldCount> labels;  // label of each field (empty when hidden)
  std::array<ui::Rect, kSetupFieldCount> fields;  // empty when hidden (the password in OAuth mode)
  ui::Rect sign_in_label;
  ui::Rect auth_group;  // the Password / OAuth segmented control
  ui::Rect oauth_button;
  ui::Rect oauth_note;
  ui::Rect imap_tls;
  ui::Rect smtp_tls;
  ui::Rect error;
  ui::Rect hint;
  ui::Rect footer;
  ui::Rect remove;  // empty in add mode
  ui::Rect cancel;
  ui::Rect save;
};

class SetupForm {
 public:
  SetupForm();
  ~SetupForm();  // cancels running workers and waits for their threads (at most ~50 ms)
  SetupForm(const SetupForm&) = delete;
  SetupForm& operator=(const SetupForm&) = delete;

  // ---- Settings (the application sets these once) ---------------------------------------------

  // The verification's TLS roots and vault; the defaults are the platform's.
  VerificationOptions verification;
  // Where the network lookup asks; the defaults are the real services.
  DiscoveryServices discovery;
  // Whether the form may look providers up over the network (previews never do; they fall back
  // to the built-in guess at once).
  bool network_discovery = true;
  // The OAuth client identifier of a provider; empty: from the environment.
  std::function<std::optional<std::string>(OAuthProvider)> client_id;

  // ---- Opening and closing --------------------------------------------------------------------

  // Add mode with the defaults (993/465, both TLS on, password sign-in).
  void open_add();
  // Edit mode for the account at `index` with a copy of its configuration.
  void open_edit(std::size_t index, const StoredConfig& config);
  void close();
  bool is_open() const { return open_; }
  SetupMode mode() const { return mode_; }
  std::size_t index() const { return index_; }

  // The welcome screen's button asks for the form; the application carries it out.
  bool reopen_requested = false;

  // ---- State ----------------------------------------------------------------------------------

  const std::string& text(std::size_t field) const;
  // Replaces a field's text as the user would (the email field starts discovery in typing mode).
  void set_text(std::size_t field, std::string_view text);
  std::optional<std::size_t> focused() const { return focused_; }
  // Focuses a field (and scrolls it into view at the next layout); false when it is not
  // focusable now (out of range, or the password in OAuth mode).
  bool focus(std::size_t field);
  bool imap_tls() const { return imap_tls_; }
  bool smtp_tls() const { return smtp_tls_; }
  bool oauth() const { return oauth_; }
  std::optional<OAuthProvider> provider_guess() const { return provider_; }
  const std::optional<std::string>& error() const { return error_; }
  void set_error(std::optional<std::string> text);
  double scroll() const { return scroll_; }
  bool verifying() const { return verification_worker_ != nullptr; }
  bool discovering() const { return discovery_worker_ != nullptr; }
  // A worker runs or a dropped one is still finishing: frames keep coming so results are collected.
  bool busy() const;

  // The form read into a configuration (ports that do not parse read as 993 and 465).
  StoredConfig read() const;
  // The fields of the focus ring, in order.
  std::vector<std::size_t> focus_order() const;

  // ---- Controls (the same operations the pointer and the control identifiers use) -------------

  void set_oauth(bool oauth);
  void toggle_imap_tls();
  void toggle_smtp_tls();
  // Save and verify: starts the verification worker (or shows the first validation message).
  void save();
  // Edit mode only: queues Remove.
  bool remove();
  // Checks what the form can check and queues SignIn; a refusal goes to the error line. The text
  // the status line should show as well, when there is one.
  std::optional<std::string> sign_in();
  // Provider discovery for the email field: typing mode only uses the built-in table.
  void discover(bool commit);

  // ---- Per frame ------------------------------------------------------------------------------

  // Collects worker results without blocking and joins the threads of finished workers.
  void collect_results();
  // Keeps the fields' host text input in step with their focus.
  void sync(ui::SyncContext& ctx);
  // Requests for the application, in the order they arose.
  std::vector<SetupRequest> take_requests();
  bool needs_redraw() const;

  // ---- Input ----------------------------------------------------------------------------------

  // Every event while the form is open (the form is modal).
  void handle_event(const ui::Event& event, ui::EventContext& ctx, ui::Rect window);
  // "mail.setup:" + `name`. False when not handled (closed form, unknown name, wrong kind, the
  // password field in OAuth mode, remove in add mode).
  bool perform_control(std::string_view name, const ui::SemanticAction& action, ui::EventContext& ctx);
  // The status text a control wants shown (sign-in refusals); taken once.
  std::optional<std::string> take_status();

  // ---- Geometry, drawing, accessibility (setup_form_draw.cpp) --------------------------------

  SetupGeometry geometry(ui::Rect window, const ui::UiContext& ctx) const;
  void draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window);
  ui::AccessNode accessibility(ui::Rect window, const ui::UiContext& ctx) const;
  // The panel (the modal region).
  ui::Rect panel(ui::Rect window, const ui::UiContext& ctx) const;

  // Field access for tests and the accessibility tree.
  const ui::TextInput& field(std::size_t index) const { return fields_[index]; }

 private:
  struct VerificationWorker;
  struct DiscoveryWorker;
  // Measurements that depend only on the catalogue texts and the text scale.
  struct Metrics {
    ui::TextRenderer text;
    bool valid = false;
    double text_scale = 0;
    std::uint64_t layout_revision = std::numeric_limits<std::uint64_t>::max();

    double heading_h = 0;
    double label_h = 0;
    double small_label_h = 0;
    double hint_h = 0;
    double field_h = 0;
    double button_h = 0;
    double port_w = 0;
    double tls_w = 0;
    double auth_w = 0;
    double cancel_w = 0;
    double remove_w = 0;
    double save_w = 0;
    std::array<double, 3> oauth_w{};  // Google, Microsoft, fallback

    // Wrapped texts, remembered for the last width they were measured at.
    double subtitle_width = -1;
    double subtitle_h = 0;
    double note_width = -1;
    bool note_available = false;
    double note_h = 0;
  };

  void reset_fields(const StoredConfig& config);
  void drop_workers();
  void retire(std::thread thread, std::shared_ptr<std::atomic<bool>> done);
  void reap_retired(bool wait);
  void collect_verification();
  void collect_discovery();
  void fill(const DiscoveredSettings& settings, std::string_view address);
  bool fillable(std::size_t field) const;
  void fill_field(std::size_t field, std::string_view value);
  void apply_verification(const VerificationOutcome& outcome);
  void fail_verification(std::string message, std::optional<std::size_t> field = std::nullopt);
  // The error line, and the field it is about when it names one.
  void show_error(std::string text, std::optional<std::size_t> field = std::nullopt);
  void clear_error();
  static std::optional<std::size_t> field_named(std::string_view name);
  void move_focus(int step, ui::EventContext* ctx);
  void set_focus(std::optional<std::size_t> field, ui::EventContext* ctx);
  void after_field_edit(std::size_t field);
  void scroll_by(double dy, ui::Rect window, const ui::UiContext& ctx);
  void scroll_into_view(ui::Rect window, const ui::UiContext& ctx);
  void scroll_error_into_view(ui::Rect window, const ui::UiContext& ctx);
  void press(ui::Point p, const ui::Event& event, ui::EventContext& ctx, ui::Rect window);
  bool oauth_available() const;
  const Metrics& metrics(const ui::UiContext& ctx) const;
  void place_fields(const SetupGeometry& g);

  bool open_ = false;
  SetupMode mode_ = SetupMode::Add;
  std::size_t index_ = 0;
  std::array<ui::TextInput, kSetupFieldCount> fields_;
  std::optional<std::size_t> focused_;
  bool imap_tls_ = true;
  bool smtp_tls_ = true;
  bool oauth_ = false;
  std::optional<OAuthProvider> provider_;
  std::optional<std::string> error_;
  std::optional<std::size_t> error_field_;  // the field the error is about: editing it clears the error
  double scroll_ = 0;
  bool scroll_to_focus_ = false;
  // The error line last drawn: a new one is scrolled into view.
  std::optional<std::string> drawn_error_;
  // What the user changed by hand since the form opened; discovery leaves those alone.
  bool imap_touched_ = false;
  bool smtp_touched_ = false;
  bool oauth_touched_ = false;
  bool oauth_automatic_ = false;  // OAuth was switched on by the address, not by the user
  // What discovery last wrote into each field: a field that still holds it (or is empty) was not
  // changed by the user and may be filled again as the address changes.
  std::array<std::optional<std::string>, kSetupFieldCount> filled_;
  // The address the last network lookup finished for: saving again does not repeat it.
  std::optional<std::string> discovered_address_;

  std::unique_ptr<VerificationWorker> verification_worker_;
  std::unique_ptr<DiscoveryWorker> discovery_worker_;
  struct Retired {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Retired> retired_;

  std::vector<SetupRequest> requests_;
  std::optional<std::string> status_;
  bool redraw_ = true;
  mutable std::unique_ptr<Metrics> metrics_;
  ui::Rect last_window_;
  ui::UiContext last_ctx_;
};

// The catalogue text of the primary button for the form's state.
std::string setup_primary_label(bool verifying, bool discovering);

}  // namespace vemo::mail
