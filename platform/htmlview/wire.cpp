// Frames over a stream socket with descriptor passing.
#include "htmlview/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemo::htmlview::wire {

namespace {

constexpr std::size_t kHeader = 8;  // u32 type, u32 length
// Set in the type of a frame sent with a descriptor. The descriptor arrives no later than the
// frame's first byte, but a read may also return bytes before it, so descriptors are matched to
// marked frames in order rather than by position.
constexpr std::uint32_t kCarriesFd = 0x80000000u;
// Descriptors beyond this many unclaimed ones are closed on arrival.
constexpr std::size_t kMaxWaitingFds = 8;

// Appends v little-endian: 0x01020304 becomes the bytes 04 03 02 01.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  // Each byte goes through unsigned char so one of 0x80 or more is not sign-extended into the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}
Writer& Writer::u32(std::uint32_t v) {
  put32(out_, v);
  return *this;
}
Writer& Writer::i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
Writer& Writer::bytes(std::string_view v) {
  put32(out_, static_cast<std::uint32_t>(v.size()));
  out_.append(v);
  return *this;
}

// A short read zeroes out and latches ok_ false, and from then on every read fails even when bytes
// remain.
bool Reader::take(void* out, std::size_t n) {
  if (!ok_ || in_.size() < n) {
    ok_ = false;
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, in_.data(), n);
  in_.remove_prefix(n);
  return true;
}

std::uint8_t Reader::u8() {
  std::uint8_t v = 0;
  take(&v, 1);
  return v;
}
std::uint32_t Reader::u32() {
  char b[4];
  if (!take(b, 4)) return 0;
  return get32(b);
}
std::int32_t Reader::i32() { return static_cast<std::int32_t>(u32()); }
std::string Reader::bytes(std::size_t limit) {
  const std::uint32_t n = u32();
  // The length must fit both the remaining input and limit; on failure the body is left
  // unconsumed.
  if (!ok_ || n > in_.size() || n > limit) {
    ok_ = false;
    return {};
  }
  std::string out(in_.substr(0, n));
  in_.remove_prefix(n);
  return out;
}

std::string encode(Type type, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  put32(out, static_cast<std::uint32_t>(type));
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

bool send_frame(int socket, Type type, std::string_view payload, int fd) {
  std::string data = encode(type, payload);
  // Byte 3 is the high byte of the little-endian type, so OR-ing 0x80 sets kCarriesFd.
  if (fd >= 0) data[3] = static_cast<char>(static_cast<unsigned char>(data[3]) | 0x80);
  std::size_t sent = 0;
  while (sent < data.size()) {
    iovec iov{const_cast<char*>(data.data() + sent), data.size() - sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // The descriptor rides only on the first sendmsg; after a partial write the rest goes without
    // it, so it is passed once.
    if (fd >= 0 && sent == 0) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; EINTR retries, any
    // other error returns false.
    const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes descriptors that arrived but were never handed to a frame.
FrameReader::~FrameReader() {
  for (int fd : fds_) ::close(fd);
}

int FrameReader::read_some(int socket, bool wait) {
  char chunk[65536];
  iovec iov{chunk, sizeof chunk};
  // Room for up to four descriptors per read.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec; without wait, MSG_DONTWAIT makes
    // an empty socket return at once.
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  // Only a non-blocking read that found nothing returns 0; every other failure is -1.
  if (n < 0) return (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 0 : -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fds_.size() >= kMaxWaitingFds) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  // End of stream is reported only after this message's descriptors have been kept.
  if (n == 0) return -1;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  // Only the header at the front of the buffer is checked, refusing an oversized frame before its
  // body is buffered.
  if (buffer_.size() >= kHeader && get32(buffer_.data() + 4) > kMaxFrame) return -1;
  return 1;
}

std::optional<Frame> FrameReader::next() {
  if (buffer_.size() < kHeader) return std::nullopt;
  const std::uint32_t length = get32(buffer_.data() + 4);
  // An incomplete frame leaves the buffer untouched for the next read_some.
  if (length > kMaxFrame || buffer_.size() < kHeader + length) return std::nullopt;
  Frame frame;
  const std::uint32_t type = get32(buffer_.data());
  frame.type = static_cast<Type>(type & ~kCarriesFd);
  frame.payload = buffer_.substr(kHeader, length);
  buffer_.erase(0, kHeader + length);
  // A marked frame takes the oldest waiting descriptor, which its receiver must close; with none
  // waiting, fd stays -1.
  if ((type & kCarriesFd) != 0 && !fds_.empty()) {
    frame.fd = fds_.front();
    fds_.erase(fds_.begin());
  }
  return frame;
}

}  // namespace vemo::htmlview::wire
