// Checking and reading a renderer's frames.
#include "htmlview/renderer_frames.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace vemo::htmlview::frames {

namespace {

// Reads `count` boxes, each four signed 32-bit numbers and a text of at most `text_limit` bytes,
// appending them to `out`; false at the first failed read.
bool read_boxes(wire::Reader& in, std::uint32_t count, std::size_t text_limit, std::vector<Box>& out) {
  // Callers cap `count` before this call, so the reservation never exceeds payload.size() / 20
  // boxes.
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Box b;
    b.x = in.i32();
    b.y = in.i32();
    b.width = in.i32();
    b.height = in.i32();
    b.text = in.bytes(text_limit);
    // Checked once per box after all five reads, so a box cut short by the payload's end is never
    // appended.
    if (!in.ok()) return false;
    out.push_back(std::move(b));
  }
  return true;
}

}  // namespace

std::optional<Frame> parse_frame(std::string_view payload) {
  wire::Reader in(payload);
  Frame f;
  f.generation = in.u32();
  // Read unsigned: a value above 2^31−1 wraps to a negative number (0x80000000 becomes
  // −2147483648) and is refused by the checks below.
  f.doc_width = static_cast<std::int32_t>(in.u32());
  f.doc_height = static_cast<std::int32_t>(in.u32());
  f.top = static_cast<std::int32_t>(in.u32());
  f.band_width = static_cast<std::int32_t>(in.u32());
  f.band_height = static_cast<std::int32_t>(in.u32());
  f.stride = static_cast<std::int32_t>(in.u32());
  f.answered = in.u32();
  f.whole = in.u8() != 0;
  const std::uint32_t count = in.u32();
  // The stride must hold four bytes per pixel and be a multiple of four: a band 100 pixels wide
  // needs a stride of at least 400. band_width is capped at kMaxWidth first, so band_width * 4
  // cannot overflow.
  if (!in.ok() || count > kMaxLinks || f.doc_width < 0 || f.doc_height < 0 || f.top < 0 || f.band_width < 0 ||
      f.band_width > kMaxWidth || f.band_height < 0 || f.stride < f.band_width * 4 || f.stride % 4 != 0 ||
      f.pixel_bytes() > kMaxBandBytes) {
    return std::nullopt;
  }
  // Links are checked against an upper bound of what the whole is made of: a frame that claims
  // more links than its bytes can hold is broken before anything is allocated for them.
  if (count > payload.size() / 20) return std::nullopt;
  if (!read_boxes(in, count, 2048, f.links)) return std::nullopt;
  return f;
}

// The kind byte is refused when it exceeds StyleSheet's value, before it is cast to the enum; the
// address is limited to 8192 bytes.
std::optional<Request> parse_request(std::string_view payload) {
  wire::Reader in(payload);
  Request r;
  r.generation = in.u32();
  r.id = in.u32();
  const std::uint8_t kind = in.u8();
  r.url = in.bytes(8192);
  if (!in.ok() || kind > static_cast<std::uint8_t>(wire::Kind::StyleSheet)) return std::nullopt;
  r.kind = static_cast<wire::Kind>(kind);
  return r;
}

std::optional<Text> parse_text(std::string_view payload) {
  wire::Reader in(payload);
  Text t;
  t.generation = in.u32();
  const std::uint32_t count = in.u32();
  // The run count is bounded twice, by kMaxRuns and by what the payload can hold, before anything
  // is reserved.
  if (!in.ok() || count > kMaxRuns || count > payload.size() / 20) return std::nullopt;
  if (!read_boxes(in, count, 4096, t.runs)) return std::nullopt;
  return t;
}

std::optional<std::string> parse_log(std::string_view payload) {
  wire::Reader in(payload);
  std::string line = in.bytes(512);
  if (!in.ok()) return std::nullopt;
  // Bytes from 0x80 up are kept; only ASCII control bytes, newline and escape among them, become
  // spaces.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

std::optional<Pixels> map_pixels(int fd, const Frame& frame) {
  const std::size_t size = frame.pixel_bytes();
  // A zero-sized band is refused, since there would be nothing to map.
  if (fd < 0 || size == 0) return std::nullopt;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st{};
  // Both seals must be present; growing is not required to be sealed, since a larger file still
  // covers the mapped range.
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE) || ::fstat(fd, &st) != 0 ||
      st.st_size < 0 || static_cast<std::size_t>(st.st_size) < size) {
    return std::nullopt;
  }
  // Populated at once, on the engine's thread, so that painting on the UI thread takes no page faults.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  // The descriptor is neither closed nor kept here; the caller stays its owner whether mapping
  // succeeds or not.
  if (map == MAP_FAILED) return std::nullopt;
  return Pixels{map, size};
}

}  // namespace vemo::htmlview::frames
