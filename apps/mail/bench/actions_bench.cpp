// Published actions and the desktop search over a mailbox of 100,000 messages (20,000 in the Inbox
// in 3,000 conversations), with the window's search catalogue filled, published on a private
// session bus:
//   ResourceTree          building the resource tree from the window's state (the Inbox's threads
//                         over its newest 100 messages, every folder, account and action)
//   ResourceTreeJson      the same rendered as the JSON that ListResources answers
//   ResolveMessage        one message's resource by its address (what Invoke and Describe resolve)
//   BusInvoke             Invoke (star a message) from another connection, answered by the window
//   CliInvoke             `vemo-mail action invoke mail.message:… star`: the whole program run
//   LeanCliInvoke         the same through `vemo-mail-action`
//   ProgramStart          /bin/true run the same way: what any program's start costs here
//   SearchQuery           the search provider's result set for a query, in process
//   SearchBusQuery        GetInitialResultSet from another connection
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib-unix.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "actions/action_bus.hpp"
#include "actions/action_registry.hpp"
#include "app/app_launch.hpp"
#include "app/app_publish.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "flows/program_run.hpp"
#include "portal_peer.hpp"
#include "qdoc/document.hpp"
#include "synthetic_mail.hpp"
#include "ui/launch.hpp"

namespace vemo::mail {
namespace {

constexpr std::size_t kMessages = 100000;
constexpr std::size_t kInbox = 20000;
constexpr std::size_t kConversations = 3000;

struct Published {
  ui::testing::PrivateSessionBus bus;
  qdoc::Document document = qdoc::Document::in_memory("actions-bench");
  std::unique_ptr<MailApp> app;
  std::string needle;
  GDBusConnection* client = nullptr;

  Published() {
    const ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
    ui::App toolkit_app(descriptor.app_id);
    descriptor.configure_app(toolkit_app);
    auto state = sample_state();
    MailboxModel mailbox(state->mailbox.config);
    for (auto& m : bench::synthetic_mailbox(kMessages, kInbox, kConversations,
                                            static_cast<std::int64_t>(state->now_minutes), 11))
      mailbox.upsert(std::move(m));
    MailMessage marked;
    marked.message_id = "<needle@bench.test>";
    marked.id = message_id_from_header(marked.message_id);
    marked.subject = "Quarterly zebra report";
    marked.folder = FolderRole::Inbox;
    marked.date = static_cast<std::int64_t>(state->now_minutes);
    mailbox.upsert(marked);
    needle = message_id_text(marked.id);
    state->mailbox = std::move(mailbox);
    app = std::make_unique<MailApp>(state, std::nullopt, AppStorage::none());
    for (int i = 0; i < 3; ++i) app->sync_at(&document, i);
    auto published = PublishedActions::open(*app, bus.address(), kMailBusName);
    if (!published) throw std::runtime_error(published.error().message);
    app->published = std::move(*published);
    app->sync_at(&document, 4);
    if (app->state->mailbox.list_folder(FolderRole::Inbox).size() != kInbox + 1)
      throw std::runtime_error("the synthetic Inbox has the wrong size");
    client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!client) throw std::runtime_error("no client connection");
  }

  // A call from the client connection on another thread, served here.
  void call(const char* path, const char* interface, const char* method, GVariant* args) {
    std::atomic<bool> done{false};
    g_variant_ref_sink(args);
    std::thread caller([&] {
      GVariant* reply = g_dbus_connection_call_sync(client, kMailBusName, path, interface, method, args, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    caller.join();
    g_variant_unref(args);
  }
};

Published& published() {
  static Published p;
  return p;
}

void BM_ResourceTree(benchmark::State& state) {
  Published& p = published();
  const PublishedExtras extras = p.app->published->extras();
  std::size_t children = 0;
  for (auto _ : state) {
    auto tree = build_mail_resources(*p.app->state, extras);
    children = tree.find("mail.folder:inbox")->children().size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["inbox_threads"] = static_cast<double>(children);
}
BENCHMARK(BM_ResourceTree)->Unit(benchmark::kMillisecond);

void BM_ResourceTreeJson(benchmark::State& state) {
  Published& p = published();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = actions::render_json(build_mail_resources(*p.app->state, p.app->published->extras()));
    bytes = json->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ResourceTreeJson)->Unit(benchmark::kMillisecond);

void BM_ResolveMessage(benchmark::State& state) {
  Published& p = published();
  const PublishedExtras extras = p.app->published->extras();
  const std::string address = "mail.message:" + p.needle;
  for (auto _ : state) benchmark::DoNotOptimize(resolve_mail_resource(*p.app->state, extras, address));
}
BENCHMARK(BM_ResolveMessage)->Unit(benchmark::kMicrosecond);

void BM_BusInvoke(benchmark::State& state) {
  Published& p = published();
  static const std::uint8_t kToken[16] = {1};
  const std::string address = "mail.message:" + p.needle;
  for (auto _ : state) {
    p.call(actions::kActionObjectPath, actions::kActionInterface, "Invoke",
           g_variant_new("(sssy@ay)", address.c_str(), "star", "", 2,
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kToken, 16, 1)));
  }
}
BENCHMARK(BM_BusInvoke)->Unit(benchmark::kMillisecond);

// Serves the bus until the program ends (its output closes), sleeping meanwhile so as not to take
// the CPU from the program being measured; its status.
int serve_until_end(testing::ProgramRun& run) {
  bool ended = false;
  g_unix_fd_add(
      run.output_fd(), G_IO_HUP,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &ended);
  while (!ended) g_main_context_iteration(nullptr, TRUE);
  return run.wait();
}

void run_cli(benchmark::State& state, std::vector<std::string> program) {
  Published& p = published();
  program.insert(program.end(), {"invoke", "mail.message:" + p.needle, "star"});
  int failures = 0;
  for (auto _ : state) {
    testing::ProgramRun run(program);
    failures += serve_until_end(run) == 0 ? 0 : 1;
  }
  state.counters["failures"] = failures;
}

void BM_CliInvoke(benchmark::State& state) { run_cli(state, {VEMO_MAIL_BINARY, "action"}); }
BENCHMARK(BM_CliInvoke)->Unit(benchmark::kMillisecond);

void BM_LeanCliInvoke(benchmark::State& state) { run_cli(state, {VEMO_MAIL_ACTION_BINARY}); }
BENCHMARK(BM_LeanCliInvoke)->Unit(benchmark::kMillisecond);

// What starting any program costs here (/bin/true the same way), to read the two above against.
void BM_ProgramStart(benchmark::State& state) {
  for (auto _ : state) {
    testing::ProgramRun run({"/bin/true"});
    serve_until_end(run);
  }
}
BENCHMARK(BM_ProgramStart)->Unit(benchmark::kMillisecond);

void BM_SearchQuery(benchmark::State& state) {
  Published& p = published();
  std::size_t results = 0;
  for (auto _ : state) results = p.app->published->search({"quarterly", "zebra"}).size();
  state.counters["results"] = static_cast<double>(results);
}
BENCHMARK(BM_SearchQuery)->Unit(benchmark::kMillisecond);

void BM_SearchBusQuery(benchmark::State& state) {
  Published& p = published();
  const char* terms[] = {"quarterly", "zebra", nullptr};
  for (auto _ : state) {
    p.call(kMailSearchProviderPath, ui::kSearchProviderInterface, "GetInitialResultSet",
           g_variant_new("(^as)", terms));
  }
}
BENCHMARK(BM_SearchBusQuery)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
