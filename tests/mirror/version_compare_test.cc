// Tests of the version comparison and the catalogue walks of the product
// phase, over a small catalogue with a shared dependency.
#include "mirror/version_compare.h"

#include <gtest/gtest.h>

#include "../http/http_test_client.h"
#include "mirror/product_config.h"

using http_test::TempDir;
using http_test::WriteFile;

namespace {

// top depends on left and right, which both depend on base; "group" has no
// update kind and depends on right; "lone" shares nothing.
const char* const kCatalogue = R"(<?xml version="1.0"?>
<products>
  <product name="top" hozid="1"><depends value="left"/><depends value="right"/>
    <sharing value="s-top"/><fileinfo><file value="t.txt"/></fileinfo></product>
  <product name="left" hozid="2"><depends value="base"/><sharing value="s-shared"/>
    <fileinfo><file value="l.txt"/></fileinfo></product>
  <product name="right" hozid="3"><depends value="base"/><sharing value="s-shared"/>
    <fileinfo><file value="r.txt"/></fileinfo></product>
  <product name="base" hozid="4"><sharing value="s-base"/>
    <fileinfo><file value="b.txt"/></fileinfo></product>
  <product name="group" hozid="5"><depends value="right"/></product>
  <product name="lone" hozid="6"><fileinfo><file value="x.txt"/></fileinfo></product>
</products>
)";

class CatalogueWalkTest : public ::testing::Test {
 protected:
  CatalogueWalkTest() {
    WriteFile(dir_.path() + "/qemproducts.xml", kCatalogue);
    catalogue_ = std::make_unique<ProductConfig>(dir_.path() + "/qemproducts.xml");
  }
  const ProductEntry& Entry(const std::string& name) { return *catalogue_->FindProduct(name); }
  std::vector<std::string> Units(const std::string& name) {
    std::vector<const ProductEntry*> units;
    CollectUnits(*catalogue_, Entry(name), units);
    std::vector<std::string> names;
    for (const ProductEntry* unit : units) names.push_back(unit->name);
    return names;
  }

  TempDir dir_;
  std::unique_ptr<ProductConfig> catalogue_;
};

TEST_F(CatalogueWalkTest, UnitsArePreOrderWithASharedDependencyOnce) {
  EXPECT_EQ(Units("top"), (std::vector<std::string>{"top", "left", "base", "right"}));
  // No update kind: no unit of its own, but its dependencies are walked.
  EXPECT_EQ(Units("group"), (std::vector<std::string>{"right", "base"}));
  EXPECT_EQ(Units("lone"), std::vector<std::string>{"lone"});
}

TEST_F(CatalogueWalkTest, DependsOnFollowsTheClosure) {
  EXPECT_TRUE(DependsOn(*catalogue_, "top", Entry("top")));
  EXPECT_TRUE(DependsOn(*catalogue_, "base", Entry("top")));
  EXPECT_TRUE(DependsOn(*catalogue_, "base", Entry("group")));
  EXPECT_FALSE(DependsOn(*catalogue_, "left", Entry("group")));
  EXPECT_FALSE(DependsOn(*catalogue_, "top", Entry("base")));
}

TEST_F(CatalogueWalkTest, SharingNamesOfAllUnitsEachOnce) {
  EXPECT_EQ(CollectSharingNames(*catalogue_, "top"),
            (std::list<std::string>{"s-top", "s-shared", "s-base"}));
  EXPECT_TRUE(CollectSharingNames(*catalogue_, "lone").empty());
  EXPECT_TRUE(CollectSharingNames(*catalogue_, "unknown").empty());
}

TEST_F(CatalogueWalkTest, UpdatedProductsHoldEachPairOnce) {
  std::list<std::pair<std::string, int>> products;
  AddUpdatedProduct(products, Entry("left"));
  AddUpdatedProduct(products, Entry("top"));
  AddUpdatedProduct(products, Entry("left"));
  EXPECT_EQ(products, (std::list<std::pair<std::string, int>>{{"left", 2}, {"top", 1}}));
}

VersionInfoRecord Record(const std::string& product, const std::string& name,
                         const std::string& value, bool changed = false) {
  VersionInfoRecord r;
  r.productname = product;
  r.name = name;
  r.value = value;
  r.changed = changed;
  return r;
}

// One equality for records everywhere (commit pending, differing products,
// the management's dirty flags): every stored field counts, the changed
// flag, which is not stored, never does.
TEST(VersionInfoRecordTest, EqualityComparesTheStoredFieldsOnly) {
  const VersionInfoRecord base = Record("p", "Build", "1");
  VersionInfoRecord changed = base;
  changed.changed = true;
  EXPECT_EQ(base, changed);
  EXPECT_EQ(std::vector<VersionInfoRecord>{base}, std::vector<VersionInfoRecord>{changed});

  VersionInfoRecord later = base;
  later.lastupdate = base.lastupdate + 1;
  for (const VersionInfoRecord& other :
       {Record("q", "Build", "1"), Record("p", "build", "1"), Record("p", "Build", "1 "), later}) {
    EXPECT_NE(base, other) << other.productname << "/" << other.name << "/" << other.value;
  }
}

TEST(VersionCompareTest, ReportsNewAndChangedRecordsAndKeepsAll) {
  // "Version,Versione": the localized text of a two-language entry name.
  const Localizer localize = [](const std::string& text) {
    return text == "Version,Versione" ? std::string("Versione") : text;
  };
  const std::vector<VersionInfoRecord> old = {Record("p", "Build", "1"),
                                              Record("p", "Versione", "2.0"),
                                              Record("other", "Core", "9"), Record("", "Any", "5")};
  const std::vector<VersionInfoRecord> unit = {
      Record("p", "Build", "2", true),         // changed: reported with the old value
      Record("p", "Version,Versione", "2.0"),  // matches only through its localized text
      Record("", "Core", "9"),                 // empty product name matches any product
      Record("p", "Any", "5", true),           // stored with an empty product name
      Record("p", "Fresh", "1"),               // new
      Record("q", "Build", "7", true),         // another product: new
  };
  std::vector<VersionInfoRecord> newList = {Record("p", "kept", "0")};
  const auto changes = CompareVersionLists(unit, old, newList, localize);

  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].record.name, "Build");
  EXPECT_FALSE(changes[0].isNew);
  EXPECT_EQ(changes[0].oldValue, "1");
  EXPECT_EQ(changes[1].record.name, "Any");
  EXPECT_EQ(changes[1].oldValue, "5");
  EXPECT_EQ(changes[2].record.name, "Fresh");
  EXPECT_TRUE(changes[2].isNew);
  EXPECT_EQ(changes[3].record.productname, "q");
  EXPECT_TRUE(changes[3].isNew);
  ASSERT_EQ(newList.size(), 7u);
  EXPECT_EQ(newList[0].name, "kept");
  EXPECT_EQ(newList[6].productname, "q");
}

}  // namespace
