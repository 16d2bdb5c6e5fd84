// PythonRuntime: the process-wide cache of the twelve Python objects the conversions and results
// need from velsar.values, velsar._api, datetime and uuid.
//
// Filled on first need, never at import, and kept (never released) until the process ends; a
// failed fill leaves the cache empty, so the next caller tries again. One fill runs at a time: a
// thread that finds another thread filling waits for it without the interpreter lock. A fill that
// re-enters itself on the same thread (an import that converts a value) raises RuntimeError
// instead of deadlocking. A child process made by fork fills a cache of its own on first need.
#pragma once

#include <Python.h>

namespace velsar::python {

struct PythonRuntime {
  // Borrowed from the cache, which owns one reference to each for the life of the process.
  PyObject* keyword;        // velsar.values.Keyword
  PyObject* symbol;         // velsar.values.Symbol
  PyObject* entity_id;      // velsar.values.EntityId
  PyObject* edn_list;       // velsar.values.EdnList
  PyObject* tagged;         // velsar.values.Tagged
  PyObject* datetime;       // datetime.datetime
  PyObject* utc;            // datetime.timezone.utc
  PyObject* uuid;           // uuid.UUID
  PyObject* unix_millis;    // velsar._api._unix_millis
  PyObject* tx_report_data; // velsar._api._TxReportData
  PyObject* datom;          // velsar._api.Datom
  PyObject* db_stats;       // velsar._api.DbStats
  // Whether the seven classes the conversion tests against are plain classes (their metaclass is
  // exactly `type`), so that no object of an exact built-in container type can be an instance of
  // them and the conversion may skip those tests for such objects.
  bool plain_classes;
};

// The text of the RuntimeError raised by a re-entrant fill.
inline constexpr const char* kReentrantFillMessage =
    "velsar run-time objects requested while they are being imported";

// REQUIRES: the interpreter lock is held. Returns the filled cache, or nullptr with the exception
// of the failed import or lookup set.
const PythonRuntime* python_runtime();

}  // namespace velsar::python
