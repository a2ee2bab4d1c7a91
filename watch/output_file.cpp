#include "watch/output_file.hpp"

namespace qm462::watch {

void OutputFile::Closer::operator()(std::FILE* file) const
{
    std::fclose(file);
}

OutputFile::OutputFile(const std::string& path)
{
    if (path == "-") {
        m_file = stdout;
        return;
    }
    // Binary, so that the CSV's CRLF stays CRLF on Windows too.
    m_owned.reset(std::fopen(path.c_str(), "wb"));
    m_file = m_owned.get();
}

void OutputFile::Write(std::string_view text)
{
    if (m_file != nullptr && std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) {
        m_good = false;
    }
}

void OutputFile::Flush()
{
    if (m_file != nullptr && std::fflush(m_file) != 0) {
        m_good = false;
    }
}

}  // namespace qm462::watch
