// Bare reads of one field from each record's instance dictionary: the floor
// of a scheduling pass that must read a figure of every free GPU. Built by
// bench_figure_reads.py; no part of the service.
//
//   lookups(records, field): each record's dictionary searched for the field;
//   entries(records, field): the entry where the field stands in the first
//     record's dictionary read in each (searched where its key is another).
// Both return the number of records whose dictionary holds the field.
#include <Python.h>

namespace {

PyObject* dict_of(PyObject* record) {
  PyObject** d = _PyObject_GetDictPtr(record);
  return d ? *d : nullptr;
}

bool parse(PyObject* const* args, Py_ssize_t n, PyObject** records, PyObject** field) {
  if (n != 2 || !PyList_Check(args[0]) || !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "expected (list, str)");
    return false;
  }
  *records = args[0];
  *field = args[1];
  return true;
}

PyObject* lookups(PyObject*, PyObject* const* args, Py_ssize_t n) {
  PyObject *records, *field;
  if (!parse(args, n, &records, &field)) return nullptr;
  Py_ssize_t found = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
    PyObject* d = dict_of(PyList_GET_ITEM(records, i));
    if (d && PyDict_GetItemWithError(d, field)) ++found;
    if (PyErr_Occurred()) return nullptr;
  }
  return PyLong_FromSsize_t(found);
}

PyObject* entries(PyObject*, PyObject* const* args, Py_ssize_t n) {
  PyObject *records, *field;
  if (!parse(args, n, &records, &field)) return nullptr;
  PyObject *k, *v;
  Py_ssize_t at = -1;
  if (PyList_GET_SIZE(records) > 0)
    if (PyObject* d = dict_of(PyList_GET_ITEM(records, 0)))
      for (Py_ssize_t next = 0, entry = 0; PyDict_Next(d, &next, &k, &v); entry = next)
        if (k == field) {
          at = entry;
          break;
        }
  Py_ssize_t found = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
    PyObject* d = dict_of(PyList_GET_ITEM(records, i));
    if (!d) continue;
    Py_ssize_t pos = at;
    if ((pos >= 0 && PyDict_Next(d, &pos, &k, &v) && k == field) ||
        PyDict_GetItemWithError(d, field))
      ++found;
    if (PyErr_Occurred()) return nullptr;
  }
  return PyLong_FromSsize_t(found);
}

PyMethodDef methods[] = {
    {"lookups", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lookups)),
     METH_FASTCALL, "Search each record's dictionary for the field."},
    {"entries", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries)),
     METH_FASTCALL, "Read the field from the entry where it stands in the first record."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "figure_reads", nullptr, -1, methods,
                      nullptr,               nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_figure_reads() { return PyModule_Create(&module); }
