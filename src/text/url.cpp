/*
 * Parses URL strings, optionally against a base URL, into Url records following the URL Standard's
 * basic URL parser, and serializes them back. parse_url first preprocesses the input by trimming
 * it, dropping tabs and newlines and replacing invalid UTF-8. A Parser then walks the input
 * through a state machine that fills one Url. Hosts go through parse_host, which chooses IPv6,
 * opaque, IPv4 or domain parsing; domains use ICU's UTS #46 conversion. Any failure yields an
 * empty optional, and Url's href, pathname and origin rebuild text from the parsed fields.
 */
#include "text/url.h"

#include <glib.h>
#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "text/ascii.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace lumora::text {

namespace {

// Returned for positions outside the input. Since bytes are read as 0 to 255, END equals no byte.
constexpr int END = -1;  // the end-of-input "code point"

// --- Hosts ------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char b) {
  // An opaque host that holds any of these bytes is refused. Domains are checked against these
  // bytes plus the extra ones below.
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char b) {
  // Adds every C0 control, '%' and DEL to the host list. It is applied to the domain after ASCII
  // conversion, so a decoded '%' or a control byte in the result fails the host.
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// Always yields at least one part, so callers may use back() unchecked. Example: "a..b." gives
// "a", "", "b", "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values beyond 32
// bits are clamped, which keeps them out of range for every check.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // Prefix detection needs two bytes, so a lone "0" stays decimal. A bare "0x" leaves no digits
  // and reads as 0.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  // A digit outside the radix fails the part, such as '8' in "08" or 'g' in "0xg".
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) digit = hex_digit_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // Capping after each digit keeps the 64-bit value from wrapping. The cap still exceeds every
    // limit that parse_ipv4 checks, so a capped part is refused there.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

// Decides whether a domain must be read as IPv4. It looks at the last label, ignoring one empty
// label after a final dot, and accepts all decimal digits or an IPv4 number in any radix. Example:
// "example.0x1." looks at "0x1" and says yes, so parse_ipv4 then fails the whole host.
bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  // Only one trailing empty part is dropped. In "1.2.3.4.." an empty part remains, which
  // parse_ipv4_number refuses.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  // Writes the four bytes in dotted decimal, high byte first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces and writes them back in compressed
// form. `compress` is the index of the first piece read after "::". Pieces from there on are moved
// to the end once reading stops.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : END; };
  // A leading colon must begin "::". Piece 0 then counts as the first zero piece, and reading goes
  // on at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != END) {
    // A ninth piece is refused.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits make a piece. A fifth digit reaches the checks below and fails, as
    // in "12345::".
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + hex_digit_value(at(p));
      ++p;
      ++length;
    }
    // A dot means the digits just read begin an embedded IPv4 address. The pointer steps back over
    // them and they are reread in decimal, filling two pieces, so at most six pieces may come
    // before it.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != END) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          // A number may not continue after a leading 0, so "01" fails.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The IPv4 loop has already stored its pieces, so leaving here skips the store below.
      break;
    } else if (at(p) == ':') {
      // A colon must be followed by more input, so "1:" fails.
      ++p;
      if (at(p) == END) return std::nullopt;
    } else if (at(p) != END) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end, last first, leaving zeros in the gap. Example: in
  // "1::2", compress is 2 and piece is 3, so one swap moves address[2] into address[7]. Without
  // "::", exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialize, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  // Example: for pieces 1,0,0,2,0,0,3,4 both zero runs have length 2, and the strict comparison
  // keeps the one at index 1, giving [1::2:0:0:3:4].
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  // ignore0 skips the rest of the compressed run. The previous piece has already written its
  // colon, so ":" there and "::" at index 0 both produce a double colon.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Lower-case hex without leading zeros, so 0x000a is written "a".
    g_snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Handles hosts of non-special schemes. The host is refused if any forbidden host byte occurs.
// Otherwise it is kept with C0 controls and non-ASCII bytes percent-encoded, without IDNA or IPv4
// reading.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
  std::string out;
  percent_encode(out, input, PercentEncodeSet::C0Control);
  return out;
}

// Any label starting with "xn--", ignoring ASCII case, makes the name go through UTS #46, where
// its Punycode is checked.
bool has_punycode_label(std::string_view domain) {
  for (auto label : split(domain, '.'))
    if (ascii_istarts_with(label, "xn--")) return true;
  return false;
}

// UTS #46 as the URL Standard configures it: CheckBidi, CheckJoiners and
// nontransitional processing; UseSTD3ASCIIRules off (no flag). ICU always
// checks hyphens and DNS lengths, so those results are ignored below.
const UIDNA* uts46() {
  // Opened once, on first use. If opening fails, the null result is kept, and every domain that
  // needs UTS #46 is then refused.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// CheckHyphens=false and VerifyDnsLength=false: empty labels, long labels
// and names, and hyphens at either end or in the third and fourth place are
// all accepted, as in the web view.
constexpr std::uint32_t IGNORED_IDNA_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Domain to ASCII with beStrict false. An ASCII name without "xn--" labels
// comes out of UTS #46 merely lower-cased, so it skips the conversion.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  std::string result;
  if (ascii && !has_punycode_label(domain)) {
    result = ascii_lower(domain);
  } else {
    // Bytes that are not UTF-8 would decode to U+FFFD, which UTS #46 disallows.
    if (!utf8::valid(domain)) return std::nullopt;
    const UIDNA* idna = uts46();
    if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    // The first buffer allows four output bytes per input byte plus some slack. On
    // U_BUFFER_OVERFLOW_ERROR, ICU returns the length it needs; the buffer grows to that length
    // and the call repeats.
    result.resize(domain.size() * 4 + 16);
    for (;;) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                   result.data(), static_cast<std::int32_t>(result.size()), &info,
                                                   &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      // Any error bit outside the ignored ones fails the domain, such as a bidi or joiner
      // violation.
      if (U_FAILURE(status) || (info.errors & ~IGNORED_IDNA_ERRORS) != 0) return std::nullopt;
      // Shrinks the string to the length ICU wrote.
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  // An empty name fails, as an empty input does on the ASCII path.
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = percent_decode(input);
  // A "%00" in the input has become a NUL here, and it is refused before the conversion.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // An IPv4 failure fails the whole host, so "1.2.3.4.5" is not kept as a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths ------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  // Special schemes get authority parsing and backslashes read as slashes. All of them except file
  // also have a default port.
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// Accepts ':' or '|' after the letter. The path state rewrites '|' to ':' so that the normalized
// test below matches.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':'; }

// The drive letter counts only when the input ends after it or when '/', '\\', '?' or '#' follows.
// So "c:/x" starts with a drive letter and "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count as dots, ignoring ASCII case, so "%2E%2e" is a double dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// --- The state machine --------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Strips leading and trailing C0 controls and spaces and removes tabs and
// newlines.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  // Bytes that are not UTF-8 become U+FFFD, as the Encoding Standard's
  // decoder gives them; every code point is kept, NUL included (the states
  // below percent-encode it or refuse it).
  return utf8::lossy(out);
}

// Holds the preprocessed input, the optional base and the Url being filled. parse_url builds one
// Parser per input and runs it once. run() resets the pointer but not url_.
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Each case of the loop is the state of the same name in the URL Standard's
  // basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser),
  // with `c` as its "c" and `pointer_` as its "pointer". The loop walks UTF-8
  // bytes, not code points: no state tells one non-ASCII code point from
  // another, and the encode sets take multi-byte sequences byte by byte.
  std::optional<Url> run() {
    // A state that decrements the pointer has the same byte read again by the next state after the
    // loop's increment, and a pointer of -1 restarts at the first byte. buffer collects the
    // scheme, userinfo, host, port, path segment or query text of the current state.
    State state = State::SchemeStart;
    std::string buffer;
    // These flags keep their values across the whole run, not just within one state.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (pointer_ = 0;; ++pointer_) {
      int c = at(pointer_);
      switch (state) {
        case State::SchemeStart:  // scheme start state
          // Scheme bytes are lower-cased as they are stored, so "HTTP:" gives "http".
          if (is_ascii_alpha(c)) {
            buffer += ascii_lower(static_cast<char>(c));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --pointer_;
          }
          break;

        case State::Scheme:  // scheme state
          if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += ascii_lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme = std::move(buffer);
            buffer.clear();
            // file goes straight to the file state. A special scheme equal to the base's may still
            // be relative, as in "http:foo" against an http base. Other special schemes need an
            // authority. A non-special scheme followed by '/' may have one, and anything else gets
            // an opaque path.
            if (url_.scheme == "file") {
              state = State::File;
            } else if (url_.is_special() && base_ && base_->scheme == url_.scheme) {
              state = State::SpecialRelativeOrAuthority;
            } else if (url_.is_special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
              state = State::PathOrAuthority;
              ++pointer_;
            } else {
              url_.opaque_path = std::string();
              state = State::OpaquePath;
            }
          } else {
            // Without a ':' the text was no scheme. The buffer is dropped and parsing restarts at
            // the first byte in the no-scheme state, as for "a/b" against a base.
            buffer.clear();
            state = State::NoScheme;
            pointer_ = -1;
          }
          break;

        case State::NoScheme:  // no scheme state
          // With no base, or with a base that has an opaque path, only a fragment can be resolved.
          // Example: "#x" against "mailto:a" keeps "mailto:a" and sets the fragment to "x".
          if (!base_ || (base_->opaque_path && c != '#')) return std::nullopt;
          if (base_->opaque_path && c == '#') {
            url_.scheme = base_->scheme;
            url_.opaque_path = base_->opaque_path;
            url_.query = base_->query;
            state = start_fragment();
          } else if (base_->scheme != "file") {
            state = State::Relative;
            --pointer_;
          } else {
            state = State::File;
            --pointer_;
          }
          break;

        case State::SpecialRelativeOrAuthority:  // special relative or authority state
          if (c == '/' && remaining().starts_with('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
          } else {
            state = State::Relative;
            --pointer_;
          }
          break;

        case State::PathOrAuthority:  // path or authority state
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --pointer_;
          }
          break;

        case State::Relative:  // relative state
          url_.scheme = base_->scheme;
          if (c == '/' || (url_.is_special() && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            copy_authority_from_base();
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
              state = start_query();
            } else if (c == '#') {
              state = start_fragment();
            } else if (c != END) {
              url_.query.reset();
              shorten_path(url_);
              state = State::Path;
              --pointer_;
            }
          }
          break;

        case State::RelativeSlash:  // relative slash state
          if (url_.is_special() && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            copy_authority_from_base();
            state = State::Path;
            --pointer_;
          }
          break;

        case State::SpecialAuthoritySlashes:  // special authority slashes state
          state = State::SpecialAuthorityIgnoreSlashes;
          // Consumes "//" when present and otherwise rereads the byte. The next state skips any
          // slashes and backslashes anyway, so "http:/\h" also reaches the authority.
          if (c == '/' && remaining().starts_with('/')) ++pointer_;
          else --pointer_;
          break;

        case State::SpecialAuthorityIgnoreSlashes:  // special authority ignore slashes state
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --pointer_;
          }
          break;

        case State::Authority:  // authority state
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url_.password : url_.username, std::string_view(&b, 1),
                             PercentEncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == END || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::nullopt;
            // Rewinds to the byte before the buffered text. The loop's increment then lands on its
            // start, so the host state reads the text again.
            pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Host:  // host state (also the hostname state)
          // inside_brackets keeps the colons of an IPv6 literal from starting the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !url_.is_special());
            if (!host) return std::nullopt;
            url_.host = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (c == END || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            --pointer_;
            if (url_.is_special() && buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !url_.is_special());
            if (!host) return std::nullopt;
            url_.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::Port:  // port state
          if (is_ascii_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == END || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + (d - '0');
                if (port > 65535) return std::nullopt;
              }
              auto def = default_port(url_.scheme);
              if (def && *def == port) url_.port.reset();
              else url_.port = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --pointer_;
          } else {
            return std::nullopt;
          }
          break;

        case State::File:  // file state
          url_.scheme = "file";
          url_.host = std::string();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
              state = start_query();
            } else if (c == '#') {
              state = start_fragment();
            } else if (c != END) {
              url_.query.reset();
              if (!starts_with_windows_drive_letter(from_pointer())) shorten_path(url_);
              else url_.path.clear();
              state = State::Path;
              --pointer_;
            }
          } else {
            state = State::Path;
            --pointer_;
          }
          break;

        case State::FileSlash:  // file slash state
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base_ && base_->scheme == "file") {
              url_.host = base_->host;
              if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                  is_normalized_windows_drive_letter(base_->path[0]))
                url_.path.push_back(base_->path[0]);
            }
            state = State::Path;
            --pointer_;
          }
          break;

        case State::FileHost:  // file host state
          if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            if (is_windows_drive_letter(buffer)) {
              // The buffer becomes the path's first segment in the path state.
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host = std::string();
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, !url_.is_special());
              if (!host) return std::nullopt;
              if (*host == "localhost") host->clear();
              url_.host = std::move(*host);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::PathStart:  // path start state
          // Special URLs consume one slash or backslash here, and any other byte is reread as the
          // first path byte.
          if (url_.is_special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --pointer_;
          } else if (c == '?') {
            state = start_query();
          } else if (c == '#') {
            state = start_fragment();
          } else if (c != END) {
            state = State::Path;
            if (c != '/') --pointer_;
          }
          break;

        case State::Path: {  // path state
          bool slash = c == '/' || (url_.is_special() && c == '\\');
          if (c == END || slash || c == '?' || c == '#') {
            if (is_double_dot(buffer)) {
              shorten_path(url_);
              if (!slash) url_.path.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url_.path.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') state = start_query();
            if (c == '#') state = start_fragment();
          } else {
            char b = static_cast<char>(c);
            // Each byte is encoded with the path set as it arrives, so "a b" becomes "a%20b". '%'
            // stays as it is, which lets "%2e" still count as a dot above.
            percent_encode(buffer, std::string_view(&b, 1), PercentEncodeSet::Path);
          }
          break;
        }

        case State::OpaquePath:  // opaque path state
          if (c == '?') {
            state = start_query();
          } else if (c == '#') {
            state = start_fragment();
          } else if (c == ' ') {
            // A space just before '?' or '#' is written as "%20", and other spaces are kept.
            // Example: "mailto:a ?b" gives opaque path "a%20" and query "b".
            auto rest = remaining();
            if (rest.starts_with('?') || rest.starts_with('#')) *url_.opaque_path += "%20";
            else *url_.opaque_path += ' ';
          } else if (c != END) {
            char b = static_cast<char>(c);
            percent_encode(*url_.opaque_path, std::string_view(&b, 1), PercentEncodeSet::C0Control);
          }
          break;

        case State::Query:  // query state
          // The query text is encoded once it ends. Special schemes use the special-query set,
          // which also encodes the apostrophe.
          if (c == '#' || c == END) {
            percent_encode(*url_.query, buffer, url_.is_special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
            buffer.clear();
            if (c == '#') state = start_fragment();
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Fragment:  // fragment state
          // No branch leaves this state, so a later '#' also joins the fragment, and the fragment
          // set keeps it unencoded.
          if (c != END) {
            char b = static_cast<char>(c);
            percent_encode(*url_.fragment, std::string_view(&b, 1), PercentEncodeSet::Fragment);
          }
          break;
      }
      // Done once a run ends with the pointer on the end of the input.
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::move(url_);
  }

 private:
  // Positions outside the input read as END, including -1 after a restart.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? static_cast<unsigned char>(input_[i]) : END;
  }
  // The input after the current code point.
  std::string_view remaining() const {
    std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // The input from the current code point on.
  std::string_view from_pointer() const {
    std::size_t here = static_cast<std::size_t>(pointer_);
    return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  State start_query() {
    url_.query = std::string();
    return State::Query;
  }
  State start_fragment() {
    url_.fragment = std::string();
    return State::Fragment;
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::string input_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t pointer_ = 0;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

// An empty path gives an empty string. Otherwise each segment gets a leading '/', so the segments
// "a" and "" give "/a/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// "//" and the userinfo appear only when there is a host. The password appears only when it is
// non-empty, and '@' appears when either part is set.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path when that URL is http, https or file. A
  // file URL's own origin is "null" from the last branch, like that of any other unlisted scheme.
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https" || inner->scheme == "file"))
      return inner->origin();
    return "null";
  }
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
    // The origin is built from the scheme, "://", the host and the stored port.
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

// Returns no URL when the input cannot be parsed, and base may be null.
std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return Parser(preprocess(input), base).run();
}

// Only the special schemes listed here have a default port. The port state drops a port that
// equals this default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace lumora::text
