// The names of HTTP statuses, as error texts show them.
#pragma once

#include <string>
#include <string_view>

namespace tb {

// The reason phrase of status `code` ("Not Found" for 404), or "" for a code
// without a known name. Thread-safe: reads a constant table.
std::string_view StatusText(long code);

// The status as a failure's cause: "500 Internal Server Error", or the bare
// number ("599") for a code without a known name.
std::string StatusCause(long code);

// True for the statuses whose Location is followed: 301, 302, 303, 307, 308.
bool IsRedirect(long code);

}  // namespace tb
