// The texts of the usage and of -version, rendered from the catalogs with the
// built-in settings.
#pragma once

#include "startup/cli.h"
#include "startup/settings.h"
#include "ui/translations.h"

namespace tb {

// Renders the messages "usage_path", "usage_version", "usage_summary" and
// "version" of `localizer`'s language with the brand of `settings`, the
// product name and the version text; the summary names the launcher
// directory as FindLauncherDirectory resolves it, and spells
// "$HOME/.local/share/<folder>" when it cannot. A message that does not
// render gives its failure's text in its place, so the usage is printed all
// the same. Any thread.
ProgramTexts RenderProgramTexts(const Localizer& localizer, const BootstrapSettings& settings);

}  // namespace tb
