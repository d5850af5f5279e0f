// Image decoding into cairo's ARGB32 and the background-loading cache.
#include "desktop/image_store.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace vemo::ui {
namespace {

// One pixel with straight (not premultiplied) alpha, in the byte order png() writes into the
// pixbuf.
struct Rgba {
  std::uint8_t r, g, b, a;
};

// A real PNG, encoded by gdk-pixbuf from the given pixels (row by row).
std::vector<std::uint8_t> png(int width, int height, const std::vector<Rgba>& pixels) {
  // An 8-bit RGB pixbuf with alpha holds 4 bytes per pixel, which is why each pixel below is
  // addressed at x * 4.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  // Rows can be padded past width * 4, so each row is located by the pixbuf's own stride.
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The pattern repeats through the picture, so a one-entry list such as {{1, 2, 3, 255}}
      // paints every pixel.
      const auto& p = pixels[static_cast<std::size_t>(y * width + x) % pixels.size()];
      guchar* out = data + y * stride + x * 4;
      out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = p.a;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // ASSERT_* cannot be used in a function that returns a value, so a failed save is reported here
  // and the test carries on.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  // The bytes are copied out before the buffer is freed with g_free and the pixbuf reference is
  // dropped.
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

TEST(ImageDecode, GivesPremultipliedArgb) {
  auto bytes = png(2, 2, {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {200, 100, 50, 255}});
  // pixel() reads 0xAARRGGBB words. stride 8 is two pixels of 4 bytes. Green 255 at alpha 128
  // becomes 255 * 128 / 255 = 128 = 0x80, giving 0x80008000. Fully transparent blue collapses to
  // zero. 200, 100 and 50 are 0xC8, 0x64 and 0x32.
  auto image = ImageStore::decode(bytes);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->stride, 8);
  EXPECT_EQ(image->pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(image->pixel(1, 0), 0x80008000u);  // half-transparent green: colour scaled by alpha
  EXPECT_EQ(image->pixel(0, 1), 0x00000000u);
  EXPECT_EQ(image->pixel(1, 1), 0xFFC86432u);
}

TEST(ImageDecode, RefusesBrokenAndOversizedPictures) {
  // Empty input, bytes that are not an image, and half of a real PNG must each fail rather than
  // yield a partial picture.
  EXPECT_FALSE(ImageStore::decode({}));
  EXPECT_FALSE(ImageStore::decode({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
  auto truncated = png(4, 4, {{1, 2, 3, 255}});
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(ImageStore::decode(truncated));

  auto wide = png(40, 8, {{1, 2, 3, 255}});
  // The second argument caps the width. A 40-pixel picture fails at 32, with the cap in the
  // message, and passes at exactly 40, so the cap is inclusive.
  auto refused = ImageStore::decode(wide, 32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the picture is larger than 32 pixels across");
  EXPECT_TRUE(ImageStore::decode(wide, 40));
}

// A loader over a table of pictures that records each call and the thread it ran on.
struct RecordingLoader {
  // Address to encoded bytes; addresses missing from the table make the loader answer nullopt.
  std::map<std::string, std::vector<std::uint8_t>> pictures;
  // Guards calls and threads, because the loader runs on the store's worker threads, not on the
  // test thread.
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::vector<std::thread::id> threads;

  ImageLoader loader() {
    // Captures this, so the RecordingLoader must outlive every load. Each test declares it before
    // the store, so it is destroyed after the store.
    return [this](const std::string& address) -> std::optional<std::vector<std::uint8_t>> {
      std::lock_guard lock(mutex);
      ++calls[address];
      threads.push_back(std::this_thread::get_id());
      auto it = pictures.find(address);
      if (it == pictures.end()) return std::nullopt;
      return it->second;
    };
  }
  // operator[] inserts a zero count, so an address that was never requested reads as 0.
  int calls_for(const std::string& address) {
    std::lock_guard lock(mutex);
    return calls[address];
  }
};

void wait_idle(const ImageStore& store) {
  // Polls every 5 ms for up to 6000 rounds (30 s) and stops early once nothing is pending. A
  // failed ASSERT here only returns from this helper.
  for (int i = 0; i < 6000 && store.pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(store.pending(), 0u);
}

TEST(ImageStore, LoadsInTheBackgroundOnceAndCaches) {
  RecordingLoader source;
  source.pictures["https://img/a"] = png(3, 2, {{0, 0, 0, 255}});
  source.pictures["https://img/garbage"] = {1, 2, 3};
  auto store = ImageStore::create(source.loader());

  // The first get of an address starts a background load and returns nullptr at once.
  EXPECT_EQ(store.get("https://img/a"), nullptr);  // never waits for the loader
  EXPECT_EQ(store.get("https://img/missing"), nullptr);
  EXPECT_EQ(store.get("https://img/garbage"), nullptr);
  wait_idle(store);
  // take_updates reports that loads finished since the last call and resets, so an immediate
  // second call is false.
  EXPECT_TRUE(store.take_updates());
  EXPECT_FALSE(store.take_updates());

  auto image = store.get("https://img/a");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  // Failures are remembered: no picture, and no second request.
  EXPECT_EQ(store.get("https://img/missing"), nullptr);
  EXPECT_EQ(store.get("https://img/garbage"), nullptr);
  // The same pointer comes back, so the cached image is shared rather than decoded again.
  EXPECT_EQ(store.get("https://img/a"), image);
  // Waits in case any get above started a new load, so the call counts below are final.
  wait_idle(store);
  EXPECT_EQ(source.calls_for("https://img/a"), 1);
  EXPECT_EQ(source.calls_for("https://img/missing"), 1);
  EXPECT_EQ(source.calls_for("https://img/garbage"), 1);
  std::lock_guard lock(source.mutex);
  // Every load ran on a thread other than the test's own.
  for (auto id : source.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ImageStore, DropsLeastRecentlyUsedEntriesBeyondTheLimit) {
  RecordingLoader source;
  for (auto name : {"a", "b", "c"}) source.pictures[name] = png(1, 1, {{9, 9, 9, 255}});
  ImageStoreOptions options;
  // Two entries and one worker keep the eviction order deterministic, since each load finishes
  // before the next get.
  options.max_entries = 2;
  options.workers = 1;
  ImageStore store(source.loader(), options);
  store.get("a");
  wait_idle(store);
  store.get("b");
  wait_idle(store);
  ASSERT_NE(store.get("a"), nullptr);  // a is now more recent than b
  store.get("c");
  wait_idle(store);
  EXPECT_NE(store.get("a"), nullptr);
  EXPECT_NE(store.get("c"), nullptr);
  EXPECT_EQ(store.get("b"), nullptr);  // evicted: asked again
  wait_idle(store);
  EXPECT_NE(store.get("b"), nullptr);
  EXPECT_EQ(source.calls_for("a"), 1);
  // a loaded once, b twice: once at first and again after eviction.
  EXPECT_EQ(source.calls_for("b"), 2);
}

TEST(ImageStore, RefusesOversizedLoaderAnswersAndSurvivesThrowingLoaders) {
  ImageStoreOptions options;
  // A valid 1×1 PNG is longer than 16 bytes, so every answer from this loader is refused before
  // decoding.
  options.max_encoded_bytes = 16;
  // Atomic because the loader runs on worker threads.
  std::atomic<int> calls{0};
  ImageStore store(
      [&](const std::string& address) -> std::optional<std::vector<std::uint8_t>> {
        ++calls;
        if (address == "throw") throw std::runtime_error("boom");
        return png(1, 1, {{1, 1, 1, 255}});  // a valid PNG, but longer than 16 bytes
      },
      options);
  store.get("big");
  store.get("throw");
  wait_idle(store);
  EXPECT_EQ(store.get("big"), nullptr);
  EXPECT_EQ(store.get("throw"), nullptr);
  // Both failures are remembered, one caught exception included, so the second gets asked the
  // loader nothing.
  EXPECT_EQ(calls.load(), 2);
}

TEST(ImageStore, DestroyingTheStoreWaitsForTheLoadInProgress) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    ImageStore store([&](const std::string&) -> std::optional<std::vector<std::uint8_t>> {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      return std::nullopt;
    });
    // Spins until the loader has begun, so the store is destroyed in the middle of the 50 ms load.
    store.get("slow");
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loader uses this frame's variables; the store must not end before it returns.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vemo::ui
