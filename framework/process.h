// Starting helper programs.
#pragma once

#include <windows.h>

#include <string>

#include "handles.h"

namespace fw {

// One argument as the platform's command-line parsing (CommandLineToArgvW
// and the C runtime's) reads it back unchanged: left as it is when it is
// not empty and holds no blank, tab, newline or quote; otherwise put in
// quotes, with each quote escaped by a backslash and the backslashes that
// stand before a quote, or before the closing quote (a folder path ending
// in "\"), doubled. Other backslashes stay single.
std::wstring QuoteArgument(const std::wstring& argument);

// A command line for `program` (a full path, quoted by QuoteArgument so that
// a folder with blanks stays one name) followed by a blank and `arguments`,
// which are taken as they are (empty: the program alone). Every command line
// the programs build starts this way.
std::wstring CommandLine(const std::wstring& program, const std::wstring& arguments);

// Starts `program` with its window hidden and gives the process handle to
// `process`. `commandLine` is the whole command line the started program
// reads, its own path first. The program is named apart from the command
// line on purpose: with the command line alone, a path containing blanks
// ("C:\Program Files\...") would make the system try "C:\Program.exe" and
// each shorter prefix first. False on failure, with the system's error code
// in `error`.
bool StartHidden(const std::wstring& program, const std::wstring& commandLine, UniqueHandle* process, DWORD* error);

}  // namespace fw
