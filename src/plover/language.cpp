/*
 * Turns a numeric language code into a fixed English name by indexing one of two tables, one for
 * codes from 0 and one for codes from 128. Codes that neither table covers give "Invalid", except
 * for one special value.
 */
#include <array>
#include <string>

#include "plover/plover.h"

namespace plover {
namespace {

// Script Manager language codes 0 to 94 and 128 to 151.
constexpr std::array<const char*, 95> kLow = {
    "English", "French", "German", "Italian", "Dutch", "Swedish", "Spanish", "Danish", "Portuguese", "Norwegian",
    "Hebrew", "Japanese", "Arabic", "Finnish", "Greek", "Icelandic", "Maltese", "Turkish", "Croatian", "TradChinese",
    "Urdu", "Hindi", "Thai", "Korean", "Lithuanian", "Polish", "Hungarian", "Estonian", "Latvian", "Sami",
    "Faroese", "Farsi", "Russian", "SimpChinese", "Flemish", "IrishGaelic", "Albanian", "Romanian", "Czech", "Slovak",
    "Slovenian", "Yiddish", "Serbian", "Macedonian", "Bulgarian", "Ukrainian", "Byelorussian", "Uzbek", "Kazakh",
    "Azerbaijani", "AzerbaijanAr", "Armenian", "Georgian", "Moldavian", "Kirghiz", "Tajiki", "Turkmen", "Mongolian",
    "MongolianCyr", "Pashto", "Kurdish", "Kashmiri", "Sindhi", "Tibetan", "Nepali", "Sanskrit", "Marathi", "Bengali",
    "Assamese", "Gujarati", "Punjabi", "Oriya", "Malayalam", "Kannada", "Tamil", "Telugu", "Sinhalese", "Burmese",
    "Khmer", "Lao", "Vietnamese", "Indonesian", "Tagalog", "MalayRoman", "MalayArabic", "Amharic", "Tigrinya",
    "Oromo", "Somali", "Swahili", "Ruanda", "Rundi", "Chewa", "Malagasy", "Esperanto",
};
// Entry i belongs to code 128 + i, so order matters. Raising the size without adding a name would
// leave a null pointer, which must not reach the std::string result.
constexpr std::array<const char*, 24> kHigh = {
    "Welsh", "Basque", "Catalan", "Latin", "Quechua", "Guarani", "Aymara", "Tatar", "Uighur", "Dzongkha",
    "JavaneseRom", "SundaneseRom", "Galician", "Afrikaans", "Breton", "Inuktitut", "ScottishGaelic", "ManxGaelic",
    "IrishGaelicScript", "Tongan", "GreekAncient", "Greenlandic", "AzerbaijanRoman", "Nynorsk",
};

}  // namespace

std::string LanguageString(Language code) {
  // The range checks come before the casts, so a negative code never becomes a huge index. Code 94
  // gives "Esperanto", 95 to 127 fall through to "Invalid", and 151 gives kHigh[23], "Nynorsk".
  if (code >= 0 && code < Language(kLow.size())) return kLow[size_t(code)];
  if (code >= 128 && code < 128 + Language(kHigh.size())) return kHigh[size_t(code - 128)];
  if (code == 32767) return "Unspecified";
  return "Invalid";
}

}  // namespace plover
