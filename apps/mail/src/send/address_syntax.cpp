// The address form of RFC 5322 section 3.4.1, as people and submission servers use: a dot-atom or a
// quoted local part, "@", and a domain of dot-separated labels or an address literal in brackets.
// Comments, folding white space and the obsolete forms are not accepted.
#include "send/address_syntax.hpp"

#include <cctype>
#include <string>

namespace vemo::mail {

namespace {

// atext of RFC 5322 section 3.2.3; bytes of 0x80 and above (UTF-8, RFC 6532) count as atext.
bool is_atext(unsigned char c) {
  // Each byte is judged alone, so any run of bytes of 0x80 and above passes, whatever its
  // encoding.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Rejects empty text, a dot at either end and two dots in a row, e.g. "a..b" fails at the second
// dot; the what argument names the part in the error message.
Result<void> check_dot_atom(std::string_view text, const char* what) {
  if (text.empty()) return fail(std::string("empty ") + what);
  if (text.front() == '.' || text.back() == '.') return fail(std::string(what) + " starts or ends with a dot");
  char previous = 0;
  for (char c : text) {
    if (c == '.' && previous == '.') return fail(std::string(what) + " has two dots in a row");
    if (c != '.' && !is_atext(static_cast<unsigned char>(c)))
      return fail(std::string(what) + " contains a character that is not allowed");
    previous = c;
  }
  return {};
}

// Scans only between the quotes; a backslash takes the next character as escaped, so "a\" fails as
// unfinished because its escape would consume the closing quote.
Result<void> check_quoted_local(std::string_view text) {
  // text includes the surrounding quotes
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (++i + 1 >= text.size()) return fail(std::string("unfinished escape in the local part"));
      c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f) return fail(std::string("control character in the local part"));
      continue;
    }
    if (c == '"') return fail(std::string("unescaped quote in the local part"));
    if (c < 0x20 || c == 0x7f) return fail(std::string("control character in the local part"));
  }
  return {};
}

Result<void> check_domain(std::string_view domain) {
  if (domain.empty()) return fail(std::string("missing domain"));
  // Address literals skip the length and label rules: only letters, digits, dots, colons and
  // hyphens may appear between the brackets, and "[]" fails as empty.
  if (domain.front() == '[') {
    if (domain.back() != ']') return fail(std::string("unterminated address literal"));
    for (char c : domain.substr(1, domain.size() - 2))
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-'))
        return fail(std::string("invalid address literal"));
    return domain.size() > 2 ? Result<void>{} : fail(std::string("empty address literal"));
  }
  if (domain.size() > 253) return fail(std::string("domain is too long"));
  std::size_t start = 0;
  // The condition is <= so that a trailing dot yields a final empty label: for "a." the loop
  // reaches start 2, equal to the size, and fails on the empty label.
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.empty()) return fail(std::string("empty label in the domain"));
    if (label.size() > 63) return fail(std::string("a domain label is longer than 63 characters"));
    if (label.front() == '-' || label.back() == '-') return fail(std::string("a domain label starts or ends with a hyphen"));
    for (char c : label) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!(u >= 0x80 || std::isalnum(u) || c == '-')) return fail(std::string("domain contains a character that is not allowed"));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

// Splits at the last @, so a quoted local part may itself contain @; the quoted form is chosen
// only when the local part both starts and ends with a quote, so a lone quote falls to the
// dot-atom check and fails.
Result<void> check_address(std::string_view address) {
  if (address.empty()) return fail(std::string("empty address"));
  if (address.size() > 254) return fail(std::string("address is longer than 254 characters"));
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f) return fail(std::string("address contains a control character"));
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return fail(std::string("missing @"));
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  if (local.empty()) return fail(std::string("missing local part"));
  if (local.size() > 64) return fail(std::string("local part is longer than 64 characters"));
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    if (auto ok = check_quoted_local(local); !ok) return ok;
  } else if (auto ok = check_dot_atom(local, "local part"); !ok) {
    return ok;
  }
  return check_domain(domain);
}

}  // namespace vemo::mail
