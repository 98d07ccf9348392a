/*
 * Splits a stdio stream into lines inside one growing buffer and parses wrapping integers. Lines
 * are handed out as views into that buffer; when no line feed is left in the unread bytes, a
 * refill moves them to the front and reads more, which is what invalidates earlier views.
 */
#include "line_reader.h"

#include <cstring>

namespace {
constexpr size_t kInitialBufferSize = 1 << 20;
}

LineReader::LineReader(std::FILE* in) : in_(in), buffer_(kInitialBufferSize) {}

// Moves the unread tail to the front, grows the buffer when a single line
// fills it, and reads more. Returns false when nothing more could be read.
bool LineReader::refill() {
    if (at_end_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Only a full buffer grows, so fread is never asked for zero bytes, whose result of 0 would
    // look like the end.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, in_);
    end_ += got;
    if (got == 0) {
        at_end_ = true;
        failed_ = std::ferror(in_) != 0;
        return false;
    }
    return true;
}

bool LineReader::next(std::string_view& line) {
    size_t searched = begin_;
    for (;;) {
        const char* start = buffer_.data() + searched;
        const void* feed = std::memchr(start, '\n', end_ - searched);
        if (feed != nullptr) {
            size_t feed_at = static_cast<size_t>(static_cast<const char*>(feed) - buffer_.data());
            line = std::string_view(buffer_.data() + begin_, feed_at - begin_);
            begin_ = feed_at + 1;
            line_had_feed_ = true;
            return true;
        }
        size_t pending = end_ - begin_;
        if (!refill()) {
            // After a read error the unfinished tail is withheld, since it may be a cut line.
            if (pending == 0 || failed_) return false;
            line = std::string_view(buffer_.data() + begin_, pending);
            begin_ = end_;
            line_had_feed_ = false;
            return true;
        }
        // The refill may have moved the bytes, so the position is recomputed; bytes already
        // searched are not searched again.
        searched = begin_ + pending;
    }
}

int32_t parse_wrapping_int32(std::string_view token) {
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    uint32_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        // Unsigned arithmetic makes the wraparound well defined: "4294967295" ends as -1.
        value = value * 10u + static_cast<uint32_t>(token[i] - '0');
    }
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}
