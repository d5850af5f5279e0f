// Invoking: arguments, admission modes, tokens, answers and later outcomes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace vemo::actions {

// The arguments of an invocation: a JSON object given as text, read by name. Errors carry the
// sentence a refusal shows ("missing argument “ids”", "argument “ids” must be an array of texts").
class ActionArgs {
 public:
  ActionArgs() : json_("{}") {}
  // Fails when the text is not a JSON object.
  static Result<ActionArgs> from_json(std::string json_object);
  // Any JSON value, such as an encoded operation handed to the application ("ComposeNew" or
  // {"RevealMessage": {...}}); read it whole through json(). Fails when the text is not JSON.
  static Result<ActionArgs> from_payload(std::string json);
  // Builds an object of text arguments (tests, local callers).
  static ActionArgs from_texts(const std::vector<std::pair<std::string, std::string>>& texts);

  bool has(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<std::vector<std::string>> array(std::string_view name) const;
  Result<std::uint64_t> unsigned_integer(std::string_view name) const;
  const std::string& json() const { return json_; }

 private:
  explicit ActionArgs(std::string json) : json_(std::move(json)) {}
  std::string json_;
};

// How far an invocation may go, chosen by the runtime: 0 only inspects, 1 may start work whose
// outcome is collected later, 2 may change what the user sees.
enum class AdmissionMode : std::uint8_t { inspect = 0, with_outcome = 1, interactive = 2 };
std::optional<AdmissionMode> admission_from_int(int value);

struct InvocationToken {
  std::array<std::uint8_t, 16> bytes{};

  static InvocationToken random();
  std::string to_hex() const;
  static std::optional<InvocationToken> from_hex(std::string_view hex);
  auto operator<=>(const InvocationToken&) const = default;
};

struct Declined {
  bool operator==(const Declined&) const = default;
};
struct Refused {
  std::string message;
  bool operator==(const Refused&) const = default;
};
struct Done {
  std::vector<std::string> touched_resources;
  bool operator==(const Done&) const = default;
};
struct Pending {
  bool operator==(const Pending&) const = default;
};
using InvocationAnswer = std::variant<Declined, Refused, Done, Pending>;

struct OutcomeSucceeded {
  std::vector<std::string> touched_resources;
  bool operator==(const OutcomeSucceeded&) const = default;
};
struct OutcomeFailed {
  std::string code;
  std::string message;
  bool operator==(const OutcomeFailed&) const = default;
};
struct OutcomeCancelled {
  std::string message;
  bool operator==(const OutcomeCancelled&) const = default;
};

// The later result of a pending invocation, for its token.
struct InvocationOutcome {
  InvocationToken token;
  std::variant<OutcomeSucceeded, OutcomeFailed, OutcomeCancelled> result;
  bool operator==(const InvocationOutcome&) const = default;
};

}  // namespace vemo::actions
