/*
 * Checks the path from locale variables to finished text: the variables become an ordered list of
 * language tags, the list picks a message catalog, and the localizer fills placeholders in that
 * catalog's messages. The environment comes in as a map behind a lookup function, so the cases do
 * not depend on the variables of the process. Some tests use the built-in catalogs; others pass
 * their own file tree with a sink that gathers load problems in a string. The quoting that builds
 * test catalogs is checked at the end.
 */
#include "ui/translations.h"

#include <gtest/gtest.h>

#include <map>

#include "base/quote.h"

namespace tb {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda keeps a reference to the map, and the pointers it returns point into the map's
// strings, so the map must outlive every lookup. An unset variable gives nullptr and one set to ""
// gives an empty string, which lets the cases tell the two apart.
auto Lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// The first non-empty one of LC_ALL, LC_MESSAGES and LANG gives the locale. LC_ALL set to "C" or
// "POSIX" yields no tags even when LANGUAGE is set; otherwise LANGUAGE replaces the locale's own
// tag. In "pt_BR::C:fr-be.ISO-8859-1" the empty entry and "C" are skipped, the codeset is cut off,
// and "fr-be" becomes "fr-BE".
TEST(PreferredLanguages, FollowTheLocaleVariables) {
  const struct {
    Env env;
    std::vector<std::string> tags;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "fr_FR.UTF-8"}}, {"fr-FR"}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "C.UTF-8"}}, {}},  // "C" is no language tag
      {{{"LANG", "C"}}, {}},
      {{{"LC_ALL", "C"}, {"LANGUAGE", "fr"}}, {}},
      {{{"LC_ALL", "POSIX"}, {"LANGUAGE", "fr"}}, {}},
      {{{"LANGUAGE", "fr"}}, {"fr"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}, {"LANGUAGE", "fr"}}, {"fr"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_CA.UTF-8"}}, {"fr-CA"}},
      {{{"LC_ALL", "de_AT"}, {"LC_MESSAGES", "fr_CA"}, {"LANG", "en_US"}}, {"de-AT"}},
      {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "en"}}, {"en"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de:fr"}}, {"de", "fr"}},
      {{{"LANGUAGE", "pt_BR::C:fr-be.ISO-8859-1"}}, {"pt-BR", "fr-BE"}},
      {{{"LANG", "sr_RS@latin"}}, {}},          // "RS@latin" is no region subtag
      {{{"LANG", "en_GB_oxford"}}, {"en-GB"}},  // pieces past the territory are dropped
      {{{"LANGUAGE", "de;q=0,fr"}}, {"fr"}},    // Accept-Language syntax, weight 0 left out
      {{{"LANGUAGE", "de;x=1:fr"}}, {"fr"}},    // a malformed entry is dropped whole
  };
  for (const auto& c : cases) {
    std::string where;
    // Joined for the failure message, because the expected tags alone do not tell which case
    // failed.
    for (const auto& [k, v] : c.env) where += k + "=" + v + " ";
    EXPECT_EQ(ReadPreferredLanguages(Lookup(c.env)), c.tags) << where;
  }
}

// A regional tag such as fr-CA is served by plain "fr", and English is the result when nothing
// matches. The order of preference counts: "de:fr" finds nothing for German and moves on to
// French, while LANGUAGE "en" wins over a French LANG.
TEST(Localizer, SelectsFrenchOrEnglishForTheUser) {
  const struct {
    Env env;
    const char* language;
  } cases[] = {
      {{}, "en"},
      {{{"LANG", "fr_FR.UTF-8"}}, "fr"},
      {{{"LANG", "fr_CA.UTF-8"}}, "fr"},
      {{{"LANG", "fr_BE"}}, "fr"},
      {{{"LANG", "en_AU.UTF-8"}}, "en"},
      {{{"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LC_ALL", "C"}, {"LANGUAGE", "fr"}}, "en"},
      {{{"LANGUAGE", "fr"}}, "fr"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_CA.UTF-8"}}, "fr"},
      {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "en"}}, "en"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de:fr"}}, "fr"},
  };
  for (const auto& c : cases) {
    std::string where;
    for (const auto& [k, v] : c.env) where += k + "=" + v + " ";
    EXPECT_EQ(GetLocalizer(Lookup(c.env))->Language(), c.language) << where;
  }
}

TEST(Localizer, RendersPlaceholdersFromTheData) {
  const Env english;
  const Env french{{"LANG", "fr_FR.UTF-8"}};
  const auto en = GetLocalizer(Lookup(english));
  const auto fr = GetLocalizer(Lookup(french));
  const RenderData err{{"Err", "disk full"}};
  const RenderData other{{"Other", "x"}};

  EXPECT_EQ(en->Localize("failed_init", &err), "Failed to initialize: disk full");
  EXPECT_EQ(fr->Localize("failed_init", &err), "Échec de l'initialisation: disk full");
  // No data at all and data without the wanted key render alike, as a visible marker instead of an
  // error.
  EXPECT_EQ(en->Localize("failed_init"), "Failed to initialize: <no value>");
  EXPECT_EQ(en->Localize("failed_init", &other), "Failed to initialize: <no value>");
  EXPECT_EQ(en->Localize("elapsed_time", &err), "Elapsed time:");
  EXPECT_EQ(fr->Localize("fetching_launcher_updates"), "Récupération des mise à jour launcher...");
  // Values go in as they are: no escaping, and no second expansion.
  const RenderData raw{{"Err", "<a & \"b\"> {{.Err}}"}};
  EXPECT_EQ(en->Localize("failed_init", &raw), "Failed to initialize: <a & \"b\"> {{.Err}}");
}

TEST(Localizer, MissingMessageFailsWithQuotedIdAndLanguage) {
  const Env french{{"LANG", "fr_FR.UTF-8"}};
  const auto fr = GetLocalizer(Lookup(french));
  const auto r = fr->Localize("no_such\t\"id\"");
  // ASSERT stops the test here on an unexpected success, since the next line reads the error,
  // which only a failed result holds.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(message "no_such\t\"id\"" not found in language "fr")");
}

// A sink that appends each line, with a line feed, to `out`.
LineSink NoteLines(std::string* out) {
  // Only the pointer is captured, so the string must still exist whenever the sink is called.
  return [out](std::string_view line) { out->append(line).push_back('\n'); };
}

// A localizer over catalogs given here instead of the built-in ones.
std::unique_ptr<Localizer> WithCatalogs(const Env& env, std::string_view en, std::string_view fr,
                                        std::string* out) {
  // This tree is gone once the function returns, so the localizer must not refer back to it.
  const FileTree files{{"lang/locale.en.toml", en}, {"lang/locale.fr.toml", fr}};
  return GetLocalizer(Lookup(env), files, NoteLines(out));
}

// Template errors show up when a message is rendered, not when the catalog is loaded: the sink
// stays empty even for the broken forms. The error names the message id and the line within the
// message, so "x\ny {{ }}" fails at m:2. Dashes inside the braces eat the spaces next to them, and
// single braces are plain text.
TEST(Localizer, ParsesPlaceholderForms) {
  const struct {
    const char* message;
    const char* rendered;  // or the error text
  } cases[] = {
      {"a {{.Err}} b", "a E b"},
      {"a {{ .Err }} b", "a E b"},
      {"{{.Err}}{{.Err}}", "EE"},
      {"a {{- .Err -}} b", "aEb"},
      {"{{.Missing}}", "<no value>"},
      {"plain {text} } {", "plain {text} } {"},
      {"a {{.Err", "template: m:1: unclosed action"},
      {"x\ny {{ }}", "template: m:2: missing value for command"},
      {"{{Err}}", R"(template: m:1: unsupported action "{{Err}}")"},
      {"{{.Err.X}}", R"(template: m:1: unsupported action "{{.Err.X}}")"},
  };
  const RenderData data{{"Err", "E"}};
  for (const auto& c : cases) {
    // Quoting turns a line feed in the message into a backslash and an "n", which keeps the TOML
    // string on one line; the TOML parser turns it back.
    const std::string toml = "m = " + QuoteText(c.message) + "\n";
    std::string out;
    const auto localizer = WithCatalogs({}, toml, toml, &out);
    EXPECT_EQ(out, "");
    const auto first = localizer->Localize("m", &data);
    const auto again = localizer->Localize("m", &data);  // from the parsed form kept
    EXPECT_EQ(first ? *first : first.error().text(), c.rendered) << c.message;
    EXPECT_EQ(again ? *again : again.error().text(), c.rendered) << c.message;
  }
}

TEST(Localizer, BrokenFrenchCatalogLeavesEnglishOnly) {
  std::string out;
  const auto localizer =
      WithCatalogs({{"LANG", "fr_FR.UTF-8"}}, "m = \"english\"\n", "m = \"unterminated\n", &out);
  // The parser's wording is left open: the report must name the file and take exactly one line.
  EXPECT_NE(out.find("lang/locale.fr.toml"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(localizer->Languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(localizer->Language(), "en");
  EXPECT_EQ(localizer->Localize("m"), "english");
}

// Unlike the unparsable French catalog above, this one parses and only its message is of the wrong
// type. English stays in the list, and the French text is not used in place of the missing
// message.
TEST(Localizer, BrokenEnglishCatalogMakesEnglishRendersFail) {
  std::string out;
  const auto localizer = WithCatalogs({}, "m = [1, 2]\n", "m = \"français\"\n", &out);
  EXPECT_EQ(out, "lang/locale.en.toml: message \"m\" is not a string\n");
  EXPECT_EQ(localizer->Languages(), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(localizer->Localize("m").error().text(), R"(message "m" not found in language "en")");
}

TEST(Localizer, MissingCatalogFileIsReported) {
  std::string out;
  // The temporary map lives only to the end of this statement, so GetLocalizer must finish its
  // lookups before it returns.
  const auto localizer = GetLocalizer(Lookup({}), FileTree{}, NoteLines(&out));
  EXPECT_EQ(out,
            "open lang/locale.en.toml: file does not exist\n"
            "open lang/locale.fr.toml: file does not exist\n");
  EXPECT_EQ(localizer->Language(), "en");
}

TEST(Localizer, BuiltInCatalogsHoldEveryMessageInBothLanguages) {
  std::string out;
  const auto en = GetLocalizer(Lookup({}), LocalesFS(), NoteLines(&out));
  const auto fr = GetLocalizer(Lookup({{"LANGUAGE", "fr"}}), LocalesFS(), NoteLines(&out));
  EXPECT_EQ(out, "");
  // The list is kept by hand, so a new message is checked only once its id is added here. No data
  // is passed: placeholders render as the marker, and only a failed render counts against an id.
  for (const char* id :
       {"fetching_launcher_updates", "failed_init", "downloading", "elapsed_time", "fail_download",
        "copy_hint", "waiting_for_other_start", "decimal_separator", "unit_bytes", "unit_kib",
        "unit_mib", "unit_gib", "amount", "amount_of_total", "rate", "left_seconds", "left_minutes",
        "left_hours"}) {
    EXPECT_TRUE(en->Localize(id)) << id;
    EXPECT_TRUE(fr->Localize(id)) << id;
  }
  EXPECT_EQ(fr->Localize("elapsed_time"), "Temps écoulé:");
  EXPECT_EQ(en->Localize("fail_download"), "Failed to download new launcher:");
  EXPECT_EQ(en->Localize("copy_hint"), "Press Ctrl+C to copy this message.");
  EXPECT_EQ(fr->Localize("copy_hint"), "Appuyez sur Ctrl+C pour copier ce message.");
  EXPECT_EQ(en->Localize("waiting_for_other_start"),
            "Another start is updating this installation. Waiting...");
  EXPECT_EQ(fr->Localize("waiting_for_other_start"),
            "Un autre démarrage met à jour cette installation. Patientez...");
}

TEST(QuoteText, EscapesLikeAQuotedLiteral) {
  const struct {
    // A view with an explicit length can carry a zero byte, where a plain C string would end at
    // it.
    std::string_view in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"fr", R"("fr")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"é€😀", "\"é€😀\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},  // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tb
