// The logging facade's spdlog backend.
#include "base/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace vemo::log {
namespace {

// g_mutex guards g_sink, so set_sink can never replace the sink while emit is reading or calling
// it. The sink is called with the lock still held.
std::mutex g_mutex;
Sink g_sink;

// The Record is built before locking, so a sink only ever receives copies. When a sink is set, it
// takes the record and spdlog is skipped.
void emit(Level level, std::string_view message, Fields fields) {
  Record record{level, std::string(message), std::vector<Field>(fields.begin(), fields.end())};
  {
    std::lock_guard lock(g_mutex);
    if (g_sink) {
      g_sink(record);
      return;
    }
  }
  // This path is reached only when no sink is set. Each field is appended as " name=value", so
  // message "sent" with field id=7 logs "sent id=7".
  std::string line(message);
  for (const auto& f : record.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  switch (level) {
    case Level::debug: spdlog::debug("{}", line); break;
    case Level::info: spdlog::info("{}", line); break;
    case Level::warn: spdlog::warn("{}", line); break;
    case Level::error: spdlog::error("{}", line); break;
  }
}

}  // namespace

void debug(std::string_view message, Fields fields) { emit(Level::debug, message, fields); }
void info(std::string_view message, Fields fields) { emit(Level::info, message, fields); }
void warn(std::string_view message, Fields fields) { emit(Level::warn, message, fields); }
void error(std::string_view message, Fields fields) { emit(Level::error, message, fields); }

// The swap happens under the same lock that emit takes, so a record goes to either the old sink or
// the new one, never half of each.
void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace vemo::log
