#include "common/config_field.h"

namespace vok {

FieldBytes configured_field(std::string_view value) {
  FieldBytes f{};
  f[0] = kFieldLength;
  size_t i = 0;
  for (; i < value.size() && i < kFieldValueMax; ++i) f[i + 1] = static_cast<uint8_t>(value[i]);
  for (; i < kFieldValueMax; ++i) f[i + 1] = static_cast<uint8_t>(kFieldFill);
  f[kFieldTextSize] = ' ';
  return f;
}

std::string field_text(const volatile uint8_t* field) {
  std::string text(kFieldTextSize, ' ');
  for (size_t i = 0; i < kFieldTextSize; ++i) text[i] = static_cast<char>(field[i + 1]);
  return text;
}

std::string trim_field(std::string_view text) {
  std::string s(text);
  while (s.find(kFieldFill) != std::string::npos) s.pop_back();
  size_t blank = s.find(' ');
  if (blank != std::string::npos && blank + 1 == s.size()) s.pop_back();
  return s;
}

}  // namespace vok
