// Quoting a text for messages: the form other tools and users expect from
// "%q" in error texts.
#pragma once

#include <string>
#include <string_view>

namespace tb {

// `text` in double quotes, with backslash escapes: \" and \\, the usual
// \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes that are
// not valid UTF-8, \uNNNN or \UNNNNNNNN for other characters that are not
// printable (spaces other than " " among them). Printable characters are
// copied as they are.
std::string QuoteText(std::string_view text);

}  // namespace tb
