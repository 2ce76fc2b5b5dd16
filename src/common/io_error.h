// I/O failures as error values of their own, with no context message: the
// message is the failure's own text, so a report shows it once.
#pragma once

#include <cerrno>

#include "common/error.h"

namespace velkor {

// The error of a failed system call, from its errno.
inline Error wrap_io_error(int os_error) { return io_error_from_errno(os_error); }

// An I/O error that is already a value passes through as it is.
inline Error wrap_io_error(Error io_error) { return io_error; }

// A read that needed more bytes than the file held.
inline Error unexpected_eof_error() { return Error("failed to fill whole buffer"); }

}  // namespace velkor
