// Bytes from a compromised renderer through the client's side of the wire: the frame reader cuts
// them into frames as they arrive over a socket, and each frame is read as the engine reads it
// (frames, requests, text, log lines), with a memfd whose size and seals come from the input
// standing in for the pixels.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/web_address.hpp"
#include "htmlview/renderer_frames.hpp"
#include "htmlview/wire.hpp"

namespace {

using namespace vemo::htmlview;

void read_frame(const wire::Frame& frame, std::uint8_t shape) {
  switch (frame.type) {
    case wire::Type::Frame: {
      const std::optional<frames::Frame> f = frames::parse_frame(frame.payload);
      if (!f || f->pixel_bytes() == 0) return;
      // A memfd as a renderer might send it: smaller or larger than claimed, sealed or not.
      const int fd = ::memfd_create("fuzz-band", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (fd < 0) return;
      const std::size_t size = (shape & 1) ? f->pixel_bytes() : f->pixel_bytes() / 2;
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
        if (shape & 2) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
        if (const std::optional<frames::Pixels> pixels = frames::map_pixels(fd, *f)) {
          // Every claimed byte must be readable.
          volatile std::uint8_t sum = 0;
          const auto* bytes = static_cast<const std::uint8_t*>(pixels->map);
          for (std::size_t i = 0; i < pixels->size; i += 4096) sum = sum + bytes[i];
          sum = sum + bytes[pixels->size - 1];
          ::munmap(pixels->map, pixels->size);
        }
      }
      ::close(fd);
      return;
    }
    case wire::Type::Request:
      if (const std::optional<frames::Request> r = frames::parse_request(frame.payload)) {
        (void)vemo::web_address::classify(r->url);
      }
      return;
    case wire::Type::Text:
      (void)frames::parse_text(frame.payload);
      return;
    case wire::Type::Log:
      (void)frames::parse_log(frame.payload);
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const std::uint8_t shape = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  wire::FrameReader reader;
  // Delivered in pieces, as a stream socket may cut them.
  const std::size_t piece = 1 + (shape >> 2) * 7;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view chunk = bytes.substr(at, piece);
    if (::send(pair[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
    if (reader.read_some(pair[0], true) < 0) break;
    while (std::optional<wire::Frame> frame = reader.next()) {
      read_frame(*frame, shape);
      if (frame->fd >= 0) ::close(frame->fd);
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
