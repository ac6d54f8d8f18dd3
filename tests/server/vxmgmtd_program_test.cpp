// The vxmgmtd program as a person runs it: what --listen accepts, and the
// refusals that end `serve` before it listens, each with its reason and exit
// code (2 for a bad argument, 1 for a store it cannot use).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "management/protocol/message_catalogue.h"
#include "server/network/listen_address.h"
#include "server/open_file_limit.h"
#include "server/store/postgres_store.h"
#include "server/store/sqlite_store.h"
#include "tests/server/support/raw_agent.h"
#include "tests/support/child_process.h"
#include "tests/support/private_postgres.h"
#include "tests/support/temp_dir.h"

namespace vx::server {
namespace {

TEST(ListenAddressTest, IPv4AddressAndPortOrEveryInterface) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:13911", true, "0.0.0.0", 13911},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {":13911", true, "0.0.0.0", 13911},
      {"*:65535", true, "0.0.0.0", 65535},
      {"13911", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:12x", false, "", 0},
      {"localhost:13911", false, "", 0},
      {"[::1]:13911", false, "", 0},
      {"256.0.0.1:1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto parsed = ParseListenAddress(c.text, error);
    ASSERT_EQ(parsed.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(parsed->address, c.address);
    EXPECT_EQ(parsed->port, c.port);
  }
}

struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

ProgramRun RunProgram(const std::string& arguments) {
  ProgramRun run;
  const std::string command = std::string(VX_VXMGMTD) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(VxmgmtdProgramTest, ServeRefusesBadArgumentsAndUnusableStoresBeforeListening) {
  vx::test::TempDir dir;
  const auto newer = dir / "newer.db";
  { ASSERT_TRUE(OpenSqliteStore(newer).ok()); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 42", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  struct Case {
    std::string arguments;
    int exitCode;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"serve --listen 127.0.0.1:99999 --db " + (dir / "a.db").string(), 2, "is not a port"},
      {"serve --listen nowhere:1 --db " + (dir / "a.db").string(), 2, "is not an IPv4 address"},
      {"serve --enroll sometimes --db " + (dir / "a.db").string(), 2, "sometimes"},
      {"serve --listen 127.0.0.1:0 --db " + newer.string(), 1, "newer than this program's"},
      {"serve --listen 127.0.0.1:0 --db " + (dir / "missing-dir" / "x.db").string(), 1, "cannot create"},
      {"", 2, "A subcommand is required"},
      {"serve --max-agents 0", 2, "max-agents"},
      {"serve --help", 0, "--enroll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = RunProgram(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "a.db"));  // nothing was created for a refused argument
}

TEST(VxmgmtdProgramTest, ServeRefusesAPostgresStoreItCannotUse) {
  vx::test::PrivatePostgres& cluster = vx::test::SharedPostgres();
  const std::string url = vx::test::NewPostgresDatabase();
  { ASSERT_TRUE(OpenPostgresStore(url).ok()); }
  const std::string name = url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
  ASSERT_EQ(cluster.Execute(name, "UPDATE schema_version SET version = 42"), "");
  struct Case {
    std::string arguments;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"serve --listen 127.0.0.1:0 --db '" + url + "'", "has schema version 42, newer than this program's 3"},
      {"serve --listen 127.0.0.1:0 --db 'postgresql://vx:s3cret@127.0.0.1:1/vxmgmtd?connect_timeout=2'",
       "cannot connect to postgresql://vx:***@127.0.0.1:1/vxmgmtd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = RunProgram(c.arguments);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("s3cret"), std::string::npos) << run.output;
  }
}

// Every agent is an open file: serve raises its soft limit to the hard one,
// says how many agents it holds, holds no more, and says when --max-agents
// asks for more than the limit allows.
TEST(VxmgmtdProgramTest, ServeRaisesItsOpenFileLimitAndHoldsTheAgentsItSays) {
  vx::test::TempDir dir;
  const std::string command = "ulimit -Sn 100 && ulimit -Hn 200 && exec '" + std::string(VX_VXMGMTD) +
                              "' serve --listen 127.0.0.1:0 --max-agents 1000 --db '" + (dir / "a.db").string() + "'";
  vx::test::ChildProcess serve({"/bin/sh", "-c", command}, dir / "serve.out", dir / "serve.log");
  int port = 0;
  ASSERT_TRUE(vx::test::WaitFor(
      [&] {
        const std::string log = vx::test::ReadFile(dir / "serve.log");
        const std::size_t at = log.find("serving agents on 127.0.0.1:");
        if (at != std::string::npos) port = std::atoi(log.c_str() + at + 28);
        return port > 0;
      },
      std::chrono::seconds(30)));
  const std::string log = vx::test::ReadFile(dir / "serve.log");
  const std::size_t capacity = 200 - kReservedFiles;
  EXPECT_NE(log.find("it holds at most " + std::to_string(capacity) + " agents (open-file limit 200)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("--max-agents 1000 is above what the open-file limit of 200 allows: at most " +
                     std::to_string(capacity) + " agents"),
            std::string::npos)
      << log;

  // More agents than that: the ones past the limit are closed unanswered.
  std::vector<std::unique_ptr<test::RawAgent>> agents;
  std::size_t accepted = 0, closed = 0;
  for (std::size_t i = 0; i < capacity + 10; ++i) {
    auto agent = std::make_unique<test::RawAgent>(static_cast<uint16_t>(port));
    ASSERT_TRUE(agent->Connected());
    agent->SendHello(AgentId{0xF1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    const auto reply = agent->ReadUntil(management::kHelloReply, 5000);
    (reply && reply->body == std::vector<uint8_t>{1} ? accepted : closed) += 1;
    agents.push_back(std::move(agent));
  }
  EXPECT_EQ(accepted, capacity);
  EXPECT_EQ(closed, 10u);
  EXPECT_TRUE(serve.Signal(SIGTERM));
  EXPECT_EQ(serve.Wait(), 0);
}

}  // namespace
}  // namespace vx::server
