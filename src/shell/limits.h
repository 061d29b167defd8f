// Time and size limits of the shell.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/time_scale.h"

namespace qdx::shell {

struct Limits {
  // A second start handing its request to the running instance.
  std::chrono::milliseconds second_start_call{5000};
  // At the end, a clipboard manager taking the last copy: it takes all
  // forms within milliseconds, and the program must end soon after its last
  // window. Quiet: no further request for that long after the last form.
  std::chrono::milliseconds clipboard_store{1000};
  std::chrono::milliseconds clipboard_quiet{150};

  static Limits standard(double factor = qdx::time_scale()) {
    Limits l;
    l.second_start_call = qdx::scale_duration(l.second_start_call, factor);
    l.clipboard_store = qdx::scale_duration(l.clipboard_store, factor);
    l.clipboard_quiet = qdx::scale_duration(l.clipboard_quiet, factor);
    return l;
  }
};

inline constexpr std::size_t kMiB = 1024 * 1024;

// The largest request bodies the call bridge reads; a larger one is refused
// before it is read whole.
//
// Raw bodies carry one attachment for open_attachment, save_attachment,
// drag_stage and copy_attachment_file. The largest file the program takes in
// is a launch file: launch_read answers files up to 100 MiB, and those become
// attachments of a new mail that the user may open, save or drag out again.
// Whole messages from the servers stay below that (raw 25 MiB, POP3 26 MiB,
// Exchange answers 60 MiB), so every attachment the interface holds fits.
inline constexpr std::size_t kMaxRawBody = 100 * kMiB;
// JSON bodies are argument objects. The largest is an outgoing mail: its
// attachments travel base64 inside the record. The largest message the
// program builds is bounded by "sendmime" at 40 MiB of protected content;
// written as JSON its CR LF line ends become four bytes each (about 41 MiB
// for 76-column base64), and the rest of the record rides along. 64 MiB
// keeps that with room to spare and equally takes a "send" whose base64
// attachments come to about 45 MiB of files, beyond what common mail
// servers accept.
inline constexpr std::size_t kMaxJsonBody = 64 * kMiB;

}  // namespace qdx::shell
