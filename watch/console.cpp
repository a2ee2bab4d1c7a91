/*
 * Answers, per platform, what the watch asks of its console: whether a stream is a live terminal,
 * its size in rows and columns, UTF-8 output, and surviving a closed pipe.
 */
#include "watch/console.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>

#include <csignal>
#include <unistd.h>
#endif

namespace qm462::watch {

#ifdef _WIN32

namespace {
HANDLE ConsoleHandle(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }
}  // namespace

bool IsLiveTerminal(std::FILE* stream)
{
    DWORD mode = 0;
    const HANDLE handle = ConsoleHandle(stream);
    // A redirected stream fails one of these tests.
    if (!_isatty(_fileno(stream)) || !GetConsoleMode(handle, &mode)) {
        return false;
    }
    // The console counts as live only if escape-code processing could also be switched on.
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TableSize TerminalSize(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(ConsoleHandle(stream), &info)) {
        // A default TableSize stands for an unknown size.
        return {};
    }
    // Measures the visible window rather than the buffer, rows first, then columns.
    return {info.srWindow.Bottom - info.srWindow.Top + 1, info.srWindow.Right - info.srWindow.Left + 1};
}

void UseUtf8Console() { SetConsoleOutputCP(CP_UTF8); }

void IgnoreBrokenPipe() {}

#else

bool IsLiveTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

TableSize TerminalSize(std::FILE* stream)
{
    winsize size{};
    // A reported size of zero counts as unknown, the same as a failed ioctl.
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        return {};
    }
    return {size.ws_row, size.ws_col};
}

void UseUtf8Console() {}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

#endif

}  // namespace qm462::watch
