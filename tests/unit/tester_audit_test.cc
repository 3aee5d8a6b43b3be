// The audit trail's readings of what the scanner said, and the rotated name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tester/audit_trail.h"

namespace {

TEST(AuditTrail, FindingsAreTheScannersFoundLines) {
  const auto f = vok::parse_findings(
      "D:\\VOKTEMP.$$$\\A.COM: Eicar-Signature FOUND\n"
      "D:\\VOKTEMP.$$$\\OK.TXT: OK\n"             // not a finding
      "C:\\UP\\X: Y.ZIP: Win.Test: Two FOUND\r\n"  // the last ": " splits
      "no colon FOUND\n"
      ": nameless FOUND\n"
      "D:\\B.EXE: nested too deep to scan FOUND");  // no final newline
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].file, "D:\\VOKTEMP.$$$\\A.COM");
  EXPECT_EQ(f[0].signature, "Eicar-Signature");
  EXPECT_EQ(f[1].file, "C:\\UP\\X: Y.ZIP: Win.Test");
  EXPECT_EQ(f[1].signature, "Two");
  EXPECT_EQ(f[2].signature, "nested too deep to scan");
}

TEST(AuditTrail, RotatedNameKeepsTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\BBS\\VOKQUO.JSONL", "C:\\BBS\\VOKQUO.OLD.JSONL"},
      {"/var/log/vok/audit.jsonl", "/var/log/vok/audit.OLD.jsonl"},
      {"/var/log/vok.d/audit", "/var/log/vok.d/audit.OLD"},
      {"C:\\AUDIT", "C:\\AUDIT.OLD"},
  };
  for (const auto& [path, rotated] : cases) EXPECT_EQ(vok::rotated_audit_path(path), rotated);
}

}  // namespace
