// PyRef: an owned (strong) reference to a Python object.
//
// Owns one reference and releases it when destroyed or reset. REQUIRES: the interpreter lock is
// held wherever a PyRef that holds an object is created, copied, reset or destroyed; hand
// references to other threads only inside holders that take the lock themselves.
#pragma once

#include <Python.h>

#include <utility>

namespace velsar::python {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (a null one is allowed and means "failed, exception set").
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& other) noexcept : o_(other.o_) { Py_XINCREF(o_); }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const noexcept { return o_; }
  explicit operator bool() const noexcept { return o_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) noexcept : o_(o) {}
  PyObject* o_ = nullptr;
};

}  // namespace velsar::python
