// Small text helpers of the app's records and requests, for the recorder and the account service alike.
#pragma once

#include <string>
#include <string_view>

namespace brisko::app {

// The text trimmed of white space and newlines at both ends, or the fallback (unchanged) when nothing
// remains.
std::string trimmedOrFallback(std::string_view text, std::string_view fallback);

// Appends the text as a quoted JSON string, written the way the companion service has always received
// it: "/" escaped as "\/", other non-ASCII text as raw UTF-8, ill-formed UTF-8 replaced by U+FFFD first.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace brisko::app
