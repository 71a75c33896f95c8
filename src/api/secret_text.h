// Keeps the values of secret members out of texts that quote a server reply.
#pragma once

#include <string>

namespace tav {

// The text to quote for a reply body in a log line, an error message or an error record: the
// body with the value of every secret member ("access_token", "client_secret", "password",
// ...), whatever its JSON type, replaced by "***". Member names are compared after their
// escapes are decoded, at any depth.
//
// The body is scanned, not parsed, so that a cut or broken reply is quoted too: text before
// the first '{', '[' or '"' is kept as it is, and from there on the body is read as one JSON
// value followed by blanks. Where it stops being that (a stray quote, a bad escape, a second
// value), the scan can no longer tell names from values, and the rest of the text becomes
// "***". A secret value that the text cuts short becomes "\"***".
std::string QuoteReplyBody(const std::string& body);

}  // namespace tav
