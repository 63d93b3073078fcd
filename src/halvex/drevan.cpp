// GPU inventory: the GPU record, its NVML-backed and remote kinds, the two
// finders and the inventory dump.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kNvmlInitFailed = "Failed nvml initialization: NVMLError ";
constexpr const char* kUpdatedFree = "Updated GPU free memory info: GPU:{} predicted: {} actual: {}";
constexpr const char* kRefreshFailedHead = "Failed to get the information from '";
constexpr const char* kRefreshFailedMid = "': NVMLError (";
constexpr const char* kRemoteConnectFailed = ": Failed establishment of connection with ";
constexpr const char* kRemoteListFailed = ": Failed getting remote GPUDevices";
constexpr const char* kRemoteRefreshFailed = ": Failed getting remote GPUDevice";
constexpr long long kResidentMemoryPerProc = 1073741824;  // 1 GiB

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // halvex.drevan, kept for the process's life

// A module global, looked up at call time as Python code would.
py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object logger() { return global("_logger"); }
py::object nvml(const char* name) { return global("pynvml").attr(name); }
py::object pb2(const char* name) { return global("pb2").attr(name); }

bool is_nvml_error(py::error_already_set& e) { return e.matches(nvml("NVMLError")); }

std::string exception_text(py::error_already_set& e) { return glue::str(e.value()); }

// Fields live in the instance dictionary.
py::object field(py::handle self, const char* name) { return glue::dict_of(self)[name]; }
void set_field(py::handle self, const char* name, py::object value) {
  glue::dict_of(self)[name] = std::move(value);
}

using glue::truthy;

// A missing peak is None or 0; a missing resident amount counts as 0.
py::object resident_amount(py::handle resident) {
  return truthy(resident) ? py::reinterpret_borrow<py::object>(resident) : py::object(py::int_(0));
}

std::string replace_braces(std::string text, std::initializer_list<std::string> values) {
  for (auto& v : values) {
    auto pos = text.find("{}");
    if (pos == std::string::npos) break;
    text.replace(pos, 2, v);
  }
  return text;
}

std::string ipv4_of(py::handle host) {
  return glue::str(global("socket").attr("gethostbyname")(host));
}

// ---------------------------------------------------------------- GPUDevice

py::object g_gpu_device, g_nv_gpu_device, g_remote_gpu_device;

void build_gpu_device(py::module_& m) {
  ClassBuilder c(m, "GPUDevice", py::make_tuple(m.attr("ABC")), m.attr("ABCMeta"));
  c.doc("Abstract record of one GPU: identity, total memory and booked memory and jobs.");

  c.method(
      "__init__", {"self", "name", "uuid", "index", "bus_id", "total_memory"},
      [](Call& a) {
        py::str name = glue::to_text(a[1], "name");
        py::str uuid = glue::to_text(a[2], "uuid");
        py::int_ index = glue::to_int(a[3], "index");
        py::str bus_id = glue::to_text(a[4], "bus_id");
        py::int_ total = glue::to_int(a[5], "total_memory");
        py::dict d = glue::dict_of(a[0]);
        d["_name"] = name;
        d["_uuid"] = uuid;
        d["_index"] = index;
        d["_bus_id"] = bus_id;
        d["_total_memory"] = total;
        d["_free_memory"] = total;
        d["_resident_memory"] = py::int_(0);
        d["_job_count"] = py::int_(0);
        return py::none();
      },
      "Initialize this GPU device.");
  c.method("__str__", {"self"}, [](Call& a) { return field(a[0], "_uuid"); },
           "Return the uuid of this GPU device.");
  c.property("name", [](Call& a) { return field(a[0], "_name"); },
             "Return the name of this GPU device.");
  c.property("uuid", [](Call& a) { return field(a[0], "_uuid"); },
             "Return the uuid of this GPU device.");
  c.property("index", [](Call& a) { return field(a[0], "_index"); },
             "Return the index of this GPU device.");
  c.property("gpu_uuid", [](Call& a) { return field(a[0], "_uuid"); },
             "Return the uuid of this GPU device.");
  c.property("total_memory", [](Call& a) { return field(a[0], "_total_memory"); },
             "Return the total memory of this GPU device.");
  c.property(
      "used_memory",
      [](Call& a) { return glue::sub(a[0].attr("total_memory"), a[0].attr("free_memory")); },
      "Return the current used memory of this GPU device.");
  c.property("free_memory", [](Call& a) { return field(a[0], "_free_memory"); },
             "Return the current free memory of this GPU device.");
  c.property("resident_memory", [](Call& a) { return field(a[0], "_resident_memory"); },
             "Return the current resident memory of this GPU device.");
  c.property(
      "is_free",
      [](Call& a) {
        return py::object(py::bool_(glue::eq(a[0].attr("free_memory"), a[0].attr("total_memory"))));
      },
      "Return True if GPU device is free, otherwise False.");
  c.property("job_count", [](Call& a) { return field(a[0], "_job_count"); },
             "Return the job count using this GPU device.");
  c.method(
      "to_gpu_info", {"self"},
      [](Call& a) {
        py::object info = pb2("GPUInfo")();
        info.attr("gpu_uuid") = field(a[0], "_uuid");
        info.attr("bus_id") = field(a[0], "_bus_id");
        return info;
      },
      "Cast to pb2.GPUInfo.");
  c.method(
      "to_pb2_gpu_device", {"self"},
      [](Call& a) {
        py::dict d = glue::dict_of(a[0]);
        py::object msg = pb2("GPUDevice")();
        msg.attr("name") = d["_name"];
        msg.attr("uuid") = d["_uuid"];
        msg.attr("index") = d["_index"];
        msg.attr("bus_id") = d["_bus_id"];
        msg.attr("total_memory") = d["_total_memory"];
        msg.attr("free_memory") = d["_free_memory"];
        return msg;
      },
      "Cast to pb2.GPUDevice.");
  auto nothing = [](Call&) { return py::none(); };
  c.abstract_property("actual_free_memory", nothing,
                      "Return the actual free memory of this GPU device\n\n"
                      "Should be implemented at child classes");
  c.abstract_method("update_actual_free_memory", {"self"}, nothing,
                    "Update the actual free memory of this GPU device\n\n"
                    "Should be implemented at child classes");
  c.abstract_property("address", nothing,
                      "abstract method for getting the network address of the gpu");
  c.method(
      "allocate", {"self", "peak_memory_usage", "resident_memory"},
      [](Call& a) {
        py::object peak = glue::to_int_or_none(a[1], "peak_memory_usage");
        py::object resident = glue::to_int_or_none(a[2], "resident_memory");
        py::dict d = glue::dict_of(a[0]);
        if (truthy(peak))
          d["_free_memory"] = glue::sub(d["_free_memory"], glue::sub(peak, resident_amount(resident)));
        else
          d["_free_memory"] = py::int_(0);
        d["_job_count"] = glue::add(d["_job_count"], py::int_(1));
        return py::none();
      },
      "Allocate this GPU device.");
  c.method(
      "release", {"self", "peak_memory_usage", "resident_memory"},
      [](Call& a) {
        py::object peak = glue::to_int_or_none(a[1], "peak_memory_usage");
        py::object resident = glue::to_int_or_none(a[2], "resident_memory");
        py::dict d = glue::dict_of(a[0]);
        if (truthy(peak))
          d["_free_memory"] = glue::add(d["_free_memory"], glue::sub(peak, resident_amount(resident)));
        else
          d["_free_memory"] = glue::sub(a[0].attr("total_memory"), a[0].attr("resident_memory"));
        d["_job_count"] = glue::sub(d["_job_count"], py::int_(1));
        return py::none();
      },
      "Release this GPU device.");
  c.method(
      "allocate_resident_memory", {"self", "resident_memory"},
      [](Call& a) {
        py::int_ r = glue::to_int(a[1], "resident_memory");
        py::dict d = glue::dict_of(a[0]);
        d["_resident_memory"] = glue::add(d["_resident_memory"], r);
        d["_free_memory"] = glue::sub(d["_free_memory"], r);
        return py::none();
      },
      "Allocate resident memory on this GPU device.");
  c.method(
      "release_resident_memory", {"self", "resident_memory"},
      [](Call& a) {
        py::int_ r = glue::to_int(a[1], "resident_memory");
        py::dict d = glue::dict_of(a[0]);
        d["_resident_memory"] = glue::sub(d["_resident_memory"], r);
        d["_free_memory"] = glue::add(d["_free_memory"], r);
        return py::none();
      },
      "Release resident memory on this GPU device.");
  c.abstract_method("get_resident_memory_of_proc", {"self", "pid"}, nothing,
                    "Get resident memory of the process on the GPU device.");
  g_gpu_device = c.build();
}

// The measured free memory moves with the bookings; shared by both kinds.
void add_measured_booking(ClassBuilder& c, py::object* cls) {
  c.method(
      "allocate", {"self", "peak_memory_usage", "resident_memory"},
      [cls](Call& a) {
        glue::super_attr(*cls, a[0], "allocate")(a[1], a[2]);
        py::object peak = glue::to_int_or_none(a[1], "peak_memory_usage");
        py::object resident = glue::to_int_or_none(a[2], "resident_memory");
        py::dict d = glue::dict_of(a[0]);
        if (truthy(peak))
          d["_actual_free_memory"] = glue::sub(d["_actual_free_memory"], glue::sub(peak, resident_amount(resident)));
        else
          d["_actual_free_memory"] = py::int_(0);
        return py::none();
      },
      "Allocate this GPU device.");
  c.method(
      "release", {"self", "peak_memory_usage", "resident_memory"},
      [cls](Call& a) {
        glue::super_attr(*cls, a[0], "release")(a[1], a[2]);
        py::object peak = glue::to_int_or_none(a[1], "peak_memory_usage");
        py::object resident = glue::to_int_or_none(a[2], "resident_memory");
        py::dict d = glue::dict_of(a[0]);
        if (truthy(peak))
          d["_actual_free_memory"] = glue::add(d["_actual_free_memory"], glue::sub(peak, resident_amount(resident)));
        else
          d["_actual_free_memory"] = a[0].attr("total_memory");
        return py::none();
      },
      "Release this GPU device.");
}

// Resident memory of the two kinds; shared by both.
void add_measured_resident(ClassBuilder& c, py::object* cls) {
  c.method(
      "release_resident_memory", {"self", "resident_memory"},
      [cls](Call& a) {
        glue::super_attr(*cls, a[0], "release_resident_memory")(a[1]);
        py::int_ r = glue::to_int(a[1], "resident_memory");
        py::dict d = glue::dict_of(a[0]);
        d["_actual_free_memory"] = glue::add(d["_actual_free_memory"], r);
        return py::none();
      },
      "Release resident memory on this GPU device.");
  c.method(
      "get_resident_memory_of_proc", {"self", "pid"},
      [](Call& a) {
        glue::to_int(a[1], "pid");
        return py::object(py::int_(kResidentMemoryPerProc));
      },
      "Get resident memory of the process on the GPU device.");
}

// ---------------------------------------------------------------- NvGPUDevice

void build_nv_gpu_device(py::module_& m) {
  ClassBuilder c(m, "NvGPUDevice", py::make_tuple(g_gpu_device), m.attr("ABCMeta"));
  c.doc("Nvidia GPU Device");
  c.method("__init__", {"self", "name", "uuid", "index", "bus_id", "total_memory"}, [](Call& a) {
    glue::super_attr(g_nv_gpu_device, a[0], "__init__")(a[1], a[2], a[3], a[4], a[5]);
    py::dict d = glue::dict_of(a[0]);
    d["_actual_free_memory"] = a[0].attr("total_memory");
    d["_handle"] = nvml("nvmlDeviceGetHandleByUUID")(d["_uuid"]);
    py::object socket = global("socket");
    d["_address"] = py::str(ipv4_of(socket.attr("gethostname")()));
    return py::none();
  });
  c.property("actual_free_memory", [](Call& a) { return field(a[0], "_actual_free_memory"); });
  c.method("update_actual_free_memory", {"self"}, [](Call& a) {
    py::handle self = a[0];
    try {
      py::object info = nvml("nvmlDeviceGetMemoryInfo")(field(self, "_handle"),
                                                        py::arg("version") = nvml("nvmlMemory_v2"));
      py::object free = info.attr("free");
      set_field(self, "_actual_free_memory", free);
      glue::log(logger(), glue::INFO, [&] {
        return replace_braces(kUpdatedFree, {glue::str(field(self, "_uuid")),
                                             glue::str(self.attr("free_memory")), glue::str(free)});
      });
    } catch (py::error_already_set& e) {
      if (!is_nvml_error(e)) throw;
      std::string text = std::string(kRefreshFailedHead) + glue::str(field(self, "_uuid")) +
                         kRefreshFailedMid + exception_text(e) + ")";
      glue::log(logger(), glue::ERROR, [&] { return text; });
    }
    return py::none();
  });
  c.property("address", [](Call& a) { return field(a[0], "_address"); });
  add_measured_booking(c, &g_nv_gpu_device);
  add_measured_resident(c, &g_nv_gpu_device);
  g_nv_gpu_device = c.build();
}

// ---------------------------------------------------------------- DeviceFinder

void build_device_finder(py::module_& m) {
  ClassBuilder c(m, "DeviceFinder");
  c.doc("A class for finding GPUs on the system");
  c.method(
      "__init__", {"self", Param("gpu_list", py::none())},
      [](Call& a) {
        py::object gpu_list = glue::to_list_or_none(a[1], "gpu_list");
        set_field(a[0], "_gpu_list", gpu_list);
        try {
          nvml("nvmlInit")();
          global("atexit").attr("register")(global("DeviceFinder").attr("_cleanup_nvml"));
        } catch (py::error_already_set& e) {
          if (!is_nvml_error(e)) throw;
          std::string text = kNvmlInitFailed + exception_text(e);
          glue::log(logger(), glue::ERROR, [&] { return text; });
        }
        return py::none();
      },
      "Constructor of DeviceFinder\n\n"
      "Args:\n"
      "    gpu_list: Indices of GPUs to find.\n"
      "        `None` specifies all device on the system.");
  c.static_method("_cleanup_nvml", {}, [](Call&) {
    nvml("nvmlShutdown")();
    return py::none();
  });
  c.method(
      "find_devices", {"self"},
      [](Call& a) {
        py::object gpu_list = field(a[0], "_gpu_list");
        py::object indices;
        if (PyList_Check(gpu_list.ptr()) && py::len(gpu_list) > 0) {
          indices = gpu_list;
        } else {
          long long count = a[0].attr("_query_device_count")().cast<long long>();
          py::list all;
          for (long long i = 0; i < count; ++i) all.append(py::int_(i));
          indices = all;
        }
        return a[0].attr("_find_devices_nvml")(indices);
      },
      "Find GPU devices on the system");
  c.static_method("_query_device_count", {}, [](Call&) { return nvml("nvmlDeviceGetCount")(); });
  c.static_method("_find_devices_nvml", {"indices"}, [](Call& a) {
    py::list indices = glue::to_list(a[0], "indices");
    py::list out;
    py::object by_index = nvml("nvmlDeviceGetHandleByIndex");
    for (py::handle index : py::list(indices)) {
      py::object handle = by_index(index);
      py::object name = nvml("nvmlDeviceGetName")(handle);
      py::object uuid = nvml("nvmlDeviceGetUUID")(handle);
      py::object idx = nvml("nvmlDeviceGetIndex")(handle);
      py::object bus_id = nvml("nvmlDeviceGetPciInfo")(handle).attr("busId");
      py::object total = nvml("nvmlDeviceGetMemoryInfo")(handle).attr("total");
      out.append(global("NvGPUDevice")(name, uuid, idx, bus_id, total));
    }
    return py::object(out);
  });
  c.build();
}

// ---------------------------------------------------------------- remote kind

// Runs `body`; an Exception-family error is logged as "<text><suffix>" and raised again.
template <class F>
py::object logged(const char* suffix, F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string text = exception_text(e) + suffix;
    glue::log(logger(), glue::ERROR, [&] { return text; });
    throw;
  }
}

bool result_is(py::handle reply, const char* name) {
  return glue::eq(reply.attr("result"), pb2("GetGPUDeviceResult").attr(name));
}

void build_remote_gpu_device(py::module_& m) {
  ClassBuilder c(m, "RemoteGPUDevice", py::make_tuple(g_gpu_device), m.attr("ABCMeta"));
  c.doc("GPU of a remote Halvex server");
  c.method("__init__", {"self", "client", "name", "uuid", "index", "bus_id", "total_memory"},
           [](Call& a) {
             glue::super_attr(g_remote_gpu_device, a[0], "__init__")(a[2], a[3], a[4], a[5], a[6]);
             py::dict d = glue::dict_of(a[0]);
             d["_actual_free_memory"] = a[0].attr("total_memory");
             d["_client"] = a[1];
             d["_address"] = py::str(ipv4_of(a[1].attr("address")));
             return py::none();
           });
  c.property("actual_free_memory", [](Call& a) { return field(a[0], "_actual_free_memory"); });
  c.method("update_actual_free_memory", {"self"}, [](Call& a) {
    py::handle self = a[0];
    py::object info = self.attr("to_gpu_info")();
    return logged(kRemoteRefreshFailed, [&] {
      py::object reply = field(self, "_client").attr("GetOneUpdatedGPUDevice")(py::arg("gpu_info") = info);
      if (!result_is(reply, "Succeeded")) glue::raise(PyExc_RuntimeError);
      set_field(self, "_actual_free_memory", reply.attr("gpu_device").attr("free_memory"));
      return py::none();
    });
  });
  add_measured_booking(c, &g_remote_gpu_device);
  c.property("address", [](Call& a) { return field(a[0], "_address"); });
  add_measured_resident(c, &g_remote_gpu_device);
  g_remote_gpu_device = c.build();
}

void build_remote_device_finder(py::module_& m) {
  ClassBuilder c(m, "RemoteDeviceFinder");
  c.doc("A class for finding GPUs of a remote Halvex server");
  c.method("__init__", {"self", "addr", "port"}, [](Call& a) {
    py::str addr = glue::to_text(a[1], "addr");
    py::int_ port = glue::to_int(a[2], "port");
    set_field(a[0], "_addr", addr);
    set_field(a[0], "_port", port);
    py::object client;
    try {
      client = global("new_client")(py::arg("job_uuid") = "dummy", py::arg("address") = addr,
                                    py::arg("port") = port);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      std::string text = exception_text(e) + kRemoteConnectFailed + glue::str(addr) + ":" +
                         glue::str(port);
      glue::log(logger(), glue::ERROR, [&] { return text; });
      throw;
    }
    set_field(a[0], "_client", client);
    return py::none();
  });
  c.method("find_devices", {"self"}, [](Call& a) {
    py::object client = field(a[0], "_client");
    return logged(kRemoteListFailed, [&] {
      py::object reply = client.attr("GetAllInitialGPUDevices")();
      py::list out;
      if (result_is(reply, "Succeeded")) {
        py::object cls = global("RemoteGPUDevice");
        for (py::handle msg : reply.attr("gpu_devices")) {
          out.append(cls(py::arg("client") = client, py::arg("name") = msg.attr("name"),
                         py::arg("uuid") = msg.attr("uuid"), py::arg("index") = msg.attr("index"),
                         py::arg("bus_id") = msg.attr("bus_id"),
                         py::arg("total_memory") = msg.attr("total_memory")));
        }
        return py::object(out);
      }
      if (result_is(reply, "NotFound")) return py::object(out);
      glue::raise(PyExc_RuntimeError);
    });
  });
  c.build();
}

// ---------------------------------------------------------------- the dump

py::object dump_main(Call&) {
  py::module_ json_format = py::module_::import("google.protobuf.json_format");
  py::object to_json = json_format.attr("MessageToJson");
  // Newer protobuf renamed the keyword that prints default-valued fields.
  py::object params = py::module_::import("inspect").attr("signature")(to_json).attr("parameters");
  const char* keyword = params.contains("including_default_value_fields")
                            ? "including_default_value_fields"
                            : "always_print_fields_with_no_presence";
  py::object finder = global("DeviceFinder")();
  py::list messages;
  for (py::handle record : finder.attr("find_devices")()) messages.append(record.attr("to_gpu_info")());
  py::object print = py::module_::import("builtins").attr("print");
  for (py::handle msg : messages) {
    py::dict kwargs;
    kwargs[keyword] = true;
    print(to_json(msg, **kwargs));
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(drevan, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  py::module_ abc = py::module_::import("abc");
  m.attr("pynvml") = py::module_::import("pynvml");
  m.attr("atexit") = py::module_::import("atexit");
  m.attr("socket") = py::module_::import("socket");
  m.attr("logging") = py::module_::import("logging");
  m.attr("ABC") = abc.attr("ABC");
  m.attr("ABCMeta") = abc.attr("ABCMeta");
  m.attr("abstractmethod") = abc.attr("abstractmethod");
  py::module_ client = py::module_::import("halvex.client");
  m.attr("new_client") = client.attr("new_client");
  m.attr("Client") = client.attr("Client");
  m.attr("pb2") = py::module_::import("halvex.proto.halvex_pb2");
  m.attr("_logger") = glue::get_logger(py::str(m.attr("__name__")));

  build_gpu_device(m);
  build_nv_gpu_device(m);
  build_device_finder(m);
  build_remote_gpu_device(m);
  build_remote_device_finder(m);

  m.attr("main") = glue::function(py::str(m.attr("__name__")), "main", {}, dump_main,
                                  "Print every GPU of this host as one JSON object.");
  // The `drevan` command: the dump, logging under "__main__" as a program would.
  // A host whose NVML could not start (no NVIDIA driver) has an empty
  // inventory: the start failure is already logged, so that is no crash.
  m.attr("_command") = glue::function(py::str(m.attr("__name__")), "_command", {}, [](Call&) {
    py::handle(g_module).attr("_logger") = glue::get_logger("__main__");
    try {
      global("main")();
    } catch (py::error_already_set& e) {
      if (!e.matches(nvml("NVMLError_Uninitialized"))) throw;
    }
    return py::object(py::int_(0));
  });
}
