// Structured logging facade: a message plus named fields, e.g.
//   vemo::log::warn("mail: ignoring unmatched or wrong-kind engine event", {{"request_id", id}});
// Backed by spdlog. Never pass a password, token or message body as a field.
// Tests can capture records with log::set_sink to assert what was logged.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::log {

enum class Level { debug, info, warn, error };

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::initializer_list<Field>;

struct Record {
  Level level;
  std::string message;
  std::vector<Field> fields;
};

void debug(std::string_view message, Fields fields = {});
void info(std::string_view message, Fields fields = {});
void warn(std::string_view message, Fields fields = {});
void error(std::string_view message, Fields fields = {});

// Replaces where records go (nullptr restores the default spdlog output). Used by tests.
using Sink = std::function<void(const Record&)>;
void set_sink(Sink sink);

}  // namespace vemo::log
