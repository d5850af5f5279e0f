// Input routing of the mail window: keyboard and pointer events in overlay order, the global
// shortcuts, and the control identifiers ("mail." area ":" rest) with what each one does.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "app/mail_app.hpp"
#include "app/app_publish.hpp"
#include "core/mail_state.hpp"
#include "panes/mail_pane.hpp"

namespace vemo::mail {

namespace {

constexpr std::string_view kMessageGone = "That message is no longer available.";
constexpr std::string_view kPreviewing = "Previewing without changing this message\u2019s read state";
constexpr std::string_view kNothingPurged = "Nothing was deleted; the selected messages changed before confirmation";

using ui::EventKind;
using ui::SemanticActionKind;

bool is_keyboard(const ui::Event& e) {
  return e.kind == EventKind::KeyPress || e.kind == EventKind::KeyRelease || e.kind == EventKind::Text ||
         e.kind == EventKind::Composition;
}

// An unsigned decimal number and nothing else: no sign, no white space, no trailing text.
std::optional<std::size_t> parse_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Every handled event and action redraws the window.
void mark_handled(MailApp& app, ui::EventContext& ctx) {
  ctx.set_handled();
  ctx.request_redraw();
  app.redraw = true;
  app.state->needs_redraw = true;
}

// The welcome screen's button asks for the setup form; the request is carried out right after the
// event that set it.
void carry_out_setup_reopen(MailApp& app) {
  if (!app.setup.reopen_requested) return;
  app.setup.reopen_requested = false;
  app.open_setup_add();
}

// Carrying out a context-menu item closes the menu; the item's action runs only while its message
// is still in the mailbox.
void carry_out_context_item(MailApp& app, std::size_t item, qdoc::Document* document) {
  if (!app.context_menu || item >= app.context_menu->items.size()) return;
  const MessageId id = app.context_menu->message;
  const std::optional<MessageAction> action = message_action_from_code(app.context_menu->items[item]);
  app.context_menu.reset();
  app.state->needs_redraw = true;
  if (!action || !app.state->mailbox.contains(id)) {
    app.state->status = std::string(kMessageGone);
    return;
  }
  app.state->message_action(document, id, *action);
  app.drain_requests();
}

void apply_menu_outcome(MailApp& app, const ContextMenuOutcome& outcome, qdoc::Document* document) {
  switch (outcome.kind) {
    case ContextMenuOutcome::Kind::None:
      break;
    case ContextMenuOutcome::Kind::Close:
      app.context_menu.reset();
      break;
    case ContextMenuOutcome::Kind::CarryOut:
      carry_out_context_item(app, outcome.item, document);
      break;
  }
}

// A folder chosen in "Move to…": the messages move there and the chooser closes.
void carry_out_folder_choice(MailApp& app, std::size_t choice, qdoc::Document* document) {
  if (!app.folder_chooser || choice >= app.folder_chooser->choices().size()) return;
  const FolderChoice target = app.folder_chooser->choices()[choice];
  const std::vector<MessageId> ids = app.folder_chooser->messages();
  app.folder_chooser.reset();
  MailState& st = *app.state;
  st.needs_redraw = true;
  if (!target.enabled) return;
  const std::size_t count = st.move_to_folder(document, ids, target.role, target.custom);
  if (count != 0 && st.bulk_mode) st.bulk_selection.clear();
  if (count != 0) {
    st.status = "Moved " + std::to_string(count) + (count == 1 ? " message" : " messages") + " to " + target.label;
  }
  app.drain_requests();
}

// "mail.move-to:{i}": a choice of the open folder chooser.
bool move_to_control(MailApp& app, std::string_view rest, const ui::SemanticAction& action, ui::EventContext& ctx) {
  const std::optional<std::size_t> choice = parse_index(rest);
  if (!app.folder_chooser || !choice || *choice >= app.folder_chooser->choices().size()) return false;
  if (!app.folder_chooser->choices()[*choice].enabled) return false;
  switch (action.kind) {
    case SemanticActionKind::Activate:
      carry_out_folder_choice(app, *choice, ctx.document());
      return true;
    case SemanticActionKind::Focus:
      return app.folder_chooser->highlight(*choice);
    default:
      return false;
  }
}

// The confirmed permanent deletion of the bulk selection.
void purge_confirmed(MailApp& app, qdoc::Document* document) {
  app.purge_confirmation.reset();
  const std::size_t count = app.state->bulk_action(document, BulkAction::Purge);
  const std::optional<std::string> message = bulk_result_message(BulkAction::Purge, count);
  app.state->status = message ? *message : std::string(kNothingPurged);
  app.state->needs_redraw = true;
  app.drain_requests();
}

// A bulk action with its result message; a count of 0 shows nothing.
std::size_t bulk_with_message(MailState& st, qdoc::Document* document, BulkAction action) {
  const std::size_t count = st.bulk_action(document, action);
  if (std::optional<std::string> message = bulk_result_message(action, count)) st.status = std::move(*message);
  return count;
}

// Opening or previewing the selected message; a message that has gone is reported.
bool open_selected(MailState& st, qdoc::Document* document, bool preview) {
  const MessageId id = *st.selected;
  const bool opened = preview ? st.preview_message(id) : st.open_message(document, id);
  if (!opened) {
    st.status = std::string(kMessageGone);
  } else if (preview) {
    st.status = std::string(kPreviewing);
  }
  return true;
}

// ---- global shortcuts ---------------------------------------------------------------------------

// The letter shortcuts come from the key press (a window with no text field focused sends no
// typed text), by the key's character on the keyboard layout.
bool character_shortcut(MailApp& app, const ui::Event& e, ui::EventContext& ctx) {
  MailState& st = *app.state;
  qdoc::Document* document = ctx.document();
  const std::string text = ui::shortcut_text(e);
  const bool list_visible = !st.compact || !st.detail_open;
  if (e.mods.command_or_control() && !e.mods.alt) {
    if (text == "f") {
      st.focus_search = true;
      return true;
    }
    if (text == "a" && list_visible) {
      st.select_all();
      return true;
    }
    return false;
  }
  if (!e.mods.plain()) return false;
  const bool selected = st.selected.has_value();
  if (text == "p") {
    if (st.bulk_mode || !selected) return false;
    return open_selected(st, document, true);
  }
  if (text == "?") {
    if (app.shortcut_sheet.is_open()) return false;
    app.shortcut_sheet.open();
    return true;
  }
  if (text == "x") {
    st.toggle_bulk_mode();
    return true;
  }
  if (text == "c") {
    st.queue(AppRequest::ComposeNew{});
    return true;
  }
  if (text == "/") {
    st.focus_search = true;
    return true;
  }
  if (text == "e") {
    if (st.bulk_mode) {
      bulk_with_message(st, document, BulkAction::Archive);
      return true;
    }
    if (!selected) return false;
    st.message_action(document, *st.selected, MessageAction::Archive);
    return true;
  }
  if (text == "s") {
    if (!selected) return false;
    st.message_action(document, *st.selected, MessageAction::ToggleStar);
    return true;
  }
  if (text == "r") {
    if (!selected) return false;
    st.queue(AppRequest::Reply{*st.selected});
    return true;
  }
  if (text == "u") {
    if (st.bulk_mode) {
      bulk_with_message(st, document, BulkAction::MarkUnread);
      return true;
    }
    if (!selected) return false;
    st.set_read(document, *st.selected, false);
    return true;
  }
  return false;
}

bool key_shortcut(MailApp& app, const ui::Event& e, ui::EventContext& ctx) {
  MailState& st = *app.state;
  qdoc::Document* document = ctx.document();
  const bool list_visible = !st.compact || !st.detail_open;
  switch (e.key) {
    case ui::Key::Enter:
      if (!e.mods.plain() || !list_visible || st.bulk_mode || !st.selected) return false;
      return open_selected(st, document, false);
    case ui::Key::Down:
      st.step_selection(1);
      return true;
    case ui::Key::Up:
      st.step_selection(-1);
      return true;
    case ui::Key::Delete:
    case ui::Key::Backspace:
      if (!e.mods.plain()) return false;
      if (st.bulk_mode && e.mods.shift) {
        st.queue(AppRequest::ConfirmPurge{});
        return true;
      }
      if (st.bulk_mode) {
        bulk_with_message(st, document, BulkAction::Trash);
        return true;
      }
      if (!st.selected) return false;
      st.message_action(document, *st.selected, MessageAction::Delete);
      return true;
    case ui::Key::Escape:
      if (!st.bulk_mode) return false;
      st.set_bulk_mode(false);
      return true;
    case ui::Key::F5:
      app.start_refresh();
      return true;
    default:
      return false;
  }
}

bool global_shortcut(MailApp& app, const ui::Event& e, ui::EventContext& ctx) {
  if (e.kind != EventKind::KeyPress) return false;
  if (e.key == ui::Key::Character) return character_shortcut(app, e, ctx);
  return key_shortcut(app, e, ctx);
}

// ---- control identifiers ------------------------------------------------------------------------

// "mail.context:{message}:{item}" — split at the last colon.
bool context_control(MailApp& app, std::string_view rest, const ui::SemanticAction& action, ui::EventContext& ctx) {
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<Uuid> id = Uuid::parse(rest.substr(0, colon));
  const std::optional<std::size_t> item = parse_index(rest.substr(colon + 1));
  if (!id || !item || !app.context_menu || app.context_menu->message != *id) return false;
  if (*item >= app.context_menu->items.size()) return false;
  switch (action.kind) {
    case SemanticActionKind::Activate:
      carry_out_context_item(app, *item, ctx.document());
      return true;
    case SemanticActionKind::Focus:
      app.context_menu->highlighted = *item;
      return true;
    default:
      return false;
  }
}

// The user's answer to another program's destructive action.
void answer_invocation(MailApp& app, bool confirmed) {
  if (app.published) {
    app.published->answer_confirmation(confirmed);
  } else {
    app.invocation_confirmation.reset();
  }
}

bool invocation_control(MailApp& app, std::string_view name, const ui::SemanticAction& action) {
  if (!app.invocation_confirmation || action.kind != SemanticActionKind::Activate) return false;
  if (name != "confirm" && name != "cancel") return false;
  answer_invocation(app, name == "confirm");
  return true;
}

bool removal_control(MailApp& app, std::string_view name, const ui::SemanticAction& action) {
  if (!app.removal_confirmation || action.kind != SemanticActionKind::Activate) return false;
  if (name != "confirm" && name != "cancel") return false;
  app.answer_account_removal(name == "confirm");
  return true;
}

bool purge_control(MailApp& app, std::string_view name, const ui::SemanticAction& action, ui::EventContext& ctx) {
  if (!app.purge_confirmation || action.kind != SemanticActionKind::Activate) return false;
  if (name == "confirm") {
    purge_confirmed(app, ctx.document());
    return true;
  }
  if (name == "cancel") {
    app.purge_confirmation.reset();
    return true;
  }
  return false;
}

// "mail.compose:{name}" belongs to the composer while it is open.
bool compose_control(MailApp& app, std::string_view name, const ui::SemanticAction& action, ui::EventContext& ctx) {
  if (!app.composer.is_open()) return false;
  const ComposerOutcome outcome = app.composer.perform_control(name, action, ctx);
  if (outcome == ComposerOutcome::None) return false;
  app.composer_outcome(outcome, ctx.document());
  return true;
}

// "mail.setup:…" belongs to the setup form while it is open; what it asks for is carried out at once.
bool setup_control(MailApp& app, std::string_view name, const ui::SemanticAction& action, ui::EventContext& ctx) {
  if (!app.setup.is_open()) return false;
  if (!app.setup.perform_control(name, action, ctx)) return false;
  app.carry_out_setup_requests();
  return true;
}

// "mail.reader:{message}:{action}" and "mail.reader:{message}:save-attachment:{i}", only for the
// selected message.
bool reader_control(MailApp& app, std::string_view rest, const ui::SemanticAction& action, ui::EventContext& ctx) {
  MailState& st = *app.state;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<Uuid> id = Uuid::parse(rest.substr(0, colon));
  if (!id || !st.selected || *st.selected != *id) return false;
  const MailMessage* message = st.mailbox.find(*id);
  if (message == nullptr) return false;
  const std::string_view name = rest.substr(colon + 1);
  // The HTML view's remote-images switch.
  if (name == "remote-images") {
    if (action.kind != SemanticActionKind::Activate && action.kind != SemanticActionKind::Toggle) return false;
    auto* reader = dynamic_cast<MailPane*>(app.shell.detail());
    return reader != nullptr && reader->toggle_remote_images();
  }
  if (action.kind != SemanticActionKind::Activate) return false;

  constexpr std::string_view kSave = "save-attachment:";
  if (name.substr(0, kSave.size()) == kSave) {
    const std::optional<std::size_t> index = parse_index(name.substr(kSave.size()));
    if (!index || *index >= message->attachments.size()) return false;
    const AttachmentMeta& attachment = message->attachments[*index];
    if (!attachment.has_content || (attachment.content.empty() && !attachment.content_key)) return false;
    st.queue(AppRequest::SaveAttachment{*id, *index});
    return true;
  }
  std::optional<MessageAction> code;
  if (name == "reply") code = MessageAction::Reply;
  if (name == "read") code = MessageAction::ToggleRead;
  if (name == "star") code = MessageAction::ToggleStar;
  if (name == "archive") code = MessageAction::Archive;
  if (name == "delete") code = MessageAction::Delete;
  if (!code) return false;
  st.message_action(ctx.document(), *id, *code);
  return true;
}

bool account_control(MailApp& app, std::string_view rest, const ui::SemanticAction& action) {
  MailState& st = *app.state;
  const std::optional<std::size_t> index = parse_index(rest);
  if (!index || *index >= st.accounts.size()) return false;
  switch (action.kind) {
    case SemanticActionKind::Activate:
      st.choose_account(*index);
      st.queue(AppRequest::CloseDrawer{});
      return true;
    case SemanticActionKind::Collapse:
      if (st.accounts[*index].collapsed) return false;
      st.toggle_collapsed(*index);
      return true;
    case SemanticActionKind::Expand:
      if (!st.accounts[*index].collapsed) return false;
      st.toggle_collapsed(*index);
      return true;
    default:
      return false;
  }
}

// "mail.folder:{i}:{key}": a folder row of an expanded account; the key is a role key or the id of
// one of the account's selectable server folders.
bool folder_control(MailApp& app, std::string_view rest, const ui::SemanticAction& action) {
  MailState& st = *app.state;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || action.kind != SemanticActionKind::Activate) return false;
  const std::optional<std::size_t> index = parse_index(rest.substr(0, colon));
  const std::string_view key = rest.substr(colon + 1);
  const std::optional<FolderRole> role = parse_folder_role(key);
  if (!index || *index >= st.accounts.size() || st.accounts[*index].collapsed) return false;
  if (role) {
    st.activate_account(*index);
    st.select_folder(*role);
  } else {
    const ServerFolder* folder = st.accounts[*index].custom_folder(key);
    if (folder == nullptr || !folder->selectable) return false;
    st.activate_account(*index);
    st.select_custom_folder(std::string(key));
  }
  st.queue(AppRequest::CloseDrawer{});
  return true;
}

bool bulk_control(MailApp& app, std::string_view name, const ui::SemanticAction& action, ui::EventContext& ctx) {
  MailState& st = *app.state;
  if (action.kind != SemanticActionKind::Activate) return false;
  if (name == "toggle") {
    st.toggle_bulk_mode();
    return true;
  }
  if (!st.bulk_mode) return false;
  if (name == "select-all") {
    st.select_all();
    return true;
  }
  if (name == "purge") {
    st.queue(AppRequest::ConfirmPurge{});
    return true;
  }
  if (name == "move") {
    if (st.bulk_selection.empty()) return false;
    st.queue(AppRequest::ChooseFolder{st.bulk_selection});
    return true;
  }
  std::optional<BulkAction> bulk;
  if (name == "archive") bulk = BulkAction::Archive;
  if (name == "delete") bulk = BulkAction::Trash;
  if (name == "read") bulk = BulkAction::MarkRead;
  if (name == "unread") bulk = BulkAction::MarkUnread;
  // A bulk action that changes nothing is not handled.
  return bulk && bulk_with_message(st, ctx.document(), *bulk) > 0;
}

// "mail.message:{message}": a message the list shows.
bool message_control(MailApp& app, std::string_view rest, const ui::SemanticAction& action, ui::EventContext& ctx) {
  MailState& st = *app.state;
  const std::optional<Uuid> id = Uuid::parse(rest);
  if (!id || action.kind != SemanticActionKind::Activate) return false;
  // Any message the list shows: an entry's, or one of the older messages of a listed conversation.
  const MailMessage* message = st.entry_of(*id) ? st.mailbox.find(*id) : nullptr;
  if (message == nullptr) return false;
  if (st.bulk_mode) {
    st.toggle_bulk_mark(*id);
    return true;
  }
  if (message->folder == FolderRole::Drafts) {
    st.queue(AppRequest::EditDraft{*id});
    return true;
  }
  return st.open_message(ctx.document(), *id);
}

// `rest` is the identifier after "mail.": an area, a colon and the area's own part.
bool mail_control(MailApp& app, std::string_view rest, const ui::SemanticAction& action, ui::EventContext& ctx) {
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view area = rest.substr(0, colon);
  const std::string_view tail = rest.substr(colon + 1);
  if (area == "context") return context_control(app, tail, action, ctx);
  if (area == "move-to") return move_to_control(app, tail, action, ctx);
  if (area == "invocation") return invocation_control(app, tail, action);
  // Another program's destructive action waits for the user: nothing else happens meanwhile.
  if (app.invocation_confirmation) return false;
  if (area == "bulk-purge") return purge_control(app, tail, action, ctx);
  if (area == "account-remove") return removal_control(app, tail, action);
  // The question before removing an account waits for its answer.
  if (app.removal_confirmation) return false;
  if (area == "compose") return compose_control(app, tail, action, ctx);
  if (area == "setup") return setup_control(app, tail, action, ctx);
  if (area == "reader") return reader_control(app, tail, action, ctx);
  if (area == "account") return account_control(app, tail, action);
  if (area == "folder") return folder_control(app, tail, action);
  if (area == "bulk") return bulk_control(app, tail, action, ctx);
  if (area == "message") return message_control(app, tail, action, ctx);
  return false;
}

}  // namespace

void MailApp::handle_event(const ui::Event& event, ui::EventContext& ctx) {
  const double text_scale = ctx.text_scale();

  if (event.kind == EventKind::FocusGained || event.kind == EventKind::FocusLost)
    window_focused = event.kind == EventKind::FocusGained;

  // 1. The pointer position is recorded for every motion; routing goes on.
  if (event.kind == EventKind::PointerMove) {
    const double factor = ctx.scale_factor() > 0 ? ctx.scale_factor() : 1.0;
    state->pointer = {event.device_position.x / factor, event.device_position.y / factor};
    state->needs_redraw = true;
  }

  // 2. Another program's destructive action waits for the user's answer: modal above everything.
  if (invocation_confirmation) {
    ConfirmationOutcome outcome = ConfirmationOutcome::None;
    if (is_keyboard(event)) {
      outcome = invocation_confirmation->handle_key(event);
    } else if (event.kind == EventKind::PointerPress && event.button == ui::PointerButton::Primary) {
      outcome = invocation_confirmation->handle_press(event.position, window, text_scale);
    }
    if (outcome != ConfirmationOutcome::None) answer_invocation(*this, outcome == ConfirmationOutcome::Confirm);
    drain_requests();
    mark_handled(*this, ctx);
    return;
  }

  // 2b. The shortcut sheet takes every event while open.
  if (shortcut_sheet.is_open()) {
    shortcut_sheet.set_window_rect(window, text_scale);
    shortcut_sheet.handle_event(event);
    mark_handled(*this, ctx);
    return;
  }

  // 3. The permanent-deletion confirmation: Enter confirms, Escape cancels, a press on a button
  //    does what it says. It is modal, so nothing else reaches the window behind it.
  if (purge_confirmation) {
    ConfirmationOutcome outcome = ConfirmationOutcome::None;
    if (is_keyboard(event)) {
      outcome = purge_confirmation->handle_key(event);
    } else if (event.kind == EventKind::PointerPress && event.button == ui::PointerButton::Primary) {
      outcome = purge_confirmation->handle_press(event.position, window, text_scale);
    }
    if (outcome == ConfirmationOutcome::Confirm) purge_confirmed(*this, ctx.document());
    if (outcome == ConfirmationOutcome::Cancel) purge_confirmation.reset();
    mark_handled(*this, ctx);
    return;
  }

  // 3a. The question before removing an account, over the setup form: modal like the one above.
  if (removal_confirmation) {
    ConfirmationOutcome outcome = ConfirmationOutcome::None;
    if (is_keyboard(event)) {
      outcome = removal_confirmation->handle_key(event);
    } else if (event.kind == EventKind::PointerPress && event.button == ui::PointerButton::Primary) {
      outcome = removal_confirmation->handle_press(event.position, window, text_scale);
    }
    if (outcome != ConfirmationOutcome::None) answer_account_removal(outcome == ConfirmationOutcome::Confirm);
    drain_requests();
    mark_handled(*this, ctx);
    return;
  }

  // 3b. "Move to…" is modal too: it takes every event until a folder is chosen or it is closed.
  if (folder_chooser) {
    const FolderChooserOutcome outcome = folder_chooser->handle_event(event, window, text_scale);
    if (outcome.kind == FolderChooserOutcome::Kind::Close) folder_chooser.reset();
    if (outcome.kind == FolderChooserOutcome::Kind::Choose) carry_out_folder_choice(*this, outcome.choice, ctx.document());
    if (outcome.kind != FolderChooserOutcome::Kind::None || outcome.redraw) redraw = true;
    mark_handled(*this, ctx);
    return;
  }

  // 4. The composer, while open, takes every event (Escape keeps a non-empty message as the draft).
  if (composer.is_open()) {
    composer_outcome(composer.handle_event(event, ctx), ctx.document());
    mark_handled(*this, ctx);
    return;
  }

  // 5. The context menu takes every key event and every press; motion over it moves the highlight.
  if (context_menu) {
    if (is_keyboard(event)) {
      apply_menu_outcome(*this, context_menu->handle_key(event), ctx.document());
      mark_handled(*this, ctx);
      return;
    }
    if (event.kind == EventKind::PointerPress) {
      apply_menu_outcome(*this, context_menu->handle_press(event.position, window, text_scale), ctx.document());
      mark_handled(*this, ctx);
      return;
    }
    if (event.kind == EventKind::PointerMove) {
      const std::optional<std::size_t> item = context_menu->item_at(event.position, window, text_scale);
      if (item && *item != context_menu->highlighted) {
        context_menu->highlighted = *item;
        redraw = true;
        ctx.request_redraw();
      }
    }
  }

  // 6. The welcome screen covers the whole window while there is no account.
  if (welcome_shown()) {
    welcome.handle_event(event, ctx);
    carry_out_setup_reopen(*this);
    mark_handled(*this, ctx);
    return;
  }

  // 7. The setup form takes every event while open (Escape closes it).
  if (setup.is_open()) {
    setup.handle_event(event, ctx, window);
    carry_out_setup_requests();
    mark_handled(*this, ctx);
    return;
  }

  // 8. The shell and its panes, then the requests they queued.
  shell.handle_event(event, ctx);
  drain_requests();
  if (ctx.handled) {
    mark_handled(*this, ctx);
    return;
  }

  // 9. The global shortcuts, for fresh key presses while no text field (the search field above
  // all) is edited.
  if (event.kind != EventKind::KeyPress || event.repeat || state->search_active || ctx.text_input_active()) return;
  if (global_shortcut(*this, event, ctx)) {
    drain_requests();
    mark_handled(*this, ctx);
  }
}

bool MailApp::perform_semantic_action(std::string_view control_id, const ui::SemanticAction& action,
                                      ui::EventContext& ctx) {
  constexpr std::string_view kMail = "mail.";
  bool handled = false;
  if (control_id == welcome.action_id()) {
    // The welcome screen's own button.
    if (welcome_shown()) {
      handled = welcome.perform_semantic_action(control_id, action, ctx);
      carry_out_setup_reopen(*this);
    }
  } else if (control_id.substr(0, kMail.size()) == kMail) {
    handled = mail_control(*this, control_id.substr(kMail.size()), action, ctx);
  } else {
    // The toolkit's own controls (the shell's sidebar toggle and back button).
    handled = shell.perform_semantic_action(control_id, action, ctx);
  }
  if (!handled) return false;
  drain_requests();
  mark_handled(*this, ctx);
  return true;
}

}  // namespace vemo::mail
