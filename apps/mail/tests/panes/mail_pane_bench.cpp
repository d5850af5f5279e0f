// Drawing the three panes over a large mailbox: 20,000 Inbox messages in 3,000 conversations. A
// frame must cost what the visible rows cost, not what the folder holds.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <memory>
#include <string>

#include "core/mail_state.hpp"
#include "panes/mail_pane.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

// Message i replies to message i − 3000, so each of the first 3000 messages starts a chain. For
// example, 6001 replies to 3001, which replies to 1. Subjects repeat every 3000, so the messages
// of one chain share a subject. The senders cycle through 97 people.
std::shared_ptr<MailState> large_state() {
  auto state = std::make_shared<MailState>();
  constexpr int kMessages = 20000;
  constexpr int kThreads = 3000;
  for (int i = 0; i < kMessages; ++i) {
    MailMessage m;
    m.message_id = "<bench" + std::to_string(i) + "@example.org>";
    m.id = message_id_from_header(*m.message_id);
    if (i >= kThreads) m.in_reply_to = "<bench" + std::to_string(i - kThreads) + "@example.org>";
    m.subject = "Conversation " + std::to_string(i % kThreads);
    m.sender = {"person" + std::to_string(i % 97) + "@example.org", "Person " + std::to_string(i % 97)};
    m.text_body = "A body line for message " + std::to_string(i) + " that runs on for a while.";
    // Dates rise with i, and the last message is dated one minute before now_minutes, so later
    // indices are newer.
    m.date = 29713805 - (kMessages - i);
    m.read = i % 3 == 0;
    state->mailbox.upsert(std::move(m));
  }
  AccountEntry account;
  account.config.email = "you@example.org";
  account.config.display_name = "You";
  state->accounts.push_back(account);
  state->now_minutes = 29713805;
  // Selecting the first visible entry makes the reader pane lay out and draw a message rather than
  // an empty state.
  state->selected = state->visible_sequence().front().id;
  return state;
}

// A single 1280 × 800 surface and context are reused by every iteration. The destructor releases
// the context before the surface it draws on.
struct Frame {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 800);
  cairo_t* cr = cairo_create(surface);
  ui::TextRenderer text;
  ui::UiContext ui;
  ~Frame() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
};

void BM_DrawThreePanes(benchmark::State& bench) {
  const auto state = large_state();
  // The three panes share one state and are placed like the wide arrangement of the window, so
  // each draw reads the same mailbox.
  MailPane sidebar(PaneKind::Sidebar, state), list(PaneKind::List, state), reader(PaneKind::Reader, state);
  sidebar.set_bounds({0, 0, 260, 800});
  list.set_bounds({260, 0, 600, 800});
  reader.set_bounds({600, 0, 1280, 800});
  Frame frame;
  for (auto _ : bench) {
    ui::Painter painter(frame.cr, frame.text, 1.0);
    sidebar.draw(painter, frame.ui);
    list.draw(painter, frame.ui);
    reader.draw(painter, frame.ui);
  }
}
BENCHMARK(BM_DrawThreePanes)->Unit(benchmark::kMillisecond);

void BM_StarToggleThenDrawList(benchmark::State& bench) {
  const auto state = large_state();
  MailPane list(PaneKind::List, state);
  list.set_bounds({260, 0, 600, 800});
  Frame frame;
  const MessageId id = state->visible_sequence().front().id;
  for (auto _ : bench) {
    // Each iteration flips the same message between starred and unstarred. The draw that follows
    // therefore pays for whatever a state change makes the list recompute, not just a repaint.
    state->toggle_star(nullptr, id);
    ui::Painter painter(frame.cr, frame.text, 1.0);
    list.draw(painter, frame.ui);
  }
}
BENCHMARK(BM_StarToggleThenDrawList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo::mail
BENCHMARK_MAIN();
