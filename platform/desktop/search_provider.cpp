// The desktop shell's search provider interface (see search_provider.hpp).
#include "desktop/search_provider.hpp"

#include <gio/gio.h>

#include <string_view>

namespace vemo::ui {

namespace {

// Export_on builds its node info from this text and registers interfaces[0], so the
// SearchProvider2 interface has to stay the first one in the node.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet">
      <arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetSubsearchResultSet">
      <arg type="as" name="previous_results" direction="in"/><arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetResultMetas">
      <arg type="as" name="identifiers" direction="in"/><arg type="aa{sv}" name="metas" direction="out"/>
    </method>
    <method name="ActivateResult">
      <arg type="s" name="identifier" direction="in"/><arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="LaunchSearch">
      <arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
  </interface>
</node>)";

// The shell asks about what the user is typing: a few words, each of them short. A call larger
// than this is refused before any of it is read; within it, the words past these bounds are cut.
constexpr gsize kMaxCallBytes = 64 * 1024;
// Worked bound: a call with 20 words yields only the first 16, and five 256-byte words stop after
// four, because those four already fill the 1024-byte query.
constexpr std::size_t kMaxTerms = 16;
constexpr std::size_t kMaxTermBytes = 256;
constexpr std::size_t kMaxQueryBytes = 1024;
constexpr std::size_t kMaxIdentifiers = 256;

// At most `limit` strings of the array, without reading the rest.
std::vector<std::string> strings(GVariant* array, std::size_t limit) {
  // "&s" borrows each string from the variant, so nothing is copied until emplace_back; once
  // `limit` items are taken the loop stops without visiting the rest.
  std::vector<std::string> out;
  GVariantIter iter;
  const gchar* item = nullptr;
  g_variant_iter_init(&iter, array);
  while (out.size() < limit && g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
  return out;
}

// `text` cut to at most `bytes`, never inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  // If the text fits it comes back unchanged; a `bytes` of 0 always gives an empty view.
  if (text.size() <= bytes) return text;
  // Backs off from the cut point while the byte there is a UTF-8 continuation byte (10xxxxxx), so
  // the cut lands before a lead byte: "aé" is 3 bytes, cut to 2 sees 0xA9 at index 2 and ends at
  // 1, giving "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Each word is cut first to kMaxTermBytes and then to what is left of the kMaxQueryBytes budget;
// `total` never passes that budget, so the subtraction cannot go below zero.
std::vector<std::string> search_terms(GVariant* array) {
  std::vector<std::string> out;
  std::size_t total = 0;
  GVariantIter iter;
  const gchar* item = nullptr;
  g_variant_iter_init(&iter, array);
  while (out.size() < kMaxTerms && g_variant_iter_next(&iter, "&s", &item)) {
    std::string_view term = cut_utf8(cut_utf8(item, kMaxTermBytes), kMaxQueryBytes - total);
    // An empty cut is either an empty word, which is skipped, or a spent budget, which ends the
    // loop; with 1023 bytes used, a next word "é" cuts to nothing yet the loop goes on, since a
    // later one-byte word still fits.
    if (term.empty()) {
      if (total >= kMaxQueryBytes) break;
      continue;
    }
    total += term.size();
    out.emplace_back(term);
  }
  return out;
}

namespace {

// The builder's result is a floating reference, which the "(@as)" reply format takes over, so the
// caller does not unref it.
GVariant* string_array(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

}  // namespace

// Owns the parsed node info and the object registration; `bus` is only borrowed and must outlive
// this object.
struct SearchProvider::Impl {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  SearchProviderHandlers handlers;

  // Unregistering first stops on_call from being handed this Impl as its data; a registration of 0
  // means export_on failed and there is nothing to undo.
  ~Impl() {
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
  }

  // Without a search handler every query answers an empty result list.
  std::vector<std::string> search(const std::vector<std::string>& terms) const {
    return handlers.search ? handlers.search(terms) : std::vector<std::string>{};
  }

  void handle(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    // g_variant_get_size measures the serialised arguments, so an oversized call is refused before
    // any string in it is read.
    if (g_variant_get_size(parameters) > kMaxCallBytes) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.LimitsExceeded",
                                                 "the search is too long");
      return;
    }
    if (method == "GetInitialResultSet" || method == "GetSubsearchResultSet") {
      // A narrower query (after the previous results) is searched again, which costs no more than
      // filtering what came before.
      GVariant* terms = g_variant_get_child_value(parameters, method == "GetInitialResultSet" ? 0 : 1);
      auto results = search(search_terms(terms));
      g_variant_unref(terms);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", string_array(results)));
    } else if (method == "GetResultMetas") {
      GVariant* ids = g_variant_get_child_value(parameters, 0);
      GVariantBuilder metas;
      g_variant_builder_init(&metas, G_VARIANT_TYPE("aa{sv}"));
      // Only the first kMaxIdentifiers ids are described, and ids the describe handler knows
      // nothing of are left out of the reply rather than answered empty.
      for (const std::string& id : strings(ids, kMaxIdentifiers)) {
        auto meta = handlers.describe ? handlers.describe(id) : std::nullopt;
        if (!meta) continue;
        GVariantBuilder entry;
        g_variant_builder_init(&entry, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&entry, "{sv}", "id", g_variant_new_string(id.c_str()));
        g_variant_builder_add(&entry, "{sv}", "name", g_variant_new_string(meta->name.c_str()));
        g_variant_builder_add(&entry, "{sv}", "description", g_variant_new_string(meta->description.c_str()));
        // The "gicon" key is added only for a non-empty icon name; otherwise the shell shows the
        // application's own.
        if (!meta->icon.empty()) g_variant_builder_add(&entry, "{sv}", "gicon", g_variant_new_string(meta->icon.c_str()));
        g_variant_builder_add_value(&metas, g_variant_builder_end(&entry));
      }
      g_variant_unref(ids);
      // Passing the builder to g_variant_new ends it and takes its contents, so `metas` needs no
      // separate end or clear.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aa{sv})", &metas));
    } else if (method == "ActivateResult") {
      const gchar* id = nullptr;
      GVariant* terms = nullptr;
      guint32 timestamp = 0;
      // `id` points into `parameters` and is valid only for this call; `terms` is a new reference
      // released below, and the timestamp is read but never used.
      g_variant_get(parameters, "(&s@asu)", &id, &terms, &timestamp);
      if (handlers.activate) handlers.activate(id, search_terms(terms));
      g_variant_unref(terms);
      // A null value sends an empty reply, matching these methods' lack of out arguments.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "LaunchSearch") {
      GVariant* terms = g_variant_get_child_value(parameters, 0);
      if (handlers.launch_search) handlers.launch_search(search_terms(terms));
      g_variant_unref(terms);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // Any other method name is answered with an UnknownMethod error that carries the name as its
      // message.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 std::string(method).c_str());
    }
  }

  // GDBus calls this plain-function trampoline; `data` is the Impl pointer given at registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<Impl*>(data)->handle(method, parameters, invocation);
  }
};

SearchProvider::SearchProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, so the unique_ptr can destroy it.
SearchProvider::~SearchProvider() = default;

Result<std::unique_ptr<SearchProvider>> SearchProvider::export_on(GDBusConnection* connection,
                                                                  const std::string& object_path,
                                                                  SearchProviderHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->bus = connection;
  impl->handlers = std::move(handlers);
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Static because the registration keeps pointing at the vtable for as long as it lives.
  static const GDBusInterfaceVTable kVtable = {&Impl::on_call, nullptr, nullptr, {}};
  GError* error = nullptr;
  // impl.get() stays valid as the callback data after the move into SearchProvider, since only the
  // owning pointer moves, not the Impl.
  impl->registration = g_dbus_connection_register_object(connection, object_path.c_str(), impl->node->interfaces[0],
                                                         &kVtable, impl.get(), nullptr, &error);
  // On failure the local impl is destroyed with registration 0, so its destructor only releases
  // the node info.
  if (!impl->registration) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("vemo.bus_unavailable", "couldn’t offer search results to the desktop: " + message);
  }
  return std::unique_ptr<SearchProvider>(new SearchProvider(std::move(impl)));
}

}  // namespace vemo::ui
