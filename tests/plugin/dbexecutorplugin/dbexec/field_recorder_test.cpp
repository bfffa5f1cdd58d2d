// Column usage records: counting uses and installs, when a column may go,
// the stored form, and the hook manager that resolves executors.
#include "plugin/dbexecutorplugin/dbexec/field_recorder.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/log.h"

namespace plugin::dbexecutorplugin::dbexec {
namespace {

std::string Export(const myRecorder& r) {
  auto m = r.ToExport();
  return m ? platform::ToJson(platform::Value(m)) : "nothing";
}

TEST(FieldRecorder, EmptyRecord) {
  myRecorder r;
  EXPECT_TRUE(r.CanRemove());
  EXPECT_EQ(Export(r), "nothing");
}

TEST(FieldRecorder, UsesOfOneExecutor) {
  myRecorder r;
  r.addUsage("app", 1, "e1");
  r.addUsage("app", 1, "e1");
  EXPECT_EQ(Export(r),
            R"({"apps":[{"app_id":"app","versions":[{"executors":[{"executor_id":"e1","use_count":2}],)"
            R"("install_count":0,"version":1}]}]})");
  r.releaseUsage("e1");
  EXPECT_FALSE(r.CanRemove());
  r.releaseUsage("e1");
  EXPECT_TRUE(r.CanRemove());
  EXPECT_TRUE(r.Apps().empty());
  r.releaseUsage("e1");  // nothing left to release
  EXPECT_TRUE(r.Apps().empty());
}

TEST(FieldRecorder, OnlyTheNewestVersionsUsesCount) {
  myRecorder r;
  r.addUsage("app", 1, "e1");
  r.addUsage("app", 2, "e1");
  EXPECT_FALSE(r.CanRemove());
  r.releaseUsage("e1");  // the version-1 record goes first
  ASSERT_EQ(r.Apps()[0].Versions.size(), 1u);
  EXPECT_EQ(r.Apps()[0].Versions[0].Version, 2);
  EXPECT_FALSE(r.CanRemove());

  myRecorder old;  // the newer version's records were pruned
  old.addUsage("app", 1, "e1");
  old.addUsage("app", 2, "e2");
  old.releaseUsage("e2");
  old.addUsage("app", 2, "e3");
  old.releaseUsage("e3");
  ASSERT_EQ(old.Apps()[0].Versions.size(), 1u);
  EXPECT_FALSE(old.CanRemove());  // version 1 is the newest recorded again
  // Each application's own newest version decides for its own uses.
  myRecorder two;
  two.addUsage("a", 1, "e1");
  two.addUsage("a", 2, "e2");
  two.addUsage("b", 5, "e5");
  two.releaseUsage("e2");
  two.releaseUsage("e5");
  EXPECT_FALSE(two.CanRemove());  // a's newest is now version 1, which is in use
}

TEST(FieldRecorder, InstallsKeepTheColumn) {
  myRecorder r;
  r.addUsage("app", 1, "e1");
  r.IncrementInstall("app", 2);
  EXPECT_EQ(Export(r),
            R"({"apps":[{"app_id":"app","versions":[{"executors":[{"executor_id":"e1","use_count":1}],)"
            R"("install_count":0,"version":1},{"executors":null,"install_count":1,"version":2}]}]})");
  r.releaseUsage("e1");
  EXPECT_FALSE(r.CanRemove());
  r.DecrementInstall("app", 2);
  EXPECT_TRUE(r.CanRemove());
  EXPECT_TRUE(r.Apps().empty());

  myRecorder never;  // an uninstall without an install changes nothing but pruning
  never.addUsage("app", 3, "e1");
  never.DecrementInstall("app", 3);
  never.DecrementInstall("other", 1);
  ASSERT_EQ(never.Apps().size(), 1u);
  EXPECT_EQ(never.Apps()[0].Versions[0].InstallCount, 0);
}

TEST(FieldRecorder, LoadConfig) {
  myRecorder r;
  r.addUsage("app", 1, "e1");
  r.IncrementInstall("app", 1);
  auto stored = platform::ParseJson(Export(r));
  ASSERT_TRUE(stored);
  myRecorder back;
  ASSERT_TRUE(back.LoadConfig(*stored->as_map()));
  EXPECT_EQ(back.Apps(), r.Apps());
  // A malformed record is refused and leaves the record as it was.
  auto bad = platform::ParseJson(R"({"apps":[{"app_id":3}]})");
  EXPECT_FALSE(back.LoadConfig(*bad->as_map()));
  EXPECT_EQ(back.Apps(), r.Apps());
}

class FakeBackend : public flowchart::flowchartcontract::ComponentBackend {
 public:
  std::optional<flowchart::flowchartcontract::ExecutorOwner> LookupExecutor(const std::string& id) const override {
    if (id == "node-1") return flowchart::flowchartcontract::ExecutorOwner{"app-1", 3};
    return std::nullopt;
  }
};

TEST(HookManage, ResolvesExecutors) {
  myHookManage hooks(std::make_shared<FakeBackend>());
  auto rec = hooks.CreateDefault();
  hooks.RecordFieldUsage("node-1", rec);
  {
    platform::LogCapture log;
    hooks.RecordFieldUsage("ghost", rec);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[hook] 无法解析 executorID=ghost"});
  }
  auto apps = static_cast<myRecorder&>(*rec).Apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].AppID, "app-1");
  EXPECT_EQ(apps[0].Versions[0].Version, 3);
  hooks.ReleaseFieldUsage("node-1", rec);
  EXPECT_TRUE(rec->CanRemove());
}

}  // namespace
}  // namespace plugin::dbexecutorplugin::dbexec
