// The renderer's wire format: length-prefixed frames over a stream socket, each optionally carrying
// one file descriptor (SCM_RIGHTS), and a bounds-checked reader/writer for their payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::htmlview::wire {

// Frame types. Widths, heights and positions are in pixels of the drawn band: a document is laid out
// at `width / zoom` CSS pixels and drawn `zoom` times larger. Client to renderer:
enum class Type : std::uint32_t {
  Load = 1,      // u32 generation, u32 width, u32 band height, u32 zoom (per mille), bytes html
  Resize = 2,    // u32 generation, u32 width, u32 zoom (per mille)
  Band = 3,      // u32 generation, u32 top: draw the band starting at `top`
  Resource = 4,  // u32 generation, u32 id, u8 found, bytes data
  // Renderer to client:
  Frame = 20,    // u32 generation, u32 doc width, u32 doc height, u32 band top, u32 band width,
                 // u32 band height, u32 stride, u32 resource answers taken so far, u8 whole (0 while
                 // only the document's start is laid out), u32 link count, links (i32 x, y, w, h,
                 // bytes href);
                 // carries the pixel memfd (absent when the band is empty)
  Request = 21,  // u32 generation, u32 id, u8 kind, bytes url
  Ready = 22,    // empty: started, confined and waiting for a document
  Text = 23,     // u32 generation, u32 run count, runs (i32 x, y, w, h, bytes text): the document's
                 // words and spaces in reading order, sent after each layout of the whole
  Log = 24,      // bytes line: what the renderer has to say (its standard streams go nowhere)
};

// What a requested resource is for.
enum class Kind : std::uint8_t { Image = 0, StyleSheet = 1 };

// Frames larger than this are refused by the reader (an HTML body is cut well before it).
inline constexpr std::size_t kMaxFrame = 64u << 20;

struct Frame {
  Type type = Type::Load;
  std::string payload;
  int fd = -1;  // owned by the receiver
};

class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& i32(std::int32_t v);
  Writer& bytes(std::string_view v);  // u32 length, then the bytes
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Every read fails softly: after the first short read `ok()` is false and values are zero.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::int32_t i32();
  std::string bytes(std::size_t limit = kMaxFrame);
  bool ok() const { return ok_; }

 private:
  bool take(void* out, std::size_t n);
  std::string_view in_;
  bool ok_ = true;
};

// Blocking send of one frame (with `fd` attached when >= 0). False when the peer is gone.
bool send_frame(int socket, Type type, std::string_view payload, int fd = -1);
// The header and payload as one buffer (for senders that queue bytes).
std::string encode(Type type, std::string_view payload);

// Accumulates bytes read from a stream socket and cuts them into frames. Descriptors that arrive
// are attached to the frame whose header came with them.
class FrameReader {
 public:
  FrameReader() = default;
  ~FrameReader();
  FrameReader(FrameReader&& other) noexcept : buffer_(std::move(other.buffer_)), fds_(std::exchange(other.fds_, {})) {}
  FrameReader& operator=(FrameReader&& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(fds_, other.fds_);
    return *this;
  }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // Reads what is available (blocking if `wait`): 1 when bytes came, 0 when none were waiting,
  // -1 on end of stream, an error or a frame that breaks the format.
  int read_some(int socket, bool wait);
  // The next complete frame, if any.
  std::optional<Frame> next();

 private:
  std::string buffer_;
  std::vector<int> fds_;  // descriptors received and not yet given to a frame, oldest first
};

}  // namespace vemo::htmlview::wire
