// Entry names and tool listings: the checks made before anything is extracted.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "common/text_lines.h"
#include "host/dos_fs.h"
#include "kit/kit.h"

namespace kit {

namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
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
  for (std::string_view line; vok::next_line(out, &pos, &line);) {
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

// The length of the UTF-8 sequence at s[i], or 0 when it is none.
size_t utf8_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2) || (n == 4 && c > 0xf4)) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) >> 6) != 2) return 0;
  if (n == 3 && ((c == 0xe0 && b(i + 1) < 0xa0) || (c == 0xed && b(i + 1) > 0x9f))) return 0;
  if (n == 4 && ((c == 0xf0 && b(i + 1) < 0x90) || (c == 0xf4 && b(i + 1) > 0x8f))) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string mend_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_length(s, i);
    if (n == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// lsar's JSON read as it streams past: every object that names an
// XADFileName is an entry, and every ARCMethod is noted, at any depth. No
// tree is built (a listing of 100,000 entries stays small), and nesting past
// kMaxDepth is refused rather than followed.
class LsarReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr size_t kMaxDepth = 64;
  LsarReader(std::vector<Entry>* entries, std::vector<int>* methods)
      : entries_(entries), methods_(methods) {}

  bool null() override { return scalar(Kind::kOther, 0); }
  bool boolean(bool v) override { return scalar(v ? Kind::kTrue : Kind::kFalse, 0); }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<int64_t>(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    return number(static_cast<int64_t>(v));
  }
  bool string(string_t& v) override {
    if (!frames_.empty() && frames_.back().object && key_ == "XADFileName") {
      frames_.back().entry.name = v;
      frames_.back().is_entry = true;
      return true;
    }
    return scalar(Kind::kOther, 0);
  }
  bool binary(binary_t&) override { return scalar(Kind::kOther, 0); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { kTrue, kFalse, kNumber, kOther, kStructure };
  struct Frame {
    bool object = false;
    std::string key;  // the parent's key this value stands under
    Entry entry;
    bool is_entry = false;
  };

  bool number(int64_t v) { return scalar(Kind::kNumber, v); }

  // A value under the current key of the innermost object.
  bool scalar(Kind kind, int64_t v) {
    if (frames_.empty() || !frames_.back().object) return true;
    Frame& f = frames_.back();
    // A name that is no string would be an entry no check sees.
    if (key_ == "XADFileName") return false;
    // lsar writes these flags as numbers (1) or literals (true); anything
    // but false or 0 sets one.
    const bool set = kind != Kind::kFalse && !(kind == Kind::kNumber && v == 0);
    if (key_ == "XADIsLink" || key_ == "XADIsHardLink") {
      if (set) f.entry.is_link = true;
    } else if (key_ == "XADIsDirectory") {
      if (set) f.entry.is_dir = true;
    } else if (key_ == "ARCMethod" && methods_) {
      methods_->push_back(kind == Kind::kNumber ? static_cast<int>(v) : 0);
    }
    return true;
  }
  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) return false;
    frames_.push_back({object, key_, {}, false});
    key_.clear();
    return true;
  }
  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.is_entry) entries_->push_back(std::move(f.entry));
    // A structure stands as the value of its parent's key.
    key_ = f.key;
    return scalar(Kind::kStructure, 0);
  }

  std::vector<Entry>* entries_;
  std::vector<int>* methods_;
  std::vector<Frame> frames_;
  std::string key_;
};

}  // namespace

bool parse_lsar_json(std::string_view out, std::vector<Entry>* entries,
                     std::vector<int>* arc_methods) {
  entries->clear();
  if (arc_methods) arc_methods->clear();
  LsarReader reader(entries, arc_methods);
  // Names lsar could not make into UTF-8 are still names: each bad byte is
  // read as "?" (only separators and dots matter to the name checks).
  if (!valid_utf8(out)) {
    const std::string mended = mend_utf8(out);
    return nlohmann::json::sax_parse(mended.begin(), mended.end(), &reader);
  }
  return nlohmann::json::sax_parse(out.begin(), out.end(), &reader);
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
