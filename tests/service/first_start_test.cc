// Tests of the program as a new administrator meets it, each on a fresh
// QEM_ROOT that holds only the program directory: the first option, words
// and values that are refused with nothing saved, the usage list, the
// installed layout and the missing catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

using namespace programtest;
using testsupport::WriteText;

// The permission bits of `path`.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The first line of `text`.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(QemProgramTest, TheFirstOptionCreatesTheConfigurationFolder) {
  ASSERT_FALSE(fs::exists(ConfigDir()));
  const Result r = Run({"--http_root=" + root_ + "/www"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(ConfigDir()), 0700u);
  EXPECT_EQ(Mode(ConfigPath()), 0600u);
  EXPECT_EQ(Key("qem.communication", "http_server_root"), root_ + "/www");
  // A folder that the administrator made otherwise keeps its mode.
  fs::permissions(ConfigDir(), fs::perms(0755));
  ASSERT_EQ(Run({"--language=de"}).status, 0);
  EXPECT_EQ(Mode(ConfigDir()), 0755u);
  EXPECT_EQ(Key("qem.general", "language"), "de");
}

TEST_F(QemProgramTest, RefusedCommandLinesPrintOneLineAndSaveNothing) {
  ASSERT_EQ(Run({"--http_root=" + root_ + "/www", "--http_port=8080"}).status, 0);
  const std::string before = ReadAll(ConfigPath());
  const std::string served = root_ + "/www/release/index.htm";
  fs::create_directories(root_ + "/www/release");
  WriteText(served, "served");
  const std::string longList(9000, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the one line on stderr holds this
    bool unknown;      // a word that is none: the line points to --help
  };
  const Case cases[] = {
      // Words that are no option and no command.
      {{"--htpp_port=80"}, "qem: Unknown option or command: --htpp_port=80", true},
      {{"--version"}, "Unknown option or command: --version", true},
      {{"whatever"}, "Unknown option or command: whatever", true},
      {{"--GET_UPDATES"}, "Unknown option or command: --GET_UPDATES", true},
      {{"--delete_http_root=x"}, "Unknown option or command: --delete_http_root=x", true},
      // A refused word anywhere stops the words before it too, those that
      // save at once and the SSL options included.
      {{"--http_port=9090", "--bogus"}, "Unknown option or command: --bogus", true},
      {{"--schedule_enable=false", "--bogus"}, "Unknown option or command: --bogus", true},
      {{"--sslcertificate=new.pem", "--bogus"}, "Unknown option or command: --bogus", true},
      {{"--bogus", "--delete_http_root"}, "Unknown option or command: --bogus", true},
      // An option without a value, and "=" signs that would be cut away.
      {{"--http_port="}, "--http_port needs a value: write --http_port=value.", false},
      {{"--http_port"}, "--http_port needs a value", false},
      {{"--SSLCertificate"}, "--SSLCertificate needs a value", false},
      {{"--language==de"}, "The word --language==de holds more than one \"=\"", false},
      {{"--smtp_to=a=b"}, "--smtp_to=a=b holds more than one \"=\"", false},
      // The password is never repeated, whatever is wrong with the word.
      {{"--password=abc="}, "The word --password=**** holds more than one \"=\"", false},
      // Numbers out of form or range; the refusal names the unit.
      {{"--http_port=abc"},
       "--http_port: The value \"abc\" of \"http_server_port\" (section \"qem.communication\") "
       "is not a port number from 1 to 65535.",
       false},
      {{"--qem_port=99999"},
       "\"port\" (section \"qem.communication\") is not a port number from 1 to 65535",
       false},
      {{"--qem_port_async=0"}, "\"port_async\"", false},
      {{"--http_port_test=-1"}, "\"http_server_port_test\"", false},
      {{"--proxy_port=65536"},
       "\"proxy_port\" (section \"communication\") is not a port number from 0 to 65535",
       false},
      {{"--download_retries=12345678901234567890"},
       "a whole number of retries from 0 to 100",
       false},
      {{"--download_receive_timeout=-5"}, "a whole number of seconds from 0 to 86400", false},
      {{"--download_connection_timeout=1.5"}, "\"download_connect_timeout\"", false},
      {{"--download_retry_wait= 1"}, "\"download_retry_wait\"", false},
      {{"--http_max_connections=1e3"}, "\"http_server_max_connections\"", false},
      {{"--log_max_size=2097152"},
       "--log_max_size: The value \"2097152\" of \"log_max_size\" (section \"general\") is not a "
       "whole number of KiB from 0 to 2097151.",
       false},
      {{"--log_backup_count=-1"}, "\"log_backup_count\"", false},
      {{"--auto_commit_interval=soon"}, "a whole number of minutes", false},
      {{"--http_port=9090", "--http_port=x"}, "\"x\" of \"http_server_port\"", false},
      // Booleans as the daemon reads them.
      {{"--http_enable=maybe"}, "--http_enable: The value \"maybe\"", false},
      {{"--test_mode_enable=ture"},
       "\"testmode\" (section \"qem.general\") is not true, false",
       false},
      {{"--auto_commit_enable=yes"}, "\"auto_commit_enable\"", false},
      {{"--proxy_enable=1"},
       "\"use_proxy\" (section \"communication\") is not true or false",
       false},
      {{"--schedule_enable=1"}, "--schedule_enable: The value \"1\"", false},
      // Levels and enumerations.
      {{"--log_level=loud"}, "\"log_level\" (section \"general\") is not one of debug", false},
      {{"--smtp_level=Info"}, "\"smtp_level\" (section \"qem.smtp\")", false},
      // Lists of servers and addresses.
      {{"--user_server_list=not-a-url"}, "\"http_server_list_user\"", false},
      {{"--user_server_list=true"}, "\"http_server_list_user\"", false},
      {{"--user_server_list=file:///etc/shadow"}, "\"http_server_list_user\"", false},
      {{"--user_server_list=" + longList},
       "The value of \"http_server_list_user\" (section \"qem.communication\") is 9000 bytes "
       "long; at most 8192 are accepted.",
       false},
      {{"--smtp_to=admin"}, "\"smtp_to\"", false},
      // Addresses the listeners could not take.
      {{"--http_ip=127.0.0.300"},
       "--http_ip: The value \"127.0.0.300\" of \"http_server_ip\" (section "
       "\"qem.communication\") is not an IPv4 address",
       false},
      {{"--http_ip=::"}, "--http_ip: The value \"::\"", false},
      {{"--interface=127.0.0.300"},
       "--interface: The value \"127.0.0.300\" of \"ip\" (section \"communication\") is not an "
       "IPv4 address",
       false},
      // Paths that must be absolute, and the program of a command.
      {{"--http_root=relative/www"}, "--http_root: The value \"relative/www\"", false},
      {{"--http_root=/"}, "\"http_server_root\"", false},
      {{"--start_after_update=evil.sh"},
       "\"start_after_update\" (section \"qem.general\") is not a command whose program is named "
       "by its absolute path",
       false},
      {{"--start_after_update=tools/after /abs"}, "\"start_after_update\"", false},
      // A password longer than its stored form holds, after an option that
      // its own handler saves first.
      {{"--sslcertificate=new.pem", "--smtp_auth_pass=" + std::string(51, 'p')},
       "The value of --smtp_auth_pass is 51 bytes long; at most 50 are accepted.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front().substr(0, 60) + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(FirstLine(r.err).find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_EQ(r.err.find("; qem --help lists the options and commands.\n") != std::string::npos,
              c.unknown)
        << r.err;
    EXPECT_EQ(ReadAll(ConfigPath()), before);
  }
  EXPECT_TRUE(fs::exists(served));  // no command ran either
  EXPECT_EQ(Log().find("abc="), std::string::npos);  // nor did the password reach the log
}

TEST_F(QemProgramTest, HelpListsOptionsAndCommandsAndChangesNothing) {
  ASSERT_EQ(Run({"--http_root=" + root_ + "/www"}).status, 0);
  const std::string before = ReadAll(ConfigPath());
  struct Case {
    std::vector<std::string> args;
    bool otherUser = false;
  };
  const Case cases[] = {
      {{"--help"}},
      {{"-h"}},
      {{"--http_port=9090", "--help"}},  // the list only: nothing is set
      {{"--bogus", "-h"}},               // the list wins over a refusal
      // A user who may neither write the log nor read the configuration.
      {{"--help"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.otherUser ? "as another user " : "") + c.args.front());
    const Result r = c.otherUser ? RunAsOtherUser(c.args) : Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = Stdout();
    EXPECT_EQ(FirstLine(out).rfind("Usage: qem", 0), 0u) << out;
    for (const char* word : {"--http_port=", "--download_receive_timeout=", "--sslpassword=",
                             "--checksslcert=", "--get_updates", "--delete_http_root", "-h"}) {
      EXPECT_NE(out.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(ReadAll(ConfigPath()), before);
  }
  // A broken configuration file does not stand in the way of the list, and
  // is left as it is.
  WriteText(ConfigPath(), "<configuration><section name=");
  const Result r = Run({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FirstLine(Stdout()).rfind("Usage: qem", 0), 0u);
  EXPECT_EQ(ReadAll(ConfigPath()), "<configuration><section name=");
}

TEST_F(QemProgramTest, ACommandThatNeedsRootSaysSoInOneLine) {
  ASSERT_EQ(Run({"--http_root=" + root_ + "/www"}).status, 0);
  const std::string before = ReadAll(ConfigPath());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--http_port=9090"}, {"--password=secret"}, {"--get_updates"}, {}}) {
    SCOPED_TRACE(args.empty() ? "(daemon)" : args.front());
    const Result r = RunAsOtherUser(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(ConfigPath()), before);
  }
}

TEST_F(QemProgramTest, InstalledLayoutHoldsTheServiceDescriptionAndOnlyASampleCatalogue) {
  const std::string dest = root_ + "/dest";
  const std::string build = fs::path(QEM_BIN_DIR).parent_path().string();
  const std::string install =
      "DESTDIR='" + dest + "' cmake --install '" + build + "' >'" + root_ + "/install.out' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << ReadAll(root_ + "/install.out");
  const std::string program = dest + "/usr/lib/Telvana/qem";
  for (const char* file : {"qem", "qem_msg.qxr", "EnterpriseQEM.wsdl", "qem_index.htm",
                           "mail_template_qemstatus.txt"}) {
    EXPECT_TRUE(fs::exists(program + "/" + file)) << file;
  }
  EXPECT_NE(ReadAll(program + "/EnterpriseQEM.wsdl").find("urn:EnterpriseQEM"), std::string::npos);
  EXPECT_EQ(Mode(program + "/ssl"), 0700u);
  // The one unit, which the README has systemd start at boot; without
  // systemd, "install" refuses in one line and writes no unit of its own.
  const std::string unit = dest + "/lib/systemd/system/qem.service";
  EXPECT_NE(ReadAll(unit).find("\nExecStart=/usr/lib/Telvana/qem/qem\n"), std::string::npos);
  EXPECT_NE(ReadAll(std::string(QEM_SOURCE_DIR) + "/README.md").find("`systemctl enable qem.service`"),
            std::string::npos);
  if (!fs::exists("/run/systemd/system")) {
    const int refused = std::system(("QEM_ROOT='" + dest + "' '" + program + "/qem' install 2>'" +
                                     root_ + "/install.err'")
                                        .c_str());
    EXPECT_NE(WEXITSTATUS(refused), 0);
    EXPECT_EQ(ReadAll(root_ + "/install.err"),
              "qem: Cannot install qem: systemd is not running on this machine\n");
    EXPECT_FALSE(fs::exists(dest + "/etc/systemd"));
  }
  if (fs::exists(std::string(QEM_SOURCE_DIR) + "/data/qemproducts.xml")) {
    GTEST_SKIP() << "the source tree has a real catalogue, which is installed as it is";
  }
  EXPECT_FALSE(fs::exists(program + "/qemproducts.xml"));
  EXPECT_TRUE(fs::exists(program + "/qemproducts.xml.sample"));

  // The installed program, rooted in the installation: configured at once,
  // and a command that needs the catalogue says where it belongs.
  const std::string env = "QEM_ROOT='" + dest + "' ";
  const std::string qem = env + "'" + program + "/qem' ";
  ASSERT_EQ(std::system((qem + "--http_root='" + dest + "/www' 2>/dev/null").c_str()), 0);
  const int raw = std::system((qem + "--log_products >/dev/null 2>'" + root_ + "/err'").c_str());
  EXPECT_NE(WEXITSTATUS(raw), 0);
  const std::string err = ReadAll(root_ + "/err");
  EXPECT_NE(err.find(program + "/qemproducts.xml cannot be read: the file does not exist"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("qemproducts.xml.sample"), std::string::npos) << err;
}

}  // namespace
