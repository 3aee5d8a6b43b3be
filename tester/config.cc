#include "tester/config.h"

#include <array>
#include <climits>

#include "common/config_field.h"

namespace vok {

TesterConfig cfg;

// The block as built: every field unconfigured. vokpatch (or a board's
// installer) rewrites it in the executable file.
__attribute__((section(".vokcfg"), used)) const volatile std::array<uint8_t, 27 * kFieldSize>
    vokquo_config_block = unconfigured_block(kTesterKeys);

namespace {

bool pascal_val(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > hi + 1) return false;
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string* field_of(TesterConfig& c, size_t i) {
  std::string* fields[27] = {&c.BOARDNAME, &c.COMPORT,  &c.BBSDIR,    &c.ZIPPATH,   &c.UNZIPPATH,
                             &c.HEADFILE,  &c.SCANPATH, &c.LHAPATH,   &c.FIRSTTEMP, &c.SYSOPDIR,
                             &c.ARJPATH,   &c.PAKPATH,  &c.HYPERPATH, &c.SECTEMP,   &c.THIRDTEMP,
                             &c.TDCHKPATH, &c.ARCPATH,  &c.UNARCPATH, &c.LOGSIZE,   &c.REBOPT,
                             &c.GIFPATH,   &c.ADDABLE,  &c.DELABLE,   &c.DROPGOOF,  &c.KEEPAV,
                             &c.DATELIMIT, &c.HACKLIST};
  return fields[i];
}

}  // namespace

const std::string& config_value(const TesterConfig& c, std::string_view key) {
  static const std::string none;
  for (size_t i = 0; i < kTesterKeys.size(); ++i) {
    if (kTesterKeys[i] == key) return *field_of(const_cast<TesterConfig&>(c), i);
  }
  return none;
}

std::string setting_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  const bool host_form = !dir.empty() && dir[0] == '/';
  if (!host_form) {
    out += '\\';
  } else if (out.back() != '/') {
    out += '/';
  }
  out += name;
  return out;
}

int16_t pascal_val16(const std::string& text) {
  int64_t v = 0;
  return pascal_val(text, INT16_MIN, INT16_MAX, &v) ? static_cast<int16_t>(v) : 0;
}

int32_t pascal_val32(const std::string& text) {
  int64_t v = 0;
  return pascal_val(text, INT32_MIN, INT32_MAX, &v) ? static_cast<int32_t>(v) : 0;
}

bool load_config_from(const uint8_t* block, const std::vector<std::string>& params,
                      TesterConfig* out) {
  TesterConfig c;
  for (size_t i = 0; i < kTesterKeys.size(); ++i) {
    const volatile uint8_t* f = block + i * kFieldSize;
    *field_of(c, i) = trim_field(field_text(f));
  }
  if (params.size() >= 2) {
    static const char* kDigits[] = {"8", "7", "6", "5", "4", "3", "2", "1", "0"};
    for (const char* d : kDigits) {
      if (params[1] == d) c.COMPORT = d;
    }
  }
  bool configured = c.BOARDNAME != std::string("BOARDNAME") + std::string(32, ' ');
  if (configured) {
    c.fossil_port = static_cast<uint8_t>(pascal_val16(c.COMPORT) - 1);
    c.log_limit = pascal_val32(c.LOGSIZE);
  }
  *out = std::move(c);
  return configured;
}

bool load_config(const std::vector<std::string>& params) {
  uint8_t copy[27 * kFieldSize];
  const volatile uint8_t* src = reinterpret_cast<const volatile uint8_t*>(&vokquo_config_block);
  for (size_t i = 0; i < sizeof copy; ++i) copy[i] = src[i];
  return load_config_from(copy, params, &cfg);
}

}  // namespace vok
