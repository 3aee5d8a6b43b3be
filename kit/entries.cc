// Entry names and tool listings: the checks made before anything is extracted.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "host/dos_fs.h"
#include "kit/kit.h"

namespace kit {

namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "Key = Value": the key is letters and blanks, as 7z writes them.
bool split_key_value(std::string_view line, std::string_view* key, std::string_view* value) {
  size_t eq = line.find(" = ");
  if (eq == std::string_view::npos) {
    // "Key =" with an empty value is written without the trailing blank.
    if (line.size() >= 2 && line.substr(line.size() - 2) == " =") {
      eq = line.size() - 2;
    } else {
      return false;
    }
  }
  std::string_view k = line.substr(0, eq);
  if (k.empty()) return false;
  for (char c : k) {
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != ' ') return false;
  }
  *key = k;
  *value = eq + 3 <= line.size() ? line.substr(eq + 3) : std::string_view();
  return true;
}

}  // namespace

bool entry_name_safe(std::string_view name) {
  if (name.empty()) return false;
  if (is_sep(name[0])) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:..." names a drive on DOS
  size_t i = 0;
  bool any = false;
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && !is_sep(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    if (part == "..") return false;
    if (!part.empty() && part != ".") any = true;
    if (part.find('\0') != std::string_view::npos) return false;
    i = j + 1;
  }
  return any;
}

namespace {

// "...", ". .", ".. ": DOS cannot hold such a name, and arj loops on one.
bool dots_and_blanks_only(std::string_view part) {
  return part != "." && part.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

std::string entries_refusal(const std::vector<Entry>& entries) {
  std::set<std::string> files, dirs;
  for (const Entry& e : entries) {
    if (!entry_name_safe(e.name)) return "an entry name would leave the current directory";
    std::string key;
    size_t i = 0;
    while (i < e.name.size()) {
      size_t j = i;
      while (j < e.name.size() && !is_sep(e.name[j])) ++j;
      std::string_view part = std::string_view(e.name).substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (dots_and_blanks_only(part)) return "an entry name is made only of dots and blanks";
      if (!key.empty()) {
        dirs.insert(key);  // every level above an entry is a directory
        key += '/';
      }
      key += host::dos_name_key(part);
    }
    if (e.is_dir) {
      dirs.insert(key);
    } else if (!files.insert(key).second) {
      return "two entries would land on one file";
    }
  }
  for (const std::string& f : files) {
    if (dirs.count(f)) return "two entries would land on one file";
  }
  return "";
}

bool parse_7z_listing(std::string_view out, std::vector<Entry>* entries, std::string* type_out) {
  entries->clear();
  if (type_out) type_out->clear();
  bool in_entries = false;
  bool in_header = false;
  Entry cur;
  bool have_path = false;
  auto flush = [&]() {
    if (have_path) entries->push_back(cur);
    cur = Entry();
    have_path = false;
  };
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = trim_cr(out.substr(pos, nl - pos));
    pos = nl + 1;
    if (!in_entries) {
      if (line == "--") {
        in_header = true;
      } else if (line == "----------") {
        in_entries = true;
      } else if (in_header && type_out && line.substr(0, 7) == "Type = ") {
        *type_out = std::string(line.substr(7));
      }
      continue;
    }
    if (line.empty()) {
      flush();
      continue;
    }
    // 7z's closing count of warnings (such as "open with offset" for an
    // archive behind a self-extractor) follows the last block.
    if (line.substr(0, 10) == "Warnings: " && !have_path) continue;
    std::string_view key, value;
    if (!split_key_value(line, &key, &value)) return false;
    if (key == "Path") {
      if (have_path) return false;  // two names in one block
      cur.name = std::string(value);
      have_path = true;
    } else if (key == "Folder") {
      cur.is_dir = value == "+";
    } else if (key == "Symbolic Link" || key == "Hard Link") {
      if (!value.empty()) cur.is_link = true;
    } else if (key == "Attributes") {
      // 7z shows a Unix mode after the DOS letters: "A -rwxrwxrwx" or "lrwx...".
      size_t sp = value.find(' ');
      if (sp != std::string_view::npos && sp + 1 < value.size() && value[sp + 1] == 'l') {
        cur.is_link = true;
      }
      // Some formats have no "Folder" line: the DOS letters say "D".
      if (value.substr(0, sp).find('D') != std::string_view::npos) cur.is_dir = true;
    }
  }
  flush();
  return in_entries;
}

namespace {

// A small reader for the JSON that lsar writes; only strings, numbers,
// literals, objects and arrays.
class JsonScan {
 public:
  explicit JsonScan(std::string_view s) : s_(s) {}

  bool value(std::vector<Entry>* entries, std::vector<int>* methods, int depth) {
    if (depth > 64) return false;
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object(entries, methods, depth);
    if (c == '[') {
      ++i_;
      ws();
      if (peek(']')) {
        ++i_;
        return true;
      }
      for (;;) {
        if (!value(entries, methods, depth + 1)) return false;
        ws();
        if (peek(',')) {
          ++i_;
          continue;
        }
        if (peek(']')) {
          ++i_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      std::string tmp;
      return string(&tmp);
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.')) {
      ++i_;
    }
    last_scalar_ = std::string(s_.substr(start, i_ - start));
    return i_ > start;
  }

  bool at_end() {
    ws();
    return i_ == s_.size();
  }

 private:
  bool object(std::vector<Entry>* entries, std::vector<int>* methods, int depth) {
    ++i_;
    Entry e;
    bool is_entry = false;
    ws();
    if (peek('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      ws();
      std::string key;
      if (!peek('"') || !string(&key)) return false;
      ws();
      if (!peek(':')) return false;
      ++i_;
      ws();
      if (key == "XADFileName") {
        if (!peek('"') || !string(&e.name)) return false;
        is_entry = true;
      } else {
        last_scalar_.clear();
        if (!value(entries, methods, depth + 1)) return false;
        // lsar writes these flags as numbers (1) or literals (true).
        const bool set = last_scalar_ != "false" && last_scalar_ != "0";
        if ((key == "XADIsLink" || key == "XADIsHardLink") && set) e.is_link = true;
        if (key == "XADIsDirectory" && set) e.is_dir = true;
        if (key == "ARCMethod" && methods) methods->push_back(std::atoi(last_scalar_.c_str()));
      }
      ws();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (peek('}')) {
        ++i_;
        break;
      }
      return false;
    }
    if (is_entry) entries->push_back(std::move(e));
    return true;
  }

  bool string(std::string* out) {
    ++i_;  // opening quote
    out->clear();
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              v |= static_cast<unsigned>(h - 'A' + 10);
            else
              return false;
          }
          // Only the separators and dots matter to the name check; anything
          // else is kept as a placeholder byte.
          out->push_back(v < 0x80 ? static_cast<char>(v) : '?');
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  std::string_view s_;
  size_t i_ = 0;
  std::string last_scalar_;
};

}  // namespace

bool parse_lsar_json(std::string_view out, std::vector<Entry>* entries,
                     std::vector<int>* arc_methods) {
  entries->clear();
  if (arc_methods) arc_methods->clear();
  JsonScan scan(out);
  if (!scan.value(entries, arc_methods, 0)) return false;
  return scan.at_end();
}

bool gif_extension_data(std::string_view gif, std::string* out) {
  out->clear();
  if (gif.size() < 13 || (gif.substr(0, 6) != "GIF87a" && gif.substr(0, 6) != "GIF89a"))
    return false;
  auto byte = [&](size_t at) { return static_cast<unsigned char>(gif[at]); };
  auto table = [&](unsigned char packed) {
    return packed & 0x80 ? size_t{3} << ((packed & 7) + 1) : size_t{0};
  };
  size_t at = 13 + table(byte(10));
  // Sub-blocks up to the empty one; their data joined into *keep when given.
  auto blocks = [&](std::string* keep) {
    while (at < gif.size()) {
      const size_t n = byte(at++);
      if (n == 0) return true;
      if (at + n > gif.size()) {
        // Cut short: what there is still counts.
        if (keep) keep->append(gif.substr(at));
        return false;
      }
      if (keep) keep->append(gif.substr(at, n));
      at += n;
    }
    return false;
  };
  while (at < gif.size()) {
    const unsigned char kind = byte(at++);
    if (kind == 0x21) {
      if (at >= gif.size()) break;
      ++at;  // the label
      if (!blocks(out)) break;
    } else if (kind == 0x2c) {
      if (at + 9 > gif.size()) break;
      const unsigned char packed = byte(at + 8);
      at += 9 + table(packed) + 1;  // the descriptor, its colours, the code size
      if (at > gif.size() || !blocks(nullptr)) break;
    } else {
      break;  // the trailer, or bytes no GIF reader takes
    }
  }
  return true;
}

bool dos_name_match(std::string_view pattern, std::string_view name) {
  bool pattern_has_path = false;
  for (char c : pattern) pattern_has_path |= is_sep(c);
  std::string_view subject = name;
  if (!pattern_has_path) {
    size_t cut = subject.find_last_of("/\\");
    if (cut != std::string_view::npos) subject = subject.substr(cut + 1);
  }
  if (subject.empty()) return false;  // a directory entry ("SUB/") is no file
  if (!pattern_has_path) return host::dos_wildcard_match(pattern, subject);
  // Separators compare equal whichever way they lean.
  std::string p(pattern), s(subject);
  for (char& c : p)
    if (c == '\\') c = '/';
  for (char& c : s)
    if (c == '\\') c = '/';
  return host::dos_wildcard_match(p, s);
}

}  // namespace kit
