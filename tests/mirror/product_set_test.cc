// Tests of the changes to the set of mirrored products (as a sequence table
// with codes, events, saved state and master index), the busy refusal, the
// selection queries and the printed list of the catalogue's files.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine_test_env.h"
#include "platform/exception.h"

namespace {

using namespace enginetest;

// The saved mirror state lives under the test root, so the fixture can delete it between tests.
std::string StatePath() { return Root() + "/etc/orvex/mirrorconfig.xml"; }
std::string MasterIdx() { return TempDir() + "/idx/master.idx"; }

// The state is read back from disk each time, so checks see what was saved, not what the manager
// holds in memory.
std::set<std::string> SavedProducts() {
  MirrorConfig state(StatePath());
  state.Load();
  std::set<std::string> out;
  for (const auto& p : state.GetProducts()) out.insert(p.first);
  return out;
}

// A catalogue of its own in a scratch file (for dependency shapes the sample
// catalogue lacks).
std::unique_ptr<ProductConfig> Catalogue(const std::string& body) {
  // The random suffix keeps the names of separate calls apart. The file is removed right after
  // construction, since the constructor has already read it.
  const std::string path = Root() + "/catalogue-" + std::to_string(rand()) + ".xml";
  WriteFile(path, "<?xml version=\"1.0\"?>\n<products>" + body + "</products>\n");
  auto catalogue = std::make_unique<ProductConfig>(path);
  fs::remove(path);
  return catalogue;
}

// Builds one product element with an id, a selection flag, optional dependencies and exactly one
// file.
std::string Product(const std::string& name, int id, bool sel, const std::string& depends,
                    const std::string& file) {
  std::string out = "<product name=\"" + name + "\" hozid=\"" + std::to_string(id) + "\">";
  out += "<b_sel value=\"" + std::string(sel ? "1" : "0") + "\"/>";
  if (!depends.empty()) out += "<depends value=\"" + depends + "\"/>";
  out += "<fileinfo><file value=\"" + file + "\"/></fileinfo></product>";
  return out;
}

// lastupdate is fixed so that two calls with equal arguments build equal records for EXPECT_EQ.
VersionInfoRecord Rec(const std::string& product, const std::string& value) {
  VersionInfoRecord r(product, "Version", value, false);
  r.lastupdate = 1700000000;
  return r;
}

class ProductSetTest : public ::testing::Test {
 protected:
  // The old manager is dropped before the state file is removed and a new one is built after. Each
  // test therefore starts with no saved products.
  ProductSetTest() {
    Root();
    Host().SetMirrorMgr(nullptr);
    fs::remove(StatePath());
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
  }
  ~ProductSetTest() override { Host().SetMirrorMgr(nullptr); }
  MirrorMgr& mgr() { return Host().GetMirrorMgr(); }
};

TEST_F(ProductSetTest, ChangesInSequence) {
  // A step that leaves code at 0 and text empty expects no exception, matching what Thrown returns
  // when nothing is thrown.
  struct Step {
    const char* name;
    std::function<void(MirrorMgr&)> call;
    int code = 0;
    std::string text = {};
    std::vector<std::vector<std::string>> events = {};  // kind, then the first three strings
    bool masterIdxRemoved = false;
    std::set<std::string> after;
  };
  // The steps share one manager and run in order, so each one's "after" is the set the previous
  // step left. An add by id or by name removes the master index file, while merges and removals
  // leave it. Adding an already mirrored product throws -1, an unknown id or name throws 1,
  // removing an unmirrored product throws 3072, and removing an unknown name or id does nothing.
  const std::vector<Step> steps = {
      {.name = "add by id",
       .call = [](MirrorMgr& m) { m.AddProduct(101); },
       .events = {{"18", "prodidx", "101", ""}},
       .masterIdxRemoved = true,
       .after = {"prodidx"}},
      {.name = "add by id again",
       .call = [](MirrorMgr& m) { m.AddProduct(101); },
       .code = -1,
       .text = Msg(3071, "prodidx"),
       .after = {"prodidx"}},
      {.name = "add unknown id",
       .call = [](MirrorMgr& m) { m.AddProduct(999); },
       .code = 1,
       .text = Msg(3032),
       .after = {"prodidx"}},
      {.name = "add by name in other case",
       .call = [](MirrorMgr& m) { m.AddProductByName("PRODNG"); },
       .events = {{"18", "prodng", "102", ""}},
       .masterIdxRemoved = true,
       .after = {"prodidx", "prodng"}},
      {.name = "add unknown name",
       .call = [](MirrorMgr& m) { m.AddProductByName("nope"); },
       .code = 1,
       .text = Msg(3032),
       .after = {"prodidx", "prodng"}},
      {.name = "merge: mirrored, unknown, new",
       .call = [](MirrorMgr& m) { m.MergeProductList({101, 999, 103}); },
       .events = {{"18", "prodinfo", "103", "Product-information Product"}},
       .after = {"prodidx", "prodinfo", "prodng"}},
      {.name = "remove by name not mirrored",
       .call = [](MirrorMgr& m) { m.RemoveProductByName("plainfiles"); },
       .code = 3072,
       .text = Msg(3072, "plainfiles"),
       .after = {"prodidx", "prodinfo", "prodng"}},
      {.name = "remove by name unknown",
       .call = [](MirrorMgr& m) { m.RemoveProductByName("nope"); },
       .after = {"prodidx", "prodinfo", "prodng"}},
      {.name = "remove by name",
       .call = [](MirrorMgr& m) { m.RemoveProductByName("Prodng"); },
       .events = {{"19", "prodng", "102", ""}},
       .after = {"prodidx", "prodinfo"}},
      {.name = "remove by id",
       .call = [](MirrorMgr& m) { m.RemoveProduct(103); },
       .events = {{"19", "prodinfo", "103", ""}},
       .after = {"prodidx"}},
      {.name = "remove by unused id",
       .call = [](MirrorMgr& m) { m.RemoveProduct(555); },
       .after = {"prodidx"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The master index is rewritten before every step, so masterIdxRemoved reflects only the
    // current step.
    WriteFile(MasterIdx(), "old");
    // A fresh Recorder per step captures only that step's events.
    Recorder rec;
    const auto thrown = Thrown([&] { s.call(mgr()); });
    EXPECT_EQ(thrown.first, s.code);
    EXPECT_EQ(thrown.second, s.text);
    std::vector<std::vector<std::string>> events;
    for (const auto& e : rec.Events()) {
      events.push_back({std::to_string(e.kind), e.param1, e.param2, e.param3});
    }
    EXPECT_EQ(events, s.events);
    EXPECT_EQ(!fs::exists(MasterIdx()), s.masterIdxRemoved);
    EXPECT_EQ(SavedProducts(), s.after);
    // The run marker must be free again after every step, including the steps that throw.
    EXPECT_FALSE(mgr().IsRunning());  // the marker is given back either way
  }
}

TEST_F(ProductSetTest, EveryChangeIsRefusedWhileTheMarkerIsHeld) {
  // prodidx is added before the marker is taken, so it should be the only saved product at the
  // end.
  mgr().AddProduct(101);
  mgr().BeginRun();  // an update run
  const std::vector<std::function<void()>> changes = {
      [&] { mgr().AddProduct(102); },
      [&] { mgr().AddProductByName("prodng"); },
      [&] { mgr().MergeProductList({102}); },
      [&] { mgr().RemoveProduct(101); },
      [&] { mgr().RemoveProductByName("prodidx"); },
  };
  // Every kind of change throws 3036 while BeginRun's marker is held, and none of them reaches the
  // saved state.
  for (const auto& change : changes) {
    const auto thrown = Thrown(change);
    EXPECT_EQ(thrown.first, 3036);
    EXPECT_EQ(thrown.second, Msg(3036));
  }
  mgr().EndRun();
  EXPECT_EQ(SavedProducts(), std::set<std::string>{"prodidx"});
}

TEST_F(ProductSetTest, ProductNeededByClosureOrWhileAnUnknownProductIsMirrored) {
  // A mirrored product and its dependencies count as needed; other known names and unknown names
  // do not.
  mgr().AddProduct(101);  // prodidx depends on plainfiles
  for (const auto& [name, needed] : std::vector<std::pair<std::string, bool>>{
           {"prodidx", true}, {"plainfiles", true}, {"prodng", false}, {"nope", false}}) {
    EXPECT_EQ(mgr().IsProductNeeded(name), needed) << name;
  }
  // Once a name the catalogue lacks is mirrored, every name counts as needed, even unknown ones.
  mgr().GetMirrorConfig().AddProduct("ghost");
  EXPECT_TRUE(mgr().IsProductNeeded("prodng"));
  EXPECT_TRUE(mgr().IsProductNeeded("nope"));
}

TEST_F(ProductSetTest, SelectionFollowsUnselectedProductsToSelectedDependencies) {
  // In this catalogue, suite is unselected and depends on core, which is selected and depends on
  // lib. Extra is selected and shares core's file.
  const auto catalogue = Catalogue(
      Product("suite", 1, false, "core", "s.bin") + Product("core", 2, true, "lib", "shared.bin") +
      Product("lib", 3, false, "", "l.bin") + Product("extra", 4, true, "lib", "shared.bin"));
  // The same with "suite" depending on "core" and on "extra", both selected.
  const auto suiteCatalogue = Catalogue(
      "<product name=\"suite\" hozid=\"1\"><b_sel value=\"0\"/><depends value=\"core\"/>"
      "<depends value=\"extra\"/><fileinfo><file value=\"s.bin\"/></fileinfo></product>" +
      Product("core", 2, true, "lib", "shared.bin") + Product("lib", 3, false, "", "l.bin") +
      Product("extra", 4, true, "lib", "shared.bin"));
  const std::vector<VersionInfoRecord> versions = {
      Rec("suite", "s"), Rec("lib", "l"), Rec("core", "c"), Rec("extra", "e"), Rec("stray", "x")};
  ProductVersionMap out;
  // Starting from the unselected suite, CollectSelected keys each selected product it reaches and
  // stores that product's record followed by its dependencies' records. lib therefore appears
  // under both core and extra, while suite and the unrelated stray record get no key.
  MirrorMgr::CollectSelected(*suiteCatalogue, versions, *suiteCatalogue->FindProduct("suite"), out);
  const ProductVersionMap expected = {
      {"core", {Rec("core", "c"), Rec("lib", "l")}},
      {"extra", {Rec("extra", "e"), Rec("lib", "l")}},
  };
  EXPECT_EQ(out, expected);

  // A name reached twice keeps its first value.
  out.clear();
  out["core"] = {Rec("core", "first")};
  // core is already in the map, so the walk keeps the record stored first and does not overwrite
  // it.
  MirrorMgr::CollectSelected(*catalogue, versions, *catalogue->FindProduct("suite"), out);
  EXPECT_EQ(out.at("core"), std::vector<VersionInfoRecord>{Rec("core", "first")});

  // The manager's queries over the sample catalogue: prodidx is selected and
  // brings its dependency's records; the unselected plainfiles alone adds none.
  mgr().AddProduct(101);
  mgr().AddProduct(104);
  // The record "other" is dropped because it is neither prodidx nor one of its dependencies.
  mgr().GetMirrorConfig().SetVersions(
      "prodidx", {Rec("prodidx", "1"), Rec("plainfiles", "2"), Rec("other", "3")});
  // plainfiles is mirrored but unselected, so its own record "9" never reaches the map.
  mgr().GetMirrorConfig().SetVersions("plainfiles", {Rec("plainfiles", "9")});
  const ProductVersionMap selected = mgr().GetSelMirroredProducts();
  EXPECT_EQ(selected,
            (ProductVersionMap{{"prodidx", {Rec("prodidx", "1"), Rec("plainfiles", "2")}}}));
  EXPECT_TRUE(mgr().GetSelReleaseProducts().empty());  // no release state outside test mode
}

TEST_F(ProductSetTest, PrintedProductListByKindAndByteOrderEachOnce) {
  // Lines are grouped by kind in the order IDX, NG, File, and the files within a group are in byte
  // order. "Zeta.bin" precedes "shared.bin" because uppercase letters sort before lowercase ones,
  // and shared.bin appears once even though two products name it.
  EXPECT_EQ(MirrorMgr::FormatProductList(mgr().GetProductConfig()),
            "IDX: idx/prodidx.idx\n"
            "NG:  ng/prodng/product.idx\n"
            "NG:  nginfo/prodinfo/productinfo.xml\n"
            "File:files/plain/notes.txt\n"
            "File:files/plain/readme.txt\n");
  const auto shared =
      Catalogue(Product("b", 1, true, "", "Zeta.bin") + Product("a", 2, false, "", "shared.bin") +
                Product("c", 3, false, "", "shared.bin"));
  EXPECT_EQ(MirrorMgr::FormatProductList(*shared), "File:Zeta.bin\nFile:shared.bin\n");
}

}  // namespace
