#include "tools/command_line.h"

#include <strings.h>

#include "host/cmdtail.h"

namespace vokcmd {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_operator(char c) {
  return c == '|' || c == '<' || c == '>';
}

// One word from s at *i, quotes removed, ending at an unquoted blank or
// operator. *quoted tells whether the word had quotes (so "" is a word).
std::string read_word(std::string_view s, size_t* i, bool* quoted) {
  std::string word;
  bool in_quotes = false;
  *quoted = false;
  size_t k = *i;
  while (k < s.size()) {
    char c = s[k];
    if (in_quotes) {
      if (c == '"') {
        if (k + 1 < s.size() && s[k + 1] == '"') {
          word += '"';
          k += 2;
          continue;
        }
        in_quotes = false;
      } else {
        word += c;
      }
      ++k;
      continue;
    }
    if (is_blank(c) || is_operator(c)) break;
    if (c == '"') {
      in_quotes = *quoted = true;
    } else {
      word += c;
    }
    ++k;
  }
  *i = k;
  return word;
}

// One simple command: redirections out, then the program word and its tail.
bool parse_stage(std::string_view s, Stage* st, std::string* error) {
  std::string rest;
  bool has_input = false, has_output = false;
  bool in_quotes = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') in_quotes = !in_quotes;
    if (in_quotes || (c != '<' && c != '>')) {
      rest += c;
      ++i;
      continue;
    }
    bool out = c == '>';
    bool append = false;
    ++i;
    if (out && i < s.size() && s[i] == '>') {
      append = true;
      ++i;
    }
    while (i < s.size() && is_blank(s[i])) ++i;
    bool quoted = false;
    std::string target = read_word(s, &i, &quoted);
    if (target.empty()) {
      *error = "a redirection without a target";
      return false;
    }
    if (out) {
      if (has_output) {
        *error = "two output redirections";
        return false;
      }
      has_output = true;
      st->output = target;
      st->append = append;
    } else {
      if (has_input) {
        *error = "two input redirections";
        return false;
      }
      has_input = true;
      st->input = target;
    }
  }

  size_t start = 0;
  while (start < rest.size() && is_blank(rest[start])) ++start;
  size_t end = start;
  bool quoted = false;
  st->program = read_word(rest, &end, &quoted);
  if (st->program.empty()) {
    *error = "empty command";
    return false;
  }
  // "echo." and "echo.text": DOS ends the word at the dot for echo.
  if (!quoted && st->program.size() > 4 && strncasecmp(st->program.c_str(), "echo.", 5) == 0) {
    st->program.resize(4);
    end = start + 4;
  }
  if (st->program.find_first_of("|<>") != std::string::npos) {
    *error = "a program name holding | < or >";
    return false;
  }
  st->tail = rest.substr(end);
  st->args = host::split_tail(st->tail);
  return true;
}

}  // namespace

bool take_switch(std::string_view text, std::string* command) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i + 1 >= text.size() || text[i] != '/' || (text[i + 1] != 'c' && text[i + 1] != 'C')) {
    return false;
  }
  *command = std::string(text.substr(i + 2));
  return true;
}

Command parse_command(std::string_view command) {
  Command cmd;
  std::vector<std::string_view> parts;
  bool in_quotes = false;
  size_t from = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '"') in_quotes = !in_quotes;
    if (!in_quotes && command[i] == '|') {
      parts.push_back(command.substr(from, i - from));
      from = i + 1;
    }
  }
  parts.push_back(command.substr(from));
  if (in_quotes) {
    cmd.error = "unbalanced quotes";
    return cmd;
  }
  if (parts.size() > 2) {
    cmd.error = "two pipes";
    return cmd;
  }
  for (std::string_view part : parts) {
    Stage st;
    std::string error;
    if (!parse_stage(part, &st, &error)) {
      if (parts.size() > 1 && error == "empty command") error = "a pipe with an empty side";
      cmd.error = error;
      cmd.stages.clear();
      return cmd;
    }
    cmd.stages.push_back(std::move(st));
  }
  return cmd;
}

bool is_nul_device(std::string_view name) {
  return strcasecmp(std::string(name).c_str(), "nul") == 0 ||
         strcasecmp(std::string(name).c_str(), "nul:") == 0;
}

}  // namespace vokcmd
