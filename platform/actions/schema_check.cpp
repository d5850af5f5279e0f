// A small JSON Schema checker for action arguments (see schema_check.hpp).
#include "actions/schema_check.hpp"

#include <nlohmann/json.hpp>

namespace vemo::actions::detail {

namespace {

using nlohmann::json;

// JSON Schema counts string length in code points, not bytes.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is two bytes but one
  // code point.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool has_type(const json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  // An integral float such as 3.0 counts as an integer; 3.5 does not.
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    double d = value.get<double>();
    return d == static_cast<double>(static_cast<long long>(d));
  }
  return true;  // an unknown type name constrains nothing
}

std::optional<std::uint64_t> count_of(const json& schema, const char* key) {
  auto it = schema.find(key);
  // A limit that is absent, negative or fractional is ignored rather than reported.
  if (it == schema.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string counted(std::uint64_t n, const char* noun) {
  // Adds a plural s except for one: counted(1, "item") is "1 item", counted(3, "item") is "3
  // items".
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

Result<void> violation(const std::string& where, const std::string& what) {
  // Every violation uses the vemo.invalid_arguments code, the same as a missing or mistyped
  // argument.
  return fail("vemo.invalid_arguments", "argument " + where + " " + what);
}

}  // namespace

Result<void> check_schema(const json& value, const json& schema, const std::string& where) {
  // A schema that is not an object, such as true, accepts any value.
  if (!schema.is_object()) return {};
  if (auto it = schema.find("type"); it != schema.end()) {
    bool ok = false;
    std::string wanted;
    if (it->is_string()) {
      wanted = it->get<std::string>();
      ok = has_type(value, wanted);
    } else if (it->is_array()) {
      for (const auto& t : *it) {
        if (!t.is_string()) continue;
        if (!wanted.empty()) wanted += " or ";
        wanted += t.get<std::string>();
        ok = ok || has_type(value, t.get<std::string>());
      }
    } else {
      // A type given as neither text nor list constrains nothing.
      ok = true;
    }
    if (!ok) return violation(where, "must be of type " + wanted);
  }
  // enum is checked in addition to type; members are compared by JSON equality, so 1 and "1"
  // differ.
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool found = false;
    for (const auto& candidate : *it) found = found || candidate == value;
    if (!found) return violation(where, "is not one of the allowed values");
  }
  // Each keyword group below applies only to values of its own kind, so minLength on a number is
  // ignored.
  if (value.is_string()) {
    auto length = code_points(value.get<std::string>());
    if (auto min = count_of(schema, "minLength"); min && length < *min) {
      return violation(where, "must be at least " + counted(*min, "character") + " long");
    }
    if (auto max = count_of(schema, "maxLength"); max && length > *max) {
      return violation(where, "must be at most " + counted(*max, "character") + " long");
    }
  }
  if (value.is_number()) {
    // Integers are compared as doubles; both bounds are inclusive, so the minimum itself passes.
    double d = value.get<double>();
    if (auto it = schema.find("minimum"); it != schema.end() && it->is_number() && d < it->get<double>()) {
      return violation(where, "is below the minimum");
    }
    if (auto it = schema.find("maximum"); it != schema.end() && it->is_number() && d > it->get<double>()) {
      return violation(where, "is above the maximum");
    }
  }
  if (value.is_array()) {
    if (auto min = count_of(schema, "minItems"); min && value.size() < *min) {
      return violation(where, "must have at least " + counted(*min, "item"));
    }
    if (auto max = count_of(schema, "maxItems"); max && value.size() > *max) {
      return violation(where, "must have at most " + counted(*max, "item"));
    }
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Each element is checked recursively with its index in the path, as in argument “ids”[2]
        // must be of type string.
        auto checked = check_schema(value[i], *items, where + "[" + std::to_string(i) + "]");
        if (!checked) return checked;
      }
    }
  }
  if (value.is_object()) {
    // A required member whose value is null still counts as present here, unlike the top-level
    // argument rule.
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const auto& key : *required) {
        if (key.is_string() && !value.contains(key.get<std::string>())) {
          return violation(where, "lacks the member “" + key.get<std::string>() + "”");
        }
      }
    }
    if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
      // Only members named in both schema and value are checked; additional members are allowed.
      for (const auto& [key, sub] : properties->items()) {
        if (auto member = value.find(key); member != value.end()) {
          auto checked = check_schema(*member, sub, where + "." + key);
          if (!checked) return checked;
        }
      }
    }
  }
  // The first violation found ends the check, so at most one error is reported.
  return {};
}

}  // namespace vemo::actions::detail
