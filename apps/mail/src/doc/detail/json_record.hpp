// Internal to the doc and actions modules (never include from a public header: it pulls in
// nlohmann/json). The strict JSON reading every persisted record and action shares: duplicate keys
// rejected at any depth, records read from an object or from an array in field order, unknown keys
// ignored, and one sentence per failure naming the key at fault.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "doc/stored_config.hpp"

// Unwraps a Result inside a function returning a Result: on error, returns that error.
#define MAIL_TRY(var, expr)                                          \
  auto var##_result = (expr);                                        \
  if (!var##_result) return ::vemo::fail(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

namespace vemo::mail::detail {

// Reading uses the tree-ordered value (key lookup and insertion are logarithmic, so an object with
// many keys can't make parsing quadratic); writing uses the insertion-ordered one, so that keys come
// out in the documented order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a complete JSON text. Errors: "invalid JSON: …" or "duplicate field `key`".
Result<Json> parse_json(std::string_view text);

// Compact text of a value; invalid UTF-8 is replaced rather than thrown on.
std::string dump_json(const OrderedJson& value);

// Reads the fields of one record. The value is either an object (looked up by key, unknown keys
// ignored) or an array holding the values in field order (missing trailing values are absent).
class FieldReader {
 public:
  static Result<FieldReader> open(const Json& value, std::vector<std::string_view> fields);

  // nullptr when the field is absent (a JSON null counts as absent).
  const Json* find(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;  // required string
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max) const;
  Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key, std::uint64_t max) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;  // required array of strings

 private:
  FieldReader(const Json& value, std::vector<std::string_view> fields) : value_(&value), fields_(std::move(fields)) {}
  const Json* value_;
  std::vector<std::string_view> fields_;
};

// DraftData as a JSON value (the SaveDraft action carries it as an object).
OrderedJson draft_to_json(const DraftData& draft);
Result<DraftData> draft_from_json(const Json& value);

std::string missing_field(std::string_view key);
std::string invalid_type(std::string_view key, std::string_view expected);

}  // namespace vemo::mail::detail
