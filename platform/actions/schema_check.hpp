// Internal to vemo_actions: checks an argument against the subset of JSON Schema that published
// parameters use (type, minItems/maxItems, items, minLength/maxLength, minimum/maximum, enum,
// required, properties). Unknown keywords are ignored, as JSON Schema itself does.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.hpp"

namespace vemo::actions::detail {

// `where` names the argument in the error sentence.
Result<void> check_schema(const nlohmann::json& value, const nlohmann::json& schema, const std::string& where);

}  // namespace vemo::actions::detail
