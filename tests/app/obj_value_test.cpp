// Value classes and the structured view in-process: Property_List of every
// class, a commanding table through WriteProperty (priorities, relinquish,
// NULL, NaN, out-of-range states, priority 6), the COV-increment table, state
// texts shorter than Number_Of_States, and the view's members and list slots.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/obj_value.h"
#include "app/obj_view.h"
#include "app/svc.h"
#include "app_fixture.h"
#include "platform/json.h"
#include "svc_fixture.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

int g_hooks;
void count_hook(object_t *) noexcept { ++g_hooks; }

struct write_t {
  int rc;
  uint32_t code;
};
write_t write(app_layer_t *layer, object_t *o, uint32_t prop, const std::string &value, uint8_t priority = 16,
              uint32_t index = ARRAY_INDEX_NONE) {
  bytes v = hex(value);
  property_access_t a{};
  a.object_id = o->id;
  a.property = prop;
  a.array_index = index;
  a.data = v.data();
  a.length = static_cast<uint16_t>(v.size());
  a.priority = priority;
  const int rc = object_write_property(layer, &a, nullptr);
  return {rc, rc == 0 ? 0 : a.err_code};
}

std::string read(app_layer_t *layer, object_t *o, uint32_t prop, uint32_t index = ARRAY_INDEX_NONE) {
  uint8_t buf[512];
  property_access_t a{};
  a.object_id = o->id;
  a.property = prop;
  a.array_index = index;
  a.data = buf;
  a.room = sizeof buf;
  const int n = object_read_property(layer, &a, nullptr);
  if (n < 0) return "error " + std::to_string(a.err_code);
  return to_hex(bytes(buf, buf + n));
}

std::string real_hex(float f) {
  uint8_t b[5];
  EXPECT_EQ(encode_application_real(b, f), 5);
  return to_hex(bytes(b, b + 5));
}

class ValueClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hooks = 0;
    ASSERT_NE(l_.add_device(260, "dev"), nullptr);
  }
  object_t *add(object_cls_t *cls, const std::string &name) {
    object_t *o = l_.add(cls, next_++, name);
    if (o) o->value_hook = count_hook;
    return o;
  }
  TestLayer l_;
  uint32_t next_ = 1;
};

TEST_F(ValueClasses, PropertyListOfEveryClass) {
  const char *sf = "SF ES OOS PV";
  struct case_t {
    object_cls_t *(*get)() noexcept;
    std::string list;
  } const cases[] = {
      {object_cls_get_bi, std::string(sf) + " Pol | AT IT Rel Desc"},
      {object_cls_get_bo, std::string(sf) + " Pol RD PA | AT IT Rel Desc"},
      {object_cls_get_bv, std::string(sf) + " | Desc AT IT Rel | Pol"},
      {object_cls_get_bv_writable, std::string(sf) + " | Desc AT IT Rel | Pol"},
      {object_cls_get_bv_commandable, std::string(sf) + " | PA RD Desc AT IT Rel | Pol"},
      {object_cls_get_ai, std::string(sf) + " Units | COVI Rel Desc"},
      {object_cls_get_av, std::string(sf) + " Units | COVI Rel Desc"},
      {object_cls_get_av_writable, std::string(sf) + " Units | COVI Rel Desc"},
      {object_cls_get_ao, std::string(sf) + " Units RD PA | COVI Rel Desc"},
      {object_cls_get_av_commandable, std::string(sf) + " Units | PA RD COVI Rel Desc"},
      {object_cls_get_msi, std::string(sf) + " NOS | ST Rel Desc"},
      {object_cls_get_msv, std::string(sf) + " NOS | ST Rel Desc"},
      {object_cls_get_msv_writable, std::string(sf) + " NOS | ST Rel Desc"},
      {object_cls_get_mso, std::string(sf) + " NOS RD PA | ST Rel Desc"},
      {object_cls_get_msv_commandable, std::string(sf) + " NOS | PA RD ST Rel Desc"},
      {object_cls_get_sv, "NT SL | Desc"},
  };
  const std::pair<uint32_t, const char *> names[] = {
      {PROP_STATUS_FLAGS, "SF"}, {PROP_EVENT_STATE, "ES"}, {PROP_OUT_OF_SERVICE, "OOS"},
      {PROP_PRESENT_VALUE, "PV"}, {PROP_POLARITY, "Pol"}, {PROP_ACTIVE_TEXT, "AT"},
      {PROP_INACTIVE_TEXT, "IT"}, {PROP_RELIABILITY, "Rel"}, {PROP_DESCRIPTION, "Desc"},
      {PROP_RELINQUISH_DEFAULT, "RD"}, {PROP_PRIORITY_ARRAY, "PA"}, {PROP_UNITS, "Units"},
      {PROP_COV_INCREMENT, "COVI"}, {PROP_NUMBER_OF_STATES, "NOS"}, {PROP_STATE_TEXT, "ST"},
      {PROP_NODE_TYPE, "NT"}, {PROP_SUBORDINATE_LIST, "SL"},
  };
  for (const auto &c : cases) {
    const object_cls_t *cls = c.get();
    ASSERT_NE(cls, nullptr);
    auto group = [&](unsigned from, unsigned to) {
      std::string g;
      for (unsigned i = from; i < to; ++i) {
        const char *n = "?";
        for (const auto &p : names)
          if (p.first == cls->ids[i]) n = p.second;
        g += (g.empty() ? "" : " ") + std::string(n);
      }
      return g;
    };
    std::string got = group(3, cls->required);
    const unsigned other = cls->required + cls->optional;
    if (cls->optional) got += " | " + group(cls->required, other);
    if (other < cls->total) got += " | " + group(other, cls->total);
    EXPECT_EQ(got, c.list) << "type " << cls->type;
  }
}

TEST_F(ValueClasses, CommandingTable) {
  object_t *ao = add(object_cls_get_ao(), "ao");
  ASSERT_NE(ao, nullptr);
  auto *out = static_cast<analog_output_t *>(ao);
  ao_relinguish_default_set(ao, 20.0f);
  EXPECT_EQ(out->present, 20.0f);
  g_hooks = 0;
  const std::string null = "00";
  struct step_t {
    const char *name;
    std::string value;  // "00": NULL
    uint8_t priority;
    uint32_t code;      // 0: accepted
    float present;
    int hooks;          // calls so far
  } const steps[] = {
      {"25 at 8 commands", real_hex(25.0f), 8, 0, 25.0f, 1},
      {"30 at 10 below it", real_hex(30.0f), 10, 0, 25.0f, 1},
      {"NULL at 8: 10 rules", null, 8, 0, 30.0f, 2},
      {"NULL at 10: the default", null, 10, 0, 20.0f, 3},
      {"the default's own value at 16", real_hex(20.0f), 16, 0, 20.0f, 4},
      {"NULL at 16 back to relinquished", null, 16, 0, 20.0f, 5},
      {"priority 6 even for NULL", null, 6, 40, 20.0f, 5},
      {"priority 6", real_hex(1.0f), 6, 40, 20.0f, 5},
      {"NaN", real_hex(std::nanf("")), 8, 37, 20.0f, 5},
      {"not a REAL", "2101", 8, 9, 20.0f, 5},
      {"REAL with a trailing octet", real_hex(1.0f) + "00", 8, 9, 20.0f, 5},
      {"NULL of an empty slot", null, 3, 0, 20.0f, 5},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    const write_t w = write(l_.get(), ao, PROP_PRESENT_VALUE, s.value, s.priority);
    EXPECT_EQ(w.code, s.code);
    EXPECT_EQ(w.rc, s.code ? PROP_ERROR : 0);
    EXPECT_EQ(out->present, s.present);
    EXPECT_EQ(g_hooks, s.hooks);
  }
  // Priority_Array shows commanded slots only.
  ASSERT_EQ(ao_present_value_set(ao, 25.0f, 8), 1);
  EXPECT_EQ(read(l_.get(), ao, PROP_PRIORITY_ARRAY, 8), real_hex(25.0f));
  EXPECT_EQ(read(l_.get(), ao, PROP_PRIORITY_ARRAY, 10), "00 ");
  EXPECT_EQ(read(l_.get(), ao, PROP_PRIORITY_ARRAY, 0), "21 10 ");
  // The setters refuse what the writer refuses, and change nothing.
  EXPECT_EQ(ao_present_value_set(ao, 1.0f, 0), 0);
  EXPECT_EQ(ao_present_value_set(ao, 1.0f, 17), 0);
  EXPECT_EQ(ao_present_value_set(ao, std::nanf(""), 1), 0);
  EXPECT_EQ(ao_present_value_relinquish(ao, 17), 0);
  EXPECT_EQ(ao_present_value_relinquish(nullptr, 1), 0);
  EXPECT_EQ(out->present, 25.0f);
  EXPECT_EQ(out->cmd.active, 7);

  // Multi-state: states out of range are refused by writer and setter alike.
  object_t *mso = add(object_cls_get_mso(), "mso");
  ASSERT_NE(mso, nullptr);
  static_cast<multistate_output_t *>(mso)->states = 3;
  EXPECT_EQ(read(l_.get(), mso, PROP_RELINQUISH_DEFAULT), "21 01 ");
  EXPECT_EQ(write(l_.get(), mso, PROP_PRESENT_VALUE, "2104", 5).code, 37u);
  EXPECT_EQ(write(l_.get(), mso, PROP_PRESENT_VALUE, "2100", 5).code, 37u);
  EXPECT_EQ(mso_present_value_set(mso, 4, 5), 0);
  EXPECT_EQ(write(l_.get(), mso, PROP_PRESENT_VALUE, "2103", 5).rc, 0);
  EXPECT_EQ(static_cast<multistate_output_t *>(mso)->present, 3u);
  mso_relinguish_default_set(mso, 9);  // refused
  EXPECT_EQ(static_cast<multistate_output_t *>(mso)->cmd.relinquish_default, 1u);

  // Binary: a commandable value, 2 is out of range.
  object_t *bv = add(object_cls_get_bv_commandable(), "bv");
  ASSERT_NE(bv, nullptr);
  EXPECT_EQ(write(l_.get(), bv, PROP_PRESENT_VALUE, "9102", 1).code, 37u);
  EXPECT_EQ(write(l_.get(), bv, PROP_PRESENT_VALUE, "910100", 1).code, 9u);
  EXPECT_EQ(write(l_.get(), bv, PROP_PRESENT_VALUE, "9101", 1).rc, 0);
  EXPECT_EQ(static_cast<binary_output_t *>(bv)->present, 1);
  std::string slots = "91 01 ";
  for (int i = 0; i < 15; ++i) slots += "00 ";
  EXPECT_EQ(read(l_.get(), bv, PROP_PRIORITY_ARRAY), slots);
  EXPECT_EQ(bo_present_value_set(bv, 1, 0), 0);
  // Commanding refuses an object that is not commandable.
  object_t *bi = add(object_cls_get_bi(), "bi");
  EXPECT_EQ(bo_present_value_set(bi, 1, 1), 0);
}

// Through the service handlers: a refused command is an Error, never a
// SimpleACK; WritePropertyMultiple commands at the priorities it names.
TEST_F(ValueClasses, CommandsThroughTheWriteServices) {
  object_t *mso = add(object_cls_get_mso(), "mso");  // multi-state-output 1: 0x03800001
  static_cast<multistate_output_t *>(mso)->states = 3;
  struct case_t {
    confirmed_handler_t h;
    uint8_t service;
    const char *request;
    const char *reply;
    uint32_t present;
  } const cases[] = {
      {handler_write_property, 15, "0C03800001 1955 3E 2104 3F 4908", "50010F 9102 9125", 1},
      {handler_write_property, 15, "0C03800001 1955 3E 2100 3F 4908", "50010F 9102 9125", 1},
      {handler_write_property, 15, "0C03800001 1955 3E 2103 3F 4906", "50010F 9102 9128", 1},
      {handler_write_property, 15, "0C03800001 1955 3E 2102 3F 490A", "20010F", 2},
      {handler_write_property_multiple, 16, "0C03800001 1E 0955 2E 2103 2F 3908 0955 2E 2104 2F 3905 1F",
       "500110 0E 9102 9125 0F 1E 0C03800001 1955 1F", 3},
      {handler_write_property_multiple, 16, "0C03800001 1E 0955 2E 00 2F 3908 1F", "200110", 2},
      {handler_write_property, 15, "0C03800001 1955 3E 00 3F 490A", "20010F", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(to_hex(call(c.h, l_.get(), c.service, hex(c.request))), to_hex(hex(c.reply)));
    EXPECT_EQ(static_cast<multistate_output_t *>(mso)->present, c.present);
  }
}

TEST_F(ValueClasses, NewOutputsAreRelinquished) {
  for (auto get : {object_cls_get_bo, object_cls_get_ao, object_cls_get_mso, object_cls_get_bv_commandable,
                   object_cls_get_av_commandable, object_cls_get_msv_commandable}) {
    object_t *o = add(get(), "o" + std::to_string(get()->type) + std::to_string(get()->required));
    ASSERT_NE(o, nullptr);
    std::string nulls;
    for (int i = 0; i < 16; ++i) nulls += "00 ";
    EXPECT_EQ(read(l_.get(), o, PROP_PRIORITY_ARRAY), nulls);
  }
}

TEST_F(ValueClasses, InputsTakeWritesOnlyOutOfService) {
  object_t *bi = add(object_cls_get_bi(), "bi");
  auto *b = static_cast<binary_object_t *>(bi);
  EXPECT_EQ(write(l_.get(), bi, PROP_PRESENT_VALUE, "9101").code, 40u);
  EXPECT_EQ(write(l_.get(), bi, PROP_PRESENT_VALUE, "00").code, 40u);
  object_out_of_service_set(bi, true);
  g_hooks = 0;
  EXPECT_EQ(write(l_.get(), bi, PROP_PRESENT_VALUE, "9101").rc, 0);
  EXPECT_EQ(b->present, 1);
  EXPECT_EQ(b->reported, 1);
  EXPECT_EQ(g_hooks, 1);
  EXPECT_EQ(write(l_.get(), bi, PROP_PRESENT_VALUE, "9102").code, 37u);
  EXPECT_EQ(write(l_.get(), bi, PROP_PRESENT_VALUE, "00").rc, 0);  // NULL: no change
  EXPECT_EQ(b->present, 1);
  bi_present_value_set(bi, 1);  // the same value: no hook
  EXPECT_EQ(g_hooks, 1);
  // A writable value takes writes in service; a plain one does not.
  object_t *avw = add(object_cls_get_av_writable(), "avw");
  EXPECT_EQ(write(l_.get(), avw, PROP_PRESENT_VALUE, real_hex(2.5f)).rc, 0);
  EXPECT_EQ(static_cast<analog_object_t *>(avw)->present, 2.5f);
  object_t *av = add(object_cls_get_av(), "av");
  EXPECT_EQ(av->cls->type, OBJECT_ANALOG_VALUE);
  EXPECT_EQ(write(l_.get(), av, PROP_PRESENT_VALUE, real_hex(2.5f)).code, 40u);
  EXPECT_EQ(read(l_.get(), bi, PROP_ACTIVE_TEXT), "75 07 00 41 63 74 69 76 65 ");
}

TEST_F(ValueClasses, CovIncrementTable) {
  object_t *ai = add(object_cls_get_ai(), "ai");
  auto *a = static_cast<analog_object_t *>(ai);
  a->cov_increment = 1.0f;
  a->present = a->reported = 10.0f;
  struct step_t {
    const char *name;
    float set;         // NaN: write COV_Increment instead
    float increment;
    float present, reported;
    int hooks;
  } const steps[] = {
      {"10.5: stored, not reported", 10.5f, 0, 10.5f, 10.0f, 1},
      {"11.0: reported", 11.0f, 0, 11.0f, 11.0f, 2},
      {"the same value: nothing", 11.0f, 0, 11.0f, 11.0f, 2},
      {"NaN: nothing", std::nanf(""), -1, 11.0f, 11.0f, 2},
      {"10.2 downwards, within", 10.2f, 0, 10.2f, 11.0f, 3},
      {"10.0 downwards, by the increment", 10.0f, 0, 10.0f, 10.0f, 4},
      {"10.5 again", 10.5f, 0, 10.5f, 10.0f, 5},
      {"increment 0.4 reports at once", std::nanf(""), 0.4f, 10.5f, 10.5f, 5},
      {"increment 2 reports nothing", std::nanf(""), 2.0f, 10.5f, 10.5f, 5},
      {"12.4 within 2", 12.4f, 0, 12.4f, 10.5f, 6},
      {"increment 0: every change", std::nanf(""), 0.0f, 12.4f, 12.4f, 6},
      {"12.41", 12.41f, 0, 12.41f, 12.41f, 7},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    if (!std::isnan(s.set))
      ai_present_value_set(ai, s.set);
    else if (s.increment >= 0)
      EXPECT_EQ(write(l_.get(), ai, PROP_COV_INCREMENT, real_hex(s.increment)).rc, 0);
    else
      ai_present_value_set(ai, s.set);
    EXPECT_EQ(a->present, s.present);
    EXPECT_EQ(a->reported, s.reported);
    EXPECT_EQ(g_hooks, s.hooks);
  }
  EXPECT_EQ(write(l_.get(), ai, PROP_COV_INCREMENT, real_hex(std::nanf(""))).code, 37u);
  EXPECT_EQ(write(l_.get(), ai, PROP_COV_INCREMENT, "00").rc, 0);
  EXPECT_EQ(a->cov_increment, 0.0f);
}

TEST_F(ValueClasses, StateTexts) {
  object_t *msi = add(object_cls_get_msi(), "msi");
  auto *m = static_cast<multistate_object_t *>(msi);
  m->states = 3;
  EXPECT_EQ(read(l_.get(), msi, PROP_STATE_TEXT), "72 00 31 72 00 32 72 00 33 ");
  EXPECT_EQ(read(l_.get(), msi, PROP_STATE_TEXT, 0), "21 03 ");
  EXPECT_EQ(read(l_.get(), msi, PROP_STATE_TEXT, 4), "error 42");
  object_out_of_service_set(msi, true);
  EXPECT_EQ(write(l_.get(), msi, PROP_PRESENT_VALUE, "2104").code, 37u);
  // One text for three states: the others read as their numbers, never past the texts.
  json_item_t *j = json_parse("[\"low\"]");
  text_array_t *texts = nullptr;
  ASSERT_EQ(text_array_fr_json(j, &texts), 1);
  m->texts = {texts, 1};
  EXPECT_EQ(read(l_.get(), msi, PROP_STATE_TEXT), "74 00 6C 6F 77 72 00 32 72 00 33 ");
  EXPECT_EQ(read(l_.get(), msi, PROP_STATE_TEXT, 3), "72 00 33 ");
  read_range_t range{};
  uint8_t buf[64];
  property_access_t a{};
  a.object_id = msi->id;
  a.property = PROP_STATE_TEXT;
  a.data = buf;
  a.room = sizeof buf;
  EXPECT_GT(object_read_property(l_.get(), &a, &range), 0);
  EXPECT_EQ(range.count, 3);
  // A binary object with one text: Active_Text falls back.
  object_t *bi = add(object_cls_get_bi(), "bi");
  static_cast<binary_object_t *>(bi)->texts = {texts, 1};
  EXPECT_EQ(read(l_.get(), bi, PROP_INACTIVE_TEXT), "74 00 6C 6F 77 ");
  EXPECT_EQ(read(l_.get(), bi, PROP_ACTIVE_TEXT), "75 07 00 41 63 74 69 76 65 ");
  l_.remove(bi);
  l_.remove(msi);
  text_array_free(texts);
  json_delete(j);
}

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = l_.add_device(260, "dev");
    ASSERT_NE(dev_, nullptr);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_NE(members_[i] = l_.add(object_cls_get_ai(), i, "m" + std::to_string(i)), nullptr);
  }
  TestLayer l_;
  device_t *dev_ = nullptr;
  object_t *members_[3] = {};
};

TEST_F(Views, MembersAndSubordinateList) {
  object_t *v = l_.add(object_cls_get_sv(), 1, "view");
  ASSERT_NE(v, nullptr);
  for (object_t *m : members_) ASSERT_EQ(sv_register_object(v, m), 0);
  EXPECT_EQ(sv_register_object(v, members_[1]), -EEXIST);
  EXPECT_EQ(static_cast<structured_view_t *>(v)->count, 3);
  EXPECT_EQ(read(l_.get(), v, PROP_SUBORDINATE_LIST, 0), "21 03 ");
  EXPECT_EQ(read(l_.get(), v, PROP_SUBORDINATE_LIST, 4), "error 42");
  const std::string all = read(l_.get(), v, PROP_SUBORDINATE_LIST);
  for (object_t *m : members_) {
    char id[40];
    snprintf(id, sizeof id, "1C %02X %02X %02X %02X ", m->id >> 24, m->id >> 16 & 0xFF, m->id >> 8 & 0xFF, m->id & 0xFF);
    EXPECT_NE(all.find(id), std::string::npos) << id;
  }
  // A member detached and freed while listed: the list still reads its identifier.
  const uint32_t gone = members_[2]->id;
  l_.remove(members_[2]);
  EXPECT_NE(read(l_.get(), v, PROP_SUBORDINATE_LIST).find(to_hex({0x1C, uint8_t(gone >> 24), uint8_t(gone >> 16),
                                                                   uint8_t(gone >> 8), uint8_t(gone)})),
            std::string::npos);
  // Detached objects and objects of another device are refused.
  object_t *loose = object_create(object_cls_get_ai(), 0);
  EXPECT_EQ(sv_register_object(v, loose), -1);
  object_destroy(loose);
  TestLayer other(1);
  ASSERT_NE(other.add_device(261, "dev2"), nullptr);
  object_t *foreign = other.add(object_cls_get_ai(), 7, "f");
  EXPECT_EQ(sv_register_object(v, foreign), -1);
  EXPECT_EQ(sv_register_object(nullptr, foreign), -EINVAL);
  EXPECT_EQ(sv_register_object(members_[0], foreign), -EINVAL);  // not a view
}

TEST_F(Views, DeviceListSlots) {
  object_t *v[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(v[i] = l_.add(object_cls_get_sv(), i, "v" + std::to_string(i)), nullptr);
  ASSERT_EQ(dev_->structured_count, 3);
  l_.remove(v[0]);
  ASSERT_EQ(dev_->structured_count, 2);
  EXPECT_EQ(dev_->structured[0], v[2]);
  EXPECT_EQ(dev_->structured[1], v[1]);
  EXPECT_EQ(static_cast<structured_view_t *>(v[2])->list_index, 0);
  // More views than the first allocation holds.
  for (int i = 3; i < 9; ++i) ASSERT_NE(l_.add(object_cls_get_sv(), i, "v" + std::to_string(i)), nullptr);
  EXPECT_EQ(dev_->structured_count, 8);
  EXPECT_EQ(read(l_.get(), dev_, PROP_STRUCTURED_OBJECT_LIST, 0), "21 08 ");
}

TEST_F(Views, MembersRegisteredBeforeAttachingElsewhereAreKept) {
  object_t *v = object_create(object_cls_get_sv(), 0);
  namechain_t *name = namechain_new(nullptr, "early", false);
  ASSERT_EQ(object_init(v, 9, name, nullptr), 0);
  ASSERT_EQ(sv_register_object(v, members_[0]), 0);
  TestLayer other(2);
  ASSERT_NE(other.add_device(262, "dev3"), nullptr);
  ASSERT_EQ(object_attach(other.get(), v), 0);
  EXPECT_EQ(static_cast<structured_view_t *>(v)->count, 1);
  EXPECT_EQ(read(other.get(), v, PROP_SUBORDINATE_LIST, 0), "21 01 ");
  ASSERT_EQ(object_detach(v), 0);
  EXPECT_EQ(static_cast<structured_view_t *>(v)->count, 0);
  object_destroy(v);
  namechain_free(name);
}

}  // namespace
