// The tester's settings: 27 fields in the executable's .vokcfg section.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vok {

struct TesterConfig {
  std::string BOARDNAME, COMPORT, BBSDIR, ZIPPATH, UNZIPPATH, HEADFILE, SCANPATH, LHAPATH,
      FIRSTTEMP, SYSOPDIR, ARJPATH, PAKPATH, HYPERPATH, SECTEMP, THIRDTEMP, TDCHKPATH, ARCPATH,
      UNARCPATH, LOGSIZE, REBOPT, GIFPATH, ADDABLE, DELABLE, DROPGOOF, KEEPAV, DATELIMIT, HACKLIST;
  uint8_t fossil_port = 0;  // COMPORT - 1, kept in 8 bits (COMPORT 0 gives 255)
  int32_t log_limit = 0;    // LOGSIZE
};

extern TesterConfig cfg;

// A file in a directory setting (BBSDIR, SYSOPDIR): a DOS directory takes
// "\" + name, one given as a host path (beginning with "/") takes "/" + name.
std::string setting_path(std::string_view dir, std::string_view name);

// Pascal's Val into a signed 16- or 32-bit value: leading blanks skipped, a
// text that is not wholly a number gives 0.
int16_t pascal_val16(const std::string& text);
int32_t pascal_val32(const std::string& text);

// A setting by its key name (an unknown key gives an empty text).
const std::string& config_value(const TesterConfig& c, std::string_view key);

// Copies and trims the block, applies the port digit of params[1] (params[0]
// is the upload path), and derives fossil_port and log_limit. False when
// BOARDNAME is still unconfigured.
bool load_config(const std::vector<std::string>& params);
// The same on a given 27-field block, for tests.
bool load_config_from(const uint8_t* block, const std::vector<std::string>& params,
                      TesterConfig* out);

}  // namespace vok
