#pragma once
// A file the watch writes, or standard output for "-"; closed when it goes.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace qm462::watch {

class OutputFile {
public:
    OutputFile() = default;  // writes nowhere
    // Opens (truncates) `path`; "-" is standard output. IsOpen() tells.
    explicit OutputFile(const std::string& path);

    bool IsOpen() const { return m_file != nullptr; }
    bool IsStandardOutput() const { return m_file == stdout; }
    void Write(std::string_view text);
    void Flush();
    // False when any write failed.
    bool Good() const { return m_good; }

private:
    struct Closer {
        void operator()(std::FILE* file) const;
    };
    std::unique_ptr<std::FILE, Closer> m_owned;
    std::FILE* m_file = nullptr;
    bool m_good = true;
};

}  // namespace qm462::watch
