// Message catalogs (English, French), the user's language and the rendering
// of their messages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lines.h"

namespace tb {

using RenderData = std::map<std::string, std::string>;

// A read-only tree of files built into the program: file name to bytes.
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The catalogs built into the program, as "lang/locale.en.toml" and
// "lang/locale.fr.toml".
const FileTree& LocalesFS();

// The user's preferred languages as BCP 47 tags, from LC_ALL, LC_MESSAGES,
// LANG and LANGUAGE (`getenv` is the lookup, so tests can pass their own).
// Entries that are not language tags (such as "C") are dropped.
std::vector<std::string> ReadPreferredLanguages(
    const std::function<const char*(const char*)>& getenv);

// The catalogs, the language chosen for the user and the renderer. Immutable
// once built but for a cache of parsed messages, which is locked: renders may
// run from any thread at once.
class Localizer {
 public:
  struct Impl;
  explicit Localizer(std::unique_ptr<Impl> impl);
  ~Localizer();

  // The selected catalog language ("en" or "fr"): the best match of the
  // preferences among the catalog languages, English when none matches.
  const std::string& Language() const;
  // The catalog languages in the order they were added: "en" first.
  const std::vector<std::string>& Languages() const;
  // Renders message `id` of the selected language with `data` (nullptr: no
  // data). Fails with "message %q not found in language %q" or with the text
  // of a placeholder that does not parse.
  Result<std::string> Localize(std::string_view id, const RenderData* data = nullptr) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a localizer: the preferences through `getenv`, then the catalogs
// "lang/locale.en.toml" and "lang/locale.fr.toml" from `files`. A catalog that
// cannot be read or parsed hands one line to `notes` and adds no messages
// (nor, if new, its language).
std::unique_ptr<Localizer> GetLocalizer(const std::function<const char*(const char*)>& getenv,
                                        const FileTree& files = LocalesFS(),
                                        const LineSink& notes = {});

}  // namespace tb
