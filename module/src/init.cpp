#include <Python.h>

static PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};
static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "tavrin_control", nullptr, 0, nullptr, slots,
                                 nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_tavrin_control() { return PyModuleDef_Init(&definition); }
