/* A counting hook on the interpreter's three allocator domains, for the
 * benchmark: how many allocations does one call make?
 *
 *   alloccount.start(); ...; n = alloccount.stop()
 *
 * Every malloc, calloc and realloc that reaches the interpreter's allocator
 * API between start() and stop() is counted, then passed on unchanged.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyMemAllocatorEx original[3];
static const PyMemAllocatorDomain domains[3] = {
    PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
static unsigned long long count;
static int active;

static void *hook_malloc(void *ctx, size_t size)
{
    PyMemAllocatorEx *orig = ctx;
    count++;
    return orig->malloc(orig->ctx, size);
}

static void *hook_calloc(void *ctx, size_t n, size_t size)
{
    PyMemAllocatorEx *orig = ctx;
    count++;
    return orig->calloc(orig->ctx, n, size);
}

static void *hook_realloc(void *ctx, void *ptr, size_t size)
{
    PyMemAllocatorEx *orig = ctx;
    count++;
    return orig->realloc(orig->ctx, ptr, size);
}

static void hook_free(void *ctx, void *ptr)
{
    PyMemAllocatorEx *orig = ctx;
    orig->free(orig->ctx, ptr);
}

static PyObject *start(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    if (!active) {
        for (int i = 0; i < 3; i++) {
            PyMem_GetAllocator(domains[i], &original[i]);
            PyMemAllocatorEx hook = {&original[i], hook_malloc, hook_calloc,
                                     hook_realloc, hook_free};
            PyMem_SetAllocator(domains[i], &hook);
        }
        active = 1;
    }
    count = 0;
    Py_RETURN_NONE;
}

static PyObject *stop(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    unsigned long long n = count;
    if (active) {
        for (int i = 0; i < 3; i++)
            PyMem_SetAllocator(domains[i], &original[i]);
        active = 0;
    }
    return PyLong_FromUnsignedLongLong(n);
}

static PyMethodDef methods[] = {
    {"start", start, METH_NOARGS, "Start counting allocations."},
    {"stop", stop, METH_NOARGS, "Stop counting; return the count."},
    {NULL, NULL, 0, NULL} /* sentinel */
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "alloccount", NULL, -1, methods,
    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_alloccount(void)
{
    return PyModule_Create(&module);
}
