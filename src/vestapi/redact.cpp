// Masks for credentials in what is shown: URLs, reply dumps, error texts.
#include "vestapi/redact.h"

#include <fmt/format.h>

#include <array>

namespace vestapi {

namespace {

// Both masking functions copy their input and swap only secret values for a fixed mask, and
// neither needs well-formed text. MaskCredentialText walks the text string by string, asks
// IsCredentialMember about each name followed by a colon, and hands its result to RedactURL, so
// URLs inside string values are covered as well. CapText shortens text without splitting a UTF-8
// character.
constexpr std::array<std::string_view, 3> kSecretQueryKeys = {"api_key", "password", "secret"};

// Quotes, blanks and angle brackets end a value too, because a URL may stand inside an error text
// whose remainder must survive.
bool EndsValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '<' ||
         c == '>';
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    out += c;
    ++i;
    if (c != '?' && c != '&') continue;
    for (std::string_view key : kSecretQueryKeys) {
      // Requiring "=" right after the key keeps a longer name such as "secret_id" from matching.
      if (url.substr(i, key.size()) == key && url.substr(i + key.size(), 1) == "=") {
        out.append(key).append("=").append(kRedacted);
        i += key.size() + 1;
        while (i < url.size() && !EndsValue(url[i])) ++i;
        break;
      }
    }
  }
  return out;
}

bool IsCredentialMember(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "key",          "apikey",     "d",     "password",    "secret",       "accesskey",    "secretaccesskey",
      "sessiontoken", "privatekey", "token", "accesstoken", "refreshtoken", "clientsecret", "subkey"};
  // Folding lets one entry match many spellings: "secret_access_key" and "secretAccessKey" both
  // become "secretaccesskey".
  std::string folded;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      folded += c;
    }
  }
  for (std::string_view n : kNames) {
    if (folded == n) return true;
  }
  return false;
}

namespace {

// The end of the JSON string starting at text[start] == '"' (one past the
// closing quote, or the end of the text when it is cut short).
size_t StringEnd(std::string_view text, size_t start) {
  size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      // An escaped quote must not end the string. This step may pass the end of the text, which
      // the loop test catches.
      i += 2;
      continue;
    }
    if (text[i] == '"') return i + 1;
    ++i;
  }
  return text.size();
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i;
}

}  // namespace

std::string MaskCredentialText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t end = StringEnd(text, i);
    // For "key" at i = 0, end is 5 and the name has 5 - 0 - 2 = 3 characters; a lone final quote
    // gives an empty name.
    std::string_view name = text.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
    out.append(text.substr(i, end - i));
    i = end;
    size_t colon = SkipSpace(text, i);
    if (colon >= text.size() || text[colon] != ':' || !IsCredentialMember(name)) continue;
    size_t v = SkipSpace(text, colon + 1);
    out.append(text.substr(i, v - i));
    i = v;
    if (i >= text.size()) break;
    if (text[i] == '"') {
      out.append("\"").append(kRedacted).append("\"");
      i = StringEnd(text, i);
    } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
      out.append("\"").append(kRedacted).append("\"");
      while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '.' || text[i] == 'e' ||
                                 text[i] == 'E' || (text[i] >= '0' && text[i] <= '9'))) {
        ++i;
      }
    }
  }
  return RedactURL(out);
}

std::string CapText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to that character's
  // first byte.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", text.substr(0, cut), text.size());
}

}  // namespace vestapi
