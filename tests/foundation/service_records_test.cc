// Defaults and deep copies of the service records.
#include "foundation/service_records.h"

#include <gtest/gtest.h>

TEST(ServiceRecordsTest, TaskRecordDefaults) {
  TaskRecord r;
  EXPECT_EQ(r.weekDays, 127u);
  EXPECT_TRUE(r.doCatchUp);
  EXPECT_EQ(r.id, 0xFFFFFFFFu);
  EXPECT_EQ(r.periodicity, -1);
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.clienttimezoneoffset, -1);
  EXPECT_EQ(r.start, 0);
  EXPECT_EQ(r.lastRun, 0);
  EXPECT_EQ(r.creationTime, 0);
}

TEST(ServiceRecordsTest, TaskRecordCopyIsDeepAndKeepsOrder) {
  TaskRecord source;
  source.command.name = "update";
  source.command.parameters = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  TaskRecord copy = source;
  copy.command.parameters[0].second = "changed";
  ASSERT_EQ(copy.command.parameters.size(), 3u);
  EXPECT_EQ(copy.command.parameters[2].first, "c");
  EXPECT_EQ(source.command.parameters[0].second, "1");
}

TEST(ServiceRecordsTest, AsyncEventDefault) {
  AsyncEvent e;
  EXPECT_EQ(e.kind, -1);
  EXPECT_TRUE(e.param1.empty());
  EXPECT_TRUE(e.param9.empty());
}

// The texts given with a kind fill the first slots in order; the kind goes
// out as its number, and texts beyond the nine slots are dropped.
TEST(ServiceRecordsTest, AsyncEventOfAKindFillsTheLeadingTexts) {
  const AsyncEvent progress(EventKind::kDownloadProgress, {"a", "b", "c", "d", "e", "f", "g"});
  EXPECT_EQ(progress.kind, 15);
  EXPECT_EQ(progress.param1, "a");
  EXPECT_EQ(progress.param7, "g");
  EXPECT_TRUE(progress.param8.empty());
  EXPECT_TRUE(progress.param9.empty());

  const AsyncEvent bare(EventKind::kUpdateRunning);
  EXPECT_EQ(bare.kind, 26);
  EXPECT_TRUE(bare.param1.empty());

  const AsyncEvent full(EventKind::kError, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"});
  EXPECT_EQ(full.param9, "9");
}
