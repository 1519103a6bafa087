#include "desktop/desktop.h"

#include "base/fileio.h"
#include "base/log.h"
#include "script/script_fixture.h"
#include "service/token.h"
#include "support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace cv {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEvent, KeysInOrderEmptyOnesLeftOutHtmlEscaped) {
  desktopEvent e;
  e.Type = "preview";
  e.State = "connected";
  e.Message = "a <b> & c";
  e.ID = "7";
  e.Engines = {"bash", "vbs"};
  e.TunnelID = "site";
  e.ServerURL = "10.0.0.5:443";
  e.Targets = {{"db", "h:1"}, {"web", "w&x:2"}};
  EXPECT_EQ(encodeDesktopEvent(e),
            R"({"type":"preview","state":"connected","message":"a \u003cb\u003e \u0026 c","id":"7",)"
            R"("engines":["bash","vbs"],"tunnelId":"site","serverUrl":"10.0.0.5:443",)"
            R"("targets":[{"name":"db","address":"h:1"},{"name":"web","address":"w\u0026x:2"}]})"
            "\n");

  // Empty strings and lists leave out their keys altogether. The line feed at the end stays, since
  // it separates one event from the next.
  desktopEvent empty;
  empty.Type = "configured";
  EXPECT_EQ(encodeDesktopEvent(empty), "{\"type\":\"configured\"}\n");

  desktopEvent status;
  status.Type = "status";
  status.State = "stopped";
  status.Message = "x";
  EXPECT_EQ(encodeDesktopEvent(status), "{\"type\":\"status\",\"state\":\"stopped\",\"message\":\"x\"}\n");
}

TEST(DesktopTargets, AscendingByteOrderAddressesAsConfigured) {
  Config cfg;
  // Byte order differs from naturalLess: "DB" comes first because capitals have lower byte values,
  // and "db10" comes before "db2" because '1' is less than '2'.
  cfg.Targets = {{"web", "w:80"}, {"db2", "d2:1"}, {"db10", "d10:1"}, {"DB", "h\\SQLEXPRESS"}};
  EXPECT_EQ(desktopTargets(cfg), (std::vector<desktopTarget>{
                                     {"DB", "h\\SQLEXPRESS"}, {"db10", "d10:1"}, {"db2", "d2:1"}, {"web", "w:80"}}));
  EXPECT_TRUE(desktopTargets(Config{}).empty());
}

TEST(DesktopCommand, DecodesObjectsAndNullRefusesTheRest) {
  struct Case {
    std::string line, type, token, id;
  };
  // Key names match in any letter case, unknown keys are skipped, and a null field stays empty. A
  // bare null decodes without error into an empty command, which the bridge later treats as an
  // unknown one.
  for (const Case& c : std::vector<Case>{
           {R"({"type":"preview","token":"cvi1.x","id":"1"})", "preview", "cvi1.x", "1"},
           {R"( {"TYPE":"connect","Token":"t","extra":{"a":[1]}} )", "connect", "t", ""},
           {R"({"type":"disconnect","id":null})", "disconnect", "", ""},
           {"null", "", "", ""},
           {"{}", "", "", ""},
       }) {
    desktopCommand cmd;
    Error err = decodeDesktopCommand(c.line, cmd);
    ASSERT_FALSE(err) << c.line << ": " << err.text();
    EXPECT_EQ(cmd.Type, c.type) << c.line;
    EXPECT_EQ(cmd.Token, c.token) << c.line;
    EXPECT_EQ(cmd.ID, c.id) << c.line;
  }
  // A known field of the wrong type refuses the whole line, and so does a second JSON value after
  // the first.
  for (const char* line : {"", "   ", "not json", "[]", R"("connect")", "42", R"({"type":"connect"} {})",
                           R"({"type":5})", R"({"type":"preview","id":7})", R"({"type":"connect","token":["a"]})"}) {
    desktopCommand cmd;
    EXPECT_TRUE(decodeDesktopCommand(line, cmd)) << line;
  }
}

class CommandLines : public ::testing::Test {
 protected:
  // Reads `content` from a file through readCommandLines.
  Error read(const std::string& content, size_t maxLine = kMaxCommandLine) {
    std::string path = dir.write("input", content);
    Error openErr;
    int fd = openForReading(path, openErr);
    EXPECT_GE(fd, 0) << openErr.text();
    Error err = readCommandLines(fd, maxLine, [&](std::string_view line) { lines.emplace_back(line); });
    ::close(fd);
    return err;
  }
  cvtest::TempDir dir;
  std::vector<std::string> lines;
};

TEST_F(CommandLines, LineFeedsEndLinesCarriageReturnsGoLastLineCounts) {
  EXPECT_FALSE(read("a\r\n\n  b \nc\rd\r\nlast"));
  // One carriage return is dropped in front of a line feed, so "c\rd\r" becomes "c\rd". Blanks and
  // empty lines are kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "  b ", "c\rd", "last"}));
}

TEST_F(CommandLines, UpToOneMebibyteAcceptedALongerLineEndsTheInput) {
  // A line of exactly the limit is still accepted, both with a line feed behind it and as the last
  // line without one.
  std::string longest(kMaxCommandLine, 'x');
  EXPECT_FALSE(read(longest + "\n" + longest));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], longest);
  EXPECT_EQ(lines[1], longest);

  lines.clear();
  // One character over the limit ends the reading with an error. The line before it has already
  // been delivered, and the one after it is not.
  EXPECT_TRUE(read("first\n" + longest + "y\nnever\n"));
  EXPECT_EQ(lines, (std::vector<std::string>{"first"}));

  lines.clear();
  EXPECT_TRUE(read("first\n" + longest + "y"));  // the last line, without a line feed
  EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
}

TEST_F(CommandLines, TheLimitHoldsWhenALineFeedArrivesInTheSameRead) {
  // With a limit of 5, "12345" passes and "123456" fails although its line feed is already at
  // hand. The length has to be checked on complete lines too, not just while waiting for more
  // input.
  EXPECT_TRUE(read("12345\n123456\nafter\n", 5));
  EXPECT_EQ(lines, (std::vector<std::string>{"12345"}));
}

// Holds a bridge whose configuration file lies in a temporary folder and whose events land in a
// vector. The order of the members matters: configPath is built from dir, and the bridge takes
// configPath and writes to events, so those must be constructed first.
class Bridge : public ::testing::Test {
 protected:
  static constexpr const char* kServer = "wss://10.0.0.5/ws/tunnels";

  cvtest::TempDir dir;
  std::string configPath = dir.path() + "/gateway.yaml";
  std::vector<std::string> events;
  desktopBridge bridge{[this](std::string_view line) {
                         events.emplace_back(line);
                         return Error{};
                       },
                       configPath, kServer};

  // A configuration without problems, which the cases below change in one or two places.
  static Config usable() { return Config{"site-a", kServer, "cvk_1", {{"db", "10.0.0.7:5432"}}, true}; }
};

TEST_F(Bridge, ConfigProblemChecksInOrder) {
  // Applies a change to a fresh copy of the usable configuration, so the cases do not affect one
  // another.
  auto with = [](auto change) {
    Config c = usable();
    change(c);
    return std::optional<Config>(c);
  };
  // The URLs name no port, and the message shows 443, the default for wss.
  const std::string mismatch =
      "This gateway code is for other.example:443, but this app uses 10.0.0.5:443. Create the code in the corvellan "
      "this app shows.";
  struct Case {
    const char* name;
    std::optional<Config> cfg;
    Error err;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {"usable", usable(), {}, ""},
           {"load error", std::nullopt, Error::make("gateway.yaml is not valid YAML: line 2"),
            "gateway.yaml is not valid YAML: line 2"},
           {"missing file", std::nullopt, errConfigMissing, "No configuration found at " + configPath + "."},
           {"configuration-level issue", with([](Config& c) { c.APIKey.clear(); }), {},
            "The configuration in " + configPath +
                " is incomplete:\n  - api_key: is missing. Create an API key in corvellan under API Keys and paste it "
                "here."},
           {"target-level issues", with([](Config& c) { c.Targets = {{"Db", "h:1"}, {"web", "nope"}}; }), {},
            "The gateway code is not valid:\n"
            "  - target \"Db\": use only lowercase letters, digits, - and _ in target names. The name becomes the "
            "host name of the connection URL in corvellan.\n"
            "  - target \"web\": address \"nope\" must be host:port, for example 192.168.1.50:5432, or a SQL Server "
            "instance as host\\INSTANCE."},
           {"other server", with([](Config& c) { c.ServerURL = "wss://other.example/ws/tunnels"; }), {}, mismatch},
           {"other server and a target issue", with([](Config& c) {
              // With both problems present the target issue is reported, which fixes the order:
              // issues of the configuration itself come before the comparison of servers.
              c.ServerURL = "wss://other.example/ws/tunnels";
              c.Targets["x y"] = "h:1";
            }),
            {},
            "The gateway code is not valid:\n  - target \"x y\": use only lowercase letters, digits, - and _ in target "
            "names. The name becomes the host name of the connection URL in corvellan."},
           {"same host, other scheme", with([](Config& c) { c.ServerURL = "ws://10.0.0.5:443/ws/tunnels"; }), {},
            "This gateway code is for 10.0.0.5:443, but this app uses 10.0.0.5:443. Create the code in the corvellan "
            "this app shows."},
       }) {
    EXPECT_EQ(bridge.configProblem(c.cfg, c.err), c.problem) << c.name;
  }
}

TEST_F(Bridge, ParseTokenTurnsTheScriptRunnerOnAndReportsDecodingErrors) {
  Config cfg{"site-a", "https://10.0.0.5", "cvk_1", {}, false};  // no targets: valid only with the runner
  Config parsed;
  // The token carries the runner switched off and an https address without a path. After parsing,
  // the runner is on and the address has become the wss form with /ws/tunnels.
  EXPECT_EQ(bridge.parseToken(encodeInstallToken(cfg), parsed), "");
  EXPECT_TRUE(parsed.EnableScriptRunner);
  EXPECT_EQ(parsed.ServerURL, kServer);

  // The prefix "cvi1." is accepted and the rest is decoded. In "QU JD" the blank is at offset 2,
  // counted from zero, which is the byte the message names.
  EXPECT_EQ(bridge.parseToken("cvi1.QU JD", parsed),
            "the install token is damaged (illegal base64 data at input byte 2). Copy the whole command from "
            "corvellan again");
  EXPECT_EQ(bridge.parseToken("hello", parsed),
            "this is not a gateway install token. Copy the whole command from corvellan again");
}

TEST_F(Bridge, PreviewShowsHostPortTargetsAndFoundEnginesOrTheProblem) {
  // The variable points to a folder with a single script host, so the answer lists "vbs" as its
  // one engine.
  cvtest::ScopedEnv root("SystemRoot", cvtest::scriptHostRoot());  // has System32/cscript.exe only
  Config cfg{"site-a", "https://10.0.0.5", "cvk_1", {{"web", "10.0.0.8:80"}, {"db", "10.0.0.7:5432"}}, false};
  bridge.preview("req-1", encodeInstallToken(cfg));
  // The second code is for another server. Its answer has the problem text and no targets, and the
  // empty request id leaves out the "id" key.
  cfg.ServerURL = "wss://other.example/ws/tunnels";
  bridge.preview("", encodeInstallToken(cfg));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"({"type":"preview","id":"req-1","engines":["vbs"],"tunnelId":"site-a","serverUrl":"10.0.0.5:443",)"
            R"("targets":[{"name":"db","address":"10.0.0.7:5432"},{"name":"web","address":"10.0.0.8:80"}]})"
            "\n");
  EXPECT_EQ(events[1],
            R"({"type":"preview","message":"This gateway code is for other.example:443, but this app uses )"
            R"(10.0.0.5:443. Create the code in the corvellan this app shows."})"
            "\n");
  // A preview must not save anything; the file is written by connect.
  EXPECT_FALSE(fs::exists(configPath));
}

TEST_F(Bridge, ConnectRefusalsLeaveEverythingAsItWas) {
  // The quotes around the token hide its prefix, so it is refused before any file is touched.
  bridge.connect("\"cvi1.abc\"");
  Config cfg = usable();
  // This bridge writes into a folder that does not exist. Its token is valid, so the failure comes
  // from saving the file.
  desktopBridge elsewhere{[this](std::string_view line) {
                            events.emplace_back(line);
                            return Error{};
                          },
                          dir.path() + "/missing/gateway.yaml", kServer};
  elsewhere.connect(encodeInstallToken(cfg));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            "{\"type\":\"connectError\",\"message\":\"this is not a gateway install token. Copy the whole command "
            "from corvellan again\"}\n");
  // A search from position 0 that returns 0 means the text starts this way. The system's own
  // reason follows and is left open.
  EXPECT_EQ(events[1].rfind("{\"type\":\"connectError\",\"message\":\"cannot write " + dir.path() +
                                "/missing/gateway.yaml: ",
                            0),
            0u)
      << events[1];
  EXPECT_FALSE(fs::exists(configPath));
}

TEST_F(Bridge, DisconnectThatCannotRemoveTheFileReportsIt) {
  // A folder with something in it takes the place of the file. Removing it fails because it is not
  // empty, which does not depend on file permissions.
  fs::create_directories(configPath + "/inside");
  bridge.disconnect();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "{\"type\":\"connectError\",\"message\":\"Cannot remove the gateway configuration: remove " +
                           configPath + ": Directory not empty\"}\n");
  EXPECT_TRUE(fs::exists(configPath));
}

// Collects log entries without their date and time, so that they can be compared with fixed text.
class CaptureLog : public LogSink {
 public:
  bool writeEntry(std::string_view entry) override {
    std::string e(entry);
    // The inner find gives the first blank and the outer one the second. For "D T text" these are
    // 1 and 3, and the copy starts at 4 with "text".
    entries.push_back(e.substr(e.find(' ', e.find(' ') + 1) + 1));  // without date and time
    return true;
  }
  std::vector<std::string> entries;
};

TEST_F(Bridge, LinesThatAreNotCommandsAreLoggedAndAnswerNothing) {
  auto log = std::make_shared<CaptureLog>();
  setLogOutput(log);
  // The first four lines fail to decode. The others decode but name no known command: "Preview" is
  // refused because command names, unlike keys, must match in letter case.
  for (const char* line : {"not json", "", "[1]", R"({"type":1})", "null", R"({"type":"Preview","id":"1"})",
                           R"({"id":"2"})", R"({"type":"ping"})"}) {
    bridge.handleLine(line);
  }
  // The usual output is put back before the checks, so later tests do not write into this sink.
  setLogOutput(stderrAndRingSink());
  EXPECT_TRUE(events.empty());
  const std::string notJson = "Ignoring a message from the desktop app that is not JSON\n";
  EXPECT_EQ(log->entries, (std::vector<std::string>{notJson, notJson, notJson, notJson,
                                                     "Ignoring unknown desktop command \"\"\n",
                                                     "Ignoring unknown desktop command \"Preview\"\n",
                                                     "Ignoring unknown desktop command \"\"\n",
                                                     "Ignoring unknown desktop command \"ping\"\n"}));
}

TEST_F(Bridge, AWriteFailureIsLoggedAndIgnored) {
  auto log = std::make_shared<CaptureLog>();
  setLogOutput(log);
  // The callback reports an error for each event. The token "x" is no valid code, yet the preview
  // still tries to send an answer, and that attempt produces the one log entry.
  desktopBridge broken{[](std::string_view) { return Error::make("write /dev/stdout: broken pipe"); }, configPath,
                       kServer};
  broken.preview("1", "x");
  setLogOutput(stderrAndRingSink());
  EXPECT_EQ(log->entries,
            (std::vector<std::string>{"Cannot write to the desktop app: write /dev/stdout: broken pipe\n"}));
}

}  // namespace
}  // namespace cv
