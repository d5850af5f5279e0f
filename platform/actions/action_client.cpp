// The command-line client of published actions (see action_client.hpp). It speaks D-Bus through
// sd-bus: one connection without a worker thread, so that a program run per call starts quickly.
#include "actions/action_client.hpp"

#include <sys/random.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string_view>

#include "actions/action_bus.hpp"

namespace vemo::actions {

namespace {

using nlohmann::json;

// Checked only after standard input has been read whole (16 MiB). It is larger than
// kMaxArgumentBytes, so text between the two sizes still reaches the application, whose own limit
// then applies.
constexpr std::size_t kMaxStandardInput = 16u << 20;
// Given as the timeout to sd_bus_call and sd_bus_wait, UINT64_MAX means wait without end.
constexpr std::uint64_t kNoTimeLimit = UINT64_MAX;
// 30 seconds. It bounds NameHasOwner and CommandLine, so a later start cannot hang on an instance
// that does not answer.
constexpr std::uint64_t kHandOverLimit = 30'000'000;  // µs

// Carries the text that usage prints as {"error": …} or that hand_over_command_line wraps in its
// failed result.
struct Failure {
  std::string message;
};

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF), as D-Bus strings
// must be.
bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // NUL is rejected because D-Bus strings cannot hold it. Any other ASCII byte is one character.
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) in lead position, or a byte from 0xF8 up, starts nothing
      // valid.
      return false;
    }
    // A sequence cut off by the end of the text.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Payload bits are shifted in six at a time. For C3 A9 that is 0x03 << 6 | 0x29 = 0xE9.
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // The least code point each length may encode, indexed by length. C0 80 decodes to 0, which is
    // below 0x80, so that overlong form fails. F4 90 80 80 gives 0x110000, which fails the upper
    // bound.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// One token per client run. It ties Invoke to later TakeOutcome calls. getrandom may fill fewer
// bytes than asked or be interrupted, so the loop continues from where it stopped.
std::array<std::uint8_t, 16> random_token() {
  std::array<std::uint8_t, 16> token{};
  std::size_t got = 0;
  while (got < token.size()) {
    const ssize_t n = ::getrandom(token.data() + got, token.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  return token;
}

// High nibble first, so 0x3a becomes "3a" and 16 bytes become 32 characters.
std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The bus error's own message comes first. Otherwise a negative errno code is appended to the
// fallback, as in "the call failed: " plus strerror(ENOENT).
std::string error_text(int code, const sd_bus_error& error, const char* fallback) {
  if (error.message && *error.message) return error.message;
  if (code < 0) return std::string(fallback) + ": " + std::strerror(-code);
  return fallback;
}

// One reply, freed with the object.
class Reply {
 public:
  Reply() = default;
  ~Reply() { sd_bus_message_unref(message_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  sd_bus_message** out() { return &message_; }
  sd_bus_message* get() const { return message_; }

  // Each read advances the reply's read position. Successive calls therefore return the reply's
  // fields in order, which is how answer, message and resources are read one after another.
  std::optional<std::string> text() {
    const char* value = nullptr;
    if (sd_bus_message_read_basic(message_, 's', &value) < 0 || !value) return std::nullopt;
    return std::string(value);
  }
  // sd_bus_message_read_strv allocates the array and each string. They are copied into the JSON
  // array and freed here.
  std::optional<json> texts() {
    char** items = nullptr;
    if (sd_bus_message_read_strv(message_, &items) < 0) return std::nullopt;
    json out = json::array();
    for (char** item = items; item && *item; ++item) {
      out.push_back(*item);
      std::free(*item);
    }
    std::free(items);
    return out;
  }

 private:
  sd_bus_message* message_ = nullptr;
};

// Owns one sd-bus connection and the two match slots. Callbacks run inside sd_bus_process and only
// set flags, which wait() then reads. The slots are released before the connection is flushed and
// closed.
class Client {
 public:
  explicit Client(std::string service) : service_(std::move(service)) {}
  ~Client() {
    sd_bus_slot_unref(outcome_slot_);
    sd_bus_slot_unref(owner_slot_);
    sd_bus_flush_close_unref(bus_);
  }

  std::optional<Failure> connect() {
    const int r = sd_bus_open_user(&bus_);
    if (r < 0) return Failure{std::string("couldn’t connect to the session bus: ") + std::strerror(-r)};
    return std::nullopt;
  }

  // A new call of `method` on `path`/`interface` at the service; arguments are appended to it.
  sd_bus_message* method(const char* method, const char* path = kActionObjectPath,
                         const char* interface = kActionInterface) {
    // Null on failure. call() turns a null message into "couldn’t build the call", so callers may
    // append to it conditionally and pass it on unchecked.
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, service_.c_str(), path, interface, method) < 0) return nullptr;
    return call;
  }

  // Sends `call` (taking it) and waits for the reply; false with `failure` set when it failed.
  bool call(sd_bus_message* call, Reply& reply, Failure* failure, std::uint64_t timeout_usec = 0) {
    if (!call) {
      *failure = Failure{"couldn’t build the call"};
      return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A timeout of 0 makes sd-bus use its default, which applies to ListResources, Describe and
    // TakeOutcome.
    const int r = sd_bus_call(bus_, call, timeout_usec, &error, reply.out());
    sd_bus_message_unref(call);
    if (r < 0) *failure = Failure{error_text(r, error, "the call failed")};
    sd_bus_error_free(&error);
    return r >= 0;
  }

  // Asks the bus daemon whether any connection owns service_. It is false both when none does and
  // when the query fails; only the latter sets failure. hand_over_command_line treats both cases
  // as "no running instance".
  bool has_owner(Failure* failure) {
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner");
    if (call) sd_bus_message_append(call, "s", service_.c_str());
    Reply reply;
    if (!this->call(call, reply, failure, kHandOverLimit)) return false;
    int owned = 0;
    return sd_bus_message_read_basic(reply.get(), 'b', &owned) >= 0 && owned;
  }

  // Listens for OutcomeReady and for the service going away, before anything is invoked. The match
  // rules are sent without waiting: the bus handles them before the calls that follow.
  void listen() {
    // The sender is null, so an OutcomeReady from any connection on this path and interface
    // matches. wait() treats every such signal only as a cue to ask TakeOutcome again.
    sd_bus_match_signal_async(bus_, &outcome_slot_, nullptr, kActionObjectPath, kActionInterface, "OutcomeReady",
                              &Client::on_outcome, nullptr, this);
    // NameOwnerChanged carries (name, old owner, new owner). The arg0 filter limits it to
    // service_.
    const std::string rule = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='" + service_ + "'";
    sd_bus_add_match_async(bus_, &owner_slot_, rule.c_str(), &Client::on_owner, nullptr, this);
  }

  // Waits for a signal (any: the outcome is asked for by token afterwards) or the service's end.
  bool wait() {
    // Cleared so that each wait needs a signal arriving after it starts.
    signalled_ = false;
    while (!signalled_ && !vanished_) {
      // sd_bus_process handles at most one message per call. A positive result means more may be
      // queued, so it runs again before blocking. Signals that arrived while an sd_bus_call waited
      // for its reply are dispatched here.
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      if (sd_bus_wait(bus_, kNoTimeLimit) < 0) return false;
    }
    // False when the service left without a signal, which the caller reports as the application
    // having quit.
    return signalled_;
  }

 private:
  static int on_outcome(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<Client*>(data)->signalled_ = true;
    return 0;
  }
  static int on_owner(sd_bus_message* message, void* data, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    // An empty new owner means the name was released.
    if (sd_bus_message_read(message, "sss", &name, &before, &after) >= 0 && after && !*after)
      static_cast<Client*>(data)->vanished_ = true;
    return 0;
  }

  std::string service_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* outcome_slot_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  bool signalled_ = false;
  bool vanished_ = false;
};

int usage(std::ostream& err, const std::string& message) {
  err << json{{"error", message}}.dump() << "\n";
  return 2;
}

// Parses without throwing and re-indents by two spaces. Invalid UTF-8 inside strings is replaced
// while dumping instead of raising an exception.
void print_json_text(std::ostream& out, const std::string& text) {
  out << json::parse(text, nullptr, false).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

std::optional<Result<std::string>> hand_over_command_line(const std::string& bus_name,
                                                          const std::vector<std::string>& args) {
  Client client(bus_name);
  // nullopt means there is nothing to hand over to: no session bus, or no owner of bus_name. Only
  // after that does bad input become a failed result.
  if (client.connect()) return std::nullopt;
  Failure failure;
  if (!client.has_owner(&failure)) return std::nullopt;
  for (const auto& arg : args)
    if (!is_utf8(arg)) return Result<std::string>(fail(std::string("arguments must be UTF-8 text")));
  sd_bus_message* call = client.method("CommandLine", kApplicationObjectPath, kApplicationInterface);
  std::vector<const char*> items;
  for (const auto& arg : args) items.push_back(arg.c_str());
  // sd_bus_message_append_strv reads up to a null terminator.
  items.push_back(nullptr);
  if (call) sd_bus_message_append_strv(call, const_cast<char**>(items.data()));
  Reply reply;
  if (!client.call(call, reply, &failure, kHandOverLimit))
    return Result<std::string>(fail("couldn’t reach the running program: " + failure.message));
  // A reply without a readable string counts as an empty answer.
  return Result<std::string>(reply.text().value_or(""));
}

int run_action_client(const std::string& bus_name, const std::vector<std::string>& args, std::istream& in,
                      std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "usage: action list | describe ADDRESS | invoke ADDRESS ACTION [JSON|-] [--mode N]");
  for (const std::string& arg : args)
    if (!is_utf8(arg)) return usage(err, "arguments must be UTF-8 text");
  const std::string& command = args[0];
  Client client(bus_name);
  if (auto failed = client.connect()) return usage(err, failed->message);
  Failure failure;

  // list takes no operand and describe exactly one. Any other shape falls through to the invoke
  // check below.
  if ((command == "list" && args.size() == 1) || (command == "describe" && args.size() == 2)) {
    sd_bus_message* call = client.method(command == "list" ? "ListResources" : "Describe");
    if (call && command == "describe") sd_bus_message_append(call, "s", args[1].c_str());
    Reply reply;
    if (!client.call(call, reply, &failure)) return usage(err, failure.message);
    print_json_text(out, reply.text().value_or(""));
    return 0;
  }
  if (command != "invoke" || args.size() < 3) {
    return usage(err, "usage: action list | describe ADDRESS | invoke ADDRESS ACTION [JSON|-] [--mode N]");
  }

  std::string arguments = "{}";
  std::optional<int> mode;
  // Later operands replace earlier ones. A second JSON text or "-" overwrites the arguments.
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--mode" && i + 1 < args.size()) {
      const std::string& m = args[++i];
      if (m != "0" && m != "1" && m != "2") return usage(err, "the mode must be 0, 1 or 2");
      // The text was checked to be "0", "1" or "2", so "2" gives 2.
      mode = m[0] - '0';
    } else if (args[i] == "-") {
      // Reads to end of input and only then checks the size and the encoding.
      arguments.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (arguments.size() > kMaxStandardInput) return usage(err, "the arguments are too large");
      if (!is_utf8(arguments)) return usage(err, "arguments must be UTF-8 text");
    } else {
      arguments = args[i];
    }
  }
  const auto token = random_token();
  // Registered before Invoke so that an OutcomeReady sent right after the reply is already
  // matched.
  client.listen();
  auto with_token = [&](sd_bus_message* call) {
    // The 16 token bytes are sent as the `ay` argument.
    if (call) sd_bus_message_append_array(call, 'y', token.data(), token.size());
    return call;
  };
  // No time limit: a destructive action waits for the user to answer.
  auto invoke = [&](int m, Reply& reply) {
    sd_bus_message* call = client.method("Invoke");
    if (call)
      sd_bus_message_append(call, "sssy", args[1].c_str(), args[2].c_str(), arguments.c_str(),
                            static_cast<std::uint8_t>(m));
    return client.call(with_token(call), reply, &failure, kNoTimeLimit);
  };
  // The answer of Invoke: (answer, message, resources).
  auto read_answer = [](Reply& reply) -> std::optional<json> {
    auto answer = reply.text();
    auto message = reply.text();
    auto resources = reply.texts();
    if (!answer || !message || !resources) return std::nullopt;
    return json{{"answer", *answer}, {"message", *message}, {"resources", *resources}};
  };
  // Without --mode, mode 2 is tried first. Only a "declined" answer leads to a second Invoke with
  // mode 1, using the same token.
  int used = mode.value_or(2);
  auto first = std::make_unique<Reply>();
  if (!invoke(used, *first)) return usage(err, failure.message);
  auto result = read_answer(*first);
  if (result && !mode && (*result)["answer"] == "declined") {
    used = 1;
    auto second = std::make_unique<Reply>();
    if (!invoke(used, *second)) return usage(err, failure.message);
    result = read_answer(*second);
  }
  if (!result) return usage(err, "the application answered in an unknown form");
  (*result)["mode"] = used;
  const std::string kind = (*result)["answer"];
  // done gives 0. declined and refused give 1. For pending, the outcome below decides.
  int status = kind == "done" ? 0 : 1;
  if (kind == "pending") {
    (*result)["token"] = hex(token);
    // TakeOutcome with cancel false. "none" means the outcome is not ready yet, so the client
    // waits for a signal or the service's end and asks again.
    for (;;) {
      sd_bus_message* call = client.method("TakeOutcome");
      with_token(call);
      if (call) sd_bus_message_append(call, "b", 0);
      Reply taken;
      if (!client.call(call, taken, &failure)) return usage(err, failure.message);
      auto state = taken.text();
      auto code = taken.text();
      auto message = taken.text();
      auto resources = taken.texts();
      if (!state || !code || !message || !resources) return usage(err, "the application answered in an unknown form");
      if (*state != "none") {
        // succeeded gives 0. failed and cancelled give 1.
        status = *state == "succeeded" ? 0 : 1;
        (*result)["outcome"] = json{{"state", *state}, {"code", *code}, {"message", *message}, {"resources", *resources}};
        break;
      }
      if (!client.wait()) return usage(err, "the application quit before the outcome was ready");
    }
  }
  // Invalid UTF-8 in the application's strings is replaced here rather than making dump throw.
  out << result->dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return status;
}

}  // namespace vemo::actions
