// What the message list costs per frame and per keyboard step or star toggle, on a deterministic
// mailbox of 100,000 messages with 20,000 in the Inbox in 3,000 conversations. Each step reads
// what the panes read afterwards: the visible sequence and the selected conversation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "actions/action_registry.hpp"
#include "actions/mail_action.hpp"
#include "core/mail_state.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

// Inbox messages are i < 20000 and join conversation i % 3000, so conversations 0 to 1999 get
// seven messages and the rest six.
constexpr std::size_t kMessages = 100000;
constexpr std::size_t kInbox = 20000;
constexpr std::size_t kConversations = 3000;

MailState make_state() {
  MailState state;
  // A fixed seed gives the same read flags, senders and folders on every run.
  std::mt19937_64 rng(20261213);
  const FolderRole others[] = {FolderRole::Archive, FolderRole::Sent, FolderRole::Trash, FolderRole::Junk};
  std::vector<std::string> last_of_conversation(kConversations);
  for (std::size_t i = 0; i < kMessages; ++i) {
    MailMessage m;
    m.message_id = "<m" + std::to_string(i) + "@bench.example>";
    m.id = message_id_from_header(*m.message_id);
    // Dates rise with i, so a higher index is a newer message.
    m.date = 28000000 + static_cast<std::int64_t>(i);
    m.read = rng() % 3 != 0;
    m.sender = {"person" + std::to_string(rng() % 500) + "@example.org", std::nullopt};
    m.text_body = "Body text of message " + std::to_string(i);
    if (i < kInbox) {
      const std::size_t c = i % kConversations;
      m.folder = FolderRole::Inbox;
      m.subject = (i < kConversations ? "" : "Re: ") + std::string("Conversation ") + std::to_string(c);
      // Each Inbox message replies to the previous message of its conversation, making a chain;
      // the first one finds the slot empty and has no link.
      if (!last_of_conversation[c].empty()) m.in_reply_to = last_of_conversation[c];
      last_of_conversation[c] = *m.message_id;
    } else {
      m.folder = others[rng() % 4];
      m.subject = "Message " + std::to_string(i);
    }
    state.mailbox.upsert(std::move(m));
  }
  state.accounts.push_back({"account-1", StoredConfig{}, false});
  // front() needs a non-empty listing, which the Inbox messages provide.
  state.selected = state.visible_sequence().front().id;
  return state;
}

MailState& shared_state() {
  // The mailbox is built once, on first use, and shared by every benchmark, so selection and star
  // changes carry over from one benchmark to the next.
  static MailState state = make_state();
  return state;
}

// Taking the data pointers keeps both reads from being optimized away.
void read_panes(const MailState& state) {
  benchmark::DoNotOptimize(state.visible_sequence().data());
  benchmark::DoNotOptimize(state.selected_conversation().data());
}

void BM_FrameWithoutChange(benchmark::State& run) {
  MailState& state = shared_state();
  read_panes(state);
  for (auto _ : run) read_panes(state);
}
BENCHMARK(BM_FrameWithoutChange);

void BM_KeyboardStep(benchmark::State& run) {
  MailState& state = shared_state();
  int step = 1;
  for (auto _ : run) {
    state.step_selection(step);
    // Alternating +1 and -1 moves between two neighbouring entries, so the step never clamps at
    // either end of the list.
    step = -step;
    read_panes(state);
  }
  // Drops whatever the steps queued so it does not reach later benchmarks.
  state.requests.clear();
}
BENCHMARK(BM_KeyboardStep)->Unit(benchmark::kMicrosecond);

void BM_StarToggle(benchmark::State& run) {
  actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                              apply_mail_action);
  MailState& state = shared_state();
  qdoc::Document document = qdoc::Document::in_memory();
  for (auto _ : run) {
    // Each iteration flips the star, so two iterations restore the message.
    state.toggle_star(&document, *state.selected);
    read_panes(state);
    // Clearing on every iteration keeps the queue from growing across iterations.
    state.requests.clear();
  }
}
BENCHMARK(BM_StarToggle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
