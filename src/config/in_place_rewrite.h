// Rewriting a configuration file in place, where it cannot be replaced (its directory is
// not writable, or its owner cannot be kept): a process killed at any instant leaves the
// old text, the new text, or a file that no YAML reader takes and that the next load names
// as interrupted, never a third document.
#pragma once

#include <stdexcept>
#include <string>

namespace tav {

// The first byte of a file while it is rewritten in place. No YAML document starts with
// '}', so every reader refuses the file until the rewrite ends by writing the new first
// byte.
constexpr char kRewriteMark = '}';

inline bool CarriesRewriteMark(const std::string& text) { return !text.empty() && text[0] == kRewriteMark; }

// "can't read '<path>': it was left incomplete by a save that was interrupted while it
// rewrote the file in place ..."
std::runtime_error InterruptedRewrite(const std::string& path);

// Gives the file open as fd, whose text is old, the new content: the mark goes over the
// first byte, then the rest of the new content, the cut to its length, and last its first
// byte, each flushed. A reader that looked at the file before sees its change time move, so
// that it cannot take bytes of both texts for one. Where a step fails, the old text is
// written back the same way and std::system_error "can't save '<path>': <reason>" is
// thrown.
void RewriteInPlace(int fd, const std::string& old, const std::string& content, const std::string& path);

}  // namespace tav
