// Capture-control objects in-process over bare ports: the objects and their
// instances, writes of the command and buffer-size objects through
// WriteProperty (always accepted; failures show as Reliability), a Start
// waiting for capture memory, the sync after the management method, and the
// module's start through the framework.
#include "gateway/capcontrol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/cov.h"
#include "app/obj_value.h"
#include "app/obj_view.h"
#include "app/tag.h"
#include "datalink/capture.h"
#include "gateway/gateway_fixture.h"
#include "gateway/map.h"
#include "platform/json.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

constexpr uint32_t k_stop_clean = 1, k_start = 2, k_stop = 3;
constexpr uint32_t k_8m = 8u << 20;

class CapControlTest : public GatewayTest {
 protected:
  void TearDown() override {
    capcontrol_destroy_objects();
    GatewayTest::TearDown();
  }
  // Starts the module with this configuration; its result.
  int start(const char *conf = "{}") {
    json_item_t *c = json_parse(conf);
    const int r = capcontrol_start(c, nullptr);
    json_delete(c);
    return r;
  }
  multistate_object_t *msv(uint32_t instance) {
    return static_cast<multistate_object_t *>(
        object_find(&default_app_layer, object_id(OBJECT_MULTI_STATE_VALUE, instance)));
  }
  multistate_object_t *size_of(unsigned port) { return msv(2 * port); }
  multistate_object_t *cmd_of(unsigned port) { return msv(2 * port + 1); }
  // A WriteProperty of Present_Value; its result (0: SimpleACK).
  int write(multistate_object_t *o, uint32_t value) {
    uint8_t v[8];
    const int n = encode_application_unsigned(v, value);
    property_access_t a{};
    a.object_id = o->id;
    a.property = PROP_PRESENT_VALUE;
    a.data = v;
    a.length = static_cast<uint16_t>(n);
    return object_write_property(&default_app_layer, &a, nullptr);
  }
  const capture_ring_t &ring(unsigned port) { return ports_[port]->capture; }
  void setup(unsigned port, int on, uint32_t size) {
    ASSERT_GE(datalink_capture_setup(ports_[port], on, size), 0);
    capcontrol_sync_port(ports_[port]);
  }
};

TEST_F(CapControlTest, TwoObjectsPerCapturePortInTheView) {
  ports({true, false, true});
  ASSERT_EQ(datalink_capture_setup(ports_[2], 1, 128 * 1024), 0);
  std::string log = logged([&] { EXPECT_EQ(start(R"({"x": 1})"), 0); });
  EXPECT_EQ(log, "[WARN]capcontrol_start: unknown item: x\r\n");

  auto *view = static_cast<structured_view_t *>(
      object_find(&default_app_layer, object_id(OBJECT_STRUCTURED_VIEW, 0)));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(object_name(view), "captureControl|");
  EXPECT_EQ(text_view(view->description), "Capture control objects");
  EXPECT_EQ(view->node_type, MAP_NODE_COLLECTION);
  EXPECT_EQ(view->count, 4);

  struct row_t {
    uint32_t instance;
    const char *name;
    const char *description;
    uint32_t states;
    uint32_t present;
  };
  const row_t rows[] = {
      {0, "captureControl|bufSize0", "port 0 buffer size", 9, 1},  // no buffer: the default
      {1, "captureControl|command0", "port 0 start/stop command", 3, k_stop_clean},
      {4, "captureControl|bufSize2", "port 2 buffer size", 9, 2},  // 128K
      {5, "captureControl|command2", "port 2 start/stop command", 3, k_start},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.name);
    multistate_object_t *o = msv(r.instance);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(object_name(o), r.name);
    EXPECT_EQ(text_view(o->description), r.description);
    EXPECT_EQ(o->states, r.states);
    EXPECT_EQ(o->present, r.present);
  }
  EXPECT_EQ(msv(2), nullptr) << "port 1 cannot capture";
  EXPECT_EQ(text_array_at(size_of(0)->texts.texts, 9, 8), "16M");
  EXPECT_EQ(text_array_at(cmd_of(0)->texts.texts, 3, 0), "Stop&Clean");

  log = logged([&] { EXPECT_EQ(start(), -1); });
  EXPECT_EQ(log, "[ERROR]capcontrol_start: already started\r\n");
  capcontrol_destroy_objects();
  EXPECT_EQ(object_count(&default_app_layer), 1u);
  EXPECT_TRUE(capture_running(&ring(2))) << "the captures keep running";
}

TEST_F(CapControlTest, StartRefusals) {
  ports({false});
  std::string log = logged([&] { EXPECT_EQ(start("[]"), -EINVAL); });
  EXPECT_EQ(log, "[ERROR]capcontrol_start: cfg should be cJSON Object\r\n");
  log = logged([&] { EXPECT_EQ(capcontrol_start(nullptr, nullptr), -EINVAL); });
  EXPECT_EQ(log, "[ERROR]capcontrol_start: null argument\r\n");
  log = logged([&] { EXPECT_EQ(start(), 0); });
  EXPECT_EQ(log, "[INFO]capcontrol_start: no active port support packet capture\r\n");
  EXPECT_EQ(object_count(&default_app_layer), 2u) << "the view alone";
}

TEST_F(CapControlTest, CommandsShowFailuresAsReliability) {
  ports({true});
  ASSERT_EQ(start(), 0);
  multistate_object_t *size = size_of(0), *cmd = cmd_of(0);

  // Stop without a buffer: accepted, but a process error.
  EXPECT_EQ(write(cmd, k_stop), 0);
  EXPECT_EQ(cmd->reliability, RELIABILITY_PROCESS_ERROR);

  // Start with 16M: the capture takes its largest, 8M; the size object says so.
  EXPECT_EQ(write(size, 9), 0);
  EXPECT_EQ(size->reliability, RELIABILITY_NO_FAULT) << "no buffer yet to differ from";
  EXPECT_EQ(write(cmd, k_start), 0);
  EXPECT_TRUE(capture_running(&ring(0)));
  EXPECT_EQ(ring(0).size, k_8m);
  EXPECT_EQ(cmd->reliability, RELIABILITY_NO_FAULT);
  EXPECT_EQ(size->reliability, RELIABILITY_PROCESS_ERROR);

  // A size that matches the buffer clears it; the buffer is not touched.
  EXPECT_EQ(write(size, 8), 0);
  EXPECT_EQ(size->reliability, RELIABILITY_NO_FAULT);
  EXPECT_EQ(write(size, 1), 0);
  EXPECT_EQ(size->reliability, RELIABILITY_PROCESS_ERROR);
  EXPECT_EQ(ring(0).size, k_8m) << "a new size waits for the next Start";

  // Stop keeps the buffer; Stop&Clean frees it and clears both.
  EXPECT_EQ(write(cmd, k_stop), 0);
  EXPECT_FALSE(capture_running(&ring(0)));
  EXPECT_NE(ring(0).ring, nullptr);
  EXPECT_EQ(cmd->reliability, RELIABILITY_NO_FAULT);
  EXPECT_EQ(write(cmd, k_stop_clean), 0);
  EXPECT_EQ(ring(0).ring, nullptr);
  EXPECT_EQ(cmd->reliability, RELIABILITY_NO_FAULT);
  EXPECT_EQ(size->reliability, RELIABILITY_NO_FAULT);

  // Out of service the command object drives nothing.
  object_out_of_service_set(cmd, true);
  EXPECT_EQ(write(cmd, k_start), 0);
  EXPECT_EQ(ring(0).ring, nullptr);
}

TEST_F(CapControlTest, PendingStartSucceedsOnceStopAndCleanFreesMemory) {
  ports({true, true, true});
  ASSERT_EQ(start(), 0);
  for (unsigned p : {0u, 1u}) {
    EXPECT_EQ(write(size_of(p), 8), 0);
    EXPECT_EQ(write(cmd_of(p), k_start), 0);
  }
  // 8M + 8M exceeds what all captures together may hold: port 1 waits.
  EXPECT_TRUE(capture_running(&ring(0)));
  EXPECT_FALSE(capture_running(&ring(1)));
  EXPECT_EQ(cmd_of(1)->reliability, RELIABILITY_PROCESS_ERROR);
  EXPECT_EQ(size_of(1)->reliability, RELIABILITY_PROCESS_ERROR) << "no buffer of the size asked for";

  // Stop on port 2 (no buffer) frees nothing: port 1 still waits.
  EXPECT_EQ(write(cmd_of(2), k_stop), 0);
  EXPECT_FALSE(capture_running(&ring(1)));

  EXPECT_EQ(write(cmd_of(0), k_stop_clean), 0);
  EXPECT_EQ(ring(0).ring, nullptr);
  EXPECT_TRUE(capture_running(&ring(1)));
  EXPECT_EQ(ring(1).size, k_8m);
  EXPECT_EQ(cmd_of(1)->reliability, RELIABILITY_NO_FAULT);
  EXPECT_EQ(size_of(1)->reliability, RELIABILITY_NO_FAULT);

  // Once it runs the port has left the list: another Stop&Clean starts nothing.
  EXPECT_EQ(write(cmd_of(1), k_stop), 0);
  EXPECT_EQ(write(cmd_of(0), k_start), 0);
  EXPECT_EQ(write(cmd_of(0), k_stop_clean), 0);
  EXPECT_FALSE(capture_running(&ring(1)));
}

TEST_F(CapControlTest, ObjectsFollowTheManagementMethod) {
  ports({true, true});
  ASSERT_EQ(start(), 0);
  multistate_object_t *size = size_of(0), *cmd = cmd_of(0);
  cmd->reliability = RELIABILITY_PROCESS_ERROR;
  struct row_t {
    int on;
    uint32_t bytes;
    uint32_t size;  // Present_Value afterwards
    uint32_t cmd;
  };
  const row_t rows[] = {
      {1, 256 * 1024, 3, k_start},
      {0, 1, 3, k_stop},             // stopped, buffer kept
      {1, 64 * 1024, 1, k_start},
      {0, 0, 1, k_stop_clean},       // freed: the size object keeps its state
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.bytes);
    setup(0, r.on, r.bytes);
    EXPECT_EQ(size->present, r.size);
    EXPECT_EQ(cmd->present, r.cmd);
    EXPECT_EQ(cmd->reliability, RELIABILITY_NO_FAULT);
    EXPECT_EQ(size->reliability, RELIABILITY_NO_FAULT);
  }

  // A port freed by the method lets a waiting Start of another port run.
  ASSERT_EQ(datalink_capture_setup(ports_[0], 1, k_8m), 0);
  EXPECT_EQ(write(size_of(1), 8), 0);
  EXPECT_EQ(write(cmd_of(1), k_start), 0);
  EXPECT_FALSE(capture_running(&ring(1)));
  setup(0, 0, 0);
  EXPECT_TRUE(capture_running(&ring(1)));

  // Out of service the command object keeps its value.
  object_out_of_service_set(cmd, true);
  setup(0, 1, 64 * 1024);
  EXPECT_EQ(cmd->present, k_stop_clean);
  EXPECT_EQ(size->present, 1u);
}

TEST_F(CapControlTest, StartsThroughTheFramework) {
  ports({true});
  ASSERT_EQ(capcontrol_init(), 0);
  json_item_t *m = json_parse(R"({"capture_control": {}})");
  ASSERT_EQ(object_map_start(m, nullptr), 0);
  EXPECT_EQ(json_child_count(m), 0u);
  json_delete(m);
  EXPECT_NE(cmd_of(0), nullptr);

  connect_info_t conn;
  json_item_t *req = json_parse(R"({"name": "capture_control"})");
  EXPECT_EQ(object_map_mib(&conn, req), nullptr);
  json_delete(req);
  ASSERT_NE(conn.data, nullptr);
  EXPECT_STREQ(reinterpret_cast<char *>(conn.data), R"({"error_code":-2, "reason":"not support"})");
  free(conn.data);

  object_map_stop();
  EXPECT_EQ(cmd_of(0), nullptr);
  EXPECT_EQ(object_count(&default_app_layer), 1u);
  capcontrol_exit();
}

}  // namespace
