// Tests of the index server-list rewrite: the new "SERVERS=" line, the fresh
// checksum line, files left untouched, and which files of a unit are patched.
#include "mirror/idx_patcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../http/http_test_client.h"
#include "../support/scratch_dir.h"
#include "foundation/md5.h"
#include "mirror/product_config.h"

using http_test::TempDir;
using http_test::WriteFile;

namespace {

using testsupport::ReadAll;

// The text with a closing checksum line over all of it.
std::string Sealed(const std::string& body) {
  // The checksum covers every byte of `body`, and nothing follows the closing ">", so an expected
  // file ends right after it.
  unsigned char digest[16];
  getMD5(body, digest);
  return body + "<" + DigestToHexString(digest) + ">";
}

TEST(IdxPatcherTest, RewritesTheServerLine) {
  struct Case {
    const char* name;
    const char* configured;
    std::string file;
    std::string expected;  // empty: the file stays as it was
  };
  // NOTE holds several "=", and the expected output repeats these lines as they are, so only the
  // server line is rewritten.
  const std::string sections = "[PROD]\nFILE=files/p.bin\nNOTE=a=b=c\n";
  const Case cases[] = {
      {"path of the first old server", "http://l1,http://l2",
       "SERVERS=http://u1/upd/dir,http://u2/upd/dir\n" + sections + "<0123>",
       Sealed("SERVERS=http://l1/upd/dir,http://l2/upd/dir\n" + sections)},
      {"first old server without path", "http://l1", "SERVERS=http://u1,http://u2/x\n" + sections,
       Sealed("SERVERS=http://l1\n" + sections)},
      {"only a trailing slash", "http://l1", "SERVERS=http://u1/\n" + sections,
       Sealed("SERVERS=http://l1\n" + sections)},
      {"lower-case key", "http://l1", "servers=http://u1/p\n" + sections,
       Sealed("SERVERS=http://l1/p\n" + sections)},
      {"blanks after commas kept", "http://l1, http://l2", "SERVERS=http://u1/p\n",
       Sealed("SERVERS=http://l1/p, http://l2/p\n")},
      {"CRLF line ends", "http://l1", "SERVERS=http://u1/p\r\n[A]\r\n",
       Sealed("SERVERS=http://l1/p\n[A]\r\n")},
      {"every old server configured", "http://u2,http://u1",
       "SERVERS=http://u1,http://u2\n" + sections + "<0123>", ""},
      {"no server line", "http://l1", sections + "<0123>", ""},
      {"empty configured list", ",", "SERVERS=http://u1/p\n" + sections, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/p.idx";
    WriteFile(path, c.file);
    // The file's time is set into the past so that a file left alone can be told from one written
    // again with the same bytes.
    utimbuf old{1000, 1000};
    ASSERT_EQ(utime(path.c_str(), &old), 0);

    const bool patched = IdxPatcher(c.configured).PatchServers(path);

    EXPECT_EQ(patched, !c.expected.empty());
    EXPECT_EQ(ReadAll(path), c.expected.empty() ? c.file : c.expected);
    struct stat st {};
    stat(path.c_str(), &st);
    // An unchanged time shows the file was not opened for writing at all, not just written back
    // the same.
    if (!patched) {
      EXPECT_EQ(st.st_mtime, 1000);
    }
    // Nothing but the index itself is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(IdxPatcherTest, AMissingFileThrows) {
  TempDir dir;
  // A missing index throws rather than reporting "not patched".
  EXPECT_ANY_THROW(IdxPatcher("http://l1").PatchServers(dir.path() + "/none.idx"));
}

// The path starts at the first "/" after the first "//". In "host//x/y" that leaves "x/y", so the
// result is "/y". A bare "/" or no slash at all gives "".
TEST(IdxPatcherTest, PathPartSkipsDoubleSlashes) {
  EXPECT_EQ(IdxPatcher::PathPart("http://host/a/b"), "/a/b");
  EXPECT_EQ(IdxPatcher::PathPart("http://host"), "");
  EXPECT_EQ(IdxPatcher::PathPart("http://host/"), "");
  EXPECT_EQ(IdxPatcher::PathPart("host//x/y"), "/y");
  EXPECT_EQ(IdxPatcher::PathPart(""), "");
}

// Index and NG product files count, and so do listed files ending in ".idx" in any case. Product
// info files and a unit with no update kind add nothing. Each path is joined to the tree root in
// the order of the units.
TEST(IdxPatcherTest, IndexFilesOfEachUnitKind) {
  auto entry = [](std::unique_ptr<UpdateTypeBase> kind,
                  std::vector<std::pair<std::string, std::string>> params) {
    auto e = std::make_unique<ProductEntry>();
    // Every parameter must be accepted, or the unit would be built without the files it should
    // give.
    for (const auto& [name, value] : params) EXPECT_TRUE(kind->SetParameter(name, value));
    e->updateType = std::move(kind);
    return e;
  };
  auto idx = entry(std::make_unique<UpdateTypeIdx>(), {{"idxpath", "idx/p.idx"}});
  auto ng = entry(std::make_unique<UpdateTypeNGProductFile>(),
                  {{"productfile", "ng/prodng/product.idx"}});
  auto info =
      entry(std::make_unique<UpdateTypeNGProductInfoFile>(), {{"productinfofile", "nginfo/i.xml"}});
  auto files = entry(std::make_unique<UpdateTypeFiles>(),
                     {{"file", "f/a.IDX"}, {"file", "f/b.txt"}, {"file", "f/c.idx"}});
  ProductEntry none;
  const std::vector<const ProductEntry*> units = {idx.get(), ng.get(), info.get(), files.get(),
                                                  &none};
  EXPECT_EQ(IdxPatcher::IndexFilesOf(units, "/t"),
            (std::vector<std::string>{"/t/idx/p.idx", "/t/ng/prodng/product.idx", "/t/f/a.IDX",
                                      "/t/f/c.idx"}));
}

}  // namespace
