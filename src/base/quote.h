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

// `text` made safe to show on one line of a terminal, a log or a screen:
// escaped as QuoteText escapes it (control characters of C0 and C1, DEL,
// bytes that are not valid UTF-8, spaces other than " "), but without the
// quotes around it and with '"' and '\' copied as they are. Printable text
// of every script comes back byte for byte, and so does a text that this
// function already made safe.
std::string SafeLine(std::string_view text);

}  // namespace tb
