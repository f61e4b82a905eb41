// The updater's reports to the update service: the progress file and the
// update log. The system log goes through KLOG (lib/errors/errors.h).
#pragma once

inline constexpr const char* kProgressFile = "/tmp/update.progress";
inline constexpr const char* kMessageFile = "/tmp/update.message";
inline constexpr const char* kUpdateLogFile = "/var/log/kestupdate.log";

// Writes "<stage>:<value>:      " over the start of the progress file; values
// above 100 are written as 100. Failures are silent: a lost entry never stops
// an update.
void UPDTProgressWrite(char stage, int value);

// The stages of the progress file, as the update service reads them.
enum class Stage : char {
    kChecks = 'A',
    kFlash = 'P',
    kPostActions = 'C',
    kFinished = 'R',
    kFinishedS = 'S',  // the same, for a run started with -s
};
inline void UPDTProgressWrite(Stage stage, int value) { UPDTProgressWrite(static_cast<char>(stage), value); }

// Writes `text` at the start of `path` under an exclusive whole-file lock,
// never truncating. With `wait`, the lock is retried 20 times, 337 us apart.
// 0 written; -1 cannot open or create; -2 lock busy; -3 write failed.
int UPDTFileWriteLocked(const char* path, const char* text, bool wait);

// Sets `key` to `value` in the message file as key="value", rewriting the
// file atomically. The VLIBCFileSetKeyValue result (1 or -1); callers log.
int UPDTMessageWrite(const char* key, const char* value);

// Appends "YYYY/MM/DD HH:MM:SS\t<text>" to the update log, forced to disk.
void UPDTLogWrite(const char* text);
