// The client's reading of what a renderer sends. A renderer may be compromised: every frame is
// checked in full (counts, lengths, sizes, seals) before anything of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "htmlview/wire.hpp"

namespace vemo::htmlview::frames {

inline constexpr int kMaxWidth = 4096;
inline constexpr std::size_t kMaxBandBytes = 64u << 20;
inline constexpr std::size_t kMaxLinks = 4096;
inline constexpr std::size_t kMaxRuns = 200000;

// A rectangle in document pixels with its text (a link's address, a word).
struct Box {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::string text;
};

struct Frame {
  std::uint32_t generation = 0;
  std::int32_t doc_width = 0, doc_height = 0, top = 0;
  std::int32_t band_width = 0, band_height = 0, stride = 0;
  std::uint32_t answered = 0;
  bool whole = false;
  std::vector<Box> links;
  std::size_t pixel_bytes() const { return static_cast<std::size_t>(stride) * static_cast<std::size_t>(band_height); }
};
std::optional<Frame> parse_frame(std::string_view payload);

struct Request {
  std::uint32_t generation = 0;
  std::uint32_t id = 0;
  wire::Kind kind = wire::Kind::Image;
  std::string url;
};
std::optional<Request> parse_request(std::string_view payload);

struct Text {
  std::uint32_t generation = 0;
  std::vector<Box> runs;
};
std::optional<Text> parse_text(std::string_view payload);

// A Log line with every control character made a space.
std::optional<std::string> parse_log(std::string_view payload);

// The band's pixels mapped read-only, once the memfd is sealed against shrinking and writing and
// holds at least `frame.pixel_bytes()`; nullopt otherwise. Unmap with munmap(map, size).
struct Pixels {
  void* map = nullptr;
  std::size_t size = 0;
};
std::optional<Pixels> map_pixels(int fd, const Frame& frame);

}  // namespace vemo::htmlview::frames
