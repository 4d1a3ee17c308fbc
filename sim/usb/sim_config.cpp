// Configuration lines of the simulated devices.
#include "sim/usb/sim_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

struct _fault_name {
  const char *name;
  sim_fault kind;
};
constexpr _fault_name k_faults[] = {
    {"class", sim_fault::class_other},          {"subclass_first", sim_fault::subclass_first},
    {"endpoints3", sim_fault::endpoints3},      {"two_in", sim_fault::two_in},
    {"interrupt", sim_fault::interrupt_in},     {"packet32", sim_fault::packet32},
    {"bad_config", sim_fault::bad_config},      {"open", sim_fault::open},
    {"claim", sim_fault::claim},                {"altsetting", sim_fault::altsetting},
    {"no_serial", sim_fault::no_serial},        {"restart_nodev", sim_fault::restart_nodev},
    {"boot_absent", sim_fault::boot_absent},    {"boot_refuse", sim_fault::boot_refuse},
    {"normal_absent", sim_fault::normal_absent}, {"normal_refuse", sim_fault::normal_refuse},
};
static_assert(sizeof k_faults / sizeof k_faults[0] ==
              static_cast<size_t>(sim_fault::normal_refuse) + 1);

constexpr size_t k_firmware_max = 262144;

// A decimal or 0x-hex number within [0, max].
bool _number(const std::string &s, unsigned long max, unsigned long *out) {
  if (s.empty() || !isdigit(static_cast<unsigned char>(s[0]))) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool _list(const std::string &s, std::vector<uint8_t> *out) {
  out->clear();
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    unsigned long v;
    if (!_number(item, 255, &v)) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return !out->empty() && out->size() <= 16;
}

bool _serial_ok(const std::string &s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

int _fail(std::string *error, const std::string &why) {
  *error = why;
  return -1;
}

int _fault(const std::string &v, sim_device_cfg_t *out, std::string *error) {
  std::string name = v, target;
  size_t colon = v.find(':');
  if (colon != std::string::npos) {
    name = v.substr(0, colon);
    target = v.substr(colon + 1);
  }
  for (const _fault_name &f : k_faults) {
    if (name != f.name) continue;
    sim_fault_t ft{f.kind, 0};
    unsigned long n;
    if (target == "boot")
      ft.target = k_sim_boot_target;
    else if (target.empty())
      ft.target = 0;
    else if (_number(target, 255, &n))
      ft.target = static_cast<int>(n);
    else
      return _fail(error, "invalid fault target: " + v);
    out->faults.push_back(ft);
    return 0;
  }
  return _fail(error, "unknown fault: " + name);
}

int _firmware_file(const std::string &path, sim_device_cfg_t *out, std::string *error) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return _fail(error, "cannot read " + path + ": " + strerror(errno));
  out->firmware.resize(k_firmware_max + 1);
  size_t n = fread(out->firmware.data(), 1, out->firmware.size(), f);
  fclose(f);
  if (n > k_firmware_max) return _fail(error, "firmware larger than 256 KB: " + path);
  out->firmware.resize(n);
  return 0;
}

int _option(const std::string &key, const std::string &v, sim_device_cfg_t *out,
            std::string *error) {
  unsigned long n;
  if (key == "interfaces") {
    if (!_number(v, 16, &n)) return _fail(error, "invalid interfaces: " + v);
    out->subclasses.assign(n, 0);
  } else if (key == "subclasses") {
    if (!_list(v, &out->subclasses)) return _fail(error, "invalid subclasses: " + v);
  } else if (key == "protocols") {
    if (!_list(v, &out->protocols)) return _fail(error, "invalid protocols: " + v);
  } else if (key == "mode") {
    if (v != "normal" && v != "boot") return _fail(error, "invalid mode: " + v);
    out->boot = v == "boot";
  } else if (key == "engine") {
    if (v.empty()) return _fail(error, "invalid engine");
    out->engine = v;
  } else if (key == "firmware") {
    if (!_number(v, k_firmware_max, &n)) return _fail(error, "invalid firmware size: " + v);
    out->firmware.resize(n);
    for (size_t i = 0; i < n; i++) out->firmware[i] = static_cast<uint8_t>(i * 31 + 7);
  } else if (key == "firmware_file") {
    return _firmware_file(v, out, error);
  } else if (key == "write_result") {
    if (!_number(v, 255, &n)) return _fail(error, "invalid write_result: " + v);
    out->write_result = static_cast<uint8_t>(n);
  } else if (key == "fault") {
    return _fault(v, out, error);
  } else if (key == "line") {
    if (v.empty()) return _fail(error, "invalid line");
    out->line = v;
  } else if (key == "mstp_fault") {
    if (v.empty()) return _fail(error, "invalid mstp_fault");
    out->mstp_faults.push_back(v);
  } else {
    return _fail(error, "unknown key: " + key);
  }
  return 0;
}

}  // namespace

bool sim_config_has(const sim_device_cfg_t &cfg, sim_fault kind, int target) {
  for (const sim_fault_t &f : cfg.faults)
    if (f.kind == kind && f.target == target) return true;
  return false;
}

int sim_config_parse_line(const std::string &line, sim_device_cfg_t *out, std::string *error) {
  *out = sim_device_cfg_t{};
  std::string text = line.substr(0, line.find('#'));
  std::stringstream ss(text);
  std::string kind;
  if (!(ss >> kind)) return 0;
  if (kind == "other") {
    std::string v, p;
    unsigned long vid, pid;
    if (!(ss >> v >> p) || !_number(v, 0xFFFF, &vid) || !_number(p, 0xFFFF, &pid))
      return _fail(error, "other needs a vendor and a product id");
    out->adapter = false;
    out->vid = static_cast<uint16_t>(vid);
    out->pid = static_cast<uint16_t>(pid);
    out->subclasses.assign(1, 0);
    std::string extra;
    if (ss >> extra) return _fail(error, "unexpected: " + extra);
    return 0;
  }
  if (kind != "adapter") return _fail(error, "unknown device kind: " + kind);
  std::string serial;
  if (!(ss >> serial) || !_serial_ok(serial))
    return _fail(error, "adapter needs a serial of letters, digits, '.', '_' or '-'");
  out->serial = serial;
  out->firmware.resize(1024);
  for (size_t i = 0; i < out->firmware.size(); i++) out->firmware[i] = static_cast<uint8_t>(i * 31 + 7);
  std::string opt;
  while (ss >> opt) {
    size_t eq = opt.find('=');
    if (eq == std::string::npos) return _fail(error, "expected key=value: " + opt);
    if (_option(opt.substr(0, eq), opt.substr(eq + 1), out, error) != 0) return -1;
  }
  return 0;
}

int sim_config_read_file(const char *path, std::vector<sim_device_cfg_t> *out, std::string *error) {
  FILE *f = fopen(path, "r");
  if (!f) {
    *error = std::string(path) + ": " + strerror(errno);
    return -1;
  }
  char buf[4096];
  int lineno = 0;
  int rc = 0;
  while (fgets(buf, sizeof buf, f)) {
    lineno++;
    sim_device_cfg_t cfg;
    std::string why;
    if (sim_config_parse_line(buf, &cfg, &why) != 0) {
      *error = std::string(path) + ":" + std::to_string(lineno) + ": " + why;
      rc = -1;
      break;
    }
    if (!cfg.adapter || !cfg.serial.empty()) out->push_back(std::move(cfg));
  }
  fclose(f);
  return rc;
}
