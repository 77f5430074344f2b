/*
 * Compiles an expression once, in the constructor, and runs each match, search and replacement
 * against that object, handing results back as plain strings.
 */
#include "TextPattern.h"

#include <regex>

struct TextPattern::Compiled {
  std::regex re;
};

namespace {

// The strings are copies, so they stay valid after the searched text, into which the match only
// points, is gone.
std::vector<std::string> Groups(const std::smatch& m) {
  std::vector<std::string> groups;
  groups.reserve(m.size());
  for (const auto& group : m) groups.push_back(group.str());
  return groups;
}

}  // namespace

TextPattern::TextPattern(const std::string& expression, bool multiline)
    : compiled_(std::make_shared<const Compiled>(Compiled{std::regex(
          expression, multiline ? std::regex::ECMAScript | std::regex::multiline
                                : std::regex::ECMAScript)})) {}

bool TextPattern::Matches(const std::string& text) const {
  return std::regex_match(text, compiled_->re);
}

bool TextPattern::Search(const std::string& text) const {
  return std::regex_search(text, compiled_->re);
}

std::vector<std::string> TextPattern::Find(const std::string& text) const {
  std::smatch m;
  if (!std::regex_search(text, m, compiled_->re)) return {};
  return Groups(m);
}

std::vector<std::vector<std::string>> TextPattern::FindAll(
    const std::string& text) const {
  std::vector<std::vector<std::string>> all;
  // An empty match does not stall the loop, as the iterator steps past it: x* on "ab" gives three
  // empty matches, at 0, 1 and 2.
  for (std::sregex_iterator i(text.begin(), text.end(), compiled_->re), end; i != end;
       ++i)
    all.push_back(Groups(*i));
  return all;
}

std::string TextPattern::Replace(const std::string& text,
                                 const std::string& format) const {
  return std::regex_replace(text, compiled_->re, format);
}

std::string PatternQuoted(const std::string& text) {
  static const TextPattern special(R"([.^$|()\[\]{}*+?\\/-])");
  // The format is one backslash, then $& for the character matched: a.b becomes a\.b.
  return special.Replace(text, "\\$&");
}
