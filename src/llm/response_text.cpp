/*
 * Renders an HTTP status and a response body as readable UTF-8 text. The status is looked up by
 * binary search in a sorted table. For the body, a byte-order mark picks the decoder, or else the
 * charset label from the content type does, and the chosen decoder builds a new UTF-8 string. Bad
 * input is not reported as an error: unknown labels fall back to UTF-8 and malformed bytes become
 * replacement characters. The tables are constant, so calls share no changing state.
 */
#include "llm/response_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace quorvane::llm {
namespace {

using text::append_utf8;

// One row of the phrase table; rows must stay in ascending code order, since the lookup is a
// binary search.
struct StatusPhrase {
  int code;
  std::string_view phrase;
};

// The registered codes with their usual phrases, sorted by code.
// clang-format off
constexpr auto kStatusPhrases = std::to_array<StatusPhrase>({
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
});
// clang-format on

enum class Encoding { Utf8, Utf16Le, Utf16Be, Windows1252 };

// Maps one charset name to a decoder. Several names share an encoding, and lookup ignores ASCII
// case, so one spelling of each is enough.
struct EncodingLabel {
  std::string_view label;
  Encoding encoding;
};

// Charset names as browsers and HTTP clients read them; every Latin-1 and ASCII
// name means windows-1252 there, which is Latin-1 except for 0x80-0x9F.
// clang-format off
constexpr auto kEncodingLabels = std::to_array<EncodingLabel>({
    {"unicode-1-1-utf-8", Encoding::Utf8}, {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8}, {"utf-8", Encoding::Utf8}, {"utf8", Encoding::Utf8},
    {"x-unicode20utf8", Encoding::Utf8},
    {"csunicode", Encoding::Utf16Le}, {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"ucs-2", Encoding::Utf16Le}, {"unicode", Encoding::Utf16Le},
    {"unicodefeff", Encoding::Utf16Le}, {"utf-16", Encoding::Utf16Le},
    {"utf-16le", Encoding::Utf16Le},
    {"unicodefffe", Encoding::Utf16Be}, {"utf-16be", Encoding::Utf16Be},
    {"ansi_x3.4-1968", Encoding::Windows1252}, {"ascii", Encoding::Windows1252},
    {"cp1252", Encoding::Windows1252}, {"cp819", Encoding::Windows1252},
    {"csisolatin1", Encoding::Windows1252}, {"ibm819", Encoding::Windows1252},
    {"iso-8859-1", Encoding::Windows1252}, {"iso-ir-100", Encoding::Windows1252},
    {"iso8859-1", Encoding::Windows1252}, {"iso88591", Encoding::Windows1252},
    {"iso_8859-1", Encoding::Windows1252}, {"iso_8859-1:1987", Encoding::Windows1252},
    {"l1", Encoding::Windows1252}, {"latin1", Encoding::Windows1252},
    {"us-ascii", Encoding::Windows1252}, {"windows-1252", Encoding::Windows1252},
});
// clang-format on

// windows-1252 code points of the bytes 0x80-0x9F.
// clang-format off
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
// clang-format on

constexpr char32_t kReplacement = 0xFFFD;

// HTTP white space around parameters and values.
constexpr std::string_view kHttpSpace = " \t\n\r\f";

std::string_view trim(std::string_view value) { return text::trim(value, kHttpSpace); }

// UTF-8 with each maximal invalid subpart replaced by one U+FFFD (the usual
// decoder rule), so valid text is copied byte for byte.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Valid bytes are copied in whole runs, not one character at a time. For the bytes 61 FF 62, the
  // run "a" is copied at the FF, U+FFFD is added, and "b" is left for the final append.
  std::size_t run = 0;  // start of the valid bytes not yet copied
  // The loop has no increment of its own: next_code_point moves i past what it has read, and a
  // negative result marks a malformed sequence.
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t start = i;
    if (text::next_code_point(in, i) < 0) {
      out.append(in.substr(run, start - run));
      append_utf8(out, kReplacement);
      run = i;
    }
  }
  // Copies the tail after the last bad sequence; for fully valid input run is still 0 and this
  // copies the whole text.
  out.append(in.substr(run));
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  const auto unit_at = [&](std::size_t at) {
    // The cast to unsigned matters where char is signed: a byte such as 0xD8 would otherwise widen
    // to a negative number and spoil the combined unit. Callers must make sure that at + 1 is
    // inside the input.
    const auto a = static_cast<std::uint8_t>(in[at]);
    const auto b = static_cast<std::uint8_t>(in[at + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around for an empty body.
  while (i + 1 < in.size()) {
    const char32_t unit = unit_at(i);
    i += 2;
    // Units outside the surrogate range D800-DFFF are code points in themselves.
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(out, unit);
    } else if (unit <= 0xDBFF && i + 1 < in.size() && unit_at(i) >= 0xDC00 &&
               unit_at(i) <= 0xDFFF) {
      // Each half of the pair carries ten bits, offset from 0x10000. D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
      i += 2;
    } else {
      // Only the lone unit is consumed, so the one after it is read afresh: D83D 0041 yields
      // U+FFFD and then "A".
      append_utf8(out, kReplacement);  // a lone surrogate
    }
  }
  if (i < in.size()) append_utf8(out, kReplacement);  // an odd final byte
  return out;
}

std::string decode_windows1252(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Only this range differs from Latin-1 and needs the table: 0x80 takes slot 0 and becomes
    // U+20AC. Other bytes equal their code points, so 0xE9 becomes U+00E9.
    if (byte >= 0x80 && byte <= 0x9F) {
      append_utf8(out, kWindows1252High[byte - 0x80]);
    } else {
      append_utf8(out, byte);
    }
  }
  return out;
}

// A missing header, a header without a charset and a label not in the table all end in UTF-8, so
// the caller gets a usable decoder in each case.
Encoding encoding_of(std::optional<std::string_view> content_type) {
  if (!content_type) return Encoding::Utf8;
  const auto charset = charset_of(*content_type);
  if (!charset) return Encoding::Utf8;
  const std::string_view label = trim(*charset);
  for (const auto& entry : kEncodingLabels) {
    if (text::iequals(entry.label, label)) return entry.encoding;
  }
  return Encoding::Utf8;
}

}  // namespace

std::string_view reason_phrase(int status) {
  const auto* end = kStatusPhrases.end();
  // Finds the first row whose code is not below status. That row may belong to another code, as
  // 306 lands on 307, so the code is compared again below; a status above 511 gives end, which
  // must be ruled out before the row is read.
  const auto* found =
      std::lower_bound(kStatusPhrases.begin(), end, status,
                       [](const StatusPhrase& s, int code) { return s.code < code; });
  if (found == end || found->code != status) return {};
  return found->phrase;
}

std::string status_text(int status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// Walks the parameters after the media type and returns the first charset. The result is a view
// into content_type, so it is valid only as long as the caller's buffer.
std::optional<std::string_view> charset_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    // From here semicolon counts from the start of rest, so content_type must become rest before
    // either continue; otherwise the next round would cut at the wrong place. When no semicolon
    // follows, npos makes the substr below take all that is left and then ends the loop.
    semicolon = rest.find(';');
    std::string_view param = trim(rest.substr(0, semicolon));
    content_type = rest;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::iequals(trim(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    // The size test keeps a lone quote, which is both front and back, from counting as a quoted
    // pair, and guards front and back against an empty value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // The mark is cut off before decoding, so it does not show up as a character in the text. It
  // outranks the content type, which is not consulted when a mark is present.
  if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  switch (encoding_of(content_type)) {
    case Encoding::Utf8:
      return decode_utf8(body);
    case Encoding::Utf16Le:
      return decode_utf16(body, false);
    case Encoding::Utf16Be:
      return decode_utf16(body, true);
    case Encoding::Windows1252:
      return decode_windows1252(body);
  }
  // Each enumerator returns inside the switch; this line gives the function a result for any other
  // value.
  return decode_utf8(body);
}

}  // namespace quorvane::llm
