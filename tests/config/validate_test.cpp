#include "config/validate.h"

#include "base/buildinfo.h"
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv {
namespace {

const std::string kNameForm =
    "use only lowercase letters, digits, - and _ in target names. The name becomes the host name of the "
    "connection URL in corvellan.";
const std::string kReserved = "\"runner\" is reserved for the script runner. Choose another name.";

std::string addressIssue(const std::string& addr) {
  return "address \"" + addr + "\" must be host:port, for example 192.168.1.50:5432, or a SQL Server instance as "
         "host\\INSTANCE.";
}
std::string portIssue(const std::string& port) { return "port \"" + port + "\" must be a number from 1 to 65535."; }

std::vector<std::string> messages(const std::vector<configIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.Message);
  return out;
}

Config validConfig() {
  return Config{"site", "wss://h/ws/tunnels", "k", {{"db", "h:1"}}, false};
}

TEST(ValidateConfig, EmptyConfigGivesFourIssuesInOrder) {
  auto issues = validateConfig(Config{});
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0], (configIssue{"tunnel_id", "",
                                    "is missing. Choose a name for this gateway, for example the customer or site name."}));
  EXPECT_EQ(issues[1], (configIssue{"api_key", "",
                                    "is missing. Create an API key in corvellan under API Keys and paste it here."}));
  EXPECT_EQ(issues[2], (configIssue{"server_url", "",
                                    std::string("is missing. For corvellan cloud use ") + defaultServerURL + "."}));
  EXPECT_EQ(issues[3], (configIssue{"targets", "",
                                    "add at least one target: a name and the host:port the gateway connects to."}));
}

TEST(ValidateConfig, ScriptRunnerMakesAnEmptyTargetListValid) {
  Config cfg = validConfig();
  cfg.Targets.clear();
  EXPECT_EQ(validateConfig(cfg).size(), 1u);
  cfg.EnableScriptRunner = true;
  EXPECT_TRUE(validateConfig(cfg).empty());
}

TEST(ValidateConfig, TunnelIDMustBeOneLine) {
  for (const char* id : {"a\nb", "a\rb", "\n"}) {
    Config cfg = validConfig();
    cfg.TunnelID = id;
    EXPECT_EQ(validateConfig(cfg), (std::vector<configIssue>{{"tunnel_id", "", "must be a single line."}})) << id;
  }
  for (const char* id : {"Site One", "ACME GmbH", "x"}) {
    Config cfg = validConfig();
    cfg.TunnelID = id;
    EXPECT_TRUE(validateConfig(cfg).empty()) << id;
  }
}

// The tunnel ID and the key go into request headers and log lines: control
// characters and lengths no real value has are configuration problems.
TEST(ValidateConfig, TunnelIDAndKeyMustFitInAHeader) {
  const std::string idTooLong = "must be at most 4096 bytes long. Choose a shorter name.";
  const std::string idControl = "must not contain control characters such as tabs.";
  const std::string keyTooLong = "must be at most 4096 bytes long. Copy the API key from corvellan again.";
  const std::string keyControl = "must not contain control characters. Copy the API key from corvellan again.";
  struct Case {
    std::string id, key;
    std::vector<configIssue> want;
  } cases[] = {
      {std::string("t\0evil", 6), "k", {{"tunnel_id", "", idControl}}},
      {"a\tb", "k", {{"tunnel_id", "", idControl}}},
      {"a\x1b[31mb", "k", {{"tunnel_id", "", idControl}}},
      {"a\x7f", "k", {{"tunnel_id", "", idControl}}},
      {std::string(4096, 'x'), std::string(4096, 'k'), {}},
      {"Caf\xC3\xA9 M\xC3\xBCller", "cvk_a-b_c.d", {}},
      {std::string(4097, 'x'), "k", {{"tunnel_id", "", idTooLong}}},
      {std::string(4097, 'x') + "\n", "k", {{"tunnel_id", "", idTooLong}, {"tunnel_id", "", "must be a single line."}}},
      {"site", std::string(4097, 'k'), {{"api_key", "", keyTooLong}}},
      {"site", std::string("k\0k", 3), {{"api_key", "", keyControl}}},
      {"site", "k\r\nX-Evil: 1", {{"api_key", "", keyControl}}},
      {"a\tb", std::string(200000, 'k') + "\x01", {{"tunnel_id", "", idControl}, {"api_key", "", keyTooLong},
                                                  {"api_key", "", keyControl}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20) + " / " + c.key.substr(0, 20));
    Config cfg = validConfig();
    cfg.TunnelID = c.id;
    cfg.APIKey = c.key;
    EXPECT_EQ(validateConfig(cfg), c.want);
  }
}

TEST(ValidateConfig, TargetIssuesFollowInByteOrderOfNames) {
  Config cfg = validConfig();
  cfg.Targets = {{"b", "bad-b"}, {"a", "bad-a"}, {"B", "h:1"}};
  auto issues = validateConfig(cfg);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0], (configIssue{"targets", "B", kNameForm}));
  EXPECT_EQ(issues[1], (configIssue{"targets", "a", addressIssue("bad-a")}));
  EXPECT_EQ(issues[2], (configIssue{"targets", "b", addressIssue("bad-b")}));
}

struct TargetCase {
  std::string name;
  std::string addr;
  std::vector<std::string> want;
};

TEST(ValidateTarget, NamesAndAddresses) {
  const TargetCase cases[] = {
      {"runner", "h:1", {kReserved}},
      {"Runner", "h:1", {kNameForm}},
      {std::string(63, 'a'), "h:1", {}},
      {std::string(64, 'a'), "h:1", {kNameForm}},
      {"-db", "h:1", {kNameForm}},
      {"db-", "h:1", {kNameForm}},
      {"_db", "h:1", {kNameForm}},
      {"db_1", "h:1", {}},
      {"7", "h:1", {}},
      {"a-b_c9", "h:1", {}},
      {"", "h:1", {kNameForm}},
      {"d b", "h:1", {kNameForm}},
      {"db\n", "h:1", {kNameForm}},
      {"caf\xC3\xA9", "h:1", {kNameForm}},
      {"db", "db\\SQLEXPRESS", {}},
      {"db", "db", {addressIssue("db")}},
      {"db", ":5432", {addressIssue(":5432")}},
      {"db", "", {addressIssue("")}},
      {"db", "db:0", {portIssue("0")}},
      {"db", "db:65536", {portIssue("65536")}},
      {"db", "db:-1", {portIssue("-1")}},
      {"db", "db:http", {portIssue("http")}},
      {"db", "db:", {portIssue("")}},
      {"db", "db:99999999999999999999", {portIssue("99999999999999999999")}},
      {"db", "db:5432", {}},
      {"db", "db:65535", {}},
      {"db", "db:1", {}},
      {"db", "[::1]:5432", {}},
      {"db", "https://db:8443/x", {}},
      {"db", "https://db", {addressIssue("https://db")}},
      {"db", "https://db:0/x", {portIssue("0")}},
      {"runner", "bad", {kReserved, addressIssue("bad")}},
      {"Runner!", "h:0", {kNameForm, portIssue("0")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.addr);
    auto issues = validateTarget(c.name, c.addr);
    EXPECT_EQ(messages(issues), c.want);
    for (const auto& i : issues) {
      EXPECT_EQ(i.Field, "targets");
      EXPECT_EQ(i.Target, c.name);
    }
  }
}

TEST(ValidateServerURL, PathAndScheme) {
  const std::string endIn = " must end in /ws/tunnels, for example " + std::string(defaultServerURL) + ".";
  const std::string notValid = " is not a valid address. It looks like " + std::string(defaultServerURL) + ".";
  const std::pair<std::string, std::string> cases[] = {
      {"wss://10.0.0.5/ws/tunnels", ""},
      {"WSS://10.0.0.5/ws/tunnels", ""},
      {"ws://h:8080/ws/tunnels", ""},
      {"wss://h/ws/tunnels?x=1", ""},
      {"wss://h/prefix/ws/tunnels", ""},
      {"wss://10.0.0.5", "\"wss://10.0.0.5\"" + endIn},
      {"wss://10.0.0.5/ws/tunnels/", "\"wss://10.0.0.5/ws/tunnels/\"" + endIn},
      {"https://10.0.0.5/ws/tunnels", "\"https://10.0.0.5/ws/tunnels\"" + notValid},
      {"http://h/ws/tunnels", "\"http://h/ws/tunnels\"" + notValid},
      {"10.0.0.5", "\"10.0.0.5\"" + notValid},
      {"h:443", "\"h:443\"" + notValid},
      {"wss:///ws/tunnels", "\"wss:///ws/tunnels\"" + notValid},
      {"wss://h/%zz", "\"wss://h/%zz\"" + notValid},
      {" ", "\" \"" + notValid},
  };
  for (const auto& [raw, want] : cases) {
    auto issues = validateServerURL(raw);
    if (want.empty()) {
      EXPECT_TRUE(issues.empty()) << raw;
    } else {
      EXPECT_EQ(issues, (std::vector<configIssue>{{"server_url", "", want}})) << raw;
    }
  }
}

TEST(ConfigIssue, StringAndFormatIssues) {
  configIssue config{"tunnel_id", "", "must be a single line."};
  configIssue target{"targets", "d\"b", "port \"0\" must be a number from 1 to 65535."};
  EXPECT_EQ(config.String(), "tunnel_id: must be a single line.");
  EXPECT_EQ(target.String(), "target \"d\\\"b\": port \"0\" must be a number from 1 to 65535.");
  EXPECT_EQ(formatIssues({}), "");
  EXPECT_EQ(formatIssues({config}), "  - tunnel_id: must be a single line.");
  EXPECT_EQ(formatIssues({config, target}),
            "  - tunnel_id: must be a single line.\n"
            "  - target \"d\\\"b\": port \"0\" must be a number from 1 to 65535.");
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

Config usableConfig() {
  Config cfg;
  cfg.TunnelID = "site-1";
  cfg.ServerURL = "wss://127.0.0.1/ws/tunnels";
  cfg.APIKey = "cvk_test";
  cfg.Targets = {{"db", "127.0.0.1:5432"}};
  return cfg;
}

TEST(ConfigProblem, NamesTheCase) {
  EXPECT_EQ(configProblem("/etc/cv/config.yaml", std::nullopt, errConfigMissing),
            "No configuration found at /etc/cv/config.yaml.");
  EXPECT_EQ(configProblem("/p.yaml", std::nullopt, Error::wrap("while starting: config file not found", errConfigMissing)),
            "No configuration found at /p.yaml.");
  EXPECT_EQ(configProblem("/p.yaml", std::nullopt, Error::make("/p.yaml is not valid YAML: bad")),
            "/p.yaml is not valid YAML: bad");
  EXPECT_EQ(configProblem("/p.yaml", usableConfig(), Error{}), "");
}

TEST(ConfigProblem, OnlyConfigurationLevelIssuesBlock) {
  Config cfg = usableConfig();
  cfg.Targets["Bad"] = "nohost";  // target-level issues: not blocking
  EXPECT_EQ(configProblem("/p.yaml", cfg, Error{}), "");

  cfg.TunnelID = "";
  cfg.APIKey = "";
  EXPECT_EQ(configProblem("/p.yaml", cfg, Error{}),
            "The configuration in /p.yaml is incomplete:\n"
            "  - tunnel_id: is missing. Choose a name for this gateway, for example the customer or site name.\n"
            "  - api_key: is missing. Create an API key in corvellan under API Keys and paste it here.");
}

class CaptureSink : public LogSink {
 public:
  bool writeEntry(std::string_view entry) override {
    entries.emplace_back(entry.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
    return true;
  }
  std::vector<std::string> entries;
};

TEST(LogTargetWarnings, OneWarningPerTargetIssueInNameOrder) {
  auto capture = std::make_shared<CaptureSink>();
  setLogOutput(capture);
  Config cfg = usableConfig();
  cfg.TunnelID = "";  // configuration-level: never a warning
  cfg.Targets["zz"] = "nohost";
  cfg.Targets["Bad"] = "127.0.0.1:1";
  logTargetWarnings(cfg);
  setLogOutput(stderrAndRingSink());
  EXPECT_THAT(capture->entries,
              ::testing::ElementsAre(
                  "Warning: target \"Bad\": use only lowercase letters, digits, - and _ in target names. The name "
                  "becomes the host name of the connection URL in corvellan.\n",
                  "Warning: target \"zz\": address \"nohost\" must be host:port, for example 192.168.1.50:5432, or a "
                  "SQL Server instance as host\\INSTANCE.\n"));
}

}  // namespace
}  // namespace cv
