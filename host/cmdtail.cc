#include "host/cmdtail.h"

namespace host {

namespace {

struct Word {
  std::string text;
  size_t end;  // one past its last character in the tail
};

// The words of a tail with where each ends; blanks and tabs separate them,
// double quotes group, and "" inside quotes is one quote.
std::vector<Word> words_of(std::string_view tail) {
  std::vector<Word> out;
  size_t i = 0;
  const size_t n = tail.size();
  while (i < n) {
    while (i < n && (tail[i] == ' ' || tail[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = tail[i];
      if (quoted) {
        if (c == '"') {
          if (i + 1 < n && tail[i + 1] == '"') {
            arg += '"';
            i += 2;
            continue;
          }
          quoted = false;
          ++i;
          continue;
        }
        arg += c;
        ++i;
      } else {
        if (c == ' ' || c == '\t') break;
        if (c == '"') {
          quoted = true;
          ++i;
          continue;
        }
        arg += c;
        ++i;
      }
    }
    out.push_back({std::move(arg), i});
  }
  return out;
}

}  // namespace

std::string cut_tail(std::string_view args) {
  return std::string(args.substr(0, kMaxTail));
}

std::vector<std::string> split_tail(std::string_view tail) {
  std::vector<std::string> out;
  for (Word& w : words_of(tail)) out.push_back(std::move(w.text));
  return out;
}

bool word_at_cut(std::string_view args, std::string* whole, std::string* left) {
  if (args.size() <= kMaxTail) return false;
  const std::vector<Word> all = words_of(args);
  const std::vector<Word> cut = words_of(args.substr(0, kMaxTail));
  // The word the cut falls in is the last one left; it is whole when the
  // cut only took a closing quote, or fell in the blanks after it.
  if (cut.empty()) return false;
  const Word& before = all[cut.size() - 1];
  if (before.text == cut.back().text) return false;
  *whole = before.text;
  *left = cut.back().text;
  return true;
}

// Switches are letters and digits after "-" or "/".
bool looks_like_file(std::string_view word) {
  if (word.find_first_of("\\:.") != std::string_view::npos) return true;
  return word.size() > 1 && word.find('/', 1) != std::string_view::npos;
}

bool cut_splits_name(std::string_view args) {
  std::string whole, left;
  return word_at_cut(args, &whole, &left) && looks_like_file(whole);
}

}  // namespace host
