// The preference store: registry-like named values kept in small
// per-program preference files, behind a flat function interface.
//
// Addressing. A value is named by a key path, a value name and a flags word
// that picks one of three stores:
//   flag 2 set              "Vantor"         <shared data folder>/Vantor
//   else flag 4 set         "Local Machine"  <shared data folder>/Tarnwick
//   otherwise               "Current User"   <user library>/Preferences
// (the folders of Tarnwick/Process.h). The full key is "label\key\value";
// keys compare without regard to case. The program part of a key is its key
// path up to the first backslash; a program's values live in the file
// "<folder>/<prefix>.<program part>.prefs", the program part in lower case
// so that keys differing only in case find the same file (the prefix is the
// maker's reverse-domain prefix, a build setting). A key path or value name
// that is empty, holds a line break, or whose program part holds a "/" is
// refused.
//
// Values are 32-bit numbers, texts, byte data and file paths (kept as their
// absolute path's bytes; a path that no longer leads anywhere does not
// load). Reads go through a process-wide cache that loads each preference
// file once; saves and deletions change only the cache; `SRegDestroy` writes
// the cache back to the files and empties it. A file left with no value is
// deleted.
//
// Files. Records follow one another without a header: "#" key "\n" number
// "\n", "$" key "\n" text "\n", "@" key "\n" data "\n", texts and data
// escaped (see SRegCompat/EscapedStrings.h). A file is read only when it is
// a regular file owned by the user and not a link; it is written as a new
// file (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0644) beside it and renamed into
// place, so a reader never sees half a file. Folders are made 0755.
//
// Failure: missing files, keys and values, values of another type and paths
// that lead nowhere are a false result; nothing is reported elsewhere and
// nothing throws. A file that cannot be written loses its changes with the
// cache.
//
// Threads: the cache is guarded by one lock, so the functions may be called
// from any thread; a value's read and its later save are not one step.
#pragma once

#include <cstdint>

// Flags of the stores.
inline constexpr uint32_t kSRegFlagCurrentUser = 0x1;
inline constexpr uint32_t kSRegFlagVantor = 0x2;
inline constexpr uint32_t kSRegFlagLocalMachine = 0x4;

// True for a number value, stored in `value`.
bool SRegLoadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* value);
// True for a text value, copied into the buffer (cut to size - 1 characters).
bool SRegLoadString(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size);
// True for a data value. With a buffer, min(stored size, size) bytes are
// copied and that count goes to `stored`; without one, `stored` receives the
// stored size. Either may be null.
bool SRegLoadData(const char* key, const char* valueName, uint32_t flags, void* buffer, uint32_t size,
                  uint32_t* stored);
// True for a path value that still leads to a file or folder, copied into
// the buffer; false when it does not fit.
bool SRegLoadPath(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size);

// The value becomes a number, a text, a copy of the bytes, or the path of an
// existing file or folder (made absolute). The last argument has no effect.
bool SRegSaveValue(const char* key, const char* valueName, uint32_t flags, uint32_t value, bool unused = false);
bool SRegSaveString(const char* key, const char* valueName, uint32_t flags, const char* text, bool unused = false);
bool SRegSaveData(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t size,
                  bool unused = false);
bool SRegSavePath(const char* key, const char* valueName, uint32_t flags, const char* path, bool unused = false);

// Clears the value; true always.
bool SRegDeleteValue(const char* key, const char* valueName, uint32_t flags);
// Clears every value of the key and the keys below it among the values
// loaded so far; false for an empty key.
bool SRegDeleteKey(const char* key, uint32_t flags);

// Writes the cache back to the preference files and empties it.
void SRegDestroy();
