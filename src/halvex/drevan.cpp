// GPU inventory: the GPU record, its NVML-backed and remote kinds, the two
// finders and the inventory dump.
#include "glue/glue.hpp"

#include <cstring>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kNvmlInitFailed = "Failed nvml initialization: NVMLError %s";
// The %s slots are filled by position: the uuid, then the booked free memory (predicted), then the
// figure NVML measured (actual). The order here must match the argument order in the call that
// logs it.
constexpr const char* kUpdatedFree = "Updated GPU free memory info: GPU:%s predicted: %s actual: %s";
constexpr const char* kRefreshFailed = "Failed to get the information from '%s': NVMLError (%s)";
// In the three remote texts the first %s is the text of the caught exception. This one then takes
// the address and the port, while the other two have no further slot, as `logged` passes the
// exception text alone.
constexpr const char* kRemoteConnectFailed = "%s: Failed establishment of connection with %s:%s";
constexpr const char* kRemoteListFailed = "%s: Failed getting remote GPUDevices";
constexpr const char* kRemoteRefreshFailed = "%s: Failed getting remote GPUDevice";
constexpr const char* kCommandDoc = "Print every GPU of this host as one JSON object.";
// The slot takes either an NVML error text or kNoDevices, so one message serves both a host where
// NVML cannot start and one where it starts but counts zero GPUs.
constexpr const char* kNoGpu = "no GPU found (NVML: %s)";
constexpr const char* kNoDevices = "no devices";
constexpr long long kResidentMemoryPerProc = 1073741824;  // 1 GiB

// ---------------------------------------------------------------- module state

glue::Globals global;  // halvex.drevan: names looked up at call time

// Looked up at every call rather than cached, because `command` replaces `_logger` on the module
// before it runs the dump, and later log lines must go to the new logger.
py::object logger() { return global("_logger"); }
py::object nvml(const char* name) { return glue::attr(global("pynvml"), name); }
py::object pb2(const char* name) { return glue::attr(global("pb2"), name); }

bool is_nvml_error(py::error_already_set& e) { return e.matches(nvml("NVMLError")); }

// PyObject_Str gives a new reference, which `steal` takes over. The borrow then adds a reference
// of its own for the typed py::str, so the temporary can go without freeing the text.
py::str exception_text(py::error_already_set& e) {
  return py::reinterpret_borrow<py::str>(glue::steal(PyObject_Str(e.value().ptr())));
}

// Fields live in the instance dictionary.
py::object field(py::handle self, const char* name) { return glue::dict_of(self)[name]; }
void set_field(py::handle self, const char* name, py::object value) {
  glue::dict_of(self)[name] = std::move(value);
}

using glue::truthy;

// What a booking moves: the peak less the resident amount (a missing one
// counts as 0); none when the peak is missing (None or 0).
py::object booked(py::handle peak_memory_usage, py::handle resident_memory) {
  // Both arguments are converted before the peak is tested, so a bad resident amount is reported
  // even when the peak is missing. With peak 5 and resident 2 the result is 3, with no resident it
  // is 5, and with peak 0 or None it is a null object, which callers test with `amount ?` and
  // treat as a booking of the whole GPU.
  py::object peak = glue::to_int_or_none(peak_memory_usage, "peak_memory_usage");
  py::object resident = glue::to_int_or_none(resident_memory, "resident_memory");
  if (!truthy(peak)) return py::object();
  return truthy(resident) ? glue::sub(peak, resident) : peak;
}

// Stores a field under its interned name: the first store makes the key of
// the instance dictionary, and readers that look it up by the interned name
// then find it by identity.
void put(py::dict& d, const char* field, py::handle value) {
  py::object key = glue::steal(PyUnicode_InternFromString(field));
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `field += amount` in an instance dictionary.
void add_to(py::dict& d, const char* field, py::handle amount) { d[field] = glue::add(d[field], amount); }

// This is a blocking name lookup. A failure raises the socket module's own error, which is not an
// NVML error, so nothing in the measured constructors turns it into a log line.
py::object ipv4_of(py::handle host) {
  return glue::call(glue::attr(global("socket"), "gethostbyname"), host);
}

// ---------------------------------------------------------------- GPUDevice

py::handle g_gpu_device, g_nv_gpu_device, g_remote_gpu_device;  // kept for the process's life

// A property that reads one field of the instance dictionary (the policies
// read these on every record of a pass, so the key is made once).
glue::Impl read_field(const char* name) {
  // The lambda below captures the raw pointer, which stays valid because this reference is never
  // given up.
  PyObject* key = PyUnicode_InternFromString(name);  // kept for the process's life
  if (!key) throw py::error_already_set();
  return [key](Call& a) {
    auto [self] = a.params<1>();
    py::dict d = glue::dict_of(self);
    // The lookup returns a borrowed reference. Null means either a missing key or an error raised
    // during the lookup, hence the PyErr_Occurred test: a real error is kept, and a field that was
    // never set becomes a KeyError naming it.
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key);
    if (!value) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
      throw py::error_already_set();
    }
    // Takes a reference of its own, so the value handed to the caller outlives a later overwrite
    // of the field.
    return glue::borrow(value);
  };
}

// The figures that a native property reads from the instance dictionary,
// property -> field: the policies read these fields directly (a record's
// figure costs them no Python call).
// Kept on the module as `_field_properties`, for the process's life.
py::handle g_field_properties;

// A read-only property over one field, noted in `g_field_properties`.
void field_property(ClassBuilder& c, const char* name, const char* field, const char* doc = nullptr) {
  c.property(name, read_field(field), doc);
  py::object key = glue::steal(PyUnicode_InternFromString(field));
  if (PyDict_SetItem(g_field_properties.ptr(), c.ns()[name].ptr(), key.ptr()) < 0)
    throw py::error_already_set();
}

void build_gpu_device(py::module_& m) {
  ClassBuilder c(m, "GPUDevice", py::make_tuple(m.attr("ABC")), m.attr("ABCMeta"));
  c.doc("Abstract record of one GPU: identity, total memory and booked memory and jobs.");

  c.method(
      "__init__", {"self", "name", "uuid", "index", "bus_id", "total_memory"},
      [](Call& a) {
        auto [self, name, uuid, index, bus_id, total_memory] = a.params<6>();
        py::str name_ = glue::to_text(name, "name");
        py::str uuid_ = glue::to_text(uuid, "uuid");
        py::int_ index_ = glue::to_int(index, "index");
        py::str bus_id_ = glue::to_text(bus_id, "bus_id");
        py::int_ total = glue::to_int(total_memory, "total_memory");
        py::dict d = glue::dict_of(self);
        put(d, "_name", name_);
        put(d, "_uuid", uuid_);
        put(d, "_index", index_);
        put(d, "_bus_id", bus_id_);
        put(d, "_total_memory", total);
        put(d, "_free_memory", total);
        put(d, "_resident_memory", py::int_(0));
        put(d, "_job_count", py::int_(0));
        return py::none();
      },
      "Initialize this GPU device.");
  c.method("__str__", {"self"}, read_field("_uuid"), "Return the uuid of this GPU device.");
  field_property(c, "name", "_name", "Return the name of this GPU device.");
  field_property(c, "uuid", "_uuid", "Return the uuid of this GPU device.");
  field_property(c, "index", "_index", "Return the index of this GPU device.");
  field_property(c, "gpu_uuid", "_uuid", "Return the uuid of this GPU device.");
  field_property(c, "total_memory", "_total_memory",
             "Return the total memory of this GPU device.");
  c.property(
      "used_memory",
      [](Call& a) {
        auto [self] = a.params<1>();
        return glue::sub(glue::attr(self, "total_memory"), glue::attr(self, "free_memory"));
      },
      "Return the current used memory of this GPU device.");
  field_property(c, "free_memory", "_free_memory",
             "Return the current free memory of this GPU device.");
  field_property(c, "resident_memory", "_resident_memory",
             "Return the current resident memory of this GPU device.");
  c.property(
      "is_free",
      [](Call& a) {
        auto [self] = a.params<1>();
        return py::object(
            py::bool_(glue::eq(glue::attr(self, "free_memory"), glue::attr(self, "total_memory"))));
      },
      "Return True if GPU device is free, otherwise False.");
  field_property(c, "job_count", "_job_count", "Return the job count using this GPU device.");
  c.method(
      "to_gpu_info", {"self"},
      [](Call& a) {
        auto [self] = a.params<1>();
        py::object info = glue::call(pb2("GPUInfo"));
        info.attr("gpu_uuid") = field(self, "_uuid");
        info.attr("bus_id") = field(self, "_bus_id");
        return info;
      },
      "Cast to pb2.GPUInfo.");
  c.method(
      "to_pb2_gpu_device", {"self"},
      [](Call& a) {
        auto [self] = a.params<1>();
        py::dict d = glue::dict_of(self);
        py::object msg = glue::call(pb2("GPUDevice"));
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
        auto [self, peak_memory_usage, resident_memory] = a.params<3>();
        py::object amount = booked(peak_memory_usage, resident_memory);
        py::dict d = glue::dict_of(self);
        d["_free_memory"] = amount ? glue::sub(d["_free_memory"], amount) : py::int_(0);
        add_to(d, "_job_count", py::int_(1));
        return py::none();
      },
      "Allocate this GPU device.");
  c.method(
      "release", {"self", "peak_memory_usage", "resident_memory"},
      [](Call& a) {
        auto [self, peak_memory_usage, resident_memory] = a.params<3>();
        py::object amount = booked(peak_memory_usage, resident_memory);
        py::dict d = glue::dict_of(self);
        d["_free_memory"] =
            amount ? glue::add(d["_free_memory"], amount)
                   : glue::sub(glue::attr(self, "total_memory"), glue::attr(self, "resident_memory"));
        add_to(d, "_job_count", py::int_(-1));
        return py::none();
      },
      "Release this GPU device.");
  c.method(
      "allocate_resident_memory", {"self", "resident_memory"},
      [](Call& a) {
        auto [self, resident_memory] = a.params<2>();
        py::int_ r = glue::to_int(resident_memory, "resident_memory");
        py::dict d = glue::dict_of(self);
        add_to(d, "_resident_memory", r);
        d["_free_memory"] = glue::sub(d["_free_memory"], r);
        return py::none();
      },
      "Allocate resident memory on this GPU device.");
  c.method(
      "release_resident_memory", {"self", "resident_memory"},
      [](Call& a) {
        auto [self, resident_memory] = a.params<2>();
        py::int_ r = glue::to_int(resident_memory, "resident_memory");
        py::dict d = glue::dict_of(self);
        d["_resident_memory"] = glue::sub(d["_resident_memory"], r);
        add_to(d, "_free_memory", r);
        return py::none();
      },
      "Release resident memory on this GPU device.");
  c.abstract_method("get_resident_memory_of_proc", {"self", "pid"}, nothing,
                    "Get resident memory of the process on the GPU device.");
  g_gpu_device = c.build().release();
}

// The measured free memory moves with the bookings (after the base's own);
// shared by both kinds, which declare `address` before or after them.
void add_measured_booking(ClassBuilder& c, py::handle* cls) {
  // The lambdas take a pointer to the class handle, not the handle itself, because the class does
  // not exist until `build()` runs. The pointer is read at call time, when the handle has been
  // filled in.
  c.method(
      "allocate", {"self", "peak_memory_usage", "resident_memory"},
      [cls](Call& a) {
        auto [self, peak_memory_usage, resident_memory] = a.params<3>();
        // The base changes `_free_memory` and `_job_count` first. If it raises, the measured
        // figure is left as it was.
        glue::call(glue::super_attr(*cls, self, "allocate"), peak_memory_usage, resident_memory);
        // Worked out again because the base returns nothing. The same arguments give the same
        // amount, so both figures move by an equal step when a peak is given.
        py::object amount = booked(peak_memory_usage, resident_memory);
        py::dict d = glue::dict_of(self);
        d["_actual_free_memory"] = amount ? glue::sub(d["_actual_free_memory"], amount) : py::int_(0);
        return py::none();
      },
      "Allocate this GPU device.");
  c.method(
      "release", {"self", "peak_memory_usage", "resident_memory"},
      [cls](Call& a) {
        auto [self, peak_memory_usage, resident_memory] = a.params<3>();
        glue::call(glue::super_attr(*cls, self, "release"), peak_memory_usage, resident_memory);
        py::object amount = booked(peak_memory_usage, resident_memory);
        py::dict d = glue::dict_of(self);
        d["_actual_free_memory"] = amount ? glue::add(d["_actual_free_memory"], amount)
                                          : glue::attr(self, "total_memory");
        return py::none();
      },
      "Release this GPU device.");
}

// Resident memory of the two kinds; shared by both.
void add_measured_resident(ClassBuilder& c, py::handle* cls) {
  c.method(
      "release_resident_memory", {"self", "resident_memory"},
      [cls](Call& a) {
        auto [self, resident_memory] = a.params<2>();
        // The base moves the amount from resident back to free. The lines after it add the same
        // amount to the measured figure, so a policy reading that figure sees the memory before
        // the next refresh.
        glue::call(glue::super_attr(*cls, self, "release_resident_memory"), resident_memory);
        py::dict d = glue::dict_of(self);
        add_to(d, "_actual_free_memory", glue::to_int(resident_memory, "resident_memory"));
        return py::none();
      },
      "Release resident memory on this GPU device.");
  c.method(
      "get_resident_memory_of_proc", {"self", "pid"},
      [](Call& a) {
        auto [self, pid] = a.params<2>();
        // The pid is converted so that a wrong type raises, and the result is dropped: the answer
        // is the same constant for every process.
        glue::to_int(pid, "pid");
        return py::object(py::int_(kResidentMemoryPerProc));
      },
      "Get resident memory of the process on the GPU device.");
}

// The measured kinds' constructor: the base's, then the measured free memory
// (the total) and the host's address; `extra` stores what the kind adds.
template <class F>
void measured_init(py::handle cls, py::handle self, std::initializer_list<py::handle> base_args,
                   F&& extra) {
  py::object base_init = glue::super_attr(cls, self, "__init__");
  auto it = base_args.begin();
  glue::call(base_init, it[0], it[1], it[2], it[3], it[4]);
  py::dict d = glue::dict_of(self);
  put(d, "_actual_free_memory", glue::attr(self, "total_memory"));
  extra(d);
}

// ---------------------------------------------------------------- NvGPUDevice

// NVML's memory query called from here, in the library that pynvml loaded, for
// as long as pynvml's own `nvmlDeviceGetMemoryInfo` is the one there was at
// load (a replaced one is called instead): the same call, its failures raised
// as pynvml raises them, without the Python frames around it.
class MemoryQuery {
 public:
  void bind(py::handle pynvml) {
    original_ = glue::attr(pynvml, "nvmlDeviceGetMemoryInfo").release();
    handle_type_ = glue::attr(pynvml, "c_nvmlDevice_t").release();
  }

  // The free memory of the GPU of `handle`, or null where only pynvml can ask.
  py::object free_memory(py::handle pynvml, py::handle query, py::handle handle,
                         py::handle version) {
    if (query.ptr() != original_.ptr() || Py_TYPE(handle.ptr()) != (PyTypeObject*)handle_type_.ptr() ||
        !PyLong_CheckExact(version.ptr()))
      return py::object();
    unsigned long v = PyLong_AsUnsignedLong(version.ptr());
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return py::object();
    }
    void* device = raw_handle(handle);
    if (!fn_) {
      // Raises NVMLError when the library is not loaded, as the query would.
      py::object fp = glue::call(glue::attr(pynvml, "_nvmlGetFunctionPointer"),
                                 py::str("nvmlDeviceGetMemoryInfo_v2"));
      py::object ctypes = glue::import("ctypes");
      py::object address = glue::attr(
          glue::call(glue::attr(ctypes, "cast"), fp, glue::attr(ctypes, "c_void_p")), "value");
      fn_ = reinterpret_cast<Fn>(PyLong_AsVoidPtr(address.ptr()));
      if (!fn_) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
      }
    }
    Memory m{};
    m.version = static_cast<unsigned int>(v);
    int ret = fn_(device, &m);
    if (ret != 0) throw py::error_already_set(raised(pynvml, ret));
    return glue::steal(PyLong_FromUnsignedLongLong(m.free));
  }

 private:
  // nvmlMemory_v2_t
  struct Memory {
    unsigned int version;
    unsigned long long total, reserved, free, used;
  };
  using Fn = int (*)(void*, Memory*);

  // The device pointer that a `c_nvmlDevice_t` holds.
  static void* raw_handle(py::handle handle) {
    Py_buffer view;
    if (PyObject_GetBuffer(handle.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    void* device = nullptr;
    if (view.len == sizeof(void*)) std::memcpy(&device, view.buf, sizeof(void*));
    PyBuffer_Release(&view);
    return device;
  }

  // `NVMLError(ret)` set as the pending exception.
  static py::error_already_set raised(py::handle pynvml, int ret) {
    py::object error = glue::call(glue::attr(pynvml, GLUE_NAME("NVMLError")), py::int_(ret));
    PyErr_SetObject((PyObject*)Py_TYPE(error.ptr()), error.ptr());
    return py::error_already_set();
  }

  py::handle original_, handle_type_;
  Fn fn_ = nullptr;
};

MemoryQuery g_memory_query;

void build_nv_gpu_device(py::module_& m) {
  ClassBuilder c(m, "NvGPUDevice", py::make_tuple(g_gpu_device), m.attr("ABCMeta"));
  c.doc("Nvidia GPU Device");
  c.method("__init__", {"self", "name", "uuid", "index", "bus_id", "total_memory"}, [](Call& a) {
    auto [self, name, uuid, index, bus_id, total_memory] = a.params<6>();
    measured_init(g_nv_gpu_device, self, {name, uuid, index, bus_id, total_memory}, [](py::dict& d) {
      put(d, "_handle", glue::call(nvml("nvmlDeviceGetHandleByUUID"), d["_uuid"]));
      py::object socket = global("socket");
      put(d, "_address", ipv4_of(glue::call(glue::attr(socket, "gethostname"))));
    });
    return py::none();
  });
  field_property(c, "actual_free_memory", "_actual_free_memory");
  // The sharing policy refreshes every free record at every pass: the names
  // are interned and the log record's values read only when it is emitted.
  c.method("update_actual_free_memory", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    try {
      py::object pynvml = global("pynvml");
      py::dict d = glue::dict_of(self);
      py::object handle = glue::steal(PyObject_GetItem(d.ptr(), GLUE_NAME("_handle")));
      py::object version = glue::attr(pynvml, GLUE_NAME("nvmlMemory_v2"));
      py::object query = glue::attr(pynvml, GLUE_NAME("nvmlDeviceGetMemoryInfo"));
      py::object free = g_memory_query.free_memory(pynvml, query, handle, version);
      if (!free) {
        py::object info = query(handle, py::arg("version") = version);
        free = glue::attr(info, GLUE_NAME("free"));
      }
      if (PyDict_SetItem(d.ptr(), GLUE_NAME("_actual_free_memory"), free.ptr()) < 0)
        throw py::error_already_set();
      py::object log = global(GLUE_NAME("_logger"));
      if (glue::enabled(log, glue::INFO))
        glue::log_format(log, glue::INFO, kUpdatedFree, d["_uuid"], glue::attr(self, "free_memory"),
                         free);
    } catch (py::error_already_set& e) {
      if (!is_nvml_error(e)) throw;
      glue::log_format(logger(), glue::ERROR, kRefreshFailed, field(self, "_uuid"), exception_text(e));
    }
    return py::none();
  });
  field_property(c, "address", "_address");
  add_measured_booking(c, &g_nv_gpu_device);
  add_measured_resident(c, &g_nv_gpu_device);
  g_nv_gpu_device = c.build().release();
}

// ---------------------------------------------------------------- DeviceFinder

void build_device_finder(py::module_& m) {
  ClassBuilder c(m, "DeviceFinder");
  c.doc("A class for finding GPUs on the system");
  c.method(
      "__init__", {"self", Param("gpu_list", py::none())},
      [](Call& a) {
        auto [self, gpu_list] = a.params<2>();
        set_field(self, "_gpu_list", glue::to_list_or_none(gpu_list, "gpu_list"));
        try {
          // The shutdown is registered after a successful start, so a failed start leaves nothing
          // to undo. NVML counts its starts, so several finders, each with one start and one
          // registered shutdown, stay balanced.
          glue::call(nvml("nvmlInit"));
          glue::call(glue::attr(global("atexit"), "register"),
                     glue::attr(global("DeviceFinder"), "_cleanup_nvml"));
        } catch (py::error_already_set& e) {
          // A host without a working NVML still gets a finder. The failure shows up later, when
          // `find_devices` makes its first NVML query and gets an uninitialized error, which
          // `command` relies on.
          if (!is_nvml_error(e)) throw;
          glue::log_format(logger(), glue::ERROR, kNvmlInitFailed, exception_text(e));
        }
        return py::none();
      },
      "Constructor of DeviceFinder\n\n"
      "Args:\n"
      "    gpu_list: Indices of GPUs to find.\n"
      "        `None` specifies all device on the system.");
  c.static_method("_cleanup_nvml", {}, [](Call&) {
    glue::call(nvml("nvmlShutdown"));
    return py::none();
  });
  c.method(
      "find_devices", {"self"},
      [](Call& a) {
        auto [self] = a.params<1>();
        py::object gpu_list = field(self, "_gpu_list");
        py::object indices;
        // None and an empty list both mean every device. A list such as [0, 2] is used as it
        // stands, while a count of 3 yields [0, 1, 2].
        if (PyList_Check(gpu_list.ptr()) && glue::size(gpu_list) > 0) {
          indices = gpu_list;
        } else {
          long long count = glue::call_method(self, GLUE_NAME("_query_device_count")).cast<long long>();
          py::list all;
          for (long long i = 0; i < count; ++i) all.append(py::int_(i));
          indices = all;
        }
        return glue::call_method(self, GLUE_NAME("_find_devices_nvml"), indices);
      },
      "Find GPU devices on the system");
  c.static_method("_query_device_count", {},
                  [](Call&) { return glue::call(nvml("nvmlDeviceGetCount")); });
  // Records come out in the order of the indices, and a repeated index gives a repeated record. An
  // NVML error on one index ends the whole search, with no partial list returned.
  c.static_method("_find_devices_nvml", {"indices"}, [](Call& a) {
    auto [indices] = a.params<1>();
    py::list out;
    py::object by_index = nvml("nvmlDeviceGetHandleByIndex");
    for (py::handle index : glue::to_list(indices, "indices")) {
      py::object handle = glue::call(by_index, index);
      py::object name = glue::call(nvml("nvmlDeviceGetName"), handle);
      py::object uuid = glue::call(nvml("nvmlDeviceGetUUID"), handle);
      py::object idx = glue::call(nvml("nvmlDeviceGetIndex"), handle);
      py::object bus_id = glue::attr(glue::call(nvml("nvmlDeviceGetPciInfo"), handle), "busId");
      py::object total = glue::attr(glue::call(nvml("nvmlDeviceGetMemoryInfo"), handle), "total");
      // The class is looked up by name on the module. Its constructor fetches a handle of its own
      // by uuid, so the one used in this loop is not passed on.
      out.append(glue::call(global("NvGPUDevice"), name, uuid, idx, bus_id, total));
    }
    return py::object(out);
  });
  c.build();
}

// ---------------------------------------------------------------- remote kind

// Runs `body`; an Exception-family error is logged with `format` (its text
// first) and raised again.
template <class F>
py::object logged(const char* format, F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through without
    // a log line. `format` must have exactly one slot, for the exception text.
    if (!e.matches(PyExc_Exception)) throw;
    glue::log_format(logger(), glue::ERROR, format, exception_text(e));
    throw;
  }
}

// Compares with the enum value of that name in pb2, so no numeric value is written here.
bool result_is(py::handle reply, const char* name) {
  return glue::eq(glue::attr(reply, "result"), glue::attr(pb2("GetGPUDeviceResult"), name));
}

void build_remote_gpu_device(py::module_& m) {
  ClassBuilder c(m, "RemoteGPUDevice", py::make_tuple(g_gpu_device), m.attr("ABCMeta"));
  c.doc("GPU of a remote Halvex server");
  c.method("__init__", {"self", "client", "name", "uuid", "index", "bus_id", "total_memory"},
           [](Call& a) {
             auto [self, client, name, uuid, index, bus_id, total_memory] = a.params<7>();
             measured_init(g_remote_gpu_device, self, {name, uuid, index, bus_id, total_memory},
                           [client = client](py::dict& d) {
                             put(d, "_client", client);
                             put(d, "_address", ipv4_of(glue::attr(client, "address")));
                           });
             return py::none();
           });
  field_property(c, "actual_free_memory", "_actual_free_memory");
  c.method("update_actual_free_memory", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    py::object info = glue::call_method(self, GLUE_NAME("to_gpu_info"));
    return logged(kRemoteRefreshFailed, [&] {
      py::object reply =
          field(self, "_client").attr("GetOneUpdatedGPUDevice")(py::arg("gpu_info") = info);
      if (!result_is(reply, "Succeeded")) glue::raise(PyExc_RuntimeError);
      py::object measured = glue::attr(glue::attr(reply, "gpu_device"), "free_memory");
      set_field(self, "_actual_free_memory", measured);
      return py::none();
    });
  });
  add_measured_booking(c, &g_remote_gpu_device);
  field_property(c, "address", "_address");
  add_measured_resident(c, &g_remote_gpu_device);
  g_remote_gpu_device = c.build().release();
}

void build_remote_device_finder(py::module_& m) {
  ClassBuilder c(m, "RemoteDeviceFinder");
  c.doc("A class for finding GPUs of a remote Halvex server");
  c.method("__init__", {"self", "addr", "port"}, [](Call& a) {
    auto [self, addr, port] = a.params<3>();
    // Both values are converted before the connection is tried, so a bad argument is not logged as
    // a connection failure.
    py::str addr_ = glue::to_text(addr, "addr");
    py::int_ port_ = glue::to_int(port, "port");
    set_field(self, "_addr", addr_);
    set_field(self, "_port", port_);
    py::object client;
    try {
      client = global("new_client")(py::arg("job_uuid") = "dummy", py::arg("address") = addr_,
                                    py::arg("port") = port_);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      glue::log_format(logger(), glue::ERROR, kRemoteConnectFailed, exception_text(e), addr_, port_);
      throw;
    }
    // Reached when the client was created; otherwise the constructor has already raised and no
    // finder is returned.
    set_field(self, "_client", client);
    return py::none();
  });
  // Success gives one record per message and NotFound gives an empty list, as a server without
  // GPUs is not an error. Other results raise a RuntimeError, which is logged first.
  c.method("find_devices", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    py::object client = field(self, "_client");
    return logged(kRemoteListFailed, [&] {
      py::object reply = glue::call_method(client, GLUE_NAME("GetAllInitialGPUDevices"));
      py::list out;
      if (result_is(reply, "Succeeded")) {
        py::object cls = global("RemoteGPUDevice");
        for (py::handle msg : glue::attr(reply, "gpu_devices")) {
          // All records share this finder's client. The total is the one memory figure copied, so
          // each record starts wholly free and learns the measured amount from
          // `update_actual_free_memory`.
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
  py::object to_json = glue::import("google.protobuf.json_format").attr("MessageToJson");
  // Newer protobuf renamed the keyword that prints default-valued fields.
  py::object params = glue::import("inspect").attr("signature")(to_json).attr("parameters");
  // The keyword is chosen by inspecting the installed function's signature, since passing a name
  // it does not know would raise a TypeError.
  const char* keyword = glue::contains(params, py::str("including_default_value_fields"))
                            ? "including_default_value_fields"
                            : "always_print_fields_with_no_presence";
  py::object finder = glue::call(global("DeviceFinder"));
  // Every message is built before the first is printed, so a failure during the search leaves
  // standard output empty rather than cut short.
  py::list messages;
  for (py::handle record : glue::call_method(finder, GLUE_NAME("find_devices")))
    messages.append(glue::call_method(record, GLUE_NAME("to_gpu_info")));
  py::object print = glue::import("builtins").attr("print");
  py::dict options = glue::kwargs({{keyword, py::bool_(true)}});
  for (py::handle msg : messages) print(to_json(msg, **options));
  return py::none();
}

// Prints `text` on standard error.
void say(py::handle text) {
  // Looked up at each call, so a replaced sys.stderr is respected.
  py::object stderr_ = glue::attr(glue::import("sys"), "stderr");
  glue::import("builtins").attr("print")(text, py::arg("file") = stderr_);
}

// Why NVML gives no GPU after a dump that found none, or that failed because
// NVML did not start: the start's own error, asked again.
py::object start_failure(py::error_already_set& e) {
  try {
    // The finder's constructor logged the real cause and dropped it, and the error that reached
    // `command` merely says NVML is not started. Starting again brings the cause back.
    glue::call(nvml("nvmlInit"));
  } catch (py::error_already_set& again) {
    if (!is_nvml_error(again)) throw;
    return exception_text(again);
  }
  // The second start worked, so it is balanced with a shutdown and the text of the first error is
  // used instead.
  glue::call(nvml("nvmlShutdown"));
  return exception_text(e);
}

// The `drevan` command: the dump, logging under "__main__" as a program would.
// A host without a GPU (NVML cannot start, or finds none) has an empty
// inventory: no crash, and a line on standard error that says so.
py::object command(Call&) {
  py::object argparse = glue::import("argparse");
  py::object parser = argparse.attr("ArgumentParser")(py::arg("prog") = "drevan",
                                                      py::arg("description") = kCommandDoc);
  glue::add_version_option(parser, global("_VersionAction"), "drevan");
  // Done before anything touches NVML: argparse leaves through SystemExit on a help request or a
  // bad argument.
  glue::call_method(parser, GLUE_NAME("parse_args"));
  global.module().attr("_logger") = glue::get_logger("__main__");
  try {
    glue::call(global("main"));
  } catch (py::error_already_set& e) {
    // An uninitialized NVML is the sole failure read as a host without GPUs, and it returns 0.
    // Other errors, NVML ones included, are raised.
    if (!e.matches(nvml("NVMLError_Uninitialized"))) throw;
    say(glue::format(kNoGpu, start_failure(e)));
    return py::object(py::int_(0));
  }
  // The dump returned normally, so NVML is still running: its shutdown waits for interpreter exit.
  // A zero count means nothing was printed, and the line on standard error explains the empty
  // output.
  py::object count = glue::call_method(global("DeviceFinder"), GLUE_NAME("_query_device_count"));
  if (glue::eq(count, py::int_(0))) say(glue::format(kNoGpu, py::str(kNoDevices)));
  return py::object(py::int_(0));
}

}  // namespace

PYBIND11_MODULE(drevan, m) {
  global.bind(m);
  glue::build_version_action(m);
  py::module_ abc = py::module_::import("abc");
  m.attr("pynvml") = py::module_::import("pynvml");
  g_memory_query.bind(m.attr("pynvml"));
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

  g_field_properties = py::dict().release();
  m.attr("_field_properties") = g_field_properties;
  build_gpu_device(m);
  build_nv_gpu_device(m);
  build_device_finder(m);
  build_remote_gpu_device(m);
  build_remote_device_finder(m);

  std::string name = py::str(m.attr("__name__"));
  m.attr("main") = glue::function(name, "main", {}, dump_main, kCommandDoc);
  m.attr("_command") = glue::function(name, "_command", {}, command);
}
