// What belongs to the PostgreSQL store alone, on a private cluster: the
// databases it refuses and why, a role that may only read, a connection the
// database ended, several instances creating one schema at once, and the
// change signal serve listens to.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include "server/store/postgres_store.h"
#include "server/store/schema_version.h"
#include "tests/support/private_postgres.h"

namespace vx::server {
namespace {

constexpr int64_t kNow = 1700000000;
const AgentId kAgent{0xA1, 0xB2};

// The database name in a URL the private cluster gave.
std::string DatabaseOf(const std::string& url) {
  const std::size_t start = url.find("@/") + 2;
  return url.substr(start, url.find('?') - start);
}

std::unique_ptr<Store> Opened(const std::string& url, StoreOpenOptions options = {}) {
  auto opened = OpenPostgresStore(url, options);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return opened.ok() ? std::move(opened).value() : nullptr;
}

TEST(PostgresStoreTest, DatabasesItCannotUseAreRefusedWithAClearReason) {
  test::PrivatePostgres& cluster = test::SharedPostgres();
  struct Case {
    const char* name;
    std::string sql;  // run on a new database holding a current store; empty: the database stays empty
    StoreOpenOptions options;
    StoreFailure failure;
    const char* errorHas;
  };
  const std::vector<Case> cases = {
      {"a store written by a newer program",
       "UPDATE schema_version SET version = 99",
       {},
       StoreFailure::Unavailable,
       "newer than this program's"},
      {"another program's tables",
       "DROP TABLE schema_version; CREATE TABLE orders (id integer)",
       {},
       StoreFailure::Unavailable,
       "another program"},
      {"an empty database opened for reading", "", {.readOnly = true}, StoreFailure::NotFound, "there is no store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = test::NewPostgresDatabase();
    if (!c.sql.empty()) {
      { ASSERT_NE(Opened(url), nullptr); }  // a current store first, then spoiled
      ASSERT_EQ(cluster.Execute(DatabaseOf(url), c.sql), "");
    }
    const auto opened = OpenPostgresStore(url, c.options);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure(), c.failure);
    EXPECT_NE(opened.error().find(c.errorHas), std::string::npos) << opened.error();
  }
}

TEST(PostgresStoreTest, AnUnreachableDatabaseIsToldWithoutItsPassword) {
  const std::string url = "postgresql://vx:s3cret-word@127.0.0.1:1/vxmgmtd?connect_timeout=2";
  const auto opened = OpenPostgresStore(url);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure(), StoreFailure::Unavailable);
  EXPECT_NE(opened.error().find("cannot connect to postgresql://vx:***@127.0.0.1:1/vxmgmtd"), std::string::npos)
      << opened.error();
  EXPECT_EQ(opened.error().find("s3cret-word"), std::string::npos);
}

// Who may change the policy on a shared database: the roles that may write
// its tables. A role granted reading only is refused every change by the
// database itself, and nothing changes.
TEST(PostgresStoreTest, ARoleThatMayOnlyReadIsRefusedEveryChange) {
  test::PrivatePostgres& cluster = test::SharedPostgres();
  const std::string url = test::NewPostgresDatabase();
  {
    auto owner = Opened(url);
    ASSERT_TRUE(owner->RecordHello(kAgent, EnrollMode::Open, "10.0.0.1:5000", kNow).ok());
  }
  ASSERT_EQ(cluster.Execute(DatabaseOf(url),
                            "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vx_reader') THEN "
                            "CREATE ROLE vx_reader LOGIN; END IF; END $$; "
                            "GRANT SELECT ON ALL TABLES IN SCHEMA public TO vx_reader"),
            "");
  auto reader = Opened(cluster.Url(DatabaseOf(url), "vx_reader"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->ListAgents()->size(), 1u);
  management::ParentPolicy policy;
  policy.lockCdDvd__Parent = 1;
  const auto set = reader->SetFleetPolicy(policy, kNow);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.failure(), StoreFailure::Unavailable);
  EXPECT_NE(set.error().find("permission denied"), std::string::npos) << set.error();
  EXPECT_EQ(reader->SetEnrollment(kAgent, Enrollment::Revoked, kNow).failure(), StoreFailure::Unavailable);
  EXPECT_EQ(reader->QueueUpdate(std::vector<AgentId>{kAgent}, "x", std::vector<uint8_t>{1}, kNow).failure(),
            StoreFailure::Unavailable);
  auto owner = Opened(url);
  EXPECT_FALSE(owner->GetFleetPolicy()->has_value());
  EXPECT_EQ(owner->FindAgent(kAgent)->enrollment, Enrollment::Approved);
  EXPECT_TRUE(owner->ListUpdates(std::nullopt)->empty());
  EXPECT_EQ(*owner->ChangeCounter(), 0u);
}

TEST(PostgresStoreTest, AConnectionTheDatabaseEndedIsMadeAgain) {
  test::PrivatePostgres& cluster = test::SharedPostgres();
  const std::string url = test::NewPostgresDatabase();
  auto store = Opened(url);
  ASSERT_TRUE(store->RecordHello(kAgent, EnrollMode::Open, "a", kNow).ok());
  ASSERT_EQ(cluster.Execute("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                            DatabaseOf(url) + "' AND pid <> pg_backend_pid()"),
            "");
  // The operation that finds the connection gone fails; the next one
  // connects again.
  int failures = 0;
  StoreResult<AgentRecord> found = store->FindAgent(kAgent);
  while (!found.ok() && ++failures < 3) found = store->FindAgent(kAgent);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_LE(failures, 1);
  // Statements kept by name are made again on the new connection.
  EXPECT_TRUE(store->RecordSeen(kAgent, kNow + 1).ok());
  EXPECT_TRUE(store->StoreReportPage(kAgent, 1, std::vector<ReportRowRecord>{{1, 2, "V", "P", "S", 0}}, kNow).ok());

  // A database that refuses connections for a while: every operation fails
  // with the reason, nothing half-done, and the store works again once the
  // database is back.
  ASSERT_EQ(cluster.Execute("postgres", "ALTER DATABASE " + DatabaseOf(url) +
                                            " WITH ALLOW_CONNECTIONS false; SELECT pg_terminate_backend(pid) FROM "
                                            "pg_stat_activity WHERE datname = '" +
                                            DatabaseOf(url) + "'"),
            "");
  for (int i = 0; i < 5; ++i) {
    const auto refused = store->RecordSeen(kAgent, kNow + 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure(), StoreFailure::Unavailable);
  }
  EXPECT_NE(store->FindAgent(kAgent).error().find("cannot reach postgresql://"), std::string::npos);
  ASSERT_EQ(cluster.Execute("postgres", "ALTER DATABASE " + DatabaseOf(url) + " WITH ALLOW_CONNECTIONS true"), "");
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = store->RecordSeen(kAgent, kNow + 3).ok();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(*store->CountReports(kAgent), 1u);
}

TEST(PostgresStoreTest, InstancesStartingTogetherOnAnEmptyDatabaseMakeOneSchema) {
  const std::string url = test::NewPostgresDatabase();
  std::vector<std::string> errors(4);
  std::vector<std::thread> starting;
  for (std::size_t i = 0; i < errors.size(); ++i)
    starting.emplace_back([&, i] {
      auto opened = OpenPostgresStore(url);
      if (!opened) errors[i] = opened.error();
    });
  for (std::thread& thread : starting) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  auto store = Opened(url, {.readOnly = true});
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*store->ChangeCounter(), 0u);
}

// A change made through any connection wakes a listener at once; a change
// that is rolled back (refused) sends nothing.
TEST(PostgresStoreTest, AChangeWakesTheListenersOfEveryInstance) {
  const std::string url = test::NewPostgresDatabase();
  auto serve = Opened(url, {.readOnly = false, .durableCommits = false});
  auto command = Opened(url);
  std::unique_ptr<ChangeSignal> signal = serve->ListenForChanges();
  ASSERT_NE(signal, nullptr);
  auto readable = [&](int timeoutMs) {
    pollfd descriptor{signal->Descriptor(), POLLIN, 0};
    return ::poll(&descriptor, 1, timeoutMs) == 1;
  };
  EXPECT_FALSE(readable(50));
  ASSERT_TRUE(command->SetEnrollment(kAgent, Enrollment::Revoked, kNow).failure() == StoreFailure::NotFound);
  EXPECT_FALSE(readable(200));  // refused: nothing was announced
  management::ParentPolicy policy;
  policy.lockFloppy__Parent = 1;
  ASSERT_TRUE(command->SetFleetPolicy(policy, kNow).ok());
  EXPECT_TRUE(readable(5000));
  EXPECT_TRUE(signal->Consume());
  EXPECT_FALSE(readable(50));  // taken in
  EXPECT_EQ(*serve->ChangeCounter(), 1u);
}

}  // namespace
}  // namespace vx::server
