// Strict JSON reading shared by the persisted records and the mail actions.
#include "doc/detail/json_record.hpp"

#include <limits>
#include <set>

namespace vemo::mail::detail {
namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a key given twice in one object.
class StrictSax {
 public:
  // The DOM builder writes straight into `root`; `false` stops it from throwing, so failures come
  // back through parse_error.
  explicit StrictSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // Each object pushes its own key set, so the same key in sibling or nested objects is allowed
  // and only a repeat inside one object is refused.
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    // The set is the innermost open object's; insert reports an existing key through `.second`,
    // and returning false stops the whole parse.
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    // Popping once the object closes makes the enclosing object's key set current again for its
    // next key.
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the readable part.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error_ = "invalid JSON: " + what;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

// Words used in error sentences; the default branch covers every kind not named, including both
// integer kinds.
std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a floating-point number";
    default: return "an integer";
  }
}

}  // namespace

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

Result<Json> parse_json(std::string_view text) {
  Json root;
  StrictSax sax(root);
  // Strict mode refuses anything but white space after the value, and the last argument leaves
  // comments unaccepted.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    // The handler's text is empty when the parse failed without either callback setting it, so a
    // generic sentence stands in.
    if (!sax.error().empty()) return fail(sax.error());
    return fail(std::string("invalid JSON"));
  }
  return root;
}

std::string dump_json(const OrderedJson& value) {
  // Indent -1 gives the compact form, and no ASCII escaping keeps other characters as UTF-8.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// An array may be shorter than the field list but never longer: four values for three fields fails
// with "invalid length 4, expected at most 3 values".
Result<FieldReader> FieldReader::open(const Json& value, std::vector<std::string_view> fields) {
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected at most " +
                  std::to_string(fields.size()) + " values");
    }
  } else if (!value.is_object()) {
    return fail("invalid type: " + std::string(type_name(value)) + ", expected an object or an array");
  }
  return FieldReader(value, std::move(fields));
}

const Json* FieldReader::find(std::string_view key) const {
  const Json* found = nullptr;
  if (value_->is_object()) {
    auto it = value_->find(key);
    if (it != value_->end()) found = &*it;
  } else {
    // Array position i holds field i; the loop stops at whichever is shorter, so trailing fields
    // beyond the array are absent.
    for (std::size_t i = 0; i < fields_.size() && i < value_->size(); ++i) {
      if (fields_[i] == key) found = &(*value_)[i];
    }
  }
  // A JSON null is folded into absence here, so optional readers give nothing and required readers
  // report the field as missing.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Result<std::optional<std::string>> FieldReader::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid_type(key, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// Built on the optional reader, so a wrong type is reported as an invalid type before absence is
// considered.
Result<std::string> FieldReader::text(std::string_view key) const {
  auto v = optional_text(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(missing_field(key));
  return std::move(**v);
}

Result<std::optional<bool>> FieldReader::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return fail(invalid_type(key, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<bool> FieldReader::boolean(std::string_view key) const {
  auto v = optional_boolean(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(missing_field(key));
  return **v;
}

Result<std::optional<std::uint64_t>> FieldReader::optional_unsigned(std::string_view key, std::uint64_t max) const {
  const Json* v = find(key);
  if (v == nullptr) return std::optional<std::uint64_t>();
  // Computed before the type check: the library keeps non-negative parsed integers as unsigned, so
  // a signed integer here is below zero.
  const bool negative = v->is_number_integer() && !v->is_number_unsigned();
  // Floating-point values such as 1.0 are refused as well, since they are not integer numbers.
  if (!v->is_number_integer()) return fail(invalid_type(key, "an unsigned integer"));
  // With max 100, a value of 101 fails with "expected a number from 0 to 100".
  if (negative || v->get<std::uint64_t>() > max) {
    return fail("invalid value for `" + std::string(key) + "`: expected a number from 0 to " + std::to_string(max));
  }
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::uint64_t> FieldReader::unsigned_number(std::string_view key, std::uint64_t max) const {
  auto v = optional_unsigned(key, max);
  if (!v) return fail(v.error());
  if (!*v) return fail(missing_field(key));
  return **v;
}

Result<std::vector<std::string>> FieldReader::texts(std::string_view key) const {
  const Json* v = find(key);
  // An empty array is accepted and gives an empty list.
  if (v == nullptr) return fail(missing_field(key));
  if (!v->is_array()) return fail(invalid_type(key, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One non-string item fails the whole array, with the same sentence as a wrong outer type.
    if (!item.is_string()) return fail(invalid_type(key, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace vemo::mail::detail
