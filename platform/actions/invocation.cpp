// ActionArgs reading, admission modes and invocation tokens.
#include "actions/invocation.hpp"

#include <openssl/rand.h>

#include <atomic>

#include <nlohmann/json.hpp>

namespace vemo::actions {

namespace {

using Json = nlohmann::json;

// Wraps a name in typographic quotes for refusal sentences: ids becomes “ids”.
std::string quoted(std::string_view name) { return "“" + std::string(name) + "”"; }

// The parsed arguments as an object; anything else (a bare payload) reads as an empty object.
Json parse_object(const std::string& text) {
  // Without exceptions, bad text parses to a discarded value, which then reads as an empty object,
  // so each lookup below reports a missing argument.
  auto value = Json::parse(text, nullptr, false);
  return value.is_object() ? value : Json::object();
}

}  // namespace

// Keeps the caller's text as given; only its validity and object shape are checked.
Result<ActionArgs> ActionArgs::from_json(std::string json_object) {
  auto value = Json::parse(json_object, nullptr, false);
  if (value.is_discarded()) return fail("vemo.invalid_arguments", "arguments are not valid JSON");
  if (!value.is_object()) return fail("vemo.invalid_arguments", "arguments must be a JSON object");
  return ActionArgs(std::move(json_object));
}

// Unlike from_json, any JSON value passes, so a bare string payload is accepted, and name lookups
// on it then find nothing.
Result<ActionArgs> ActionArgs::from_payload(std::string json) {
  if (Json::parse(json, nullptr, false).is_discarded()) {
    return fail("vemo.invalid_arguments", "arguments are not valid JSON");
  }
  return ActionArgs(std::move(json));
}

ActionArgs ActionArgs::from_texts(const std::vector<std::pair<std::string, std::string>>& texts) {
  Json object = Json::object();
  // A repeated name overwrites the earlier value, so the last pair wins.
  for (const auto& [name, value] : texts) object[name] = value;
  // Replacement keeps invalid UTF-8 from turning into an exception.
  return ActionArgs(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool ActionArgs::has(std::string_view name) const {
  auto object = parse_object(json_);
  if (!object.is_object()) return false;
  auto it = object.find(std::string(name));
  // A member set to null counts as absent, matching the missing-argument rule of text, array and
  // unsigned_integer.
  return it != object.end() && !it->is_null();
}

Result<std::string> ActionArgs::text(std::string_view name) const {
  auto object = parse_object(json_);
  auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return fail("vemo.invalid_arguments", "missing argument " + quoted(name));
  if (!it->is_string()) return fail("vemo.invalid_arguments", "argument " + quoted(name) + " must be text");
  return it->get<std::string>();
}

Result<std::vector<std::string>> ActionArgs::array(std::string_view name) const {
  auto object = parse_object(json_);
  auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return fail("vemo.invalid_arguments", "missing argument " + quoted(name));
  // A single text is not promoted to a list, and ["a", 1] fails on its second element.
  if (!it->is_array()) return fail("vemo.invalid_arguments", "argument " + quoted(name) + " must be a list of texts");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    if (!element.is_string()) {
      return fail("vemo.invalid_arguments", "argument " + quoted(name) + " must be a list of texts");
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<std::uint64_t> ActionArgs::unsigned_integer(std::string_view name) const {
  auto object = parse_object(json_);
  auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return fail("vemo.invalid_arguments", "missing argument " + quoted(name));
  // Negative numbers and fractions such as 2.5 are rejected; only non-negative integers pass.
  if (!it->is_number_unsigned()) {
    return fail("vemo.invalid_arguments", "argument " + quoted(name) + " must be a whole number");
  }
  return it->get<std::uint64_t>();
}

// Maps the wire integers to modes; anything outside 0 to 2 gives nullopt for the caller to reject.
std::optional<AdmissionMode> admission_from_int(int value) {
  switch (value) {
    case 0: return AdmissionMode::inspect;
    case 1: return AdmissionMode::with_outcome;
    case 2: return AdmissionMode::interactive;
    default: return std::nullopt;
  }
}

InvocationToken InvocationToken::random() {
  InvocationToken token;
  // RAND_bytes returns 1 on success; otherwise the counter below makes consecutive fallback tokens
  // differ.
  if (RAND_bytes(token.bytes.data(), static_cast<int>(token.bytes.size())) != 1) {
    // OpenSSL's generator only fails when it cannot be seeded; a token still has to be unique
    // within this process, which a counter mixed into a UUID provides.
    static std::atomic<std::uint64_t> counter{0};
    auto n = counter.fetch_add(1);
    // Writes the counter least significant byte first into bytes 0 to 7: counter 258 gives 02 01
    // 00 00 00 00 00 00.
    for (std::size_t i = 0; i < 8; ++i) token.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return token;
}

std::string InvocationToken::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5", so 16 bytes give
  // 32 characters.
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<InvocationToken> InvocationToken::from_hex(std::string_view hex) {
  // Exactly 32 digits are required; to_hex output reads back, and uppercase digits are accepted
  // too.
  if (hex.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  InvocationToken token;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    // One non-hex character rejects the whole text rather than yielding a partial token.
    if (hi < 0 || lo < 0) return std::nullopt;
    token.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return token;
}

}  // namespace vemo::actions
