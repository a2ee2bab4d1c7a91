/*
 * Builds the request and acknowledgement texts by writing straight into a caller's fixed buffer,
 * without allocating. A Writer appends literal pieces and decimal integers at a running length,
 * and each formatter chains these calls and returns a view of what was written. Every formatter
 * starts a fresh Writer at length 0, so a later call on the same buffer overwrites the text an
 * earlier view points at.
 */
#include "codec/messages.hpp"

#include <charconv>
#include <cstring>

namespace qm462 {
namespace {

class Writer {
public:
    explicit Writer(MessageBuffer& buffer) : m_buffer(buffer) {}

    Writer& Text(std::string_view text)
    {
        std::memcpy(m_buffer.data() + m_length, text.data(), text.size());
        m_length += text.size();
        return *this;
    }

    Writer& Integer(std::int32_t value)
    {
        // to_chars writes the digits in place, and its end pointer becomes the new length, so a
        // negative id keeps its minus sign.
        const auto result = std::to_chars(m_buffer.data() + m_length, m_buffer.data() + m_buffer.size(), value);
        m_length = static_cast<std::size_t>(result.ptr - m_buffer.data());
        return *this;
    }

    std::string_view View() const { return {m_buffer.data(), m_length}; }

private:
    MessageBuffer& m_buffer;
    std::size_t m_length = 0;
};

std::string_view FormatRequest(MessageBuffer& buffer, std::string_view kind, std::int32_t msgId)
{
    // For kind "dev_find" and id 7 the text is {"msg":"dev_find","msg_id":7}.
    return Writer(buffer).Text(R"({"msg":")").Text(kind).Text(R"(","msg_id":)").Integer(msgId).Text("}").View();
}

}  // namespace

std::string_view FormatDevFind(MessageBuffer& buffer, std::int32_t msgId)
{
    return FormatRequest(buffer, "dev_find", msgId);
}

std::string_view FormatGetFmFreq(MessageBuffer& buffer, std::int32_t msgId)
{
    return FormatRequest(buffer, "get_fm_freq", msgId);
}

std::string_view FormatGetFmQuality(MessageBuffer& buffer, std::int32_t msgId)
{
    return FormatRequest(buffer, "get_fm_quality", msgId);
}

std::string_view FormatAck(MessageBuffer& buffer, std::int32_t msgId, std::int32_t ackMsgId)
{
    return Writer(buffer)
        .Text(R"({"msg":"ack","msg_id":)")
        .Integer(msgId)
        .Text(R"(,"ack_msg_id":)")
        .Integer(ackMsgId)
        .Text("}")
        .View();
}

}  // namespace qm462
