#pragma once
// A file the watch writes, or standard output for "-". A regular file (or a
// new one) is written as "<name>.partial" beside it and renamed over it once
// complete, so a crash or a failed write never leaves half a file under the
// name; a device, a pipe or standard output is written directly. A file that
// may not replace another is renamed only where no file has the name.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace qm462::watch {

class OutputFile {
public:
    OutputFile() = default;  // writes nowhere
    ~OutputFile();           // a partial file not committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` ("-": standard output) for writing; empty, or what failed,
    // "cannot write r.csv: Permission denied". Without `replace` the
    // complete file takes the name only while no other file has it.
    std::string Open(const std::string& path, bool replace = true);
    // A new file "<stem><extension>" in `folder`, or "<stem>-2<extension>",
    // "-3" ... where the name is taken; its partial file is made with an
    // exclusive create, and the complete file never replaces another.
    std::string OpenNew(const std::string& folder, const std::string& stem, const std::string& extension);

    bool IsOpen() const { return m_file != nullptr; }
    bool IsStandardOutput() const { return m_file == stdout; }
    // Where the text goes directly, not through a partial file.
    bool IsDirect() const { return IsOpen() && m_partial.empty(); }
    const std::string& PartialPath() const { return m_partial; }
    // The file as it is named once complete.
    const std::string& TargetPath() const { return m_target; }

    // After a failure these do nothing; Error() tells.
    void Write(std::string_view text);
    void Flush();
    // Flushes and closes; a partial file takes the target's name, or is
    // removed when a write failed.
    void Commit();

    // The first failure, "cannot write r.csv: No space left on device";
    // empty while every write went through.
    const std::string& Error() const { return m_error; }

private:
    struct Closer {
        void operator()(std::FILE* file) const;
    };
    void Fail(int error);
    void Discard();
    bool MakePartial(int& error);
    void RenameNew();

    std::string m_folder;  // OpenNew's: where a name is looked for
    std::string m_stem;
    std::string m_extension;
    int m_number = 1;  // the suffix taken, 1 for none
    bool m_replace = true;

    std::string m_path;     // as given
    std::string m_target;   // the file a partial file replaces
    std::string m_partial;  // empty when written directly
    std::unique_ptr<std::FILE, Closer> m_owned;
    std::FILE* m_file = nullptr;
    std::string m_error;
};

// "standard output" for "-", else the path.
std::string OutputName(const std::string& path);

}  // namespace qm462::watch
