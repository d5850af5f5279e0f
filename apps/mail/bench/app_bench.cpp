// Application benchmarks: the mail window of the wide preview at 1280 × 800, driven in-process by
// the toolkit's frame driver on a cairo image surface, over a mailbox of 100,000 messages (20,000
// in the Inbox in 3,000 conversations) with its in-memory document and search catalogue. Each
// figure is one frame as the window runs it: sync, then layout and drawing where asked for.
//   SyncUnchanged     a frame in which nothing changed (sync only: nothing is laid out or drawn)
//   FullLayoutDraw    a forced layout and drawing of the whole window
//   StarToggle        the "s" key on the selected message, then the frame (sync with the document
//                     and the catalogue, layout, drawing)
//   FlagChangedElsewhere  a read flag changed in the model directly (as an engine event does),
//                     then the frame
//   KeyDownStep       the Down (or Up) key to the neighbouring conversation, then the frame, near
//                     the top of the list and deep inside it
//   KeyDownWalk       Down through the list, each step to a conversation not shown before
//   ReaderScroll      PageDown (then PageUp back) in a selected message of 5,000 lines, then the frame
//   ArchiveConversation  a conversation marked and archived in bulk mode, then the frame (its
//                     messages leave the Inbox's cached conversations in place)
// And the account setup form, open over the sample mailbox of the "setup" preview:
//   SetupFrame        a forced layout and drawing of the window with the form open
//   SetupTypeCharacter  one character typed into the display-name field (key press, text, key
//                     release), then the frame that shows it; a Backspace every other round keeps
//                     the text the same length
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_registry.hpp"
#include "app/app_launch.hpp"
#include "ui/memory_host.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "qdoc/document.hpp"
#include "synthetic_mail.hpp"
#include "ui/event.hpp"
#include "ui/frame_driver.hpp"
#include "ui/launch.hpp"

namespace vemo::mail {
namespace {

constexpr std::size_t kMessages = 100000;
constexpr std::size_t kInbox = 20000;
constexpr std::size_t kConversations = 3000;
constexpr double kFrame = 1.0 / 60;


// A MailApp in the frame driver, its frames on a clock of 60 per second.
struct DrivenApp {
  qdoc::Document document;
  ui::MemoryHost host;
  std::unique_ptr<ui::detail::FrameDriver> driver;
  MailApp* app = nullptr;
  double now = 0;

  DrivenApp(std::string_view document_name, std::unique_ptr<MailApp> root)
      : document(qdoc::Document::in_memory(std::string(document_name))), app(root.get()) {
    driver = std::make_unique<ui::detail::FrameDriver>(std::move(root), host, &document,
                                                       &actions::ActionRegistry::shared());
    driver->resize({1280, 800}, 1.0);
  }

  bool frame(bool force = false) {
    now += kFrame;
    return driver->frame(now, force);
  }
  void key(ui::Key key, std::string character = {}) {
    // As the window: typed text only when a text field had the focus as the key went down.
    const bool typing = driver->text_input_active();
    driver->dispatch(ui::Event::key_press(key, {}, false, character), now);
    if (!character.empty() && typing) driver->dispatch(ui::Event::text_input(character), now);
    driver->dispatch(ui::Event::key_release(key, {}, character), now);
  }
};

// The action kinds the recording of a change needs, as the launcher registers them.
void register_actions() {
  const ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
  ui::App toolkit_app(descriptor.app_id);
  descriptor.configure_app(toolkit_app);
}

std::unique_ptr<MailApp> large_app() {
  register_actions();
  auto state = sample_state();
  MailboxModel mailbox(state->mailbox.config);
  for (auto& m : bench::synthetic_mailbox(kMessages, kInbox, kConversations,
                                          static_cast<std::int64_t>(state->now_minutes), 11)) {
    mailbox.upsert(std::move(m));
  }
  state->mailbox = std::move(mailbox);
  state->selected = state->first_conversation_message(FolderRole::Inbox);
  return std::make_unique<MailApp>(state, std::nullopt, AppStorage::none());
}

// The window, built once per process: the first frames seed the document and fill the catalogue.
struct Window : DrivenApp {
  Window() : DrivenApp("bench", large_app()) {
    for (int i = 0; i < 3; ++i) frame();
    if (app->state->mailbox.list_folder(FolderRole::Inbox).size() != kInbox)
      throw std::runtime_error("the synthetic Inbox has the wrong size");
    // To look at what is measured: VEMO_APP_BENCH_SCREENSHOT=FILE.png writes the window.
    if (const char* file = std::getenv("VEMO_APP_BENCH_SCREENSHOT")) {
      frame(true);
      cairo_surface_write_to_png(driver->surface(), file);
    }
  }
};

Window& window() {
  static Window w;
  return w;
}

void report_model(benchmark::State& state, Window& w) {
  state.counters["messages"] = static_cast<double>(w.app->state->mailbox.size());
  state.counters["conversations"] = static_cast<double>(w.app->state->mailbox.threads(FolderRole::Inbox).size());
}

void BM_SyncUnchanged(benchmark::State& state) {
  Window& w = window();
  w.frame();
  std::size_t drawn = 0;
  for (auto _ : state) drawn += w.frame() ? 1 : 0;
  state.counters["drawn"] = static_cast<double>(drawn);
  report_model(state, w);
}
BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMicrosecond);

void BM_FullLayoutDraw(benchmark::State& state) {
  Window& w = window();
  for (auto _ : state) {
    w.driver->mark_dirty();
    benchmark::DoNotOptimize(w.frame(true));
  }
  report_model(state, w);
}
BENCHMARK(BM_FullLayoutDraw)->Unit(benchmark::kMillisecond);

void BM_StarToggle(benchmark::State& state) {
  Window& w = window();
  if (!w.app->state->selected) state.SkipWithError("nothing is selected");
  std::size_t drawn = 0;
  for (auto _ : state) {
    w.key(ui::Key::Character, "s");
    drawn += w.frame() ? 1 : 0;
  }
  state.counters["drawn"] = static_cast<double>(drawn);
  report_model(state, w);
}
BENCHMARK(BM_StarToggle)->Unit(benchmark::kMillisecond);

// A flag changed outside the window's own operations (an engine event, a merged document): the
// model's revision moves without the views being told what changed.
void BM_FlagChangedElsewhere(benchmark::State& state) {
  Window& w = window();
  const auto& entries = w.app->state->visible_sequence();
  const MessageId some = entries[entries.size() / 2].id;
  std::size_t drawn = 0;
  for (auto _ : state) {
    w.app->state->mailbox.set_read(some, !w.app->state->mailbox.find(some)->read);
    w.app->state->needs_redraw = true;
    drawn += w.frame() ? 1 : 0;
  }
  state.counters["drawn"] = static_cast<double>(drawn);
  report_model(state, w);
}
BENCHMARK(BM_FlagChangedElsewhere)->Unit(benchmark::kMillisecond);

// Steps between two neighbouring conversations, Down then Up, from the conversation at the
// argument's position in the list (0: the first; deeper ones are scrolled to).
void BM_KeyDownStep(benchmark::State& state) {
  Window& w = window();
  const auto& entries = w.app->state->visible_sequence();
  const auto at = static_cast<std::size_t>(state.range(0));
  if (at + 1 >= entries.size()) state.SkipWithError("the list is shorter");
  w.app->state->selected = entries[at].id;
  w.app->state->needs_redraw = true;
  w.frame();
  std::size_t drawn = 0;
  std::size_t moved = 0;
  bool down = true;
  for (auto _ : state) {
    const auto before = w.app->state->selected;
    w.key(down ? ui::Key::Down : ui::Key::Up);
    drawn += w.frame() ? 1 : 0;
    moved += w.app->state->selected != before ? 1 : 0;
    down = !down;
  }
  state.counters["drawn"] = static_cast<double>(drawn);
  state.counters["moved"] = static_cast<double>(moved);
  report_model(state, w);
}
BENCHMARK(BM_KeyDownStep)->Arg(0)->Arg(1500)->Unit(benchmark::kMillisecond);

// Down through the list: every step shows a conversation not drawn before (its texts are laid
// out afresh); back at the top, outside the timing, once the end is near.
void BM_KeyDownWalk(benchmark::State& state) {
  Window& w = window();
  const auto& entries = w.app->state->visible_sequence();
  std::size_t position = entries.size();
  std::size_t drawn = 0;
  std::size_t moved = 0;
  for (auto _ : state) {
    if (position + 1 >= entries.size()) {
      state.PauseTiming();
      w.app->state->selected = entries.front().id;
      w.app->state->needs_redraw = true;
      w.frame();
      position = 0;
      state.ResumeTiming();
    }
    const auto before = w.app->state->selected;
    w.key(ui::Key::Down);
    drawn += w.frame() ? 1 : 0;
    moved += w.app->state->selected != before ? 1 : 0;
    ++position;
  }
  state.counters["drawn"] = static_cast<double>(drawn);
  state.counters["moved"] = static_cast<double>(moved);
  report_model(state, w);
}
BENCHMARK(BM_KeyDownWalk)->Unit(benchmark::kMillisecond);

// A message of 5,000 lines in the reader: each PageDown (or PageUp) then the frame.
void BM_ReaderScroll(benchmark::State& state) {
  Window& w = window();
  MailState& st = *w.app->state;
  MailMessage longer = *st.mailbox.find(st.visible_sequence().front().id);
  longer.id = message_id_from_header("<long-reader-bench@bench.example>");
  longer.message_id = "<long-reader-bench@bench.example>";
  longer.in_reply_to.reset();
  longer.text_body.clear();
  for (int i = 0; i < 5000; ++i) {
    longer.text_body += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, again and again.\n";
  }
  st.mailbox.upsert(longer);
  st.selected = longer.id;
  st.needs_redraw = true;
  w.frame();
  w.frame();
  std::size_t drawn = 0;
  int step = 0;
  for (auto _ : state) {
    // Down through the first pages and back up, never resting at an end.
    w.key((step++ / 20) % 2 == 0 ? ui::Key::PageDown : ui::Key::PageUp);
    drawn += w.frame() ? 1 : 0;
  }
  state.counters["drawn"] = static_cast<double>(drawn);
  // After the timed loop: the window goes back to what the other benchmarks expect.
  st.mailbox.remove(longer.id);
  st.selected = st.first_conversation_message(FolderRole::Inbox);
  w.frame();
  report_model(state, w);
}
BENCHMARK(BM_ReaderScroll)->Unit(benchmark::kMillisecond);

// Archives one conversation from the bulk bar's action, then the frame; the conversation comes
// back to the Inbox outside the timing.
void BM_ArchiveConversation(benchmark::State& state) {
  Window& w = window();
  MailState& st = *w.app->state;
  std::size_t drawn = 0;
  std::size_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& entries = st.visible_sequence();
    const MessageId entry = entries[entries.size() / 2].id;
    std::vector<MessageId> members;
    for (const MailThread& thread : st.mailbox.threads(FolderRole::Inbox)) {
      if (!thread.ids.empty() && thread.ids.back() == entry) members = thread.ids;
    }
    st.set_bulk_mode(true);
    st.bulk_selection = {entry};
    w.frame();
    state.ResumeTiming();
    moved += w.driver->semantic_action("mail.bulk:archive", ui::SemanticAction::activate(), w.now) ? members.size() : 0;
    drawn += w.frame() ? 1 : 0;
    state.PauseTiming();
    // Back through the document too, so the next sync does not archive them again.
    for (const MessageId& id : members) st.message_action(&w.document, id, MessageAction::MoveToInbox);
    st.set_bulk_mode(false);
    w.frame();
    state.ResumeTiming();
  }
  state.counters["drawn"] = static_cast<double>(drawn);
  state.counters["moved"] = static_cast<double>(moved);
  report_model(state, w);
}
BENCHMARK(BM_ArchiveConversation)->Unit(benchmark::kMillisecond);

// The "setup" preview: the account setup form open over the sample mailbox to edit its first
// account; its measurements are cached by the first frames, before any timing.
std::unique_ptr<MailApp> setup_preview() {
  register_actions();
  return build_preview_app("setup");
}

struct SetupWindow : DrivenApp {
  SetupWindow() : DrivenApp("setup-bench", setup_preview()) {
    for (int i = 0; i < 3; ++i) frame(true);
    if (!app->setup.is_open()) throw std::runtime_error("the setup preview has no open form");
  }
};

SetupWindow& setup_window() {
  static SetupWindow w;
  return w;
}

void BM_SetupFrame(benchmark::State& state) {
  SetupWindow& w = setup_window();
  for (auto _ : state) {
    w.driver->mark_dirty();
    benchmark::DoNotOptimize(w.frame(true));
  }
}
BENCHMARK(BM_SetupFrame)->Unit(benchmark::kMillisecond);

void BM_SetupTypeCharacter(benchmark::State& state) {
  SetupWindow& w = setup_window();
  if (!w.driver->semantic_action("mail.setup:field:0", {ui::SemanticActionKind::Focus, {}}, w.now))
    state.SkipWithError("the display-name field cannot be focused");
  w.frame();
  std::size_t drawn = 0;
  bool type = true;
  for (auto _ : state) {
    if (type)
      w.key(ui::Key::Character, "x");
    else
      w.key(ui::Key::Backspace);
    drawn += w.frame() ? 1 : 0;
    type = !type;
  }
  state.counters["drawn"] = static_cast<double>(drawn);
  state.counters["length"] = static_cast<double>(w.app->setup.text(kFieldDisplayName).size());
}
BENCHMARK(BM_SetupTypeCharacter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
