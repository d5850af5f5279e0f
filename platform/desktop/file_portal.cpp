// The file chooser through xdg-desktop-portal (org.freedesktop.portal.FileChooser).
//
// Each request runs on its own named thread with its own GLib main context and its own private
// connection to the session bus, so nothing of GLib's default context (the UI loop's) is touched.
// The conversation: subscribe to the Response signal of the request object we will be given, call
// OpenFile/SaveFile, then iterate the context until the Response arrives, the portal leaves the
// bus, the connection closes, or the caller drops its receiver (then the dialog is closed through
// Request.Close).
#include "desktop/file_portal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "desktop/portal_call.hpp"
#include "desktop/uri.hpp"

namespace vemo::ui {

FileFilter FileFilter::all_files() { return FileFilter{"All files", {"*"}}; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PickRequest::PickRequest(Kind kind, std::string title, std::string accept_label, std::string suggested_name)
    : kind_(kind),
      title_(std::move(title)),
      accept_label_(std::move(accept_label)),
      suggested_name_(std::move(suggested_name)) {}

PickRequest PickRequest::save(std::string title, std::string accept_label, std::string suggested_name) {
  return PickRequest(Kind::save, std::move(title), std::move(accept_label), std::move(suggested_name));
}

PickRequest PickRequest::open(std::string title, std::string accept_label) {
  return PickRequest(Kind::open, std::move(title), std::move(accept_label), {});
}

PickRequest& PickRequest::thread_name(std::string name) {
  thread_name_ = std::move(name);
  return *this;
}

PickRequest& PickRequest::filter(FileFilter filter) {
  filters_.push_back(std::move(filter));
  return *this;
}

namespace portal {

namespace {

GVariant* filter_variant(const FileFilter& filter) {
  GVariantBuilder patterns;
  g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
  for (const auto& pattern : filter.patterns) {
    g_variant_builder_add(&patterns, "(us)", 0u, pattern.c_str());  // 0: a glob pattern
  }
  return g_variant_new("(s@a(us))", filter.name.c_str(), g_variant_builder_end(&patterns));
}

// The (ssa{sv}) arguments of OpenFile / SaveFile; a floating reference.
GVariant* build_parameters(const PickRequest& request, std::string_view handle_token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(std::string(handle_token).c_str()));
  g_variant_builder_add(&options, "{sv}", "accept_label", g_variant_new_string(request.accept_label().c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (request.kind() == PickRequest::Kind::save && !request.suggested_name().empty()) {
    g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(request.suggested_name().c_str()));
  }
  if (!request.filters().empty()) {
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    for (const auto& filter : request.filters()) g_variant_builder_add_value(&filters, filter_variant(filter));
    g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    g_variant_builder_add(&options, "{sv}", "current_filter", filter_variant(request.filters().front()));
  }
  // No parent window: the client has no exported window handle to give.
  return g_variant_new("(ss@a{sv})", "", request.title().c_str(), g_variant_builder_end(&options));
}

}  // namespace

PortalCall describe_call(const PickRequest& request, std::string_view handle_token) {
  GVariant* parameters = g_variant_ref_sink(build_parameters(request, handle_token));
  gchar* text = g_variant_print(parameters, FALSE);
  PortalCall call{request.kind() == PickRequest::Kind::save ? "SaveFile" : "OpenFile", text};
  g_free(text);
  g_variant_unref(parameters);
  return call;
}

std::string request_path(std::string_view unique_name, std::string_view handle_token) {
  std::string sender(unique_name);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kObjectPath) + "/request/" + sender + "/" + std::string(handle_token);
}

Result<std::filesystem::path> path_from_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme) {
    return fail(Error("the chosen file is not a local file"));
  }
  auto rest = uri.substr(kScheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(Error("the chosen file is not a local file"));
  auto host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return fail(Error("the chosen file is not a local file"));
  auto path = uri::decode_percent(rest.substr(slash));
  if (path.find('\0') != std::string::npos) return fail(Error("the chosen file name is invalid"));
  return std::filesystem::path(path);
}

SavePick answer_from_response(std::uint32_t code, const std::vector<std::string>& uris) {
  if (code == 1) return PickCancelled{};
  if (code != 0) return Error("the file chooser ended with an error");
  if (uris.empty()) return Error("the file chooser returned no file");
  auto path = path_from_uri(uris.front());
  if (!path) return std::move(path).error();
  return std::move(*path);
}

}  // namespace portal

namespace {

std::string take_error(GError* error) {
  std::string message = "unknown error";
  if (error) {
    g_dbus_error_strip_remote_error(error);
    message = error->message;
    g_error_free(error);
  }
  return message;
}

std::string remote_name(const GError* error) {
  if (!error || !g_dbus_error_is_remote_error(error)) return {};
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// Where GLib would look for the session bus, without its X11 autolaunch: starting a bus of our
// own behind the user's back would show a dialog nobody can see.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

// State shared with the GLib callbacks of one request; lives on the worker's stack.
struct Conversation {
  GMainContext* context = nullptr;
  GDBusConnection* bus = nullptr;
  std::optional<SavePick> answer;
  guint response_subscription = 0;
  std::string handle;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* conversation = static_cast<Conversation*>(data);
  if (conversation->answer) return;
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  std::vector<std::string> uris;
  if (results) {
    const gchar** list = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &list) && list) {
      for (const gchar** it = list; *it; ++it) uris.emplace_back(*it);
      g_free(list);
    }
    g_variant_unref(results);
  }
  conversation->answer = portal::answer_from_response(code, uris);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  auto* conversation = static_cast<Conversation*>(data);
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (!conversation->answer && new_owner && *new_owner == '\0') {
    conversation->answer = Error("the desktop file chooser stopped before answering");
  }
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* conversation = static_cast<Conversation*>(data);
  if (!conversation->answer) conversation->answer = Error("the connection to the desktop session bus was lost");
}

guint subscribe_response(Conversation& conversation, const std::string& path) {
  return g_dbus_connection_signal_subscribe(conversation.bus, std::string(portal::kBusName).c_str(),
                                            "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
                                            G_DBUS_SIGNAL_FLAGS_NONE,
                                            on_response, &conversation, nullptr);
}

// Runs one dialog to its end. `keep_waiting` says whether anyone still wants the answer; when it
// turns false the dialog is closed and nothing is answered.
std::optional<SavePick> run_dialog(const PickRequest& request, const std::string& token,
                                   const std::function<bool()>& keep_waiting) {
  auto address = session_bus_address();
  if (!address) return SavePick(Error("no desktop session bus is available to show the file chooser"));

  Conversation conversation;
  conversation.context = g_main_context_new();
  g_main_context_push_thread_default(conversation.context);

  std::optional<SavePick> result;
  GError* error = nullptr;
  conversation.bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conversation.bus) {
    result = Error("couldn’t connect to the desktop session bus: " + take_error(error));
  } else {
    g_dbus_connection_set_exit_on_close(conversation.bus, FALSE);
    gulong closed_handler = g_signal_connect(conversation.bus, "closed", G_CALLBACK(on_closed), &conversation);

    conversation.handle = portal::request_path(g_dbus_connection_get_unique_name(conversation.bus), token);
    conversation.response_subscription = subscribe_response(conversation, conversation.handle);
    guint owner_subscription = g_dbus_connection_signal_subscribe(
        conversation.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        std::string(portal::kBusName).c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &conversation, nullptr);

    const char* method = request.kind() == PickRequest::Kind::save ? "SaveFile" : "OpenFile";
    // Answered at once by the bus when no portal runs; the portal itself answers as soon as the
    // dialog is up. The timeout covers a portal that has to be started first.
    GVariant* reply = g_dbus_connection_call_sync(
        conversation.bus, std::string(portal::kBusName).c_str(), std::string(portal::kObjectPath).c_str(),
        std::string(portal::kInterface).c_str(), method, portal::build_parameters(request, token),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply) {
      auto name = remote_name(error);
      auto text = take_error(error);
      if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        result = Error("the desktop file chooser (xdg-desktop-portal) is not running");
      } else if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
                 name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                 name == "org.freedesktop.DBus.Error.UnknownObject") {
        result = Error("the desktop portal offers no file chooser");
      } else if (name == "org.freedesktop.DBus.Error.NoReply") {
        // The portal left the bus while the call was still open.
        result = Error("the desktop file chooser stopped before answering");
      } else {
        result = Error("the file chooser could not be opened: " + text);
      }
    } else {
      const gchar* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      if (handle && conversation.handle != handle) {
        // Older portals ignore handle_token and choose the path themselves.
        g_dbus_connection_signal_unsubscribe(conversation.bus, conversation.response_subscription);
        conversation.handle = handle;
        conversation.response_subscription = subscribe_response(conversation, conversation.handle);
      }
      g_variant_unref(reply);

      GSource* tick = g_timeout_source_new(200);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
      g_source_attach(tick, conversation.context);
      bool abandoned = false;
      while (!conversation.answer) {
        g_main_context_iteration(conversation.context, TRUE);
        if (!conversation.answer && !keep_waiting()) {
          abandoned = true;
          g_dbus_connection_call_sync(conversation.bus, std::string(portal::kBusName).c_str(),
                                      conversation.handle.c_str(), "org.freedesktop.portal.Request", "Close",
                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
          break;
        }
      }
      g_source_destroy(tick);
      g_source_unref(tick);
      if (!abandoned) result = std::move(conversation.answer);
    }
    g_dbus_connection_signal_unsubscribe(conversation.bus, owner_subscription);
    g_dbus_connection_signal_unsubscribe(conversation.bus, conversation.response_subscription);
    g_signal_handler_disconnect(conversation.bus, closed_handler);
    g_dbus_connection_close_sync(conversation.bus, nullptr, nullptr);
    g_object_unref(conversation.bus);
  }
  // Let pending idle callbacks of the unsubscriptions run before the context goes.
  while (g_main_context_iteration(conversation.context, FALSE)) {
  }
  g_main_context_pop_thread_default(conversation.context);
  g_main_context_unref(conversation.context);
  return result;
}

template <class Answer, class Convert>
Receiver<Answer> start_worker(const PickRequest& request, Convert convert) {
  auto [sender, receiver] = oneshot<Answer>();
  // The request's token is drawn here: the detached worker never touches the random generator,
  // whose per-thread state would outlive a worker still running when the program ends.
  std::string token = "vemo_" + Uuid::v4().to_string();
  std::replace(token.begin(), token.end(), '-', '_');
  try {
    std::thread([request, token, sender = sender, convert]() mutable {
      std::string name = request.worker_name().substr(0, 15);  // the kernel keeps 15 bytes
      pthread_setname_np(pthread_self(), name.c_str());
      auto answer = run_dialog(request, token, [&sender] { return sender.receiver_alive(); });
      if (answer) sender.send(convert(std::move(*answer)));
      // Dropping the sender closes the channel: a receiver that saw no answer learns it never comes.
    }).detach();
  } catch (const std::system_error& e) {
    sender.send(Answer(Error(std::string("couldn’t start the file chooser: ") + e.what())));
  }
  return std::move(receiver);
}

OpenPick open_chosen(SavePick pick) {
  if (auto* cancelled = std::get_if<PickCancelled>(&pick)) return *cancelled;
  if (auto* error = std::get_if<Error>(&pick)) return std::move(*error);
  auto path = std::get<std::filesystem::path>(std::move(pick));
  std::string name = path.filename().string();
  // O_NONBLOCK: a FIFO must not block the open; it is cleared again for ordinary reading.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error("couldn’t open " + name + ": " + std::strerror(errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile(FileHandle(fd), std::move(name), std::move(path));
}

}  // namespace

Receiver<SavePick> PickRequest::send() const {
  return start_worker<SavePick>(*this, [](SavePick pick) { return pick; });
}

Receiver<OpenPick> PickRequest::send_open_file() const {
  if (kind_ != Kind::open) {
    auto [sender, receiver] = oneshot<OpenPick>();
    sender.send(Error("a save dialog cannot open a file"));
    return std::move(receiver);
  }
  return start_worker<OpenPick>(*this, open_chosen);
}

}  // namespace vemo::ui
