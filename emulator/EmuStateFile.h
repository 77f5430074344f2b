// The state file, kept by a thread of its own: the newest text handed over is
// written atomically (a temporary file renamed over it), so that a slow file
// system never holds up the register's answers on the line.
#pragma once

#include <string>

// Writes `text` to `path` at once, before any thread runs, so that a file
// that cannot be written stops the start-up: false with `error` set. An
// empty path keeps no file.
bool StateFile_Open(const std::string& path, const std::string& text, std::string& error);

// Starts the writer; until then every text is written at once.
void StateFile_Start();

// Hands over the new content and returns at once; texts handed over before
// the writer got to them are skipped, only the newest is written.
void StateFile_Write(const std::string& text);

// Returns once the file holds the last text handed over.
void StateFile_Sync();

// Writes what is still pending and stops the writer.
void StateFile_Close();
