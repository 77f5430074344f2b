// Regular expressions (ECMAScript, as std::regex reads them) for the tests'
// checks of logs, manuals and program output. <regex> is included and its
// templates instantiated only in TextPattern.cpp, once per build: in every
// test file that used them they cost one to two seconds of compiling.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TextPattern {
 public:
  // Throws std::regex_error for an expression std::regex refuses. With
  // `multiline`, ^ and $ also match at line ends.
  explicit TextPattern(const std::string& expression, bool multiline = false);

  // The whole of `text` matches.
  bool Matches(const std::string& text) const;
  // Some part of `text` matches.
  bool Search(const std::string& text) const;
  // The first match in `text`: the match itself, then each group (an empty
  // string for a group that took part in no match); empty when none.
  std::vector<std::string> Find(const std::string& text) const;
  // Every match in `text`, in order, each as Find gives it.
  std::vector<std::vector<std::string>> FindAll(const std::string& text) const;
  // `text` with every match replaced by `format` ($&, $1... as in std::regex).
  std::string Replace(const std::string& text, const std::string& format) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// `text` with every character that means something in an expression
// escaped, so that the expression matches the text literally.
std::string PatternQuoted(const std::string& text);
