/*
 * Writes a file under a temporary name and renames it into place, while keeping that name where
 * `remove_pending_output` can reach it. The two functions share one global name and flag, so only
 * one write at a time can be tracked. The flag is raised once the temporary file exists and
 * lowered when it has been renamed or given up.
 */
#include "writer/output.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbisto {
namespace {

// The temporary name of the write in progress, for `remove_pending_output`.
char g_pending[4096];
// True only while `g_pending` holds a complete name.
std::atomic<bool> g_has_pending{false};

}  // namespace

std::string os_reason(int err) { return std::strerror(err); }

// The exchange lets only one caller do the unlink.
void remove_pending_output() {
    if (g_has_pending.exchange(false)) ::unlink(g_pending);
}

Status write_file_in_place(const std::filesystem::path& target, std::string_view bytes,
                           const std::function<Status(const std::filesystem::path&)>& check) {
    // A bare name such as "out.bin" has no parent. Staying in the target's directory keeps the
    // later rename within one filesystem.
    const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Error("cannot write " + target.string() + ": it is a directory");

    // A fresh name in the target's directory, created exclusively and never
    // followed through a link.
    std::mt19937_64 rng(std::random_device{}() ^
                        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
        tmp = dir / ("." + target.filename().string() + suffix);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return Error("cannot create a file in " + dir.string() + ": " + os_reason(errno));
    }
    if (fd < 0) return Error("cannot create a temporary file in " + dir.string());
    // The name is copied before the flag is raised, so a signal in between never sees half a name.
    // Longer paths are simply not registered.
    if (tmp.string().size() < sizeof g_pending) {
        std::memcpy(g_pending, tmp.c_str(), tmp.string().size() + 1);
        g_has_pending = true;
    }
    // Callers build the message first, so `errno` is read before `close` and `unlink` can change
    // it.
    auto fail = [&](Error e) -> Status {
        if (fd >= 0) ::close(fd);
        g_has_pending = false;
        ::unlink(tmp.c_str());
        return e;
    };

    std::size_t done = 0;
    while (done < bytes.size()) {
        // At most 16 MiB a call: 40 MiB goes out as 16, 16 and 8. Short writes just advance
        // `done`.
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 24);
        const ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(Error("cannot write " + target.string() + ": " + os_reason(n < 0 ? errno : EIO)));
        done += static_cast<std::size_t>(n);
    }
    // EINVAL means that the file cannot be synced at all, which is tolerated.
    if (::fsync(fd) != 0 && errno != EINVAL)
        return fail(Error("cannot write " + target.string() + ": " + os_reason(errno)));
    if (::close(fd) != 0) {
        // The descriptor must not be closed a second time in `fail`.
        fd = -1;
        return fail(Error("cannot write " + target.string() + ": " + os_reason(errno)));
    }
    fd = -1;
    if (check) {
        Status st = check(tmp);
        if (!st.ok()) return fail(st.take_error());
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return fail(Error("cannot move the new file to " + target.string() + ": " + os_reason(errno)));
    g_has_pending = false;
    return ok_status();
}

}  // namespace orbisto
