/*
 * Advances a state machine over a chunked body, keeping only its place, the bytes left in the
 * chunk and some counters, so a body may be split between calls at any byte. The feed loop jumps
 * over payload in blocks and checks line ends itself; the other framing bytes go one at a time
 * through step, which picks the next state. Chunk size links the two: step builds it from hex
 * digits, and feed tests it at the line's LF and then counts it down to zero.
 */
#include "http/request_body.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "http/wire_chars.hpp"

namespace cellar {

// Changes only state_ and chunk_left_. The caller updates line_bytes_ and blank_before_ after each
// accepted byte, so in here both describe the bytes before ch.
bool chunked_skipper::step(char ch) noexcept {
    const auto c = static_cast<unsigned char>(ch);
    const bool blank = is_blank(ch);
    // After blanks only these may come; "5 \r\n" and "5;a \r\n" fail.
    auto line_end = [&] {
        if (ch != '\r' || blank_before_) return false;
        state_ = state::size_lf;
        return true;
    };
    switch (state_) {
    case state::size:
        // chunk_left_ is zero when a size line starts, since the previous chunk's data drained it.
        // "1a" gives 1, then 1 * 16 + 10 = 26.
        if (is_hex_digit(ch)) {
            // Saturates: a size past any limit fails as too long once the line ends.
            chunk_left_ = chunk_left_ > (UINT64_MAX >> 4) ? UINT64_MAX : chunk_left_ * 16 + hex_value(ch);
            return true;
        }
        if (line_bytes_ == 0) return false;  // no digits
        if (blank)
            state_ = state::size_blank;
        else if (ch == ';')
            state_ = state::ext_name_start;
        else
            return line_end();
        return true;
    case state::size_blank:
        if (blank) return true;
        if (ch != ';') return false;
        state_ = state::ext_name_start;
        return true;
    // A name is required after each ";", so "5;" followed by CR and "5;;a" both fail.
    case state::ext_name_start:
        if (blank) return true;
        if (!is_tchar(c)) return false;
        state_ = state::ext_name;
        return true;
    case state::ext_name:
        if (is_tchar(c)) return true;
        if (!blank) {
            if (ch == '=')
                state_ = state::ext_value_start;
            else if (ch == ';')
                state_ = state::ext_name_start;
            else
                return line_end();
            return true;
        }
        state_ = state::ext_after_name;
        return true;
    // Entered only on a blank, so a CR here would always follow one; it fails without asking
    // line_end.
    case state::ext_after_name:
        if (blank) return true;
        if (ch == '=')
            state_ = state::ext_value_start;
        else if (ch == ';')
            state_ = state::ext_name_start;
        else
            return false;
        return true;
    // "=" commits to a value: a line end right after it fails.
    case state::ext_value_start:
        if (blank) return true;
        if (ch == '"')
            state_ = state::ext_quoted;
        else if (is_tchar(c))
            state_ = state::ext_token;
        else
            return false;
        return true;
    case state::ext_token:
        if (is_tchar(c)) return true;
        if (blank)
            state_ = state::ext_after_value;
        else if (ch == ';')
            state_ = state::ext_name_start;
        else
            return line_end();
        return true;
    case state::ext_quoted:
        // qdtext: tab, space, visible characters but '"' and '\', obs-text.
        if (ch == '"')
            state_ = state::ext_after_value;
        else if (ch == '\\')
            state_ = state::ext_quoted_pair;
        else if (ch != '\t' && is_ctl(c))
            return false;
        return true;
    case state::ext_quoted_pair:
        if (ch != '\t' && is_ctl(c)) return false;
        state_ = state::ext_quoted;
        return true;
    case state::ext_after_value:
        if (blank) return true;
        if (ch == ';')
            state_ = state::ext_name_start;
        else
            return line_end();
        return true;
    // Reached after the zero chunk's line and again after each trailer line; a CR here means the
    // empty line that ends the body.
    case state::trailer_start:
        if (ch == '\r')
            state_ = state::final_lf;
        else if (is_tchar(c))
            state_ = state::trailer_name;
        else
            return false;
        return true;
    case state::trailer_name:
        if (ch == ':')
            state_ = state::trailer_value;
        else if (!is_tchar(c))
            return false;
        return true;
    // Unlike on a size line, blanks before the CR are accepted, and the value may be empty.
    case state::trailer_value:
        if (ch == '\r')
            state_ = state::trailer_lf;
        else if (ch != '\t' && is_ctl(c))
            return false;
        return true;
    case state::size_lf:
    case state::data:
    case state::data_cr:
    case state::data_lf:
    case state::trailer_lf:
    case state::final_lf:
    case state::done:
        break;
    }
    // The states listed last are handled in feed, or end its loop, and never arrive here.
    return false;
}

// After a failure the caller must stop feeding, since no failed state is kept. Once done, consumed
// marks where the body ends and later bytes are left alone: "3\r\nabc\r\n0\r\n\r\n" consumes 13
// whatever follows it.
chunked_skipper::result chunked_skipper::feed(std::string_view data) noexcept {
    // Framing lines (size, extensions, trailers) are bounded one by one.
    constexpr std::size_t max_line = 4096;
    std::size_t i = 0;
    auto fail = [&] { return result{i, false, true, false}; };
    auto too_long = [&] { return result{i, false, true, true}; };
    // Past the limit nothing more is walked: a body not done by then fails.
    const std::uint64_t room = max_bytes_ - walked_;
    // With a limit of 10 and 8 bytes walked, room is 2, so a 5-byte input is cut to 2.
    const bool cut = data.size() > room;
    if (cut) data = data.substr(0, static_cast<std::size_t>(room));
    while (i < data.size() && state_ != state::done) {
        const char c = data[i];
        switch (state_) {
        case state::data: {
            // The minimum is taken in 64 bits because chunk_left_ may exceed size_t; the result
            // never exceeds the input left, so narrowing it loses nothing.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, data.size() - i));
            chunk_left_ -= take;
            i += take;
            if (chunk_left_ == 0) state_ = state::data_cr;
            continue;
        }
        case state::data_cr:
            if (c != '\r') return fail();
            state_ = state::data_lf;
            break;
        case state::data_lf:
        case state::size_lf:
        case state::trailer_lf:
        case state::final_lf:
            if (c != '\n') return fail();
            if (state_ == state::size_lf) {
                // Any run of zeros counts as the last chunk, "000" as well as "0", and no data
                // part follows it.
                if (chunk_left_ == 0) {
                    state_ = state::trailer_start;
                } else {
                    // Refuses a chunk that cannot fit as soon as its size is known. With room 10,
                    // "8\r\n" uses 3 bytes and leaves 7, so 8 is too long. The subtraction cannot
                    // wrap because i is below data.size(), which is at most room.
                    if (chunk_left_ > room - (i + 1)) return too_long();
                    state_ = state::data;
                }
            } else {
                state_ = state_ == state::final_lf  ? state::done
                         : state_ == state::data_lf ? state::size
                                                    : state::trailer_start;
            }
            line_bytes_ = 0;
            blank_before_ = false;
            ++i;
            continue;
        default:
            if (!step(c)) return fail();
            blank_before_ = is_blank(c);
            // The CR is counted but the LF is not, so a line may hold 4096 bytes up to and
            // including its CR.
            if (++line_bytes_ > max_line) return too_long();
            break;
        }
        ++i;
    }
    // Keeps walked_ at or below max_bytes_, which the subtraction for room relies on.
    walked_ += i;
    // A body that ends exactly at the limit succeeds even when more input follows. One that fills
    // the limit unfinished, with nothing cut, fails at the next non-empty feed.
    if (state_ != state::done && cut) return too_long();
    return {i, state_ == state::done, false, false};
}

}  // namespace cellar
