// The canaries: the test string in the two forms the scanner meets, a plain
// file and an archive. They are made at run time, so no file of the kit
// carries the string whole.
#include <zlib.h>

#include "common/test_string.h"
#include "kit/kit.h"
#include "kit/scanner.h"

namespace kit {

namespace {

void put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8 & 0xff));
}

void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

}  // namespace

std::string stored_zip(std::string_view name, std::string_view data) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint16_t dos_time = 0, dos_date = (1 << 5) | 1;  // 1980-01-01
  std::string z;
  auto common = [&] {
    put16(&z, 10);  // version needed
    put16(&z, 0);   // flags
    put16(&z, 0);   // stored
    put16(&z, dos_time);
    put16(&z, dos_date);
    put32(&z, crc);
    put32(&z, size);
    put32(&z, size);
    put16(&z, static_cast<uint32_t>(name.size()));
    put16(&z, 0);  // extra
  };
  z += "PK\x03\x04";
  common();
  z += name;
  z += data;
  const uint32_t central = static_cast<uint32_t>(z.size());
  z += "PK\x01\x02";
  put16(&z, 10);  // made by
  common();
  put16(&z, 0);  // comment
  put16(&z, 0);  // disk
  put16(&z, 0);  // internal attributes
  put32(&z, 0);  // external attributes
  put32(&z, 0);  // local header offset
  z += name;
  const uint32_t central_size = static_cast<uint32_t>(z.size()) - central;
  z += "PK\x05\x06";
  put16(&z, 0);
  put16(&z, 0);
  put16(&z, 1);
  put16(&z, 1);
  put32(&z, central_size);
  put32(&z, central);
  put16(&z, 0);
  return z;
}

std::vector<std::string> make_canaries(const std::string& dir) {
  const std::string test = vok::antivirus_test_string();
  const std::string plain = dir + "/CANARY.COM", zip = dir + "/CANARY.ZIP";
  if (!write_file(plain, test) || !write_file(zip, stored_zip("CANARY.COM", test))) return {};
  return {plain, zip};
}

}  // namespace kit
