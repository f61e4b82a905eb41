// The state of one update run: the settings it was started with, what the
// checks learned about the package, the boot images it works on, and how it
// ends. Passed to every step of the update sequence; nothing is global.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "lib/errors/scoped.h"
#include "updater/bootimg/updater_checksum.h"
#include "updater/checks/updater_version_info.h"
#include "updater/driver/updater_settings.h"

// The directory that was current when the run began, held open so the run can
// return to it however the patch directory was reached.
class SavedDirScope {
public:
    // Opens "." read-only; check ok().
    bool Save() {
        fd_.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return static_cast<bool>(fd_);
    }
    bool ok() const { return static_cast<bool>(fd_); }
    // Goes back and closes the handle. false when going back failed (the
    // handle is closed all the same).
    bool Return() {
        const int fd = fd_.release();
        if (fd < 0) return true;
        const bool back = fchdir(fd) == 0;
        close(fd);
        return back;
    }
    void Close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

struct UpdateRun {
    UpdateRun(RunSettings& runSettings, const RunFlags& runFlags, const char* word)
        : settings(runSettings), flags(runFlags), programWord(word) {}

    RunSettings& settings;
    const RunFlags& flags;
    const char* programWord;  // the first command-line word

    SavedDirScope savedDir;
    PatchVersionInfo patch{};
    BootImageTable images = kBootImageTable;
    // While set, a failure leaves the boot images as they are.
    bool noFlashRollback = false;

    // How the run ends: 0, or the code and stage letter of its failure exit.
    int error = 0;
    char stage = 'A';
    bool rollback = false;

    // Records a failure exit; the sequence then stops. Always -1.
    int Fail(int code, char letter) {
        error = code;
        stage = letter;
        rollback = false;
        return -1;
    }
    int FailWithRollback(int code, char letter) {
        Fail(code, letter);
        rollback = true;
        return -1;
    }
};
