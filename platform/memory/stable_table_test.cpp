#include "platform/memory/stable_table.hpp"

#include <gtest/gtest.h>

#include <memory_resource>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/counting_resource.hpp"

namespace platform::memory {
namespace {

using platform::testing::CountingResource;

int alive = 0;

// A record that counts its lives, and whose constructor throws for the key "throw".
struct Record {
  explicit Record(std::string_view k) : key(k) {
    if (k == "throw") throw std::runtime_error("no");
    ++alive;
  }
  ~Record() { --alive; }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  std::string key;
};

struct KeyOfRecord {
  std::string_view operator()(const Record& r) const { return r.key; }
};

using Table = StableTable<Record, KeyOfRecord>;

std::string key(int i) { return "k" + std::to_string(i); }

// Across several chunks and many growths of the slots: every record keeps its address and is
// found under its key alone; keys never stored are not found; every record and every byte goes
// back when the table does.
TEST(StableTable, FindsEveryRecordAtItsFirstAddressAndGivesAllBack) {
  CountingResource counted;
  for (int count : {0, 1, 14, 15, 1024, 1025, 5000}) {
    SCOPED_TRACE(count);
    {
      Table t(&counted);
      std::vector<Record*> made;
      for (int i = 0; i < count; ++i) {
        made.push_back(&t.Insert(key(i)));
        ASSERT_EQ(t.size(), static_cast<std::size_t>(i + 1));
      }
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(t.Find(key(i)), made[i]) << i;
        ASSERT_EQ(made[i]->key, key(i));
      }
      for (int i = count; i < count + 2000; ++i) ASSERT_EQ(t.Find(key(i)), nullptr) << i;
      EXPECT_FALSE(t.contains(""));
      EXPECT_EQ(alive, count);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(counted.live, 0u);
  }
}

TEST(StableTable, CostsItsRecordsAndAtMostTwelveBytesEachBeside) {
  CountingResource counted;
  Table t(&counted);
  for (int i = 0; i < 200000; ++i) {
    t.Insert(key(i));
    // Whole chunks: what the table holds beside the records allocated so far.
    std::size_t chunks = (i / Table::kChunk + 1) * Table::kChunk;
    std::size_t beside = counted.live - chunks * sizeof(Record);
    if (i >= 1000) {
      ASSERT_LE(beside, 12u * (i + 1)) << i;
    }
  }
}

TEST(StableTable, AThrowingRecordLeavesTheTableAsItWas) {
  CountingResource counted;
  {
    Table t(&counted);
    std::vector<std::string> stored;
    // At a chunk's start, at a growth of the slots and at neither.
    for (std::size_t before : {0, 14, 100, 1024, 3585}) {
      SCOPED_TRACE(before);
      while (t.size() < before) stored.push_back(t.Insert(key(static_cast<int>(t.size()))).key);
      EXPECT_THROW(t.Insert("throw"), std::runtime_error);
      EXPECT_EQ(t.size(), before);
      EXPECT_EQ(t.Find("throw"), nullptr);
      for (const std::string& k : stored) ASSERT_NE(t.Find(k), nullptr) << k;
    }
    Record& after = t.Insert("after");
    EXPECT_EQ(t.Find("after"), &after);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(counted.live, 0u);
}

}  // namespace
}  // namespace platform::memory
