/*
 * Turns the user's locale variables and the built-in TOML catalogs into a renderer of messages in
 * one chosen language. GetLocalizer drives it: it reads the preferences, loads the catalogs and
 * then matches the two, so the language has to be chosen last. Localize looks a message up in that
 * language alone, splits its placeholders out on first use and fills them from the caller's data.
 * The split messages are kept in a cache behind a mutex; the rest of the state stays as it was
 * built, so renders need no other lock.
 */
#include "ui/translations.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <toml++/toml.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/quote.h"
#include "base/text.h"

// The catalogs, embedded at build time.
std::string_view LocaleCatalogEn();
std::string_view LocaleCatalogFr();

namespace tb {

namespace {

// Seeds the language list in Impl, so the list is never empty and its first entry can serve as the
// fallback, even when the English catalog fails to load.
constexpr std::string_view kDefaultLanguage = "en";
constexpr std::string_view kNoValue = "<no value>";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A well-formed BCP 47 tag in its canonical form, or nothing.
std::optional<std::string> CanonicalTag(std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale =
      icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), tag.size()), status);
  // A tag may parse and still name no language, as "und" does; it is refused because it could not
  // steer the choice.
  if (U_FAILURE(status) || locale.isBogus() || locale.getLanguage()[0] == '\0') return {};
  std::string canonical = locale.toLanguageTag<std::string>(status);
  if (U_FAILURE(status)) return {};
  return canonical;
}

// Parses one value in the syntax of an HTTP Accept-Language header: tags
// with optional "q" weights, ordered by weight (stable), weight 0 and "*"
// left out. Any malformed element fails the whole value.
std::optional<std::vector<std::string>> ParseAcceptLanguage(std::string_view value) {
  struct Weighted {
    std::string tag;
    double q;
  };
  std::vector<Weighted> found;
  for (std::string_view item : Split(value, ',')) {
    item = Trim(item);
    if (item.empty()) continue;
    auto params = Split(item, ';');
    const std::string_view tag = Trim(params[0]);
    double q = 1;
    for (std::size_t i = 1; i < params.size(); ++i) {
      std::string_view param = Trim(params[i]);
      if (!param.starts_with("q=")) return {};
      param.remove_prefix(2);
      const auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), q);
      // from_chars can succeed and stop early, after "0.5" in "0.5x", so the end must be checked
      // as well as the error.
      if (ec != std::errc() || end != param.data() + param.size() || q < 0 || q > 1) return {};
    }
    // Dropped only after its parameters were read, so a malformed weight fails the value even on
    // "*".
    if (tag == "*") continue;
    auto canonical = CanonicalTag(tag);
    if (!canonical) return {};
    if (q > 0) found.push_back({std::move(*canonical), q});
  }
  // "fr;q=0.5, en, de" gives en, de, fr: a missing weight counts as 1, and equal weights keep
  // their written order, which is why the sort must be stable.
  std::stable_sort(found.begin(), found.end(),
                   [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  std::vector<std::string> tags;
  for (auto& w : found) tags.push_back(std::move(w.tag));
  return tags;
}

// One entry of a locale variable ("fr_FR.UTF-8") as a preference ("fr-FR").
std::string EntryToPreference(std::string_view entry) {
  entry = entry.substr(0, entry.find('.'));
  std::string s(entry);
  // Both separators are brought to one, so "fr-FR" and "fr_FR" split alike.
  std::replace(s.begin(), s.end(), '-', '_');
  const auto pieces = Split(s, '_');
  const std::string_view language = pieces[0];
  const std::string_view territory = pieces.size() > 1 ? pieces[1] : std::string_view();
  // Without this, "fr_" would become "fr-", which is not a well-formed tag.
  if (territory.empty()) return std::string(language);
  return std::string(language) + "-" + std::string(territory);
}

// The language named by a catalog file: the part between the last two dots.
std::string CatalogLanguage(std::string_view name) {
  const auto last = name.rfind('.');
  // A dot at index 0 has nothing before it, and last - 1 would wrap round and search the whole
  // name again. For "lang/locale.en.toml" the two dots enclose "en".
  if (last == std::string_view::npos || last == 0) return {};
  const auto before = name.rfind('.', last - 1);
  if (before == std::string_view::npos) return {};
  return std::string(name.substr(before + 1, last - before - 1));
}

// A message text split into literal pieces and data references.
struct Template {
  struct Piece {
    bool is_field;
    std::string text;  // the literal text, or the datum's name
  };
  std::vector<Piece> pieces;
};

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Parses the placeholders of message `id`: "{{.Name}}", with optional blanks
// inside the braces and the "{{- " / " -}}" markers that trim the blanks of
// the neighbouring text.
Result<Template> ParseTemplate(std::string_view id, std::string_view text) {
  Template parsed;
  // Set by a placeholder that ends in " -}}" and used by the literal after it, so it has to
  // outlive one turn of the loop.
  bool trim_next = false;
  std::size_t pos = 0;
  auto fail = [&](std::size_t at, std::string_view what) {
    const auto line = 1 + std::count(text.begin(), text.begin() + at, '\n');
    return Fail("template: " + std::string(id) + ":" + std::to_string(line) + ": " +
                std::string(what));
  };
  // Adds the text between two placeholders, trimmed on the sides their markers ask for; text that
  // trims to nothing adds no piece.
  auto literal = [&](std::string_view s, bool trim_end) {
    if (trim_next)
      while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    if (trim_end)
      while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    if (!s.empty()) parsed.pieces.push_back({false, std::string(s)});
  };
  for (;;) {
    const auto open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      literal(text.substr(pos), false);
      return parsed;
    }
    std::size_t inner = open + 2;
    // The dash is a marker only with a blank after it: "{{-.X}}" keeps its dash in the action and
    // fails as unsupported. The size check keeps the read of the second character inside the text.
    const bool trim_before =
        inner + 1 < text.size() && text[inner] == '-' && IsBlank(text[inner + 1]);
    if (trim_before) inner += 2;
    const auto close = text.find("}}", inner);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    std::string_view action = text.substr(inner, close - inner);
    const bool trim_after =
        action.size() >= 2 && action.back() == '-' && IsBlank(action[action.size() - 2]);
    if (trim_after) action.remove_suffix(1);
    action = Trim(action);
    if (action.empty()) return fail(open, "missing value for command");
    if (action.front() != '.' || !IsIdentifier(action.substr(1))) {
      return fail(open, "unsupported action " + QuoteText(text.substr(open, close + 2 - open)));
    }
    // The literal must be added before trim_next changes, as it still needs the previous
    // placeholder's marker. "a {{- .X -}} b" gives "a", the field X, then "b": the first blank
    // goes here, the second on the next turn.
    literal(text.substr(pos, open - pos), trim_before);
    parsed.pieces.push_back({true, std::string(action.substr(1))});
    trim_next = trim_after;
    pos = close + 2;
  }
}

std::string Execute(const Template& parsed, const RenderData* data) {
  std::string out;
  for (const auto& piece : parsed.pieces) {
    if (!piece.is_field) {
      out += piece.text;
      continue;
    }
    // Without data the iterator is never compared, because the next line tests `data` first. A
    // missing datum renders as kNoValue and does not fail the message.
    const auto it = data ? data->find(piece.text) : RenderData::const_iterator();
    out += data && it != data->end() ? std::string_view(it->second) : kNoValue;
  }
  return out;
}

// The best catalog language for the preferences; the first catalog language
// (English) when nothing matches.
std::string SelectLanguage(const std::vector<std::string>& preferences,
                           const std::vector<std::string>& languages) {
  std::vector<icu::Locale> supported;
  // Kept parallel to `languages`, so the index of a matched locale also finds its catalog
  // language. The list must not be empty: front() is used below.
  for (const auto& language : languages) supported.push_back(icu::Locale(language.c_str()));
  std::vector<icu::Locale> desired;
  for (const auto& tag : preferences) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_SUCCESS(status)) desired.push_back(std::move(locale));
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::LocaleMatcher::Builder builder;
  for (const auto& locale : supported) builder.addSupportedLocale(locale);
  // The matcher returns this locale when no preference fits or there are none at all.
  builder.setDefaultLocale(&supported.front());
  const icu::LocaleMatcher matcher = builder.build(status);
  if (U_FAILURE(status)) return languages.front();
  icu::Locale::RangeIterator<std::vector<icu::Locale>::iterator> it(desired.begin(), desired.end());
  const icu::Locale* best = matcher.getBestMatch(it, status);
  if (U_FAILURE(status) || best == nullptr) return languages.front();
  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (supported[i] == *best) return languages[i];
  }
  return languages.front();
}

// Reads one catalog: top-level pairs id = "text".
Result<std::map<std::string, std::string>> LoadCatalog(const FileTree& files,
                                                       const std::string& name) {
  const auto file = files.find(name);
  if (file == files.end()) return Fail("open " + name + ": file does not exist");
  toml::table table;
  try {
    table = toml::parse(file->second, name);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail(name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) +
                ": " + std::string(e.description()));
  }
  std::map<std::string, std::string> messages;
  for (const auto& [key, node] : table) {
    const auto* text = node.as_string();
    // One value that is not a string, a nested table included, fails the whole catalog, so a
    // caller never gets half of one.
    if (text == nullptr) {
      return Fail(name + ": message " + QuoteText(key.str()) + " is not a string");
    }
    messages.emplace(std::string(key.str()), text->get());
  }
  return messages;
}

}  // namespace

struct Localizer::Impl {
  std::vector<std::string> languages{std::string(kDefaultLanguage)};
  std::map<std::string, std::map<std::string, std::string>, std::less<>> messages;
  std::vector<std::string> preferences;
  std::string language;

  std::mutex parsed_mutex;
  // The id is enough as a key because the language never changes after construction. Failed parses
  // are stored too, so a bad message is parsed once and reports the same error each time.
  std::map<std::string, Result<Template>, std::less<>> parsed;
};

Localizer::Localizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Localizer::~Localizer() = default;

const std::string& Localizer::Language() const { return impl_->language; }
const std::vector<std::string>& Localizer::Languages() const { return impl_->languages; }

Result<std::string> Localizer::Localize(std::string_view id, const RenderData* data) const {
  const auto catalog = impl_->messages.find(impl_->language);
  const std::string* text = nullptr;
  if (catalog != impl_->messages.end()) {
    if (auto it = catalog->second.find(std::string(id)); it != catalog->second.end())
      text = &it->second;
  }
  if (text == nullptr) {
    // There is no second try in English: a message that the selected catalog lacks is an error.
    return Fail("message " + QuoteText(id) + " not found in language " +
                QuoteText(impl_->language));
  }
  // Plain text skips both the parser and the lock.
  if (text->find("{{") == std::string::npos) return *text;
  // Held until the return, so messages with placeholders render one at a time.
  std::lock_guard lock(impl_->parsed_mutex);
  auto parsed = impl_->parsed.find(id);
  if (parsed == impl_->parsed.end()) {
    parsed = impl_->parsed.emplace(std::string(id), ParseTemplate(id, *text)).first;
  }
  if (!parsed->second) return Fail(parsed->second.error());
  return Execute(*parsed->second, data);
}

const FileTree& LocalesFS() {
  // Built on the first call and kept for the whole run. The tree stores views, so the catalog
  // bytes must live as long.
  static const FileTree files{
      {"lang/locale.en.toml", LocaleCatalogEn()},
      {"lang/locale.fr.toml", LocaleCatalogFr()},
  };
  return files;
}

std::vector<std::string> ReadPreferredLanguages(
    const std::function<const char*(const char*)>& getenv) {
  auto value_of = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v ? v : "");
  };
  std::string value;
  // The first variable that is set and not empty wins; an empty one counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = value_of(name);
    if (!value.empty()) break;
  }
  // "C" and "POSIX" in the first set variable mean "no language": LANGUAGE
  // then counts for nothing, as in the C library's own lookup.
  if (value != "C" && value != "POSIX") {
    // LANGUAGE replaces the value and is not added to it: with LANG=de_DE and LANGUAGE=fr_CA:en
    // the preferences are fr-CA and en, without German.
    if (std::string language = value_of("LANGUAGE"); !language.empty()) value = language;
  }
  std::vector<std::string> preferences;
  if (value.empty() || value == "C" || value == "POSIX") return preferences;
  for (std::string_view entry : Split(value, ':')) {
    // An entry that does not parse is skipped alone; the ones around it still count, in their
    // order.
    if (auto tags = ParseAcceptLanguage(EntryToPreference(entry))) {
      preferences.insert(preferences.end(), tags->begin(), tags->end());
    }
  }
  return preferences;
}

std::unique_ptr<Localizer> GetLocalizer(const std::function<const char*(const char*)>& getenv,
                                        const FileTree& files, const LineSink& notes) {
  auto impl = std::make_unique<Localizer::Impl>();
  impl->preferences = ReadPreferredLanguages(getenv);
  for (const char* code : {"en", "fr"}) {
    const std::string name = std::string("lang/locale.") + code + ".toml";
    auto messages = LoadCatalog(files, name);
    if (!messages) {
      if (notes) notes(messages.error().text());
      // Skipping here leaves the language off the list, so a French user gets English when the
      // French catalog cannot be loaded.
      continue;
    }
    const std::string language = CatalogLanguage(name);
    // "en" is already there from the start and must not be listed twice.
    if (std::find(impl->languages.begin(), impl->languages.end(), language) ==
        impl->languages.end()) {
      impl->languages.push_back(language);
    }
    auto& catalog = impl->messages[language];
    for (auto& [id, text] : *messages) catalog[id] = std::move(text);
  }
  // Needs the final list of languages, so it comes after the loop.
  impl->language = SelectLanguage(impl->preferences, impl->languages);
  return std::make_unique<Localizer>(std::move(impl));
}

}  // namespace tb
