#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/host_options.h"
#include "assistant/parallel.h"

namespace vok::term {
namespace {

TEST(TermOptions, CommandLines) {
  struct Case {
    std::vector<std::string> params;
    bool ok;
    TermOptions::Action action;
    int jobs, shard, shards;
    std::string report;
  };
  const Case cases[] = {
      {{"--help"}, true, TermOptions::kHelp, 1, 1, 1, ""},
      {{"--version"}, true, TermOptions::kVersion, 1, 1, 1, ""},
      {{"--check"}, true, TermOptions::kCheck, 1, 1, 1, ""},
      {{"--jobs", "8"}, true, TermOptions::kBatch, 8, 1, 1, ""},
      {{"--jobs=16", "--shard", "2/3", "--report", "r.csv"},
       true,
       TermOptions::kBatch,
       16,
       2,
       3,
       "r.csv"},
      {{"--report=a,b.csv"}, true, TermOptions::kBatch, 1, 1, 1, "a,b.csv"},
      {{"--shard", "1/1"}, true, TermOptions::kBatch, 1, 1, 1, ""},
      {{"--jobs", "256"}, true, TermOptions::kBatch, 256, 1, 1, ""},
      {{"--jobs", "257"}, false},
      {{"--jobs", "0"}, false},
      {{"--jobs", "-1"}, false},
      {{"--jobs"}, false},
      {{"--jobs", "2", "--jobs", "2"}, false},
      {{"--shard", "0/2"}, false},
      {{"--shard", "3/2"}, false},
      {{"--shard", "2"}, false},
      {{"--shard", "1/0"}, false},
      {{"--report"}, false},
      {{"--report="}, false},
      {{"--help", "--jobs", "2"}, false},
      {{"--check", "C:\\DL"}, false},
      {{"--jobs", "2", "C"}, false},
      {{"--nope"}, false},
  };
  for (const Case& c : cases) {
    TermOptions o;
    std::string err;
    std::string line;
    for (const std::string& p : c.params) line += p + " ";
    ASSERT_EQ(parse_term_options(c.params, &o, &err), c.ok) << line;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << line;
      continue;
    }
    EXPECT_EQ(o.action, c.action) << line;
    EXPECT_EQ(o.jobs, c.jobs) << line;
    EXPECT_EQ(o.shard, c.shard) << line;
    EXPECT_EQ(o.shards, c.shards) << line;
    EXPECT_EQ(o.report, c.report) << line;
  }
}

TEST(TermOptions, ShardsSplitByNameAlone) {
  // Every name in exactly one part, the parts near even, and a name's part
  // the same whatever else is listed.
  for (int m : {2, 3, 7}) {
    std::vector<int> sizes(static_cast<size_t>(m) + 1, 0);
    for (int i = 0; i < 2100; ++i) {
      const int k = shard_of("U" + std::to_string(i) + ".ZIP", m);
      ASSERT_GE(k, 1);
      ASSERT_LE(k, m);
      ++sizes[static_cast<size_t>(k)];
    }
    for (int k = 1; k <= m; ++k) {
      EXPECT_GT(sizes[static_cast<size_t>(k)], 2100 / m * 8 / 10) << k << "/" << m;
      EXPECT_LT(sizes[static_cast<size_t>(k)], 2100 / m * 12 / 10) << k << "/" << m;
    }
  }
  EXPECT_EQ(shard_of("A.ZIP", 1), 1);
  // Pinned: hosts running other builds must agree.
  EXPECT_EQ(shard_of("A.ZIP", 1000), 742);
  EXPECT_EQ(shard_of("", 5), static_cast<int>(14695981039346656037ull % 5) + 1);
}

TEST(TermReport, CsvFieldsAndRows) {
  EXPECT_EQ(csv_field("A.ZIP"), "A.ZIP");
  EXPECT_EQ(csv_field("A,B.ZIP"), "\"A,B.ZIP\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("a\nb"), "\"a\nb\"");
  FileResult r{"MY FILE.ZIP", true, 15, "failed", "C:\\FAILED\\MY FILE.ZIP", 1.25, ""};
  EXPECT_EQ(csv_row(r), "MY FILE.ZIP,15,failed,C:\\FAILED\\MY FILE.ZIP,1.250,\r\n");
  r.signatures = "Eicar;Other,Name";
  EXPECT_EQ(csv_row(r), "MY FILE.ZIP,15,failed,C:\\FAILED\\MY FILE.ZIP,1.250,\"Eicar;Other,Name\"\r\n");
}

TEST(TermReport, SignaturesFromTheTestersRecord) {
  EXPECT_EQ(record_signatures(R"({"findings": [{"file": "A", "signature": "Eicar"},
      {"file": "B", "signature": "Eicar"}, {"file": "C", "signature": "Other"}]})"),
            "Eicar;Other");
  EXPECT_EQ(record_signatures(R"({"findings": []})"), "");
  EXPECT_EQ(record_signatures("not a record"), "");
  EXPECT_EQ(record_signatures(R"({"findings": [{"signature": 7}]})"), "");
}

TEST(TermProgress, Line) {
  EXPECT_EQ(progress_line(0, 10, 0, 0, 0.5),
            "0 of 10 done, 0 passed, 0 failed, 0.0 files/s, --:-- left");
  EXPECT_EQ(progress_line(5, 10, 4, 1, 2.0),
            "5 of 10 done, 4 passed, 1 failed, 2.5 files/s, 0:02 left");
  EXPECT_EQ(progress_line(10, 7210, 10, 0, 10.0),
            "10 of 7210 done, 10 passed, 0 failed, 1.0 files/s, 2:00:00 left");
}

}  // namespace
}  // namespace vok::term
