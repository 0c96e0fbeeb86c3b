#include "startup/program_texts.h"

#include <gtest/gtest.h>

#include "support/scoped_home.h"

namespace tb {
namespace {

using testing::ScopedHome;

BootstrapSettings Brackwold() {
  BootstrapSettings settings;
  settings.Brand = "Brackwold";
  settings.FolderName = "brackwold";
  return settings;
}

// Every variable but LANG reads as unset, so a locale variable of the real environment cannot
// change the language.
std::unique_ptr<Localizer> In(const char* lang) {
  return GetLocalizer([lang](const char* name) -> const char* {
    return std::string_view(name) == "LANG" ? lang : nullptr;
  });
}

TEST(ProgramTexts, EveryCatalogRendersEveryText) {
  ScopedHome home("/home/ann");
  const std::string version =
      "Brackwold (TarvolinBootstrap version " + std::string(BootstrapVersionText()) + ")";
  for (const char* lang : {"en_GB.UTF-8", "fr_FR.UTF-8"}) {
    const ProgramTexts texts = RenderProgramTexts(*In(lang), Brackwold());
    for (const std::string* text : {&texts.path_help, &texts.version_help, &texts.summary}) {
      EXPECT_FALSE(text->empty()) << lang;
      // A missing message does not make the rendering fail; its error becomes the text, so a gap
      // in a catalog has to be looked for in the words.
      EXPECT_FALSE(text->contains("not found")) << lang << ": " << *text;
      EXPECT_FALSE(text->contains("<no value>")) << lang << ": " << *text;
    }
    EXPECT_EQ(texts.version, version) << lang;
    EXPECT_TRUE(texts.summary.contains("Brackwold")) << texts.summary;
    EXPECT_TRUE(texts.summary.contains("/home/ann/.local/share/brackwold")) << texts.summary;
  }
  // Catches French quietly falling back to English, which the checks in the loop would let
  // through.
  EXPECT_NE(RenderProgramTexts(*In("fr_FR.UTF-8"), Brackwold()).summary,
            RenderProgramTexts(*In("en_GB.UTF-8"), Brackwold()).summary);
}

TEST(ProgramTexts, SummaryNamesTheDirectoryWithoutHome) {
  ScopedHome home(std::nullopt);
  const ProgramTexts texts = RenderProgramTexts(*In("C"), Brackwold());
  // With no HOME to fill in, the variable's name stands in the path.
  EXPECT_TRUE(texts.summary.contains("$HOME/.local/share/brackwold")) << texts.summary;
}

TEST(ProgramTexts, AMissingMessageGivesItsFailureInItsPlace) {
  // A catalog with usage_path alone: path_help renders as "p", while version, which has no entry,
  // shows the lookup's error.
  const FileTree files = {{"lang/locale.en.toml", "usage_path = \"p\"\n"}};
  const auto localizer = GetLocalizer([](const char*) { return nullptr; }, files);
  const ProgramTexts texts = RenderProgramTexts(*localizer, Brackwold());
  EXPECT_EQ(texts.path_help, "p");
  EXPECT_EQ(texts.version, "message \"version\" not found in language \"en\"");
}

}  // namespace
}  // namespace tb
