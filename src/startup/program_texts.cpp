/*
 * Renders the four texts from one shared set of values, so each message can use whichever of them
 * it needs.
 */
#include "startup/program_texts.h"

#include "base/paths.h"
#include "startup/folders_linux.h"

namespace tb {

ProgramTexts RenderProgramTexts(const Localizer& localizer, const BootstrapSettings& settings) {
  // This only looks, so asking for the usage or the version does not make the directory.
  const auto found = FindLauncherDirectory(settings);
  // When the lookup fails, Dir carries the literal "$HOME" unexpanded.
  const RenderData data{
      {"Brand", settings.Brand},
      {"Product", std::string(kProductName)},
      {"Version", std::string(BootstrapVersionText())},
      {"Dir", found ? found->path : JoinPath({"$HOME", ".local", "share", settings.FolderName})},
  };
  auto render = [&](std::string_view id) {
    Result<std::string> text = localizer.Localize(id, &data);
    return text ? std::move(*text) : text.error().text();
  };
  return ProgramTexts{.path_help = render("usage_path"),
                      .version_help = render("usage_version"),
                      .summary = render("usage_summary"),
                      .version = render("version")};
}

}  // namespace tb
