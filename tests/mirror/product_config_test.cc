// Tests of the product catalogue reader: the sample catalogue, the format's
// rules and failure messages as tables, and the checks of names,
// dependencies and cycles.
#include "mirror/product_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "../support/thrown.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/exception.h"

namespace {

namespace fs = std::filesystem;

// Message texts are built from the same loaded table the reader uses, so expectations follow the
// table rather than hard-coded wording; the overloads differ only in how many parameters they fill
// in.
std::string Msg(unsigned long id) { return CQXMsg(g_msgTable, id).str(); }
std::string Msg(unsigned long id, const std::string& a) { return CQXMsg(g_msgTable, id, a).str(); }
std::string Msg(unsigned long id, const std::string& a, const std::string& b) {
  return CQXMsg(g_msgTable, id, a, b).str();
}

class ProductConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The table is loaded once for the whole suite, and only if another suite in the same binary
    // has not already loaded it.
    if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");
  }
  void SetUp() override {
    // Every test here compares message texts, so a table that failed to load stops each test at
    // this point instead of producing a row of confusing mismatches.
    ASSERT_TRUE(g_msgTable.IsLoaded());
  }

  // Writes `products` inside a root element and reads it.
  std::unique_ptr<ProductConfig> Read(const std::string& products) {
    // Every call writes the same file name, so a second Read in one test replaces the catalogue
    // written by the first.
    const std::string path = dir_ + "/qemproducts.xml";
    testsupport::WriteText(path,
                           "<?xml version=\"1.0\"?>\n<products>" + products + "</products>\n");
    // The constructor both reads and checks the file, so format, name and dependency failures are
    // thrown from here.
    return std::make_unique<ProductConfig>(path);
  }
  // The text of the Exception reading `products` throws, or "<none>".
  std::string Failure(const std::string& products) {
    const auto [code, text] = testsupport::Thrown([&] { Read(products); });
    if (text.empty()) return "<none>";
    // Each failure in these tables is expected to carry code -1. EXPECT is used rather than ASSERT
    // so the text is still returned and compared.
    EXPECT_EQ(code, -1);
    return text;
  }

  // scratch_ must be declared before dir_, because dir_'s initializer calls scratch_.path() and
  // members are built in declaration order.
  testsupport::TempDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(ProductConfigTest, ReadsTheSampleCatalogue) {
  ProductConfig catalogue(QEM_SOURCE_DIR "/tests/fixtures/qemproducts.xml");
  // The fixture catalogue holds four products, and every lookup below relies on them.
  ASSERT_EQ(catalogue.GetEntries().size(), 4u);

  const ProductEntry* idx = catalogue.FindProduct("PRODIDX");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->hozid, 101);
  EXPECT_EQ(idx->processortype, "x86");
  EXPECT_EQ(idx->languageid, "en");
  EXPECT_EQ(idx->platformid, "linux");
  EXPECT_EQ(idx->displayname, "Index Product");
  EXPECT_EQ(idx->depends, std::vector<std::string>{"plainfiles"});
  ASSERT_NE(idx->GetUpdateType(), nullptr);
  // The kind id is asserted before the static_cast below, because that cast would be undefined for
  // any other kind.
  ASSERT_EQ(idx->GetUpdateType()->GetTypeId(), kUpdateTypeIdx);
  const auto* kind0 = static_cast<const UpdateTypeIdx*>(idx->GetUpdateType());
  EXPECT_EQ(kind0->GetIdxPath(), "idx/prodidx.idx");
  EXPECT_EQ(kind0->GetSection(), "PRODIDX");
  const std::vector<UpdateTypeBase::VersionKey> keys = {{"Version", "VERSION"},
                                                        {"Build", "BUILD"}};
  EXPECT_EQ(kind0->GetVersionKeys(), keys);

  // dynamic_cast returns null for any other kind, so the ASSERT_NE that follows doubles as the
  // kind check. FindProductById(102) must find an entry for the call on its result to be valid.
  const auto* kind1 =
      dynamic_cast<const UpdateTypeNGProductFile*>(catalogue.FindProductById(102)->GetUpdateType());
  ASSERT_NE(kind1, nullptr);
  EXPECT_EQ(kind1->GetProductFile(), "ng/prodng/product.idx");
  const auto* kind2 = dynamic_cast<const UpdateTypeNGProductInfoFile*>(
      catalogue.FindProduct("prodinfo")->GetUpdateType());
  ASSERT_NE(kind2, nullptr);
  EXPECT_EQ(kind2->GetUpdateRoot(), "nginfo/prodinfo/files");
  EXPECT_FALSE(catalogue.FindProduct("prodinfo")->update_notification);
  const auto* kind3 =
      dynamic_cast<const UpdateTypeFiles*>(catalogue.FindProduct("plainfiles")->GetUpdateType());
  ASSERT_NE(kind3, nullptr);
  EXPECT_EQ(kind3->GetFiles(),
            (std::vector<std::string>{"files/plain/readme.txt", "files/plain/notes.txt"}));
  EXPECT_FALSE(catalogue.FindProduct("plainfiles")->dirtycheck);

  // GetAllProducts appends to the vector instead of replacing it. The one default element stays,
  // so four products plus it give 5.
  std::vector<ProductInfo> all(1);  // kept: the lists append
  catalogue.GetAllProducts(all);
  EXPECT_EQ(all.size(), 5u);
  std::vector<ProductInfo> selected;
  catalogue.GetSelectedProducts(selected);
  ASSERT_EQ(selected.size(), 2u);
  // Only two fixture products are selected. Checking index 1 pins the order in which the selected
  // list is filled.
  EXPECT_EQ(selected[1].name, "prodng");
  // An unknown name and an unknown id both yield null, not an exception.
  EXPECT_EQ(catalogue.FindProduct("nothing"), nullptr);
  EXPECT_EQ(catalogue.FindProductById(999), nullptr);
}

TEST_F(ProductConfigTest, FieldRules) {
  // Worked inputs: hozid "x12" is not a number, "b" has no hozid, " 7" has a leading space, "b,,c"
  // has an empty piece, and a second depends element adds "d".
  auto catalogue = Read(
      R"(<product name="a" hozid="x12"><b_sel value="yes"/><depends value="b,,c"/>)"
      R"(<depends value="d"/><idxinfo><versiondata name="n" value="v"/></idxinfo>)"
      R"(<fileinfo><file value="f"/></fileinfo></product>)"
      R"(<product name="b"><b_sel value="2"/><nginfo/></product>)"
      R"(<product name="c" hozid=" 7"><dirtycheck value="0"/></product>)"
      R"(<product name="d"><sharing value="s one"/><sharing value="s two"/></product>)");
  // "A" finds the product named "a", so lookup by name ignores case.
  const ProductEntry* a = catalogue->FindProduct("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->hozid, 0);  // no number
  // b_sel "yes" gives false while "2" on product b gives true, so any number other than zero
  // counts as set and non-numbers count as unset.
  EXPECT_FALSE(a->b_sel);  // "yes" is no number
  // Empty pieces between commas are dropped, and repeated depends elements append in document
  // order.
  EXPECT_EQ(a->depends, (std::vector<std::string>{"b", "c", "d"}));
  // The second kind replaced the first with its version keys.
  ASSERT_EQ(a->GetUpdateType()->GetTypeId(), kUpdateTypeFiles);
  EXPECT_TRUE(a->GetUpdateType()->GetVersionKeys().empty());
  const ProductEntry* b = catalogue->FindProduct("b");
  EXPECT_TRUE(b->b_sel);
  // A product without a hozid attribute gets -1. Since only b has that id, FindProductById(-1)
  // returns b.
  EXPECT_EQ(b->hozid, -1);
  // nginfo has no children here, so b is left with no update type at all.
  EXPECT_EQ(b->GetUpdateType(), nullptr);  // a kind element without children
  EXPECT_EQ(catalogue->FindProductById(-1), b);
  EXPECT_EQ(catalogue->FindProductById(7)->name, "c");
  // Repeated sharing elements are all kept, in order and with their inner spaces.
  EXPECT_EQ(catalogue->FindProduct("d")->sharing, (std::list<std::string>{"s one", "s two"}));
}

TEST_F(ProductConfigTest, FormatFailures) {
  // ok is a valid property, so a row fails only because of the structure around it.
  const std::string ok = R"(<b_sel value="1"/>)";
  const std::vector<std::pair<std::string, unsigned long>> cases = {
      {"", 3034},                                                       // root without children
      {R"(<product name="a"/>)", 3034},                                 // product without children
      {R"(<other/><product name="a">)" + ok + "</product>", 3034},      // leaf at level 1
      {R"(<group a="1">)" + ok + "</group>", 3034},                     // attribute on non-product
      {R"(<product name="a" colour="red">)" + ok + "</product>", 3033},  // product attribute
      {R"(<product name="a"><colour value="red"/></product>)", 3033},   // unknown property
      {R"(<product name="a"><b_sel val="1"/></product>)", 3034},        // not "value"
      {R"(<product name="a"><other><x/></other></product>)", 3035},     // unknown kind
      {R"(<product name="a"><idxinfo><productfile value="x"/></idxinfo></product>)", 3033},
      {R"(<product name="a"><idxinfo><versiondata name="n" value="v" x="y"/></idxinfo></product>)",
       3033},
      {R"(<product name="a"><idxinfo><VersionData name="n"/></idxinfo></product>)", 3033},
      {R"(<product name="a"><idxinfo><idxpath value="x"><deep/></idxpath></idxinfo></product>)",
       3034},
      {R"(<group><idxinfo><idxpath value="x"/></idxinfo></group>)", 3034},  // no entry
  };
  for (const auto& [xml, id] : cases) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(Failure(xml), Msg(id));
  }
}

TEST_F(ProductConfigTest, NameAndDependencyChecks) {
  struct Case {
    std::string xml;
    std::string expected;
  };
  // Every product built here is selected and valid, so only its name and dependencies can cause a
  // failure.
  const std::string sel = R"(<b_sel value="1"/>)";
  auto product = [&](const std::string& name, const std::string& depends = "") {
    return "<product name=\"" + name + "\">" + sel +
           (depends.empty() ? "" : "<depends value=\"" + depends + "\"/>") + "</product>";
  };
  const std::vector<Case> cases = {
      {"<product hozid=\"1\">" + sel + "</product>", Msg(kMsgCatalogueNameMissing)},
      {product("Alpha") + product("alpha"), Msg(kMsgCatalogueNameTwice, "Alpha")},
      {product("a", "B") + product("b"), Msg(3057, "B", "a")},
      {product("a", "a"), Msg(3057, "a", "a")},
      {product("a", "b,b") + product("b"), Msg(3057, "b", "a")},
      {product("a", "b, c") + product("b") + product("c"), Msg(3057, " c", "a")},
      {product("a", "b") + product("b", "c") + product("c", "a"),
       Msg(3191, "a -> b -> c -> a")},
      {product("x", "a") + product("a", "b") + product("b", "a"), Msg(3191, "a -> b -> a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // Guards that every Msg call above yielded text, so no row can match only because both sides
    // are empty.
    EXPECT_FALSE(c.expected.empty());
    EXPECT_EQ(Failure(c.xml), c.expected);
  }
  // A diamond is no cycle.
  EXPECT_EQ(Failure(product("a", "b,c") + product("b", "d") + product("c", "d") + product("d")),
            "<none>");
}

TEST_F(ProductConfigTest, UnreadableCatalogueStopsTheStart) {
  const std::string missing = dir_ + "/missing.xml";
  const std::string broken = dir_ + "/broken.xml";
  testsupport::WriteText(broken, "<products><product name=\"a\">");
  // A path that does not exist and a truncated document must both fail at construction with the
  // same message.
  for (const std::string& path : {missing, broken}) {
    SCOPED_TRACE(path);
    try {
      ProductConfig catalogue(path);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      // rfind(..., 0) == 0 checks that what() starts with message 3190 for the path, so anything
      // the reader appends after it is allowed.
      EXPECT_EQ(std::string(e.what()).rfind(Msg(3190, path, ""), 0), 0u) << e.what();
    }
  }
}

}  // namespace
