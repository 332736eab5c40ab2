// Putting a built file in place safely: the bytes go to a fresh temporary
// file created exclusively next to the target (never through an existing
// name or a link), are checked, and only then renamed over the target. On
// any failure the temporary file is removed and the target is untouched.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace orbisto {

// Writes `bytes` to `target`. `check`, when given, runs on the complete
// temporary file before the rename and can refuse it. The new file gets
// mode 0666 less the process's umask.
Status write_file_in_place(const std::filesystem::path& target, std::string_view bytes,
                           const std::function<Status(const std::filesystem::path& temporary)>& check = {});

// Removes the temporary file of a write in progress (for a signal handler:
// async-signal-safe).
void remove_pending_output();

// The error text of errno, for messages.
std::string os_reason(int err);

}  // namespace orbisto
