// The DOS command tail and how a host child receives it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr size_t kMaxTail = 126;        // DOS command tail, before its CR
inline constexpr size_t kMaxProgramPath = 79;  // EXEC's program name

// The tail as DOS hands it over: the first 126 characters, cut on purpose.
std::string cut_tail(std::string_view args);

// argv from a tail: split at runs of blanks (and tabs), double quotes group,
// and "" inside quotes stands for one quote.
std::vector<std::string> split_tail(std::string_view tail);

// When the 126-character cut would end the tail inside a word: that word
// whole, and what the cut leaves of it.
bool word_at_cut(std::string_view args, std::string* whole, std::string* left);

// A word shaped like a file name: it has a directory, a drive or an extension.
bool looks_like_file(std::string_view word);

// True when the cut would end the tail inside a word shaped like a file name:
// what is left could name another file.
bool cut_splits_name(std::string_view args);

}  // namespace host
