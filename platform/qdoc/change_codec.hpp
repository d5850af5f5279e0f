// Byte encoding shared by the document's change log and snapshots: unsigned LEB128 varints,
// length-prefixed strings, zigzag integers and little-endian doubles. The reader never reads past
// its input; every failure leaves `ok` false.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vemo::qdoc::detail {

class ByteWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void svarint(std::int64_t v) {
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  void str(std::string_view s) {
    varint(s.size());
    out_.append(s);
  }
  void raw(std::string_view s) { out_.append(s); }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}
  bool ok = true;

  bool at_end() const { return pos_ >= in_.size(); }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::uint8_t u8() {
    if (pos_ >= in_.size()) return fail0();
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return fail0();
      auto b = static_cast<std::uint8_t>(in_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return fail0();
  }
  std::int64_t svarint() {
    std::uint64_t u = varint();
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  double f64() {
    if (remaining() < 8) return static_cast<double>(fail0());
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[pos_ + i])) << (8 * i);
    pos_ += 8;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  std::string_view str() {
    std::uint64_t n = varint();
    if (!ok || n > remaining()) {
      fail0();
      return {};
    }
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A count that cannot exceed the bytes left (each counted item takes at least one byte).
  std::uint64_t count() {
    std::uint64_t n = varint();
    if (n > remaining()) return fail0();
    return n;
  }

 private:
  std::uint8_t fail0() {
    ok = false;
    pos_ = in_.size();
    return 0;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace vemo::qdoc::detail
