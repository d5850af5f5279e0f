// The image store: a cache of decoded pictures filled by loader threads (see image_store.hpp).
#include "desktop/image_store.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"

namespace vemo::ui {

// Reads the 4 bytes at row y, column x through memcpy, so the word need not be aligned. Nothing
// checks that x and y lie within width and height.
std::uint32_t Image::pixel(int x, int y) const {
  std::uint32_t word = 0;
  std::memcpy(&word, pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
  return word;
}

namespace {

// Shared between decode and the size-prepared handler. `limit` is the largest accepted width or
// height; `too_large` is also set for a non-positive size.
struct SizeCheck {
  int limit;
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (width > check->limit || height > check->limit || width <= 0 || height <= 0) {
    check->too_large = true;
    // Decode into a single pixel instead of allocating the oversized picture; the result is
    // thrown away below.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

}  // namespace

Result<Image> ImageStore::decode(const std::vector<std::uint8_t>& bytes, int max_dimension) {
  if (bytes.empty()) return fail(Error("the picture is empty"));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeCheck check{max_dimension};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // close() must run even after a failed write so the loader releases its state.
  GError* close_error = nullptr;
  // After a failed write no close error is requested, so the reason reported is the write's error.
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
  if (!ok || !closed) {
    std::string reason = error ? error->message : close_error ? close_error->message : "unknown format";
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    g_object_unref(loader);
    return fail("the picture could not be decoded: " + reason);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // A picture refused in on_size_prepared decodes successfully as 1x1, so the refusal shows only
  // through `too_large` here.
  if (check.too_large || !pixbuf) {
    g_object_unref(loader);
    return fail(check.too_large ? "the picture is larger than " + std::to_string(max_dimension) + " pixels across"
                                : "the picture could not be decoded");
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Only 8-bit samples with at least R, G and B are copied. A picture that has alpha but fewer
  // than 4 channels is refused.
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3 || (alpha && channels < 4)) {
    g_object_unref(loader);
    return fail(Error("the picture has an unsupported pixel format"));
  }
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  Image image;
  image.width = width;
  image.height = height;
  // The copy is tightly packed at 4 bytes per pixel, whatever padding the pixbuf's rowstride had.
  image.stride = width * 4;
  image.pixels.resize(static_cast<std::size_t>(image.stride) * height);
  for (int y = 0; y < height; ++y) {
    const guchar* row = src + static_cast<std::size_t>(y) * rowstride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + static_cast<std::size_t>(x) * channels;
      std::uint32_t a = alpha ? p[3] : 255;
      // cairo wants colour premultiplied by alpha.
      auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      std::uint32_t word = a << 24 | premultiply(p[0]) << 16 | premultiply(p[1]) << 8 | premultiply(p[2]);
      std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4,
                  &word, 4);
    }
  }
  g_object_unref(loader);
  return image;
}

// Shared by every copy of the store and by its workers. Apart from loader and options, which are
// set before any worker starts, its fields are used with `mutex` held.
struct ImageStore::Core {
  enum class State { loading, ready, failed };
  // get creates an entry as loading, and a worker moves it to ready or failed. `recent` points at
  // the key's node so get can move it to the front without searching.
  struct Entry {
    State state = State::loading;
    std::shared_ptr<const Image> image;
    std::list<std::string>::iterator recent;
  };

  ImageLoader loader;
  ImageStoreOptions options;

  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> recent;  // most recently asked first
  std::deque<std::string> queue;
  std::vector<std::thread> workers;
  // Loads taken off the queue but not yet finished; together with the queue it gives pending() and
  // the worker-start test.
  std::size_t running = 0;
  bool stopping = false;
  bool updated = false;

  // Clearing the queue stops new loads from starting. A worker in the middle of a load only sees
  // `stopping` after that load returns, so destruction can wait as long as the loader takes.
  ~Core() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      queue.clear();
    }
    wake.notify_all();
    // A load in progress finishes first; loaders are expected to time out on their own.
    for (auto& worker : workers) worker.join();
  }

  // Drops least recently used finished entries beyond the limit. Caller holds the mutex.
  void trim() {
    auto it = recent.end();
    // Walks from the least recently asked end. Loading entries are skipped, so the map can stay
    // above max_entries while many loads are outstanding.
    while (entries.size() > options.max_entries && it != recent.begin()) {
      --it;
      auto entry = entries.find(*it);
      if (entry == entries.end() || entry->second.state == State::loading) continue;
      entries.erase(entry);
      // erase returns the node after the removed key (already visited, or end), so the next --it
      // lands on the next more recent key.
      it = recent.erase(it);
    }
  }

  void work() {
    std::string name = options.thread_name.substr(0, 15);  // the kernel's limit for thread names
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      // Newest first: what was asked for last is what is on screen now.
      std::string address = std::move(queue.back());
      queue.pop_back();
      ++running;
      // The mutex is released during the load so that get, pending and the other workers are not
      // held up by a slow fetch or decode.
      lock.unlock();
      std::shared_ptr<const Image> image = load(address);
      lock.lock();
      --running;
      // The entry is looked up by key again because get may have inserted entries while the lock
      // was released.
      auto entry = entries.find(address);
      if (entry != entries.end()) {
        // A failure stays recorded; get does not queue this address again while the entry exists.
        entry->second.state = image ? State::ready : State::failed;
        entry->second.image = std::move(image);
      }
      updated = true;
      // Now that this entry is no longer loading, it and any other finished entries over the limit
      // can be dropped.
      trim();
    }
  }

  std::shared_ptr<const Image> load(const std::string& address) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      // Only std::exception is caught; a loader that throws counts as a failure, like one that
      // answers nothing.
      bytes = loader(address);
    } catch (const std::exception& e) {
      log::warn("image store: loader failed", {{"error", e.what()}});
    }
    if (!bytes) return nullptr;
    if (bytes->size() > options.max_encoded_bytes) {
      log::warn("image store: picture too large", {{"count", std::to_string(bytes->size())}});
      return nullptr;
    }
    auto decoded = decode(*bytes, options.max_dimension);
    if (!decoded) {
      log::info("image store: picture not usable", {{"error", decoded.error().message}});
      return nullptr;
    }
    return std::make_shared<const Image>(std::move(*decoded));
  }
};

ImageStore ImageStore::create(ImageLoader loader, ImageStoreOptions options) {
  return ImageStore(std::move(loader), std::move(options));
}

// Zero workers or zero max_entries are raised to 1, so at least one worker can start and one
// finished entry can be kept.
ImageStore::ImageStore(ImageLoader loader, ImageStoreOptions options) : core_(std::make_shared<Core>()) {
  core_->loader = std::move(loader);
  if (options.workers == 0) options.workers = 1;
  if (options.max_entries == 0) options.max_entries = 1;
  core_->options = std::move(options);
}

std::shared_ptr<const Image> ImageStore::get(std::string_view address) const {
  auto& core = *core_;
  std::lock_guard lock(core.mutex);
  std::string key(address);
  auto it = core.entries.find(key);
  if (it != core.entries.end()) {
    // Moves the key to the front of the recent list so trim reaches it last.
    core.recent.splice(core.recent.begin(), core.recent, it->second.recent);
    return it->second.state == Core::State::ready ? it->second.image : nullptr;
  }
  // On a first request the entry is added as loading and its key is queued. Later requests for the
  // same address find the entry and are not queued again.
  core.recent.push_front(key);
  core.entries.emplace(key, Core::Entry{Core::State::loading, nullptr, core.recent.begin()});
  core.queue.push_back(std::move(key));
  // Starts a worker only while below the configured count and while there are fewer workers than
  // loads queued or running. With workers = 2, the first get starts one worker. A second get
  // during that load sees 1 < 1+1 and starts another; a third start is stopped by the count.
  if (core.workers.size() < core.options.workers && core.workers.size() < core.queue.size() + core.running) {
    core.workers.emplace_back([&core] { core.work(); });
  }
  core.trim();
  core.wake.notify_one();
  return nullptr;
}

bool ImageStore::take_updates() const {
  std::lock_guard lock(core_->mutex);
  // Reads and clears the flag under the mutex, so any number of loads finishing between two calls
  // is reported once.
  return std::exchange(core_->updated, false);
}

std::size_t ImageStore::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size() + core_->running;
}

}  // namespace vemo::ui
