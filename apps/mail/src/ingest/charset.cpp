// Charset conversion for ingestion: a table for Windows-1252 (the most common case, no iconv),
// glibc's iconv for everything else, with descriptors kept per thread.
#include "ingest/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

#include "doc/detail/unicode_text.hpp"

namespace vemo::mail::detail {
namespace {

// Every byte or sequence in this file that cannot be decoded becomes one of these replacement
// characters.
void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid or truncated.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  // Requires pos < s.size(); the checks on `left` run before cont(), so no byte past the end is
  // read.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  std::size_t left = s.size() - pos;
  auto cont = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so they are left out of this range and
  // fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char c1 = byte(pos + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = byte(pos + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Lone continuation bytes 0x80–0xBF, 0xC0, 0xC1 and 0xF5–0xFF start no valid sequence.
  return 0;
}

// 0x80–0x9F of Windows-1252; 0 marks the five unassigned bytes.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Drops quotes, spaces and tabs and lowercases only ASCII letters, so a declared "UTF-8" with its
// quotes becomes utf-8.
std::string lower_label(std::string_view charset) {
  std::string out;
  for (char c : charset) {
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

enum class Family { Utf8, Ascii, Windows1252, Iconv };

struct Label {
  Family family;
  std::string iconv_name;  // for Family::Iconv
};

// RFC 2231 allows a language after "*" in a charset name ("utf-8*en").
Label classify(std::string_view declared) {
  // Without a '*', find returns npos and substr keeps the whole label.
  std::string label = lower_label(declared.substr(0, declared.find('*')));
  for (char c : label) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    if (!plain) return {Family::Utf8, {}};  // no charset name has anything else; iconv's "//" suffixes stay out
  }
  // Empty and placeholder labels are read as UTF-8, and valid_utf8 replaces whatever does not fit.
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "x-unknown" || label == "unknown-8bit") {
    return {Family::Utf8, {}};
  }
  // ASCII labels get their own family because to_utf8 must still check their bytes; see
  // utf8_or_windows1252.
  if (label == "us-ascii" || label == "ascii" || label == "ansi_x3.4-1968" || label == "iso646-us") {
    return {Family::Ascii, {}};
  }
  if (label == "iso-8859-1" || label == "iso8859-1" || label == "iso_8859-1" || label == "latin1" ||
      label == "latin-1" || label == "l1" || label == "cp819" || label == "ibm819" || label == "windows-1252" ||
      label == "cp1252" || label == "x-cp1252") {
    return {Family::Windows1252, {}};
  }
  // These labels are widened to a larger charset that also covers the declared one, so characters
  // a sender took from the wider set still convert.
  if (label == "gb2312" || label == "gbk" || label == "x-gbk" || label == "euc-cn" || label == "cp936" ||
      label == "csgb2312" || label == "chinese") {
    return {Family::Iconv, "GB18030"};
  }
  if (label == "shift_jis" || label == "shift-jis" || label == "sjis" || label == "x-sjis" || label == "ms_kanji" ||
      label == "csshiftjis" || label == "windows-31j") {
    return {Family::Iconv, "CP932"};
  }
  if (label == "euc-kr" || label == "ks_c_5601-1987" || label == "ksc5601" || label == "cseuckr") {
    return {Family::Iconv, "CP949"};
  }
  if (label == "big5" || label == "x-big5" || label == "cn-big5") return {Family::Iconv, "BIG5-HKSCS"};
  // Any other plain label goes to iconv as lowercased; if iconv_open rejects it, iconv_to_utf8
  // falls back to valid_utf8.
  return {Family::Iconv, label};
}

// iconv descriptors are costly to open; each thread keeps the ones it used.
class Converters {
 public:
  // Failed opens are cached as kInvalid too, so they are skipped here, and a rejected name is not
  // reopened on every call.
  ~Converters() {
    for (auto& [name, cd] : open_) {
      if (cd != kInvalid) iconv_close(cd);
    }
  }
  iconv_t get(const std::string& name) {
    auto it = open_.find(name);
    if (it == open_.end()) {
      // Once 64 names are cached, each further name is opened afresh on every call; iconv_to_utf8
      // closes it after use because cached() does not find it.
      if (open_.size() >= 64) return iconv_open("UTF-8", name.c_str());  // caller closes it
      it = open_.emplace(name, iconv_open("UTF-8", name.c_str())).first;
    }
    return it->second;
  }
  bool cached(iconv_t cd) const {
    for (const auto& [name, open] : open_) {
      if (open == cd) return true;
    }
    return false;
  }
  // The value iconv_open returns on failure.
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

 private:
  std::unordered_map<std::string, iconv_t> open_;
};

std::string iconv_to_utf8(std::string_view bytes, const std::string& name) {
  // thread_local because a descriptor carries conversion state, so threads must not share one;
  // each thread's cache closes its descriptors when the thread ends.
  thread_local Converters converters;
  iconv_t cd = converters.get(name);
  if (cd == Converters::kInvalid) return valid_utf8(bytes);
  // Resets any shift state a cached descriptor kept from its previous use.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  // Twice the input plus slack fits most output in one pass; when it does not, E2BIG makes the
  // loop append what was written and refill the buffer from its start.
  std::vector<char> buffer(bytes.size() * 2 + 64);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    // Once the input is used up, a call with null input lets stateful encodings write their
    // closing shift sequence.
    std::size_t rc = in_left > 0 ? iconv(cd, &in, &in_left, &dst, &dst_left)
                                 : iconv(cd, nullptr, nullptr, &dst, &dst_left);
    // errno is saved at once, before append can change it.
    int err = errno;
    out.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (err == E2BIG) continue;
    // EILSEQ (invalid here) or EINVAL (cut short at the end): replace one byte and go on.
    append_replacement(out);
    if (in_left == 0) break;
    ++in;
    --in_left;
    // After a byte is skipped, the state is reset so decoding starts cleanly at the next byte.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  if (!converters.cached(cd)) iconv_close(cd);
  // A second pass through valid_utf8 drops any NUL the converter produced and replaces anything
  // invalid.
  return valid_utf8(out);
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Copy runs of ASCII in one go: the common case.
    std::size_t run = pos;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != '\0') ++run;
    out.append(s.substr(pos, run - pos));
    pos = run;
    if (pos >= s.size()) break;
    // NUL is dropped rather than replaced.
    if (s[pos] == '\0') {
      ++pos;
      continue;
    }
    // A bad sequence costs one replacement and one byte, so decoding resumes at the very next
    // byte: 0xE2 followed by '(' gives U+FFFD and then '('.
    std::size_t n = utf8_sequence_length(s, pos);
    if (n == 0) {
      append_replacement(out);
      ++pos;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // NUL counts as valid here, although valid_utf8 drops it.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t windows1252_character(unsigned char byte) {
  // Below 0x80 and from 0xA0 up, each byte is its own code point.
  if (byte < 0x80 || byte >= 0xA0) return byte;
  char16_t mapped = kWindows1252High[byte - 0x80];
  return mapped == 0 ? kReplacementCharacter : mapped;
}

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // NUL bytes are dropped, as in valid_utf8.
    if (c == 0) continue;
    if (c < 0x80) {
      out += ch;
    } else if (c < 0xA0) {
      append_utf8(out, windows1252_character(c));
    } else {
      // 0xA0–0xFF take two UTF-8 bytes each; 0xE9, for example, becomes U+00E9.
      append_utf8(out, c);
    }
  }
  return out;
}

std::string utf8_or_windows1252(std::string_view bytes) {
  // Valid input still goes through valid_utf8, so NUL bytes are dropped on either path.
  return is_valid_utf8(bytes) ? valid_utf8(bytes) : windows1252_to_utf8(bytes);
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  Label label = classify(charset);
  switch (label.family) {
    case Family::Utf8:
      return valid_utf8(bytes);
    case Family::Ascii:
      // Declared ASCII with 8-bit bytes is either UTF-8 sent by a mislabelling program or
      // Windows-1252; only the latter fails to be valid UTF-8.
      return utf8_or_windows1252(bytes);
    case Family::Windows1252:
      return windows1252_to_utf8(bytes);
    case Family::Iconv:
      return iconv_to_utf8(bytes, label.iconv_name);
  }
  // Reached only if label.family holds a value outside the four enumerators.
  return valid_utf8(bytes);
}

}  // namespace vemo::mail::detail
