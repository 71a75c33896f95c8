#include "api/secret_text.h"

#include <set>
#include <vector>

namespace tav {

namespace {

bool IsSecretMember(const std::string& name) {
  static const std::set<std::string> kSecretMembers = {
      "access_token", "refresh_token", "id_token", "client_secret", "secret", "password", "private_key", "token",
  };
  return kSecretMembers.count(name) != 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}

// A JSON number or literal.
bool IsValidToken(const std::string& token) {
  if (token == "true" || token == "false" || token == "null") return true;
  size_t at = 0;
  auto digits = [&] {
    const size_t start = at;
    while (at < token.size() && IsDigit(token[at])) ++at;
    return at > start;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == token.size();
}

class Masker {
 public:
  explicit Masker(const std::string& text) : in_(text) {}

  std::string Run() {
    // Text before anything JSON can start holds no member.
    while (at_ < in_.size() && in_[at_] != '{' && in_[at_] != '[' && in_[at_] != '"') ++at_;
    enum class Expect { kValue, kValueOrClose, kName, kNameOrClose, kColon, kCommaOrClose } expect = Expect::kValue;
    std::vector<char> open;  // the '{' and '[' not yet closed
    bool secret_next = false;
    while (true) {
      while (at_ < in_.size() && IsBlank(in_[at_])) ++at_;
      if (at_ == in_.size()) return Finish(open.empty() && expect == Expect::kCommaOrClose);
      // After the one value only blanks may follow.
      if (open.empty() && expect == Expect::kCommaOrClose) return LoseStep();
      const char c = in_[at_];
      // An empty array or object closes where its first element could start.
      if ((expect == Expect::kValueOrClose && c == ']') || (expect == Expect::kNameOrClose && c == '}')) {
        Close(open);
        expect = Expect::kCommaOrClose;
        continue;
      }
      switch (expect) {
        case Expect::kValueOrClose:
        case Expect::kValue:
          if (secret_next) {
            secret_next = false;
            mask_start_ = at_;
            mask_depth_ = open.size();
          }
          if (c == '{' || c == '[') {
            open.push_back(c);
            ++at_;
            expect = c == '{' ? Expect::kNameOrClose : Expect::kValueOrClose;
            break;
          }
          if (c == '"') {
            const Scan scan = ScanString(nullptr);
            if (scan == Scan::kCut) return Finish(false);
            if (scan == Scan::kBad) return LoseStep();
          } else {
            const size_t start = at_;
            while (at_ < in_.size() && IsTokenChar(in_[at_])) ++at_;
            if (at_ == in_.size()) return Finish(false);  // perhaps a number the text cuts short
            if (!IsValidToken(in_.substr(start, at_ - start))) {
              at_ = start;
              return LoseStep();
            }
          }
          EndValue(open.size());
          expect = Expect::kCommaOrClose;
          break;
        case Expect::kNameOrClose:
        case Expect::kName: {
          if (c != '"') return LoseStep();
          std::string name;
          const Scan scan = ScanString(&name);
          if (scan == Scan::kCut) return Finish(false);
          if (scan == Scan::kBad) return LoseStep();
          secret_next = !Masking() && IsSecretMember(name);
          expect = Expect::kColon;
          break;
        }
        case Expect::kColon:
          if (c != ':') return LoseStep();
          ++at_;
          expect = Expect::kValue;
          break;
        case Expect::kCommaOrClose:
          if (c == ',') {
            ++at_;
            expect = open.back() == '{' ? Expect::kName : Expect::kValue;
          } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
            Close(open);
          } else {
            return LoseStep();
          }
          break;
      }
    }
  }

 private:
  enum class Scan { kDone, kCut, kBad };

  bool Masking() const { return mask_start_ != std::string::npos; }

  void Close(std::vector<char>& open) {
    open.pop_back();
    ++at_;
    EndValue(open.size());
  }

  // A value ends at at_; a masked one is replaced when it is the secret member's own.
  void EndValue(size_t depth) {
    if (!Masking() || depth != mask_depth_) return;
    out_.append(in_, kept_, mask_start_ - kept_);
    out_ += "\"***\"";
    kept_ = at_;
    mask_start_ = std::string::npos;
  }

  // The string opening at at_, strictly as JSON has it; its decoded text goes to name (only
  // its ASCII characters matter: every secret name is ASCII). At the end at_ is past the
  // closing quote, or at the offending character.
  Scan ScanString(std::string* name) {
    ++at_;
    while (at_ < in_.size()) {
      const char c = in_[at_];
      if (c == '"') {
        ++at_;
        return Scan::kDone;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Scan::kBad;
      if (c != '\\') {
        if (name) name->push_back(c);
        ++at_;
        continue;
      }
      if (at_ + 1 == in_.size()) return Scan::kCut;
      const char escaped = in_[at_ + 1];
      static const std::string kSimple = "\"\\/bfnrt";
      static const std::string kDecoded = "\"\\/\b\f\n\r\t";
      const size_t simple = kSimple.find(escaped);
      if (simple != std::string::npos) {
        if (name) name->push_back(kDecoded[simple]);
        at_ += 2;
        continue;
      }
      if (escaped != 'u') return Scan::kBad;
      int code = 0;
      for (size_t i = 2; i < 6; ++i) {
        if (at_ + i == in_.size()) return Scan::kCut;
        const int digit = HexValue(in_[at_ + i]);
        if (digit < 0) return Scan::kBad;
        code = code * 16 + digit;
      }
      // Beyond ASCII a character stands in that no secret name holds.
      if (name) name->push_back(code < 0x80 ? static_cast<char>(code) : '\x7f');
      at_ += 6;
    }
    return Scan::kCut;
  }

  // From at_ on the text is no longer the JSON the scan follows: names and values cannot be
  // told apart, so nothing more is shown.
  std::string LoseStep() {
    if (Masking()) {
      out_.append(in_, kept_, mask_start_ - kept_);
      return out_ + "\"***";
    }
    out_.append(in_, kept_, at_ - kept_);
    return out_ + "***";
  }

  // The end of the text, after the whole value or inside it (a cut reply).
  std::string Finish(bool complete) {
    if (!complete && Masking()) {
      out_.append(in_, kept_, mask_start_ - kept_);
      return out_ + "\"***";
    }
    return out_.append(in_, kept_, std::string::npos);
  }

  const std::string& in_;
  std::string out_;
  size_t at_ = 0;
  size_t kept_ = 0;  // in_ up to here is in out_
  size_t mask_start_ = std::string::npos;
  size_t mask_depth_ = 0;
};

}  // namespace

std::string QuoteReplyBody(const std::string& body) { return Masker(body).Run(); }

}  // namespace tav
