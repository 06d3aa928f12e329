// Logging a caught exception the way an `except` block does.
//
// A C++ catch of py::error_already_set leaves the interpreter with no exception
// "being handled", so `logging.error(msg, exc_info=True)` called from there
// would record none.  These helpers make the caught exception the handled one
// (what sys.exc_info() reports) for the duration of the call.
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// While alive, `caught` is the exception being handled; the previous one is
// restored on destruction.
class Handling {
public:
    explicit Handling(const py::error_already_set& caught);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

// logging.error(message, exc_info=True) with `caught` attached (type, value and
// traceback), on the root logger.
void log_error(py::handle message, const py::error_already_set& caught);

// A trial run: true when `run()` returns; when it raises an error of the
// `Exception` family, logs `message(error)` through log_error and answers
// false.  Interruptions and exit requests reach the caller.
template <class Run, class Message>
bool trial(Run&& run, Message&& message) {
    try {
        run();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log_error(message(e), e);
        return false;
    }
    return true;
}

}  // namespace vexlo
