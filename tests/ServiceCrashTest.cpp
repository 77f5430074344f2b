// zkr_kasbd killed with SIGKILL while it works, and started again on the
// same state: every key a POS was given ends decided, and no receipt is
// printed twice, judged by what the register printed.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ServiceHttp.h"
#include "ServiceRig.h"
#include "TestSupport.h"

namespace {

const std::string docs = "/v1/registers/till1/documents";

std::string Receipt(const std::string& name) {
  return R"({"receipt": {"items": [{"name": ")" + name +
         R"(", "department": 1, "price": "1.00", "quantity": "1"}], "payments": [{"media": "CASH"}]}})";
}

std::string Config(const std::string& device, int queueMaxAge = 600) {
  return ServiceSection({"QueueMaxAge=" + std::to_string(queueMaxAge)}) +
         RegisterSection("till1", device);
}

// QueueMaxAge 600: the document is sent again under its key. QueueMaxAge 1,
// passed before the restart: it is given up (or, where the driver cannot
// give it up, sent again), never printed a second time.
class ServiceCrashSettleTest : public ::testing::TestWithParam<int> {};

TEST_P(ServiceCrashSettleTest,
       ADocumentRunningWhenTheServiceWasKilledIsSettledOnRestart) {
  const int queueMaxAge = GetParam();
  TempDir dir;
  Emulator emu(dir, {"--model", "4200T", "--fault", "delay=300@data:1+"});
  {
    ServiceProcess service(dir, Config(emu.Device()));
    ASSERT_TRUE(service.Running()) << service.Err();
    auto client = ServiceClient(service.Port());
    ASSERT_EQ(PostDocument(*client, docs + "?wait=0", "crash:1", Receipt("Doubt")).status,
              202);
    Reply r;
    for (int i = 0; i < 600 && r.json.value("state", "") != "running"; ++i) {
      r = Get(*client, docs + "/crash:1");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(r.json.value("state", ""), "running") << r.body;
    service.Kill();
  }
  if (queueMaxAge == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The driver run outlives the service; the restarted service sends the
  // document again under its key before anything else, and the driver's
  // record decides.
  ServiceProcess again(dir, Config(emu.Device(), queueMaxAge));
  ASSERT_TRUE(again.Running()) << again.Err();
  auto client = ServiceClient(again.Port());
  const Reply r = WaitUntilDone(*client, docs + "/crash:1");
  ASSERT_EQ(r.json.value("state", ""), "done") << r.body;
  // The run that outlived the service printed the receipt: the driver's
  // decision says so.
  EXPECT_EQ(r.json["outcome"].value("exit", -1), 0) << r.body;
  EXPECT_TRUE(r.json["outcome"]["receiptNo"].is_number_integer()) << r.body;
  // A new document after it prints as usual.
  const Reply next = PostDocument(*client, docs, "crash:2", Receipt("After"));
  EXPECT_EQ(next.json.value("exit", -1), 0) << next.body;
  again.Stop();
  emu.Settle();
  EXPECT_EQ(Count(emu.Journal(), "Doubt"), 1u) << emu.Journal();
  EXPECT_EQ(Count(emu.Journal(), "After"), 1u);
}

INSTANTIATE_TEST_SUITE_P(QueueMaxAge, ServiceCrashSettleTest, ::testing::Values(600, 1));

TEST(ServiceCrashTest, AResendThatCannotReachTheRegisterLeavesTheDocumentInDoubt) {
  TempDir dir;
  Emulator emu(dir, {"--model", "4200T", "--fault", "delay=300@data:1+"});
  {
    ServiceProcess service(dir, Config(emu.Device()));
    ASSERT_TRUE(service.Running()) << service.Err();
    auto client = ServiceClient(service.Port());
    ASSERT_EQ(PostDocument(*client, docs + "?wait=0", "mute:1", Receipt("Muted")).status,
              202);
    Reply r;
    for (int i = 0; i < 600 && r.json.value("state", "") != "running"; ++i) {
      r = Get(*client, docs + "/mute:1");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(r.json.value("state", ""), "running") << r.body;
    service.Kill();
  }
  // The run that outlived the service prints the receipt; then the register
  // stops answering its status.
  emu.Settle();
  emu.Control("fault silence@status:1+");
  ServiceProcess again(dir, Config(emu.Device()));
  ASSERT_TRUE(again.Running()) << again.Err();
  auto client = ServiceClient(again.Port());
  for (int i = 0; i < 600 && again.Err().find("not settled yet") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(again.Err().find("not settled yet"), std::string::npos) << again.Err();
  // The resend found no register (exit 2): that decides nothing.
  EXPECT_EQ(Get(*client, docs + "/mute:1").json.value("state", ""), "running");
  EXPECT_EQ(Get(*client, "/v1/registers").json[0].value("state", ""), "unsettled");
  emu.Control("fault clear");
  const Reply done = WaitUntilDone(*client, docs + "/mute:1");
  EXPECT_EQ(done.json["outcome"].value("exit", -1), 0) << done.body;
  again.Stop();
  emu.Settle();
  EXPECT_EQ(Count(emu.Journal(), "Muted"), 1u);
}

TEST(ServiceCrashTest, DocumentsAreKeptAcrossARestart) {
  TempDir dir;
  Emulator emu(dir, {"--model", "4200T"});
  std::string first;
  {
    ServiceProcess service(dir, Config(emu.Device()));
    ASSERT_TRUE(service.Running()) << service.Err();
    auto client = ServiceClient(service.Port());
    ASSERT_EQ(PostDocument(*client, docs, "keep:1", Receipt("Kept")).status, 200);
    first = Get(*client, docs + "/keep:1").body;
    EXPECT_EQ(service.Stop(), 0);
  }
  // A document that ended longer ago than the retention (a week) is gone
  // after the restart.
  const std::string old = dir.File("state/zkr_kasbd/documents/till1/old:1.json");
  WriteFileText(
      old,
      R"({"key":"old:1","state":"done","commandFile":"TENDER\n","acceptedAtMs":1000,)"
      R"("startedAt":1,"finishedAt":2,"everStarted":true,"outcome":{"exit":0}})");
  ServiceProcess again(dir, Config(emu.Device()));
  ASSERT_TRUE(again.Running()) << again.Err();
  auto client = ServiceClient(again.Port());
  EXPECT_EQ(Get(*client, docs + "/keep:1").body, first);
  EXPECT_EQ(Get(*client, docs + "/old:1").status, 404);
  EXPECT_FALSE(PathExists(old));
  EXPECT_EQ(PostDocument(*client, docs, "keep:1", Receipt("Other")).status, 409);
}

TEST(ServiceCrashTest, KilledAtRandomMomentsEveryKeyEndsDecidedAndNothingPrintsTwice) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> killAfterMs(0, 900);
  TempDir dir;
  Emulator emu(dir, {"--model", "4200T", "--fault", "delay=50@data:1+"});
  const int rounds = 6;
  std::vector<bool> answered(rounds, false);
  for (int i = 0; i < rounds; ++i) {
    ServiceProcess service(dir, Config(emu.Device()));
    ASSERT_TRUE(service.Running()) << service.Err();
    auto client = ServiceClient(service.Port());
    client->set_read_timeout(2, 0);
    const int after = killAfterMs(random);
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      service.Kill();
    });
    const Reply r = PostDocument(*client, docs + "?wait=1", "rand:" + std::to_string(i),
                                 Receipt("Item" + std::to_string(i) + "x"));
    answered[i] = r.status == 200 || r.status == 202;
    killer.join();
  }
  ServiceProcess last(dir, Config(emu.Device()));
  ASSERT_TRUE(last.Running()) << last.Err();
  auto client = ServiceClient(last.Port());
  std::vector<nlohmann::json> outcomes(rounds);
  for (int i = 0; i < rounds; ++i) {
    const Reply r = WaitUntilDone(*client, docs + "/rand:" + std::to_string(i));
    // A key the service had answered for is decided; one whose POST got no
    // answer may also be unknown: then it was never recorded, nothing sent.
    if (r.status == 404) {
      EXPECT_FALSE(answered[i]) << "key " << i << " was answered, then forgotten";
      continue;
    }
    ASSERT_EQ(r.json.value("state", ""), "done") << "key " << i << ": " << r.body;
    outcomes[i] = r.json["outcome"];
  }
  last.Stop();
  emu.Settle();
  const std::string journal = emu.Journal();
  for (int i = 0; i < rounds; ++i) {
    const size_t printed = Count(journal, "Item" + std::to_string(i) + "x");
    EXPECT_LE(printed, 1u) << "key " << i << " printed twice\n" << journal;
    const nlohmann::json& o = outcomes[i];
    if (o.is_null()) {
      EXPECT_EQ(printed, 0u) << "key " << i;
    } else if (o.value("exit", -1) == 0) {
      EXPECT_EQ(printed, 1u) << "key " << i << ": " << o.dump();
    } else if (!o.value("started", true) || o.value("exit", -1) == 1 ||
               (o.value("exit", -1) == 2 && o.value("errorCode", 0) != 160 &&
                o.value("errorCode", 0) != 161)) {
      // Nothing of it reached the register (an open receipt, 160, or an
      // undecidable one, 161, may have printed lines).
      EXPECT_EQ(printed, 0u) << "key " << i << ": " << o.dump();
    }
  }
}

}  // namespace
