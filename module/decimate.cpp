#include "module/module.hpp"
namespace meshcoll {
PyObject* trimesh_decimate(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "decimate"); return nullptr; }
}
