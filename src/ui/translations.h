// Message catalogs (English, French), the user's language and Localize.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tb {

using RenderData = std::map<std::string, std::string>;

// The user's preferred languages as BCP 47 tags, from LC_ALL, LC_MESSAGES,
// LANG and LANGUAGE (`getenv` is the lookup, so tests can pass their own).
std::vector<std::string> ReadPreferredLanguages(
    const std::function<const char*(const char*)>& getenv);

// Renders message `id` in the selected language with `data` (nullptr: no
// data). Fails with "message %q not found in language %q" or a placeholder
// parse error.
Result<std::string> TryLocalize(std::string_view id, const RenderData* data = nullptr);

// TryLocalize, ending the process with status 2 and the error text on
// standard error when the render fails.
std::string Localize(std::string_view id, const RenderData* data = nullptr);

}  // namespace tb
