#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cfgtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> folderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  Error loadText(const std::string& yaml, Config& cfg) {
    writeFile(path_, yaml);
    return loadConfig(path_, cfg);
  }
  TempDir dir_;
  std::string path_ = dir_.file("config.yaml");
};

// ---- loadConfig ----

struct DecodeCase {
  const char* yaml;
  Config want;
};

TEST_F(ConfigFileTest, LoadDecodesEveryValueForm) {
  const DecodeCase cases[] = {
      {"", {}},
      {"# only a comment\n\n# and another\n", {}},
      {"---\n...\n", {}},
      {"~\n", {}},
      {"tunnel_id: 123\napi_key: 0x10\n", {"123", "", "0x10", {}, false}},
      {"tunnel_id: 1.50\napi_key: yes\n", {"1.50", "", "yes", {}, false}},
      {"tunnel_id: ~\nserver_url: null\napi_key:\ntargets:\nenable_script_runner:\n", {}},
      {"tunnel_id: \"null\"\napi_key: !!str ~\n", {"null", "", "~", {}, false}},
      {"tunnel_id: '  site one  '\napi_key: \"\\tk\\n\"\n", {"site one", "", "k", {}, false}},
      {"other: {x: [1, 2]}\nlist: [a]\ntunnel_id: t\n", {"t", "", "", {}, false}},
      {"targets:\n  ' db ': '  10.0.0.5:5432  '\n  7: 8\n  empty:\n",
       {"", "", "", {{" db ", "10.0.0.5:5432"}, {"7", "8"}, {"empty", ""}}, false}},
      {"targets: {a: 'h:1', b: h:2}\n", {"", "", "", {{"a", "h:1"}, {"b", "h:2"}}, false}},
      {"base: &addr h:1\ntargets:\n  a: *addr\n", {"", "", "", {{"a", "h:1"}}, false}},
      {"server_url: https://h\n", {"", "wss://h/ws/tunnels", "", {}, false}},
      {"server_url: h\n", {"", "h", "", {}, false}},
      {"\xEF\xBB\xBFtunnel_id: caf\xC3\xA9\n", {"caf\xC3\xA9", "", "", {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    Error err = loadText(c.yaml, cfg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(cfg, c.want);
  }
}

TEST_F(ConfigFileTest, LoadAcceptsTheYaml11BooleanWords) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {"True", true},   {"TRUE", true},   {"yes", true},   {"Yes", true},
      {"YES", true},    {"y", true},      {"Y", true},      {"on", true},    {"On", true},
      {"ON", true},     {"!!bool yes", true}, {"false", false}, {"False", false}, {"FALSE", false},
      {"no", false},    {"No", false},    {"NO", false},    {"n", false},    {"N", false},
      {"off", false},   {"Off", false},   {"OFF", false},   {"~", false},    {"", false},
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    Config cfg;
    cfg.EnableScriptRunner = !want;
    ASSERT_FALSE(loadText(std::string("enable_script_runner: ") + word + "\n", cfg));
    EXPECT_EQ(cfg.EnableScriptRunner, want);
  }
}

TEST_F(ConfigFileTest, LoadRejectsWrongKindsRepeatsAndBrokenSyntax) {
  const std::pair<const char*, const char*> cases[] = {
      {"tunnel_id: [a]\n", "line 1, column 12: tunnel_id must be text, not a list"},
      {"api_key:\n  a: b\n", "line 2, column 3: api_key must be text, not a mapping"},
      {"targets: [a, b]\n", "targets must be a mapping of names to addresses, not a list"},
      {"targets: db:5432\n", "targets must be a mapping of names to addresses, not a single value"},
      {"targets:\n  db: [1]\n", "the address of target \"db\" must be text, not a list"},
      {"targets:\n  [a]: b\n", "a key must be text, not a list"},
      {"enable_script_runner: [true]\n", "enable_script_runner must be true or false, not a list"},
      {"enable_script_runner: \"true\"\n", "enable_script_runner must be true or false, not \"true\""},
      {"enable_script_runner: tRUE\n", "not \"tRUE\""},
      {"enable_script_runner: 1\n", "not \"1\""},
      {"tunnel_id: a\ntunnel_id: b\n", "line 2, column 1: key \"tunnel_id\" is repeated (first at line 1)"},
      {"x: 1\n\"x\": 2\n", "key \"x\" is repeated"},
      {"targets:\n  db: h:1\n  db: h:2\n", "line 3, column 3: key \"db\" is repeated (first at line 2)"},
      {"just text\n", "the document must be a mapping of keys to values, not a single value"},
      {"- tunnel_id: a\n", "the document must be a mapping of keys to values, not a list"},
      {"tunnel_id: a: b\n", "line 1"},
      {"tunnel_id: \"open", "line 1, column 17: "},
      {"targets:\n  db: [h:1\n", "line"},
  };
  for (const auto& [yaml, reason] : cases) {
    SCOPED_TRACE(yaml);
    Config cfg{"before", "", "", {}, false};
    Error err = loadText(yaml, cfg);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), StartsWith(path_ + " is not valid YAML: "));
    EXPECT_THAT(err.text(), HasSubstr(reason));
    EXPECT_EQ(cfg.TunnelID, "before");  // nothing of the partial record leaks out
  }
}

TEST_F(ConfigFileTest, MissingFileOrFolderIsErrConfigMissing) {
  Config cfg;
  for (const auto& p : {dir_.file("none.yaml"), dir_.file("no-folder/config.yaml")}) {
    Error err = loadConfig(p, cfg);
    EXPECT_TRUE(err.is(errConfigMissing)) << p;
    EXPECT_EQ(err.text(), "config file not found");
  }
  // A file standing where a folder of the path should be.
  writeFile(dir_.file("plain"), "x");
  EXPECT_TRUE(loadConfig(dir_.file("plain/config.yaml"), cfg).is(errConfigMissing));
}

TEST_F(ConfigFileTest, UnreadableFileKeepsTheSystemErrorRecognisable) {
  Config cfg;
  Error err = loadConfig(dir_.path().string(), cfg);  // a folder cannot be read as a file
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(errConfigMissing));
  EXPECT_THAT(err.text(), StartsWith("cannot read " + dir_.path().string() + ": "));
  EXPECT_EQ(err.sys(), boost::system::errc::is_a_directory);
}

// Whatever stands at the path, the load answers at once and holds at most
// the bound: nothing but a regular file is read, and none larger than 4 MiB.
TEST_F(ConfigFileTest, OnlyARegularFileOfAtMostTheBoundIsRead) {
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);  // nobody writes: an open that waits never ends
  writeFile(dir_.file("bound.yaml"), "#" + std::string((4 << 20) - 2, 'x') + "\n");
  writeFile(dir_.file("over.yaml"), "#" + std::string((4 << 20) - 1, 'x') + "\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir_.file("fifo"), "not a regular file"},
      {dir_.file("over.yaml"), "larger than 4194304 bytes"},
      {dir_.file("bound.yaml"), ""},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    Config cfg{"before", "", "", {}, false};
    Error err = loadConfig(path, cfg);
    if (reason.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(cfg, Config{});
      continue;
    }
    EXPECT_EQ(err.text(), "cannot read " + path + ": " + reason);
    EXPECT_FALSE(err.is(errConfigMissing));
    EXPECT_EQ(cfg.TunnelID, "before");
  }
  Config cfg;
  EXPECT_EQ(loadConfig(dir_.file("over.yaml"), cfg).sys(), boost::system::errc::file_too_large);
}

// ---- normalizeConfig / normalizeServerURL ----

TEST(NormalizeServerURL, RewritesWebSchemesAndAddsTheTunnelPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h", "wss://h/ws/tunnels"},
      {"HTTP://h:8080/", "ws://h:8080/ws/tunnels"},
      {"wss://h/custom", "wss://h/custom"},
      {"h:443", "h:443"},
      {"h", "h"},
      {"", ""},
      {"  \t", ""},
      {"  https://h  \n", "wss://h/ws/tunnels"},
      {"WSS://h/ws/tunnels", "wss://h/ws/tunnels"},
      {"FTP://h", "ftp://h/ws/tunnels"},
      {"https://u:p@h:1/?q=1#f", "wss://u:p@h:1/ws/tunnels?q=1#f"},
      {"http://[::1]:80", "ws://[::1]:80/ws/tunnels"},
      {"https:///path", "https:///path"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(normalizeServerURL(raw), want) << raw;
}

TEST(NormalizeConfig, TrimsValuesButNotTargetNames) {
  Config cfg{" \tt-1\n", " https://h ", "\u00a0key ", {{" db ", " h:1\t"}}, true};
  normalizeConfig(cfg);
  EXPECT_EQ(cfg, (Config{"t-1", "wss://h/ws/tunnels", "key", {{" db ", "h:1"}}, true}));
}

// ---- saveConfig ----

TEST(ConfigFileText, LaysOutTheDocumentInFixedOrder) {
  Config cfg{"tunnel-1", "wss://h/ws/tunnels", "k", {{"db10", "h:10"}, {"db2", "h:2"}}, false};
  EXPECT_EQ(configFileText(cfg),
            "# corvellan Secure Gateway configuration, written by the setup page.\n"
            "# Open the setup page again with: corvellan-gateway setup\n"
            "# The API key below is a secret. Do not share or commit this file.\n"
            "tunnel_id: tunnel-1\n"
            "server_url: wss://h/ws/tunnels\n"
            "api_key: k\n"
            "targets:\n"
            "  db2: h:2\n"
            "  db10: h:10\n"
            "enable_script_runner: false\n");
  EXPECT_EQ(sortedKeys(cfg.Targets), (std::vector<std::string>{"db10", "db2"}));
}

TEST(ConfigFileText, WritesEmptyValuesAndTargets) {
  Config cfg{"", "", "", {}, true};
  EXPECT_THAT(configFileText(cfg), HasSubstr("\ntunnel_id: \"\"\n"
                                             "server_url: \"\"\n"
                                             "api_key: \"\"\n"
                                             "targets: {}\n"
                                             "enable_script_runner: true\n"));
}

TEST(ConfigFileText, NeverWrapsAndKeepsUnicode) {
  std::string longKey(5000, 'k');
  longKey += " and more words after a blank";
  Config cfg{"", "", longKey, {{"caf\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC:1"}}, false};
  std::string text = configFileText(cfg);
  EXPECT_THAT(text, HasSubstr("\napi_key: " + longKey + "\n"));
  EXPECT_THAT(text, HasSubstr("\n  caf\xC3\xA9: \xE6\x9D\xB1\xE4\xBA\xAC:1\n"));
}

TEST(SortedKeys, ByteOrder) {
  EXPECT_TRUE(sortedKeys({}).empty());
  EXPECT_EQ(sortedKeys({{"b", ""}, {"B", ""}, {"a", ""}, {"db10", ""}, {"db2", ""}}),
            (std::vector<std::string>{"B", "a", "b", "db10", "db2"}));
}

TEST_F(ConfigFileTest, EmptyAPIKeyIsWrittenQuotedAndLoadsEmpty) {
  Config cfg{"t", "", "", {{"db", "h:1"}}, false};
  ASSERT_FALSE(saveConfig(path_, cfg));
  EXPECT_THAT(readFile(path_), HasSubstr("\napi_key: \"\"\n"));
  Config back;
  ASSERT_FALSE(loadConfig(path_, back));
  EXPECT_EQ(back, cfg);
}

TEST_F(ConfigFileTest, SaveReplacesTheFileWithOwnerOnlyPermissions) {
  writeFile(path_, "old");
  ::chmod(path_.c_str(), 0644);
  ASSERT_FALSE(saveConfig(path_, Config{"t", "", "", {}, false}));
  EXPECT_THAT(readFile(path_), HasSubstr("tunnel_id: t\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"config.yaml"});
}

TEST_F(ConfigFileTest, SaveThroughALinkReplacesItsDestinationAndKeepsTheLink) {
  fs::create_directory(dir_.path() / "real");
  std::string dest = dir_.file("real/config.yaml");
  writeFile(dest, "old");
  fs::create_symlink("real/config.yaml", path_);

  ASSERT_FALSE(saveConfig(path_, Config{"via-link", "", "", {}, false}));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_THAT(readFile(dest), HasSubstr("tunnel_id: via-link\n"));
  EXPECT_EQ(folderEntries(dir_.path() / "real"), std::vector<std::string>{"config.yaml"});

  // A link to the link: both stay, the file at the end of the chain changes.
  std::string outer = dir_.file("outer.yaml");
  fs::create_symlink(path_, outer);
  ASSERT_FALSE(saveConfig(outer, Config{"via-chain", "", "", {}, false}));
  EXPECT_TRUE(fs::is_symlink(outer));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_THAT(readFile(dest), HasSubstr("tunnel_id: via-chain\n"));
}

// A linked folder is resolved too: the error names the file where the write
// really failed (a folder in the place of the file makes the rename fail).
TEST_F(ConfigFileTest, SaveThroughALinkedFolderNamesTheRealFileInItsError) {
  fs::create_directories(dir_.path() / "real" / "config.yaml" / "inside");
  fs::create_directory_symlink("real", dir_.path() / "linked");
  Error err = saveConfig(dir_.file("linked/config.yaml"), Config{"t", "", "", {}, false});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("cannot write " + fs::canonical(dir_.file("real/config.yaml")).string() + ": "));
}

// ---- saving: write failures / explainWriteError ----

TEST_F(ConfigFileTest, WriteFailureNamesTheDestinationAndLeavesNoTemporaryFile) {
  // Renaming a file over a folder fails after the temporary file was written.
  fs::create_directory(dir_.path() / "taken");
  writeFile(dir_.file("taken/inside"), "x");
  std::string dest = dir_.file("taken");
  Error err = saveConfig(dest, Config{"t", "", "", {}, false});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("cannot write " + dest + ": "));
  EXPECT_THAT(err.text(), ::testing::Not(HasSubstr(".taken-")));
  EXPECT_FALSE(err.cause());  // the cause is only read, not wrapped
  EXPECT_FALSE(err.sys());
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"taken"});

  std::string inMissingFolder = dir_.file("missing/config.yaml");
  EXPECT_EQ(saveConfig(inMissingFolder, Config{"t", "", "", {}, false}).text(),
            "cannot write " + inMissingFolder + ": " +
                boost::system::error_code(ENOENT, boost::system::system_category()).message());
}

TEST(ExplainWriteError, AccessDeniedHasItsOwnText) {
  const std::string want =
      "cannot write /x/config.yaml: access denied. Move the gateway program to a folder you can write to, "
      "for example your Documents folder, and start it again";
  for (int e : {EACCES, EPERM}) {
    Error cause = Error::fromCode(boost::system::error_code(e, boost::system::system_category()));
    Error err = explainWriteError("/x/config.yaml", Error::wrap("open: " + cause.text(), cause));
    EXPECT_EQ(err.text(), want);
    EXPECT_FALSE(err.sys());
  }
  EXPECT_EQ(explainWriteError("/x/config.yaml", Error::make("disk on fire")).text(),
            "cannot write /x/config.yaml: disk on fire");
}

// Root bypasses permission checks, so the write runs in a child process that
// has become the unprivileged user nobody.
TEST_F(ConfigFileTest, WriteIntoAReadOnlyFolderIsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  constexpr uid_t kNobody = 65534;
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::path folder = dir_.path() / "ro";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  std::string dest = (folder / "config.yaml").string();
  writeFile(dest, "old contents");
  const std::string want = "cannot write " + dest +
                           ": access denied. Move the gateway program to a folder you can write to, for "
                           "example your Documents folder, and start it again";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    Error err = saveConfig(dest, Config{"t", "", "", {}, false});
    ::_exit(err && err.text() == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody; 1: wrong or no error";
  EXPECT_EQ(readFile(dest), "old contents");
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"config.yaml"});
}

}  // namespace
}  // namespace cv
