// Tests of the mirror state files: round trips, the by-id form, the reader's
// rules as tables, and that a damaged or unwritable file never costs the
// state.
#include "mirror/mirror_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "../support/thread_cpu_time.h"
#include "foundation/msg_table.h"
#include "mirror/product_config.h"
#include "platform/exception.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // sanitizers slow everything several times
#else
constexpr bool kSanitized = false;
#endif

std::string Msg(unsigned long id) { return CQXMsg(g_msgTable, id).str(); }
std::string Msg(unsigned long id, const std::string& a) { return CQXMsg(g_msgTable, id, a).str(); }
std::string Msg(unsigned long id, const std::string& a, const std::string& b) {
  return CQXMsg(g_msgTable, id, a, b).str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

VersionInfoRecord Record(const std::string& product, const std::string& name,
                         const std::string& value, int32_t time) {
  VersionInfoRecord r(product, name, value, true);
  r.lastupdate = time;
  return r;
}

class MirrorConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");
  }
  void SetUp() override {
    ASSERT_TRUE(g_msgTable.IsLoaded());
    path_ = dir_ + "/mirrorconfig.xml";
  }
  void TearDown() override { chmod(dir_.c_str(), 0755); }
  void Write(const std::string& body) {
    testsupport::WriteText(path_,
                           "<?xml version=\"1.0\"?>\n<MirrorConfig>" + body + "</MirrorConfig>\n");
  }

  testsupport::TempDir scratch_;
  const std::string dir_ = scratch_.path();
  std::string path_;
};

TEST_F(MirrorConfigTest, SavesAndLoadsTheSameState) {
  MirrorConfig state(path_);
  state.AddProduct("zeta");
  state.AddProduct("Alpha");
  state.AddProduct("beta");
  const std::vector<VersionInfoRecord> records = {
      Record("beta", "Version", "1.2.3", 1700000000),
      Record("beta-dep", "Build", "with \"quotes\" & <tags>", -5)};
  state.SetVersions("beta", records);
  state.Save();

  // Upper case sorts first; a product without records is a bare element.
  const std::string text = ReadFile(path_);
  EXPECT_LT(text.find("Alpha"), text.find("beta"));
  EXPECT_NE(text.find("<product name=\"zeta\"/>"), std::string::npos) << text;

  MirrorConfig loaded(path_);
  loaded.Load();
  ASSERT_EQ(loaded.GetProducts().size(), 3u);
  const auto& back = loaded.GetVersions("beta");
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].productname, records[i].productname);
    EXPECT_EQ(back[i].name, records[i].name);
    EXPECT_EQ(back[i].value, records[i].value);
    EXPECT_EQ(back[i].lastupdate, records[i].lastupdate);
    EXPECT_FALSE(back[i].changed);  // not stored
  }
  EXPECT_TRUE(loaded.GetVersions("zeta").empty());
}

TEST_F(MirrorConfigTest, TenThousandProductsRoundTripWithinASecond) {
  MirrorConfig state(path_);
  ProductVersionMap expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "product" + std::to_string(i);
    expected[name] = {Record(name, "Version", "1." + std::to_string(i), i)};
  }
  MirrorConfig source(std::string{});  // an empty path: adding saves nothing
  for (const auto& [name, records] : expected) {
    source.AddProduct(name);
    source.SetVersions(name, records);
  }
  // Processor time, which a loaded machine does not stretch; the wait for
  // the disk is not the code's.
  const auto start = testsupport::ThreadCpuTime();
  {
    MirrorConfig writer(path_);
    writer.AssignProducts(source);
    writer.Save();
  }
  MirrorConfig loaded(path_);
  loaded.Load();
  const auto elapsed = testsupport::ThreadCpuTime() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(kSanitized ? 5 : 1));
  ASSERT_EQ(loaded.GetProducts().size(), expected.size());
  for (const auto& [name, records] : expected) {
    const auto& got = loaded.GetVersions(name);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, records[0].value);
    EXPECT_EQ(got[0].lastupdate, records[0].lastupdate);
  }
}

TEST_F(MirrorConfigTest, ProductsNamedByIdAreResavedByName) {
  ProductConfig catalogue(QEM_SOURCE_DIR "/tests/fixtures/qemproducts.xml");
  Write(R"(<product hozid="102"><versions><version productname="prodng" name="Core" value="2.1.0" lastupdate="5"/></versions></product>)"
        R"(<product hozid="999"/>)"
        R"(<product name="kept"/>)");
  MirrorConfig state(path_, &catalogue);
  state.Load();
  ASSERT_EQ(state.GetProducts().count("prodng"), 1u);
  EXPECT_EQ(state.GetVersions("prodng").at(0).value, "2.1.0");
  EXPECT_EQ(state.GetProducts().count(""), 1u);  // an unknown id without name
  EXPECT_EQ(state.GetProducts().count("kept"), 1u);
  const std::string text = ReadFile(path_);
  EXPECT_EQ(text.find("hozid"), std::string::npos) << text;
  EXPECT_NE(text.find("name=\"prodng\""), std::string::npos) << text;

  // Without a catalogue the ids stay unresolved and nothing is saved.
  Write(R"(<product hozid="102"/>)");
  const std::string before = ReadFile(path_);
  MirrorConfig plain(path_);
  plain.Load();
  EXPECT_EQ(plain.GetProducts().count(""), 1u);
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(MirrorConfigTest, ReaderRules) {
  Write(R"(<product name="a"><versions><version name="v"/></versions></product>)"
        R"(<product name="a"><versions><version name="second"/></versions></product>)"
        R"(<product name="b"><versions/><other/></product>)"
        R"(<product name="c"><versions><note/></versions></product>)");
  MirrorConfig state(path_);
  state.Load();
  ASSERT_EQ(state.GetVersions("a").size(), 1u);
  EXPECT_EQ(state.GetVersions("a")[0].name, "v");  // the first element of a name wins
  EXPECT_EQ(state.GetVersions("a")[0].lastupdate, 0);
  EXPECT_TRUE(state.GetVersions("b").empty());
  EXPECT_TRUE(state.GetVersions("c").empty());

  // An empty root is an empty state, which saves as a bare root.
  Write("");
  MirrorConfig empty(path_);
  empty.Load();
  EXPECT_TRUE(empty.GetProducts().empty());
}

TEST_F(MirrorConfigTest, MisplacedContentFailsAndChangesNothing) {
  const std::vector<std::pair<std::string, unsigned long>> cases = {
      {R"(<product name="a" colour="red"/>)", 3033},
      {R"(<product name="a"><versions><version name="v" colour="red"/></versions></product>)",
       3033},
      {R"(<product name="a"><versions><note value="x"/></versions></product>)", 3033},
      {R"(<product name="a"><versions><Version name="v"/></versions></product>)", 3033},
      {R"(<group><versions><version name="v"/></versions></group>)", 3033},
      {R"(<other/>)", 3034},
      {R"(<group a="1"><x/></group>)", 3034},
      {R"(<product name="a"><versions a="1"/></product>)", 3034},
      {R"(<product name="a"><versions><version><deep/></version></versions></product>)", 3034},
      {R"(<product name="a"><records><x/></records></product>)", 3035},
  };
  for (const auto& [xml, id] : cases) {
    SCOPED_TRACE(xml);
    Write(R"(<product name="good"/>)" + xml);
    const std::string before = ReadFile(path_);
    MirrorConfig state(path_);
    state.AddProduct("held");  // saves: the file is rewritten below
    Write(R"(<product name="good"/>)" + xml);
    try {
      state.Load();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Msg(id));
      EXPECT_EQ(e.code(), -1);
    }
    EXPECT_EQ(state.GetProducts().size(), 1u);  // "good" was not taken over
    EXPECT_EQ(ReadFile(path_), before);
  }
}

TEST_F(MirrorConfigTest, MalformedOrMissingFiles) {
  // A damaged file stops the load and stays as it is.
  testsupport::WriteText(path_, "<MirrorConfig><product name=\"a\">");
  const std::string before = ReadFile(path_);
  MirrorConfig state(path_);
  try {
    state.Load();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind(Msg(3192, path_, ""), 0), 0u) << e.what();
  }
  EXPECT_TRUE(state.GetProducts().empty());
  EXPECT_EQ(ReadFile(path_), before);

  // A missing file is an empty state and is not created by loading.
  MirrorConfig fresh(dir_ + "/none.xml");
  fresh.Load();
  EXPECT_TRUE(fresh.GetProducts().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/none.xml"));

  // An empty path never writes.
  MirrorConfig pathless("");
  pathless.AddProduct("a");
  pathless.Save();
  EXPECT_EQ(pathless.GetProducts().size(), 1u);
}

TEST_F(MirrorConfigTest, FailedSaveThrowsAndKeepsMemoryAndFileInStep) {
  MirrorConfig state(path_);
  state.AddProduct("a");
  // A non-empty folder where the file should be: the final rename fails
  // for every user, root included.
  fs::remove(path_);
  fs::create_directories(path_ + "/blocker");
  try {
    state.AddProduct("b");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind(Msg(3193, path_, ""), 0), 0u) << e.what();
  }
  EXPECT_EQ(state.GetProducts().count("b"), 0u);
  EXPECT_THROW(state.RemoveProduct("a"), Exception);
  EXPECT_EQ(state.GetProducts().count("a"), 1u);
  // Nothing half-written is left beside it.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"mirrorconfig.xml"});
}

TEST_F(MirrorConfigTest, ProductOperationsAndTheirFailures) {
  MirrorConfig state(path_);
  state.AddProduct("a");
  const MirrorConfig& constState = state;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
    int code;
  };
  const std::vector<Case> cases = {
      {"add present", [&] { state.AddProduct("a"); }, Msg(3071, "a"), -1},
      {"remove absent", [&] { state.RemoveProduct("x"); }, Msg(3072, "x"), 3072},
      {"versions absent", [&] { state.GetVersions("x"); }, Msg(3066, "4"), -1},
      {"read-only versions absent", [&] { constState.GetVersions("x"); }, Msg(3066, "3"), -1},
      {"set versions absent", [&] { state.SetVersions("x", {}); }, Msg(3066, "4"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.text.empty());
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // The copy works on its own products; AssignProducts takes them back.
  MirrorConfig copy(state);
  copy.SetVersions("a", {Record("a", "V", "1", 1)});
  EXPECT_TRUE(state.GetVersions("a").empty());
  state.AssignProducts(copy);
  EXPECT_EQ(state.GetVersions("a").size(), 1u);
  state.RemoveProduct("a");
  MirrorConfig reloaded(path_);
  reloaded.Load();
  EXPECT_TRUE(reloaded.GetProducts().empty());
}

}  // namespace
