// Forwarding of the process's log events (core/log.hpp, the sink every component emits to) to
// Python's logging: each event becomes a record of the logger named
// by its target (logging.getLogger(target).log(level, message, extra=fields)), emitted by the
// courier with the interpreter lock. Levels map to logging's: trace and debug to DEBUG, info to
// INFO, warn to WARNING, error to ERROR. A failure inside logging is dropped, never raised.
#pragma once

namespace velsar::python {

// Installs the sink. Starts no thread: the courier starts with the first event.
void install_log_sink();

}  // namespace velsar::python
