// Images fetched by address in the background, decoded and cached for drawing (avatars).
//
// get() never blocks: the first request for an address queues it for a loader thread and answers
// nothing; once the loader's bytes are decoded the image is answered from the cache. The loader is
// the application's (typically a blocking HTTP GET with a timeout) and runs only on the store's
// worker threads. A failed load or undecodable picture is remembered as "no image" for that address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo::ui {

// Decoded pixels in cairo's ARGB32 layout: one native-endian 32-bit word per pixel, alpha in the
// high byte, colour premultiplied by alpha; rows `stride` bytes apart.
struct Image {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;

  std::uint32_t pixel(int x, int y) const;  // the ARGB word at (x, y)
};

// Given an address, the raw picture bytes, or nothing on any failure.
using ImageLoader = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& address)>;

struct ImageStoreOptions {
  std::size_t workers = 2;
  std::size_t max_entries = 512;                   // least recently used entries are dropped beyond this
  std::size_t max_encoded_bytes = 8u << 20;        // larger loader answers are not decoded
  int max_dimension = 4096;                        // pictures wider or taller than this are refused
  std::string thread_name = "vemo-images";
};

class ImageStore {
 public:
  static ImageStore create(ImageLoader loader, ImageStoreOptions options = {});
  explicit ImageStore(ImageLoader loader, ImageStoreOptions options = {});

  // Copies share one cache and one set of workers; the last copy stops the workers.
  ImageStore(const ImageStore&) = default;
  ImageStore& operator=(const ImageStore&) = default;

  // The decoded image, or nullptr while loading or when the address has no usable picture.
  std::shared_ptr<const Image> get(std::string_view address) const;
  // True once when a load has finished since the last call (the UI redraws then).
  bool take_updates() const;
  // Loads queued or running.
  std::size_t pending() const;

  // Decodes PNG, JPEG, GIF … bytes into ARGB32 (also used by the workers).
  static Result<Image> decode(const std::vector<std::uint8_t>& bytes, int max_dimension = 4096);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vemo::ui
