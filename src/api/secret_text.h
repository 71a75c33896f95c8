// Keeps the values of secret members out of texts that quote a server reply.
#pragma once

#include <string>

// Reply members whose values are secrets ("access_token", "client_secret", ...).
bool IsSecretMember(const std::string& name);

// The text with the string value of every secret member replaced by "***". It scans the
// text rather than parsing it, so it also works on a reply that does not parse and on the
// JSON parser's error text, which repeats the input from where parsing stopped.
std::string MaskSecretValues(std::string text);
