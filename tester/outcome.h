// What a stage hands back to the driver: go on to the next step, or end the
// run. A stage that fails the upload has already said so (console, log,
// caller) and moved the upload where it goes; the outcome carries how the run
// ends. Only the driver ends a run (driver.cc), so the board's exit contract
// (contract.h) is applied in one place.
#pragma once

#include "tester/exit_codes.h"

namespace vok {

struct [[nodiscard]] Outcome {
  enum class Way {
    kGoOn,     // the upload passed this step
    kEnd,      // the run ends with `code`
    kPass,     // the run ends as a pass: the upload stays in place, 0
    kIoError,  // a file operation failed: one console line, the DOS error as `code`
  };
  Way way = Way::kGoOn;
  int code = kExitPassed;

  static Outcome go_on() { return {}; }
  static Outcome end(int code) { return {Way::kEnd, code}; }
  static Outcome pass() { return {Way::kPass, kExitPassed}; }
  static Outcome io_error(int dos_error) { return {Way::kIoError, dos_error}; }
  bool goes_on() const { return way == Way::kGoOn; }
};

}  // namespace vok

// Returns the outcome from the calling stage unless it goes on.
#define VOK_GO_ON(expr)                                                                     \
  do {                                                                                      \
    if (::vok::Outcome vok_outcome_ = (expr); !vok_outcome_.goes_on()) return vok_outcome_; \
  } while (0)
